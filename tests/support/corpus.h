// The folder of real OIFITS files that some tests read: beside the
// checkout, as the workplace lays it out, or where TOLVANE_CORPUS says.
#ifndef TOLVANE_TEST_CORPUS_H
#define TOLVANE_TEST_CORPUS_H

#include <string>

namespace fixture {

// The folder holding MANIFEST.md, or "" when there is none: tests that
// need it skip.
std::string corpus_dir();

} // namespace fixture

#endif
