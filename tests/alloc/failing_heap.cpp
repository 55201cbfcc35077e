#include "failing_heap.h"

#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *block, std::size_t size);
void __real_free(void *block);
}

namespace failing_heap {

namespace {

bool armed = false;
Mode armedMode = Mode::Once;
long failAt = 0;
long made = 0;
bool failedAny = false;
int trackingScopes = 0;

bool tracking() { return armed || trackingScopes > 0; }

// The blocks counted, in an open-addressing table of fixed size: it must not
// allocate, since it lives inside the allocator.
constexpr std::size_t kSlots = std::size_t{1} << 18;
void *const kTombstone = reinterpret_cast<void *>(std::uintptr_t{1});
void *slots[kSlots];
std::size_t liveBlocks = 0;
std::size_t usedSlots = 0; // live blocks and tombstones

void clear_slots() {
  for (void *&slot : slots)
    slot = nullptr;
  liveBlocks = 0;
  usedSlots = 0;
}

std::size_t slot_of(const void *block) {
  auto h = reinterpret_cast<std::uintptr_t>(block);
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 20) & (kSlots - 1);
}

void remember(void *block) {
  if (block == nullptr)
    return;
  std::size_t i = slot_of(block);
  while (slots[i] != nullptr && slots[i] != kTombstone) {
    if (slots[i] == block)
      return;
    i = (i + 1) & (kSlots - 1);
  }
  if (slots[i] == nullptr) {
    if (usedSlots + 1 >= kSlots / 2)
      std::abort(); // a test that allocates this much has lost its way
    ++usedSlots;
  }
  slots[i] = block;
  ++liveBlocks;
}

// True when the block was counted.
bool drop(void *block) {
  if (block == nullptr || liveBlocks == 0)
    return false;
  for (std::size_t i = slot_of(block); slots[i] != nullptr;
       i = (i + 1) & (kSlots - 1)) {
    if (slots[i] == block) {
      slots[i] = kTombstone;
      --liveBlocks;
      return true;
    }
  }
  return false;
}

// Decides the fate of one allocation request.
bool refuse() {
  if (!armed)
    return false;
  const long index = made++;
  const bool fail =
      armedMode == Mode::Once ? index == failAt : index >= failAt;
  if (fail)
    failedAny = true;
  return fail;
}

} // namespace

void arm(long n, Mode mode) {
  // Tombstones only slow the table down once nothing is counted.
  if (liveBlocks == 0 && trackingScopes == 0)
    clear_slots();
  armed = true;
  armedMode = mode;
  failAt = n;
  made = 0;
  failedAny = false;
}

bool disarm() {
  armed = false;
  return failedAny;
}

long count() { return made; }

std::size_t live() { return liveBlocks; }

void forget() { clear_slots(); }

Tracking::Tracking() {
  if (liveBlocks == 0 && trackingScopes == 0 && !armed)
    clear_slots();
  ++trackingScopes;
}
Tracking::~Tracking() { --trackingScopes; }

} // namespace failing_heap

using namespace failing_heap;

extern "C" {

void *__wrap_malloc(std::size_t size) {
  if (refuse())
    return nullptr;
  void *block = __real_malloc(size);
  if (tracking())
    remember(block);
  return block;
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
  if (refuse())
    return nullptr;
  void *block = __real_calloc(count, size);
  if (tracking())
    remember(block);
  return block;
}

void *__wrap_realloc(void *block, std::size_t size) {
  if (refuse())
    return nullptr;
  void *moved = __real_realloc(block, size);
  if (moved == nullptr && size != 0)
    return nullptr; // the old block is still there, and still counted
  const bool counted = drop(block);
  if (counted || tracking())
    remember(moved);
  return moved;
}

void __wrap_free(void *block) {
  drop(block);
  __real_free(block);
}

} // extern "C"

// operator new draws from the same heap, so that failing it is the same
// experiment as failing malloc. Every ordinary form is replaced together,
// so that no block crosses between this pair and the runtime's.
void *operator new(std::size_t size) {
  if (void *block = std::malloc(size != 0 ? size : 1))
    return block;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept {
  std::free(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept {
  std::free(block);
}
