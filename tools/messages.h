// What the tolvane command says, in one form for every subcommand: errors
// and usage mistakes ("tolvane: ..."), the progress line, the warnings of
// the library caught and attributed to the file they concern, and
// CFITSIO's report turned into the user's terms.
#ifndef TOLVANE_TOOLS_MESSAGES_H
#define TOLVANE_TOOLS_MESSAGES_H

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "exchange.h"

namespace tolvane::cli {

// Exit statuses common to the subcommands; check adds its own.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Command {
  const char *name;
  const char *synopsis; // the usage line(s), without "usage: "
  const char *help;     // what --help prints after the usage
  int (*run)(const Command &self, int argc, char **argv);
};

// "tolvane: ..." and a newline on standard error, after clearing any
// progress line. Lines after the first of a multi-line text are indented.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A usage mistake: one line naming it, then the usage; returns kExitUsage.
int usage_error(const Command &cmd, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// getopt_long's answer ':' (an option without its argument) or '?' (an
// unknown option) as a usage mistake; returns kExitUsage.
int option_error(const Command &cmd, int c, char **argv);

// The command's usage and help on standard output; returns kExitOk.
int print_help(const Command &cmd);

// --quiet: warnings and progress are dropped; errors are still printed.
void set_quiet(bool quiet);
bool quiet();

// One status line on standard error, rewritten in place; shown only when
// standard error is a terminal and the command is not quiet.
namespace progress {
void enable();
bool enabled();
void show(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void clear();
} // namespace progress

// The warnings of one operation, each text once with the number of times
// it was given, in the order first given.
class Warnings {
public:
  void add(const std::string &text);
  const std::vector<std::pair<std::string, int>> &items() const {
    return items_;
  }
  // Every text as given, repeats included, in order.
  const std::vector<std::string> &given() const { return given_; }
  // "tolvane: SUBJECT: TEXT" for each on standard error, unless quiet.
  void print(const std::string &subject) const;

private:
  std::vector<std::pair<std::string, int>> items_;
  std::vector<std::string> given_;
};

// While alive, the library's warnings go into a Warnings instead of
// reaching the user unattributed: the lines it prints on standard output
// (revision warnings) and its GLib warnings (missing tables, merge limits).
class WarningCatcher {
public:
  explicit WarningCatcher(Warnings *pWarnings);
  ~WarningCatcher();
  WarningCatcher(const WarningCatcher &) = delete;
  WarningCatcher &operator=(const WarningCatcher &) = delete;

  // A GLib warning, after the lines printed before it.
  void add_glib(const std::string &text);

private:
  // Moves the complete lines printed so far into the Warnings.
  void drain();

  Warnings *pWarnings_;
  WarningCatcher *pOuter_;
  int savedStdout_ = -1;
  int capture_ = -1;
  off_t read_ = 0;
  std::string partial_;
};

// text with every mention of the name given replaced by shown. A mention
// is the whole name: /proc/self/fd/1 is not mentioned in /proc/self/fd/13.
std::string replace_name(std::string text, const std::string &given,
                         const std::string &shown);

// CFITSIO's text for status and the messages left on its error stack (which
// the library leaves there when oi_hush_errors is set), with every mention
// of the name CFITSIO was given replaced by the name the user gave.
std::string cfitsio_error(STATUS status, const std::string &given,
                          const std::string &shown);

} // namespace tolvane::cli

#endif
