/*
 * Records a file's identity, size and times from an open descriptor, then words the first
 * difference a later stat shows. The check by descriptor and path applies the single-stat
 * comparison to each in turn.
 */
#include "fits/file_witness.h"

#include <sys/stat.h>

namespace tolvane {

bool FileWitness::take(int fd) {
  struct stat info {};
  // A failed fstat returns before any field is set, so an earlier record survives intact.
  if (fstat(fd, &info) != 0)
    return false;
  dev_ = info.st_dev;
  ino_ = info.st_ino;
  size_ = info.st_size;
  mtimeSec_ = info.st_mtim.tv_sec;
  mtimeNsec_ = info.st_mtim.tv_nsec;
  ctimeSec_ = info.st_ctim.tv_sec;
  ctimeNsec_ = info.st_ctim.tv_nsec;
  taken_ = true;
  return true;
}

std::string FileWitness::change(const struct stat &now) const {
  if (!taken_)
    return "";
  // Identity comes first: sizes and times are comparable only within one file.
  if (now.st_dev != dev_ || now.st_ino != ino_)
    return "another file took its name";
  if (now.st_size != size_)
    return "its size changed from " + std::to_string(size_) + " to " +
           std::to_string(static_cast<long long>(now.st_size)) + " bytes";
  // The change time moves with every write, and with a modification time
  // set back by hand.
  if (now.st_mtim.tv_sec != mtimeSec_ || now.st_mtim.tv_nsec != mtimeNsec_ ||
      now.st_ctim.tv_sec != ctimeSec_ || now.st_ctim.tv_nsec != ctimeNsec_)
    return "it was written over";
  return "";
}

std::string FileWitness::change(int fd, const std::string &path) const {
  if (!taken_)
    return "";
  struct stat info {};
  if (fd >= 0) {
    if (fstat(fd, &info) != 0)
      return "it cannot be examined again";
    std::string how = change(info);
    if (!how.empty())
      return how;
  }
  // An open descriptor stays with its file even after a rename puts another at path, so the name
  // needs its own lookup.
  if (stat(path.c_str(), &info) != 0)
    return "it was removed";
  return change(info);
}

} // namespace tolvane
