// Arbitrary bytes merged losslessly. The last byte picks the options
// (joining tables, dropping repeats, ordering rows, refusing conflicts) and
// whether the bytes are one file merged with itself, the case dropping
// repeats is made for, or split at a block's end into two files; the bytes
// stay whole, so that a seed file is a valid input as it is. The merge
// either fails with nothing left at the output and no report, or succeeds
// with a report and an output that the checks can read whole; either way
// nothing leaks and nothing is read or written out of bounds.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "harness.h"
#include "filecheck.h"
#include "filemerge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned flags = data[size - 1];
  // Two files of whole blocks where the bytes allow it.
  const std::size_t split = (flags & 16) != 0 ? size / 2 / 2880 * 2880 : 0;
  const std::string a = harness::put("a", data, split == 0 ? size : split);
  const std::string b =
      split == 0 ? a : harness::put("b", data + split, size - split);
  const char *inputs[] = {a.c_str(), b.c_str()};
  const std::string &out = harness::scratch("out");
  unlink(out.c_str());

  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.quiet = 1;
  options.threads = 1;
  options.maxExpanded = 1 << 24;
  options.concat = (flags & 1) != 0;
  options.dedup = (flags & 2) != 0;
  options.sort = (flags & 4) != 0 ? "mjd" : nullptr;
  options.strict = (flags & 8) != 0;
  char *report = nullptr;
  STATUS status = 0;
  merge_oi_files(inputs, 2, out.c_str(), &options, &report, &status);
  if (status != 0) {
    if (report != nullptr)
      harness::finding("a failed merge returned a report");
    if (access(out.c_str(), F_OK) == 0)
      harness::finding("a failed merge left its output behind");
  } else {
    if (report == nullptr || std::strlen(report) == 0)
      harness::finding("a merge gave no report");
    std::free(report);
    oi_check_report checked;
    STATUS checkStatus = 0;
    check_oi_fits(out.c_str(), nullptr, &checked, &checkStatus);
    if (checkStatus == 0)
      free_oi_check_report(&checked);
  }
  fits_clear_errmsg();
  return 0;
}
