// Text as a JSON string, for the documents the merge and the checks write.
#ifndef TOLVANE_JSON_TEXT_H
#define TOLVANE_JSON_TEXT_H

#include <string>

namespace tolvane {

// A JSON string in quotes ("null" for a null pointer): UTF-8 passes as it
// is; a byte that is not part of valid UTF-8 (names in files need not be)
// is taken as Latin-1, so that the document stays valid.
std::string json_string(const char *text);
inline std::string json_string(const std::string &text) {
  return json_string(text.c_str());
}

} // namespace tolvane

#endif
