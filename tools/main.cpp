// tolvane: merge, check, describe and draw OIFITS files from the command
// line.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "commands.h"

namespace tolvane::cli {

namespace {

// Turns a command line into the run of one subcommand and its result into the exit status of the
// process. Constant records pair each command's name, usage and help text with the function that
// runs it; dispatch() matches the first word against them and hands over the rest of the line. The
// record travels along as self, so that help and usage mistakes speak for the right command.
// parse_files() is the shared parser for commands with no options of their own. main() wraps the
// run: it silences the library first, then handles exhausted memory and makes sure the output was
// really written.
const Command kMerge = {
    "merge", "tolvane merge [options] -o OUT IN1 [IN2 ...]",
    "\n"
    "Merge OIFITS files (revisions 1 and 2), in the order given, into the new\n"
    "file OUT, losing nothing: every HDU of every input is in OUT with every\n"
    "keyword, column and cell, only the references the merge maps rewritten.\n"
    "One OI_TARGET table with each target once; equal instruments (same\n"
    "name, same channels) are one table, arrays of one name whose stations\n"
    "agree are their union, a clashing name is renamed NAME_2, ...; every\n"
    "data table (OI_VIS, OI_VIS2, OI_T3, OI_FLUX, OI_INSPOL), OI_CORR and\n"
    "other extension is kept. OUT appears only once it is completely\n"
    "written. The selection and the cuts below keep part of the inputs: to\n"
    "filter one file, merge it alone.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT     the file to write (required)\n"
    "  -f, --force          replace OUT if it exists\n"
    "  -v, --verbose        report how the targets, instruments, arrays and\n"
    "                       tables of each input map into OUT, and the totals\n"
    "                       per table kind; on a failure, every message of\n"
    "                       CFITSIO's too\n"
    "      --report FILE    write that report as JSON to FILE\n"
    "  -q, --quiet          print nothing but errors\n"
    "      --target NAME    keep only the data of target NAME (repeatable)\n"
    "      --insname NAME   keep only the data of instrument NAME (repeatable)\n"
    "      --mjd-min MJD    keep only data records taken at MJD or later\n"
    "      --mjd-max MJD    keep only data records taken at MJD or earlier\n"
    "      --exclude-target NAME, --exclude-insname NAME  drop the data of\n"
    "                       that target or instrument (repeatable)\n"
    "      --wave-min L, --wave-max L  keep the channels whose EFF_WAVE lies\n"
    "                       in the range, bounds included (metres, or 2.0um,\n"
    "                       2000nm): every per-channel column, OI_CORR and\n"
    "                       CORRINDX_* follow; an instrument left without\n"
    "                       channels goes with its data\n"
    "      --station A0,B2,...  keep records all of whose stations (STA_NAME\n"
    "                       of the record's own OI_ARRAY) are listed\n"
    "      --exclude-station A0,...  drop records that involve a station\n"
    "      --baseline A0-B2,...  keep OI_VIS and OI_VIS2 records of a listed\n"
    "                       pair, OI_T3 records whose three pairs are listed\n"
    "      --exclude-baseline A0-B2,...  drop OI_VIS and OI_VIS2 records of a\n"
    "                       listed pair, OI_T3 records with one listed pair\n"
    "      --night YYYY-MM-DD,...  keep the records of the night that began\n"
    "                       on that evening: noon to noon local mean solar\n"
    "                       time at the array's longitude (noon to noon UT\n"
    "                       for an array without a position)\n"
    "      --exclude-night YYYY-MM-DD,...  drop the records of those nights\n"
    "      --where 'NAME OP NUMBER'  OP one of < <= > >= == !=, NAME a data\n"
    "                       column, BASELINE (metres, an OI_T3's longest) or\n"
    "                       SNR (|value| over error); records failing a\n"
    "                       one-value column go, channels failing a\n"
    "                       per-channel one are flagged; NaN fails\n"
    "                       (repeatable: all must hold)\n"
    "      --drop-flagged   drop records all of whose kept channels are\n"
    "                       flagged\n"
    "      --match-targets RULE  how rows of the inputs are one target:\n"
    "                       name (the default: case, blanks, underscores and\n"
    "                       catalogue spellings aside), exact, or\n"
    "                       position[:ARCSEC] (within 1 arcsec by default)\n"
    "      --alias FILE     lines 'NAME = OTHER NAME' naming one target\n"
    "                       several ways, applied before the rule\n"
    "      --strict         refuse the merge, writing nothing, on a conflict\n"
    "                       of identity (one target far apart, two close\n"
    "                       ones, proper motions or parallaxes that differ)\n"
    "      --wave-tol METRES  channels of one instrument agree within this\n"
    "                       (default 1e-10)\n"
    "      --threads N      open and parse the inputs, and decide the rows\n"
    "                       the cuts keep, on N threads (default: up to 4,\n"
    "                       as the machine has processors; 1: this one\n"
    "                       only); OUT is the same whatever N\n"
    "      --concat         join the data tables of one kind that name the\n"
    "                       same instrument, array and correlation and agree\n"
    "                       on their columns and keywords (but DATE-OBS,\n"
    "                       EXTVER, checksums) into one table\n"
    "      --dedup          drop a data record equal in every cell to an\n"
    "                       earlier one of its output table\n"
    "      --sort mjd       order each data table's rows by MJD (stable)\n"
    "      --core           merge the library's records instead: the six\n"
    "                       revision-1 tables' standard columns, no OI_ARRAY,\n"
    "                       at most 99 targets, read a data table at a time\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 on success, 1 when nothing was written (an input that\n"
    "cannot be read, OUT exists, a failed write, more than 99 targets with\n"
    "--core), 2 on a usage mistake (a cut that does not parse, a --where\n"
    "column no input has, cuts that keep no data at all).\n",
    run_merge};

// The two options in this help are the same pair that kFilesOptions accepts. An option added here
// needs more than parse_files(), which refuses all others.
const Command kSummary = {
    "summary", "tolvane summary IN...",
    "\n"
    "Print the tables of each OIFITS file (revision 1 or 2): the count of each\n"
    "kind, and each table's instrument, array, date, size and wavelength\n"
    "range; then every other HDU (OI_FLUX, OI_CORR, OI_INSPOL, images, other\n"
    "tables). With several files, each summary follows the file's name.\n"
    "\n"
    "Options:\n"
    "  -v, --verbose        on a failure, every message of CFITSIO's too\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when every file was read, 1 when one could not be, 2 on a\n"
    "usage mistake.\n",
    run_summary};

// The usage holds two forms, one per line, because --rules takes no files. The exit statuses
// documented here differ from the other commands': 2 already means that a file has an error, so a
// usage mistake shares 3 with a file that cannot be read. Scripts can depend on these numbers, so
// text and code must change together.
const Command kCheck = {
    "check",
    "tolvane check [--format text|json] IN...\n"
    "tolvane check --rules [--format text|json]",
    "\n"
    "Check each file against the OIFITS standard, revision 1 or 2, each table\n"
    "against the revision it declares: mandatory keywords and columns, their\n"
    "formats, units and allowed values, the revision-2 primary header, unique\n"
    "names and ids, every cross-reference between tables (TARGET_ID, INSNAME,\n"
    "ARRNAME, STA_INDEX, CORRNAME, CORRINDX_), and sound values. A file that\n"
    "mixes revisions gets one warning for it.\n"
    "\n"
    "Each finding is one line:\n"
    "  IN: HDU N (EXTNAME, EXTVER V), column C: SEVERITY [RULE] MESSAGE (rows)\n"
    "where SEVERITY is error (the file breaks the standard), warning (legal\n"
    "but likely wrong) or info. Repeats of a rule in one table are one line,\n"
    "with the first rows and how many more. A file without findings prints\n"
    "nothing.\n"
    "\n"
    "Options:\n"
    "      --format FORMAT  text (the default) or json: one document for all\n"
    "                       files, {\"format_version\": 1, \"files\": [...]}\n"
    "      --rules          list every rule: its id, severity and meaning\n"
    "  -v, --verbose        when a file cannot be read, every message of\n"
    "                       CFITSIO's too\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when no file has an error or a warning, 1 when the worst\n"
    "finding is a warning, 2 when a file has an error, 3 when a file cannot\n"
    "be read at all or on a usage mistake.\n",
    run_check};

const Command kPlot = {
    "plot", "tolvane plot [options] -o OUT IN1 [IN2 ...]",
    "\n"
    "Draw OIFITS files in one figure, written to the new file OUT as PNG, PDF\n"
    "or SVG after its suffix. Three or four panels: the (u, v) coverage in\n"
    "mega-wavelengths, each baseline at (u, v) and (-u, -v) with East to the\n"
    "left; V2 against spatial frequency with error bars; closure phase against\n"
    "the spatial frequency of each triangle's longest baseline; and, when any\n"
    "input has OI_FLUX tables, flux against wavelength. Flagged values,\n"
    "values that are not finite and values whose error exceeds the quantity's\n"
    "range are left out. OUT appears only once it is completely written.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT     the figure to write, .png, .pdf or .svg (required)\n"
    "  -f, --force          replace OUT if it exists\n"
    "      --by KIND        colour the points by instrument (the default),\n"
    "                       night (records more than 7.2 hours apart are of\n"
    "                       different nights, each named by the UT date it\n"
    "                       starts on), target or file\n"
    "      --target NAME    draw only the data of target NAME\n"
    "  -v, --verbose        on a failure, every message of CFITSIO's too\n"
    "  -h, --help           show this help\n"
    "\n"
    "The figure is drawn by the Python module oiplot, installed with the\n"
    "Python modules, with numpy and matplotlib.\n"
    "\n"
    "Exit status: 0 on success, 1 when nothing was written (an input that\n"
    "cannot be read, nothing to draw, OUT exists, a failed write), 2 on a\n"
    "usage mistake.\n",
    run_plot};

// The values named for --kind and --format are also spelled out in dump.cpp, in its tables and its
// error messages, so a new one has to be added in each place. When --format is absent, run_dump()
// passes no format on; the tsv default promised here is therefore the Python module's to keep. The
// same goes for leaving out --kind.
const Command kDump = {
    "dump", "tolvane dump [options] IN1 [IN2 ...]",
    "\n"
    "Write the measurements of OIFITS files of either revision as one long\n"
    "table on standard output: a row per record and channel, the inputs in\n"
    "order, each one's tables in file order. Columns: target, insname,\n"
    "arrname, extver, mjd, int_time, stations (their names joined by '-', or\n"
    "their indices where the file has no array), ucoord and vcoord (OI_T3:\n"
    "u1coord, v1coord, u2coord, v2coord), eff_wave, eff_band, baseline (m,\n"
    "OI_T3 the longest), spatial_frequency (none of these four for OI_FLUX),\n"
    "the kind's values and errors in lower case, and flag. Numbers are\n"
    "written at full precision: each reads back as the same double.\n"
    "\n"
    "Options:\n"
    "      --kind KIND      only OI_VIS, OI_VIS2, OI_T3 or OI_FLUX; without it\n"
    "                       every kind the inputs hold in turn, each after a\n"
    "                       line '# KIND' (tsv and csv)\n"
    "      --format FORMAT  tsv (the default) or csv, each with a line of the\n"
    "                       columns' names first, or json: one object keyed\n"
    "                       by kind, each kind's columns as lists\n"
    "      --target NAME    keep only the rows of target NAME (repeatable)\n"
    "      --insname NAME   keep only the rows of instrument NAME (repeatable)\n"
    "      --mjd-min MJD    keep only rows taken at MJD or later\n"
    "      --mjd-max MJD    keep only rows taken at MJD or earlier\n"
    "  -v, --verbose        on a failure, every message CFITSIO left too\n"
    "  -h, --help           show this help\n"
    "\n"
    "The table is made by the Python module oifile, installed with the\n"
    "Python modules, with numpy.\n"
    "\n"
    "Exit status: 0 on success, 1 when an input cannot be read, 2 on a usage\n"
    "mistake.\n",
    run_dump};

// Stands for the program itself while no subcommand is known yet, so that print_help() and
// usage_error() can be used in the same way as for a real command. Its run function is null, which
// is why it must stay out of kCommands. The list of commands in the text is written by hand: a new
// command needs a line here as well as an entry there.
const Command kTolvane = {
    "tolvane", "tolvane COMMAND [options] [FILE...]\ntolvane --help | --version",
    "\n"
    "Merge, check, describe and draw OIFITS interferometry files, revisions 1\n"
    "and 2.\n"
    "\n"
    "Commands:\n"
    "  merge -o OUT IN...   merge files into the new file OUT, losing nothing\n"
    "                       (or, with --core, the six revision-1 tables'\n"
    "                       records)\n"
    "  summary IN...        describe the tables of each file\n"
    "  check IN...          check each file against the standard, revision 1\n"
    "                       or 2\n"
    "  plot -o OUT IN...    draw the files' coverage, V2, closure phases, flux\n"
    "  dump IN...           write the files' measurements as one long table\n"
    "\n"
    "Options:\n"
    "  -h, --help           show this help; 'tolvane COMMAND --help' for a\n"
    "                       command's own\n"
    "  -V, --version        show the version\n"
    "\n"
    "File names are taken as plain paths: brackets, a leading '!' or '-', and\n"
    "names like 'mem://' have no special meaning. A failure is one line,\n"
    "'tolvane: FILE: reason', and at most one more; -v shows CFITSIO's\n"
    "messages in full.\n",
    nullptr};

// The commands dispatch() can find. Every entry needs a run function, since it is called without a
// test for null, and a name of its own, since the first match wins. A record defined above but not
// listed here cannot be reached from the command line.
const Command *const kCommands[] = {&kMerge, &kSummary, &kCheck, &kPlot,
                                    &kDump};

// Each long name returns the letter of its short form, so parse_files() handles -v and --verbose
// in one branch. The entry of nulls marks the end of the table for getopt_long() and must stay
// last.
const option kFilesOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Looks at argv[1] alone, by plain comparison and without getopt, whose state is thus untouched
// when the subcommand starts its own parsing. The tests run from the program's own options to
// unknown options to command names, and each ends in a return.
int dispatch(int argc, char **argv) {
  // Must come before argv[1] is used: with no arguments that element is the null pointer that ends
  // argv, and strcmp() may not be given one.
  if (argc < 2)
    return usage_error(kTolvane, "no command given");
  // Can be an empty string, as in tolvane ''. That passes the option tests and ends as an unknown
  // command.
  const char *first = argv[1];
  // The words must match in full. getopt_long() would accept a shortened --hel within a
  // subcommand, but here it falls through to the unknown option. Whatever follows on the line is
  // ignored.
  if (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0)
    return print_help(kTolvane);
  // The capital V leaves -v to the subcommands, where it means verbose. A -v in front of the
  // command name is therefore an unknown option.
  if (std::strcmp(first, "-V") == 0 || std::strcmp(first, "--version") == 0) {
    std::printf("tolvane %s\n", TOLVANE_VERSION);
    // Returns rather than exits, so that main() still checks that the version line reached
    // standard output.
    return kExitOk;
  }
  // Options of a subcommand belong after its name: 'tolvane -f merge' stops here. Without this
  // test the user would be told that '-f' is an unknown command.
  if (first[0] == '-')
    return usage_error(kTolvane, "unknown option '%s'", first);
  // The arguments are shifted by one so that the command's name takes the place of the program's,
  // the element getopt skips. For 'tolvane check a.fits', argc is 3 here; run_check() gets 2, with
  // "check" as argv[0] and "a.fits" as argv[1].
  for (const Command *cmd : kCommands)
    if (std::strcmp(first, cmd->name) == 0)
      return cmd->run(*cmd, argc - 1, argv + 1);
  return usage_error(kTolvane, "unknown command '%s'", first);
}

} // namespace

// Returns -1 to go on, a value no exit status takes, so callers can test for a result of 0 or more
// to stop. The names are appended to pFiles, which should be empty on entry: names already in it
// would hide that the user gave none.
int parse_files(const Command &self, int argc, char **argv,
                std::vector<std::string> *pFiles) {
  // Keeps getopt from printing messages of its own, so that a mistake is reported once, by
  // usage_error().
  opterr = 0;
  // An int, not a char: the loop ends on -1, which a char cannot hold on platforms where it is
  // unsigned.
  int c;
  // getopt_long() normally moves file names behind the options as it goes, so 'a.fits -v' works
  // like '-v a.fits'. A bare -- ends the options, which lets a file name begin with a dash.
  while ((c = getopt_long(argc, argv, ":hv", kFilesOptions, nullptr)) != -1) {
    // Help wins over whatever comes later on the line, but not over a mistake before it: '-h
    // --bogus' shows the help, '--bogus -h' is a usage mistake.
    if (c == 'h')
      return print_help(self);
    if (c == 'v') {
      // Sets program-wide state at once, not a result handed to the caller, so it holds even if a
      // later word turns out to be a mistake.
      set_verbose(true);
      continue;
    }
    // For an unknown short option getopt leaves its letter in optopt, which matters in a cluster:
    // for -vx the message names just -x. For an unknown long option optopt is 0 and the test
    // fails. The bounds admit only visible ASCII characters, as others would garble the message.
    if (optopt > ' ' && optopt < 127)
      return usage_error(self, "unknown option '-%c'", optopt);
    // By now getopt has stepped past the long option, so the word before optind is the one to
    // show, as the user typed it.
    return usage_error(self, "unknown option '%s'", argv[optind - 1]);
  }
  // What remains from optind on are the file names, kept in the order given.
  for (int i = optind; i < argc; ++i)
    pFiles->push_back(argv[i]);
  // Tested after the loop, so that --help works without any file.
  if (pFiles->empty())
    return usage_error(self, "no input files given");
  return -1;
}

} // namespace tolvane::cli

// Holds what applies to every command alike. The hush must be set before dispatch(), while the
// check of standard output must follow it, when the command has printed everything.
int main(int argc, char **argv) {
  using namespace tolvane::cli;
  // Errors are reported here, with the user's file names, from the
  // messages the library leaves on CFITSIO's error stack.
  oi_hush_errors = 1;
  // Declared outside the try block because it is still needed after the output has been checked.
  int status;
  try {
    status = dispatch(argc, argv);
  } catch (const std::bad_alloc &) {
    // Only std::bad_alloc becomes a message and an exit status. A command has to deal with other
    // exceptions itself, since nothing here catches them.
    error("out of memory");
    return kExitFailure;
  }
  // A summary or report that did not reach its destination is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Output is buffered, so a full disk may show only when fflush() writes the rest. ferror()
    // covers the other case, a write that failed earlier, after which the flush alone could
    // succeed.
    error("cannot write to standard output: %s", std::strerror(errno));
    // Replaces the command's own status, even a 0: a script must not take a cut-off table or
    // report for a complete one.
    return kExitFailure;
  }
  return status;
}
