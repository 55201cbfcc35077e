/*
 * Decides which rows of different inputs are the same observed target and reports the cases that
 * look doubtful. Each row's name is reduced to a key and its position is precessed to J2000 and
 * turned into a unit vector. The row is then matched by position within a tolerance or by key, and
 * a known alias group overrides either. A row that finds no target becomes a new one, entered in
 * the key map, the alias group map and a grid of cells that later rows search. Rows must therefore
 * be added one after another, and their order matters, since the first row of a target is what
 * later ones are compared with. The alias groups are parsed beforehand and are fixed once the
 * matcher is constructed.
 */
#include "merge/target_identity.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace tolvane::identity {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr double kArcsec = kDegree / 3600.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest size_t, which cannot be an index into a vector, so it can stand for "no target".
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The IAU abbreviations of the 88 constellations, lower case: a Bayer
// letter is read as one only when one of these follows it.
constexpr std::string_view kConstellations[] = {
    "and", "ant", "aps", "aqr", "aql", "ara", "ari", "aur", "boo", "cae",
    "cam", "cnc", "cvn", "cma", "cmi", "cap", "car", "cas", "cen", "cep",
    "cet", "cha", "cir", "col", "com", "cra", "crb", "crv", "crt", "cru",
    "cyg", "del", "dor", "dra", "equ", "eri", "for", "gem", "gru", "her",
    "hor", "hya", "hyi", "ind", "lac", "leo", "lmi", "lep", "lib", "lup",
    "lyn", "lyr", "men", "mic", "mon", "mus", "nor", "oct", "oph", "ori",
    "pav", "peg", "per", "phe", "pic", "psa", "psc", "pup", "pyx", "ret",
    "sge", "sgr", "sco", "scl", "sct", "ser", "sex", "tau", "tel", "tra",
    "tri", "tuc", "uma", "umi", "vel", "vir", "vol", "vul"};
// The array takes its size from the list, so a dropped entry, or a missing comma that glues two
// strings together, stops the build here.
static_assert(std::size(kConstellations) == 88);

// Each spelling of a Greek letter, with the abbreviation catalogues use for
// it, which is what the key holds.
struct GreekSpelling {
  std::string_view spelling, letter;
};
constexpr GreekSpelling kGreek[] = {
    {"alpha", "alf"}, {"alp", "alf"},     {"alf", "alf"},     {"beta", "bet"},
    {"bet", "bet"},   {"gamma", "gam"},   {"gam", "gam"},     {"delta", "del"},
    {"del", "del"},   {"epsilon", "eps"}, {"eps", "eps"},     {"zeta", "zet"},
    {"zet", "zet"},   {"eta", "eta"},     {"theta", "tet"},   {"the", "tet"},
    {"tet", "tet"},   {"iota", "iot"},    {"iot", "iot"},     {"kappa", "kap"},
    {"kap", "kap"},   {"lambda", "lam"},  {"lam", "lam"},     {"mu", "mu"},
    {"mu.", "mu"},    {"nu", "nu"},       {"nu.", "nu"},      {"xi", "ksi"},
    {"xi.", "ksi"},   {"ksi", "ksi"},     {"omicron", "omi"}, {"omi", "omi"},
    {"pi", "pi"},     {"pi.", "pi"},      {"rho", "rho"},     {"sigma", "sig"},
    {"sig", "sig"},   {"tau", "tau"},     {"upsilon", "ups"}, {"ups", "ups"},
    {"phi", "phi"},   {"chi", "khi"},     {"khi", "khi"},     {"psi", "psi"},
    {"omega", "ome"}, {"ome", "ome"}};

// Catalogues whose designation is the prefix and one integer.
constexpr std::string_view kNumbered[] = {"hd",  "hip", "hr",
                                          "hic", "sao", "gj"};

// Plain ASCII comparison: std::isdigit is undefined for negative char values, which bytes above
// 0x7f can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// The digits without leading zeros ("0" stays).
std::string_view strip_zeros(std::string_view digits) {
  std::size_t i = 0;
  // Stops one short of the end so that the last digit survives: "000" gives "0", "0307" gives
  // "307", and an empty view stays empty.
  while (i + 1 < digits.size() && digits[i] == '0')
    ++i;
  return digits.substr(i);
}

bool is_constellation(std::string_view word) {
  return std::find(std::begin(kConstellations), std::end(kConstellations),
                   word) != std::end(kConstellations);
}

