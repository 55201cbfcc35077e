// The rules that need only the headers: which tables the file holds and the
// revisions they declare, the revision-2 primary header, and each table's
// keywords and columns against its kind and revision.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "check/context.h"
#include "common/status.h"

namespace tolvane::check {

using file::Column;
using file::ColumnDef;
using file::Hdu;
using file::KeywordDef;
using file::KindDef;
using file::Need;
using file::Ref;
using file::Repeat;

// The first match in the table's column order wins, and null means that no column has the name.
// The pointer goes into hdu.columns, so it holds only while that vector stays unchanged.
const Column *find_column(const Hdu &hdu, const char *ttype) {
  for (const Column &c : hdu.columns)
    if (same_text(c.ttype, ttype))
      return &c;
  return nullptr;
}

// The lengths must agree before characters are compared, which keeps a[i] and b[i] in range and
// makes a trailing blank count: "U " does not match "U".
bool same_text(const std::string &a, const char *b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n)
    return false;
  // std::toupper is undefined for negative values, and a plain char above 127 may be negative,
  // hence the casts to unsigned char.
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Letter case is ignored through same_text. A list without entries allows nothing, so callers ask
// only when find_allowed has returned a list.
bool allowed(const file::AllowedValues &values, const std::string &value) {
  for (const char *v : values.values) {
    // values.values may have fewer entries than slots: a null entry ends the list early, and
    // passing it on to same_text would make strlen read a null pointer.
    if (v == nullptr)
      break;
    if (same_text(value, v))
      return true;
  }
  return false;
}


// An absent keyword and one holding an empty string look the same here. Code that must tell them
// apart, such as the CORRNAME and ARRNAME tests in check_conditionals, asks raw_value for presence
// instead.
std::string string_key(const Hdu &hdu, const char *name) {
  std::string value;
  return hdu.string_value(name, &value) ? value : std::string();
}

namespace {

// Builds the list that ends a KeywordValue message. The separator goes in front of each entry
// except the first, recognised by the text still being empty, and a null slot ends the list as it
// does in allowed().
std::string allowed_list(const file::AllowedValues &values) {
  std::string text;
  for (const char *v : values.values) {
    if (v == nullptr)
      break;
    text += (text.empty() ? "" : ", ") + quoted(v);
  }
  return text;
}

// YYYY-MM-DD, optionally followed by Thh:mm:ss and a fraction, as FITS
// writes dates.
bool iso_date(const std::string &text) {
  // Tests n characters from position `at`. The length is compared first, so a text that is too
  // short gives false and no character past its end is read.
  auto digits = [&](std::size_t at, std::size_t n) {
    if (text.size() < at + n)
      return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    return true;
  };
  // The order matters: the length test stands before text[4] and text[7] are read, while each
  // digits() call guards its own range.
  if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) ||
      text[7] != '-' || !digits(8, 2))
    return false;
  const int month = std::atoi(text.substr(5, 2).c_str());
  const int day = std::atoi(text.substr(8, 2).c_str());
  if (month < 1 || month > 12 || day < 1 || day > 31)
    return false;
  // Exactly ten characters is a date alone. Anything longer must go on with a complete time, so
  // "2020-01-02T03:04" is refused by the length test of 19 below.
  if (text.size() == 10)
    return true;
  if (text[10] != 'T' || !digits(11, 2) || text.size() < 19 ||
      text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2))
    return false;
  if (text.size() == 19)
    return true;
  // Past position 19 only a point with at least one digit may follow: "2020-01-02T03:04:05." has
  // 20 characters and fails, while "2020-01-02T03:04:05.5" has 21 and passes with digits(20, 1).
  return text[19] == '.' && text.size() > 20 && digits(20, text.size() - 20);
}

