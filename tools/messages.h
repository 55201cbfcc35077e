// What the tolvane command says, in one form for every subcommand: errors
// and usage mistakes ("tolvane: ..."), the progress line, the warnings of
// the library caught and attributed to the file they concern, and
// CFITSIO's report turned into the user's terms.
#ifndef TOLVANE_TOOLS_MESSAGES_H
#define TOLVANE_TOOLS_MESSAGES_H

#include <string>
#include <unordered_map>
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
  std::unordered_map<std::string, std::size_t> index_; // into items_
  std::vector<std::string> given_;
};

// Warnings under the files they concern ("tolvane: FILE: TEXT"), file by
// file in the order first given. Of the warnings given with one group (one
// kind of warning about one target or table), the first kShownOfAGroup are
// shown, then one line saying how many more there were.
class WarningsByFile {
public:
  static constexpr int kShownOfAGroup = 3;

  // about: what the group's warnings concern, as the line after them
  // names it; group and about empty: a warning of no group.
  void add(const std::string &subject, const std::string &text,
           const std::string &group = std::string(),
           const std::string &about = std::string());
  void print() const;

private:
  struct Group {
    int count = 0;
    std::string about;
    std::string last; // the key (see key()) of the last shown
  };
  static std::string key(const std::string &subject, const std::string &text) {
    return subject + '\0' + text;
  }
  std::vector<std::pair<std::string, Warnings>> files_;
  std::unordered_map<std::string, std::size_t> fileIndex_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> groupIndex_;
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

// -v: a failure CFITSIO describes is followed by every message on its
// stack, not only the one that says why.
void set_verbose(bool verbose);
bool verbose();

// CFITSIO's name of a file (given) and the user's (shown), the file
// written first. kAnyDescriptor as given stands for every name
// /proc/self/fd/N.
using Names = std::vector<std::pair<std::string, std::string>>;
extern const char kAnyDescriptor[];

// What follows "SUBJECT: " in the failure that status and the messages on
// CFITSIO's stack describe, which it takes off the stack: why, in one line
// (the latest message that says more than which file), then CFITSIO's
// status and text; with -v, every message after them. Every mention of a
// given name is the user's name.
std::string cfitsio_error(STATUS status, const std::string &subject,
                          const Names &names);
// The same, for one file CFITSIO knew as given and the user as shown,
// which is the subject.
std::string cfitsio_error(STATUS status, const std::string &given,
                          const std::string &shown);

} // namespace tolvane::cli

#endif
