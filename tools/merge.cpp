// tolvane merge: reads the inputs, narrows each to the selection, merges
// them in the order given and writes the result in one step.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "merge/lossless_merge.h"
#include "filemerge.h"
#include "oiselect.h"
#include "staged_output.h"
#include "streamahead.h"
#include "tolvane.h"
#include "records/write_into.h"

namespace tolvane::cli {

namespace {

struct Options {
  std::string out;
  bool force = false;
  bool verbose = false;
  bool quiet = false;
  std::vector<std::string> targets;
  std::vector<std::string> insnames;
  double mjdMin = -HUGE_VAL;
  double mjdMax = HUGE_VAL;
  std::vector<std::string> inputs;
  // The in-memory records' merge: the six revision-1 tables' standard
  // columns, as the library's merge gives them.
  bool core = false;
  std::string report; // --report FILE.json
  std::string matchTargets; // --match-targets RULE
  std::string alias;        // --alias FILE
  bool strict = false;
  double waveTol = 0;
  int threads = 0; // --threads N; 0: the library's choice

  bool selects() const {
    return !targets.empty() || !insnames.empty() || mjdMin != -HUGE_VAL ||
           mjdMax != HUGE_VAL;
  }
};

enum LongOnly {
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
  kThreads
};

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
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Parses the command line; returns -1 to go on, or the exit status.
int parse(const Command &self, int argc, char **argv, Options *pOpt) {
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:fvqh", kOptions, nullptr)) != -1) {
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
      if (!parse_number(optarg, &pOpt->waveTol) || pOpt->waveTol <= 0)
        return usage_error(self, "--wave-tol: not a positive number of "
                                 "metres: '%s'",
                           optarg);
      break;
    case kThreads: {
      double n = 0;
      if (!parse_number(optarg, &n) || n < 1 || n > 64 ||
          n != static_cast<int>(n))
        return usage_error(self, "--threads: not a whole number from 1 to "
                                 "64: '%s'",
                           optarg);
      pOpt->threads = static_cast<int>(n);
      break;
    }
    case kInsname:
      pOpt->insnames.push_back(optarg);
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
  if (pOpt->out.empty())
    return usage_error(self, "no output file given (-o OUT)");
  if (pOpt->inputs.empty())
    return usage_error(self, "no input files given");
  if (pOpt->mjdMin > pOpt->mjdMax)
    return usage_error(self, "--mjd-min is after --mjd-max");
  if (pOpt->core && (!pOpt->report.empty() || !pOpt->matchTargets.empty() ||
                     !pOpt->alias.empty() || pOpt->strict ||
                     pOpt->waveTol > 0))
    return usage_error(self, "--report, --match-targets, --alias, --strict "
                             "and --wave-tol are options of the default "
                             "merge, not of --core");
  return -1;
}

GList *string_list(const std::vector<std::string> &names) {
  GList *list = nullptr;
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    list = g_list_prepend(list, const_cast<char *>(it->c_str()));
  return list;
}

// The options' selection as the library takes it, on lists that live as
// long as the object.
class Selection {
public:
  explicit Selection(const Options &opt)
      : targets_(string_list(opt.targets)),
        insnames_(string_list(opt.insnames)) {
    init_oi_selection(&selection_);
    selection_.targetList = targets_;
    selection_.insnameList = insnames_;
    selection_.mjdMin = opt.mjdMin;
    selection_.mjdMax = opt.mjdMax;
  }
  ~Selection() {
    g_list_free(targets_);
    g_list_free(insnames_);
  }
  Selection(const Selection &) = delete;
  Selection &operator=(const Selection &) = delete;
  const oi_selection *get() const { return &selection_; }

private:
  GList *targets_;
  GList *insnames_;
  oi_selection selection_;
};

template <class Table> long records(GList *list) {
  long n = 0;
  for (GList *l = list; l != nullptr; l = l->next)
    n += static_cast<Table *>(l->data)->numrec;
  return n;
}

long all_records(const oi_fits &oi) {
  return records<oi_vis>(oi.visList) + records<oi_vis2>(oi.vis2List) +
         records<oi_t3>(oi.t3List);
}

// The inputs as the report and messages see them: a name and a dataset
// (without data tables when merged a table at a time).
using InputViews = std::vector<std::pair<std::string, const oi_fits *>>;

std::size_t distinct_targets(const InputViews &inputs) {
  std::set<std::string> names;
  for (const auto &in : inputs)
    for (int i = 0; i < in.second->targets.ntarget; ++i)
      names.insert(in.second->targets.targ[i].target);
  return names.size();
}

// --- the -v report ----------------------------------------------------------

int new_target_id(const oi_fits &merged, const char *name) {
  for (int i = 0; i < merged.targets.ntarget; ++i)
    if (std::strcmp(merged.targets.targ[i].target, name) == 0)
      return merged.targets.targ[i].target_id;
  return 0;
}

// Counts of rows and tables, per kind, of one side of the report.
struct Totals {
  int counts[6] = {0, 0, 0, 0, 0, 0}; // target rows, then tables per kind
  long records = 0;
};

Totals totals_of(const oi_fits &oi) {
  Totals t;
  const int counts[6] = {oi.targets.ntarget, oi.numArray, oi.numWavelength,
                         oi.numVis,          oi.numVis2,  oi.numT3};
  std::copy(counts, counts + 6, t.counts);
  t.records = all_records(oi);
  return t;
}

void report(std::FILE *stream, const InputViews &inputs, const oi_fits &merged,
            const Totals &in, const Totals &out) {
  for (const auto &input : inputs) {
    const oi_fits &oi = *input.second;
    std::fprintf(stream, "%s:\n", input.first.c_str());
    for (int i = 0; i < oi.targets.ntarget; ++i) {
      const target &row = oi.targets.targ[i];
      std::fprintf(stream, "  target '%s': TARGET_ID %d -> %d\n", row.target,
                   row.target_id, new_target_id(merged, row.target));
    }
    for (GList *l = oi.wavelengthList; l != nullptr; l = l->next) {
      const auto *pWave = static_cast<const oi_wavelength *>(l->data);
      // The merge maps each table to the first output table with its
      // channels, which is the first such table of the final list too.
      const oi_wavelength *pOut =
          match_oi_wavelength(pWave, merged.wavelengthList);
      if (pOut == nullptr)
        continue;
      const bool renamed = std::strcmp(pWave->insname, pOut->insname) != 0;
      std::fprintf(stream, "  instrument '%s' -> '%s'%s\n", pWave->insname,
                   pOut->insname, renamed ? " (renamed)" : "");
    }
  }
  const char *kinds[6] = {"OI_TARGET rows", "OI_ARRAY", "OI_WAVELENGTH",
                          "OI_VIS",         "OI_VIS2",  "OI_T3"};
  std::fprintf(stream, "%-18s%8s  %8s\n", "totals:", "inputs", "merged");
  for (int k = 0; k < 6; ++k)
    std::fprintf(stream, "  %-15s %8d  %8d\n", kinds[k], in.counts[k],
                 out.counts[k]);
  std::fprintf(stream, "  %-15s %8ld  %8ld\n", "data records", in.records,
               out.records);
}

// Shows how much of the file is written, from a thread of its own, while
// the merge writes it.
class WriteProgress {
public:
  WriteProgress(const StagedOutput &staged, const std::string &out)
      : staged_(staged), out_(out) {
    show();
    if (progress::enabled())
      thread_ = std::thread([this] { run(); });
  }
  ~WriteProgress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
      thread_.join();
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250),
                           [this] { return done_; }))
      show();
  }

  // How many tables there will be is known only once they are written.
  void show() const {
    progress::show("writing %s: %.1f MB", out_.c_str(), staged_.size() / 1e6);
  }

  const StagedOutput &staged_;
  const std::string &out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Says why a merge that did not succeed was refused.
