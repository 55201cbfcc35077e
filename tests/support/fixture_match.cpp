/*
 * Compares a record field by field with the fixture table it should have come from. Each overload
 * of table builds one Matcher, checks the revision, keywords and counts first, and returns false
 * there if any of them differ; the cells are compared after that. Loop limits come from the
 * record's own counts, so the getters index no further than the record says it holds, while the
 * expected values come from the fixture. The Matcher's failure count is shared by both stages and
 * decides the result.
 */
#include "fixture_match.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace matches {

namespace {

// Compares without regard to case, as FITS column names are matched; the casts to unsigned char
// keep toupper defined for bytes above 127.
bool same_name(const std::string &a, const char *b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  // Both names must end together: "MJD" against "MJD2" leaves the loop at i = 3 with a character
  // of b unread, so it is no match.
  return i == a.size() && b[i] == '\0';
}

// The first character that is not a digit, in upper case: "16A" gives 'A' and "E" gives 'E'. An
// empty format gives NUL, which stored handles like a double column.
char type_code(const std::string &tform) {
  for (char c : tform)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return '\0';
}

std::string rstrip(std::string s) {
  // For a string that is empty or all blanks the search returns npos, and npos + 1 wraps to 0, so
  // the whole string is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Keeps a reference to the fixture table, which must therefore outlive the Matcher, and counts the
// differences found so far.
class Matcher {
public:
  Matcher(const fixture::Table &t) : t_(t) {}

  // A missing column is recorded as a failure here, so callers just return when they get null.
  const fixture::Column *column(const char *name) {
    for (const fixture::Column &c : t_.cols)
      if (same_name(c.ttype, name))
        return &c;
    fail(std::string("the fixture has no column ") + name);
    return nullptr;
  }

  // The value the file holds in element e of row r, as its stored type
  // keeps it.
  double stored(const fixture::Column &c, long r, long e) const {
    double v = 0.0;
    // Cells the fixture leaves out count as 0.0, matching the zero bytes CFITSIO creates. With
    // numbers of two rows, element 0 of row index 2 is expected to be zero.
    if (r < static_cast<long>(c.numbers.size()) &&
        e < static_cast<long>(c.numbers[r].size()))
      v = c.numbers[r][e];
    switch (type_code(c.tform)) {
    case 'E':
      // The value goes through float and back to double: 0.1 becomes about 0.10000000149, which is
      // what a single-precision column can give back. Without this step a field of type double
      // would never match 0.1.
      return static_cast<float>(v);
    case 'L':
      return v != 0.0 ? 1.0 : 0.0;
    default:
      return v;
    }
  }

  // Compares nrows x count cells of one column; get(r, e) takes zero-based indexes and returns the
  // record's value, whose type also decides the type of the comparison.
  template <class T>
  void cells(const char *name, long nrows, long count, T get) {
    // Nothing is looked up when there are no cells, so an empty table passes even if the column is
    // absent, and get is not called on arrays that may be null.
    if (nrows == 0 || count == 0)
      return;
    const fixture::Column *c = column(name);
    if (c == nullptr)
      return;
    // The limit is tested between rows, so a row that has been started is compared to its end.
    for (long r = 0; r < nrows && failures_ < 10; ++r)
      for (long e = 0; e < count; ++e) {
        const auto actual = get(r, e);
        using Actual = std::decay_t<decltype(actual)>;
        // The expected value takes the type of the record's field, so an int field is compared as
        // int and a float field as float.
        const Actual expected = static_cast<Actual>(stored(*c, r, e));
        // NaN is unequal to itself, so a NaN on both sides is accepted explicitly; a NaN on one
        // side alone is a difference.
        const bool same =
            expected == actual || (expected != expected && actual != actual);
        if (!same) {
          char what[160];
          // Seventeen significant digits tell any two different doubles apart, and rows and
          // elements are printed from 1, as CFITSIO numbers them.
          std::snprintf(what, sizeof what,
                        "%s row %ld element %ld: expected %.17g, got %.17g",
                        name, r + 1, e + 1, static_cast<double>(expected),
                        static_cast<double>(actual));
          fail(what);
        }
      }
  }

  template <class T> void strings(const char *name, long nrows, T get) {
    if (nrows == 0)
      return;
    const fixture::Column *c = column(name);
    if (c == nullptr)
      return;
    for (long r = 0; r < nrows; ++r) {
      // Only the fixture's text loses its trailing blanks; blanks left at the end of the record's
      // text are reported as a difference. A row without an entry is expected to be empty.
      const std::string expected =
          r < static_cast<long>(c->strings.size()) ? rstrip(c->strings[r]) : "";
      const std::string actual = get(r);
      if (expected != actual)
        fail(std::string(name) + " row " + std::to_string(r + 1) +
             ": expected '" + expected + "', got '" + actual + "'");
    }
  }

  // A keyword the fixture lacks must read as an empty string, which is how a table without ARRNAME
  // is checked. A keyword whose value is not a string makes std::get throw.
  void text_key(const char *name, const char *actual) {
    const fixture::Keyword *k = keyword(name);
    const std::string expected =
        k ? rstrip(std::get<std::string>(k->value)) : std::string();
    if (expected != actual)
      fail(std::string(name) + ": expected '" + expected + "', got '" + actual +
           "'");
  }

  void real_key(const char *name, double actual) {
    const fixture::Keyword *k = keyword(name);
    if (k == nullptr) {
      fail(std::string("the fixture has no keyword ") + name);
      return;
    }
    // CFITSIO writes a double keyword with 15 significant digits.
    char text[40];
    std::snprintf(text, sizeof text, "%.15G", std::get<double>(k->value));
    // Parsing the text back gives the double the file really holds: 0.1 + 0.2 is printed as 0.3,
    // so 0.3 is expected and not 0.30000000000000004.
    const double expected = std::strtod(text, nullptr);
    if (expected != actual)
      fail(std::string(name) + ": expected " + text + ", got " +
           std::to_string(actual));
  }

  void revision(int actual) {
    // Without an OI_REVN keyword in the fixture, the record's revision must be -1.
    const fixture::Keyword *k = keyword("OI_REVN");
    const long long expected = k ? std::get<long long>(k->value) : -1;
    if (expected != actual)
      fail("OI_REVN: expected " + std::to_string(expected) + ", got " +
           std::to_string(actual));
  }

  void count(const char *what, long expected, long actual) {
    if (expected != actual)
      fail(std::string(what) + ": expected " + std::to_string(expected) +
           ", got " + std::to_string(actual));
  }

  bool ok() const { return failures_ == 0; }

private:
  // Keyword names are compared exactly, unlike column names.
  const fixture::Keyword *keyword(const char *name) const {
    for (const fixture::Keyword &k : t_.keys)
      if (k.name == name)
        return &k;
    return nullptr;
  }

  void fail(const std::string &what) {
    // The first ten failures are printed, but the counter goes on rising, so ok stays false
    // however many are held back.
    if (failures_++ < 10)
      ADD_FAILURE() << t_.extname << ": " << what;
  }

  const fixture::Table &t_;
  int failures_ = 0;
};

// The channel count the file gives a data table: the repeat count of its
// first per-channel column.
long repeat_of(const fixture::Table &t, const char *name) {
  // atol stops at the type letter, so "4D" gives 4 and "0D" gives 0; a format without a leading
  // digit, such as "D", means one element.
  for (const fixture::Column &c : t.cols)
    if (same_name(c.ttype, name))
      return std::isdigit(static_cast<unsigned char>(c.tform[0]))
                 ? std::atol(c.tform.c_str())
                 : 1;
  // No valid channel count equals -1, so a missing column makes the nwave check fail before cells
  // are compared.
  return -1;
}

// The checks shared by the three data tables. The repeat count of the column called first stands
// for the channel count of the whole table.
template <class Table>
void data_header(Matcher &m, const fixture::Table &file, const Table &t,
                 const char *first) {
  m.revision(t.revision);
  m.text_key("DATE-OBS", t.date_obs);
  m.text_key("ARRNAME", t.arrname);
  m.text_key("INSNAME", t.insname);
  m.count("numrec", file.rows(), t.numrec);
  m.count("nwave", repeat_of(file, first), t.nwave);
}

template <class Table> void data_lead(Matcher &m, const Table &t) {
  const long n = t.numrec;
  m.cells("TARGET_ID", n, 1,
          [&](long r, long) { return t.record[r].target_id; });
  m.cells("TIME", n, 1, [&](long r, long) { return t.record[r].time; });
  m.cells("MJD", n, 1, [&](long r, long) { return t.record[r].mjd; });
  m.cells("INT_TIME", n, 1, [&](long r, long) { return t.record[r].int_time; });
}

// member is a pointer to a data member of the record type, so one template serves each per-channel
// field; the field is indexed by channel after it is picked from the record.
template <class Table, class Member>
void channels(Matcher &m, const Table &t, const char *name, Member member) {
  m.cells(name, t.numrec, t.nwave,
          [&](long r, long c) { return (t.record[r].*member)[c]; });
}

template <class Table, class Member>
void scalar(Matcher &m, const Table &t, const char *name, Member member) {
  m.cells(name, t.numrec, 1, [&](long r, long) { return t.record[r].*member; });
}

// n is the number of stations in one record: 2 for a baseline, 3 for a triangle.
template <class Table> void stations(Matcher &m, const Table &t, long n) {
  m.cells("STA_INDEX", t.numrec, n,
          [&](long r, long e) { return t.record[r].sta_index[e]; });
}

template <class Table> void flags(Matcher &m, const Table &t) {
  m.cells("FLAG", t.numrec, t.nwave, [&](long r, long c) {
    // stored turns a non-zero fixture value into 1, so a flag kept as anything but 0 or 1 is a
    // difference.
    return static_cast<int>(t.record[r].flag[c]);
  });
}

} // namespace

bool table(const fixture::Table &file, const oi_target &t) {
  Matcher m(file);
  m.revision(t.revision);
  m.count("ntarget", file.rows(), t.ntarget);
  // Stopping here avoids a run of cell failures that would merely follow from a wrong row count.
  if (!m.ok())
    return false;
  const long n = t.ntarget;
  const target *row = t.targ;
  m.cells("TARGET_ID", n, 1, [&](long r, long) { return row[r].target_id; });
  m.strings("TARGET", n, [&](long r) { return std::string(row[r].target); });
  m.cells("RAEP0", n, 1, [&](long r, long) { return row[r].raep0; });
  m.cells("DECEP0", n, 1, [&](long r, long) { return row[r].decep0; });
  m.cells("EQUINOX", n, 1, [&](long r, long) { return row[r].equinox; });
  m.cells("RA_ERR", n, 1, [&](long r, long) { return row[r].ra_err; });
  m.cells("DEC_ERR", n, 1, [&](long r, long) { return row[r].dec_err; });
  m.cells("SYSVEL", n, 1, [&](long r, long) { return row[r].sysvel; });
  m.strings("VELTYP", n, [&](long r) { return std::string(row[r].veltyp); });
  m.strings("VELDEF", n, [&](long r) { return std::string(row[r].veldef); });
  m.cells("PMRA", n, 1, [&](long r, long) { return row[r].pmra; });
  m.cells("PMDEC", n, 1, [&](long r, long) { return row[r].pmdec; });
  m.cells("PMRA_ERR", n, 1, [&](long r, long) { return row[r].pmra_err; });
  m.cells("PMDEC_ERR", n, 1, [&](long r, long) { return row[r].pmdec_err; });
  m.cells("PARALLAX", n, 1, [&](long r, long) { return row[r].parallax; });
  m.cells("PARA_ERR", n, 1, [&](long r, long) { return row[r].para_err; });
  m.strings("SPECTYP", n, [&](long r) { return std::string(row[r].spectyp); });
  return m.ok();
}

bool table(const fixture::Table &file, const oi_array &t) {
  Matcher m(file);
  m.revision(t.revision);
  m.text_key("ARRNAME", t.arrname);
  m.text_key("FRAME", t.frame);
  m.real_key("ARRAYX", t.arrayx);
  m.real_key("ARRAYY", t.arrayy);
  m.real_key("ARRAYZ", t.arrayz);
  m.count("nelement", file.rows(), t.nelement);
  if (!m.ok())
    return false;
  const long n = t.nelement;
  const element *e = t.elem;
  m.strings("TEL_NAME", n, [&](long r) { return std::string(e[r].tel_name); });
  m.strings("STA_NAME", n, [&](long r) { return std::string(e[r].sta_name); });
  m.cells("STA_INDEX", n, 1, [&](long r, long) { return e[r].sta_index; });
  m.cells("DIAMETER", n, 1, [&](long r, long) { return e[r].diameter; });
  // STAXYZ is one cell of three coordinates, hence the count of 3 where the other columns have 1.
  m.cells("STAXYZ", n, 3, [&](long r, long i) { return e[r].staxyz[i]; });
  return m.ok();
}

bool table(const fixture::Table &file, const oi_wavelength &t) {
  Matcher m(file);
  m.revision(t.revision);
  m.text_key("INSNAME", t.insname);
  // In this table a channel is a row, so nwave is compared with the row count and not with a
  // repeat count.
  m.count("nwave", file.rows(), t.nwave);
  if (!m.ok())
    return false;
  m.cells("EFF_WAVE", t.nwave, 1, [&](long r, long) { return t.eff_wave[r]; });
  m.cells("EFF_BAND", t.nwave, 1, [&](long r, long) { return t.eff_band[r]; });
  return m.ok();
}

bool table(const fixture::Table &file, const oi_vis &t) {
  Matcher m(file);
  // VISAMP gives the channel count; the other per-channel columns are then compared over that many
  // elements.
  data_header(m, file, t, "VISAMP");
  if (!m.ok())
    return false;
  data_lead(m, t);
  channels(m, t, "VISAMP", &oi_vis_record::visamp);
  channels(m, t, "VISAMPERR", &oi_vis_record::visamperr);
  channels(m, t, "VISPHI", &oi_vis_record::visphi);
  channels(m, t, "VISPHIERR", &oi_vis_record::visphierr);
  scalar(m, t, "UCOORD", &oi_vis_record::ucoord);
  scalar(m, t, "VCOORD", &oi_vis_record::vcoord);
  stations(m, t, 2);
  flags(m, t);
  return m.ok();
}

bool table(const fixture::Table &file, const oi_vis2 &t) {
  Matcher m(file);
  data_header(m, file, t, "VIS2DATA");
  if (!m.ok())
    return false;
  data_lead(m, t);
  channels(m, t, "VIS2DATA", &oi_vis2_record::vis2data);
  channels(m, t, "VIS2ERR", &oi_vis2_record::vis2err);
  scalar(m, t, "UCOORD", &oi_vis2_record::ucoord);
  scalar(m, t, "VCOORD", &oi_vis2_record::vcoord);
  stations(m, t, 2);
  flags(m, t);
  return m.ok();
}

bool table(const fixture::Table &file, const oi_t3 &t) {
  Matcher m(file);
  data_header(m, file, t, "T3AMP");
  if (!m.ok())
    return false;
  data_lead(m, t);
  channels(m, t, "T3AMP", &oi_t3_record::t3amp);
  channels(m, t, "T3AMPERR", &oi_t3_record::t3amperr);
  channels(m, t, "T3PHI", &oi_t3_record::t3phi);
  channels(m, t, "T3PHIERR", &oi_t3_record::t3phierr);
  scalar(m, t, "U1COORD", &oi_t3_record::u1coord);
  scalar(m, t, "V1COORD", &oi_t3_record::v1coord);
  scalar(m, t, "U2COORD", &oi_t3_record::u2coord);
  scalar(m, t, "V2COORD", &oi_t3_record::v2coord);
  // A closure triangle has three stations but two stored baselines, U1/V1 and U2/V2, since the
  // third follows from them.
  stations(m, t, 3);
  flags(m, t);
  return m.ok();
}

} // namespace matches
