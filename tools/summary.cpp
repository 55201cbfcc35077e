// tolvane summary: the library's summary of each file.
#include <cstdio>

#include "commands.h"

namespace tolvane::cli {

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
    std::fflush(stdout);
    warnings.print(path);
    if (!read) {
      error("%s: %s", path.c_str(), why.c_str());
      status = kExitFailure;
      continue;
    }
    if (files.size() > 1)
      std::printf("%s%s:\n", first ? "" : "\n", path.c_str());
    std::fputs(format_oi_fits_summary(&oi), stdout);
    free_oi_fits(&oi);
    first = false;
  }
  return status;
}

} // namespace tolvane::cli