// The catalogue abbreviation of a Greek letter word with an optional number
// ("theta1" -> "tet1"), or an empty string when the word is none.
std::string greek_letter(std::string_view word) {
  // Split off the trailing digits first, so that the rest must equal a spelling in full: "mu.01"
  // splits into "mu." and "01" and becomes "mu1", while "alphard" matches nothing.
  std::size_t d = word.size();
  while (d > 0 && is_digit(word[d - 1]))
    --d;
  const std::string_view letters = word.substr(0, d);
  for (const GreekSpelling &g : kGreek)
    if (letters == g.spelling) {
      std::string out(g.letter);
      if (d < word.size())
        out += strip_zeros(word.substr(d));
      return out;
    }
  return {};
}

// Zone and number of a BD, CD or CPD designation, "bd+2/3456", from the
// words after the prefix; empty when the words do not make one. The words
// are consumed from *pNext on success.
std::string zone_designation(std::string_view prefix,
                             const std::vector<std::string> &words,
                             std::size_t *pNext) {
  std::size_t i = *pNext;
  // Both a zone word and a number word are needed; adding to i rather than subtracting from the
  // size avoids wrapping round when words is empty.
  if (i + 1 >= words.size())
    return {};
  const std::string &zone = words[i];
  // The sign is required, since it tells zone +0 from zone -0 and a zone from a plain number. At
  // least two characters guarantee a digit after it.
  if (zone.size() < 2 || (zone[0] != '+' && zone[0] != '-') ||
      !all_digits(std::string_view(zone).substr(1)))
    return {};
  const std::string_view number = words[i + 1];
  std::size_t d = 0;
  // Only the leading digits are the number; what follows, such as a component letter, is kept as
  // it stands at the end.
  while (d < number.size() && is_digit(number[d]))
    ++d;
  if (d == 0)
    return {};
  std::string out(prefix);
  out += zone[0];
  out += strip_zeros(std::string_view(zone).substr(1));
  // The slash keeps zone and number apart once the words are joined: without it "+2 3456" and "+23
  // 456" would both become "+23456".
  out += '/';
  out += strip_zeros(number.substr(0, d));
  out += number.substr(d);
  *pNext = i + 2;
  return out;
}

// Right ascension and declination in degrees to a point on the unit sphere. Working on vectors
// spares the callers the wrap at 0/360 degrees and the crowding of right ascension near the poles.
void unit_vector(double ra_deg, double dec_deg, double v[3]) {
  const double ra = ra_deg * kDegree, dec = dec_deg * kDegree;
  v[0] = std::cos(dec) * std::cos(ra);
  v[1] = std::cos(dec) * std::sin(ra);
  v[2] = std::sin(dec);
}

// Angle between unit vectors, in arcsec.
double angle_arcsec(const double u[3], const double v[3]) {
  const double cx = u[1] * v[2] - u[2] * v[1];
  const double cy = u[2] * v[0] - u[0] * v[2];
  const double cz = u[0] * v[1] - u[1] * v[0];
  const double dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  // atan2 of the cross product's length and the dot product stays accurate for tiny angles and
  // near 180 degrees, where acos of the dot product would lose most of its digits. The result lies
  // between 0 and 648000.
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot) / kArcsec;
}

// EQUINOX as a Julian epoch: before 1984 it is Besselian (FITS).
double julian_epoch(double year) {
  if (year >= 1984.0)
    return year;
  // The Besselian year goes through its Julian date: 1950.0 is JD 2433282.4235, which is Julian
  // epoch 1949.99979.
  const double jd = 2415020.31352 + (year - 1900.0) * 365.242198781;
  return 2000.0 + (jd - 2451545.0) / 365.25;
}

// The span of years precess accepts. NaN fails both comparisons and so is refused as well.
bool usable_year(double year) { return year >= 1000.0 && year <= 3000.0; }

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer results are cut at 511 characters; vsnprintf still ends them with a NUL.
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// Dividing degrees by this gives milliarcseconds: 0.001 degrees are 3600 mas.
constexpr double kMas = 1.0 / 3.6e6; // in degrees

// A value in degrees (or deg/yr) as milliarcseconds, for messages.
std::string in_mas(double value) {
  return std::isfinite(value) ? format("%.3f", value / kMas) : "undefined";
}

} // namespace

// ---- Names --------------------------------------------------------------

