// tolvane summary: the library's summary of each file, then every HDU the
// file holds beyond the six tables that summary describes.
#include <cstdio>

#include "commands.h"
#include "fits/file_model.h"

namespace tolvane::cli {

namespace {

// Compares whole names, case included: OI_VIS2 matches its own entry, not OI_VIS.
bool in_records(const std::string &extname) {
  for (const char *name : {"OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS",
                           "OI_VIS2", "OI_T3"})
    if (extname == name)
      return true;
  return false;
}

// One line per HDU the records leave out: OI_FLUX, OI_CORR, OI_INSPOL,
// images, other tables.
void print_other_hdus(const std::string &path) {
  // Opens the file a second time, after read_file has succeeded on it. If this open fails the list
  // is left out silently, and the mark takes its messages off CFITSIO's stack.
  file::InputFile in;
  STATUS status = 0;
  fits_write_errmark();
  in.open(path, file::OpenOptions(), &status);
  fits_clear_errmark();
  if (status != 0)
    return;
  bool heading = false;
  for (const file::Hdu &hdu : in.hdus()) {
    // A primary HDU is skipped when it holds no image, whatever its name; an extension is skipped
    // when its name is one of the six.
    if (hdu.is_primary() ? !hdu.holds_image() : in_records(hdu.extname))
      continue;
    if (!heading)
      std::printf("Other HDUs:\n");
    heading = true;
    std::string what;
    if (hdu.type == BINARY_TBL || hdu.type == ASCII_TBL)
      what = std::string(hdu.type == BINARY_TBL ? "binary" : "ASCII") +
             " table, " + std::to_string(hdu.rows) + " rows";
    else
      what = hdu.holds_image() ? "image" : "empty image";
    std::string name = hdu.extname;
    if (hdu.kind != nullptr && hdu.hasRevn)
      name += " (OI_REVN " + std::to_string(hdu.revn) + ")";
    // An OI_FLUX table of revision 1 with 12 rows as HDU 5 gives "  HDU 5: OI_FLUX (OI_REVN 1),
    // binary table, 12 rows".
    std::printf("  HDU %d: %s%s%s\n", hdu.number,
                hdu.is_primary() ? "primary image" : name.c_str(),
                name.empty() && !hdu.is_primary() ? "(no EXTNAME)" : "",
                (", " + what).c_str());
  }
}

} // namespace

int run_summary(const Command &self, int argc, char **argv) {
  std::vector<std::string> files;
  const int parsed = parse_files(self, argc, argv, &files);
  if (parsed >= 0)
    return parsed;
  int status = kExitOk;
  bool first = true;
  for (const std::string &path : files) {
    oi_fits oi;
    Warnings warnings;
    std::string why;
    const bool read = read_file(path, &oi, &warnings, &why);
    // Standard output may be buffered, so the summaries of earlier files are pushed out before
    // this file's warnings reach standard error.
    std::fflush(stdout);
    warnings.print(path);
    if (!read) {
      error("%s: %s", path.c_str(), why.c_str());
      // One unreadable file makes the exit status a failure, but the files after it are still
      // summarized.
      status = kExitFailure;
      continue;
    }
    if (files.size() > 1)
      std::printf("%s%s:\n", first ? "" : "\n", path.c_str());
    std::fputs(format_oi_fits_summary(&oi), stdout);
    free_oi_fits(&oi);
    print_other_hdus(path);
    // Cleared only after a summary is printed: if the first of three files fails, the second gets
    // no blank line before its heading and the third does.
    first = false;
  }
  return status;
}

} // namespace tolvane::cli
