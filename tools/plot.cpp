// tolvane plot: the figure is drawn by the Python module oiplot, which this
// command runs in place of itself (python_run.h); the command line only
// becomes the module's arguments, each checked here first.
#include <getopt.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "python_run.h"

namespace tolvane::cli {

namespace {

const char *const kGroupings[] = {"instrument", "night", "target", "file"};
const char *const kSuffixes[] = {".png", ".pdf", ".svg"};

const option kOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"force", no_argument, nullptr, 'f'},
    {"by", required_argument, nullptr, 'b'},
    {"target", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct Options {
  std::string out;
  std::string by = "instrument";
  std::string target;
  bool hasTarget = false;
  bool force = false;
  bool verbose = false;
  std::vector<std::string> inputs;
};

bool has_suffix(const std::string &path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
    return false;
  std::string suffix = path.substr(dot);
  for (char &c : suffix)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  for (const char *known : kSuffixes)
    if (suffix == known)
      return true;
  return false;
}

int parse(const Command &self, int argc, char **argv, Options *pOpt) {
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:fvh", kOptions, nullptr)) != -1) {
    switch (c) {
    case 'o':
      pOpt->out = optarg;
      break;
    case 'f':
      pOpt->force = true;
      break;
    case 'v':
      pOpt->verbose = true;
      break;
    case 'b': {
      bool known = false;
      for (const char *grouping : kGroupings)
        known = known || std::strcmp(optarg, grouping) == 0;
      if (!known)
        return usage_error(self,
                           "--by: '%s' is none of instrument, night, target, "
                           "file",
                           optarg);
      pOpt->by = optarg;
      break;
    }
    case 't':
      pOpt->target = optarg;
      pOpt->hasTarget = true;
      break;
    case 'h':
      return print_help(self);
    default:
      return option_error(self, c, argv);
    }
  }
  for (int i = optind; i < argc; ++i)
    pOpt->inputs.push_back(argv[i]);
  if (pOpt->out.empty())
    return usage_error(self, "no output file given (-o OUT)");
  if (!has_suffix(pOpt->out))
    return usage_error(self, "%s: OUT must end in .png, .pdf or .svg",
                       pOpt->out.c_str());
  if (pOpt->inputs.empty())
    return usage_error(self, "no input files given");
  return -1;
}

// What runs, once run_python has the modules' folder first on the path.
const char kMain[] =
    "import oiplot\n"
    "sys.exit(oiplot.main(sys.argv[2:], 'tolvane'))\n";

} // namespace

int run_plot(const Command &self, int argc, char **argv) {
  Options opt;
  const int parsed = parse(self, argc, argv, &opt);
  if (parsed >= 0)
    return parsed;
  // Options in their attached form, so that a value starting with '-' is
  // never taken for an option; the files after "--".
  std::vector<std::string> args = {"--output=" + opt.out, "--by=" + opt.by};
  if (opt.hasTarget)
    args.push_back("--target=" + opt.target);
  if (opt.force)
    args.push_back("--force");
  if (opt.verbose)
    args.push_back("--verbose");
  args.push_back("--");
  args.insert(args.end(), opt.inputs.begin(), opt.inputs.end());
  return run_python("plot", "oiplot.py", kMain, args);
}

} // namespace tolvane::cli