bool merged_well(int result, const InputViews &inputs) {
  if (result == OI_MERGE_TOO_MANY_TARGETS)
    error("the inputs hold %zu distinct target names, more than the %d that "
          "one merge accepts; keep fewer with --target",
          distinct_targets(inputs), OI_MERGE_MAX_TARGETS);
  else if (result != OI_MERGE_OK)
    error("merge failed: out of memory");
  return result == OI_MERGE_OK;
}

// The data tables and records of a written file, for the report of a merge
// made a table at a time.
Totals data_totals(const std::string &path, Totals totals) {
  PlainFile file;
  std::string why;
  if (!file.open(path, &why))
    return totals;
  fitsfile *fptr = nullptr;
  STATUS status = 0;
  fits_write_errmark();
  fits_open_file(&fptr, file.cfitsio_name().c_str(), READONLY, &status);
  const char *kinds[3] = {"OI_VIS", "OI_VIS2", "OI_T3"};
  for (int hdu = 2; status == 0; ++hdu) {
    int type = 0;
    char extname[FLEN_VALUE] = "";
    LONGLONG rows = 0;
    if (fits_movabs_hdu(fptr, hdu, &type, &status) != 0)
      break;
    STATUS keyStatus = 0;
    fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, &keyStatus);
    fits_get_num_rowsll(fptr, &rows, &keyStatus);
    for (int k = 0; k < 3; ++k)
      if (keyStatus == 0 && std::strcmp(extname, kinds[k]) == 0) {
        ++totals.counts[3 + k];
        totals.records += rows;
      }
  }
  if (fptr != nullptr) {
    status = 0;
    fits_close_file(fptr, &status);
  }
  fits_clear_errmark();
  return totals;
}

