// A new file that appears at its path whole or not at all, and that leaves
// nothing behind when the process writing it fails, is stopped by a signal
// or is killed.
//
// Where the file system allows, the file is made with O_TMPFILE: it has no
// name until the commit links it in, so a process killed at any moment
// leaves only an inode the kernel frees. Elsewhere it is made under a name
// beside its path that says whose it is (".tolvane-staging-PID-START-N@HOST",
// START being the process's start time, which a later process of the same
// pid does not share); every staging of a file into a folder first removes
// the names there whose owner is gone. A commit that replaces a file links
// the new one under such a name and renames it over the old, so that the
// path holds the old file or the new one at every moment.
//
// TOLVANE_STAGING=named in the environment makes every file under a name
// (the road taken where O_TMPFILE is refused), for tests of that road.
#ifndef TOLVANE_STAGED_FILE_H
#define TOLVANE_STAGED_FILE_H

#include <functional>
#include <string>

#include "exchange.h"

namespace tolvane {

class StagedFile {
public:
  StagedFile() = default;
  // Whatever was not committed goes: the open file, its name if it has one.
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;

  // Makes the new, empty file in the folder of path. A file at path is
  // refused unless overwrite; a folder always. Fails with FILE_NOT_CREATED
  // and a message naming path and the system's reason.
  STATUS create(const std::string &path, bool overwrite, STATUS *pStatus);

  // The errno of create's failure (EEXIST, EISDIR for a folder), or 0.
  int create_error() const { return createError_; }

  // The file, open for reading and writing; -1 before create.
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // The file as a new FITS file written through large buffers
  // (create_buffered_fits), for the caller to close before the commit. A
  // write that fails on the way leaves its errno in write_error().
  fitsfile *create_fits(STATUS *pStatus);
  // The errno of the first write of create_fits' file that failed, or 0.
  int write_error() const { return writeError_; }

  // The bytes written so far.
  long long size() const;

  // Flushes the file to disk and puts it at its path. When a file is there
  // by then and overwrite was not given, fails with *pErrno = EEXIST;
  // otherwise false with the system's errno.
  bool commit(int *pErrno);

private:
  void abandon();
  // Makes a new staging name appear in the folder with make(name) (0, or
  // -1 with errno), trying others while the one tried is taken; 0 with
  // staged_ and armed_ set, or the reason no name could be made (EEXIST
  // when every one tried was taken).
  int stage_name(const std::function<int(const char *)> &make);

  std::string path_;
  std::string base_;   // the last component of path_
  std::string staged_; // the name the file has in its folder, if any
  int dirFd_ = -1;
  int fd_ = -1;
  int armed_ = -1; // the slot that lets a signal remove staged_
  bool overwrite_ = false;
  bool committed_ = false;
  int writeError_ = 0;
  int createError_ = 0;
};

// Splits path into its folder ("." when it names none, "/" for the root)
// and its last component; false when path names a folder ("", "dir/", ".",
// "..").
bool split_path(const std::string &path, std::string *pDir,
                std::string *pBase);

// What oi_system_error() says in the calling thread: set by the entry
// points that write a staged file, as they return.
void set_system_error(int error);

// Removes every staging name of this process that is not committed yet:
// async-signal-safe, for a handler of a signal that ends the process.
// Files without names need nothing.
void remove_staged_names() noexcept;

} // namespace tolvane

#endif
