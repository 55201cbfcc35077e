// merge_oi_files: the C entry point of the lossless merge, and the staging
// that makes its output appear whole or not at all.
#include "filemerge.h"

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "merge/lossless_merge.h"
#include "common/status.h"
#include "fits/staged_file.h"
#include "fits/written_file.h"

using namespace tolvane;

namespace {

// Closes a file left open by a write that failed, before its staging goes.
struct OpenOutput {
  fitsfile *fptr = nullptr;
  ~OpenOutput() {
    // Null means there is nothing to close: either no file was opened, or write_planned has
    // already taken the handle back to close it itself.
    if (fptr != nullptr) {
      // The close gets a status of its own, so its result never reaches the merge's status.
      STATUS status = 0;
      fits_close_file(fptr, &status);
    }
  }
};

// The first input that is no longer the file it was when first opened.
bool inputs_unchanged(lossless::Plan &plan, STATUS *pStatus) {
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const lossless::InputPlan &in = plan.inputs[i];
    // An input that holds no file object has nothing to compare, so it counts as unchanged.
    if (in.file == nullptr)
      continue;
    const std::string how = in.file->change();
    if (!how.empty()) {
      plan.failedInput = static_cast<int>(i);
      plan.inputChanged = "it changed while the merge read it: " + how;
      fail_in(in.path, pStatus, READ_ERROR, "%s", plan.inputChanged.c_str());
      return false;
    }
  }
  return true;
}

} // namespace

namespace tolvane::lossless {

// Everything is written to a staged file, and output is touched only by the commit at the end.
// Each earlier return leaves through the destructors: out is declared after staged, so it is
// destroyed first and the FITS handle is closed while the staging still exists.
void write_planned(Plan &plan, const char *output,
                   const oi_file_merge_options &options, std::string *pJson,
                   const std::function<void(STATUS *)> &beforeCommit,
                   STATUS *pStatus) {
  if (*pStatus != 0)
    return;
  plan.output = output;
  StagedFile staged;
  staged.create(output, options.overwrite != 0, pStatus);
  OpenOutput out;
  out.fptr = staged.create_fits(pStatus);
  write_merge(plan, out.fptr, options, pStatus);
  if (*pStatus == 0) {
    fitsfile *fptr = out.fptr;
    // The handle is given up before close_written gets it; otherwise the destructor of out would
    // close it a second time.
    out.fptr = nullptr;
    close_written(fptr, pStatus);
  }
  // A write error takes precedence over a creation error; with neither, the value is 0.
  plan.outputErrno = staged.write_error() != 0 ? staged.write_error()
                                                : staged.create_error();
  // A failure to read an input may be an input cut short meanwhile.
  if (*pStatus != 0 && plan.outputErrno == 0) {
    // A separate status is needed because *pStatus already holds the first failure, which is
    // replaced only if an input turns out to have changed.
    STATUS changed = 0;
    if (!inputs_unchanged(plan, &changed))
      *pStatus = changed;
  }
  if (*pStatus != 0) {
    if (staged.write_error() != 0)
      fail_in(output, pStatus, WRITE_ERROR, "cannot be written: %s",
              std::strerror(plan.outputErrno));
    return;
  }
  // A write that succeeded may still have mixed old and new contents of an input, so the inputs
  // are compared again before anything is committed.
  if (!inputs_unchanged(plan, pStatus))
    return;
  // The report must be complete before beforeCommit runs, as merge_oi_files copies this string in
  // that callback.
  if (pJson != nullptr)
    *pJson = report_json(plan);
  if (beforeCommit)
    beforeCommit(pStatus);
  int why = 0;
  if (*pStatus == 0 && !staged.commit(&why)) {
    plan.outputErrno = why;
    fail_in(output, pStatus, FILE_NOT_CREATED, "%s",
            why == EEXIST ? "exists" : std::strerror(why));
  }
}

// The status is not tested between the two halves: after a failed plan, write_planned returns at
// once and creates nothing.
void run_merge(Plan &plan, const char *const *inputs, int ninputs,
               const char *output, const oi_file_merge_options &options,
               std::string *pJson,
               const std::function<void(STATUS *)> &beforeCommit,
               STATUS *pStatus) {
  plan_merge(plan, inputs, ninputs, options, pStatus);
  write_planned(plan, output, options, pJson, beforeCommit, pStatus);
}

} // namespace tolvane::lossless

