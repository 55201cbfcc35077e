// tolvane check: what the library reads without complaint but a user wants
// to know of, one line each, found through the container's own lookups.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace tolvane::cli {

namespace {

constexpr int kExitFound = 1;
constexpr int kExitUnreadable = 2;

// Values with how often each occurs, in order of first occurrence.
template <class Key> class Tally {
public:
  void add(const Key &key, int where) {
    for (auto &entry : entries_)
      if (entry.first == key) {
        entry.second.push_back(where);
        return;
      }
    entries_.emplace_back(key, std::vector<int>{where});
  }
  const std::vector<std::pair<Key, std::vector<int>>> &entries() const {
    return entries_;
  }

private:
  std::vector<std::pair<Key, std::vector<int>>> entries_;
};

class Findings {
public:
  explicit Findings(const std::string &path) : path_(path) {}
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, fmt);
    std::printf("%s: ", path_.c_str());
    std::vprintf(fmt, args);
    std::putchar('\n');
    va_end(args);
    ++count_;
  }
  int count() const { return count_; }

private:
  std::string path_;
  int count_ = 0;
};

std::string row_list(const std::vector<int> &rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0)
      text += i + 1 == rows.size() ? " and " : ", ";
    text += std::to_string(rows[i]);
  }
  return text;
}

const char *plural(std::size_t n) { return n == 1 ? "" : "s"; }

void check_targets(const oi_target &targets, Findings &found) {
  if (targets.revision != 1)
    found.add("OI_TARGET: OI_REVN is %d, not 1", targets.revision);
  Tally<std::string> names;
  Tally<int> ids;
  for (int i = 0; i < targets.ntarget; ++i) {
    names.add(targets.targ[i].target, i + 1);
    ids.add(targets.targ[i].target_id, i + 1);
  }
  for (const auto &entry : names.entries())
    if (entry.second.size() > 1)
      found.add("OI_TARGET: target name '%s' is in rows %s",
                entry.first.c_str(), row_list(entry.second).c_str());
  for (const auto &entry : ids.entries())
    if (entry.second.size() > 1)
      found.add("OI_TARGET: TARGET_ID %d is in rows %s", entry.first,
                row_list(entry.second).c_str());
}

// Table n (from 1) of its kind, when its revision is not 1.
void check_revision(int revision, const char *kind, int n, Findings &found) {
  if (revision != 1)
    found.add("%s table %d: OI_REVN is %d, not 1", kind, n, revision);
}

template <class Table>
void check_revisions(GList *list, const char *kind, Findings &found) {
  int n = 0;
  for (GList *l = list; l != nullptr; l = l->next)
    check_revision(static_cast<const Table *>(l->data)->revision, kind, ++n,
                   found);
}

template <class Table>
void check_data(const oi_fits &oi, GList *list, const char *kind,
                Findings &found) {
  int n = 0;
  for (GList *l = list; l != nullptr; l = l->next) {
    const auto *pTab = static_cast<const Table *>(l->data);
    check_revision(pTab->revision, kind, ++n, found);

    Tally<int> missingTargets;
    for (long r = 0; r < pTab->numrec; ++r)
      if (oi_fits_lookup_target(&oi, pTab->record[r].target_id) == nullptr)
        missingTargets.add(pTab->record[r].target_id, 0);
    for (const auto &entry : missingTargets.entries())
      found.add("%s table %d: TARGET_ID %d (%zu record%s) names no OI_TARGET "
                "row",
                kind, n, entry.first, entry.second.size(),
                plural(entry.second.size()));

    const oi_wavelength *pWave = oi_fits_lookup_wavelength(&oi, pTab->insname);
    if (pWave == nullptr)
      found.add("%s table %d: INSNAME '%s' names no OI_WAVELENGTH table", kind,
                n, pTab->insname);
    else if (pWave->nwave != pTab->nwave)
      found.add("%s table %d: %d channels, but OI_WAVELENGTH '%s' has %d",
                kind, n, pTab->nwave, pWave->insname, pWave->nwave);

    // An empty ARRNAME names no array, so there is nothing to check the
    // stations against.
    if (pTab->arrname[0] == '\0')
      continue;
    if (oi_fits_lookup_array(&oi, pTab->arrname) == nullptr) {
      found.add("%s table %d: ARRNAME '%s' names no OI_ARRAY table", kind, n,
                pTab->arrname);
      continue;
    }
    Tally<int> missingStations;
    const int nsta = static_cast<int>(sizeof pTab->record[0].sta_index /
                                      sizeof pTab->record[0].sta_index[0]);
    for (long r = 0; r < pTab->numrec; ++r) {
      const int *sta = pTab->record[r].sta_index;
      for (int s = 0; s < nsta; ++s) {
        bool repeated = false;
        for (int e = 0; e < s; ++e)
          repeated = repeated || sta[e] == sta[s];
        if (!repeated &&
            oi_fits_lookup_element(&oi, pTab->arrname, sta[s]) == nullptr)
          missingStations.add(sta[s], 0);
      }
    }
    for (const auto &entry : missingStations.entries())
      found.add("%s table %d: STA_INDEX %d (%zu record%s) is not in OI_ARRAY "
                "'%s'",
                kind, n, entry.first, entry.second.size(),
                plural(entry.second.size()), pTab->arrname);
  }
}

} // namespace

int run_check(const Command &self, int argc, char **argv) {
  std::vector<std::string> files;
  const int parsed = parse_files(self, argc, argv, &files);
  if (parsed >= 0)
    return parsed;
  bool unreadable = false, found = false;
  for (const std::string &path : files) {
    oi_fits oi;
    // The reader's warnings (revisions, missing tables) are about exactly
    // what the check reports below, each on a line of its own.
    Warnings ignored;
    std::string why;
    if (!read_file(path, &oi, &ignored, &why)) {
      std::fflush(stdout);
      error("%s: %s", path.c_str(), why.c_str());
      unreadable = true;
      continue;
    }
    Findings findings(path);
    check_targets(oi.targets, findings);
    check_revisions<oi_array>(oi.arrayList, "OI_ARRAY", findings);
    check_revisions<oi_wavelength>(oi.wavelengthList, "OI_WAVELENGTH",
                                   findings);
    check_data<oi_vis>(oi, oi.visList, "OI_VIS", findings);
    check_data<oi_vis2>(oi, oi.vis2List, "OI_VIS2", findings);
    check_data<oi_t3>(oi, oi.t3List, "OI_T3", findings);
    found = found || findings.count() > 0;
    free_oi_fits(&oi);
  }
  if (unreadable)
    return kExitUnreadable;
  return found ? kExitFound : kExitOk;
}

} // namespace tolvane::cli
