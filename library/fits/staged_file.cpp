#include "fits/staged_file.h"

#include "oifile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/status.h"
#include "fits/buffered_output.h"

namespace tolvane {

namespace {

constexpr const char kStagingPrefix[] = ".tolvane-staging-";

// A process as its staging names give it: its pid and the time it started
// (in clock ticks after boot), which a later process of the same pid does
// not share, and the host, since a folder may be shared with other hosts
// whose pids mean nothing here.
struct Owner {
  long pid = 0;
  unsigned long long start = 0;
  bool known = false; // /proc told the start time
};

// The start time of pid from /proc/PID/stat (field 22, counted after the
// command name, which may hold blanks and parentheses); false when the
// process does not exist.
bool start_time(long pid, unsigned long long *pStart) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  const char *p = std::strrchr(text, ')');
  if (p == nullptr)
    return false;
  // Field 3 (the state) follows the name; the start time is field 22.
  ++p;
  for (int field = 3; field < 22 && *p != '\0'; ++field) {
    while (*p == ' ')
      ++p;
    while (*p != ' ' && *p != '\0')
      ++p;
  }
  char *end = nullptr;
  *pStart = std::strtoull(p, &end, 10);
  return end != p;
}

const Owner &me() {
  static Owner owner;
  static std::once_flag once;
  std::call_once(once, [] {
    owner.pid = static_cast<long>(getpid());
    owner.known = start_time(owner.pid, &owner.start);
  });
  return owner;
}

const std::string &host() {
  static std::string name;
  static std::once_flag once;
  std::call_once(once, [] {
    char text[256] = "";
    if (gethostname(text, sizeof text - 1) != 0 || text[0] == '\0')
      std::strcpy(text, "localhost");
    for (char *c = text; *c != '\0'; ++c)
      if (*c == '/' || *c == '@')
        *c = '_';
    name = text;
  });
  return name;
}

std::string staging_name() {
  static std::atomic<unsigned> counter{0};
  const Owner &owner = me();
  return kStagingPrefix + std::to_string(owner.pid) + "-" +
         std::to_string(owner.start) + "-" + std::to_string(++counter) + "@" +
         host();
}

// Whether the process that made a staging name is gone: no process has
// its pid, or the one that has it started at another time. A process whose
// start time cannot be read (another user's, /proc mounted with hidepid) is
// taken to be there.
bool owner_gone(long pid, unsigned long long start) {
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0)
    return pid > 0 && errno == ESRCH;
  unsigned long long now = 0;
  return start_time(pid, &now) && now != start;
}

// Removes the staging names in the folder whose owner on this host is
// gone: killed, or stopped where nothing could remove them. Without /proc
// no owner can be told gone, and nothing is removed.
void sweep(int dirFd) {
  if (!me().known)
    return;
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const std::size_t prefix = sizeof kStagingPrefix - 1;
  while (const dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (std::strncmp(name, kStagingPrefix, prefix) != 0)
      continue;
    long pid = 0;
    unsigned long long start = 0;
    unsigned n = 0;
    int at = 0;
    if (std::sscanf(name + prefix, "%ld-%llu-%u@%n", &pid, &start, &n, &at) !=
            3 ||
        at == 0 || host() != name + prefix + at)
      continue;
    if (pid == me().pid && start == me().start)
      continue; // this process's, still in use or removed by it
    if (owner_gone(pid, start))
      unlinkat(dirfd(dir), name, 0);
  }
  closedir(dir);
}

// The staging names a signal handler removes: fixed slots, read without
// allocating or locking. A slot is claimed (kFilling) before its name is
// written and handed to the handler (kArmed) once complete.
enum : int { kFree = 0, kFilling = 1, kArmed = 2 };
struct Armed {
  std::atomic<int> state{kFree};
  int dirFd = -1;
  char name[320] = "";
};
Armed gArmed[64];

int arm(int dirFd, const std::string &name) {
  if (name.size() >= sizeof gArmed[0].name)
    return -1;
  for (int i = 0; i < static_cast<int>(sizeof gArmed / sizeof gArmed[0]);
       ++i) {
    int expected = kFree;
    if (!gArmed[i].state.compare_exchange_strong(expected, kFilling))
      continue;
    gArmed[i].dirFd = dirFd;
    std::memcpy(gArmed[i].name, name.c_str(), name.size() + 1);
    gArmed[i].state.store(kArmed);
    return i;
  }
  // More files staged at once than slots: a signal leaves this one's name
  // for the next merge into its folder to remove.
  return -1;
}

void disarm(int slot) {
  if (slot >= 0)
    gArmed[slot].state.store(kFree);
}

bool use_tmpfile() {
  static const bool use = [] {
    const char *mode = std::getenv("TOLVANE_STAGING");
    return mode == nullptr || std::strcmp(mode, "named") != 0;
  }();
  return use;
}

// An fsync that the file system cannot do is no failure of ours.
bool synced(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ||
         errno == EROFS;
}

} // namespace

namespace {
thread_local int tSystemError = 0;
} // namespace

void set_system_error(int error) { tSystemError = error; }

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

void remove_staged_names() noexcept {
  for (Armed &slot : gArmed)
    if (slot.state.load() == kArmed)
      unlinkat(slot.dirFd, slot.name, 0);
}

