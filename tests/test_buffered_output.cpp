// The buffered output writes the bytes CFITSIO's own disk driver writes,
// whatever order CFITSIO writes, rewrites and reads them back in; a file
// written in order goes to the disk from memory, not through the page
// cache; and a write that fails fails the close with the system's reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fits/buffered_output.h"
#include "fixture.h"

namespace {

std::string bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file the way a merge does and the ways it may: tables larger
// than a buffer, a header rewritten after its rows, rows read back, a
// checksum, a header edited once the tables after it are written.
void write_sample(fitsfile *out, int *pStatus) {
  fits_create_img(out, 8, 0, nullptr, pStatus);
  fits_write_key_str(out, "ORIGIN", "test", "who wrote it", pStatus);
  const char *ttype[] = {"TIME", "FLUX", "NAME"};
  const char *tform[] = {"1D", "300E", "16A"};
  const long rows = 5000; // about 6 MB: more than one buffer
  fits_create_tbl(out, BINARY_TBL, 0, 3, const_cast<char **>(ttype),
                  const_cast<char **>(tform), nullptr, "DATA", pStatus);
  std::vector<double> time(rows);
  std::vector<float> flux(static_cast<std::size_t>(rows) * 300);
  for (long r = 0; r < rows; ++r)
    time[static_cast<std::size_t>(r)] = 0.5 * static_cast<double>(r);
  for (std::size_t i = 0; i < flux.size(); ++i)
    flux[i] = static_cast<float>(i % 977) * 0.25f;
  fits_write_col(out, TDOUBLE, 1, 1, 1, rows, time.data(), pStatus);
  fits_write_col(out, TFLOAT, 2, 1, 1, rows * 300, flux.data(), pStatus);
  char name[] = "target";
  char *names[] = {name};
  for (long r = 1; r <= rows; ++r) // through CFITSIO's blocks, one by one
    fits_write_col(out, TSTRING, 3, r, 1, 1, names, pStatus);
  // Back in the header, once rows have gone out.
  fits_update_key_lng(out, "NOTE", 7, "written after the rows", pStatus);
  double first = 0;
  int anynul = 0;
  fits_read_col(out, TDOUBLE, 1, 2, 1, 1, nullptr, &first, &anynul, pStatus);
  EXPECT_EQ(first, 0.5);
  // A checksum reads the whole table back (fits_write_chksum would too,
  // but dates its comment, which two runs cannot share).
  unsigned long datasum = 0, hdusum = 0;
  fits_get_chksum(out, &datasum, &hdusum, pStatus);
  fits_write_key_lng(out, "SUMS", static_cast<long>(datasum ^ hdusum), nullptr,
                     pStatus);
  // A second, small table, then the first one's header edited again, long
  // after its bytes left.
  const char *t2[] = {"ID"};
  const char *f2[] = {"1J"};
  fits_create_tbl(out, BINARY_TBL, 0, 1, const_cast<char **>(t2),
                  const_cast<char **>(f2), nullptr, "SMALL", pStatus);
  int ids[] = {1, 2, 3};
  fits_write_col(out, TINT, 1, 1, 1, 3, ids, pStatus);
  // CFITSIO's blocks written out, then one of them changed and written
  // again while its first bytes still wait in the buffer.
  fits_flush_buffer(out, 0, pStatus);
  fits_update_key_lng(out, "COUNT", 3, nullptr, pStatus);
  fits_flush_buffer(out, 0, pStatus);
  fits_movabs_hdu(out, 2, nullptr, pStatus);
  fits_update_key_str(out, "EXTNAME", "DATA_2", nullptr, pStatus);
  fits_movabs_hdu(out, 1, nullptr, pStatus);
  fits_update_key_str(out, "ORIGIN", "test, again", nullptr, pStatus);
}

TEST(BufferedOutput, WritesTheBytesOfCfitsiosOwnDriver) {
  fixture::TempDir dir;
  const std::string plain = dir.path("plain.fits");
  const std::string buffered = dir.path("buffered.fits");
  {
    fitsfile *out = nullptr;
    int status = 0;
    fits_create_file(&out, plain.c_str(), &status);
    write_sample(out, &status);
    fits_close_file(out, &status);
    ASSERT_EQ(status, 0);
  }
  const int fd = open(buffered.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  fitsfile *out = nullptr;
  int status = 0;
  tolvane::create_buffered_fits(fd, &out, &status);
  ASSERT_EQ(status, 0);
  write_sample(out, &status);
  fits_close_file(out, &status);
  EXPECT_EQ(status, 0);
  // The descriptor stays the caller's.
  EXPECT_EQ(close(fd), 0);
  const std::string want = bytes_of(plain);
  ASSERT_GT(want.size(), 5u << 20); // more than one buffer
  const std::string got = bytes_of(buffered);
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at])
    ++at;
  EXPECT_TRUE(got == want) << "first difference at byte " << at << " of "
                           << want.size() << " (" << got.size() << " written)";
}

// A table of 40 MB: its first `inOrder` rows written in one piece, as the
// merge writes rows, then the rest in `edits` pieces, its header edited
// after each and the edit sent to the file at once, over bytes written
// before.
void write_rows(fitsfile *out, long inOrder, int edits, int *pStatus) {
  fits_create_img(out, 8, 0, nullptr, pStatus);
  const char *ttype[] = {"ROW"};
  const char *tform[] = {"1000B"};
  const long rows = 40000;
  fits_create_tbl(out, BINARY_TBL, rows, 1, const_cast<char **>(ttype),
                  const_cast<char **>(tform), nullptr, "ROWS", pStatus);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rows) * 1000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  auto put = [&](long first, long n) {
    fits_write_tblbytes(out, first + 1, 1, n * 1000,
                        bytes.data() + first * 1000, pStatus);
  };
  put(0, inOrder);
  const long piece = edits > 0 ? (rows - inOrder + edits - 1) / edits : 0;
  for (long first = inOrder; first < rows; first += piece) {
    const long n = std::min(piece, rows - first);
    put(first, n);
    fits_update_key_lng(out, "DONE", first + n, nullptr, pStatus);
    fits_flush_buffer(out, 0, pStatus);
  }
}

