// tolvane merge --core: the merge of the library's in-memory records,
// a data table at a time, and its -v report.
#include <sys/resource.h>

#include <chrono>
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
#include "merge.h"
#include "staged_output.h"
#include "streamahead.h"
#include "tolvane.h"
#include "records/write_into.h"

namespace tolvane::cli {

namespace {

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
  WriteProgress(const StagedFile &staged, const std::string &out)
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

  const StagedFile &staged_;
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

} // namespace

// The --core road, a data table at a time: each input's target, array and
// wavelength tables are read first, with their warnings shown under the
// file's name; then the file is written, its data tables read again one by
// one. It writes the bytes the library's in-memory merge of the same inputs
// writes, faster and in less memory even for a few small files, so it is
// the only road.
int merge_core(const MergeOptions &opt) {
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
  // the names they gave. OUT comes first: the file written.
  Names shownAs{{"", opt.out}};
  for (std::size_t i = 0; i < files.size(); ++i)
    shownAs.emplace_back(files[i].cfitsio_name(), opt.inputs[i]);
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

  StagedFile staged;
  STATUS status = 0;
  fits_clear_errmsg();
  if (staged.create(opt.out, opt.force, &status) != 0) {
    if (staged.create_error() == EEXIST)
      error("%s: it exists now; use --force to replace it", opt.out.c_str());
    else
      error("%s: cannot write: %s", opt.out.c_str(),
            output_failure(staged.create_error(), status, opt.out, shownAs)
                .c_str());
    return kExitFailure;
  }
  Warnings warnings;
  int result = OI_MERGE_OK;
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
  WarningsByFile byFile;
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
    byFile.add(subject, shown);
  }
  byFile.print();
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
  // An input cut short or written over while it was read is what failed,
  // whatever failed first.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string how = files[i].change(opt.inputs[i]);
    if (!how.empty()) {
      error("%s: it changed while the merge read it: %s",
            opt.inputs[i].c_str(), how.c_str());
      return kExitFailure;
    }
  }
  if (status != 0) {
    error("%s: cannot write: %s", opt.out.c_str(),
          output_failure(staged.write_error(), status, opt.out, shownAs)
              .c_str());
    return kExitFailure;
  }
  int why = 0;
  if (!staged.commit(&why)) {
    if (why == EEXIST)
      error("%s: it exists now; use --force to replace it", opt.out.c_str());
    else
      error("%s: cannot write: %s", opt.out.c_str(), std::strerror(why));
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

} // namespace tolvane::cli