STATUS StagedFile::create(const std::string &path, bool overwrite,
                          STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  path_ = path;
  overwrite_ = overwrite;
  std::string dir;
  if (!split_path(path, &dir, &base_)) {
    createError_ = EISDIR;
    fail_in(path, pStatus, FILE_NOT_CREATED, "names a folder, not a file");
    return *pStatus;
  }
  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    createError_ = errno;
    fail_in(path, pStatus, FILE_NOT_CREATED, "cannot open its folder: %s",
            std::strerror(errno));
    return *pStatus;
  }
  struct stat info {};
  if (fstatat(dirFd_, base_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(info.st_mode) || !overwrite)) {
    createError_ = S_ISDIR(info.st_mode) ? EISDIR : EEXIST;
    fail_in(path, pStatus, FILE_NOT_CREATED, "%s",
            S_ISDIR(info.st_mode) ? "is a folder" : "exists");
    return *pStatus;
  }
  sweep(dirFd_);
  if (use_tmpfile()) {
    fd_ = openat(dirFd_, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    // Refused by the file system (or the kernel): the file gets a name.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      createError_ = errno;
      fail_in(path, pStatus, FILE_NOT_CREATED, "%s", std::strerror(errno));
      return *pStatus;
    }
  }
  if (fd_ < 0) {
    const int why = stage_name([this](const char *name) {
      fd_ = openat(dirFd_, name,
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      return fd_ >= 0 ? 0 : -1;
    });
    if (why != 0) {
      createError_ = why;
      fail_in(path, pStatus, FILE_NOT_CREATED, "%s",
              why == EEXIST ? "no free name to write it under"
                            : std::strerror(why));
    }
  }
  return *pStatus;
}

int StagedFile::stage_name(const std::function<int(const char *)> &make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = staging_name();
    // Armed before the name exists: a signal between the two finds no
    // file, and none after it escapes.
    armed_ = arm(dirFd_, name);
    if (make(name.c_str()) == 0) {
      staged_ = name;
      return 0;
    }
    const int why = errno;
    disarm(armed_);
    armed_ = -1;
    if (why != EEXIST)
      return why;
  }
  return EEXIST;
}

fitsfile *StagedFile::create_fits(STATUS *pStatus) {
  fitsfile *fptr = nullptr;
  if (*pStatus != 0)
    return nullptr;
  if (fd_ < 0) {
    fail_in(path_, pStatus, FILE_NOT_CREATED, "was not made");
    return nullptr;
  }
  writeError_ = 0;
  create_buffered_fits(fd_, &fptr, pStatus, &writeError_);
  if (*pStatus != 0)
    add_message_in(path_, "cannot be created");
  return fptr;
}

long long StagedFile::size() const {
  struct stat info {};
  return fd_ >= 0 && fstat(fd_, &info) == 0 ? info.st_size : 0;
}

bool StagedFile::commit(int *pErrno) {
  *pErrno = 0;
  if (fd_ < 0 || committed_) {
    *pErrno = EBADF;
    return false;
  }
  if (!synced(fd_)) {
    *pErrno = errno;
    return false;
  }
  int moved = 0;
  if (staged_.empty()) {
    // The file has no name yet: it is linked in through /proc, at its path
    // when nothing may be replaced (a link never replaces), else under a
    // staging name renamed over the old file.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (!overwrite_) {
      moved = linkat(AT_FDCWD, self, dirFd_, base_.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      const int why = stage_name([this, &self](const char *name) {
        return linkat(AT_FDCWD, self, dirFd_, name, AT_SYMLINK_FOLLOW);
      });
      moved = why == 0 ? 0 : -1;
      errno = why;
    }
    if (moved != 0) {
      *pErrno = errno;
      return false;
    }
  }
  if (!staged_.empty()) {
    if (overwrite_) {
      moved = renameat(dirFd_, staged_.c_str(), dirFd_, base_.c_str());
    } else {
      moved = renameat2(dirFd_, staged_.c_str(), dirFd_, base_.c_str(),
                        RENAME_NOREPLACE);
      // File systems without that flag still refuse a hard link onto an
      // existing name, atomically.
      if (moved != 0 &&
          (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        moved = linkat(dirFd_, staged_.c_str(), dirFd_, base_.c_str(), 0);
        if (moved == 0)
          unlinkat(dirFd_, staged_.c_str(), 0);
      }
    }
    if (moved != 0) {
      *pErrno = errno;
      return false;
    }
    disarm(armed_);
    armed_ = -1;
    staged_.clear();
  }
  committed_ = true;
  synced(dirFd_);
  return true;
}

void StagedFile::abandon() {
  if (!staged_.empty()) {
    unlinkat(dirFd_, staged_.c_str(), 0);
    staged_.clear();
  }
  disarm(armed_);
  armed_ = -1;
}

StagedFile::~StagedFile() {
  // The name goes before the descriptors: its slot names the folder's.
  abandon();
  if (fd_ >= 0)
    ::close(fd_);
  if (dirFd_ >= 0)
    ::close(dirFd_);
}

} // namespace tolvane

extern "C" int oi_system_error(void) { return tolvane::tSystemError; }