extern "C" {

void init_oi_file_merge_options(oi_file_merge_options *pOptions) {
  std::memset(pOptions, 0, sizeof *pOptions);
  pOptions->version = OI_FILE_MERGE_OPTIONS_VERSION;
}

STATUS merge_oi_files(const char *const *inputs, int ninputs,
                      const char *output, const oi_file_merge_options *pOptions,
                      char **pReport, STATUS *pStatus) {
  if (pReport != nullptr)
    *pReport = nullptr;
  // Cleared before the status test, so a call that returns early does not leave an older error
  // number behind.
  set_system_error(0);
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("merge_oi_files", pStatus);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  if (pOptions != nullptr) {
    if (pOptions->version < 1 ||
        pOptions->version > OI_FILE_MERGE_OPTIONS_VERSION) {
      fail(pStatus, OI_MERGE_BAD_OPTION,
           "merge options of version %d; this library knows versions 1 to %d",
           pOptions->version, OI_FILE_MERGE_OPTIONS_VERSION);
      return *pStatus;
    }
    // A caller built against an earlier version passed a smaller struct:
    // only its fields are read.
    if (pOptions->version == 1)
      std::memcpy(&options, pOptions, offsetof(oi_file_merge_options, threads));
    else if (pOptions->version == 2)
      std::memcpy(&options, pOptions, offsetof(oi_file_merge_options, concat));
    else if (pOptions->version == 3)
      std::memcpy(&options, pOptions, offsetof(oi_file_merge_options, waveMin));
    else
      options = *pOptions;
    // The copy brought in the caller's version number. For version 2, the fields from concat on
    // keep their zero defaults and version goes from 2 back to the current one.
    options.version = OI_FILE_MERGE_OPTIONS_VERSION;
  }
  if (inputs == nullptr || ninputs < 1 || output == nullptr) {
    fail(pStatus, NULL_INPUT_PTR,
         "a merge needs at least one input and an output");
    return *pStatus;
  }
  for (int i = 0; i < ninputs; ++i)
    if (inputs[i] == nullptr) {
      fail(pStatus, NULL_INPUT_PTR, "input %d is a null name", i + 1);
      return *pStatus;
    }
  // The plan lives only inside this lambda, so the error number and the warnings are taken from it
  // here.
  guarded(pStatus, [&] {
    lossless::Plan plan;
    std::string json;
    lossless::run_merge(
        plan, inputs, ninputs, output, options,
        pReport != nullptr ? &json : nullptr,
        [&](STATUS *pCommit) {
          if (pReport == nullptr)
            return;
          // Allocated before the file appears, so that a
          // merge reported as failed leaves nothing.
          char *text = static_cast<char *>(std::malloc(json.size() + 1));
          if (text == nullptr) {
            fail(pCommit, MEMORY_ALLOCATION, "out of memory");
            return;
          }
          std::memcpy(text, json.c_str(), json.size() + 1);
          *pReport = text;
        },
        pStatus);
    if (*pStatus != 0)
      set_system_error(plan.outputErrno);
    // The commit runs after the callback has handed over the text, so a failure there must take
    // the report back.
    if (*pStatus != 0 && pReport != nullptr) {
      std::free(*pReport);
      *pReport = nullptr;
    }
    if (*pStatus == 0 && !options.quiet)
      for (const lossless::Warning &w : plan.warnings) {
        if (w.kind == "converted") // what was asked for, in the report
          continue;
        // Inputs 0 and 2, read from a.fits and c.fits, give the prefix "a.fits: c.fits: ".
        std::string subject;
        for (int i : w.inputs)
          subject += plan.inputs[static_cast<std::size_t>(i)].path + ": ";
        g_warning("%s%s", subject.c_str(), w.message.c_str());
      }
  });
  return *pStatus;
}

} // extern "C"
