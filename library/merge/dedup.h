// The records of one output table met so far, each as a digest of its
// bytes, so that a repeat can be dropped: memory grows with the number of
// records, not with their size.
//
// The digest is SHA-256 (GLib's), of which 128 bits are kept: two distinct
// records are taken for one with a chance far below that of a disk error,
// and no file can be made to collide on purpose, which a fast hash would
// allow. A record's bytes are its row with the offsets of its
// variable-length cells left out, and each such cell's array: the same
// record from two files is one wherever its heap lies.
#ifndef TOLVANE_LOSSLESS_DEDUP_H
#define TOLVANE_LOSSLESS_DEDUP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include <glib.h>

namespace tolvane::lossless {

class RecordSet {
public:
  RecordSet();
  ~RecordSet();
  RecordSet(const RecordSet &) = delete;
  RecordSet &operator=(const RecordSet &) = delete;

  // A record is given as pieces between begin() and seen_before().
  void begin();
  void add(const void *bytes, std::size_t n);
  // Whether the record was met before; it is remembered either way.
  bool seen_before();
  std::size_t size() const { return seen_.size(); }

private:
  using Digest = std::array<std::uint8_t, 16>;
  struct Hash {
    std::size_t operator()(const Digest &d) const {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  GChecksum *checksum_;
  std::unordered_set<Digest, Hash> seen_;
};

} // namespace tolvane::lossless

#endif
