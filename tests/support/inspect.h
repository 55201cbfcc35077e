// Looking at files and output the way a user would: the header cards of an
// HDU as CFITSIO reads them, and what a call printed on standard output and
// standard error.
#ifndef TOLVANE_TEST_INSPECT_H
#define TOLVANE_TEST_INSPECT_H

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace inspect {

struct Card {
  std::string name;
  std::string value; // as written: strings keep their quotes and blanks
  std::string comment;
};

// The cards of HDU `hdu` (1 is the primary), END left out; empty when the
// file or the HDU cannot be read.
std::vector<Card> cards(const std::string &path, int hdu);
// The value of a card as a string: quotes and trailing blanks removed.
std::string text(const Card &card);
// A copy of the first card called `name`; a card with an empty name when
// there is none.
Card find(const std::vector<Card> &cards, const std::string &name);
bool has(const std::vector<Card> &cards, const std::string &name);
int num_hdus(const std::string &path);

// CFITSIO's error stack, oldest message first, emptied by the reading.
std::vector<std::string> error_stack();
// Whether any message of the stack contains every one of `parts`.
bool stack_mentions(const std::vector<std::string> &stack,
                    std::initializer_list<const char *> parts);

struct Output {
  std::string out;
  std::string err;
};

// Runs body with standard output and standard error captured.
template <class Body> Output capture(Body &&body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::forward<Body>(body)();
  Output o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// The lines of standard error that open an error report, in order.
std::vector<std::string> reports(const std::string &err);

} // namespace inspect

#endif