std::string fits_string(std::string_view name) {
  // In a FITS character field a NUL ends the string early, so whatever follows it does not count.
  const std::size_t nul = name.find('\0');
  if (nul != std::string_view::npos)
    name = name.substr(0, nul);
  std::size_t end = name.size();
  // Trailing blanks are padding, leading ones are part of the value; hence only the end is
  // trimmed.
  while (end > 0 && name[end - 1] == ' ')
    --end;
  return std::string(name.substr(0, end));
}

// Builds the key in stages that depend on their order: split into lower-case words, drop a leading
// star marker, recognise a zone designation or else a Bayer letter in the first word left, join
// everything without spaces, and last strip zeros from a numbered catalogue's number. "HD 048915"
// and "hd48915" both give "hd48915"; "* alpha Cen" gives "alfcen".
std::string normalise_target_name(std::string_view name) {
  const std::string exact = exact_target_name(name);
  // Starting with one empty word keeps words.back() valid, and a new word is opened only after a
  // non-empty one, so runs of separators add nothing. The empty word left by a trailing separator
  // is removed after the loop, and a blank name ends with no words and an empty key.
  std::vector<std::string> words(1);
  for (char c : exact) {
    if (c == ' ' || c == '\t' || c == '_') {
      if (!words.back().empty())
        words.emplace_back();
    } else {
      // Only ASCII letters are folded, independent of the locale; other bytes pass through
      // unchanged.
      words.back() += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  if (words.back().empty())
    words.pop_back();

  std::size_t i = 0;
  // The prefix word, written apart or glued to what follows.
  if (i < words.size()) {
    std::string &w = words[i];
    std::size_t prefix = 0;
    // The two-character markers are tried before the single "*", which would otherwise match "**"
    // and leave a star behind.
    if (w.rfind("v*", 0) == 0)
      prefix = 2;
    else if (w.rfind("**", 0) == 0)
      prefix = 2;
    else if (w.rfind("*", 0) == 0)
      prefix = 1;
    if (prefix > 0) {
      // A glued marker is cut off the word, one standing apart is skipped. A marker that is the
      // whole name stays, so that the key does not become empty.
      if (prefix < w.size())
        w.erase(0, prefix);
      else if (words.size() > 1)
        ++i;
    }
  }

  std::string key;
  if (i < words.size()) {
    std::string &w = words[i];
    std::string designation;
    std::size_t next = i + 1;
    // "BD+20 307" is two words; "BD +20 307" three.
    for (std::string_view zoned : {"bd", "cd", "cpd"}) {
      if (w == zoned) {
        designation = zone_designation(zoned, words, &next);
      } else if (w.size() > zoned.size() && w.rfind(zoned, 0) == 0 &&
                 (w[zoned.size()] == '+' || w[zoned.size()] == '-')) {
        // The glued form is put into the shape zone_designation expects: "bd+20", "307" becomes
        // "+20", "307", giving "bd+20/307".
        std::vector<std::string> split = {w.substr(zoned.size())};
        split.insert(split.end(), words.begin() + static_cast<long>(i) + 1,
                     words.end());
        std::size_t at = 0;
        designation = zone_designation(zoned, split, &at);
        // The first word of split is still part of words[i], so the count consumed carries over
        // directly: two words used means going on at i + 2.
        next = i + at;
      }
      if (!designation.empty())
        break;
    }
    if (designation.empty()) {
      // A Bayer letter, its number maybe a word of its own.
      std::string letter = greek_letter(w);
      std::size_t after = i + 1;
      // A number in its own word joins the letter only if the letter has none yet and a
      // constellation follows: "theta 1 Ori" gives "tet1" and then "tet1ori", the same as "theta1
      // Ori".
      if (!letter.empty() && !is_digit(letter.back()) &&
          after + 1 < words.size() && all_digits(words[after]) &&
          is_constellation(words[after + 1])) {
        letter += strip_zeros(words[after]);
        ++after;
      }
      // Without a constellation behind it the word is left as written, so an ordinary name that
      // happens to be spelled like a Greek letter is not rewritten.
      if (!letter.empty() && after < words.size() &&
          is_constellation(words[after])) {
        designation = letter;
        // Go on at the constellation, not past it, since the joining loop still has to append it.
        next = after;
      }
    }
    if (!designation.empty()) {
      key = designation;
      i = next;
    }
  }
  // The remaining words are joined without separators, which makes "HD 1234" and "HD1234" equal.
  for (; i < words.size(); ++i)
    key += words[i];

  for (std::string_view prefix : kNumbered) {
    // A digit must follow the prefix directly, so a word that merely begins with the same letters
    // is not touched.
    if (key.size() > prefix.size() && key.rfind(prefix, 0) == 0 &&
        is_digit(key[prefix.size()])) {
      std::size_t end = prefix.size();
      while (end < key.size() && is_digit(key[end]))
        ++end;
      const std::string_view digits =
          std::string_view(key).substr(prefix.size(), end - prefix.size());
      // Only the digits after the prefix change; a suffix is kept, so "hd 0123b" gives "hd123b".
      key = std::string(prefix) + std::string(strip_zeros(digits)) +
            key.substr(end);
      break;
    }
  }
  return key;
}

// ---- Positions ----------------------------------------------------------

double separation_arcsec(double ra1_deg, double dec1_deg, double ra2_deg,
                         double dec2_deg) {
  // A missing coordinate gives NaN, which compares false with every limit a caller may test.
  if (!std::isfinite(ra1_deg) || !std::isfinite(dec1_deg) ||
      !std::isfinite(ra2_deg) || !std::isfinite(dec2_deg))
    return kNaN;
  double u[3], v[3];
  unit_vector(ra1_deg, dec1_deg, u);
  unit_vector(ra2_deg, dec2_deg, v);
  return angle_arcsec(u, v);
}

// Moves a position between equinoxes in place, by three rotation angles. On false, for a value
// that is not finite or a year out of range, both coordinates are left as they were; on true the
// right ascension is in [0, 360) unless the two epochs were equal.
bool precess(double &ra_deg, double &dec_deg, double from_year,
             double to_year) {
  if (!std::isfinite(ra_deg) || !std::isfinite(dec_deg) ||
      !usable_year(from_year) || !usable_year(to_year))
    return false;
  const double from = julian_epoch(from_year), to = julian_epoch(to_year);
  // Equal epochs return the input untouched, free of rounding. This is the usual case of a J2000
  // row.
  if (from == to)
    return true;
  // Lieske et al. (1977): T from J2000 to the starting epoch, t the
  // interval, both in Julian centuries; angles in arcsec.
  const double T = (from - 2000.0) / 100.0, t = (to - from) / 100.0;
  const double w = 2306.2181 + 1.39656 * T - 0.000139 * T * T;
  const double zeta =
      (w * t + (0.30188 - 0.000344 * T) * t * t + 0.017998 * t * t * t) *
      kArcsec;
  const double z =
      (w * t + (1.09468 + 0.000066 * T) * t * t + 0.018203 * t * t * t) *
      kArcsec;
  const double theta =
      ((2004.3109 - 0.85330 * T - 0.000217 * T * T) * t -
       (0.42665 + 0.000217 * T) * t * t - 0.041833 * t * t * t) *
      kArcsec;
  // Both angles are read before either output is written, since the two results each need the two
  // originals.
  const double ra0 = ra_deg * kDegree, dec0 = dec_deg * kDegree;
  const double a = std::cos(dec0) * std::sin(ra0 + zeta);
  const double b = std::cos(theta) * std::cos(dec0) * std::cos(ra0 + zeta) -
                   std::sin(theta) * std::sin(dec0);
  const double c = std::sin(theta) * std::cos(dec0) * std::cos(ra0 + zeta) +
                   std::cos(theta) * std::sin(dec0);
  double ra = (std::atan2(a, b) + z) / kDegree;
  // fmod keeps the sign of its argument, so -10 stays -10 and needs the extra turn to become 350.
  ra = std::fmod(ra, 360.0);
  if (ra < 0)
    ra += 360.0;
  // atan2 rather than asin keeps the declination exact near the poles.
  dec_deg = std::atan2(c, std::hypot(a, b)) / kDegree;
  ra_deg = ra;
  return true;
}

// ---- Aliases ------------------------------------------------------------

bool parse_alias_file(std::string_view text, AliasGroups *pAliases,
                      std::string *pError) {
  // First every line is read and checked, then lines are joined into groups. *pAliases is written
  // only at the very end, so a failed parse leaves it unchanged; an empty text succeeds with no
  // groups.
  std::vector<std::vector<std::string>> lines;
  std::size_t lineNumber = 0;
  auto fail = [&](const std::string &what) {
    *pError = "line " + std::to_string(lineNumber) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline has eol at npos: it is taken whole and the text becomes empty,
    // which ends the loop.
    text = eol == std::string_view::npos ? std::string_view()
                                         : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // The comment is cut before the control character check, so only the part that counts is
    // checked. Without a '#', find returns npos and the line stays whole.
    line = line.substr(0, line.find('#'));
    for (char c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return fail("control character in the line");
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      continue;
    std::vector<std::string> names;
    for (;;) {
      const std::size_t eq = line.find('=');
      std::string_view name = line.substr(0, eq);
      const std::size_t first = name.find_first_not_of(" \t");
      // Blank text on either side of a '=' is an error, which also catches "A = = B" and a
      // trailing '='.
      if (first == std::string_view::npos)
        return fail(names.empty() ? "empty name before '='"
                                  : "empty name after '='");
      name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
      names.emplace_back(name);
      if (eq == std::string_view::npos)
        break;
      line = line.substr(eq + 1);
    }
    if (names.size() < 2)
      return fail("expected NAME = OTHER NAME, found no '='");
    lines.push_back(std::move(names));
  }

  // Lines that share a name are one group.
  std::vector<std::size_t> parent(lines.size());
  std::iota(parent.begin(), parent.end(), 0);
  // Follows the parents to the group's representative, shortening the path on the way so that
  // later calls are quicker.
  auto root = [&](std::size_t g) {
    while (parent[g] != g)
      g = parent[g] = parent[parent[g]];
    return g;
  };
  std::unordered_map<std::string, std::size_t> lineOfName;
  for (std::size_t g = 0; g < lines.size(); ++g)
    for (const std::string &name : lines[g]) {
      auto [it, fresh] = lineOfName.emplace(name, g);
      // Joining the roots rather than the lines carries whole groups along. With "A = B", "C = D"
      // and "B = C", the third line first joins the first line's group, then ties both to the
      // second.
      if (!fresh)
        parent[root(g)] = root(it->second);
    }
  AliasGroups result;
  std::unordered_map<std::size_t, std::size_t> groupOfRoot;
  std::unordered_map<std::string, bool> seen;
  // Needs all joins done, since a later line can still change a root. Groups come in the order of
  // their first line, and names in the order they first appear, each once: the three lines above
  // give one group A, B, C, D.
  for (std::size_t g = 0; g < lines.size(); ++g) {
    auto [it, fresh] = groupOfRoot.emplace(root(g), result.groups.size());
    if (fresh)
      result.groups.emplace_back();
    for (std::string &name : lines[g])
      if (seen.emplace(name, true).second)
        result.groups[it->second].push_back(std::move(name));
  }
  *pAliases = std::move(result);
  return true;
}

bool read_alias_file(const std::string &path, AliasGroups *pAliases,
                     std::string *pError) {
  std::string text;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  bool ok = file != nullptr;
  while (ok) {
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, n);
    // A short read means end of file or an error, and ferror tells which. A file of exactly 4096
    // bytes takes a second read of zero bytes.
    if (n < sizeof buffer) {
      ok = !std::ferror(file);
      break;
    }
  }
  // Saved before fclose, which may itself change errno.
  const int error = errno;
  if (file != nullptr)
    std::fclose(file);
  if (!ok) {
    *pError = path + ": " + std::strerror(error);
    return false;
  }
  if (!parse_alias_file(text, pAliases, pError)) {
    *pError = path + ": " + *pError;
    return false;
  }
  return true;
}

// ---- Matching -----------------------------------------------------------

const char *rule_word(MatchedBy by) {
  switch (by) {
  case MatchedBy::exact:
    return "exact";
  case MatchedBy::name:
    return "name";
  case MatchedBy::position:
    return "position";
  case MatchedBy::alias:
    return "alias";
  }
  // Reached only for a value outside the enumerators.
  return "name";
}

// *pOptions is written only when the text is accepted. A plain "position" means a tolerance of 1
// arcsec, while "exact" and "name" leave the tolerance already there.
bool parse_match_rule(std::string_view text, MatchOptions *pOptions,
                      std::string *pError) {
  if (text == "exact" || text == "name") {
    pOptions->rule = text == "exact" ? Rule::exact : Rule::name;
    return true;
  }
  constexpr std::string_view kPosition = "position";
  // The character after the word must be ':', so "positional" is refused as an unknown rule rather
  // than read as a bad number.
  if (text.rfind(kPosition, 0) != 0 ||
      (text.size() > kPosition.size() && text[kPosition.size()] != ':')) {
    *pError = "unknown target rule '" + std::string(text) +
              "' (exact, name, position or position:ARCSEC)";
    return false;
  }
  double tolerance = 1.0;
  if (text.size() > kPosition.size()) {
    const std::string number(text.substr(kPosition.size() + 1));
    char *end = nullptr;
    tolerance = number.empty() ? kNaN : std::strtod(number.c_str(), &end);
    // The empty case is tested first because end is still null then. *end must be the terminator,
    // so "2x" is refused; the upper limit of 648000 arcsec is 180 degrees.
    if (number.empty() || *end != '\0' || !std::isfinite(tolerance) ||
        tolerance <= 0 || tolerance > 648000.0) {
      *pError = "position tolerance '" + number +
                "' is not a number of arcsec in (0, 648000]";
      return false;
    }
  }
  pOptions->rule = Rule::position;
  pOptions->position_tolerance_arcsec = tolerance;
  return true;
}

std::size_t TargetMatcher::CellHash::operator()(const Cell &c) const {
  std::size_t h = std::hash<long long>()(c.i);
  h = h * 1000003u ^ std::hash<long long>()(c.j);
  return h * 1000003u ^ std::hash<long long>()(c.k);
}

// Throws std::invalid_argument on a tolerance that is not finite or is out of range, before
// anything is derived from it. Zero is allowed only for the proper motion and parallax tolerances,
// where it means any difference counts.
TargetMatcher::TargetMatcher(MatchOptions options)
    : options_(std::move(options)) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  auto non_negative = [](double v) { return std::isfinite(v) && v >= 0; };
  if (!positive(options_.position_tolerance_arcsec) ||
      !positive(options_.conflict_arcsec) ||
      !non_negative(options_.proper_motion_tolerance_deg_per_yr) ||
      !non_negative(options_.parallax_tolerance_deg))
    throw std::invalid_argument("target matching tolerance out of range");
  // A cell as wide as the chord of the widest search radius: whatever lies
  // within it lies in the 27 cells around the query.
  const double radius =
      std::min(180.0 * 3600.0, std::max(options_.position_tolerance_arcsec,
                                        options_.conflict_arcsec)) *
      kArcsec;
  // Points within the radius differ by at most the chord in each coordinate, hence by at most one
  // cell. For 1 arcsec the cell is about 4.85e-6 wide. The lower bound keeps cell numbers within
  // about 1e9, well inside long long; the cap at 180 degrees above keeps the sine from falling
  // again.
  cellSize_ = std::max(2.0 * std::sin(radius / 2.0), 1e-9);

  // Aliases group by the rule's key, which may join groups further.
  const auto &groups = options_.aliases.groups;
  std::vector<std::size_t> parent(groups.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::size_t g) {
    while (parent[g] != g)
      g = parent[g] = parent[parent[g]];
    return g;
  };
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const std::string &name : groups[g]) {
      // Two spellings that the alias file kept apart can share a key: "HD 048915 = A" and "HD48915
      // = B" become one group under the name and position rules, but stay two under exact.
      auto [it, fresh] = first.emplace(key(name), g);
      if (!fresh)
        parent[root(g)] = root(it->second);
    }
  // Roots are stored only after every join, so that each key of a group leads to the same number.
  for (auto &[k, g] : first)
    groupOfKey_.emplace(k, root(g));
}

