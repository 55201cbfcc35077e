// What the subcommands of the tolvane command share: messages and the usage
// convention, files opened as the plain paths they name, and the library's
// warnings caught and attributed to the file they concern.
#ifndef TOLVANE_TOOLS_CLI_H
#define TOLVANE_TOOLS_CLI_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "oifile.h"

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

// CFITSIO's text for status and the messages left on its error stack (which
// the library leaves there when oi_hush_errors is set), with every mention
// of the name CFITSIO was given replaced by the name the user gave.
std::string cfitsio_error(STATUS status, const std::string &given,
                          const std::string &shown);

// A file opened for reading as the plain path it names, which CFITSIO
// reaches as /proc/self/fd/N: nothing of the path is taken as CFITSIO's
// extended file-name syntax. Closed when the object goes.
class PlainFile {
public:
  PlainFile() = default;
  ~PlainFile();
  PlainFile(const PlainFile &) = delete;
  PlainFile &operator=(const PlainFile &) = delete;
  PlainFile(PlainFile &&other) noexcept;

  // False with *pError set (the file's name not included) when path cannot
  // be opened, is a folder, or cannot be reached through /proc.
  bool open(const std::string &path, std::string *pError);
  // The name to give CFITSIO.
  const std::string &cfitsio_name() const { return name_; }

private:
  int fd_ = -1;
  std::string name_;
};

// Opens path into *pFile and calls use with the name CFITSIO knows it by
// and a status, catching the library's warnings into *pWarnings. Returns
// false with *pError set (the file's name not included) when path cannot
// be opened or use leaves a non-zero status; CFITSIO's messages then name
// the file as path.
bool use_file(const std::string &path, PlainFile *pFile, Warnings *pWarnings,
              std::string *pError,
              const std::function<void(const char *, STATUS *)> &use);

// As use_file, for a file already opened into file.
bool use_open_file(const std::string &path, const PlainFile &file,
                   Warnings *pWarnings, std::string *pError,
                   const std::function<void(const char *, STATUS *)> &use);

// Reads the OIFITS file at path into *pOi, opening path as the file it
// names: nothing of it is taken as CFITSIO's extended file-name syntax.
// Returns false with *pError set (the file's name not included) when the
// file cannot be opened or read; *pOi is then empty. The library's
// warnings go to *pWarnings.
bool read_file(const std::string &path, oi_fits *pOi, Warnings *pWarnings,
               std::string *pError);

// Parses a whole argument as a finite number.
bool parse_number(const char *text, double *pValue);

} // namespace tolvane::cli

#endif
