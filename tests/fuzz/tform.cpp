// make_tform with arbitrary templates and channel counts. The input is the
// value (its first four bytes) followed by the templates, separated by NUL
// bytes. Every result must be the template with a leading '?' replaced by
// the value in decimal, or the template itself.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 4)
    return 0;
  int value = 0;
  std::memcpy(&value, data, 4);
  std::vector<std::string> templates;
  const char *text = reinterpret_cast<const char *>(data + 4);
  const std::size_t length = size - 4;
  for (std::size_t at = 0; at < length;) {
    const std::size_t end = std::find(text + at, text + length, '\0') - text;
    templates.emplace_back(text + at, end - at);
    at = end + 1;
  }
  std::vector<const char *> tpl;
  for (const std::string &t : templates)
    tpl.push_back(t.c_str());
  const int n = static_cast<int>(tpl.size());

  char **tform = make_tform(tpl.data(), n, value);
  if (tform == nullptr)
    harness::finding("make_tform failed with memory to spare");
  for (int i = 0; i < n; ++i) {
    const std::string &t = templates[i];
    const std::string expected =
        !t.empty() && t[0] == '?' ? std::to_string(value) + t.substr(1) : t;
    if (expected != tform[i])
      harness::finding("make_tform made another format");
  }
  free_tform(tform, n);
  return 0;
}
