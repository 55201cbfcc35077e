// cfitsio_floor: what CFITSIO alone costs of a merge of files, for the
// benchmarks: its parsing of every header the merge reads and its writing
// of every header the merge writes, without the bytes of the tables, which
// cat and its fsync measure, and with no disk written.
//
//   cfitsio_floor IN1 [IN2 ...]
//
// Each input is read with one pread and parsed by CFITSIO from memory, HDU
// by HDU, as the merge describes its inputs. The first input's primary HDU
// and every extension of every input (of OI_TARGET, OI_ARRAY and
// OI_WAVELENGTH, which a merge unites, the first input's only) are then
// written into a file CFITSIO holds in memory, as the merge writes them:
// a new HDU, the header card by card from the input's bytes, the structure
// parsed again by CFITSIO. Their data units are left as they are, zeros
// never written: CFITSIO only moves past them to the next header.
//
// Nothing is planned, compared, renumbered or reported, and nothing goes to
// disk: the merge has to do all of this and write its output durably too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fitsio.h>

#include "fits/fits_handle.h"

namespace {

bool fail(const std::string &where, const std::string &why) {
  std::fprintf(stderr, "cfitsio_floor: %s: %s\n", where.c_str(), why.c_str());
  return false;
}

bool fits_failed(const std::string &where, int status) {
  char text[FLEN_STATUS] = "";
  fits_get_errstatus(status, text);
  fits_report_error(stderr, status);
  return fail(where, text);
}

// The whole of path in *pBytes, with one read.
bool read_file(const char *path, std::vector<unsigned char> *pBytes) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(path, std::strerror(errno));
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    pBytes->resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (ok && done < pBytes->size()) {
      const ssize_t got = pread(fd, pBytes->data() + done,
                                pBytes->size() - done,
                                static_cast<off_t>(done));
      ok = got > 0;
      done += ok ? static_cast<std::size_t>(got) : 0;
    }
  }
  const int error = errno;
  close(fd);
  return ok ? true : fail(path, error != 0 ? std::strerror(error)
                                           : "not a whole regular file");
}

// A table a merge writes once for all inputs, or once per distinct one:
// the floor writes the first input's only, the least a merge writes.
bool united_by_merge(fitsfile *in) {
  char extname[FLEN_VALUE] = "";
  int status = 0;
  fits_read_key(in, TSTRING, "EXTNAME", extname, nullptr, &status);
  return status == 0 && (std::strcmp(extname, "OI_TARGET") == 0 ||
                         std::strcmp(extname, "OI_ARRAY") == 0 ||
                         std::strcmp(extname, "OI_WAVELENGTH") == 0);
}

// Every HDU of the input held in bytes parsed by CFITSIO, and written to
// out but for the primary HDU and the united tables of every input after
// the first.
bool copy_input(const char *path, std::vector<unsigned char> &bytes,
                bool first, fitsfile *out) {
  void *memory = bytes.data();
  std::size_t size = bytes.size();
  fitsfile *raw = nullptr;
  int status = 0;
  fits_open_memfile(&raw, "input", READONLY, &memory, &size, 0, nullptr,
                    &status);
  tolvane::FitsHandle in(raw);
  int count = 0;
  fits_get_num_hdus(in.get(), &count, &status);
  for (int hdu = 1; hdu <= count && status == 0; ++hdu) {
    fits_movabs_hdu(in.get(), hdu, nullptr, &status);
    if (status != 0 || (hdu == 1 && !first) ||
        (!first && united_by_merge(in.get())))
      continue;
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(in.get(), &head, &data, &end, &status);
    int cards = 0;
    fits_get_hdrspace(in.get(), &cards, nullptr, &status);
    if (status != 0)
      break;
    if (head < 0 || cards < 0 || head + LONGLONG(cards) * 80 > data ||
        end < data || static_cast<std::size_t>(end) > bytes.size())
      return fail(path, "HDU " + std::to_string(hdu) + " lies outside it");
    // As the merge writes a header: card by card from the input's bytes,
    // then CFITSIO parses the structure of what it wrote.
    fits_create_hdu(out, &status);
    char card[FLEN_CARD];
    for (int c = 0; c < cards && status == 0; ++c) {
      std::memcpy(card, bytes.data() + head + LONGLONG(c) * 80, 80);
      card[80] = '\0';
      fits_write_record(out, card, &status);
    }
    fits_set_hdustruc(out, &status);
    if (status != 0)
      break;
  }
  return status == 0 ? true : fits_failed(path, status);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cfitsio_floor IN1 [IN2 ...]\n");
    return 2;
  }
  // The memory file is as large as the inputs from the start: what is
  // written is at most their bytes, and CFITSIO never has to grow it. The
  // pages of the data units are never touched.
  std::size_t total = 1 << 20;
  for (int i = 1; i < argc; ++i) {
    struct stat info {};
    if (stat(argv[i], &info) != 0) {
      fail(argv[i], std::strerror(errno));
      return 1;
    }
    total += static_cast<std::size_t>(info.st_size);
  }
  // Zeroed: CFITSIO reads a block of it back before it has written all of
  // that block.
  void *memory = std::calloc(total, 1);
  std::size_t size = memory != nullptr ? total : 0;
  if (memory == nullptr) {
    fail("the output", "no memory");
    return 1;
  }
  fitsfile *raw = nullptr;
  int status = 0;
  fits_create_memfile(&raw, &memory, &size, 1 << 20, std::realloc, &status);
  if (status != 0) {
    std::free(memory);
    fits_failed("the output", status);
    return 1;
  }
  tolvane::FitsHandle out(raw);
  std::vector<unsigned char> bytes;
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i)
    ok = read_file(argv[i], &bytes) &&
         copy_input(argv[i], bytes, i == 1, out.get());
  if (ok)
    fits_flush_file(out.get(), &status);
  fits_close_file(out.release(), &status);
  // CFITSIO leaves the block of a memory file to its owner.
  std::free(memory);
  ok = ok && (status == 0 || fits_failed("the output", status));
  return ok ? 0 : 1;
}
