// The merged primary header: what every input says alike, 'MULTI' where
// the bookkeeping keywords of revision 2 differ, the earliest DATE-OBS,
// every input's HISTORY and COMMENT, and HISTORY cards saying how the file
// was made.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "merge/lossless_merge.h"
#include "merge/refs.h"
#include "common/status.h"
#include "fits/oifits_kinds.h"

namespace tolvane::lossless {

namespace {

constexpr std::size_t kCardLength = FLEN_CARD - 1;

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

std::vector<HeaderKeyword> keywords_of(const Hdu &hdu) {
  std::vector<HeaderKeyword> out;
  for (const char *card : hdu.all_cards()) {
    const std::string name = card_name(card);
    const std::string text(card, kCardLength);
    if (name == "CONTINUE" && !out.empty()) {
      out.back().cards.push_back(text);
      out.back().value += text.substr(8);
      continue;
    }
    HeaderKeyword k;
    k.name = name;
    k.cards.push_back(text);
    char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
    STATUS status = 0;
    put_error_mark();
    fits_parse_value(const_cast<char *>(card), value, comment, &status);
    clear_error_mark();
    k.value = value;
    out.push_back(std::move(k));
  }
  return out;
}

std::string base_name(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A string keyword's value as written, without its quotes and trailing
// blanks.
std::string unquoted(const std::string &value) {
  if (value.size() < 2 || value.front() != '\'')
    return value;
  return file::trim_right(value.substr(1, value.size() - 2));
}

// What a mandatory keyword of a revision-2 primary says when no input's
// primary header gives it: the value FITS has for a thing not known.
constexpr const char *kUnknown = "UNKNOWN";

std::string format_number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

} // namespace

void fold_primary(PrimaryFold &fold, const InputPlan &in) {
  if (in.file == nullptr || in.file->hdus().empty())
    return;
  const Hdu &primary = in.file->hdus().front();
  std::string content;
  fold.anyOifits2 =
      fold.anyOifits2 ||
      (primary.string_value("CONTENT", &content) && content == "OIFITS2");
  for (const Hdu &hdu : in.file->hdus()) {
    if (hdu.is_primary() || hdu.kind == nullptr)
      continue;
    fold.anyTable = true;
    fold.allTablesRevision2 =
        fold.allTablesRevision2 && hdu.hasRevn && hdu.revn >= 2;
    std::string date;
    if (hdu.kind->data && hdu.string_value("DATE-OBS", &date) &&
        !date.empty() &&
        (fold.earliestDataDateObs.empty() || date < fold.earliestDataDateObs))
      fold.earliestDataDateObs = date;
  }
  // Inputs whose primary holds an image keep its header with it, in the
  // image extension it becomes; the others' headers are merged.
  if (in.primaryImage)
    return;
  const std::size_t header = fold.headers++;
  for (HeaderKeyword &k : keywords_of(primary)) {
    if (k.name == "HISTORY" || k.name == "COMMENT") {
      // Held as one text, 80 characters a card: every input gives a few,
      // and a string of its own for each would cost more than the card.
      // fits_write_record pads a card to 80 characters and takes no more,
      // so what is written does not change.
      std::string card = k.cards.front().substr(0, kCardLength);
      card.resize(kCardLength, ' ');
      fold.notes += card;
      continue;
    }
    if (k.name.empty() || describes_array(k.name))
      continue;
    const auto [at, added] = fold.byName.emplace(k.name, fold.keywords.size());
    if (!added) {
      PrimaryFold::Entry &e = fold.keywords[at->second];
      // A header giving a keyword twice counts with its first.
      if (e.lastHeader == header)
        continue;
      e.lastHeader = header;
      ++e.headers;
      e.sameValue = e.sameValue && k.value == e.first.value;
      if (k.name == "DATE-OBS" && k.value < fold.earliestDateObs.value)
        fold.earliestDateObs = k;
      continue;
    }
    if (k.name == "DATE-OBS")
      fold.earliestDateObs = k;
    PrimaryFold::Entry e;
    e.first = std::move(k);
    e.headers = 1;
    e.lastHeader = header;
    fold.keywords.push_back(std::move(e));
  }
}

void write_primary(const Plan &plan, fitsfile *out,
                   const oi_file_merge_options &options, STATUS *pStatus) {
  fits_create_img(out, BYTE_IMG, 0, nullptr, pStatus);
  const PrimaryFold &fold = plan.primary;
  const bool revision2 = fold.revision2();
  std::set<std::string> written;
  for (const PrimaryFold::Entry &e : fold.keywords) {
    const std::string &name = e.first.name;
    // A keyword some header lacks is not said alike.
    const bool alike = e.sameValue && e.headers == fold.headers;
    written.insert(name);
    if (name == "CONTENT" && revision2 &&
        !(alike && unquoted(e.first.value) == "OIFITS2")) {
      fits_write_key_str(out, "CONTENT", "OIFITS2",
                         "This file holds OIFITS 2 tables", pStatus);
    } else if (alike) {
      for (const std::string &card : e.first.cards)
        fits_write_record(out, card.c_str(), pStatus);
    } else if (name == "DATE-OBS") {
      for (const std::string &card : fold.earliestDateObs.cards)
        fits_write_record(out, card.c_str(), pStatus);
    } else if (is_bookkeeping(name) || (revision2 && name == "ORIGIN")) {
      // The first input's comment says what the keyword is.
      char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
      STATUS status = 0;
      put_error_mark();
      fits_parse_value(const_cast<char *>(e.first.cards.front().c_str()), value,
                       comment, &status);
      clear_error_mark();
      fits_write_key_str(out, name.c_str(), "MULTI", comment, pStatus);
    } else {
      written.erase(name);
    }
  }
  // A revision-2 file has every mandatory keyword, whatever its inputs
  // lacked: a date the data tables give, and otherwise a value that says
  // it is not known. DATE is written below.
  for (std::size_t k = 0; revision2 && k < file::kNumPrimaryKeywords; ++k) {
    const file::KeywordDef &def = file::kPrimaryKeywords[k];
    if (def.need2 != file::Need::Mandatory || written.count(def.name) != 0 ||
        std::strcmp(def.name, "DATE") == 0)
      continue;
    if (std::strcmp(def.name, "CONTENT") == 0)
      fits_write_key_str(out, "CONTENT", "OIFITS2",
                         "This file holds OIFITS 2 tables", pStatus);
    else if (std::strcmp(def.name, "DATE-OBS") == 0) {
      if (!fold.earliestDataDateObs.empty())
        fits_write_key_str(out, "DATE-OBS", fold.earliestDataDateObs.c_str(),
                           "Earliest DATE-OBS of the data tables", pStatus);
    } else {
      fits_write_key_str(out, def.name, kUnknown,
                         "No input's primary header gives it", pStatus);
    }
  }
  fits_write_date(out, pStatus);
  for (std::size_t at = 0; at < fold.notes.size(); at += kCardLength)
    fits_write_record(out, fold.notes.substr(at, kCardLength).c_str(), pStatus);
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
    // The cuts alone make the selection active; they have lines of their
    // own.
    if (line != "selection:")
      fits_write_history(out, line.c_str(), pStatus);
  }
  for (const std::string &line : describe_filter(plan.filter.filter))
    fits_write_history(out, line.c_str(), pStatus);
  if (*pStatus != 0)
    add_message("the merged primary header cannot be written");
}

} // namespace tolvane::lossless
