// merge_oi_files: the C entry point of the lossless merge, and the staging
// that makes its output appear whole or not at all.
#include "filemerge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "merge/lossless_merge.h"
#include "common/status.h"
#include "fits/buffered_output.h"
#include "fits/written_file.h"

using namespace tolvane;

namespace {

// The output, written under a private name in its folder and renamed onto
// its path once flushed to disk; removed when the merge fails.
class StagedFile {
public:
  StagedFile() = default;
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  ~StagedFile() {
    if (fptr_ != nullptr) {
      STATUS status = 0;
      fits_close_file(fptr_, &status);
    }
    if (fd_ >= 0)
      ::close(fd_);
    if (!committed_ && !temp_.empty())
      unlinkat(dirFd_, temp_.c_str(), 0);
    if (dirFd_ >= 0)
      ::close(dirFd_);
  }

  fitsfile *create(const std::string &path, bool overwrite, STATUS *pStatus) {
    overwrite_ = overwrite;
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
      fail_in(path, pStatus, FILE_NOT_CREATED, "names a folder, not a file");
      return nullptr;
    }
    dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
      fail_in(dir, pStatus, FILE_NOT_CREATED, "%s", std::strerror(errno));
      return nullptr;
    }
    struct stat info {};
    if (fstatat(dirFd_, base_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(info.st_mode) || !overwrite) {
        fail_in(path, pStatus, FILE_NOT_CREATED, "%s",
                S_ISDIR(info.st_mode) ? "is a folder" : "exists");
        return nullptr;
      }
    }
    // A name of our own making, reached through the folder's descriptor:
    // nothing of the user's path goes through CFITSIO's file-name syntax.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = ".tolvane-merge-" + std::to_string(getpid()) + "-" +
              std::to_string(++counter) + ".fits";
      if (fstatat(dirFd_, temp_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      fd_ = openat(dirFd_, temp_.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno == EEXIST)
        continue;
      if (fd_ < 0) {
        fail_in(path, pStatus, FILE_NOT_CREATED, "%s", std::strerror(errno));
        temp_.clear();
        return nullptr;
      }
      create_buffered_fits(fd_, &fptr_, pStatus);
      if (*pStatus != 0) {
        fptr_ = nullptr;
        add_message_in(path, "cannot be created");
      }
      return fptr_;
    }
    temp_.clear();
    fail_in(path, pStatus, FILE_NOT_CREATED,
            "no free name for the file written");
    return nullptr;
  }

  STATUS commit(const std::string &path, STATUS *pStatus) {
    fitsfile *fptr = fptr_;
    fptr_ = nullptr;
    close_written(fptr, pStatus);
    if (*pStatus != 0)
      return *pStatus;
    if (fsync(fd_) != 0) {
      fail_in(path, pStatus, WRITE_ERROR, "cannot be flushed to disk: %s",
              std::strerror(errno));
      return *pStatus;
    }
    const int moved = renameat2(dirFd_, temp_.c_str(), dirFd_, base_.c_str(),
                                overwrite_ ? 0 : RENAME_NOREPLACE);
    if (moved != 0) {
      fail_in(path, pStatus, FILE_NOT_CREATED, "%s",
              errno == EEXIST ? "exists" : std::strerror(errno));
      return *pStatus;
    }
    committed_ = true;
    fsync(dirFd_);
    return *pStatus;
  }

private:
  int dirFd_ = -1;
  int fd_ = -1; // the file written, under temp_
  std::string base_, temp_;
  fitsfile *fptr_ = nullptr;
  bool overwrite_ = false;
  bool committed_ = false;
};

} // namespace

namespace tolvane::lossless {

void write_planned(Plan &plan, const char *output,
                   const oi_file_merge_options &options, std::string *pJson,
                   const std::function<void(STATUS *)> &beforeCommit,
                   STATUS *pStatus) {
  if (*pStatus != 0)
    return;
  plan.output = output;
  StagedFile staged;
  fitsfile *fptr = staged.create(output, options.overwrite != 0, pStatus);
  write_merge(plan, fptr, options, pStatus);
  if (*pStatus != 0)
    return;
  if (pJson != nullptr)
    *pJson = report_json(plan);
  if (beforeCommit)
    beforeCommit(pStatus);
  if (*pStatus == 0)
    staged.commit(output, pStatus);
}

void run_merge(Plan &plan, const char *const *inputs, int ninputs,
               const char *output, const oi_file_merge_options &options,
               std::string *pJson,
               const std::function<void(STATUS *)> &beforeCommit,
               STATUS *pStatus) {
  plan.output = output;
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
    if (*pStatus != 0 && pReport != nullptr) {
      std::free(*pReport);
      *pReport = nullptr;
    }
    if (*pStatus == 0 && !options.quiet)
      for (const lossless::Warning &w : plan.warnings) {
        if (w.kind == "converted") // what was asked for, in the report
          continue;
        std::string subject;
        for (int i : w.inputs)
          subject += plan.inputs[static_cast<std::size_t>(i)].path + ": ";
        g_warning("%s%s", subject.c_str(), w.message.c_str());
      }
  });
  return *pStatus;
}

} // extern "C"
