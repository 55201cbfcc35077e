// tolvane plot: the figure is drawn by the Python module oiplot, which this
// command runs in place of itself. What runs is fixed when the program is
// built: the interpreter the Python modules were built for, started
// isolated from the environment (no PYTHONPATH, no user site folder, not
// the current folder), and the folder holding oiplot, the build folder for
// the program built there and the install folder for the installed one.
// No shell is involved, and the command line only becomes the module's
// arguments, each checked here first.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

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

#ifdef TOLVANE_PLOT_PYTHON

// The folder of oiplot: the build folder when this is the program the build
// made (as the kernel names the running executable), the install folder
// otherwise.
std::string module_folder() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    char *built = realpath(TOLVANE_PLOT_BUILD_PROGRAM, nullptr);
    const bool inBuild = built != nullptr && std::strcmp(built, self) == 0;
    std::free(built);
    if (inBuild)
      return TOLVANE_PLOT_BUILD_DIR;
  }
  return TOLVANE_PLOT_INSTALL_DIR;
}

// Run with -c: the module's folder comes first on the path, and the
// current folder is never on it (Python 2 has no -I to keep it off).
const char kBootstrap[] =
    "import sys\n"
    "sys.path[:] = [sys.argv[1]] + [p for p in sys.path if p not in ('', '.')]\n"
    "import oiplot\n"
    "sys.exit(oiplot.main(sys.argv[2:], 'tolvane'))\n";

#endif

} // namespace

int run_plot(const Command &self, int argc, char **argv) {
  Options opt;
  const int parsed = parse(self, argc, argv, &opt);
  if (parsed >= 0)
    return parsed;
#ifndef TOLVANE_PLOT_PYTHON
  error("plot: this tolvane was built without its Python modules "
        "(TOLVANE_PYTHON=OFF), which draw the figure");
  return kExitFailure;
#else
  const std::string folder = module_folder();
  const std::string module = folder + "/oiplot.py";
  struct stat info {};
  if (stat(module.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error("plot: the plotting module %s is missing: build or install the "
          "Python modules",
          module.c_str());
    return kExitFailure;
  }
  // Options in their attached form, so that a value starting with '-' is
  // never taken for an option; the files after "--".
  std::vector<std::string> args = {TOLVANE_PLOT_PYTHON};
#if TOLVANE_PLOT_PYTHON_MAJOR >= 3
  args.insert(args.end(), {"-I", "-B"});
#else
  args.insert(args.end(), {"-E", "-s", "-B"});
#endif
  args.insert(args.end(), {"-c", kBootstrap, folder, "--output=" + opt.out,
                           "--by=" + opt.by});
  if (opt.hasTarget)
    args.push_back("--target=" + opt.target);
  if (opt.force)
    args.push_back("--force");
  if (opt.verbose)
    args.push_back("--verbose");
  args.push_back("--");
  args.insert(args.end(), opt.inputs.begin(), opt.inputs.end());

  std::vector<char *> pointers;
  for (std::string &arg : args)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  execv(TOLVANE_PLOT_PYTHON, pointers.data());
  error("plot: cannot run %s: %s", TOLVANE_PLOT_PYTHON, std::strerror(errno));
  return kExitFailure;
#endif
}

} // namespace tolvane::cli
