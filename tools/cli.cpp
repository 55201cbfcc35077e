/*
 * Opens files for CFITSIO by descriptor, runs a caller's function on them, turns a failing status
 * into text, and parses numbers. read_file goes through use_file, which opens the path, to
 * use_open_file, which catches warnings and checks the status. A PlainFile must outlive any use of
 * its CFITSIO name, since that name leads to its open descriptor.
 */
#include "cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::cli {

PlainFile::~PlainFile() {
  if (fd_ >= 0)
    close(fd_);
}

PlainFile::PlainFile(PlainFile &&other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)),
      witness_(other.witness_) {
  // Leaves the descriptor with one owner, so it is not closed twice.
  other.fd_ = -1;
}

bool PlainFile::open(const std::string &path, std::string *pError) {
  // CFITSIO is handed /proc/self/fd/N, a name without any of the
  // characters its extended syntax gives a meaning, for the very file
  // opened here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *pError = std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    *pError = std::strerror(EISDIR);
    return false;
  }
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (access(name.c_str(), R_OK) != 0) {
    close(fd);
    *pError = "cannot reach the open file through /proc/self/fd (is /proc "
              "mounted?)";
    return false;
  }
  // Members change only after the checks above have passed.
  fd_ = fd;
  name_ = name;
  witness_.take(fd);
  return true;
}

bool use_file(const std::string &path, PlainFile *pFile, Warnings *pWarnings,
              std::string *pError,
              const std::function<void(const char *, STATUS *)> &use) {
  return pFile->open(path, pError) &&
         use_open_file(path, *pFile, pWarnings, pError, use);
}

bool use_open_file(const std::string &path, const PlainFile &file,
                   Warnings *pWarnings, std::string *pError,
                   const std::function<void(const char *, STATUS *)> &use) {
  STATUS status = 0;
  fits_clear_errmsg();
  {
    WarningCatcher catcher(pWarnings);
    use(file.cfitsio_name().c_str(), &status);
  }
  if (status != 0) {
    *pError = cfitsio_error(status, file.cfitsio_name(), path);
    return false;
  }
  return true;
}

bool read_file(const std::string &path, oi_fits *pOi, Warnings *pWarnings,
               std::string *pError) {
  // Done before opening, so *pOi is zeroed even when read_oi_fits never runs.
  std::memset(pOi, 0, sizeof *pOi);
  PlainFile file;
  return use_file(path, &file, pWarnings, pError,
                  [pOi](const char *name, STATUS *pStatus) {
                    read_oi_fits(name, pOi, pStatus);
                  });
}

bool parse_number(const char *text, double *pValue) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // Refuses empty text, trailing characters as in "1.5x", "1e999" through ERANGE, and "inf" or
  // "nan", which strtod accepts.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value))
    return false;
  *pValue = value;
  return true;
}

} // namespace tolvane::cli
