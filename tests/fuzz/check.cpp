// Arbitrary bytes checked as an OIFITS file. The check either fails with a
// status and an empty report, or succeeds with a report whose findings are
// whole: a known rule, its severity, counted by severity, rows in order and
// within the limit asked for; either way nothing leaks and nothing is read
// or written out of bounds.
#include <cstring>
#include <set>
#include <string>

#include "harness.h"
#include "filecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  static const std::set<std::string> kIds = [] {
    std::set<std::string> ids;
    int n = 0;
    const oi_check_rule *rules = oi_check_rules(&n);
    for (int i = 0; i < n; ++i)
      ids.insert(rules[i].id);
    return ids;
  }();
  const std::string &path = harness::put("in", data, size);
  oi_check_options options;
  init_oi_check_options(&options);
  options.maxRows = 2;
  oi_check_report report;
  STATUS status = 0;
  check_oi_fits(path.c_str(), &options, &report, &status);
  if (status != 0) {
    if (report.nfinding != 0 || report.finding != nullptr)
      harness::finding("a failed check left findings behind");
  } else {
    long counted[3] = {0, 0, 0};
    for (long i = 0; i < report.nfinding; ++i) {
      const oi_check_finding &f = report.finding[i];
      if (kIds.count(f.rule) == 0 || f.message == nullptr ||
          f.extname == nullptr)
        harness::finding("a finding without a known rule or message");
      if (f.count < 1 || f.nrows < 0 || f.nrows > options.maxRows ||
          f.nrows > f.count || (f.nrows > 0) != (f.rows != nullptr))
        harness::finding("a finding's rows disagree with its count");
      for (int r = 1; r < f.nrows; ++r)
        if (f.rows[r] <= f.rows[r - 1] || f.rows[0] < 1)
          harness::finding("a finding's rows are out of order");
      if (i > 0 && f.hdu < report.finding[i - 1].hdu)
        harness::finding("the findings are not in HDU order");
      if (f.severity < OI_CHECK_INFO || f.severity > OI_CHECK_ERROR)
        harness::finding("a finding of no severity");
      ++counted[f.severity];
      // Read whole, under the sanitizers.
      if (std::strlen(f.message) == 0)
        harness::finding("a finding with an empty message");
    }
    if (counted[OI_CHECK_ERROR] != report.nerror ||
        counted[OI_CHECK_WARNING] != report.nwarning ||
        counted[OI_CHECK_INFO] != report.ninfo)
      harness::finding("the report's counts disagree with its findings");
    free_oi_check_report(&report);
  }
  fits_clear_errmsg();
  return 0;
}
