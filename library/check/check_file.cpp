// check_oi_fits: the file opened as its plain path, the headers checked,
// then the rows in one pass, and the findings handed over as the C report.
#include "filecheck.h"

#include "check/context.h"
#include "common/status.h"

namespace tolvane::check {

void run_checks(file::InputFile &in, Findings &out, int *pRevision,
                STATUS *pStatus) {
  Context ctx(in, out);
  check_headers(ctx);
  check_rows(ctx, pStatus);
  *pRevision = ctx.revision;
}

} // namespace tolvane::check

extern "C" STATUS check_oi_fits(const char *filename,
                                const oi_check_options *pOptions,
                                oi_check_report *pReport, STATUS *pStatus) {
  using namespace tolvane;
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("check_oi_fits", pStatus);
  *pReport = oi_check_report{};
  oi_check_options options;
  init_oi_check_options(&options);
  if (pOptions != nullptr)
    options = *pOptions;
  guarded(pStatus, [&] {
    file::OpenOptions open;
    open.maxExpanded = options.maxExpanded;
    file::InputFile in;
    in.open(filename, open, pStatus);
    if (*pStatus != 0)
      return;
    check::Findings findings(options.maxRows);
    int revision = 0;
    check::run_checks(in, findings, &revision, pStatus);
    if (*pStatus == 0 && !findings.to_report(revision, pReport))
      fail(pStatus, MEMORY_ALLOCATION, "%s: out of memory for the findings",
           filename);
  });
  return *pStatus;
}