std::string TargetMatcher::key(std::string_view name) const {
  return options_.rule == Rule::exact ? exact_target_name(name)
                                      : normalise_target_name(name);
}

std::string TargetMatcher::label(int input) const {
  if (input >= 0 &&
      static_cast<std::size_t>(input) < options_.input_labels.size())
    return options_.input_labels[static_cast<std::size_t>(input)];
  // Inputs count from 0 in the code and from 1 in messages; widening first keeps the addition from
  // overflowing.
  return "input " + std::to_string(static_cast<long long>(input) + 1);
}

std::string TargetMatcher::describe(const TargetRow &row) const {
  return "'" + exact_target_name(row.name) + "' (TARGET_ID " +
         std::to_string(row.target_id) + ") of " + label(row.input);
}

TargetMatcher::Cell TargetMatcher::cell_of(double x, double y, double z) const {
  // floor rather than a plain cast, which would round towards zero and make the cell around zero
  // twice as wide.
  return {static_cast<long long>(std::floor(x / cellSize_)),
          static_cast<long long>(std::floor(y / cellSize_)),
          static_cast<long long>(std::floor(z / cellSize_))};
}

// Finds the closest placed target within radius_arcsec, inclusive, or kNone with a separation of
// 0. The radius must not exceed the larger of the two that cellSize_ was made from, or targets
// beyond the neighbouring cells are missed. With skipInput at 0 or above, targets that already
// have a row from that input are passed over.
std::size_t TargetMatcher::nearest(double x, double y, double z,
                                   double radius_arcsec, double *pSeparation,
                                   int skipInput) const {
  const Cell centre = cell_of(x, y, z);
  const double u[3] = {x, y, z};
  std::size_t best = kNone;
  double bestSeparation = 0;
  for (long long di = -1; di <= 1; ++di)
    for (long long dj = -1; dj <= 1; ++dj)
      for (long long dk = -1; dk <= 1; ++dk) {
        auto it = grid_.find({centre.i + di, centre.j + dj, centre.k + dk});
        if (it == grid_.end())
          continue;
        for (std::size_t t : it->second) {
          const Target &target = targets_[t];
          // binary_search needs the inputs sorted, which add() keeps up when it inserts one.
          if (skipInput >= 0 &&
              std::binary_search(target.inputs.begin(), target.inputs.end(),
                                 skipInput))
            continue;
          const double v[3] = {target.x, target.y, target.z};
          const double separation = angle_arcsec(u, v);
          if (separation > radius_arcsec)
            continue;
          // On equal separation the older target wins, so the answer does not depend on the order
          // in which cells are visited.
          if (best == kNone || separation < bestSeparation ||
              (separation == bestSeparation && t < best)) {
            best = t;
            bestSeparation = separation;
          }
        }
      }
  *pSeparation = bestSeparation;
  return best;
}

