/*
 * Reads header cards and HDU counts back through CFITSIO, and takes apart its error stack and
 * printed error reports. The file readers open and close the file themselves and clear the error
 * stack when they fail, so a later call to error_stack does not see their messages.
 */
#include "inspect.h"

#include <sstream>

#include <fitsio.h>

namespace inspect {

std::vector<Card> cards(const std::string &path, int hdu) {
  std::vector<Card> out;
  int status = 0;
  fitsfile *f = nullptr;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  // CFITSIO calls do nothing once status is positive, so a failed open falls through to the checks
  // below.
  fits_movabs_hdu(f, hdu, nullptr, &status);
  int nkeys = 0;
  fits_get_hdrspace(f, &nkeys, nullptr, &status);
  for (int i = 1; i <= nkeys && status == 0; ++i) {
    char name[FLEN_KEYWORD], value[FLEN_VALUE], comment[FLEN_COMMENT];
    fits_read_keyn(f, i, name, value, comment, &status);
    out.push_back({name, value, comment});
  }
  if (f != nullptr) {
    // Closing uses a status of its own, so the earlier error is kept for the test below.
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
  }
  if (status != 0) {
    fits_clear_errmsg();
    out.clear();
  }
  return out;
}

std::string text(const Card &card) {
  const std::string &v = card.value;
  if (v.size() < 2 || v.front() != '\'')
    return v;
  std::string s;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    s += v[i];
    // A quote inside a FITS string is written twice, so the second is skipped: 'O''Neil  ' gives
    // O'Neil.
    if (v[i] == '\'' && v[i + 1] == '\'')
      ++i;
  }
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

Card find(const std::vector<Card> &cards, const std::string &name) {
  for (const Card &c : cards)
    if (c.name == name)
      return c;
  return Card{};
}

bool has(const std::vector<Card> &cards, const std::string &name) {
  return !find(cards, name).name.empty();
}

int num_hdus(const std::string &path) {
  int status = 0, n = 0;
  fitsfile *f = nullptr;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  fits_get_num_hdus(f, &n, &status);
  if (f != nullptr) {
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
  }
  if (status != 0) {
    fits_clear_errmsg();
    return -1;
  }
  return n;
}

std::vector<std::string> error_stack() {
  std::vector<std::string> out;
  char message[FLEN_ERRMSG];
  // Each read removes the oldest message, and zero means the stack is empty.
  while (fits_read_errmsg(message) != 0)
    out.emplace_back(message);
  return out;
}

bool stack_mentions(const std::vector<std::string> &stack,
                    std::initializer_list<const char *> parts) {
  for (const std::string &message : stack) {
    // The parts must all occur in one message; parts spread over several do not count.
    bool all = true;
    for (const char *part : parts)
      all = all && message.find(part) != std::string::npos;
    if (all)
      return true;
  }
  return false;
}

std::vector<std::string> reports(const std::string &err) {
  std::vector<std::string> out;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("CFITSIO error in ", 0) == 0)
      out.push_back(line);
  return out;
}

} // namespace inspect