// The share of the file's pages in the page cache.
double cached_share(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  const off_t size = lseek(fd, 0, SEEK_END);
  void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ,
                   MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED)
    return -1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((static_cast<std::size_t>(size) + page - 1) /
                                static_cast<std::size_t>(page));
  const int got = mincore(map, static_cast<std::size_t>(size), in.data());
  munmap(map, static_cast<std::size_t>(size));
  if (got != 0)
    return -1;
  std::size_t held = 0;
  for (unsigned char c : in)
    held += c & 1;
  return static_cast<double>(held) / static_cast<double>(in.size());
}

TEST(BufferedOutput, WritesInOrderGoToTheDiskFromMemory) {
  fixture::TempDir dir;
  struct statfs where {};
  ASSERT_EQ(statfs(dir.path().c_str(), &where), 0);
  const int probe = open(dir.path("probe").c_str(),
                         O_WRONLY | O_CREAT | O_DIRECT, 0644);
  const bool direct = probe >= 0 && where.f_type != TMPFS_MAGIC &&
                      where.f_type != RAMFS_MAGIC;
  if (probe >= 0)
    close(probe);
  // The bytes are CFITSIO's whatever the edits. A file written in order
  // (a few edits) stays out of the page cache but for its first buffers; a
  // file edited over and over goes through it (an edit of bytes that went
  // to the disk from memory reads them back from the disk first), from the
  // start or from where the edits begin.
  const struct Case {
    long inOrder;
    int edits;
    bool cached; // most of the file in the page cache, else under 30 %
  } cases[] = {
      {40000, 0, false}, {10000, 3, false}, {0, 400, true}, {16000, 400, true}};
  for (const Case &c : cases) {
    const std::string name = std::to_string(c.inOrder) + "-" +
                             std::to_string(c.edits);
    SCOPED_TRACE(std::to_string(c.inOrder) + " rows in order, then " +
                 std::to_string(c.edits) + " edits");
    const std::string plain = dir.path("plain" + name);
    const std::string ours = dir.path("ours" + name);
    int status = 0;
    fitsfile *out = nullptr;
    fits_create_file(&out, plain.c_str(), &status);
    write_rows(out, c.inOrder, c.edits, &status);
    fits_close_file(out, &status);
    ASSERT_EQ(status, 0);
    const int fd = open(ours.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    tolvane::create_buffered_fits(fd, &out, &status);
    write_rows(out, c.inOrder, c.edits, &status);
    fits_close_file(out, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    if (direct) {
      const double cached = cached_share(ours);
      ASSERT_GE(cached, 0) << "no look at the page cache";
      if (c.cached)
        EXPECT_GT(cached, 0.7);
      else
        EXPECT_LT(cached, 0.3);
    }
    EXPECT_TRUE(bytes_of(plain) == bytes_of(ours));
  }
}

TEST(BufferedOutput, SeveralFilesAtOnceKeepTheirOwnBytes) {
  fixture::TempDir dir;
  std::vector<int> fds;
  std::vector<fitsfile *> outs;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(open(dir.path("f" + std::to_string(i)).c_str(),
                       O_RDWR | O_CREAT | O_EXCL, 0644));
    ASSERT_GE(fds.back(), 0);
    outs.push_back(nullptr);
    tolvane::create_buffered_fits(fds.back(), &outs.back(), &status);
    ASSERT_EQ(status, 0);
  }
  for (int i = 0; i < 3; ++i) {
    fits_create_img(outs[static_cast<std::size_t>(i)], 8, 0, nullptr, &status);
    fits_write_key_lng(outs[static_cast<std::size_t>(i)], "WHICH", i, nullptr,
                       &status);
  }
  for (int i = 2; i >= 0; --i) {
    fits_close_file(outs[static_cast<std::size_t>(i)], &status);
    close(fds[static_cast<std::size_t>(i)]);
  }
  ASSERT_EQ(status, 0);
  for (int i = 0; i < 3; ++i) {
    fitsfile *in = nullptr;
    long which = -1;
    fits_open_file(&in, dir.path("f" + std::to_string(i)).c_str(), READONLY,
                   &status);
    fits_read_key_lng(in, "WHICH", &which, nullptr, &status);
    fits_close_file(in, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(which, i);
  }
}

TEST(BufferedOutput, AWriteThatFailsFailsTheCloseWithItsReason) {
  const int fd = open("/dev/full", O_RDWR);
  if (fd < 0)
    GTEST_SKIP() << "no /dev/full";
  fitsfile *out = nullptr;
  int status = 0;
  tolvane::create_buffered_fits(fd, &out, &status);
  ASSERT_EQ(status, 0);
  fits_create_img(out, 8, 0, nullptr, &status);
  fits_write_key_str(out, "ORIGIN", "test", nullptr, &status);
  fits_close_file(out, &status);
  close(fd);
  EXPECT_NE(status, 0);
  bool said = false;
  char message[FLEN_ERRMSG];
  while (fits_read_errmsg(message) != 0)
    said = said || std::strstr(message, std::strerror(ENOSPC)) != nullptr;
  EXPECT_TRUE(said);
}

} // namespace
