// Writing a new file so that it appears whole or not at all.
#ifndef TOLVANE_TOOLS_STAGED_OUTPUT_H
#define TOLVANE_TOOLS_STAGED_OUTPUT_H

#include <string>

#include "exchange.h"

namespace tolvane::cli {

// Splits path into its folder ("." when it names none) and its last
// component; false when path names a folder ("", "dir/", ".", "..").
bool split_path(const std::string &path, std::string *pDir,
                std::string *pBase);

// A file written into a private folder made beside its final path and moved
// onto that path only once complete, so that the path holds at every moment
// either what it held before or the whole new file. Whatever is left of the
// private folder is removed on destruction, and on SIGINT, SIGTERM or
// SIGHUP while it exists.
class StagedOutput {
public:
  StagedOutput() = default;
  ~StagedOutput();
  StagedOutput(const StagedOutput &) = delete;
  StagedOutput &operator=(const StagedOutput &) = delete;

  // Makes the private folder in the folder of path; false with *pError.
  bool prepare(const std::string &path, std::string *pError);

  // The name under which CFITSIO creates the file: inside the private
  // folder, reached through /proc/self/fd, so that neither the user's folder
  // nor the final name ever goes through CFITSIO's file-name syntax.
  const std::string &cfitsio_name() const { return cfitsioName_; }

  // The file itself, new, as a fitsfile that CFITSIO writes through large
  // buffers (create_buffered_fits); the caller closes it. Null with the
  // status set when it cannot be made.
  fitsfile *create_fits(STATUS *pStatus);

  // The bytes written so far.
  long long size() const;

  // Flushes the written file to disk and moves it onto the final path. A
  // file that exists there by then is replaced only when replace is true;
  // otherwise the move fails with *pError saying so.
  bool commit(bool replace, std::string *pError);

private:
  std::string path_;
  std::string base_;
  std::string privateName_; // the private folder's name inside dirFd_
  std::string cfitsioName_;
  int dirFd_ = -1;
  int privateFd_ = -1;
  int fileFd_ = -1; // the file create_fits made
};

} // namespace tolvane::cli

#endif
