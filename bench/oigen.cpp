// oigen: writes a set of synthetic OIFITS files through the library, for the
// benchmarks. See generator.h for the shape of a set and usage() for the
// options.
//
// The set goes to OUTDIR/oi_0000.fits, oi_0001.fits, ... and is described by
// OUTDIR/manifest.json, written last: a folder without a manifest holds no
// complete set. The manifest records the parameters, the generator version,
// the files and their total size on disk, and the inputs' footprint in
// memory (records and arrays, and the per-channel share a merge copies).
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "generator.h"
#include "oifits2.h"

namespace {

// Goes to standard output for --help and to standard error after a wrong call. The defaults in
// parentheses are plain text here and have to be kept in step with Params by hand.
void usage(FILE *out) {
  std::fprintf(
      out,
      "usage: oigen [OPTIONS] OUTDIR\n"
      "  -n, --files N             files in the set (1)\n"
      "  -t, --tables N            tables of each data kind per file (1)\n"
      "  -r, --rows N              records per data table (100)\n"
      "  -c, --channels N          spectral channels (64)\n"
      "  -T, --targets N           distinct target names in the set (10)\n"
      "  -p, --targets-per-file N  target rows per file (5, at most --targets)\n"
      "  -i, --instruments N       distinct wavelength tables (1)\n"
      "  -a, --arrays N            distinct arrays (1)\n"
      "  -s, --seed N              seed of every value (1)\n"
      "  -o, --one-name            every array named ARR and every wavelength\n"
      "                            table INS, distinct as they are\n"
      "  -2, --oifits2             revision 2 files with OI_FLUX tables and\n"
      "                            columns and keywords of no standard,\n"
      "                            written with CFITSIO (oifits2.h)\n"
      "  -e, --estimate            print the estimated size on disk as JSON, write\n"
      "                            nothing\n"
      "  -q, --quiet               no progress on standard error\n");
}

// Accepts a text only if all of it is a decimal number. end != text rejects an empty argument, the
// test for the terminator rejects "12x", and errno, cleared beforehand because strtol does not
// reset it, reports a value outside long.
bool parse_long(const char *text, long *value) {
  char *end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

std::string file_name(int index) {
  char name[32];
  // Padded to four digits so that names sort in order: index 7 gives oi_0007.fits. Higher indices
  // simply get longer, as 10000 gives oi_10000.fits.
  std::snprintf(name, sizeof name, "oi_%04d.fits", index);
  return name;
}

// Builds the JSON by hand. The file names go in without escaping, which works because file_name()
// produces only letters, digits, an underscore and a dot.
std::string manifest(const oigen::Params &p, bool oifits2,
                     const std::vector<std::string> &files,
                     std::uint64_t fileBytes, const oigen::Footprint &memory) {
  std::string text;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\n  \"generator\": %d,\n  \"params\": {\"files\": %d, "
                "\"tables\": %d, \"rows\": %ld, \"channels\": %d, "
                "\"targets\": %d, \"targets_per_file\": %d, "
                "\"instruments\": %d, \"arrays\": %d, \"seed\": %" PRIu64
                ", \"oifits2\": %s%s},\n  \"file_bytes\": %" PRIu64 ",\n  \"memory_bytes\": %" PRIu64
                ",\n  \"channel_bytes\": %" PRIu64 ",\n  \"files\": [",
                oigen::kGeneratorVersion, p.files, p.tables, p.rows,
                p.channels, p.targets, p.targetsPerFile, p.instruments,
                p.arrays, p.seed, oifits2 ? "true" : "false",
                // Only when set, so that a set stored before it existed is
                // still the same set.
                p.oneName ? ", \"one_name\": true" : "", fileBytes,
                memory.memoryBytes,
                memory.channelBytes);
  text += buf;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The separator is put before each entry rather than after it, so no comma trails the last
    // one, which JSON would not allow.
    text += i == 0 ? "\n    \"" : ",\n    \"";
    text += files[i] + "\"";
  }
  text += "\n  ]\n}\n";
  return text;
}

// Writes to a temporary name and renames it at the end, so a manifest under its real name is never
// a half-written one. On failure the temporary file may stay behind.
bool write_text(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr)
    return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, because buffered data may only reach the disk here.
  if (std::fclose(f) != 0 || !ok)
    return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

