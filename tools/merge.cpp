// tolvane merge: parses the options and hands them to one of the two
// roads, the lossless merge of files (the default) or the merge of the
// in-memory records (--core).
#include <getopt.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "merge.h"
#include "merge/filter.h"
#include "staged_output.h"

namespace tolvane::cli {

namespace {

// Reads the options of a merge, refuses combinations that make no sense, and starts the merge
// asked for. parse() fills one MergeOptions, which everything after it reads; run_merge() then
// sets how much is printed, checks that OUT may be written and calls the default or the --core
// merge. Selection presents the target, instrument and date choices in the form the library takes,
// borrowing its strings from the same MergeOptions.
enum LongOnly {
  // Starts above every character code so that a long-only option cannot be taken for a letter in
  // parse()'s switch, where 'o' is 111. The others count up from here: kInsname is 1001.
  kTarget = 1000,
  kInsname,
  kMjdMin,
  kMjdMax,
  kStream,
  kCore,
  kReport,
  kMatchTargets,
  kAlias,
  kStrict,
  kWaveTol,
  kThreads,
  kConcat,
  kDedup,
  kSort,
  kWaveMin,
  kWaveMax,
  kStation,
  kExcludeStation,
  kBaseline,
  kExcludeBaseline,
  kNight,
  kExcludeNight,
  kExcludeTarget,
  kExcludeInsname,
  kWhere,
  kDropFlagged
};

// Entries with a short form return its letter and share its case in parse(). A new entry needs a
// case there too, or it ends in the default branch as an option error. The entry of nulls must
// stay last.
const option kOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"force", no_argument, nullptr, 'f'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"target", required_argument, nullptr, kTarget},
    {"insname", required_argument, nullptr, kInsname},
    {"mjd-min", required_argument, nullptr, kMjdMin},
    {"mjd-max", required_argument, nullptr, kMjdMax},
    {"stream", no_argument, nullptr, kStream},
    {"core", no_argument, nullptr, kCore},
    {"report", required_argument, nullptr, kReport},
    {"match-targets", required_argument, nullptr, kMatchTargets},
    {"alias", required_argument, nullptr, kAlias},
    {"strict", no_argument, nullptr, kStrict},
    {"wave-tol", required_argument, nullptr, kWaveTol},
    {"threads", required_argument, nullptr, kThreads},
    {"concat", no_argument, nullptr, kConcat},
    {"dedup", no_argument, nullptr, kDedup},
    {"sort", required_argument, nullptr, kSort},
    {"wave-min", required_argument, nullptr, kWaveMin},
    {"wave-max", required_argument, nullptr, kWaveMax},
    {"station", required_argument, nullptr, kStation},
    {"exclude-station", required_argument, nullptr, kExcludeStation},
    {"baseline", required_argument, nullptr, kBaseline},
    {"exclude-baseline", required_argument, nullptr, kExcludeBaseline},
    {"night", required_argument, nullptr, kNight},
    {"exclude-night", required_argument, nullptr, kExcludeNight},
    {"exclude-target", required_argument, nullptr, kExcludeTarget},
    {"exclude-insname", required_argument, nullptr, kExcludeInsname},
    {"where", required_argument, nullptr, kWhere},
    {"drop-flagged", no_argument, nullptr, kDropFlagged},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Parses the command line; returns -1 to go on, or the exit status.
int parse(const Command &self, int argc, char **argv, MergeOptions *pOpt) {
  // getopt's own messages are off; usage_error() and option_error() do the reporting.
  opterr = 0;
  int c;
  // The leading colon makes getopt return ':' for an option that lacks its argument and '?' for an
  // unknown one. Both reach the default branch, which passes the character on.
  while ((c = getopt_long(argc, argv, ":o:fvqh", kOptions, nullptr)) != -1) {
    switch (c) {
    case 'o':
      // A repeated -o replaces the earlier one, while repeatable options such as --target append
      // to a list.
      pOpt->out = optarg;
      break;
    case 'f':
      pOpt->force = true;
      break;
    case 'v':
      pOpt->verbose = true;
      break;
    case 'q':
      pOpt->quiet = true;
      break;
    case kTarget:
      pOpt->targets.push_back(optarg);
      break;
    case kStream:
      // --core always merges a data table at a time now; scripts written
      // when that was asked for still run.
      break;
    case kCore:
      pOpt->core = true;
      break;
    case kReport:
      pOpt->report = optarg;
      break;
    case kMatchTargets:
      pOpt->matchTargets = optarg;
      break;
    case kAlias:
      pOpt->alias = optarg;
      break;
    case kStrict:
      pOpt->strict = true;
      break;
    case kWaveTol:
      // Zero is refused because it is the field's default and stands for "not given"; the --core
      // test below relies on that.
      if (!parse_number(optarg, &pOpt->waveTol) || pOpt->waveTol <= 0)
        return usage_error(self, "--wave-tol: not a positive number of "
                                 "metres: '%s'",
                           optarg);
      break;
    case kThreads: {
      // Read as a double, then compared with its whole part: 4.5 is refused because the cast gives
      // 4. The range tests come first, so a huge number is never cast to int, which would be
      // undefined.
      double n = 0;
      if (!parse_number(optarg, &n) || n < 1 || n > 64 ||
          n != static_cast<int>(n))
        return usage_error(self, "--threads: not a whole number from 1 to "
                                 "64: '%s'",
                           optarg);
      pOpt->threads = static_cast<int>(n);
      break;
    }
    case kConcat:
      pOpt->concat = true;
      break;
    case kDedup:
      pOpt->dedup = true;
      break;
    case kSort:
      // With one order known, a sort that is not empty means mjd, and an empty one means the
      // option was not given.
      if (std::string(optarg) != "mjd")
        return usage_error(self, "--sort: no such order: '%s' (the order "
                                 "known is 'mjd')",
                           optarg);
      pOpt->sort = optarg;
      break;
    case kInsname:
      pOpt->insnames.push_back(optarg);
      break;
    case kWaveMin:
    case kWaveMax:
      // One case serves both bounds, with c choosing the field and the name in the message. The
      // field is in metres, so 2.0um and 2000nm both mean 2e-6.
      if (!lossless::parse_length(optarg, c == kWaveMin ? &pOpt->waveMin
                                                        : &pOpt->waveMax))
        return usage_error(self, "%s: not a length (metres, or with a unit: "
                                 "2.0um, 2000nm): '%s'",
                           c == kWaveMin ? "--wave-min" : "--wave-max",
                           optarg);
      break;
    case kStation:
      pOpt->stations.push_back(optarg);
      break;
    case kExcludeStation:
      pOpt->excludeStations.push_back(optarg);
      break;
    case kBaseline:
      pOpt->baselines.push_back(optarg);
      break;
    case kExcludeBaseline:
      pOpt->excludeBaselines.push_back(optarg);
      break;
    case kNight:
      pOpt->nights.push_back(optarg);
      break;
    case kExcludeNight:
      pOpt->excludeNights.push_back(optarg);
      break;
    case kExcludeTarget:
      pOpt->excludeTargets.push_back(optarg);
      break;
    case kExcludeInsname:
      pOpt->excludeInsnames.push_back(optarg);
      break;
    case kWhere:
      pOpt->where.push_back(optarg);
      break;
    case kDropFlagged:
      pOpt->dropFlagged = true;
      break;
    case kMjdMin:
    case kMjdMax:
      if (!parse_number(optarg, c == kMjdMin ? &pOpt->mjdMin : &pOpt->mjdMax))
        return usage_error(self, "%s: not a number: '%s'",
                           c == kMjdMin ? "--mjd-min" : "--mjd-max", optarg);
      break;
    case 'h':
      return print_help(self);
    default:
      return option_error(self, c, argv);
    }
  }
  for (int i = optind; i < argc; ++i)
    pOpt->inputs.push_back(argv[i]);
  // The checks between options wait until the whole line is read, so the order in which the
  // options were given does not matter.
  if (pOpt->out.empty())
    return usage_error(self, "no output file given (-o OUT)");
  if (pOpt->inputs.empty())
    return usage_error(self, "no input files given");
  // Equal bounds are allowed. A bound not given is infinite, so a single one always passes.
  if (pOpt->mjdMin > pOpt->mjdMax)
    return usage_error(self, "--mjd-min is after --mjd-max");
  if (pOpt->core && (!pOpt->report.empty() || !pOpt->matchTargets.empty() ||
                     !pOpt->alias.empty() || pOpt->strict ||
                     pOpt->waveTol > 0))
    return usage_error(self, "--report, --match-targets, --alias, --strict "
                             "and --wave-tol are options of the default "
                             "merge, not of --core");
  if (pOpt->core && (pOpt->concat || pOpt->dedup || !pOpt->sort.empty()))
    return usage_error(self, "--concat, --dedup and --sort join, deduplicate "
                             "and order the tables of the default merge; "
                             "--core merges the records in memory and has "
                             "none of them");
  // cuts() leaves out --target, --insname and the MJD bounds, so these remain usable with --core.
  if (pOpt->core && pOpt->cuts())
    return usage_error(self, "--wave-min, --wave-max, --station, --baseline, "
                             "--night, --where, --drop-flagged and the "
                             "--exclude-... options are options of the "
                             "default merge, not of --core");
  // Zero means an open bound, so both must be set before they are compared. Otherwise --wave-min
  // 2.0um alone would be refused, as 2e-6 is above 0.
  if (pOpt->waveMin > 0 && pOpt->waveMax > 0 && pOpt->waveMin > pOpt->waveMax)
    return usage_error(self, "--wave-min is above --wave-max");
  return -1;
}

// The list holds pointers into the strings of names, not copies, so names must outlive it
// unchanged. The caller frees the nodes only. An empty vector gives nullptr, which is GLib's empty
// list.
GList *string_list(const std::vector<std::string> &names) {
  GList *list = nullptr;
  // Prepending from the back keeps the order without walking the list for each name: for A, B it
  // adds B, then A in front.
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    list = g_list_prepend(list, const_cast<char *>(it->c_str()));
  return list;
}

} // namespace

