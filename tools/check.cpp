// tolvane check: each file against the standard, through check_oi_fits,
// reported as lines of text or as one JSON document for all files.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "commands.h"
#include "common/json_text.h"
#include "filecheck.h"

namespace tolvane::cli {

namespace {

// Exit statuses: the worst finding of all files, or no verdict.
constexpr int kExitWarnings = 1;
constexpr int kExitErrors = 2;
constexpr int kExitUnreadable = 3;

// Values from 1000 up lie past any character code, so what getopt_long returns for a long-only
// option cannot be mistaken for a short option's letter, or for ':' and '?'.
enum LongOnly { kFormat = 1000, kRules };

// The long forms of verbose and help return the letters of the short ones, so run_check handles
// both spellings in one branch. The last entry ends the table for getopt_long.
const option kOptions[] = {
    {"format", required_argument, nullptr, kFormat},
    {"rules", no_argument, nullptr, kRules},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};


// "HDU 7 (OI_VIS2, EXTVER 2), column STA_INDEX", "HDU 1 (primary)", "file".
std::string place(const oi_check_finding &f) {
  // An hdu of 0 marks a finding on the file as a whole, and returns before an extension, column or
  // keyword could be added.
  if (f.hdu == 0)
    return "file";
  std::string text = "HDU " + std::to_string(f.hdu);
  // The extension's name goes before the position: HDU 1 reads "(primary)" only when its extname
  // is empty, and a later HDU without a name gets its number alone.
  if (f.extname[0] != '\0') {
    text += std::string(" (") + f.extname;
    if (f.hasExtver)
      text += ", EXTVER " + std::to_string(f.extver);
    text += ")";
  } else if (f.hdu == 1) {
    text += " (primary)";
  }
  if (f.column != nullptr)
    text += std::string(", column ") + f.column;
  if (f.keyword != nullptr)
    text += std::string(", keyword ") + f.keyword;
  return text;
}

// " (rows 3, 5 and 12 more)", " (row 3)", " (4 times)" or "".
std::string occurrences(const oi_check_finding &f) {
  if (f.nrows == 0)
    return f.count > 1 ? " (" + std::to_string(f.count) + " times)" : "";
  // The singular needs both numbers to be 1: one listed row with a count of 4 gives " (rows 3 and
  // 3 more)".
  std::string text = f.nrows == 1 && f.count == 1 ? " (row " : " (rows ";
  for (int i = 0; i < f.nrows; ++i)
    text += (i > 0 ? ", " : "") + std::to_string(f.rows[i]);
  // count also takes in occurrences whose rows are not listed. With rows 3 and 5 listed and a
  // count of 14, 14 - 2 gives " and 12 more".
  if (f.count > f.nrows)
    text += " and " + std::to_string(f.count - f.nrows) + " more";
  return text + ")";
}

void print_text(const std::string &path, const oi_check_report &report) {
  for (long i = 0; i < report.nfinding; ++i) {
    const oi_check_finding &f = report.finding[i];
    std::printf("%s: %s: %s [%s] %s%s\n", path.c_str(), place(f).c_str(),
                oi_check_severity_name(f.severity), f.rule, f.message,
                occurrences(f).c_str());
  }
}

// Values that do not apply are written as null rather than left out, so each finding has the same
// keys. The rows array may hold fewer entries than count tells.
std::string json_finding(const oi_check_finding &f) {
  std::string rows = "[";
  for (int i = 0; i < f.nrows; ++i)
    rows += (i > 0 ? ", " : "") + std::to_string(f.rows[i]);
  rows += "]";
  return std::string("{\"rule\": ") + json_string(f.rule) +
         ", \"severity\": " + json_string(oi_check_severity_name(f.severity)) +
         ", \"hdu\": " + (f.hdu > 0 ? std::to_string(f.hdu) : "null") +
         ", \"extname\": " + (f.hdu > 0 ? json_string(f.extname) : "null") +
         ", \"extver\": " +
         (f.hasExtver ? std::to_string(f.extver) : std::string("null")) +
         ", \"rows\": " + rows + ", \"count\": " + std::to_string(f.count) +
         ", \"column\": " + json_string(f.column) +
         ", \"keyword\": " + json_string(f.keyword) +
         ", \"message\": " + json_string(f.message) + "}";
}

// Gives one element of the files array without a separator, which run_check puts between files. A
// null pReport selects the form for a file that could not be checked, and error is used in that
// form alone.
std::string json_file(const std::string &path, const oi_check_report *pReport,
                      const std::string &error) {
  std::string text = "    {\"path\": " + json_string(path) + ", \"revision\": ";
  if (pReport == nullptr)
    return text + "null, \"error\": " + json_string(error) +
           ", \"findings\": []}";
  text += pReport->revision > 0 ? std::to_string(pReport->revision) : "null";
  text += ", \"findings\": [";
  // The comma goes before each finding but the first, since JSON allows none after the last.
  for (long i = 0; i < pReport->nfinding; ++i)
    text += std::string(i > 0 ? "," : "") + "\n      " +
            json_finding(pReport->finding[i]);
  return text + (pReport->nfinding > 0 ? "\n    ]}" : "]}");
}

// Needs no input file: run_check returns with this list before it looks at the paths, so any given
// beside --rules are ignored.
int list_rules(bool json) {
  int n = 0;
  const oi_check_rule *rules = oi_check_rules(&n);
  if (json)
    std::printf("{\"format_version\": 1, \"rules\": [\n");
  for (int i = 0; i < n; ++i) {
    const char *severity = oi_check_severity_name(rules[i].severity);
    if (json)
      std::printf("  {\"id\": %s, \"severity\": %s, \"meaning\": %s}%s\n",
                  json_string(rules[i].id).c_str(),
                  json_string(severity).c_str(),
                  json_string(rules[i].meaning).c_str(), i + 1 < n ? "," : "");
    else
      std::printf("%-28s %-8s %s\n", rules[i].id, severity, rules[i].meaning);
  }
  if (json)
    std::printf("]}\n");
  return kExitOk;
}

} // namespace

// Options are read to the end before any work starts, so --rules and --format may come in either
// order, while --help returns at once. A file that cannot be read does not stop the ones after it;
// the exit status is settled after the last.
int run_check(const Command &self, int argc, char **argv) {
  bool json = false, rules = false;
  // Silences getopt's own messages, as usage_error reports the mistakes below. The leading ':' in
  // the option string makes a missing argument return ':' instead of '?'.
  opterr = 0;
  int c;
  // A usage mistake gives no verdict, as an unreadable file does.
  while ((c = getopt_long(argc, argv, ":hv", kOptions, nullptr)) != -1) {
    if (c == 'h')
      return print_help(self);
    if (c == 'v') {
      set_verbose(true);
      continue;
    }
    if (c == kRules) {
      rules = true;
      continue;
    }
    if (c == kFormat && (std::strcmp(optarg, "json") == 0 ||
                         std::strcmp(optarg, "text") == 0)) {
      json = std::strcmp(optarg, "json") == 0;
      continue;
    }
    // For an unknown long option optopt holds no printable letter, so the text comes from argv,
    // where optind has already moved past it.
    if (c == kFormat)
      usage_error(self, "--format: 'text' or 'json', not '%s'", optarg);
    else if (c == ':')
      usage_error(self, "option '%s' needs an argument", argv[optind - 1]);
    else if (optopt > ' ' && optopt < 127)
      usage_error(self, "unknown option '-%c'", optopt);
    else
      usage_error(self, "unknown option '%s'", argv[optind - 1]);
    return kExitUnreadable;
  }
  if (rules)
    return list_rules(json);
  if (optind >= argc) {
    usage_error(self, "no input files given");
    return kExitUnreadable;
  }

  oi_check_options options;
  init_oi_check_options(&options);
  bool unreadable = false, errors = false, warnings = false;
  std::string document;
  for (int i = optind; i < argc; ++i) {
    const std::string path = argv[i];
    // A file that cannot even be opened is told in the system's words, in
    // full; CFITSIO's stack holds 80 characters a message.
    PlainFile probe;
    // Stays empty only if the file opens and the check returns 0, which is what the test below
    // relies on.
    std::string why;
    oi_check_report report;
    STATUS status = 0;
    fits_clear_errmsg();
    if (!probe.open(path, &why))
      why = path + ": " + why;
    else if (check_oi_fits(path.c_str(), &options, &report, &status) != 0)
      // The validator opens the file as /proc/self/fd/N, which CFITSIO's
      // messages name.
      why = path + ": " +
            cfitsio_error(status, path, Names{{kAnyDescriptor, path}});
    if (!why.empty()) {
      // Findings of earlier files may still be buffered; flushing puts them out before this file's
      // error is told.
      std::fflush(stdout);
      error("%s", why.c_str());
      unreadable = true;
      if (json)
        document +=
            (document.empty() ? "" : ",\n") + json_file(path, nullptr, why);
      continue;
    }
    errors = errors || report.nerror > 0;
    warnings = warnings || report.nwarning > 0;
    if (json)
      document +=
          (document.empty() ? "" : ",\n") + json_file(path, &report, "");
    else
      print_text(path, report);
    free_oi_check_report(&report);
  }
  if (json)
    std::printf("{\"format_version\": 1, \"files\": [\n%s\n]}\n",
                document.c_str());
  // The worst outcome decides: one unreadable file and another with errors give 3, not 2.
  if (unreadable)
    return kExitUnreadable;
  return errors ? kExitErrors : warnings ? kExitWarnings : kExitOk;
}

} // namespace tolvane::cli
