// Writing one output data table from the input tables joined into it: the
// first member's header with the joined table's NAXIS2, PCOUNT and
// DATE-OBS, every member's rows streamed a chunk at a time with their
// references rewritten and their heap descriptors moved to where the
// member's heap lies in the joined heap, then the heaps one after another.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/status.h"
#include "merge/dedup.h"
#include "merge/join.h"
#include "merge/lossless_merge.h"
#include "merge/table_copy.h"

namespace tolvane::lossless {

namespace {

// The bytes of n elements of a variable-length column's arrays.
LONGLONG array_bytes(const Column &c, LONGLONG n) {
  const std::size_t at = c.tform.find_first_of("PQ");
  const char type = at != std::string::npos && at + 1 < c.tform.size()
                        ? c.tform[at + 1]
                        : 'B';
  switch (type) {
  case 'X':
    return (n + 7) / 8;
  case 'I':
    return 2 * n;
  case 'J':
  case 'E':
    return 4 * n;
  case 'K':
  case 'D':
  case 'C':
    return 8 * n;
  case 'M':
    return 16 * n;
  default:
    return n;
  }
}

// A descriptor's (count, offset), as P (32-bit) or Q (64-bit) holds them.
struct Descriptor {
  LONGLONG count = 0, offset = 0;
};

Descriptor get_descriptor(const unsigned char *cell, char code) {
  const char word = code == 'P' ? 'J' : 'K';
  const int width = code == 'P' ? 4 : 8;
  return Descriptor{file::get_integer(cell, word),
                    file::get_integer(cell + width, word)};
}

void put_offset(unsigned char *cell, char code, LONGLONG offset) {
  file::put_integer(cell + (code == 'P' ? 4 : 8), code == 'P' ? 'J' : 'K',
                    offset);
}

// Whether descriptor d of column c lies within the heap of hdu, which
// starts heapStart bytes after its rows.
bool inside_heap(const Column &c, const Descriptor &d, const Hdu &hdu,
                 LONGLONG heapStart) {
  const LONGLONG n = array_bytes(c, d.count);
  return d.count >= 0 && d.offset >= 0 && n >= 0 && n <= hdu.pcount &&
         heapStart + d.offset <= hdu.pcount - n;
}

void fail_outside(const InputPlan &in, const Hdu &hdu, const Column &c,
                  STATUS *pStatus) {
  fail_in(in.path, pStatus, BAD_HEAP_PTR,
          "%s: a cell of column %s points outside its heap",
          hdu.label().c_str(), c.ttype.c_str());
}

// What the record set digests of one row: the row with its descriptors'
// offsets zeroed, then each variable-length cell's array.
// Under a channel cut the record is the row as written, of the channels
// kept: two records that differ only in channels the cut drops are one.
class RowDigest {
public:
  RowDigest(InputPlan &in, const DataTable &t) : in_(in), t_(t) {
    const Hdu &hdu = *t.hdu;
    heapStart_ = hdu.hasTheap ? hdu.theap - hdu.rows * hdu.rowBytes : 0;
    masked_.resize(static_cast<std::size_t>(hdu.rowBytes));
    if (t.cut && !t.cut->runs.empty()) {
      shape_ = t.cut.get();
      shaped_.resize(static_cast<std::size_t>(shape_->outRowBytes));
    }
  }
  // Whether row is a repeat of a record of set; false on a failure.
  bool repeated(RecordSet &set, const unsigned char *row, STATUS *pStatus) {
    const Hdu &hdu = *t_.hdu;
    std::memcpy(masked_.data(), row, masked_.size());
    for (const Column &c : t_.heapColumns)
      put_offset(masked_.data() + c.offset, c.code, 0);
    set.begin();
    if (shape_ != nullptr) {
      reshape_row(*shape_, masked_.data(), shaped_.data());
      set.add(shaped_.data(), shaped_.size());
    } else {
      set.add(masked_.data(), masked_.size());
    }
    for (const Column &c : t_.heapColumns) {
      const Descriptor d = get_descriptor(row + c.offset, c.code);
      const LONGLONG n = array_bytes(c, d.count);
      if (!inside_heap(c, d, hdu, heapStart_)) {
        fail_outside(in_, hdu, c, pStatus);
        return false;
      }
      array_.resize(static_cast<std::size_t>(n));
      in_.file->read_heap(hdu, heapStart_ + d.offset, n, array_.data(),
                          pStatus);
      if (*pStatus != 0)
        return false;
      set.add(array_.data(), array_.size());
    }
    return set.seen_before();
  }

private:
  InputPlan &in_;
  const DataTable &t_;
  const TableCut *shape_ = nullptr;
  LONGLONG heapStart_ = 0;
  std::vector<unsigned char> masked_, shaped_, array_;
};

// The channel cut that reshapes the rows of t, or null.
const TableCut *shape_of(const DataTable &t) {
  return t.cut && !t.cut->runs.empty() ? t.cut.get() : nullptr;
}

// Whether the rows of two tables take one shape under the channel cut:
// the members of a joined table are of one layout and instrument, so they
// are cut alike; a table that were not would be written wrong.
bool same_shape(const TableCut *a, const TableCut *b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  auto sameRun = [](const ByteRun &x, const ByteRun &y) {
    return x.from == y.from && x.to == y.to && x.bytes == y.bytes;
  };
  return a->outRowBytes == b->outRowBytes &&
         std::equal(a->runs.begin(), a->runs.end(), b->runs.begin(),
                    b->runs.end(), sameRun);
}

// The cards of the first member's header that the join may change, as it
// has them: a table the join leaves as it was gets them back as they were,
// not as CFITSIO would write them anew.
struct ShapeCards {
  std::string naxis2, pcount, theap;

