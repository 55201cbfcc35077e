// The subcommands of the tolvane command.
#ifndef TOLVANE_TOOLS_COMMANDS_H
#define TOLVANE_TOOLS_COMMANDS_H

#include "cli.h"

namespace tolvane::cli {

// Each takes its own name as argv[0] and returns the exit status.
int run_merge(const Command &self, int argc, char **argv);
int run_summary(const Command &self, int argc, char **argv);
int run_check(const Command &self, int argc, char **argv);
int run_plot(const Command &self, int argc, char **argv);
int run_dump(const Command &self, int argc, char **argv);

// For subcommands whose only options are --help and -v (--verbose, which
// sets verbose()): the file names, or the
// exit status when there is nothing to do (help shown, usage mistake).
int parse_files(const Command &self, int argc, char **argv,
                std::vector<std::string> *pFiles);

} // namespace tolvane::cli

#endif
