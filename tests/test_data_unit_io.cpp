// Bulk reads of data units beside CFITSIO: only a file whose bytes CFITSIO
// reads unchanged gets a source, and the bytes read are those CFITSIO
// reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fits/data_unit_io.h"
#include "fits/fits_handle.h"
#include "fixture.h"

namespace {

std::string written_file(const fixture::TempDir &dir) {
  fixture::File file;
  file.add(fixture::oi_target(3)).add(fixture::oi_vis("X", "", 20, 5));
  const std::string path = dir.path("plain.fits");
  EXPECT_EQ(0, file.write(path));
  return path;
}

using Fits = tolvane::FitsHandle;

Fits open_fits(const std::string &name) {
  fitsfile *fptr = nullptr;
  int status = 0;
  fits_open_file(&fptr, name.c_str(), READONLY, &status);
  EXPECT_EQ(0, status) << name;
  return Fits(status == 0 ? fptr : nullptr);
}

TEST(DataUnitIo, APlainFileReadsAsCfitsioReadsIt) {
  fixture::TempDir dir;
  const std::string path = written_file(dir);
  Fits fits = open_fits(path);
  ASSERT_TRUE(fits);
  tolvane::DataUnitSource source = tolvane::plain_source(fits.get());
  ASSERT_TRUE(source);
  int status = 0;
  fits_movabs_hdu(fits.get(), 3, nullptr, &status);
  LONGLONG head = 0, data = 0, next = 0, rows = 0;
  fits_get_hduaddrll(fits.get(), &head, &data, &next, &status);
  fits_get_num_rowsll(fits.get(), &rows, &status);
  const std::size_t bytes =
      static_cast<std::size_t>(rows * fits.get()->Fptr->rowlength);
  ASSERT_GT(bytes, 0u);
  std::vector<unsigned char> ours(bytes), theirs(bytes);
  fits_read_tblbytes(fits.get(), 1, 1, static_cast<LONGLONG>(bytes),
                     theirs.data(), &status);
  source.read(data, bytes, ours.data(), &status);
  ASSERT_EQ(0, status);
  EXPECT_TRUE(ours == theirs);
  // Released, it opens the file again for the next read.
  source.release();
  std::fill(ours.begin(), ours.end(), 0);
  source.read(data, bytes, ours.data(), &status);
  ASSERT_EQ(0, status);
  EXPECT_TRUE(ours == theirs);
  // Past the end of the file: the truncated table's failure.
  std::vector<unsigned char> tail(4000);
  oi_hush_errors = 1;
  source.read(fixture::file_size(path) - 100, tail.size(), tail.data(),
              &status);
  oi_hush_errors = 0;
  EXPECT_EQ(READ_ERROR, status);
  fits_clear_errmsg();
}

// Files CFITSIO does not read as they lie on disk get no source: their
// bytes are not the ones it parsed.
TEST(DataUnitIo, OtherFilesGetNone) {
  fixture::TempDir dir;
  const std::string path = written_file(dir);
  const std::string gz = dir.path("plain.fits.gz");
  ASSERT_EQ(0, std::system(("gzip -c '" + path + "' > '" + gz + "'").c_str()));
  const std::string names[] = {gz, path + "[OI_VIS][col TARGET_ID; MJD]"};
  for (const std::string &name : names) {
    Fits fits = open_fits(name);
    ASSERT_TRUE(fits) << name;
    EXPECT_FALSE(tolvane::plain_source(fits.get())) << name;
  }
}

} // namespace
