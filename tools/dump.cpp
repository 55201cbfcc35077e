// tolvane dump: the long table of the inputs' measurements on standard
// output, a row per record and channel. The table is the one oifile's
// File.to_rows() makes, so the command runs the Python module oifile.dump
// in place of itself (python_run.h), not a second reading of the same
// columns here; the options are checked here first and become the
// module's arguments in their attached form.
#include <getopt.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "python_run.h"

namespace tolvane::cli {

namespace {

const char *const kKinds[] = {"OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX"};
const char *const kFormats[] = {"tsv", "csv", "json"};

enum { kKind = 256, kFormat, kTarget, kInsname, kMjdMin, kMjdMax };

const option kOptions[] = {
    {"kind", required_argument, nullptr, kKind},
    {"format", required_argument, nullptr, kFormat},
    {"target", required_argument, nullptr, kTarget},
    {"insname", required_argument, nullptr, kInsname},
    {"mjd-min", required_argument, nullptr, kMjdMin},
    {"mjd-max", required_argument, nullptr, kMjdMax},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

template <std::size_t n>
bool one_of(const char *value, const char *const (&known)[n]) {
  for (const char *k : known)
    if (std::strcmp(value, k) == 0)
      return true;
  return false;
}

// The module's arguments, or the exit status of a usage mistake or --help.
int parse(const Command &self, int argc, char **argv,
          std::vector<std::string> *pArgs) {
  opterr = 0;
  double mjdMin = -1e300, mjdMax = 1e300;
  int c;
  while ((c = getopt_long(argc, argv, ":hv", kOptions, nullptr)) != -1) {
    switch (c) {
    case kKind:
      if (!one_of(optarg, kKinds))
        return usage_error(self,
                           "--kind: '%s' is none of OI_VIS, OI_VIS2, OI_T3, "
                           "OI_FLUX",
                           optarg);
      pArgs->push_back(std::string("--kind=") + optarg);
      break;
    case kFormat:
      if (!one_of(optarg, kFormats))
        return usage_error(self, "--format: '%s' is none of tsv, csv, json",
                           optarg);
      pArgs->push_back(std::string("--format=") + optarg);
      break;
    case kTarget:
      pArgs->push_back(std::string("--target=") + optarg);
      break;
    case kInsname:
      pArgs->push_back(std::string("--insname=") + optarg);
      break;
    case kMjdMin:
    case kMjdMax:
      if (!parse_number(optarg, c == kMjdMin ? &mjdMin : &mjdMax))
        return usage_error(self, "%s: '%s' is not a number",
                           c == kMjdMin ? "--mjd-min" : "--mjd-max", optarg);
      pArgs->push_back(std::string(c == kMjdMin ? "--mjd-min=" : "--mjd-max=") +
                       optarg);
      break;
    case 'v':
      pArgs->push_back("--verbose");
      break;
    case 'h':
      return print_help(self);
    default:
      return option_error(self, c, argv);
    }
  }
  if (mjdMin > mjdMax)
    return usage_error(self, "--mjd-min is after --mjd-max");
  if (optind >= argc)
    return usage_error(self, "no input files given");
  pArgs->push_back("--");
  for (int i = optind; i < argc; ++i)
    pArgs->push_back(argv[i]);
  return -1;
}

// What runs, once run_python has the modules' folder first on the path.
const char kMain[] =
    "from oifile import dump\n"
    "sys.exit(dump.main(sys.argv[2:], 'tolvane dump'))\n";

} // namespace

int run_dump(const Command &self, int argc, char **argv) {
  std::vector<std::string> args;
  const int parsed = parse(self, argc, argv, &args);
  if (parsed >= 0)
    return parsed;
  return run_python("dump", "oifile/dump.py", kMain, args);
}

} // namespace tolvane::cli