  explicit ShapeCards(const std::string &text) {
    for (std::size_t at = 0; at + 80 <= text.size(); at += 80) {
      const std::string card = text.substr(at, 80);
      if (card.compare(0, 9, "NAXIS2  =") == 0)
        naxis2 = card;
      else if (card.compare(0, 9, "PCOUNT  =") == 0)
        pcount = card;
      else if (card.compare(0, 9, "THEAP   =") == 0)
        theap = card;
    }
  }
};

// Sets keyword name of the current HDU of out to value: the input's card
// when value is what it said.
void set_shape(fitsfile *out, const char *name, LONGLONG value,
               LONGLONG original, const std::string &card, STATUS *pStatus) {
  if (value == original && !card.empty())
    fits_update_card(out, name, card.c_str(), pStatus);
  else
    fits_modify_key_lng(out, name, value, "&", pStatus);
}

// Sets the heap size of the current HDU of out: PCOUNT, and CFITSIO's own
// count of it, which fits_set_hdustruc would otherwise write back over the
// keyword (it keeps PCOUNT up with what CFITSIO itself wrote to the heap,
// and this heap is written past it).
void set_heap_size(fitsfile *out, LONGLONG bytes, LONGLONG original,
                   const std::string &card, STATUS *pStatus) {
  set_shape(out, "PCOUNT", bytes, original, card, pStatus);
  if (*pStatus == 0)
    out->Fptr->heapsize = bytes;
}

// Notes the correlation entries a kept record of input indexes; fails
// when a record of another input indexed one of them.
bool index_entries(std::map<long long, int> &entries, const DataTable &t,
                   const unsigned char *row, int input, const Plan &plan,
                   const InputPlan &in, const std::string &corrName,
                   STATUS *pStatus) {
  for (const Column &c : t.corrIndexColumns) {
    const long long first = file::get_integer(row + c.offset, c.code);
    if (first <= 0 || (c.hasNull && first == c.tnull))
      continue;
    const auto [at, added] = entries.emplace(first, input);
    if (!added && at->second != input) {
      fail_in(in.path, pStatus, OI_MERGE_CONFLICT,
              "%s: a record that repeats none before indexes entry %lld of "
              "OI_CORR '%s' (%s), as a record of %s does: their equal "
              "correlation tables cannot be one; merge without --dedup",
              t.hdu->label().c_str(), first, corrName.c_str(),
              c.ttype.c_str(),
              plan.inputs[static_cast<std::size_t>(at->second)].path.c_str());
      return false;
    }
  }
  return true;
}

// Puts the rows of the current HDU of out (rows of rowBytes) in the order
// of keys, stably, NaN last, each row read and written once; returns
// whether any moved.
bool order_rows(fitsfile *out, LONGLONG rowBytes,
                const std::vector<double> &keys, STATUS *pStatus) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> from(n);
  std::iota(from.begin(), from.end(), 0);
  std::stable_sort(from.begin(), from.end(), [&keys](std::size_t a,
                                                     std::size_t b) {
    const double x = keys[a], y = keys[b];
    return std::isnan(y) ? !std::isnan(x) : x < y;
  });
  bool moved = false;
  std::vector<bool> done(n, false);
  std::vector<unsigned char> first(static_cast<std::size_t>(rowBytes)),
      other(static_cast<std::size_t>(rowBytes));
  // Each cycle of the order: its first row put aside, every other row
  // moved into the place it leaves.
  for (std::size_t p = 0; p < n && *pStatus == 0; ++p) {
    if (done[p] || from[p] == p) {
      done[p] = true;
      continue;
    }
    moved = true;
    fits_read_tblbytes(out, static_cast<LONGLONG>(p) + 1, 1, rowBytes,
                       first.data(), pStatus);
    std::size_t at = p;
    while (*pStatus == 0) {
      done[at] = true;
      const std::size_t source = from[at];
      if (source == p) {
        fits_write_tblbytes(out, static_cast<LONGLONG>(at) + 1, 1, rowBytes,
                            first.data(), pStatus);
        break;
      }
      fits_read_tblbytes(out, static_cast<LONGLONG>(source) + 1, 1, rowBytes,
                         other.data(), pStatus);
      fits_write_tblbytes(out, static_cast<LONGLONG>(at) + 1, 1, rowBytes,
                          other.data(), pStatus);
      at = source;
    }
  }
  return moved;
}

} // namespace

