#include "staged_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fits/buffered_output.h"
#include "common/status.h"

namespace tolvane::cli {

namespace {

// The one name used inside the private folder: plain characters only.
constexpr const char *kStagedName = "merged.fits";

// What a signal handler needs to remove the private folder, kept where it
// can read it without allocating.
volatile sig_atomic_t gStagedDirFd = -1;
volatile sig_atomic_t gStagedFd = -1;
char gStagedDirName[256];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

extern "C" void remove_staged_and_die(int sig) {
  if (gStagedFd >= 0)
    unlinkat(gStagedFd, kStagedName, 0);
  if (gStagedDirFd >= 0)
    unlinkat(gStagedDirFd, gStagedDirName, AT_REMOVEDIR);
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup(int dirFd, int privateFd, const std::string &name) {
  std::snprintf(gStagedDirName, sizeof gStagedDirName, "%s", name.c_str());
  gStagedDirFd = dirFd;
  gStagedFd = privateFd;
  struct sigaction action {};
  action.sa_handler = remove_staged_and_die;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], &action, &gPrevious[i]);
}

void remove_cleanup() {
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], &gPrevious[i], nullptr);
  gStagedFd = -1;
  gStagedDirFd = -1;
}

// An fsync that the file system cannot do is no failure of ours.
bool synced(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ||
         errno == EROFS;
}

} // namespace

bool split_path(const std::string &path, std::string *pDir,
                std::string *pBase) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *pDir = ".";
    *pBase = path;
  } else {
    *pDir = slash == 0 ? "/" : path.substr(0, slash);
    *pBase = path.substr(slash + 1);
  }
  return !pBase->empty() && *pBase != "." && *pBase != "..";
}

bool StagedOutput::prepare(const std::string &path, std::string *pError) {
  std::string dir;
  if (!split_path(path, &dir, &base_)) {
    *pError = std::strerror(EISDIR);
    return false;
  }
  path_ = path;
  dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    *pError = std::string("cannot open its folder: ") + std::strerror(errno);
    return false;
  }
  // mkdtemp makes the folder atomically, readable by its owner only, so
  // nothing can be put into it between its creation and the write.
  std::string templ = dir + "/.tolvane-XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    *pError = std::string("cannot make a temporary folder beside it: ") +
              std::strerror(errno);
    return false;
  }
  privateName_ = templ.substr(templ.rfind('/') + 1);
  privateFd_ = openat(dirFd_, privateName_.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (privateFd_ < 0) {
    *pError = std::string("cannot open its temporary folder: ") +
              std::strerror(errno);
    unlinkat(dirFd_, privateName_.c_str(), AT_REMOVEDIR);
    privateName_.clear();
    return false;
  }
  install_cleanup(dirFd_, privateFd_, privateName_);
  cfitsioName_ = "/proc/self/fd/" + std::to_string(privateFd_) + "/" +
                 kStagedName;
  return true;
}

fitsfile *StagedOutput::create_fits(STATUS *pStatus) {
  fitsfile *fptr = nullptr;
  if (*pStatus != 0)
    return nullptr;
  if (fileFd_ < 0)
    fileFd_ = openat(privateFd_, kStagedName,
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fileFd_ < 0) {
    fail(pStatus, FILE_NOT_CREATED, "cannot create the file: %s",
         std::strerror(errno));
    return nullptr;
  }
  create_buffered_fits(fileFd_, &fptr, pStatus);
  return fptr;
}

long long StagedOutput::size() const {
  struct stat info {};
  if (privateFd_ < 0 || fstatat(privateFd_, kStagedName, &info, 0) != 0)
    return 0;
  return info.st_size;
}

bool StagedOutput::commit(bool replace, std::string *pError) {
  const int fd = openat(privateFd_, kStagedName, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !synced(fd)) {
    *pError = std::strerror(errno);
    if (fd >= 0)
      close(fd);
    return false;
  }
  close(fd);
  int moved;
  if (replace) {
    moved = renameat(privateFd_, kStagedName, dirFd_, base_.c_str());
  } else {
    moved = renameat2(privateFd_, kStagedName, dirFd_, base_.c_str(),
                      RENAME_NOREPLACE);
    // File systems without that flag still refuse a hard link onto an
    // existing name, atomically.
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
      moved = linkat(privateFd_, kStagedName, dirFd_, base_.c_str(), 0);
      if (moved == 0)
        unlinkat(privateFd_, kStagedName, 0);
    }
  }
  if (moved != 0) {
    *pError = errno == EEXIST ? "it exists now; use --force to replace it"
                              : std::strerror(errno);
    return false;
  }
  synced(dirFd_);
  return true;
}

StagedOutput::~StagedOutput() {
  // The handler goes first: once the descriptors are closed their numbers
  // may name other folders.
  if (fileFd_ >= 0)
    close(fileFd_);
  if (privateFd_ >= 0) {
    remove_cleanup();
    unlinkat(privateFd_, kStagedName, 0);
    close(privateFd_);
  }
  if (!privateName_.empty())
    unlinkat(dirFd_, privateName_.c_str(), AT_REMOVEDIR);
  if (dirFd_ >= 0)
    close(dirFd_);
}

} // namespace tolvane::cli
