// Writes the seed corpus of the fuzz targets with the tests' own fixture
// writer: valid files holding every table kind, alone and together, and the
// damaged files the malformed-file tests are made of, so that the search
// starts from both sides of every check.
//
//   fuzz_seeds FOLDER   makes FOLDER/files (read, roundtrip), FOLDER/tform
//                       and FOLDER/cuts
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fitsio.h>

#include "fixture.h"

namespace fs = std::filesystem;
using fixture::File;
using fixture::Table;

namespace {

// Counts failures over the whole run. An error does not stop the writing of later seeds; main
// turns any count above zero into exit status 1.
int failures = 0;

// Takes the status returned by File::write or patch_key, where 0 means success, and names the seed
// so that one run can report several failures.
void check(int status, const std::string &what) {
  if (status != 0) {
    std::fprintf(stderr, "fuzz_seeds: %s: CFITSIO status %d\n", what.c_str(),
                 status);
    ++failures;
  }
}

// A file of `table` after a one-row OI_TARGET, followed by the array and
// wavelength tables its data tables name.
File around(const Table &table) {
  File file;
  // The order fixes the HDU numbers: the primary is 1, OI_TARGET 2, `table` 3, OI_ARRAY 4 and
  // OI_WAVELENGTH 5. The patch_key calls in files() rely on the 3, and the three channels of "W"
  // match the nwave its callers pass.
  file.add(fixture::oi_target(1)).add(table);
  file.add(fixture::oi_array("A", 2)).add(fixture::oi_wavelength("W", 3));
  return file;
}

void write_bytes(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open ends up here too, since write does nothing on it.
  if (!out)
    ++failures;
}

void files(const fs::path &dir) {
  // Returns the path so that a seed can be written whole first and then damaged on disk by
  // patch_key or truncate_file.
  auto put = [&](const std::string &name, const File &file) {
    const std::string path = (dir / (name + ".fits")).string();
    check(file.write(path), name);
    return path;
  };

  // Valid files.
  put("all-kinds",
      File()
          .add(fixture::oi_target(3))
          .add(fixture::oi_array("A", 3))
          .add(fixture::Image{"PICTURE", {}})
          .add(fixture::oi_wavelength("W", 3))
          .add(fixture::oi_wavelength("V", 2))
          .add(fixture::oi_vis("W", "A", 3, 3))
          .add(fixture::oi_vis2("V", "A", 2, 2))
          .add(fixture::oi_t3("W", "", 2, 3))
          .add(fixture::AsciiTable{"NOTES", {}}));
  put("targets-only", File().add(fixture::oi_target(2)));
  put("array", File().add(fixture::oi_target(1)).add(fixture::oi_array("A", 3)));
  put("wavelength",
      File().add(fixture::oi_target(1)).add(fixture::oi_wavelength("W", 4)));
  put("vis", around(fixture::oi_vis("W", "A", 2, 3)));
  put("vis2", around(fixture::oi_vis2("W", "A", 2, 3)));
  put("t3", around(fixture::oi_t3("W", "A", 2, 3)));
  put("data-first", File()
                        .add(fixture::oi_vis2("W", "A", 1, 3))
                        .add(fixture::oi_target(2))
                        .add(fixture::oi_wavelength("W", 3))
                        .add(fixture::oi_array("A", 1)));
  put("zero-rows", File()
                       .add(fixture::oi_target(0))
                       .add(fixture::oi_array("A", 0))
                       .add(fixture::oi_wavelength("W", 0))
                       .add(fixture::oi_vis("W", "A", 0, 2))
                       .add(fixture::oi_vis2("W", "A", 0, 2))
                       .add(fixture::oi_t3("W", "A", 0, 2)));
  // W and X differ in name only and hold the same three channels. The empty array name makes
  // data_table leave out ARRNAME.
  put("same-channels-two-names", File()
                                     .add(fixture::oi_target(2))
                                     .add(fixture::oi_wavelength("W", 3))
                                     .add(fixture::oi_wavelength("X", 3))
                                     .add(fixture::oi_vis2("W", "", 2, 3))
                                     .add(fixture::oi_vis2("X", "", 2, 3)));
  put("missing-named-tables", File()
                                  .add(fixture::oi_target(1))
                                  .add(fixture::oi_vis("W", "A", 1, 2))
                                  .add(fixture::oi_t3("V", "B", 1, 2)));
  put("revision-2",
      around(fixture::oi_t3("W", "A", 2, 3).set_key("OI_REVN", 2LL)));
  // The repeat counts stay 3, 1 and 2, so set_tform leaves the cells alone and only the stored
  // type changes.
  put("converted-types", around(fixture::oi_vis2("W", "A", 2, 3)
                                    .set_tform("VIS2DATA", "3E")
                                    .set_tform("TARGET_ID", "J")
                                    .set_tform("STA_INDEX", "2J")));
  // Column 5 is VIS2DATA, because lead_columns puts four columns ahead of it. A column added
  // before it would move the scale to another one.
  put("scaled-column",
      around(fixture::oi_vis2("W", "A", 2, 3).set_key("TSCAL5", 0.5)));

  // Damaged files.
  put("no-target", File().add(fixture::oi_array("A", 1)));
  put("missing-keyword", around(fixture::oi_vis("W", "A", 2, 3).drop_key("DATE-OBS")));
  put("missing-column", around(fixture::oi_vis2("W", "A", 2, 3).drop_column("VIS2ERR")));
  put("wide-string", File().add(fixture::oi_target(2).set_tform("TARGET", "24A")));
  // VISPHI drops to two values a row while the other channel columns keep three; set_tform trims
  // the cells to match.
  put("repeat-mismatch",
      around(fixture::oi_vis("W", "A", 2, 3).set_tform("VISPHI", "2D")));
  put("variable-length",
      around(fixture::oi_vis2("W", "A", 2, 3).set_tform("VIS2ERR", "1PD(3)")));
  {
    Table unnamed = fixture::oi_array("A", 1);
    // write_table passes a null name for an empty one, so CFITSIO is given no EXTNAME to write.
    unnamed.extname.clear();
    put("binary-table-without-extname",
        File().add(fixture::oi_target(1)).add(unnamed));
  }
  const std::string rows = put("rows-claimed", around(fixture::oi_vis("W", "A", 2, 3)));
  // Only the card changes: the header now claims 100000 rows over the data of two.
  check(fixture::patch_key(rows, 3, "NAXIS2", 100000LL), "rows-claimed");
  const std::string negative = put("rows-negative", around(fixture::oi_t3("W", "A", 2, 3)));
  check(fixture::patch_key(negative, 3, "NAXIS2", -3LL), "rows-negative");
  const std::string cut = put("truncated", around(fixture::oi_vis("W", "A", 40, 3)));
  // Takes 6760 bytes off the end. A FITS file is made of 2880-byte blocks, so what is left stops
  // inside a block, 1000 bytes short of its end.
  fixture::truncate_file(cut, fixture::file_size(cut) - 2 * 2880 - 1000);
  write_bytes(dir / "not-fits.fits", "SIMPLE  = but this is not a FITS file\n");
}

// Value (four bytes, native order) then templates separated by NUL bytes.
void tform(const fs::path &dir) {
  const std::vector<std::pair<int, std::vector<std::string>>> seeds = {
      {3, {"I", "D", "16A", "?D", "?L", "?E", "2I", "3I"}},
      {0, {"?D", "?L"}},
      {1, {"?"}},
      {12345, {"?D", "?", "1PD(?)"}},
      {-7, {"?D", "", "??"}},
      {INT_MAX, {"?D", "?L"}},
      {INT_MIN, {"?D"}},
  };
  int i = 0;
  for (const auto &[value, templates] : seeds) {
    std::string bytes(4, '\0');
    // The target copies the same four bytes back into an int, so the seeds suit machines of the
    // byte order they were made on.
    std::memcpy(&bytes[0], &value, 4);
    for (std::size_t t = 0; t < templates.size(); ++t) {
      // The NUL goes between templates and not after the last, which ends with the input. Value 0
      // with "?D" and "?L" gives 4 + 2 + 1 + 2 = 9 bytes.
      if (t > 0)
        bytes += '\0';
      bytes += templates[t];
    }
    write_bytes(dir / ("tform-" + std::to_string(++i)), bytes);
  }
}

// Lines "OPTION VALUE" of the merge's cuts, as fuzz_cuts reads them.
void cuts(const fs::path &dir) {
  // Ordinary and odd lines are mixed on purpose of coverage: a wave-min above its wave-max, or
  // 2023-02-29, a day that does not exist, beside 2024-02-29, which does.
  const std::vector<std::string> seeds = {
      "wave-min 2.0um\nwave-max 2300nm\n",
      "wave-min 3um\nwave-max 2um\n",
      "length 2.2e-6\nlength 0.5 micron\nlength -1mm\nlength nan\n",
      "where VIS2ERR < 0.1\nwhere SNR>=3\nwhere BASELINE != -4.5e1\n",
      "where < 3\nwhere X =< 1\nwhere MJD > inf\nwhere A-1 == 2\n",
      "station A0, B2,C1\nexclude-station D0\n",
      "baseline A0-B2,C1-B2\nexclude-baseline A0-\nbaseline A-B-C\n",
      "night 2020-05-30\nexclude-night 2024-02-29\nnight 2023-02-29\n",
      "exclude-target HD 100546\nexclude-insname GRAVITY_SC,,\n",
  };
  int i = 0;
  for (const std::string &s : seeds)
    write_bytes(dir / ("cuts-" + std::to_string(++i)), s);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char *sub : {"files", "tform", "cuts"}) {
    // Clears the folder so that a seed since renamed or dropped does not linger. Inputs a search
    // has saved there go as well; the rest of root is left alone.
    fs::remove_all(root / sub);
    fs::create_directories(root / sub);
  }
  files(root / "files");
  tform(root / "tform");
  cuts(root / "cuts");
  return failures == 0 ? 0 : 1;
}
