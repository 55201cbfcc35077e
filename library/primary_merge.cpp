// The merged primary header: what every input says alike, 'MULTI' where
// the bookkeeping keywords of revision 2 differ, the earliest DATE-OBS,
// every input's HISTORY and COMMENT, and HISTORY cards saying how the file
// was made.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "lossless_merge.h"
#include "lossless_refs.h"
#include "status.h"

namespace tolvane::lossless {

namespace {

// The keywords that a file of mixed content gives as 'MULTI'.
bool is_bookkeeping(const std::string &name) {
  static const char *const kNames[] = {"TELESCOP", "INSTRUME", "OBSERVER",
                                       "OBJECT",   "INSMODE",  "REFERENC",
                                       "PROG_ID",  "PROCSOFT", "OBSTECH"};
  for (const char *n : kNames)
    if (name == n)
      return true;
  return false;
}

// Keywords of the primary array itself, which the merged primary (without
// an array) cannot carry.
bool describes_array(const std::string &name) {
  return is_structural(name) || name == "BSCALE" || name == "BZERO" ||
         name == "BLANK" || name == "DATE";
}

// A keyword with its cards (a long string continues on CONTINUE cards).
struct Keyword {
  std::string name;
  std::vector<std::string> cards;
  std::string value; // the value text of every card, comments left out
};

std::vector<Keyword> keywords_of(const Hdu &hdu) {
  std::vector<Keyword> out;
  for (const std::string &card : hdu.all_cards()) {
    const std::string name = card_name(card);
    if (name == "CONTINUE" && !out.empty()) {
      out.back().cards.push_back(card);
      out.back().value += card.substr(8);
      continue;
    }
    Keyword k;
    k.name = name;
    k.cards.push_back(card);
    char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
    STATUS status = 0;
    fits_write_errmark();
    fits_parse_value(const_cast<char *>(card.c_str()), value, comment, &status);
    fits_clear_errmark();
    k.value = value;
    out.push_back(std::move(k));
  }
  return out;
}

std::string base_name(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string format_number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

} // namespace

void write_primary(const Plan &plan, fitsfile *out,
                   const oi_file_merge_options &options, STATUS *pStatus) {
  fits_create_img(out, BYTE_IMG, 0, nullptr, pStatus);
  // Inputs whose primary holds an image keep its header with it, in the
  // image extension it becomes; the others' headers are merged.
  std::vector<std::vector<Keyword>> headers;
  for (const InputPlan &in : plan.inputs)
    if (!in.primaryImage)
      headers.push_back(keywords_of(in.file->hdus().front()));
  // The names in order of first appearance, with each input's keyword.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Keyword *>> byName;
  for (std::size_t i = 0; i < headers.size(); ++i)
    for (const Keyword &k : headers[i]) {
      if (k.name.empty() || k.name == "HISTORY" || k.name == "COMMENT" ||
          describes_array(k.name))
        continue;
      auto &seen = byName[k.name];
      if (seen.empty())
        order.push_back(k.name);
      // A header giving a keyword twice counts with its first.
      if (seen.size() <= i) {
        seen.resize(i, nullptr);
        seen.push_back(&k);
      }
    }
  bool anyOifits2 = false;
  for (const InputPlan &in : plan.inputs) {
    std::string content;
    anyOifits2 = anyOifits2 ||
                 (in.file->hdus().front().string_value("CONTENT", &content) &&
                  content == "OIFITS2");
  }
  for (const std::string &name : order) {
    std::vector<const Keyword *> given = byName[name];
    given.resize(headers.size(), nullptr);
    const Keyword *first = nullptr;
    bool same = true;
    for (const Keyword *k : given) {
      if (k == nullptr) {
        same = false;
        continue;
      }
      if (first == nullptr)
        first = k;
      else if (k->value != first->value)
        same = false;
    }
    if (same) {
      for (const std::string &card : first->cards)
        fits_write_record(out, card.c_str(), pStatus);
    } else if (name == "DATE-OBS") {
      const Keyword *earliest = first;
      for (const Keyword *k : given)
        if (k != nullptr && k->value < earliest->value)
          earliest = k;
      for (const std::string &card : earliest->cards)
        fits_write_record(out, card.c_str(), pStatus);
    } else if (is_bookkeeping(name)) {
      // The first input's comment says what the keyword is.
      char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
      STATUS status = 0;
      fits_write_errmark();
      fits_parse_value(const_cast<char *>(first->cards.front().c_str()), value,
                       comment, &status);
      fits_clear_errmark();
      fits_write_key_str(out, name.c_str(), "MULTI", comment, pStatus);
    } else if (name == "CONTENT" && anyOifits2) {
      fits_write_key_str(out, "CONTENT", "OIFITS2",
                         "This file holds OIFITS 2 tables", pStatus);
    }
  }
  fits_write_date(out, pStatus);
  for (const auto &header : headers)
    for (const Keyword &k : header)
      if (k.name == "HISTORY" || k.name == "COMMENT")
        fits_write_record(out, k.cards.front().c_str(), pStatus);
  std::string history = "Merged by tolvane " TOLVANE_VERSION;
  if (options.origin != nullptr && options.origin[0] != '\0')
    history += std::string(" (") + options.origin + ")";
  history += " from " + std::to_string(plan.inputs.size()) +
             (plan.inputs.size() == 1 ? " file:" : " files:");
  fits_write_history(out, history.c_str(), pStatus);
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const std::string line = "input " + std::to_string(i + 1) + ": " +
                             base_name(plan.inputs[i].path);
    fits_write_history(out, line.c_str(), pStatus);
  }
  const Selection &sel = plan.selection;
  if (sel.active) {
    std::string line = "selection:";
    for (const std::string &t : sel.targets)
      line += " target='" + t + "'";
    for (const std::string &n : sel.insnames)
      line += " insname='" + n + "'";
    if (sel.mjdMin != -HUGE_VAL)
      line += " mjd-min=" + format_number(sel.mjdMin);
    if (sel.mjdMax != HUGE_VAL)
      line += " mjd-max=" + format_number(sel.mjdMax);
    fits_write_history(out, line.c_str(), pStatus);
  }
  if (*pStatus != 0)
    add_message("the merged primary header cannot be written");
}

} // namespace tolvane::lossless
