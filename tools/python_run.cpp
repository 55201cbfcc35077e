#include "python_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"

namespace tolvane::cli {

#ifdef TOLVANE_PLOT_PYTHON

namespace {

// The folder of the modules: the build folder when this is the program the
// build made (as the kernel names the running executable), the install
// folder otherwise.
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

} // namespace

int run_python(const char *command, const char *module, const char *code,
               const std::vector<std::string> &args) {
  const std::string folder = module_folder();
  const std::string path = folder + "/" + module;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error("%s: the Python module %s is missing: build or install the "
          "Python modules",
          command, path.c_str());
    return kExitFailure;
  }
  std::vector<std::string> argv = {TOLVANE_PLOT_PYTHON};
#if TOLVANE_PLOT_PYTHON_MAJOR >= 3
  argv.insert(argv.end(), {"-I", "-B"});
#else
  argv.insert(argv.end(), {"-E", "-s", "-B"});
#endif
  // Run with -c: the modules' folder comes first on the path, and the
  // current folder is never on it (Python 2 has no -I to keep it off).
  const std::string program =
      std::string("import sys\n"
                  "sys.path[:] = [sys.argv[1]] + "
                  "[p for p in sys.path if p not in ('', '.')]\n") +
      code;
  argv.insert(argv.end(), {"-c", program, folder});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> pointers;
  for (std::string &arg : argv)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  execv(TOLVANE_PLOT_PYTHON, pointers.data());
  error("%s: cannot run %s: %s", command, TOLVANE_PLOT_PYTHON,
        std::strerror(errno));
  return kExitFailure;
}

#else

int run_python(const char *command, const char *, const char *,
               const std::vector<std::string> &) {
  error("%s: this tolvane was built without its Python modules "
        "(TOLVANE_PYTHON=OFF), which do this work",
        command);
  return kExitFailure;
}

#endif

} // namespace tolvane::cli
