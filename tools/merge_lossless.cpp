// tolvane merge, the default road: the lossless merge of files, its
// warnings under the file each concerns, and the report it writes.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "common/status.h"
#include "filemerge.h"
#include "merge.h"
#include "merge/lossless_merge.h"
#include "staged_output.h"

namespace tolvane::cli {

namespace {

// How the file was made, for its HISTORY: the selection's options.
std::string command_line(const MergeOptions &opt) {
  // Only options that are set add text, so --strict with one target A gives: tolvane merge
  // --target 'A' --strict. Input paths, OUT and the thread count are left out.
  std::string commandLine = "tolvane merge";
  for (const std::string &t : opt.targets)
    commandLine += " --target '" + t + "'";
  for (const std::string &n : opt.insnames)
    commandLine += " --insname '" + n + "'";
  if (!opt.matchTargets.empty())
    commandLine += " --match-targets " + opt.matchTargets;
  if (!opt.alias.empty())
    commandLine += " --alias " + opt.alias;
  if (opt.strict)
    commandLine += " --strict";
  if (opt.concat)
    commandLine += " --concat";
  if (opt.dedup)
    commandLine += " --dedup";
  if (!opt.sort.empty())
    commandLine += " --sort " + opt.sort;
  // Shared by the numeric options in turn. The longest prefix takes 12 characters and %.17g at
  // most 24, so 64 bytes hold either form whole.
  char bound[64];
  // Seventeen significant digits let the text be read back as the same double; 0.1 comes out as
  // 0.10000000000000001.
  if (opt.waveTol > 0) {
    std::snprintf(bound, sizeof bound, " --wave-tol %.17g", opt.waveTol);
    commandLine += bound;
  }
  // An unset date bound is infinite, not zero, so a bound of 0 is still recorded; the wavelength
  // bounds below take 0 as unset.
  if (opt.mjdMin != -HUGE_VAL) {
    std::snprintf(bound, sizeof bound, " --mjd-min %.17g", opt.mjdMin);
    commandLine += bound;
  }
  if (opt.mjdMax != HUGE_VAL) {
    std::snprintf(bound, sizeof bound, " --mjd-max %.17g", opt.mjdMax);
    commandLine += bound;
  }
  if (opt.waveMin > 0) {
    std::snprintf(bound, sizeof bound, " --wave-min %.10g", opt.waveMin);
    commandLine += bound;
  }
  if (opt.waveMax > 0) {
    std::snprintf(bound, sizeof bound, " --wave-max %.10g", opt.waveMax);
    commandLine += bound;
  }
  // These are pointers into opt, with nothing copied. The order here is the order in the text, and
  // an option with several values is repeated for each: --night 'a' --night 'b'.
  const std::pair<const char *, const std::vector<std::string> *> lists[] = {
      {"--station", &opt.stations},
      {"--exclude-station", &opt.excludeStations},
      {"--baseline", &opt.baselines},
      {"--exclude-baseline", &opt.excludeBaselines},
      {"--night", &opt.nights},
      {"--exclude-night", &opt.excludeNights},
      {"--exclude-target", &opt.excludeTargets},
      {"--exclude-insname", &opt.excludeInsnames},
      {"--where", &opt.where}};
  for (const auto &[option, values] : lists)
    for (const std::string &v : *values)
      commandLine += std::string(" ") + option + " '" + v + "'";
  if (opt.dropFlagged)
    commandLine += " --drop-flagged";
  return commandLine;
}

// A list option as the library takes it: the strings, then a null.
std::vector<const char *> null_ended(const std::vector<std::string> &values) {
  // The pointers borrow from values, which must outlive the list and stay unchanged. An empty
  // option gives a list of one null, so data() still points at a terminator.
  std::vector<const char *> list;
  for (const std::string &v : values)
    list.push_back(v.c_str());
  list.push_back(nullptr);
  return list;
}

} // namespace

// The lossless road: every HDU of every input is accounted for in OUT,
// with only the references the merge maps rewritten.
int merge_lossless(const MergeOptions &opt) {
  // Kept in a local because options.origin below holds only its c_str(), which must stay valid
  // until the write is done.
  const std::string commandLine = command_line(opt);
  std::string why;
  const Selection selection(opt);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.selection = opt.selects() ? selection.get() : nullptr;
  options.quiet = 1;
  options.origin = commandLine.c_str();
  options.matchTargets =
      opt.matchTargets.empty() ? nullptr : opt.matchTargets.c_str();
  options.aliasFile = opt.alias.empty() ? nullptr : opt.alias.c_str();
  options.strict = opt.strict ? 1 : 0;
  options.waveTolerance = opt.waveTol;
  options.threads = opt.threads;
  options.overwrite = opt.force ? 1 : 0;
  options.concat = opt.concat ? 1 : 0;
  options.dedup = opt.dedup ? 1 : 0;
  options.sort = opt.sort.empty() ? nullptr : opt.sort.c_str();
  options.waveMin = opt.waveMin;
  options.waveMax = opt.waveMax;
  // options takes bare pointers to these arrays, so they are named here and live past both library
  // calls; temporaries would leave the pointers dangling.
  const std::vector<const char *> stations = null_ended(opt.stations),
                                  excludeStations =
                                      null_ended(opt.excludeStations),
                                  baselines = null_ended(opt.baselines),
                                  excludeBaselines =
                                      null_ended(opt.excludeBaselines),
                                  nights = null_ended(opt.nights),
                                  excludeNights = null_ended(opt.excludeNights),
                                  excludeTargets =
                                      null_ended(opt.excludeTargets),
                                  excludeInsnames =
                                      null_ended(opt.excludeInsnames),
                                  where = null_ended(opt.where);
  options.stations = stations.data();
  options.excludeStations = excludeStations.data();
  options.baselines = baselines.data();
  options.excludeBaselines = excludeBaselines.data();
  options.nights = nights.data();
  options.excludeNights = excludeNights.data();
  options.excludeTargets = excludeTargets.data();
  options.excludeInsnames = excludeInsnames.data();
  options.where = where.data();
  options.dropFlagged = opt.dropFlagged ? 1 : 0;
  std::vector<const char *> inputs;
  for (const std::string &path : opt.inputs)
    inputs.push_back(path.c_str());
  // Declared outside the try block since the warnings, the failed input and the written tables are
  // read from it afterwards, some of them on failure too.
  lossless::Plan plan;
  STATUS status = 0;
  // Empties CFITSIO's message stack, so that what is read after a failure belongs to this merge.
  fits_clear_errmsg();
  progress::show("merging %zu files into %s", opt.inputs.size(),
                 opt.out.c_str());
  // The report is made before OUT appears and put in place after it.
  StagedFile report;
  bool reportFailed = false;
  // The inputs are read before OUT's folder is touched: an input that
  // cannot be read is the failure reported.
  try {
    lossless::plan_merge(plan, inputs.data(), static_cast<int>(inputs.size()),
                         options, &status);
    // Status runs through both calls with no check in between; the cause of a failure is sorted
    // out after the try block.
    lossless::write_planned(
        plan, opt.out.c_str(), options, nullptr,
        [&](STATUS *pStatus) {
          // With no report asked for, or once it is staged, status stays as it was. The text is
          // built from the plan, which plan_merge has to fill first.
          if (opt.report.empty() ||
              stage_text(&report, opt.report, lossless::report_json(plan),
                         &why))
            return;
          // The flag tells this failure from one of OUT, as both end in a non-zero status; why
          // already holds the reason.
          reportFailed = true;
          *pStatus = WRITE_ERROR;
        },
        &status);
  } catch (const std::bad_alloc &) {
    error("merge failed: out of memory");
    return kExitFailure;
  }
  // Tested ahead of status, which the callback also set: otherwise the report's failure would be
  // told as one of writing OUT.
  if (reportFailed) {
    error("%s: %s", opt.report.c_str(), why.c_str());
    return kExitFailure;
  }
  if (!quiet()) {
    // Each warning under the file it concerns, or under OUT.
    WarningsByFile byFile;
    for (const lossless::Warning &w : plan.warnings) {
      // A conversion is what was asked for, said only to who asks; what a
      // cut leaves alone is said always, as a note.
      const bool note = w.kind == "converted" || w.kind == "note";
      if (w.kind == "converted" && !opt.verbose)
        continue;
      // A warning about several inputs goes under the first of them.
      const std::string subject =
          w.inputs.empty()
              ? opt.out
              : plan.inputs[static_cast<std::size_t>(w.inputs[0])].path;
      // The null character keeps kind and about apart in the group key: without it, "ab" with "c"
      // and "a" with "bc" would share a group. An empty about means no group, so such a warning is
      // not subject to the group limit.
      byFile.add(subject, (note ? "note: " : "warning: ") + w.message,
                 w.about.empty() ? std::string() : w.kind + '\0' + w.about,
                 w.about);
    }
    // After any other failure the warnings are dropped and only the error is shown. A conflict
    // needs them, as its error message does not repeat them.
    if (status == 0 || status == OI_MERGE_CONFLICT ||
        status == OI_MERGE_NOTHING_KEPT)
      byFile.print();
  }
  if (status != 0) {
    // A failure while planning concerns one input; any later one, OUT.
    if (status == OI_MERGE_BAD_OPTION || status == OI_MERGE_CONFLICT ||
        status == OI_MERGE_NOTHING_KEPT) {
      std::string text;
      for (const std::string &message : read_messages())
        text += (text.empty() ? "" : "; ") + message;
      // A conflict leaves through kExitFailure at the end of the outer block; the other two
      // statuses return kExitUsage.
      if (status == OI_MERGE_CONFLICT) {
        // Every conflict was shown as a warning above.
        error("nothing written: %s", text.c_str());
      } else {
        error("%s", text.c_str());
        return kExitUsage;
      }
    } else if (plan.failedInput >= 0 && !plan.inputChanged.empty()) {
      // When the input is known to have changed, that is told in place of the CFITSIO status.
      error("%s: %s", opt.inputs[static_cast<std::size_t>(plan.failedInput)]
                          .c_str(),
            plan.inputChanged.c_str());
    } else if (plan.failedInput >= 0) {
      const std::string &path =
          opt.inputs[static_cast<std::size_t>(plan.failedInput)];
      // The library opens each input as /proc/self/fd/N, which CFITSIO's
      // messages name.
      error("%s: %s", path.c_str(),
            cfitsio_error(status, path, Names{{kAnyDescriptor, path}})
                .c_str());
    } else if (plan.outputErrno == EEXIST) {
      error("%s: it exists now; use --force to replace it", opt.out.c_str());
    } else {
      error("%s: cannot write: %s", opt.out.c_str(),
            output_failure(plan.outputErrno, status, opt.out,
                           Names{{"", opt.out}})
                .c_str());
    }
    return kExitFailure;
  }
  // The report text below goes to stdout through fputs, which, unlike error(), does not clear the
  // progress line first.
  progress::clear();
  int reportErrno = 0;
  // OUT is already in place here, so a failed commit leaves it there while the exit code says
  // failure.
  if (!opt.report.empty() && !report.commit(&reportErrno)) {
    error("%s: %s", opt.report.c_str(), std::strerror(reportErrno));
    return kExitFailure;
  }
  if (opt.verbose && !quiet())
    std::fputs(lossless::report_text(plan).c_str(), stdout);
  if (progress::enabled()) {
    int tables = 0;
    for (const auto &entry : plan.written)
      tables += entry.second;
    // error() serves only as the way to stderr here; the exit code is still kExitOk.
    error("wrote %s: %d tables, %zu targets from %zu files", opt.out.c_str(),
          tables, plan.targetRows.size(), plan.inputs.size());
  }
  return kExitOk;
}

} // namespace tolvane::cli