void write_joined(Plan &plan, JoinedTable &j, fitsfile *out,
                  std::map<std::string, std::set<long>> &extvers,
                  STATUS *pStatus) {
  if (*pStatus != 0)
    return;
  const JoinMember &head = j.members.front();
  InputPlan &in0 = plan.inputs[static_cast<std::size_t>(head.input)];
  const DataTable &t0 = in0.data[head.table];
  const Hdu &h0 = *t0.hdu;
  const LONGLONG rowBytes = h0.rowBytes;
  // A channel cut gives the rows a new shape, the same for every member.
  const TableCut *shape = shape_of(t0);
  const LONGLONG outBytes = shape != nullptr ? shape->outRowBytes : rowBytes;
  for (const JoinMember &m : j.members) {
    const InputPlan &in = plan.inputs[static_cast<std::size_t>(m.input)];
    if (!same_shape(shape, shape_of(in.data[m.table]))) {
      fail_in(in.path, pStatus, BAD_TFORM,
              "%s: the wavelength range cuts it otherwise than %s of %s, "
              "with which it is joined",
              in.data[m.table].hdu->label().c_str(), h0.label().c_str(),
              in0.path.c_str());
      return;
    }
  }
  const bool joined = j.members.size() > 1;
  // The header: the first member's, as its own copy would write it, with
  // what the join changes.
  auto firstRewrite = std::make_unique<DataRewrite>(plan, head.input, t0);
  {
    HeaderEdits edits = firstRewrite->edits();
    edits.extver = free_extver(extvers, h0);
    if (j.hasDateObs && (!t0.hasDateObs || t0.dateObs != j.dateObs))
      edits.strings.emplace_back("DATE-OBS", j.dateObs);
    if (!firstRewrite->check(pStatus))
      return;
    copy_header(in0, h0, out, edits, pStatus,
                shape != nullptr ? shape_cards(*shape, pStatus) : CardEdits());
  }
  const ShapeCards cards(in0.rowBuffer->header);
  const bool reshaped = j.rows != h0.rows || j.heap != h0.pcount;
  if (j.rows != h0.rows)
    fits_modify_key_lng(out, "NAXIS2", j.rows, "&", pStatus);
  if (j.heap != h0.pcount)
    set_heap_size(out, j.heap, h0.pcount, cards.pcount, pStatus);
  // THEAP counts from the start of the data: other rows, or rows of
  // another width, move the heap.
  auto theap = [&h0, rowBytes, outBytes](LONGLONG rows) {
    return h0.theap - h0.rows * rowBytes + rows * outBytes;
  };
  if (h0.hasTheap && (j.rows != h0.rows || shape != nullptr))
    fits_modify_key_lng(out, "THEAP", theap(j.rows), "&", pStatus);
  if (reshaped)
    fits_set_hdustruc(out, pStatus);
  if (*pStatus != 0) {
    add_message_in(in0.path, "%s cannot be copied", h0.label().c_str());
    return;
  }
  const int outputHdu = current_hdu(out);

  std::unique_ptr<RecordSet> seen;
  if (plan.joins.dedup)
    seen = std::make_unique<RecordSet>();
  std::vector<double> keys; // each row's MJD, when ordering
  bool orderable = plan.joins.sortMjd;
  std::vector<unsigned char> &buffer = in0.rowBuffer->rows;
  std::vector<unsigned char> &shaped = in0.rowBuffer->shaped;
  const LONGLONG chunk =
      std::max<LONGLONG>(1, kCopyChunkBytes / std::max<LONGLONG>(rowBytes, 1));
  if (shape != nullptr &&
      shaped.size() < static_cast<std::size_t>(chunk * outBytes))
    shaped.resize(static_cast<std::size_t>(chunk * outBytes));
  LONGLONG written = 0;
  bool checksum = false;
  // The heap of a member whose every record is a repeat is left out (a
  // file merged twice then writes the heap it writes once): the members
  // after it have theirs that much earlier.
  LONGLONG heapLeftOut = 0;
  std::vector<LONGLONG> heapBase;
  heapBase.reserve(j.members.size());
  for (const JoinMember &m : j.members) {
    InputPlan &in = plan.inputs[static_cast<std::size_t>(m.input)];
    const DataTable &t = in.data[m.table];
    const Hdu &hdu = *t.hdu;
    checksum = checksum || hdu.hasChecksum;
    std::unique_ptr<DataRewrite> owned =
        firstRewrite ? std::move(firstRewrite)
                     : std::make_unique<DataRewrite>(plan, m.input, t);
    DataRewrite &rewrite = *owned;
    if (!rewrite.check(pStatus))
      return;
    std::unique_ptr<RowDigest> digest;
    if (seen)
      digest = std::make_unique<RowDigest>(in, t);
    const RefColumns &refs = t.refs;
    orderable = orderable && refs.mjd != nullptr && refs.mjd->plain_real();
    // The entries of a correlation table that several inputs' are one with:
    // no two kept records of different inputs may index the same.
    std::map<long long, int> *entries = nullptr;
    std::string corrName;
    if (t.hasCorrname && !t.corrIndexColumns.empty()) {
      auto corr = in.corrs.find(t.corrname);
      auto shared = corr != in.corrs.end()
                        ? plan.joins.sharedCorrs.find(corr->second)
                        : plan.joins.sharedCorrs.end();
      if (shared != plan.joins.sharedCorrs.end()) {
        entries = &shared->second;
        corrName = plan.corrs[corr->second].name;
      }
    }
    const std::size_t needed = static_cast<std::size_t>(
        std::min(chunk, std::max<LONGLONG>(hdu.rows, 1)) * rowBytes);
    if (buffer.size() < needed)
      buffer.resize(needed);
    const LONGLONG firstOut = written;
    const LONGLONG base = m.heapBase - heapLeftOut;
    heapBase.push_back(base);
    LONGLONG repeats = 0, kept = 0;
    for (LONGLONG first = 0; first < hdu.rows && *pStatus == 0;
         first += chunk) {
      const LONGLONG n = std::min(chunk, hdu.rows - first);
      in.file->read_rows(hdu, first, n, buffer.data(), pStatus);
      LONGLONG inChunk = 0;
      for (LONGLONG r = 0; r < n && *pStatus == 0; ++r) {
        unsigned char *row = buffer.data() + r * rowBytes;
        if (!rewrite.row(row))
          continue;
        ++kept;
        if (digest && digest->repeated(*seen, row, pStatus)) {
          ++repeats;
          continue;
        }
        if (entries != nullptr &&
            !index_entries(*entries, t, row, m.input, plan, in, corrName,
                           pStatus))
          break;
        // Moved with its heap, a descriptor must point into it: one that
        // does not would come to point into another member's.
        for (const Column &c : t.heapColumns) {
          if (base == 0)
            break;
          const Descriptor d = get_descriptor(row + c.offset, c.code);
          if (!inside_heap(c, d, hdu, 0)) {
            fail_outside(in, hdu, c, pStatus);
            break;
          }
          put_offset(row + c.offset, c.code, d.offset + base);
        }
        if (*pStatus != 0)
          break;
        if (orderable)
          keys.push_back(file::get_real(row + refs.mjd->offset,
                                        refs.mjd->code));
        if (shape != nullptr)
          reshape_row(*shape, row, shaped.data() + inChunk * outBytes);
        else if (inChunk != r)
          std::memmove(buffer.data() + inChunk * rowBytes, row,
                       static_cast<std::size_t>(rowBytes));
        ++inChunk;
      }
      if (*pStatus == 0 && written + inChunk > j.rows) {
        fail_in(in.path, pStatus, WRITE_ERROR,
                "%s: more rows kept than planned", hdu.label().c_str());
        break;
      }
      if (inChunk > 0)
        fits_write_tblbytes(out, written + 1, 1, inChunk * outBytes,
                            shape != nullptr ? shaped.data() : buffer.data(),
                            pStatus);
      written += inChunk;
    }
    if (*pStatus == 0 && kept != t.keptRows)
      fail_in(in.path, pStatus, WRITE_ERROR,
              "%s: %s rows kept than planned", hdu.label().c_str(),
              kept < t.keptRows ? "fewer" : "more");
    rewrite.finish(pStatus);
    if (*pStatus != 0) {
      add_message_in(in.path, "%s cannot be copied", hdu.label().c_str());
      return;
    }
    TableFate *fate = fate_of(in, hdu);
    fate->action = joined ? "joined"
                   : t.keptRows == hdu.rows && shape == nullptr ? "copied"
                                                                 : "narrowed";
    if (t.cut) {
      fate->channels = t.cut->nwave;
      fate->channelsOut =
          t.cut->mask != nullptr ? t.cut->mask->kept : t.cut->nwave;
      fate->flagged = rewrite.flagged();
    }
    fate->outputHdu = outputHdu;
    fate->rowsOut = t.keptRows - repeats;
    fate->firstRowOut = fate->rowsOut > 0 ? firstOut + 1 : 0;
    fate->repeats = repeats;
    j.repeats += repeats;
    if (repeats > 0 && repeats == t.keptRows) {
      heapLeftOut += hdu.pcount;
      heapBase.back() = -1;
    }
    release(plan, in);
  }
  if (written != j.rows) {
    // Repeats were dropped: the table ends where its rows do, and its heap
    // follows them.
    set_shape(out, "NAXIS2", written, h0.rows, cards.naxis2, pStatus);
    if (heapLeftOut > 0)
      set_heap_size(out, j.heap - heapLeftOut, h0.pcount, cards.pcount,
                    pStatus);
    if (h0.hasTheap)
      set_shape(out, "THEAP", theap(written), h0.theap, cards.theap,
                pStatus);
    fits_set_hdustruc(out, pStatus);
  }
  if (orderable && *pStatus == 0)
    j.reordered = order_rows(out, outBytes, keys, pStatus);
  std::vector<double>().swap(keys);
  if (j.heap > heapLeftOut && *pStatus == 0) {
    LONGLONG dataStart = 0, head = 0, end = 0;
    fits_get_hduaddrll(out, &head, &dataStart, &end, pStatus);
    std::vector<unsigned char> heap(
        static_cast<std::size_t>(std::min(j.heap - heapLeftOut, kCopyChunkBytes)));
    for (std::size_t k = 0; k < j.members.size(); ++k) {
      const JoinMember &m = j.members[k];
      if (heapBase[k] < 0)
        continue;
      InputPlan &in = plan.inputs[static_cast<std::size_t>(m.input)];
      const Hdu &hdu = *in.data[m.table].hdu;
      for (LONGLONG at = 0; at < hdu.pcount && *pStatus == 0;
           at += static_cast<LONGLONG>(heap.size())) {
        const LONGLONG n =
            std::min(hdu.pcount - at, static_cast<LONGLONG>(heap.size()));
        in.file->read_heap(hdu, at, n, heap.data(), pStatus);
        ffmbyt(out, dataStart + written * outBytes + heapBase[k] + at,
               kIgnoreEof, pStatus);
        ffpbyt(out, n, heap.data(), pStatus);
      }
      release(plan, in);
      if (*pStatus != 0) {
        add_message_in(in.path, "%s: its heap cannot be copied",
                       hdu.label().c_str());
        return;
      }
    }
  }
  if (checksum)
    fits_write_chksum(out, pStatus);
  if (*pStatus != 0) {
    add_message_in(in0.path, "%s cannot be copied", h0.label().c_str());
    return;
  }
  j.outputHdu = outputHdu;
  j.rowsOut = written;
  ++plan.written[j.extname];
}

