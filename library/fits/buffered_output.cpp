// The CFITSIO driver behind create_buffered_fits: what CFITSIO writes in
// order is gathered into large buffers, written by a thread of the file's
// own while the next buffer fills, from memory to the disk where it can.
#include "fits/buffered_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fits/data_unit_io.h"
#include "common/status.h"

// CFITSIO's registration of an I/O driver, exported but declared only in
// its internal header.
extern "C" int fits_register_driver(
    char *prefix, int (*init)(void), int (*shutdown)(void),
    int (*setoptions)(int option), int (*getoptions)(int *options),
    int (*getversion)(int *version),
    int (*checkfile)(char *urltype, char *infile, char *outfile),
    int (*open)(char *filename, int rwmode, int *handle),
    int (*create)(char *filename, int *handle),
    int (*truncate)(int handle, LONGLONG filesize), int (*close)(int handle),
    int (*remove)(char *filename), int (*size)(int handle, LONGLONG *size),
    int (*flush)(int handle), int (*seek)(int handle, LONGLONG offset),
    int (*read)(int handle, void *buffer, long nbytes),
    int (*write)(int handle, void *buffer, long nbytes));

namespace tolvane {

namespace {

// Big enough that a merge's write calls are few, small enough that two of
// them are little memory beside the tables a merge holds.
constexpr std::size_t kBufferBytes = 4 << 20;
// Each buffer is written a piece of this size at a time. Single writes of
// 4 MiB into the page cache now and then took ten times as long (1.5 s of
// system time for 200 MB, in the kernel's copy into the page cache) on
// the machine the merge was measured on; writes of 512 KiB or 1 MiB never
// did, and were as fast otherwise.
constexpr std::size_t kWriteBytes = 1 << 20;
// Whole buffers go to the disk straight from memory (O_DIRECT), where the
// file system allows it: there is no copy into the page cache, which on
// the machine measured took 0.3 to 1.4 s of system time a GB, and the
// output does not crowd the inputs out of it. Such writes must start, end
// and lie in memory on a multiple of the device's block, at most this.
constexpr std::size_t kDirectAlign = 4096;
// Each write of part of a block that went to the disk this way first reads
// the block back from it. So a file's first buffers go through the page
// cache, and the rest from memory only if its writer went back to bytes
// already written no more than a few times (a header updated after its
// rows) besides once a buffer; a file that goes back more often from then
// on (a table at a time, each header finished after its rows) is written
// through the page cache again.
constexpr long kBuffersTried = 2;
constexpr long kReturnsBeforeCached = 8;

// A buffer whose bytes start on a multiple of kDirectAlign in memory. A
// buffer holding the file's bytes from offset `at` has them from at_file(at)
// on, so that a byte lies as far from a block's start in memory as in the
// file, wherever a buffer begins: a buffer that starts within a block (after
// a flush, a write elsewhere) still sends its whole blocks from memory.
class AlignedBuffer {
public:
  explicit AlignedBuffer(std::size_t n)
      : storage_(new unsigned char[n + kDirectAlign]) {
    const auto at = reinterpret_cast<std::uintptr_t>(storage_.get());
    data_ = storage_.get() + (kDirectAlign - at % kDirectAlign) % kDirectAlign;
  }
  unsigned char *at_file(LONGLONG at) const {
    return data_ + static_cast<std::size_t>(at) % kDirectAlign;
  }
  void swap(AlignedBuffer &other) {
    storage_.swap(other.storage_);
    std::swap(data_, other.data_);
  }

private:
  std::unique_ptr<unsigned char[]> storage_;
  unsigned char *data_;
};

// The file behind fd opened again for writes from memory, or -1 where
// the system or its file system has no such writes.
int open_direct(int fd) {
  static const bool allowed = [] {
    const char *setting = std::getenv("TOLVANE_DIRECT_WRITES");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
  }();
  if (!allowed)
    return -1;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::open(self, O_WRONLY | O_DIRECT | O_CLOEXEC);
}

// One output file: the buffer that fills, and the one the writer thread
// writes.
class Sink {
public:
  // The buffers are left as new memory gives them: every byte written out
  // is filled first, and a small file touches a few pages of them only.
  Sink(int fd, int *pWriteError)
      : fd_(fd), pWriteError_(pWriteError), fill_(kBufferBytes + kDirectAlign),
        pending_(kBufferBytes + kDirectAlign) {
    writer_ = std::thread([this] { run(); });
  }
  ~Sink() { stop(); }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  int seek(LONGLONG at) {
    pos_ = at;
    return 0;
  }

