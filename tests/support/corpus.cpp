/*
 * Tries TOLVANE_CORPUS first, then two fixed places, and returns the first folder that holds
 * MANIFEST.md, so a variable naming a wrong folder falls through to the others.
 */
#include "corpus.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fixture {

std::string corpus_dir() {
  std::vector<std::string> candidates;
  if (const char *env = std::getenv("TOLVANE_CORPUS"))
    candidates.emplace_back(env);
  candidates.emplace_back(std::string(TOLVANE_SOURCE_DIR) +
                          "/../shared/corpus");
  candidates.emplace_back("/work/shared/corpus");
  for (const std::string &dir : candidates)
    if (std::filesystem::exists(std::filesystem::path(dir) / "MANIFEST.md"))
      return dir;
  return "";
}

} // namespace fixture