std::vector<std::pair<int, std::pair<std::size_t, int>>>
corr_conflicts(Plan &plan, STATUS *pStatus) {
  std::vector<std::pair<int, std::pair<std::size_t, int>>> conflicts;
  std::map<std::size_t, std::map<long long, int>> entries;
  auto shared = [&plan](const InputPlan &in, const DataTable &t) -> long {
    if (!t.hasCorrname || t.corrIndexColumns.empty())
      return -1;
    auto c = in.corrs.find(t.corrname);
    return c != in.corrs.end() && plan.joins.sharedCorrs.count(c->second)
               ? static_cast<long>(c->second)
               : -1;
  };
  std::vector<unsigned char> rows;
  for (const JoinedTable &j : plan.joins.tables) {
    bool concerned = false;
    for (const JoinMember &m : j.members) {
      const InputPlan &in = plan.inputs[static_cast<std::size_t>(m.input)];
      concerned = concerned || shared(in, in.data[m.table]) >= 0;
    }
    if (!concerned)
      continue;
    // The repeats as the writer finds them, in the same order.
    RecordSet seen;
    for (const JoinMember &m : j.members) {
      InputPlan &in = plan.inputs[static_cast<std::size_t>(m.input)];
      const DataTable &t = in.data[m.table];
      const Hdu &hdu = *t.hdu;
      const long corr = shared(in, t);
      DataRewrite rewrite(plan, m.input, t, false);
      RowDigest digest(in, t);
      const LONGLONG chunk = std::max<LONGLONG>(
          1, kCopyChunkBytes / std::max<LONGLONG>(hdu.rowBytes, 1));
      rows.resize(static_cast<std::size_t>(
          std::min(chunk, std::max<LONGLONG>(hdu.rows, 1)) * hdu.rowBytes));
      for (LONGLONG first = 0; first < hdu.rows && *pStatus == 0;
           first += chunk) {
        const LONGLONG n = std::min(chunk, hdu.rows - first);
        in.file->read_rows(hdu, first, n, rows.data(), pStatus);
        for (LONGLONG r = 0; r < n && *pStatus == 0; ++r) {
          unsigned char *row = rows.data() + r * hdu.rowBytes;
          if (!rewrite.row(row) || digest.repeated(seen, row, pStatus) ||
              corr < 0)
            continue;
          for (const Column &c : t.corrIndexColumns) {
            const long long at = file::get_integer(row + c.offset, c.code);
            if (at <= 0 || (c.hasNull && at == c.tnull))
              continue;
            const auto [found, added] =
                entries[static_cast<std::size_t>(corr)].emplace(at, m.input);
            if (!added && found->second != m.input)
              conflicts.push_back(
                  {m.input, {static_cast<std::size_t>(corr), found->second}});
          }
        }
      }
      release(plan, in);
      if (*pStatus != 0)
        return conflicts;
    }
  }
  return conflicts;
}

bool repeated_hdu(Joins &joins, InputPlan &in, const Hdu &hdu,
                  STATUS *pStatus) {
  if (!joins.otherHdus)
    joins.otherHdus = std::make_shared<RecordSet>();
  RecordSet &seen = *joins.otherHdus;
  std::string header;
  in.file->read_header_text(hdu, &header, pStatus);
  seen.begin();
  // A primary image is copied as an image extension: unlike an extension
  // of the same cards.
  const char kind = hdu.is_primary() ? 'P' : 'X';
  seen.add(&kind, 1);
  seen.add(header.data(), header.size());
  std::vector<unsigned char> chunk;
  const LONGLONG bytes = hdu.dataEnd - hdu.dataStart;
  for (LONGLONG at = 0; at < bytes && *pStatus == 0;) {
    const LONGLONG n = std::min(bytes - at, kCopyChunkBytes);
    chunk.resize(static_cast<std::size_t>(n));
    in.file->read_heap(hdu, at - hdu.rows * hdu.rowBytes, n, chunk.data(),
                       pStatus);
    seen.add(chunk.data(), chunk.size());
    at += n;
  }
  return *pStatus == 0 && seen.seen_before();
}

} // namespace tolvane::lossless
