/*
 * Reads byte ranges of a FITS file with pread, on a descriptor separate from CFITSIO's.
 * plain_source admits a file by its driver and size and hands over an open descriptor with the
 * name and size; read goes through open, which opens the file by name again after a release, and
 * then through read_fully. A file whose size differs from the recorded one is refused at opening,
 * and a status already set makes read do nothing. The destructor and move assignment give the
 * descriptor back through release.
 */
#include "fits/data_unit_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/status.h"

namespace tolvane {

namespace {

// A descriptor of the plain file `name` when it still has `size` bytes,
// else -1.
int open_sized(const char *name, LONGLONG size) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat info {};
  // A file of another size is not the one CFITSIO read (or it changed).
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != size) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

DataUnitSource::~DataUnitSource() { release(); }

// The source moved from is left with -1, so that only one of the two closes the descriptor.
DataUnitSource::DataUnitSource(DataUnitSource &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)),
      size_(other.size_) {}

DataUnitSource &DataUnitSource::operator=(DataUnitSource &&other) noexcept {
  // Without this test, assigning a source to itself would close its descriptor and lose it.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    size_ = other.size_;
  }
  return *this;
}

void DataUnitSource::release() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool DataUnitSource::open(STATUS *pStatus) {
  if (fd_ < 0)
    fd_ = open_sized(name_.c_str(), size_);
  if (fd_ < 0)
    fail(pStatus, READ_ERROR, "cannot open %s again as the file first read",
         name_.c_str());
  return fd_ >= 0;
}

int read_fully(int fd, void *buffer, std::size_t n, LONGLONG at) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  std::size_t done = 0;
  // Each pass asks for what is still missing: if 100 bytes are wanted at 2880 and 60 arrive, the
  // next pread asks for 40 at 2940.
  while (done < n) {
    const ssize_t got =
        pread(fd, bytes + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno;
    // Zero bytes before n are read means the end of the file; going on would loop forever.
    if (got == 0)
      return kEndedEarly;
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

STATUS DataUnitSource::read(LONGLONG at, std::size_t n, void *buffer,
                            STATUS *pStatus) {
  if (*pStatus != 0 || !open(pStatus))
    return *pStatus;
  const int failed = read_fully(fd_, buffer, n, at);
  if (failed == kEndedEarly)
    // The file shrank since CFITSIO parsed it.
    fail(pStatus, READ_ERROR, "table data end early: the file is truncated");
  else if (failed != 0)
    fail(pStatus, READ_ERROR, "cannot read %s at byte %lld: %s", name_.c_str(),
         static_cast<long long>(at), std::strerror(failed));
  return *pStatus;
}

DataUnitSource plain_source(fitsfile *fptr) {
  DataUnitSource source;
  char urltype[FLEN_FILENAME] = "", name[FLEN_FILENAME] = "";
  STATUS status = 0;
  put_error_mark();
  fits_url_type(fptr, urltype, &status);
  fits_file_name(fptr, name, &status);
  clear_error_mark();
  // Compressed files, files in memory and those CFITSIO filtered into a
  // copy come through other drivers.
  if (status != 0 || std::strcmp(urltype, "file://") != 0)
    return source;
  const int fd = open_sized(name, fptr->Fptr->logfilesize);
  if (fd < 0)
    return source;
  source.fd_ = fd;
  source.name_ = name;
  source.size_ = fptr->Fptr->logfilesize;
  return source;
}

} // namespace tolvane