  int write(const void *buffer, long nbytes) {
    if (failed())
      return WRITE_ERROR;
    auto *p = static_cast<const unsigned char *>(buffer);
    std::size_t n = static_cast<std::size_t>(nbytes);
    end_ = std::max(end_, pos_ + static_cast<LONGLONG>(n));
    const LONGLONG fillEnd = fillStart_ + static_cast<LONGLONG>(fillLen_);
    if (fillLen_ > 0 && pos_ >= fillStart_ && pos_ <= fillEnd) {
      // Bytes the buffer holds already (a block CFITSIO writes again before
      // they left), then on from its end.
      const std::size_t at = static_cast<std::size_t>(pos_ - fillStart_);
      const std::size_t inside = std::min(n, fillLen_ - at);
      std::memcpy(fill_.at_file(fillStart_) + at, p, inside);
      p += inside;
      n -= inside;
      pos_ += static_cast<LONGLONG>(inside);
    } else if (fillLen_ > 0) {
      // Elsewhere (a header finished after its rows): straight to the
      // file, once nothing waiting to be written covers those bytes.
      const bool overlaps = pos_ < fillEnd &&
                            pos_ + static_cast<LONGLONG>(n) > fillStart_;
      returned();
      if ((overlaps ? drain() : wait_clear(pos_, n)) != 0 ||
          !write_all(p, n, pos_))
        return WRITE_ERROR;
      pos_ += static_cast<LONGLONG>(n);
      return 0;
    }
    if (n > 0 && fillLen_ == 0)
      fillStart_ = pos_;
    while (n > 0) {
      const std::size_t room = kBufferBytes - fillLen_;
      const std::size_t take = std::min(room, n);
      std::memcpy(fill_.at_file(fillStart_) + fillLen_, p, take);
      fillLen_ += take;
      p += take;
      n -= take;
      pos_ += static_cast<LONGLONG>(take);
      if (fillLen_ == kBufferBytes && hand_off() != 0)
        return WRITE_ERROR;
    }
    return 0;
  }

  int read(void *buffer, long nbytes) {
    auto *p = static_cast<unsigned char *>(buffer);
    std::size_t n = static_cast<std::size_t>(nbytes);
    const LONGLONG fillEnd = fillStart_ + static_cast<LONGLONG>(fillLen_);
    // CFITSIO reads back the block a table's rows end in, which is usually
    // still in the buffer.
    if (fillLen_ > 0 && pos_ >= fillStart_ &&
        pos_ + static_cast<LONGLONG>(n) <= fillEnd) {
      std::memcpy(p, fill_.at_file(fillStart_) + (pos_ - fillStart_), n);
      pos_ += static_cast<LONGLONG>(n);
      return 0;
    }
    const bool overlaps =
        fillLen_ > 0 && pos_ < fillEnd &&
        pos_ + static_cast<LONGLONG>(n) > fillStart_;
    returned();
    if ((overlaps ? drain() : wait_clear(pos_, n)) != 0 ||
        read_fully(fd_, p, n, pos_) != 0)
      return READ_ERROR;
    pos_ += static_cast<LONGLONG>(n);
    return 0;
  }

  int size(LONGLONG *pSize) {
    *pSize = end_;
    return 0;
  }

  int flush() { return drain() != 0 ? WRITE_ERROR : 0; }

  int truncate(LONGLONG size) {
    if (drain() != 0 || ftruncate(fd_, size) != 0)
      return WRITE_ERROR;
    end_ = size;
    return 0;
  }