// Exit status 2 means a wrong call, 1 a failure while making the set, and 0 success, which
// includes --help and --estimate.
int main(int argc, char *argv[]) {
  oigen::Params params;
  bool estimate = false, quiet = false, oifits2 = false;
  static const option options[] = {
      {"files", required_argument, nullptr, 'n'},
      {"tables", required_argument, nullptr, 't'},
      {"rows", required_argument, nullptr, 'r'},
      {"channels", required_argument, nullptr, 'c'},
      {"targets", required_argument, nullptr, 'T'},
      {"targets-per-file", required_argument, nullptr, 'p'},
      {"instruments", required_argument, nullptr, 'i'},
      {"arrays", required_argument, nullptr, 'a'},
      {"seed", required_argument, nullptr, 's'},
      {"estimate", no_argument, nullptr, 'e'},
      {"quiet", no_argument, nullptr, 'q'},
      {"oifits2", no_argument, nullptr, '2'},
      {"one-name", no_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "n:t:r:c:T:p:i:a:s:eqh2o", options,
                            nullptr)) != -1) {
    long value = 0;
    // Options without an argument are dealt with before the number parsing below, as optarg is
    // null for them.
    if (opt == 'e') {
      estimate = true;
      continue;
    }
    if (opt == 'q') {
      quiet = true;
      continue;
    }
    if (opt == '2') {
      oifits2 = true;
      continue;
    }
    if (opt == 'o') {
      params.oneName = true;
      continue;
    }
    if (opt == 'h') {
      usage(stdout);
      return 0;
    }
    // For '?' getopt_long has already printed its message and optarg may be null, so that test
    // stands first and skips the parsing. The upper limit lies below the largest 32-bit int,
    // 2147483647, so the cast to int further down keeps the value.
    if (opt == '?' || !parse_long(optarg, &value) || value < 0 ||
        value > 2000000000L) {
      if (opt != '?')
        std::fprintf(stderr, "oigen: bad number '%s'\n", optarg);
      usage(stderr);
      return 2;
    }
    const int n = static_cast<int>(value);
    switch (opt) {
    case 'n': params.files = n; break;
    case 't': params.tables = n; break;
    case 'r': params.rows = value; break;
    case 'c': params.channels = n; break;
    case 'T': params.targets = n; break;
    case 'p': params.targetsPerFile = n; break;
    case 'i': params.instruments = n; break;
    case 'a': params.arrays = n; break;
    case 's': params.seed = static_cast<std::uint64_t>(value); break;
    }
  }
  const std::string problem = oigen::validate(params);
  if (!problem.empty()) {
    std::fprintf(stderr, "oigen: %s\n", problem.c_str());
    return 2;
  }
  // Lowers the per-file count to the number of targets that exist: with -T 3 and the default of 5
  // targets per file, 3 are used. It comes before the estimate and the manifest so that both see
  // the adjusted value.
  if (params.targetsPerFile > params.targets)
    params.targetsPerFile = params.targets;

  // Placed before the check for OUTDIR, so an estimate needs no folder and touches no disk. The
  // estimate functions give the size of one file, hence the product with the number of files.
  if (estimate) {
    std::printf("{\"generator\": %d, \"files\": %d, \"file_bytes\": %" PRIu64
                "}\n",
                oigen::kGeneratorVersion, params.files,
                (oifits2 ? oigen::estimated_oifits2_bytes(params)
                         : oigen::estimated_file_bytes(params)) *
                    static_cast<std::uint64_t>(params.files));
    return 0;
  }
  if (optind != argc - 1) {
    usage(stderr);
    return 2;
  }
  const std::string dir = argv[optind];
  // An existing folder is fine, so a set can be made again in place. Missing parent folders are
  // not created.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "oigen: cannot create %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string manifestPath = dir + "/manifest.json";
  // Removed before the first data file is touched, so a run that stops halfway does not leave an
  // old manifest describing a mix of files. The result is ignored because a first run has no
  // manifest to remove.
  std::remove(manifestPath.c_str());

  std::vector<std::string> files;
  std::uint64_t fileBytes = 0;
  oigen::Footprint memory;
  // Only one dataset is in memory at a time: each is built, measured, written and freed before the
  // next. The footprint is taken while the dataset still exists, and its sum covers the whole set.
  for (int i = 0; i < params.files; ++i) {
    oi_fits oi;
    if (!oigen::build_dataset(params, i, &oi)) {
      std::fprintf(stderr, "oigen: out of memory building file %d\n", i);
      return 1;
    }
    memory += oigen::footprint(oi);
    const std::string name = file_name(i);
    const std::string path = dir + "/" + name;
    STATUS status = 0;
    std::string why;
    if (oifits2) {
      // The 1 only marks the failure; the message for the user comes from why.
      if (!oigen::write_oifits2(oi, path, &why))
        status = 1;
    } else {
      // "!" makes CFITSIO replace a file left by an earlier run.
      write_oi_fits(("!" + path).c_str(), oi, &status);
      why = "CFITSIO status " + std::to_string(status);
    }
    // Freed before status is looked at, so the failure path releases the dataset as well.
    free_oi_fits(&oi);
    if (status != 0) {
      std::fprintf(stderr, "oigen: cannot write %s (%s)\n", path.c_str(),
                   why.c_str());
      return 1;
    }
    // The size is taken from the finished file, so the manifest states real bytes and not the
    // estimate.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "oigen: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    fileBytes += static_cast<std::uint64_t>(st.st_size);
    files.push_back(name);
    // The carriage return makes each message overwrite the last one on the same terminal line; the
    // newline after the loop ends it.
    if (!quiet)
      std::fprintf(stderr, "\roigen: %d/%d files", i + 1, params.files);
  }
  if (!quiet)
    std::fprintf(stderr, "\n");
  // Reached only when every file has been written and measured, since each failure above returns
  // early.
  if (!write_text(manifestPath, manifest(params, oifits2, files, fileBytes, memory))) {
    std::fprintf(stderr, "oigen: cannot write %s\n", manifestPath.c_str());
    return 1;
  }
  // The summary goes to standard output and progress to standard error, so a script can capture
  // the one without the other.
  std::printf("%s: %d files, %" PRIu64 " bytes on disk, %" PRIu64
              " bytes in memory (%" PRIu64 " per-channel)\n",
              dir.c_str(), params.files, fileBytes, memory.memoryBytes,
              memory.channelBytes);
  return 0;
}
