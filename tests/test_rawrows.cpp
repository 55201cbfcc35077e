// Columns stored as their in-memory type are read and written as whole raw
// rows, the others through CFITSIO's conversion. Both paths must give the
// same values, bit for bit, and the same file bytes and statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "builders.h"
#include "fixture.h"
#include "records/raw_rows.h"
#include "records/tables.h"

namespace {

using builders::Dataset;
using builders::nth;

// Runs body with the raw path switched on or off, restoring it after.
void with_raw_rows(bool enabled, const std::function<void()> &body) {
  const bool saved = tolvane::raw_rows_enabled;
  tolvane::raw_rows_enabled = enabled;
  body();
  tolvane::raw_rows_enabled = saved;
}

// Every value of two tables of one kind, compared as bytes: NaN payloads
// and the sign of zero count, and so does every flag byte.
template <class Table>
void expect_same_bits(const Table &a, const Table &b, const char *what) {
  using Traits = tolvane::TableTraits<Table>;
  const tolvane::TableLayout &layout = Traits::layout;
  ASSERT_EQ(Traits::rows(a), Traits::rows(b)) << what;
  ASSERT_EQ(tolvane::channels(a), tolvane::channels(b)) << what;
  const long nchan = tolvane::channels(a);
  for (const tolvane::ColumnDef &col : layout.cols) {
    const char *rowsA = tolvane::array_at(&a, col.array);
    const char *rowsB = tolvane::array_at(&b, col.array);
    for (long r = 0; r < Traits::rows(a); ++r) {
      const void *va = rowsA + r * col.stride + col.field;
      const void *vb = rowsB + r * col.stride + col.field;
      std::size_t bytes = col.size * col.count;
      if (col.storage == tolvane::Storage::PerChannel) {
        va = *static_cast<void *const *>(va);
        vb = *static_cast<void *const *>(vb);
        bytes = col.size * nchan;
      }
      if (bytes > 0 && std::memcmp(va, vb, bytes) != 0) {
        ADD_FAILURE() << what << " " << layout.extname << " column "
                      << col.ttype << " row " << r + 1 << " differs";
        return;
      }
    }
  }
}

template <class Table>
void expect_same_list(GList *a, GList *b, const char *what) {
  ASSERT_EQ(g_list_length(a), g_list_length(b)) << what;
  for (; a != nullptr; a = a->next, b = b->next)
    expect_same_bits(*static_cast<Table *>(a->data),
                     *static_cast<Table *>(b->data), what);
}

// Reads path on both paths and expects the same status and the same bits.
void expect_same_read(const std::string &path) {
  oi_fits rawOi{}, convertedOi{};
  STATUS rawStatus = 0, convertedStatus = 0;
  with_raw_rows(true, [&] { read_oi_fits(path.c_str(), &rawOi, &rawStatus); });
  with_raw_rows(false, [&] {
    read_oi_fits(path.c_str(), &convertedOi, &convertedStatus);
  });
  EXPECT_EQ(convertedStatus, rawStatus);
  if (rawStatus == 0 && convertedStatus == 0) {
    expect_same_bits(rawOi.targets, convertedOi.targets, path.c_str());
    expect_same_list<oi_array>(rawOi.arrayList, convertedOi.arrayList,
                               path.c_str());
    expect_same_list<oi_wavelength>(rawOi.wavelengthList,
                                    convertedOi.wavelengthList, path.c_str());
    expect_same_list<oi_vis>(rawOi.visList, convertedOi.visList, path.c_str());
    expect_same_list<oi_vis2>(rawOi.vis2List, convertedOi.vis2List,
                              path.c_str());
    expect_same_list<oi_t3>(rawOi.t3List, convertedOi.t3List, path.c_str());
  }
  free_oi_fits(&rawOi);
  free_oi_fits(&convertedOi);
}

// Values a byte-order conversion could get wrong.
const double kAwkward[] = {0.0,
                           -0.0,
                           1.0,
                           -1.5e-300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};

// A dataset of every kind whose values include the awkward ones, with
// enough rows that the raw path reads and writes several chunks.
void fill_awkward(Dataset &ds, long rows) {
  ds.targets({"ALPHA", "BETA"}, {-32768, 32767})
      .add(builders::make_array("VLTI", 4))
      .add(builders::make_wavelength("AMBER", 12))
      .add(builders::make_wavelength("NONE", 0))
      .add(builders::make_vis("AMBER", "VLTI", rows, 12, {-32768, 32767, 0}))
      .add(builders::make_vis2("AMBER", "", rows, 12))
      .add(builders::make_vis2("NONE", "", 3, 0))
      .add(builders::make_t3("AMBER", "VLTI", 7, 12));
  const std::size_t n = sizeof kAwkward / sizeof kAwkward[0];
  oi_vis *vis = nth<oi_vis>(ds->visList, 0);
  for (long r = 0; r < vis->numrec; ++r) {
    oi_vis_record &rec = vis->record[r];
    for (int c = 0; c < vis->nwave; ++c) {
      rec.visamp[c] = kAwkward[(r + c) % n];
      rec.visphi[c] = -kAwkward[(r * 3 + c) % n];
      // Any non-zero byte is a true flag.
      rec.flag[c] = static_cast<BOOL>((r + c) % 4 == 0 ? 0 : (r + c) % 4 == 1 ? 1 : -1);
    }
    rec.sta_index[0] = r % 2 == 0 ? -32768 : 32767;
    rec.time = kAwkward[r % n];
  }
  oi_wavelength *wave = nth<oi_wavelength>(ds->wavelengthList, 0);
  wave->eff_wave[3] = std::numeric_limits<float>::quiet_NaN();
  wave->eff_band[5] = -0.0f;
}

std::vector<unsigned char> written(const oi_fits &oi, bool raw,
                                   const std::string &path, STATUS *pStatus) {
  with_raw_rows(raw, [&] { write_oi_fits(path.c_str(), oi, pStatus); });
  return fixture::file_bytes(path);
}

TEST(RawRows, WritesTheSameBytesAsCfitsioConversion) {
  Dataset ds;
  fill_awkward(ds, 25000);
  fixture::TempDir dir;
  STATUS rawStatus = 0, convertedStatus = 0;
  const auto raw = written(*ds.get(), true, dir.path("raw.fits"), &rawStatus);
  const auto converted =
      written(*ds.get(), false, dir.path("converted.fits"), &convertedStatus);
  ASSERT_EQ(0, rawStatus);
  ASSERT_EQ(0, convertedStatus);
  EXPECT_TRUE(raw == converted) << "the two paths wrote different files";
}

TEST(RawRows, ReadsTheSameBitsAsCfitsioConversion) {
  Dataset ds;
  fill_awkward(ds, 25000);
  fixture::TempDir dir;
  const std::string path = dir.path("awkward.fits");
  STATUS status = 0;
  write_oi_fits(path.c_str(), *ds.get(), &status);
  ASSERT_EQ(0, status);
  expect_same_read(path);
}

TEST(RawRows, AnOutOfRangeIdFailsAlikeOnBothPaths) {
  Dataset ds;
  ds.targets({"ALPHA"}).add(builders::make_vis2("X", "", 3, 2, {1, 40000}));
  fixture::TempDir dir;
  STATUS rawStatus = 0, convertedStatus = 0;
  oi_hush_errors = 1;
  written(*ds.get(), true, dir.path("raw.fits"), &rawStatus);
  written(*ds.get(), false, dir.path("converted.fits"), &convertedStatus);
  oi_hush_errors = 0;
  fits_clear_errmsg();
  EXPECT_EQ(NUM_OVERFLOW, rawStatus);
  EXPECT_EQ(NUM_OVERFLOW, convertedStatus);
}

// Sets the stored bytes of one cell of a table column, bypassing CFITSIO's
// conversion: the way to put odd logical bytes in a file.
void poke_cell(const std::string &path, int hdu, const char *ttype, long row,
               const std::vector<unsigned char> &bytes) {
  fitsfile *f = nullptr;
  int status = 0, colnum = 0;
  fits_open_file(&f, path.c_str(), READWRITE, &status);
  fits_movabs_hdu(f, hdu, nullptr, &status);
  fits_get_colnum(f, CASEINSEN, const_cast<char *>(ttype), &colnum, &status);
  ASSERT_EQ(0, status);
  const LONGLONG offset = f->Fptr->tableptr[colnum - 1].tbcol;
  fits_write_tblbytes(f, row, offset + 1, bytes.size(),
                      const_cast<unsigned char *>(bytes.data()), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(0, status);
}

// Files whose columns are stored otherwise than the library writes them:
// each column that is not its in-memory type (wider, scaled, another
// type, longer than its field) or a cell CFITSIO interprets must read the
// same on both paths, mixed in one table with columns that take the raw
// path.
struct StoredCase {
  const char *name;
  std::function<void(fixture::Table &)> edit;
  const char *pokeColumn; // a cell to overwrite with raw bytes, or null
  std::vector<unsigned char> poke;
};

class RawRowsStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(RawRowsStored, ReadAlike) {
  const StoredCase &c = GetParam();
  fixture::Table vis = fixture::oi_vis("AMBER", "VLTI", 9000, 5);
  if (c.edit)
    c.edit(vis);
  fixture::File file;
  file.add(fixture::oi_target(3))
      .add(fixture::oi_array("VLTI", 4))
      .add(fixture::oi_wavelength("AMBER", 5))
      .add(vis);
  fixture::TempDir dir;
  const std::string path = dir.path("stored.fits");
  ASSERT_EQ(0, file.write(path));
  if (c.pokeColumn != nullptr) {
    poke_cell(path, 5, c.pokeColumn, 2, c.poke);
    poke_cell(path, 5, c.pokeColumn, 8999, c.poke);
  }
  expect_same_read(path);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, RawRowsStored,
    ::testing::Values(
        StoredCase{"as_written", nullptr, nullptr, {}},
        StoredCase{"ids_32_bit",
                   [](fixture::Table &t) { t.set_tform("TARGET_ID", "1J"); },
                   nullptr,
                   {}},
        StoredCase{"ids_64_bit",
                   [](fixture::Table &t) { t.set_tform("TARGET_ID", "1K"); },
                   nullptr,
                   {}},
        StoredCase{"ids_unsigned",
                   [](fixture::Table &t) {
                     t.set_key("TZERO1", 32768.0);
                   },
                   nullptr,
                   {}},
        StoredCase{"stations_wider_than_the_field",
                   [](fixture::Table &t) { t.set_tform("STA_INDEX", "3I"); },
                   nullptr,
                   {}},
        StoredCase{"amplitudes_single_precision",
                   [](fixture::Table &t) { t.set_tform("VISAMP", "5E"); },
                   nullptr,
                   {}},
        StoredCase{"phases_scaled",
                   [](fixture::Table &t) {
                     t.set_key("TSCAL7", 0.5).set_key("TZERO7", 3.0);
                   },
                   nullptr,
                   {}},
        StoredCase{"odd_flag_bytes", nullptr, "FLAG", {'T', 0, 'X', 1, 'F'}},
        StoredCase{"nan_payloads", nullptr, "VISAMP",
                   {0x7f, 0xf0, 0, 0, 0, 0, 0, 1, 0xff, 0xf8, 0xde, 0xad, 0,
                    0, 0, 0}}),
    [](const ::testing::TestParamInfo<StoredCase> &info) {
      return std::string(info.param.name);
    });

} // namespace