// Opens the inputs into files in order, up to one that cannot be opened,
// whose failure is reported in its turn; returns how many were.
std::size_t open_in_turn(const std::vector<std::string> &inputs,
                         std::vector<PlainFile> *pFiles) {
  std::size_t opened = 0;
  for (std::string why; opened < inputs.size() &&
                        (*pFiles)[opened].open(inputs[opened], &why);)
    ++opened;
  return opened;
}

struct StreamDeleter {
  void operator()(oi_merge_stream *p) const { free_oi_merge_stream(p); }
};

// The --core road, a data table at a time: each input's target, array and
// wavelength tables are read first, with their warnings shown under the
// file's name; then the file is written, its data tables read again one by
// one. It writes the bytes the library's in-memory merge of the same inputs
// writes, faster and in less memory even for a few small files, so it is
// the only road.
int merge_core(const Options &opt) {
  // Every input stays open until its data tables are copied, besides the
  // few the library keeps: as many descriptors as the system allows.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const Selection selection(opt);
  std::unique_ptr<oi_merge_stream, StreamDeleter> stream(
      new_oi_merge_stream(opt.selects() ? selection.get() : nullptr));
  if (!stream) {
    error("merge failed: out of memory");
    return kExitFailure;
  }
  std::vector<PlainFile> files(opt.inputs.size());
  // Opened first, so that the stream reads them ahead.
  std::vector<const char *> names;
  for (std::size_t i = 0, n = open_in_turn(opt.inputs, &files); i < n; ++i)
    names.push_back(files[i].cfitsio_name().c_str());
  oi_merge_ahead_options ahead;
  init_oi_merge_ahead_options(&ahead);
  ahead.threads = opt.threads;
  STATUS aheadStatus = 0;
  if (read_oi_merge_inputs_ahead(stream.get(), names.data(),
                                 static_cast<int>(names.size()), &ahead,
                                 &aheadStatus) != 0) {
    error("merge failed: out of memory");
    return kExitFailure;
  }
  // Messages name inputs as CFITSIO was given them; users know them by
  // the names they gave.
  auto users_names = [&](std::string text) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string &given = files[i].cfitsio_name();
      for (std::size_t at = given.empty() ? std::string::npos
                                          : text.find(given);
           at != std::string::npos;
           at = text.find(given, at + opt.inputs[i].size()))
        text.replace(at, given.size(), opt.inputs[i]);
    }
    return text;
  };
  for (std::size_t i = 0; i < opt.inputs.size(); ++i) {
    const std::string &path = opt.inputs[i];
    progress::show("reading %zu/%zu: %s", i + 1, opt.inputs.size(),
                   path.c_str());
    Warnings warnings;
    std::string why;
    auto add = [&stream](const char *name, STATUS *pStatus) {
      add_oi_merge_input(stream.get(), name, pStatus);
    };
    const bool added =
        i < names.size()
            ? use_open_file(path, files[i], &warnings, &why, add)
            : use_file(path, &files[i], &warnings, &why, add);
    warnings.print(path);
    if (!added) {
      error("%s: %s", path.c_str(), why.c_str());
      return kExitFailure;
    }
  }
  InputViews inputs;
  for (std::size_t i = 0; i < opt.inputs.size(); ++i)
    inputs.emplace_back(opt.inputs[i], oi_merge_stream_input(
                                           stream.get(), static_cast<int>(i)));

  StagedOutput staged;
  std::string why;
  if (!staged.prepare(opt.out, &why)) {
    error("%s: %s", opt.out.c_str(), why.c_str());
    return kExitFailure;
  }
  Warnings warnings;
  STATUS status = 0;
  int result = OI_MERGE_OK;
  fits_clear_errmsg();
  {
    WriteProgress shown(staged, opt.out);
    WarningCatcher catcher(&warnings);
    write_oi_merge_into(
        stream.get(),
        [&staged](fitsfile **pOut, STATUS *pStatus) {
          *pOut = staged.create_fits(pStatus);
        },
        &result, &status);
  }
  if (!merged_well(result, inputs))
    return kExitFailure;
  // A warning about an input's records starts with the input's name; the
  // others concern the file written.
  std::vector<std::pair<std::string, Warnings>> byFile;
  for (const std::string &text : warnings.given()) {
    std::string subject = opt.out, shown = text;
    // GLib's warnings come as "warning: TEXT".
    const std::size_t lead = text.compare(0, 9, "warning: ") == 0 ? 9 : 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string prefix = files[i].cfitsio_name() + ": ";
      if (text.compare(lead, prefix.size(), prefix) == 0) {
        subject = opt.inputs[i];
        shown = text.substr(0, lead) + text.substr(lead + prefix.size());
      }
    }
    auto entry = std::find_if(byFile.begin(), byFile.end(), [&](const auto &e) {
      return e.first == subject;
    });
    if (entry == byFile.end())
      entry = byFile.insert(byFile.end(), {subject, Warnings()});
    entry->second.add(shown);
  }
  for (const auto &entry : byFile)
    entry.second.print(entry.first);
  // As the in-memory road says it of an input the selection empties.
  if (status == 0 && opt.selects() && !quiet())
    for (std::size_t i = 0; i < opt.inputs.size(); ++i) {
      int written = 0;
      if (oi_merge_stream_input_tables(stream.get(), static_cast<int>(i),
                                       &written) > 0 &&
          written == 0)
        error("%s: warning: the selection keeps no data of this file",
              opt.inputs[i].c_str());
    }
  if (status != 0) {
    error("%s: cannot write: %s", opt.out.c_str(),
          users_names(cfitsio_error(status, staged.cfitsio_name(), opt.out))
              .c_str());
    return kExitFailure;
  }
  if (!staged.commit(opt.force, &why)) {
    error("%s: %s", opt.out.c_str(), why.c_str());
    return kExitFailure;
  }
  progress::clear();
  const oi_fits &merged = *oi_merge_stream_output(stream.get());
  if ((opt.verbose && !quiet()) || progress::enabled()) {
    // Every data table an input keeps is copied, so both sides hold the
    // same data tables and records: those of the file written.
    Totals in, out = data_totals(opt.out, totals_of(merged));
    for (const auto &input : inputs)
      for (int k = 0; k < 3; ++k)
        in.counts[k] += totals_of(*input.second).counts[k];
    std::copy(out.counts + 3, out.counts + 6, in.counts + 3);
    in.records = out.records;
    if (opt.verbose && !quiet())
      report(stdout, inputs, merged, in, out);
    if (progress::enabled())
      error("wrote %s: %d tables, %d targets, %ld data records from %zu files",
            opt.out.c_str(),
            1 + out.counts[1] + out.counts[2] + out.counts[3] + out.counts[4] +
                out.counts[5],
            merged.targets.ntarget, out.records, inputs.size());
  }
  return kExitOk;
}