// opt must outlive this object, since both lists point into its strings.
Selection::Selection(const MergeOptions &opt)
    : targets_(string_list(opt.targets)), insnames_(string_list(opt.insnames)) {
  // Comes before the assignments, so that the options have the last word on these four fields.
  init_oi_selection(&selection_);
  selection_.targetList = targets_;
  selection_.insnameList = insnames_;
  selection_.mjdMin = opt.mjdMin;
  selection_.mjdMax = opt.mjdMax;
}

// Frees the nodes alone; the strings belong to the MergeOptions.
Selection::~Selection() {
  g_list_free(targets_);
  g_list_free(insnames_);
}

int run_merge(const Command &self, int argc, char **argv) {
  MergeOptions opt;
  const int parsed = parse(self, argc, argv, &opt);
  if (parsed >= 0)
    return parsed;
  set_quiet(opt.quiet);
  set_verbose(opt.verbose);
  progress::enable();

  // Refused before any work: an existing OUT is replaced only on request.
  std::string dir, base;
  struct stat info {};
  // lstat() looks at OUT itself, so a symbolic link to a folder is not taken for a folder here.
  // This test precedes the one for --force, which therefore cannot replace a folder.
  if (!split_path(opt.out, &dir, &base) ||
      (lstat(opt.out.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    error("%s: is a folder, not a file to write", opt.out.c_str());
    return kExitFailure;
  }
  // A symbolic link counts as existing even if its target is gone, because lstat() does not follow
  // it.
  if (!opt.force && lstat(opt.out.c_str(), &info) == 0) {
    error("%s exists; use --force to replace it", opt.out.c_str());
    return kExitFailure;
  }

  // A merge stopped by a signal at any stage leaves nothing behind.
  const CleanupOnSignal cleanup;
  // The cleanup object lives until the chosen merge has returned, so it covers the whole run.
  return opt.core ? merge_core(opt) : merge_lossless(opt);
}

} // namespace tolvane::cli
