// A heap that fails on demand, for the programs linked by tests/alloc.cmake.
//
// The program is linked with --wrap for malloc, calloc, realloc and free, so
// every allocation made by the library's static objects and by the test
// itself passes through here (GLib's own allocations do not: GLib aborts on
// an exhausted heap by design). operator new is replaced too and draws from
// the same count, so a C++ container inside the library can be failed as
// well.
#ifndef TOLVANE_TEST_FAILING_HEAP_H
#define TOLVANE_TEST_FAILING_HEAP_H

#include <cstddef>

namespace failing_heap {

enum class Mode {
  Once,      // only the chosen allocation fails
  From,      // the chosen allocation and every later one fail
};

// Arms the heap: allocation number `n` (counting from 0) made from now on
// fails, and with Mode::From every one after it. Also starts counting the
// blocks handed out, so that live() tells what the operation kept.
void arm(long n, Mode mode = Mode::Once);
// Disarms; returns true when at least one allocation was failed while armed.
bool disarm();
// Allocations made since the last arm().
long count();

// Blocks allocated while armed (or while a Tracking scope was open) and not
// yet freed.
std::size_t live();
// Forgets the blocks counted so far.
void forget();

// Counts the blocks allocated in its scope, without failing any.
class Tracking {
public:
  Tracking();
  ~Tracking();
  Tracking(const Tracking &) = delete;
  Tracking &operator=(const Tracking &) = delete;
};

} // namespace failing_heap

#endif