// Writes text as path + ".partial", to be renamed onto path once the merge
// has succeeded.
bool write_partial(const std::string &path, const std::string &text,
                   std::string *pWhy) {
  const std::string temp = path + ".partial";
  std::FILE *f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) {
    *pWhy = std::strerror(errno);
    return false;
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) {
    *pWhy = std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// The lossless road: every HDU of every input is accounted for in OUT,
// with only the references the merge maps rewritten.
int merge_lossless(const Options &opt, const std::string &commandLine) {
  StagedOutput staged;
  std::string why;
  const Selection selection(opt);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.selection = opt.selects() ? selection.get() : nullptr;
  options.quiet = 1;
  options.origin = commandLine.c_str();
  options.matchTargets =
      opt.matchTargets.empty() ? nullptr : opt.matchTargets.c_str();
  options.aliasFile = opt.alias.empty() ? nullptr : opt.alias.c_str();
  options.strict = opt.strict ? 1 : 0;
  options.waveTolerance = opt.waveTol;
  options.threads = opt.threads;
  std::vector<const char *> inputs;
  for (const std::string &path : opt.inputs)
    inputs.push_back(path.c_str());
  lossless::Plan plan;
  std::string json;
  STATUS status = 0;
  fits_clear_errmsg();
  progress::show("merging %zu files into %s", opt.inputs.size(),
                 opt.out.c_str());
  // The inputs are read before OUT's folder is touched: an input that
  // cannot be read is the failure reported.
  std::string given;
  try {
    lossless::plan_merge(plan, inputs.data(), static_cast<int>(inputs.size()),
                         options, &status);
    if (status == 0) {
      if (!staged.prepare(opt.out, &why)) {
        error("%s: %s", opt.out.c_str(), why.c_str());
        return kExitFailure;
      }
      // The private folder holds nothing else: the library's own staging
      // beside the name it is given needs no replacing.
      given = staged.cfitsio_name();
      lossless::write_planned(plan, given.c_str(), options, nullptr, nullptr,
                              &status);
    }
  } catch (const std::bad_alloc &) {
    error("merge failed: out of memory");
    return kExitFailure;
  }
  if (!quiet()) {
    // Each warning under the file it concerns, or under OUT.
    std::vector<std::pair<std::string, Warnings>> byFile;
    for (const lossless::Warning &w : plan.warnings) {
      // A conversion is what was asked for, said only to who asks.
      const bool note = w.kind == "converted";
      if (note && !opt.verbose)
        continue;
      const std::string subject =
          w.inputs.empty()
              ? opt.out
              : plan.inputs[static_cast<std::size_t>(w.inputs[0])].path;
      auto entry =
          std::find_if(byFile.begin(), byFile.end(),
                       [&](const auto &e) { return e.first == subject; });
      if (entry == byFile.end())
        entry = byFile.insert(byFile.end(), {subject, Warnings()});
      entry->second.add((note ? "note: " : "warning: ") + w.message);
    }
    if (status == 0 || status == OI_MERGE_CONFLICT)
      for (const auto &entry : byFile)
        entry.second.print(entry.first);
  }
  if (status != 0) {
    // A failure while planning concerns one input; any later one, OUT.
    if (status == OI_MERGE_BAD_OPTION || status == OI_MERGE_CONFLICT) {
      char message[FLEN_ERRMSG];
      std::string text;
      while (fits_read_errmsg(message) != 0)
        text += (text.empty() ? "" : " ") + std::string(message);
      if (status == OI_MERGE_CONFLICT) {
        // Every conflict was shown as a warning above.
        error("nothing written: %s", text.c_str());
      } else {
        error("%s", text.c_str());
        return kExitUsage;
      }
    } else if (plan.failedInput >= 0) {
      const std::string &path =
          opt.inputs[static_cast<std::size_t>(plan.failedInput)];
      error("%s: %s", path.c_str(),
            cfitsio_error(status, given, opt.out).c_str());
    } else {
      error("%s: cannot write: %s", opt.out.c_str(),
            cfitsio_error(status, given, opt.out).c_str());
    }
    return kExitFailure;
  }
  plan.output = opt.out;
  if (!opt.report.empty())
    json = lossless::report_json(plan);
  if (!opt.report.empty() && !write_partial(opt.report, json, &why)) {
    error("%s: %s", opt.report.c_str(), why.c_str());
    return kExitFailure;
  }
  if (!staged.commit(opt.force, &why)) {
    error("%s: %s", opt.out.c_str(), why.c_str());
    if (!opt.report.empty())
      std::remove((opt.report + ".partial").c_str());
    return kExitFailure;
  }
  progress::clear();
  if (!opt.report.empty() &&
      std::rename((opt.report + ".partial").c_str(), opt.report.c_str()) != 0) {
    error("%s: %s", opt.report.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  if (opt.verbose && !quiet())
    std::fputs(lossless::report_text(plan).c_str(), stdout);
  if (progress::enabled()) {
    int tables = 0;
    for (const auto &entry : plan.written)
      tables += entry.second;
    error("wrote %s: %d tables, %zu targets from %zu files", opt.out.c_str(),
          tables, plan.targetRows.size(), plan.inputs.size());
  }
  return kExitOk;
}

} // namespace

int run_merge(const Command &self, int argc, char **argv) {
  Options opt;
  const int parsed = parse(self, argc, argv, &opt);
  if (parsed >= 0)
    return parsed;
  set_quiet(opt.quiet);
  progress::enable();

  // Refused before any work: an existing OUT is replaced only on request.
  std::string dir, base;
  struct stat info {};
  if (!split_path(opt.out, &dir, &base) ||
      (lstat(opt.out.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    error("%s: is a folder, not a file to write", opt.out.c_str());
    return kExitFailure;
  }
  if (!opt.force && lstat(opt.out.c_str(), &info) == 0) {
    error("%s exists; use --force to replace it", opt.out.c_str());
    return kExitFailure;
  }

  if (!opt.core) {
    // How the file was made, for its HISTORY: the selection's options.
    std::string commandLine = "tolvane merge";
    for (const std::string &t : opt.targets)
      commandLine += " --target '" + t + "'";
    for (const std::string &n : opt.insnames)
      commandLine += " --insname '" + n + "'";
    if (!opt.matchTargets.empty())
      commandLine += " --match-targets " + opt.matchTargets;
    if (!opt.alias.empty())
      commandLine += " --alias " + opt.alias;
    if (opt.strict)
      commandLine += " --strict";
    char bound[64];
    if (opt.waveTol > 0) {
      std::snprintf(bound, sizeof bound, " --wave-tol %.17g", opt.waveTol);
      commandLine += bound;
    }
    if (opt.mjdMin != -HUGE_VAL) {
      std::snprintf(bound, sizeof bound, " --mjd-min %.17g", opt.mjdMin);
      commandLine += bound;
    }
    if (opt.mjdMax != HUGE_VAL) {
      std::snprintf(bound, sizeof bound, " --mjd-max %.17g", opt.mjdMax);
      commandLine += bound;
    }
    return merge_lossless(opt, commandLine);
  }

  return merge_core(opt);
}

} // namespace tolvane::cli