// Compares a joining row with the target's first row and records differences without undoing the
// match. Both proper motion components share one conflict, parallax has its own.
void TargetMatcher::check_values(const TargetRow &row, std::size_t t) {
  const TargetRow &first = targets_[t].first;
  auto differ = [](double a, double b, double tolerance) {
    // A value missing on either side is no disagreement, and a difference equal to the tolerance
    // still passes.
    return std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) > tolerance;
  };
  // An input is listed once even when both rows come from it.
  std::vector<int> inputs = {first.input};
  if (row.input != first.input)
    inputs.push_back(row.input);
  const double pmTolerance = options_.proper_motion_tolerance_deg_per_yr;
  if (differ(row.pmra, first.pmra, pmTolerance) ||
      differ(row.pmdec, first.pmdec, pmTolerance))
    conflicts_.push_back(
        {"proper-motion",
         describe(row) + " is one target with " + describe(first) +
             " but their proper motions differ: PMRA " + in_mas(row.pmra) +
             " and " + in_mas(first.pmra) + " mas/yr, PMDEC " +
             in_mas(row.pmdec) + " and " + in_mas(first.pmdec) +
             " mas/yr; the first row's are kept",
         inputs, describe(first)});
  if (differ(row.parallax, first.parallax, options_.parallax_tolerance_deg))
    conflicts_.push_back(
        {"parallax",
         describe(row) + " is one target with " + describe(first) +
             " but their parallaxes differ: " + in_mas(row.parallax) + " and " +
             in_mas(first.parallax) + " mas; the first row's is kept",
         inputs, describe(first)});
}

