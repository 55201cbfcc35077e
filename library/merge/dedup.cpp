/*
 * Feeds one record at a time into a single reused checksum and keeps the first 16 bytes of its
 * digest in a set; begin() must precede every record, because reading a digest closes the checksum
 * to further updates.
 */
#include "merge/dedup.h"

#include <new>

namespace tolvane::lossless {

RecordSet::RecordSet() : checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {
  if (checksum_ == nullptr)
    throw std::bad_alloc();
}

RecordSet::~RecordSet() { g_checksum_free(checksum_); }

void RecordSet::begin() { g_checksum_reset(checksum_); }

void RecordSet::add(const void *bytes, std::size_t n) {
  g_checksum_update(checksum_, static_cast<const guchar *>(bytes),
                    static_cast<gssize>(n));
}

bool RecordSet::seen_before() {
  std::uint8_t full[32];
  gsize length = sizeof full;
  g_checksum_get_digest(checksum_, full, &length);
  Digest d;
  std::memcpy(d.data(), full, d.size());
  return !seen_.insert(d).second;
}

} // namespace tolvane::lossless
