// The rule table, the grouping of findings, and the C report they become.
#include "check/rules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tolvane::check {

namespace {

// This table and the enum Rule expand the same list, so entry i describes the enumerator of value
// i. The severity is pasted onto a prefix: WARNING becomes OI_CHECK_WARNING.
const oi_check_rule kRules[] = {
#define TOLVANE_CHECK_ENTRY(name, id, severity, meaning)                       \
  {id, OI_CHECK_##severity, meaning},
    TOLVANE_CHECK_RULES(TOLVANE_CHECK_ENTRY)
#undef TOLVANE_CHECK_ENTRY
};

// Allocates with malloc because free_oi_check_report releases the copy with free. Null means
// memory ran out.
char *copy_string(const std::string &text) {
  char *p = static_cast<char *>(std::malloc(text.size() + 1));
  if (p != nullptr)
    std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

} // namespace

// The index is not range-checked, so rule must be an enumerator: TargetCount is 2 and gives
// kRules[2], "file.target-count".
const oi_check_rule &rule_info(Rule rule) {
  return kRules[static_cast<int>(rule)];
}

void Findings::add(Rule rule, const file::Hdu *hdu, const std::string &message,
                   const char *column, const char *keyword) {
  // The message serves as the key: the same text at the same place raises one count, while a
  // different text starts a finding of its own.
  Group &g = group(rule, hdu, column, keyword, message);
  if (g.count++ == 0)
    g.message = message;
}

Findings::Group &Findings::group(Rule rule, const file::Hdu *hdu,
                                 const char *column, const char *keyword,
                                 const std::string &key) {
  // A null column or keyword gives the same key as an empty one, and a null hdu counts as number
  // 0.
  Key k{static_cast<int>(rule), hdu != nullptr ? hdu->number : 0,
        column != nullptr ? column : "", keyword != nullptr ? keyword : "",
        key};
  auto found = index_.find(k);
  if (found != index_.end())
    return groups_[found->second];
  Group g;
  g.rule = rule;
  g.hdu = hdu;
  g.column = column != nullptr ? column : "";
  g.keyword = keyword != nullptr ? keyword : "";
  groups_.push_back(std::move(g));
  // A position is stored, not a pointer, since a later push_back may move the groups.
  index_.emplace(std::move(k), groups_.size() - 1);
  return groups_.back();
}

Findings::Group &Findings::keyed_group(Rule rule, const file::Hdu &hdu,
                                       const char *column,
                                       const std::string &key, bool *pFolded) {
  if (key.empty())
    return group(rule, &hdu, column, nullptr, key);
  // Has to match the key group() builds for a null keyword, or the lookup below would miss
  // existing groups.
  Key k{static_cast<int>(rule), hdu.number, column != nullptr ? column : "", "",
        key};
  if (index_.count(k) != 0)
    return group(rule, &hdu, column, nullptr, key);
  int &values = values_[{std::get<0>(k), hdu.number, std::get<2>(k)}];
  // The 21st new value is folded, but a repeat of one of the first 20 has already returned above
  // with its own group.
  if (values >= kMaxValues) {
    *pFolded = true;
    // A key that names no value a file holds, as a control character.
    return group(rule, &hdu, column, nullptr, std::string("\x1f(folded)"));
  }
  ++values;
  return group(rule, &hdu, column, nullptr, key);
}

bool Findings::to_report(int revision, oi_check_report *pReport) const {
  std::vector<const Group *> order;
  order.reserve(groups_.size());
  for (const Group &g : groups_)
    order.push_back(&g);
  // Stability keeps findings of one HDU in the order they were first made.
  std::stable_sort(
      order.begin(), order.end(), [](const Group *a, const Group *b) {
        return (a->hdu ? a->hdu->number : 0) < (b->hdu ? b->hdu->number : 0);
      });
  oi_check_report report{};
  report.revision = revision;
  // Without findings the pointer stays null and the result is still true; calloc of zero entries
  // may return null, which would look like a failure.
  if (!order.empty()) {
    report.finding = static_cast<oi_check_finding *>(
        std::calloc(order.size(), sizeof(oi_check_finding)));
    if (report.finding == nullptr)
      return false;
  }
  bool ok = true;
  for (const Group *g : order) {
    // Counted before it is filled, so that cleanup after a failed allocation reaches this entry
    // too; calloc has left its unset pointers null.
    oi_check_finding &f = report.finding[report.nfinding++];
    const oi_check_rule &info = rule_info(g->rule);
    // Points at the table's own string, which is why free_oi_check_report leaves it alone.
    f.rule = info.id;
    f.severity = info.severity;
    f.hdu = g->hdu != nullptr ? g->hdu->number : 0;
    f.extname = copy_string(g->hdu != nullptr ? g->hdu->extname : "");
    f.hasExtver = g->hdu != nullptr && g->hdu->hasExtver;
    f.extver = f.hasExtver ? g->hdu->extver : 0;
    f.count = g->count;
    if (!g->rows.empty()) {
      f.rows = static_cast<long long *>(
          std::malloc(g->rows.size() * sizeof(long long)));
      if (f.rows != nullptr) {
        std::copy(g->rows.begin(), g->rows.end(), f.rows);
        f.nrows = static_cast<int>(g->rows.size());
      } else {
        ok = false;
      }
    }
    // Column and keyword stay null when absent, whereas extname and message become empty strings.
    if (!g->column.empty())
      ok = ok && (f.column = copy_string(g->column)) != nullptr;
    if (!g->keyword.empty())
      ok = ok && (f.keyword = copy_string(g->keyword)) != nullptr;
    f.message = copy_string(g->message);
    ok = ok && f.extname != nullptr && f.message != nullptr;
    // The totals count findings, not rows: one error seen in 1000 rows adds 1 to nerror.
    switch (f.severity) {
    case OI_CHECK_ERROR:
      ++report.nerror;
      break;
    case OI_CHECK_WARNING:
      ++report.nwarning;
      break;
    default:
      ++report.ninfo;
    }
    if (!ok)
      break;
  }
  if (!ok) {
    free_oi_check_report(&report);
    return false;
  }
  *pReport = report;
  return true;
}

} // namespace tolvane::check

extern "C" {

const oi_check_rule *oi_check_rules(int *pCount) {
  if (pCount != nullptr)
    *pCount = static_cast<int>(sizeof tolvane::check::kRules /
                               sizeof tolvane::check::kRules[0]);
  return tolvane::check::kRules;
}

const char *oi_check_severity_name(oi_check_severity severity) {
  switch (severity) {
  case OI_CHECK_INFO:
    return "info";
  case OI_CHECK_WARNING:
    return "warning";
  case OI_CHECK_ERROR:
    return "error";
  }
  return "?";
}

void init_oi_check_options(oi_check_options *pOptions) {
  pOptions->maxRows = 5;
  pOptions->maxExpanded = tolvane::file::OpenOptions().maxExpanded;
}

// Frees what the report holds, not the struct itself. The reset at the end makes a second call
// harmless.
void free_oi_check_report(oi_check_report *pReport) {
  for (long i = 0; i < pReport->nfinding; ++i) {
    oi_check_finding &f = pReport->finding[i];
    std::free(f.extname);
    std::free(f.rows);
    std::free(f.column);
    std::free(f.keyword);
    std::free(f.message);
  }
  std::free(pReport->finding);
  *pReport = oi_check_report{};
}

} // extern "C"