Placement TargetMatcher::add(const TargetRow &row) {
  double ra = row.raep0, dec = row.decep0;
  // A row without an equinox is taken as J2000, for which precess changes nothing.
  const double equinox = std::isfinite(row.equinox) ? row.equinox : 2000.0;
  // precess comes last because it alters ra and dec, and only a row that passed the other checks
  // may reach it. An unplaced row is still matched by name or alias.
  const bool placed = std::isfinite(ra) && std::isfinite(dec) &&
                      std::fabs(dec) <= 90.0 &&
                      precess(ra, dec, equinox, 2000.0);
  double v[3] = {0, 0, 0};
  if (placed)
    unit_vector(ra, dec, v);
  const std::string k = key(row.name);
  const bool byPosition = options_.rule == Rule::position;
  const MatchedBy ruleWord =
      options_.rule == Rule::exact ? MatchedBy::exact : MatchedBy::name;

  // The target the rule alone would choose.
  std::size_t t = kNone;
  MatchedBy by = ruleWord;
  double ignored = 0;
  if (byPosition && placed)
    t = nearest(v[0], v[1], v[2], options_.position_tolerance_arcsec, &ignored,
                -1);
  if (t != kNone) {
    by = MatchedBy::position;
  } else {
    // By name; under position only where a position is missing.
    auto it = byKey_.find(k);
    // Under the position rule a shared name joins two rows only when one lacks a position; if both
    // have one and lie beyond the tolerance, they stay apart despite the name.
    if (it != byKey_.end() &&
        (!byPosition || !placed || !targets_[it->second].placed))
      t = it->second;
    else if (byPosition && placed)
      by = MatchedBy::position;
  }
  // Aliases come first.
  auto group = groupOfKey_.find(k);
  if (group != groupOfKey_.end()) {
    auto it = byGroup_.find(group->second);
    // When the alias leads to the target the rule already found, that rule stays as the recorded
    // reason.
    if (it != byGroup_.end() && it->second != t) {
      t = it->second;
      by = MatchedBy::alias;
    }
  }

  Placement placement;
  placement.separation_arcsec = kNaN;
  placement.by = by;
  if (t == kNone) {
    // The first row fixes the target's position and values; later rows add only their input to it.
    Target target;
    target.first = row;
    target.placed = placed;
    target.x = v[0];
    target.y = v[1];
    target.z = v[2];
    target.inputs = {row.input};
    // The index the target gets from push_back below, taken now for the grid and the maps.
    t = targets_.size();
    if (placed) {
      double separation = 0;
      // Searched before the new target enters the grid, or it would find itself at distance 0.
      // Targets that already have a row from this input are skipped, as one input listing two near
      // targets is no sign of an alias.
      const std::size_t close = nearest(
          v[0], v[1], v[2], options_.conflict_arcsec, &separation, row.input);
      if (close != kNone) {
        const TargetRow &other = targets_[close].first;
        conflicts_.push_back({"targets-close",
                              describe(row) +
                                  " is a target of its own but lies " +
                                  format("%.3f", separation) + " arcsec from " +
                                  describe(other) + ": a possible alias",
                              {other.input, row.input},
                              describe(other)});
      }
      auto same = byKey_.find(k);
      // Reports a name shared by two separate targets, unless that pair was just reported as
      // close, so that one pair does not give two conflicts.
      if (byPosition && same != byKey_.end() && targets_[same->second].placed &&
          same->second != close) {
        const Target &other = targets_[same->second];
        const double o[3] = {other.x, other.y, other.z};
        std::vector<int> inputs = {other.first.input};
        if (row.input != other.first.input)
          inputs.push_back(row.input);
        conflicts_.push_back({"target-apart",
                              describe(row) + " has the name of " +
                                  describe(other.first) + " but lies " +
                                  format("%.3f", angle_arcsec(v, o)) +
                                  " arcsec from it: kept as two targets",
                              inputs, describe(other.first)});
      }
    }
    targets_.push_back(std::move(target));
    if (placed)
      grid_[cell_of(v[0], v[1], v[2])].push_back(t);
    placement.created = true;
  } else {
    Target &target = targets_[t];
    if (placed && target.placed) {
      const double o[3] = {target.x, target.y, target.z};
      placement.separation_arcsec = angle_arcsec(v, o);
      // The match stands even so: a name, an alias or a wide position tolerance can join rows
      // farther apart than the conflict limit, and this only reports it.
      if (placement.separation_arcsec > options_.conflict_arcsec) {
        std::vector<int> inputs = {target.first.input};
        if (row.input != target.first.input)
          inputs.push_back(row.input);
        conflicts_.push_back({"target-apart",
                              describe(row) + " is one target with " +
                                  describe(target.first) + " by " +
                                  rule_word(by) + " but lies " +
                                  format("%.3f", placement.separation_arcsec) +
                                  " arcsec from it",
                              inputs, describe(target.first)});
      }
    }
    check_values(row, t);
    // Inserting at the lower bound keeps the inputs sorted and free of duplicates, as the binary
    // search in nearest() requires.
    auto at =
        std::lower_bound(target.inputs.begin(), target.inputs.end(), row.input);
    if (at == target.inputs.end() || *at != row.input)
      target.inputs.insert(at, row.input);
  }
  placement.target = t;
  // emplace keeps an existing entry, so a key stays with the first target that had it. A row
  // matched by position or alias adds its own key here too, and a later row of that name without a
  // position then finds the same target.
  byKey_.emplace(k, t);
  if (group != groupOfKey_.end())
    byGroup_.emplace(group->second, t);
  return placement;
}

} // namespace tolvane::identity
