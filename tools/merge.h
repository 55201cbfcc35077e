// What the two roads of tolvane merge share: the options as parsed, the
// selection they name, and each road's driver (merge_lossless.cpp for the
// default road, merge_core.cpp for --core).
#ifndef TOLVANE_TOOLS_MERGE_H
#define TOLVANE_TOOLS_MERGE_H

#include <cmath>
#include <string>
#include <vector>

#include "oiselect.h"

namespace tolvane::cli {

struct MergeOptions {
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
  bool concat = false; // --concat
  bool dedup = false;  // --dedup
  std::string sort;    // --sort mjd
  // The cuts, as given (lists stay as the user wrote them; the library
  // splits them at commas and checks them).
  double waveMin = 0, waveMax = 0; // metres; 0: open
  std::vector<std::string> stations, excludeStations, baselines,
      excludeBaselines, nights, excludeNights, excludeTargets, excludeInsnames,
      where;
  bool dropFlagged = false;

  bool cuts() const {
    return waveMin > 0 || waveMax > 0 || !stations.empty() ||
           !excludeStations.empty() || !baselines.empty() ||
           !excludeBaselines.empty() || !nights.empty() ||
           !excludeNights.empty() || !excludeTargets.empty() ||
           !excludeInsnames.empty() || !where.empty() || dropFlagged;
  }

  bool selects() const {
    return !targets.empty() || !insnames.empty() || mjdMin != -HUGE_VAL ||
           mjdMax != HUGE_VAL;
  }
};

// The options' selection as the library takes it, on lists that live as
// long as the object.
class Selection {
public:
  explicit Selection(const MergeOptions &opt);
  ~Selection();
  Selection(const Selection &) = delete;
  Selection &operator=(const Selection &) = delete;
  const oi_selection *get() const { return &selection_; }

private:
  GList *targets_;
  GList *insnames_;
  oi_selection selection_;
};

// The lossless road.
int merge_lossless(const MergeOptions &opt);

// The --core road.
int merge_core(const MergeOptions &opt);

} // namespace tolvane::cli

#endif
