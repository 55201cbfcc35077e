// Subcommands whose work is done by the Python modules (plot, dump): the
// interpreter the modules were built for runs in place of this process.
// What runs is fixed when the program is built: that interpreter, started
// isolated from the environment (no PYTHONPATH, no user site folder, not
// the current folder), and the folder holding the modules, the build
// folder for the program built there and the install folder for the
// installed one. No shell is involved.
#ifndef TOLVANE_TOOLS_PYTHON_RUN_H
#define TOLVANE_TOOLS_PYTHON_RUN_H

#include <string>
#include <vector>

namespace tolvane::cli {

// Runs Python's statements `code` with sys.argv[1] the modules' folder,
// first on sys.path (sys imported), and args after it, in place of this
// process; returns (kExitFailure, after
// saying why) only when that cannot be done. `command` names the
// subcommand in messages, `module` the file in the modules' folder that
// must be there.
int run_python(const char *command, const char *module, const char *code,
               const std::vector<std::string> &args);

} // namespace tolvane::cli

#endif
