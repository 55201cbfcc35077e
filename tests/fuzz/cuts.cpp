// The parsers of the merge's cuts: --where conditions, lengths with units,
// nights and the list options as the options struct gives them. The input
// is lines "OPTION VALUE" (OPTION one of the struct's lists, wave-min,
// wave-max, where or length). Whatever the bytes, parsing ends with an
// answer; what parses must mean what it says: a condition reads back from
// its own text, a night prints as the date it was read from, a range's
// ends are in order.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "merge/expression.h"
#include "merge/filter.h"

using namespace tolvane::lossless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  harness::quiet();
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::map<std::string, std::vector<std::string>> lists;
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
      continue;
    const std::string option = line.substr(0, blank);
    const std::string value = line.substr(blank + 1);
    if (option == "length" || option == "wave-min" || option == "wave-max") {
      double metres = 0;
      if (parse_length(value, &metres)) {
        if (!(metres > 0) || !std::isfinite(metres))
          harness::finding("parse_length gave a length that is none");
        if (option == "wave-min")
          options.waveMin = metres;
        else if (option == "wave-max")
          options.waveMax = metres;
      }
    } else if (option == "where") {
      Condition c;
      std::string why;
      if (parse_condition(value, &c, &why)) {
        Condition again;
        if (!parse_condition(c.text, &again, &why) || again.name != c.name ||
            again.op != c.op || again.value != c.value)
          harness::finding("a condition does not read back from its text");
        if (c.holds(NAN))
          harness::finding("a NaN satisfied a condition");
      } else if (why.empty()) {
        harness::finding("a condition failed without saying why");
      }
      lists[option].push_back(value);
    } else {
      long long mjd = 0;
      if (option == "night" && parse_night(value, &mjd)) {
        long long back = 0;
        if (!parse_night(night_text(mjd), &back) || back != mjd)
          harness::finding("a night does not print as the date it was");
      }
      lists[option].push_back(value);
    }
  }
  // The lists as the options struct takes them, each ended by a null.
  std::map<std::string, std::vector<const char *>> pointers;
  for (const auto &[option, values] : lists) {
    std::vector<const char *> &p = pointers[option];
    for (const std::string &v : values)
      p.push_back(v.c_str());
    p.push_back(nullptr);
  }
  auto list = [&](const char *name) -> const char *const * {
    auto found = pointers.find(name);
    return found == pointers.end() ? nullptr : found->second.data();
  };
  options.stations = list("station");
  options.excludeStations = list("exclude-station");
  options.baselines = list("baseline");
  options.excludeBaselines = list("exclude-baseline");
  options.nights = list("night");
  options.excludeNights = list("exclude-night");
  options.excludeTargets = list("exclude-target");
  options.excludeInsnames = list("exclude-insname");
  options.where = list("where");
  Filter f;
  std::string why;
  if (parse_filter(options, &f, &why)) {
    if (f.waveMin > f.waveMax)
      harness::finding("a range whose ends are out of order parsed");
    for (const auto &[a, b] : f.baselines)
      if (!(a < b) && a != b)
        harness::finding("a baseline's stations are out of order");
    for (const std::string &line : describe_filter(f))
      if (line.empty())
        harness::finding("an empty HISTORY line");
  } else if (why.empty()) {
    harness::finding("the cuts failed without saying why");
  }
  return 0;
}
