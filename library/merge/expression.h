// The conditions of --where: NAME OP NUMBER, parsed once and tested on the
// values of every row.
#ifndef TOLVANE_LOSSLESS_EXPRESSION_H
#define TOLVANE_LOSSLESS_EXPRESSION_H

#include <string>
#include <vector>

namespace tolvane::lossless {

enum class Compare : unsigned char { Less, LessEqual, Greater, GreaterEqual,
                                     Equal, NotEqual };

struct Condition {
  std::string name; // a column's TTYPE, or BASELINE or SNR, upper case
  Compare op = Compare::Less;
  double value = 0;
  std::string text; // as given, for messages and HISTORY

  // Whether value x satisfies the condition; a NaN never does, != included:
  // a missing value says nothing either way.
  bool holds(double x) const {
    switch (op) {
    case Compare::Less:
      return x < value;
    case Compare::LessEqual:
      return x <= value;
    case Compare::Greater:
      return x > value;
    case Compare::GreaterEqual:
      return x >= value;
    case Compare::Equal:
      return x == value;
    case Compare::NotEqual:
      return x == x && x != value;
    }
    return false;
  }
};

// Parses "NAME OP NUMBER" (blanks around each part optional, NAME letters,
// digits, '_' and '-' beginning with a letter, NUMBER finite); false with
// *pWhy saying what is wrong.
bool parse_condition(const std::string &text, Condition *pCondition,
                     std::string *pWhy);

// The operator as written.
const char *compare_text(Compare op);

// Names among candidates close to name (same letters but for case, one
// within two edits, or one containing the other), best first, at most
// `most`.
std::vector<std::string> close_names(const std::string &name,
                                     const std::vector<std::string> &candidates,
                                     std::size_t most = 4);

} // namespace tolvane::lossless

#endif
