/*
 * Builds the quoted string in one pass, copying valid UTF-8 characters whole and escaping what
 * JSON does not allow bare.
 */
#include "common/json_text.h"

#include <cstdio>

#include <glib.h>

namespace tolvane {

std::string json_string(const char *text) {
  if (text == nullptr)
    return "null";
  std::string out = "\"";
  const char *p = text;
  while (*p != '\0') {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned char>(*p));
      out += escaped;
      // One byte only, so a valid character right after it is still kept.
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(p, next);
    }
    p = next;
  }
  return out + "\"";
}

} // namespace tolvane