// The type CFITSIO gives a keyword's value text: 'C' string, 'L' logical,
// 'I' integer, 'F' real, 'X' complex; 0 when it has none.
char value_type(const std::string &raw) {
  // A keyword can be present without a value. It gets type 0, which type_fits accepts for no
  // wanted type, so check_keywords reports it as KeywordType.
  if (raw.empty())
    return 0;
  char dtype = 0;
  // The status is local, so a text that CFITSIO cannot classify gives type 0 and does not make the
  // whole check fail.
  STATUS status = 0;
  put_error_mark();
  fits_get_keytype(const_cast<char *>(raw.c_str()), &dtype, &status);
  clear_error_mark();
  return status == 0 ? dtype : 0;
}

// `wanted` is a letter of the keyword definitions and `found` one from value_type; the two
// alphabets differ, a string being 'A' in the first and 'C' in the second. Logical, complex and
// untyped values fit none of the wanted types.
bool type_fits(char wanted, char found) {
  switch (wanted) {
  case 'A':
    return found == 'C';
  case 'I':
    return found == 'I';
  default: // 'E': an integer is a real written without a point
    return found == 'I' || found == 'F';
  }
}

// A unit as FITS writers spell it, reduced to one spelling: 'd', 'days'
// and 'DAY' are the day, 'deg/year' is 'deg/yr'.
std::string canonical_unit(const std::string &unit) {
  // The left spellings are in lower case because the text is lowered before it is looked up; an
  // entry with a capital there would never match.
  static const char *const kSpellings[][2] = {
      {"d", "day"},
      {"days", "day"},
      {"sec", "s"},
      {"second", "s"},
      {"seconds", "s"},
      {"year", "yr"},
      {"years", "yr"},
      {"a", "yr"},
      {"degree", "deg"},
      {"degrees", "deg"},
      {"meter", "m"},
      {"meters", "m"},
      {"metre", "m"},
      {"metres", "m"},
      {"arcsecond", "arcsec"},
      {"arcseconds", "arcsec"},
  };
  std::string out, part;
  // Replaces the part gathered so far when the table knows it and otherwise keeps it as it is,
  // then appends it to the result. Only whole parts between slashes are looked up, so "days"
  // changes but "mdays" does not. Leaving the loop after a match keeps the replacement from being
  // looked up again.
  auto flush = [&] {
    for (const auto &spelling : kSpellings)
      if (part == spelling[0]) {
        part = spelling[1];
        break;
      }
    out += part;
    part.clear();
  };
  // For example "Deg / Years" gathers "deg", appends it with the slash, drops the blanks, gathers
  // "years" and ends as "deg/yr".
  for (char c : unit) {
    if (c == '/') {
      flush();
      out += '/';
    } else if (c != ' ') {
      part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // No slash follows the last part, so it has to be flushed here or it would be lost.
  flush();
  return out;
}

// The article is part of the text because it completes the message "... is not a string". Any type
// other than 'A' and 'I' counts as a number, matching the default case of type_fits.
const char *type_name(char type) {
  return type == 'A' ? "a string" : type == 'I' ? "an integer" : "a number";
}

// The keyword type checks and the mandatory ones of a list of keywords at
// one revision.
void check_keywords(Context &ctx, const Hdu &hdu, const KeywordDef *keys,
                    std::size_t nkeys, int revn, Rule missingRule) {
  // Each keyword yields at most one finding: the tests run from missing, through wrong revision
  // and wrong type, to a bad date, and the first that fails ends the work on that keyword.
  // missingRule lets the primary header and the tables report an absence under different rules.
  for (std::size_t i = 0; i < nkeys; ++i) {
    const KeywordDef &k = keys[i];
    const Need need = file::need_at(k.need1, k.need2, revn);
    std::string raw;
    const bool present = hdu.raw_value(k.name, &raw);
    // Absence matters only for a mandatory keyword; an optional one, or one this revision does not
    // define, is passed over silently.
    if (!present) {
      if (need == Need::Mandatory)
        ctx.out.add(missingRule, &hdu, std::string(k.name) + " is missing",
                    nullptr, k.name);
      continue;
    }
    if (need == Need::Absent) {
      ctx.out.add(Rule::KeywordOtherRevision, &hdu,
                  std::string(k.name) + " is not a keyword of " + hdu.extname +
                      " at OI_REVN " + std::to_string(revn),
                  nullptr, k.name);
      continue;
    }
    // A value of the wrong type goes no further, so the date tests below see only strings.
    if (!type_fits(k.type, value_type(raw))) {
      ctx.out.add(Rule::KeywordType, &hdu,
                  std::string(k.name) + " = " + raw + " is not " +
                      type_name(k.type),
                  nullptr, k.name);
      continue;
    }
    if (std::strcmp(k.name, "DATE-OBS") == 0 ||
        std::strcmp(k.name, "DATE") == 0) {
      const std::string date = string_key(hdu, k.name);
      // The year is taken before the date is validated, but it is used only once iso_date has
      // accepted the text, when the first four characters are known to be digits. Both limits are
      // inclusive, and they apply to DATE-OBS alone, not to DATE.
      const int year = std::atoi(date.substr(0, 4).c_str());
      if (!iso_date(date))
        ctx.out.add(Rule::KeywordDate, &hdu,
                    std::string(k.name) + " = " + quoted(date) +
                        " is not a date YYYY-MM-DD[Thh:mm:ss]",
                    nullptr, k.name);
      else if (std::strcmp(k.name, "DATE-OBS") == 0 &&
               (year < 1933 || year > 2150))
        ctx.out.add(Rule::DateRange, &hdu,
                    std::string(k.name) + " = " + quoted(date) +
                        " is outside the years 1933 to 2150",
                    nullptr, k.name);
    }
  }
}

// check_keywords judges presence, type and dates; the second pass looks at what the string
// keywords say. The two are separate because the primary header needs only the first.
void check_table_keywords(Context &ctx, const Table &t) {
  const Hdu &hdu = *t.hdu;
  const KindDef &kind = *t.kind;
  check_keywords(ctx, hdu, kind.keywords, kind.nkeywords, t.revn,
                 Rule::KeywordMissing);
  for (std::size_t i = 0; i < kind.nkeywords; ++i) {
    const KeywordDef &k = kind.keywords[i];
    // A keyword this revision does not define was already reported by check_keywords, so its value
    // is not judged as well.
    if (k.type != 'A' ||
        file::need_at(k.need1, k.need2, t.revn) == Need::Absent)
      continue;
    std::string value;
    if (!hdu.string_value(k.name, &value))
      continue;
    // No list for this keyword at this revision means that any value will do.
    if (const file::AllowedValues *a =
            file::find_allowed(kind, k.name, false, t.revn))
      if (!allowed(*a, value))
        ctx.out.add(Rule::KeywordValue, &hdu,
                    std::string(k.name) + " = " + quoted(value) +
                        " is not one of " + allowed_list(*a),
                    nullptr, k.name);
    // INSNAME, ARRNAME and CORRNAME style references tie tables together by name, so an empty one
    // is a finding even where no list of allowed values exists.
    if ((k.ref == Ref::Insname || k.ref == Ref::Arrname ||
         k.ref == Ref::Corrname) &&
        value.empty())
      ctx.out.add(Rule::KeywordEmpty, &hdu, std::string(k.name) + " is empty",
                  nullptr, k.name);
  }
}

// The loop runs over the columns the kind defines, not over those in the file, so a column with a
// name the kind does not know yields no finding here.
void check_table_columns(Context &ctx, const Table &t) {
  const Hdu &hdu = *t.hdu;
  const KindDef &kind = *t.kind;
  for (std::size_t i = 0; i < kind.ncolumns; ++i) {
    const ColumnDef &def = kind.columns[i];
    const Need need = file::need_at(def.need1, def.need2, t.revn);
    const Column *col = find_column(hdu, def.ttype);
    if (col == nullptr) {
      if (need == Need::Mandatory)
        ctx.out.add(Rule::ColumnMissing, &hdu,
                    std::string(def.ttype) + " is missing", def.ttype);
      continue;
    }
    // The format and unit given in the definition belong to another revision, so a column found
    // there is reported once and not compared with them.
    if (need == Need::Absent) {
      ctx.out.add(Rule::ColumnOtherRevision, &hdu,
                  std::string(def.ttype) + " is not a column of " +
                      kind.extname + " at OI_REVN " + std::to_string(t.revn),
                  def.ttype);
      continue;
    }
    // strchr also finds the terminating zero of def.codes, so a column code of 0 would pass as
    // allowed without the second test.
    if (std::strchr(def.codes, col->code) == nullptr || col->code == 0) {
      ctx.out.add(Rule::ColumnFormat, &hdu,
                  std::string(def.ttype) + " has TFORM " + quoted(col->tform) +
                      "; the standard's type is " + def.codes,
                  def.ttype);
    } else if (def.repeat == Repeat::Fixed && col->code != 'A') {
      // A string column's width is its longest value: any will do.
      if (col->repeat != def.count)
        ctx.out.add(Rule::ColumnRepeat, &hdu,
                    std::string(def.ttype) + " holds " +
                        std::to_string(col->repeat) + " values a row (TFORM " +
                        quoted(col->tform) + "); the standard's " +
                        std::to_string(def.count),
                    def.ttype);
    }
    // A null unit in the definition asks for no check, and "*" stands for a unit the file chooses.
    // The unit is examined even when the format or repeat count above was wrong, so one column can
    // yield two findings.
    if (def.unit != nullptr && std::strcmp(def.unit, "*") != 0) {
      const std::string unit = file::trim_right(col->tunit);
      if (unit.empty())
        ctx.out.add(Rule::ColumnUnitMissing, &hdu,
                    std::string(def.ttype) +
                        " has no TUNIT; the standard's "
                        "unit is " +
                        quoted(def.unit),
                    def.ttype);
      else if (canonical_unit(unit) != canonical_unit(def.unit))
        ctx.out.add(Rule::ColumnUnit, &hdu,
                    std::string(def.ttype) + " has TUNIT " + quoted(unit) +
                        "; the standard's unit is " + quoted(def.unit),
                    def.ttype);
    } else if (def.unit != nullptr &&
               std::strcmp(kind.extname, "OI_FLUX") == 0 &&
               file::trim_right(col->tunit).empty()) {
      // The flux's unit is the file's choice, but it must be given.
      ctx.out.add(Rule::ColumnUnitMissing, &hdu,
                  std::string(def.ttype) +
                      " has no TUNIT; the standard requires one",
                  def.ttype);
    }
  }
}

// What one keyword or column of a table requires or excludes of another.
void check_conditionals(Context &ctx, const Table &t) {
  // These rules depend on several keywords and columns at once, which the per-definition loops of
  // check_table_keywords and check_table_columns cannot express. `raw` is only scratch space here:
  // the calls to raw_value are made for their result, whether the keyword is present.
  const Hdu &hdu = *t.hdu;
  const std::string name = t.kind->extname;
  std::string raw;
  const bool dataTable = t.kind->data && name != "OI_INSPOL";
  // Correlations belong to revision 2. A kind whose latest OI_REVN is 1 came with that revision,
  // so it qualifies although its own number is 1.
  if (dataTable && (t.revn >= 2 || t.kind->latest == 1)) {
    const Column *corrindx = nullptr;
    // Keeps the first column with the prefix; one is enough to require CORRNAME and to name in the
    // message.
    for (const Column &c : hdu.columns)
      if (c.ttype.compare(0, 9, "CORRINDX_") == 0)
        corrindx = corrindx != nullptr ? corrindx : &c;
    const bool corrname = hdu.raw_value("CORRNAME", &raw);
    if (corrindx != nullptr && !corrname)
      ctx.out.add(Rule::KeywordConditional, &hdu,
                  "CORRNAME is missing, but column " + corrindx->ttype +
                      " indexes a correlation matrix",
                  nullptr, "CORRNAME");
    else if (corrindx == nullptr && corrname)
      ctx.out.add(Rule::KeywordExcluded, &hdu,
                  "CORRNAME " + quoted(string_key(hdu, "CORRNAME")) +
                      " is given, but no CORRINDX_ column uses it",
                  nullptr, "CORRNAME");
  }
  if (name == "OI_VIS" && t.revn >= 2) {
    const std::string amptyp = string_key(hdu, "AMPTYP");
    const std::string phityp = string_key(hdu, "PHITYP");
    const bool differential =
        same_text(amptyp, "differential") || same_text(phityp, "differential");
    // One missing column gives one finding, even when both keywords say differential; the message
    // then names AMPTYP.
    if (differential && find_column(hdu, "VISREFMAP") == nullptr)
      ctx.out.add(Rule::ColumnConditional, &hdu,
                  "VISREFMAP is missing, but " +
                      std::string(same_text(amptyp, "differential")
                                      ? "AMPTYP"
                                      : "PHITYP") +
                      " is 'differential'",
                  "VISREFMAP");
  }
  if (name == "OI_FLUX") {
    const std::string calstat = string_key(hdu, "CALSTAT");
    const bool arrname = hdu.raw_value("ARRNAME", &raw);
    const bool stations = find_column(hdu, "STA_INDEX") != nullptr;
    // 'U' requires ARRNAME and STA_INDEX and excludes the field-of-view keywords, while 'C'
    // excludes ARRNAME and STA_INDEX. With CALSTAT absent or holding something else, neither set
    // of rules applies.
    if (same_text(calstat, "U")) {
      if (!arrname)
        ctx.out.add(Rule::KeywordConditional, &hdu,
                    "ARRNAME is missing, but CALSTAT is 'U'", nullptr,
                    "ARRNAME");
      if (!stations)
        ctx.out.add(Rule::ColumnConditional, &hdu,
                    "STA_INDEX is missing, but CALSTAT is 'U'", "STA_INDEX");
      for (const char *key : {"FOV", "FOVTYPE"})
        if (hdu.raw_value(key, &raw))
          ctx.out.add(Rule::FluxCalstat, &hdu,
                      std::string(key) + " is given, but CALSTAT is 'U'",
                      nullptr, key);
    } else if (same_text(calstat, "C")) {
      if (arrname)
        ctx.out.add(Rule::FluxCalstat, &hdu,
                    "ARRNAME is given, but CALSTAT is 'C'", nullptr, "ARRNAME");
      if (stations)
        ctx.out.add(Rule::FluxCalstat, &hdu,
                    "STA_INDEX is given, but CALSTAT is 'C'", "STA_INDEX");
    }
  }
}

// The keywords are judged at revision 2 whatever the tables declare, so the caller must first make
// sure that the file is of that revision. CONTENT is compared exactly, letter case included.
void check_primary(Context &ctx, const Hdu &primary) {
  check_keywords(ctx, primary, file::kPrimaryKeywords,
                 file::kNumPrimaryKeywords, 2, Rule::PrimaryKeywordMissing);
  std::string content;
  if (primary.string_value("CONTENT", &content) && content != "OIFITS2")
    ctx.out.add(Rule::PrimaryContent, &primary,
                "CONTENT = " + quoted(content) + ", not 'OIFITS2'", nullptr,
                "CONTENT");
}

std::string plural(long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// Works in an order that later steps rely on: collect the tables and their declared revisions,
// settle the file's revision, give each table without a usable OI_REVN one, count the kinds, and
// only then check each table. ctx.tables keeps pointers into ctx.in.hdus(), so that list must stay
// unchanged while the context is used.
void check_headers(Context &ctx) {
  const std::vector<Hdu> &hdus = ctx.in.hdus();
  if (hdus.empty())
    return;
  const Hdu &primary = hdus.front();

  // The tables, and the revisions they declare.
  long declared[3] = {0, 0, 0}; // tables of the six revised kinds at 1, 2
  // Maps each EXTNAME and version to the first HDU that has them, for every named extension and
  // not just the OI tables.
  std::map<std::pair<std::string, long>, const Hdu *> extvers;
  for (const Hdu &hdu : hdus) {
    if (hdu.is_primary())
      continue;
    if (!hdu.extname.empty()) {
      // FITS takes a missing EXTVER as 1, so a table without one collides with another that says 1
      // or says nothing.
      const long extver = hdu.hasExtver ? hdu.extver : 1;
      // emplace leaves an existing entry alone: `fresh` is then false and `at` leads to the
      // earlier HDU that the message names.
      auto [at, fresh] =
          extvers.emplace(std::make_pair(hdu.extname, extver), &hdu);
      const Hdu &first = *at->second;
      // When both versions are written out, the number itself is repeated. Otherwise at least one
      // is missing and the shared version must be 1, which is why the texts of the other branch
      // can say "EXTVER 1" outright.
      if (!fresh && hdu.hasExtver && first.hasExtver)
        ctx.out.add(Rule::ExtverDuplicate, &hdu,
                    "EXTVER " + std::to_string(extver) + " is also that of " +
                        hdu.extname + " HDU " + std::to_string(first.number),
                    nullptr, "EXTVER");
      else if (!fresh)
        ctx.out.add(Rule::ExtverMissing, &hdu,
                    std::string(hdu.hasExtver ? "EXTVER 1" : "no EXTVER") +
                        ", and " + hdu.extname + " HDU " +
                        std::to_string(first.number) + " has " +
                        (first.hasExtver ? "EXTVER 1" : "none either"),
                    nullptr, "EXTVER");
    }
    if (hdu.extname.compare(0, 3, "OI_") != 0)
      continue;
    const KindDef *kind = file::find_kind(hdu.extname.c_str());
    if (kind == nullptr) {
      ctx.out.add(Rule::UnknownOiTable, &hdu,
                  "EXTNAME " + quoted(hdu.extname) +
                      " starts with OI_ but names no table of the standard",
                  nullptr, "EXTNAME");
      continue;
    }
    if (!hdu.is_table()) {
      ctx.out.add(Rule::NotBinaryTable, &hdu,
                  hdu.extname + " is not a binary table", nullptr, "XTENSION");
      continue;
    }
    // A revision of 0 marks a table with no usable OI_REVN until the loop further down replaces
    // it. With latest 2, a declared 3 stays 0 here and is reported there.
    Table t{&hdu, kind, 0};
    if (hdu.hasRevn && hdu.revn >= 1 && hdu.revn <= kind->latest)
      t.revn = static_cast<int>(hdu.revn);
    // Kinds that exist only at OI_REVN 1 are not counted: they declare 1 in a revision-2 file too
    // and would make it look mixed. The range test above keeps the index at 1 or 2.
    if (kind->latest == 2 && t.revn > 0)
      ++declared[t.revn];
    ctx.tables.push_back(t);
  }
  std::string content;
  const bool oifits2 =
      primary.string_value("CONTENT", &content) && content == "OIFITS2";
  // A single revised table at OI_REVN 1 is enough to make a file mixed when the primary header
  // claims OIFITS2, even if no table declares 2.
  ctx.mixed =
      (declared[1] > 0 && declared[2] > 0) || (oifits2 && declared[1] > 0);
  // Revision 2 wins in a mixed file, so its tables without a usable OI_REVN are checked against
  // revision 2 as well.
  if (oifits2 || declared[2] > 0)
    ctx.revision = 2;
  else if (!ctx.tables.empty())
    ctx.revision = 1;
  if (ctx.mixed) {
    // With CONTENT set, two tables at 1 and one at 2, this reads: the primary header says CONTENT
    // = 'OIFITS2'; 2 tables declare OI_REVN 1, 1 table declares OI_REVN 2.
    std::string message;
    if (oifits2)
      message = "the primary header says CONTENT = 'OIFITS2'; ";
    message +=
        plural(declared[1], "table declares", "tables declare") + " OI_REVN 1";
    if (declared[2] > 0)
      message += ", " +
                 plural(declared[2], "table declares", "tables declare") +
                 " OI_REVN 2";
    ctx.out.add(Rule::RevisionMixed, nullptr, message);
  }

  // A table without a usable OI_REVN is checked against the file's
  // revision (the kinds of revision 2 have only OI_REVN 1).
  std::map<std::string, long> beyond;
  // Needs ctx.revision, so it cannot be folded into the collecting loop. The reference matters,
  // since the revision chosen here is written back for the checks at the end.
  for (Table &t : ctx.tables) {
    const Hdu &hdu = *t.hdu;
    if (t.revn == 0) {
      // An OI_REVN that is not an integer is keyword.type's.
      if (hdu.hasRevn)
        ctx.out.add(Rule::TableRevision, &hdu,
                    "OI_REVN = " + std::to_string(hdu.revn) + ": " +
                        t.kind->extname + " is defined at OI_REVN " +
                        (t.kind->latest == 1 ? "1 only" : "1 and 2"),
                    nullptr, "OI_REVN");
      t.revn = t.kind->latest == 1 ? 1 : ctx.revision == 2 ? 2 : 1;
    }
    // Counted by kind so that several tables of one kind give one finding with their number rather
    // than one each.
    if (t.kind->latest == 1 && ctx.revision == 1)
      ++beyond[t.kind->extname];
  }
  for (const auto &[extname, n] : beyond)
    ctx.out.add(
        Rule::KindBeyondRevision, nullptr,
        plural(n, (extname + " table").c_str(), (extname + " tables").c_str()) +
            " in a revision-1 file");

  // Which kinds are there.
  long ntarget = 0, nwave = 0, narray = 0, ndata = 0;
  // Each comparison adds 0 or 1. OI_INSPOL is left out of the data tables, so a file with nothing
  // else to offer still counts as having no data.
  for (const Table &t : ctx.tables) {
    const std::string name = t.kind->extname;
    ntarget += name == "OI_TARGET";
    nwave += name == "OI_WAVELENGTH";
    narray += name == "OI_ARRAY";
    ndata += t.kind->data && name != "OI_INSPOL";
  }
  ctx.ntargetTables = static_cast<int>(ntarget);
  if (ntarget != 1)
    ctx.out.add(Rule::TargetCount, nullptr,
                ntarget == 0
                    ? std::string("no OI_TARGET table")
                    : std::to_string(ntarget) +
                          " OI_TARGET tables; the standard allows one");
  if (nwave == 0)
    ctx.out.add(Rule::WavelengthMissing, nullptr, "no OI_WAVELENGTH table");
  // OI_ARRAY is asked for only in a revision-2 file; a revision-1 file may do without it.
  if (narray == 0 && ctx.revision == 2)
    ctx.out.add(Rule::ArrayMissing, nullptr, "no OI_ARRAY table");
  if (ndata == 0)
    ctx.out.add(Rule::DataMissing, nullptr,
                "no OI_VIS, OI_VIS2, OI_T3 or OI_FLUX table");

  // The primary header of a file of one revision only: a file that mixes
  // them (what a merge of both writes) has no one revision to judge its
  // primary header by, and the mixing is its finding.
  if (ctx.revision == 2 && !ctx.mixed)
    check_primary(ctx, primary);

  // Comes last because every rule below is chosen by t.revn, which is settled for all tables only
  // now.
  for (const Table &t : ctx.tables) {
    check_table_keywords(ctx, t);
    check_table_columns(ctx, t);
    check_conditionals(ctx, t);
  }
}

} // namespace tolvane::check