  // Everything written and the thread stopped; false when a write failed,
  // with the system's reason in *pWhy.
  bool close(std::string *pWhy) {
    const bool ok = drain() == 0;
    stop();
    if (!ok)
      *pWhy = std::strerror(error_);
    return ok;
  }

private:
  // Counts a read or write of bytes no longer in the buffer.
  void returned() {
    if (++returns_ > kReturnsBeforeCached + full_buffers()) {
      direct_.store(false, std::memory_order_relaxed);
      tried_ = true;
    }
  }

  // Buffers' worth handed to the writer: a flush hands a part of one.
  long full_buffers() const {
    return static_cast<long>(handedBytes_ / kBufferBytes);
  }

  bool failed() {
    std::lock_guard<std::mutex> hold(lock_);
    return error_ != 0;
  }

  // Called on the thread that fills: hands the full buffer to the writer
  // once it has written the one before.
  int hand_off() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return !hasPending_; });
    if (error_ != 0)
      return -1;
    if (fillLen_ == 0)
      return 0;
    if (!tried_ && full_buffers() >= kBuffersTried) {
      tried_ = true;
      direct_.store(returns_ <= kReturnsBeforeCached + full_buffers(),
                    std::memory_order_relaxed);
    }
    handedBytes_ += static_cast<LONGLONG>(fillLen_);
    fill_.swap(pending_);
    pendingStart_ = fillStart_;
    pendingLen_ = fillLen_;
    hasPending_ = true;
    fillStart_ += static_cast<LONGLONG>(fillLen_);
    fillLen_ = 0;
    ready_.notify_one();
    return 0;
  }

  // The buffer the writer has, written.
  int wait_written() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return !hasPending_; });
    return error_ != 0 ? -1 : 0;
  }

  // Waits until the writer holds none of the n bytes from at: other bytes
  // are read and written beside its write, which takes a while when it
  // goes to the disk from memory.
  int wait_clear(LONGLONG at, std::size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] {
      return !hasPending_ || at >= pendingStart_ + static_cast<LONGLONG>(
                                                        pendingLen_) ||
             at + static_cast<LONGLONG>(n) <= pendingStart_;
    });
    return error_ != 0 ? -1 : 0;
  }

  // Everything gathered written to the file.
  int drain() { return hand_off() != 0 ? -1 : wait_written(); }

  bool write_all(const unsigned char *p, std::size_t n, LONGLONG at) {
    while (n > 0) {
      const ssize_t put = pwrite(fd_, p, std::min(n, kWriteBytes), at);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0) {
        const int why = put < 0 ? errno : ENOSPC;
        std::lock_guard<std::mutex> hold(lock_);
        if (error_ == 0) {
          error_ = why;
          if (pWriteError_ != nullptr)
            *pWriteError_ = why;
        }
        return false;
      }
      p += put;
      n -= static_cast<std::size_t>(put);
      at += put;
    }
    return true;
  }

  // Writes the whole blocks among the n bytes at p, which go at `at` in the
  // file, through *pDirect; returns where they start in p and how many
  // there are (none when they cannot go this way). A file system that
  // refuses such writes gets none again: *pDirect is closed and set to -1.
  std::pair<std::size_t, std::size_t> write_direct(int *pDirect,
                                                   const unsigned char *p,
                                                   std::size_t n,
                                                   LONGLONG at) {
    const std::size_t head = std::min(
        n, (kDirectAlign - static_cast<std::size_t>(at) % kDirectAlign) %
               kDirectAlign);
    const std::size_t whole = (n - head) - (n - head) % kDirectAlign;
    std::size_t done = 0;
    if (*pDirect < 0 || !direct_.load(std::memory_order_relaxed))
      return {0, 0};
    while (done < whole) {
      const ssize_t put = pwrite(*pDirect, p + head + done, whole - done,
                                 at + static_cast<LONGLONG>(head + done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0 || put % static_cast<ssize_t>(kDirectAlign) != 0) {
        // The rest goes through the page cache, where a failure that is
        // the disk's and not the way of writing is met again and told.
        if (put > 0)
          done += static_cast<std::size_t>(put);
        ::close(*pDirect);
        *pDirect = -1;
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    return {head, done};
  }

  // Writes n bytes at `at` through the page cache, asking the kernel to
  // send them on now rather than all at the final fsync (where it cannot,
  // the fsync does it all as before).
  bool write_cached(const unsigned char *p, std::size_t n, LONGLONG at) {
    if (n == 0)
      return true;
    if (!write_all(p, n, at))
      return false;
    sync_file_range(fd_, at, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    return true;
  }

  void run() {
    // A descriptor of the file of its own for the writes from memory; the
    // kernel keeps it and the page cache of the other one consistent.
    int direct = open_direct(fd_);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ready_.wait(hold, [this] { return hasPending_ || stopping_; });
      if (!hasPending_)
        break;
      const LONGLONG start = pendingStart_;
      const std::size_t len = pendingLen_;
      hold.unlock();
      const unsigned char *bytes = pending_.at_file(start);
      const auto [head, sent] = write_direct(&direct, bytes, len, start);
      // What did not go from memory: the part of a block before the whole
      // ones, and all after them.
      const std::size_t after = sent > 0 ? head + sent : 0;
      if (write_cached(bytes, sent > 0 ? head : 0, start))
        write_cached(bytes + after, len - after,
                     start + static_cast<LONGLONG>(after));
      hold.lock();
      hasPending_ = false;
      done_.notify_all();
    }
    hold.unlock();
    if (direct >= 0)
      ::close(direct);
  }

  void stop() {
    if (!writer_.joinable())
      return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

  const int fd_;
  int *const pWriteError_;
  LONGLONG pos_ = 0;
  // The end of the file as CFITSIO has written it, gathered or not.
  LONGLONG end_ = 0;
  long returns_ = 0;        // reads and writes of bytes no longer gathered
  LONGLONG handedBytes_ = 0; // bytes handed to the writer
  bool tried_ = false;       // whether direct_ was decided on
  std::atomic<bool> direct_{false}; // buffers written from memory now
  AlignedBuffer fill_;
  LONGLONG fillStart_ = 0;
  std::size_t fillLen_ = 0;

  std::mutex lock_;
  std::condition_variable ready_, done_;
  AlignedBuffer pending_;
  LONGLONG pendingStart_ = 0;
  std::size_t pendingLen_ = 0;
  bool hasPending_ = false;
  bool stopping_ = false;
  int error_ = 0; // errno of the first write that failed
  std::thread writer_;
};

// The open sinks, by the handle CFITSIO holds; a slot is taken before
// CFITSIO is asked to create the file, which names it.
std::mutex gSlotsLock;
std::vector<std::unique_ptr<Sink>> gSlots;

Sink *sink(int handle) {
  std::lock_guard<std::mutex> hold(gSlotsLock);
  return handle >= 0 && static_cast<std::size_t>(handle) < gSlots.size()
             ? gSlots[static_cast<std::size_t>(handle)].get()
             : nullptr;
}

int take_slot(int fd, int *pWriteError) {
  std::lock_guard<std::mutex> hold(gSlotsLock);
  std::size_t i = 0;
  while (i < gSlots.size() && gSlots[i] != nullptr)
    ++i;
  if (i == gSlots.size())
    gSlots.emplace_back();
  gSlots[i] = std::make_unique<Sink>(fd, pWriteError);
  return static_cast<int>(i);
}

void free_slot(int handle) {
  std::unique_ptr<Sink> gone;
  {
    std::lock_guard<std::mutex> hold(gSlotsLock);
    if (handle >= 0 && static_cast<std::size_t>(handle) < gSlots.size())
      gone = std::move(gSlots[static_cast<std::size_t>(handle)]);
  }
}

// The driver's entry points. CFITSIO gives the name after the prefix: the
// slot's number, as create_buffered_fits wrote it.
int d_init() { return 0; }
int d_shutdown() { return 0; }
int d_setoptions(int) { return 0; }
int d_getoptions(int *options) {
  *options = 0;
  return 0;
}
int d_getversion(int *version) {
  *version = 1;
  return 0;
}
int d_checkfile(char *, char *, char *) { return 0; }
int d_open(char *, int, int *) { return FILE_NOT_OPENED; }
int d_create(char *name, int *pHandle) {
  char *end = nullptr;
  const long n = std::strtol(name, &end, 10);
  if (end == name || *end != '\0' || sink(static_cast<int>(n)) == nullptr)
    return FILE_NOT_CREATED;
  *pHandle = static_cast<int>(n);
  return 0;
}
int d_truncate(int handle, LONGLONG size) {
  Sink *s = sink(handle);
  return s != nullptr ? s->truncate(size) : WRITE_ERROR;
}
int d_close(int handle) {
  Sink *s = sink(handle);
  if (s == nullptr)
    return FILE_NOT_CLOSED;
  std::string why;
  const bool ok = s->close(&why);
  free_slot(handle);
  if (!ok) {
    ffpmsg(("the file written could not be written whole: " + why).c_str());
    return WRITE_ERROR;
  }
  return 0;
}
int d_remove(char *) { return 0; }
int d_size(int handle, LONGLONG *pSize) {
  Sink *s = sink(handle);
  return s != nullptr ? s->size(pSize) : READ_ERROR;
}
int d_flush(int handle) {
  Sink *s = sink(handle);
  return s != nullptr ? s->flush() : WRITE_ERROR;
}
int d_seek(int handle, LONGLONG offset) {
  Sink *s = sink(handle);
  return s != nullptr ? s->seek(offset) : SEEK_ERROR;
}
int d_read(int handle, void *buffer, long nbytes) {
  Sink *s = sink(handle);
  return s != nullptr ? s->read(buffer, nbytes) : READ_ERROR;
}
int d_write(int handle, void *buffer, long nbytes) {
  Sink *s = sink(handle);
  return s != nullptr ? s->write(buffer, nbytes) : WRITE_ERROR;
}

STATUS gRegistered = 0;

void register_driver() {
  // CFITSIO registers its own drivers the first time it opens a file; one
  // opened here first, so that ours is not registered before them.
  fitsfile *probe = nullptr;
  STATUS status = 0;
  fits_create_file(&probe, "mem://", &status);
  if (status == 0)
    fits_close_file(probe, &status);
  status = 0;
  gRegistered = fits_register_driver(
      const_cast<char *>(kBufferedFitsPrefix), d_init, d_shutdown, d_setoptions,
      d_getoptions, d_getversion, d_checkfile, d_open, d_create, d_truncate,
      d_close, d_remove, d_size, d_flush, d_seek, d_read, d_write);
}

} // namespace

const char *const kBufferedFitsPrefix = "tolvanebuf://";

STATUS create_buffered_fits(int fd, fitsfile **pFptr, STATUS *pStatus,
                            int *pWriteError) {
  *pFptr = nullptr;
  if (*pStatus != 0)
    return *pStatus;
  static std::once_flag once;
  std::call_once(once, register_driver);
  if (gRegistered != 0) {
    fail(pStatus, gRegistered, "cannot set up the writing of a new file");
    return *pStatus;
  }
  int slot = -1;
  try {
    slot = take_slot(fd, pWriteError);
  } catch (const std::system_error &) {
    fail(pStatus, MEMORY_ALLOCATION, "cannot start the thread that writes");
    return *pStatus;
  } catch (const std::bad_alloc &) {
    fail(pStatus, MEMORY_ALLOCATION, "no memory for the buffers of a new file");
    return *pStatus;
  }
  const std::string name = kBufferedFitsPrefix + std::to_string(slot);
  fits_create_file(pFptr, name.c_str(), pStatus);
  if (*pStatus != 0) {
    *pFptr = nullptr;
    free_slot(slot);
  }
  return *pStatus;
}

} // namespace tolvane
