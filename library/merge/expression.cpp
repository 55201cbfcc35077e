/*
 * Turns a typed condition into a name, an operator and a number, and finds near spellings for a
 * name that is unknown. parse_condition moves one position, at, through the text from left to
 * right; it fills the caller's Condition only once the whole text has parsed, and otherwise says
 * why in pWhy. close_names ranks its candidates by edit distance with case set aside.
 */
#include "merge/expression.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tolvane::lossless {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Counts the insertions, deletions and replacements that turn a into b, keeping one row of the
// usual table: before pass i, row[j] is the distance from the first i - 1 letters of a to the
// first j of b. VISAP and VISAMP are 1 apart.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since it is the diagonal neighbour of the next column.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

} // namespace

const char *compare_text(Compare op) {
  switch (op) {
  case Compare::Less:
    return "<";
  case Compare::LessEqual:
    return "<=";
  case Compare::Greater:
    return ">";
  case Compare::GreaterEqual:
    return ">=";
  case Compare::Equal:
    return "==";
  case Compare::NotEqual:
    return "!=";
  }
  return "?";
}

bool parse_condition(const std::string &text, Condition *pCondition,
                     std::string *pWhy) {
  const std::string shown = "'" + text + "'";
  std::size_t at = 0;
  while (at < text.size() && is_blank(text[at]))
    ++at;
  const std::size_t nameStart = at;
  if (at == text.size() ||
      !std::isalpha(static_cast<unsigned char>(text[at]))) {
    *pWhy = "--where " + shown + ": expected NAME OP NUMBER, beginning with "
            "a column name";
    return false;
  }
  while (at < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[at])) ||
          text[at] == '_' || text[at] == '-'))
    ++at;
  Condition c;
  c.name = upper(text.substr(nameStart, at - nameStart));
  // A name may not end in '-' (that is "A-1" read as A minus 1).
  while (!c.name.empty() && c.name.back() == '-') {
    // The dash goes back to the text, where it matches no operator, so "A- < 3" is refused.
    c.name.pop_back();
    --at;
  }
  while (at < text.size() && is_blank(text[at]))
    ++at;
  // The two-character operators come first: were "<" tried before "<=", "X <= 5" would leave "= 5"
  // to be read as the number.
  static const std::pair<const char *, Compare> kOps[] = {
      {"<=", Compare::LessEqual}, {">=", Compare::GreaterEqual},
      {"==", Compare::Equal},     {"!=", Compare::NotEqual},
      {"<", Compare::Less},       {">", Compare::Greater},
  };
  bool found = false;
  for (const auto &[word, op] : kOps) {
    const std::size_t n = std::char_traits<char>::length(word);
    if (text.compare(at, n, word) == 0) {
      c.op = op;
      at += n;
      found = true;
      break;
    }
  }
  if (!found) {
    *pWhy = "--where " + shown + ": expected one of < <= > >= == != after " +
            c.name;
    return false;
  }
  while (at < text.size() && is_blank(text[at]))
    ++at;
  const std::string number = text.substr(at);
  std::size_t end = number.size();
  while (end > 0 && is_blank(number[end - 1]))
    --end;
  const std::string digits = number.substr(0, end);
  char *stop = nullptr;
  errno = 0;
  const double value = digits.empty() ? 0 : std::strtod(digits.c_str(), &stop);
  // stop must reach the end, so "3 m" is refused; "1e999" becomes infinite and fails the finite
  // test.
  if (digits.empty() || stop != digits.c_str() + digits.size() ||
      !std::isfinite(value) ||
      // strtod reads "inf", "nan" and hexadecimal: a condition is on a
      // plain decimal number.
      digits.find_first_of("xXnN") != std::string::npos) {
    *pWhy = "--where " + shown + ": expected a finite number after " +
            std::string(compare_text(c.op));
    return false;
  }
  c.value = value;
  // Rebuilt with single blanks and the name in upper case, the number as typed: "vis2data<0.50"
  // becomes "VIS2DATA < 0.50".
  c.text = c.name + " " + compare_text(c.op) + " " + digits;
  *pCondition = std::move(c);
  return true;
}

std::vector<std::string> close_names(const std::string &name,
                                     const std::vector<std::string> &candidates,
                                     std::size_t most) {
  std::vector<std::pair<std::size_t, std::string>> scored;
  const std::string wanted = upper(name);
  for (const std::string &c : candidates) {
    const std::string other = upper(c);
    std::size_t score = edit_distance(wanted, other);
    // Containment counts as two edits: VIS against VISAMPERR is 6 apart but still offered. Under
    // three letters it would match too much.
    if (score > 2 && wanted.size() >= 3 &&
        (other.find(wanted) != std::string::npos ||
         wanted.find(other) != std::string::npos))
      score = 2;
    if (score <= 2)
      scored.emplace_back(score, c);
  }
  // Sorts by score, then by name. Equal names have equal scores, so duplicates end up side by side
  // for unique.
  std::sort(scored.begin(), scored.end());
  scored.erase(std::unique(scored.begin(), scored.end()), scored.end());
  std::vector<std::string> names;
  for (const auto &entry : scored)
    if (names.size() < most)
      names.push_back(entry.second);
  return names;
}

} // namespace tolvane::lossless
