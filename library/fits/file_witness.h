// What is known of an input file as it was first opened, to tell whether
// it changed while it was read: truncated, written over in place, or
// replaced by another file under its name. Its bytes are read more than
// once (headers, then rows, reopened between uses), so a change between
// two reads would put old and new bytes into one output.
#ifndef TOLVANE_FILE_WITNESS_H
#define TOLVANE_FILE_WITNESS_H

#include <string>

#include <sys/stat.h>

namespace tolvane {

class FileWitness {
public:
  // Takes what fd's file is now; false when fstat fails.
  bool take(int fd);
  bool taken() const { return taken_; }

  // Empty when the file open on fd (-1: none) and the file at path are both
  // still the one taken; else how it changed ("it was cut from 2880 to 0
  // bytes", "it was written over", "another file took its name").
  std::string change(int fd, const std::string &path) const;
  // The same for what fstat or stat said of the file now.
  std::string change(const struct stat &now) const;

private:
  bool taken_ = false;
  unsigned long long dev_ = 0, ino_ = 0;
  long long size_ = 0;
  long long mtimeSec_ = 0, mtimeNsec_ = 0, ctimeSec_ = 0, ctimeNsec_ = 0;
};

} // namespace tolvane

#endif
