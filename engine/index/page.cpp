/*
 * Keeps one index page in memory and converts it between its disk form and an array of equally
 * spaced entries that can be edited. Decoding checks the page but puts off expansion: fixed-size
 * entries stay as stored, and compressed ones are expanded in order as far as a reader needs.
 * Methods that edit entries expand the page first, and on compressed leaves they keep the prefix
 * and zero-run lengths and the byte total current. Encode relies on those lengths, so a change
 * made around these methods would produce a wrong page. The format has to be set before index
 * pages are decoded.
 */
#include "engine/index/page.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "engine/values/byte_order.h"

namespace korvel::index {

using storage::LoadLE;
using storage::StoreLE;

namespace {

//! Leading bytes that a and b share, at most `limit`.
inline std::uint32_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) {
  // In a little-endian load the first byte in memory is the lowest of the word, so trailing zero
  // bits of the xor count equal bytes. If the third byte is the first to differ, 16 to 23 bits are
  // zero, and dividing by 8 gives 2.
  std::uint32_t i = 0;
  while (i + 8 <= limit) {
    std::uint64_t x = LoadLE<std::uint64_t>(a + i) ^ LoadLE<std::uint64_t>(b + i);
    if (x != 0) return i + static_cast<std::uint32_t>(std::countr_zero(x) / 8);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

//! Zero bytes at the end of [begin, end), at most `limit`.
inline std::uint32_t TrailingZeros(const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t limit) {
  std::uint32_t n = 0;
  // Whole words are taken while eight more zeros still fit under the limit; the byte loop below
  // finishes the rest.
  while (n < limit && end - begin >= 8 && n + 8 <= limit) {
    std::uint64_t word = LoadLE<std::uint64_t>(end - 8);
    if (word != 0) {
      // The last byte in memory is the top byte of the word, so here leading zero bits are
      // counted.
      n += static_cast<std::uint32_t>(std::countl_zero(word) / 8);
      return std::min(n, limit);
    }
    n += 8;
    end -= 8;
  }
  while (n < limit && end > begin && end[-1] == 0) {
    ++n;
    --end;
  }
  return n;
}

//! p and t of `key` after `previous` (null for the first entry of a page).
inline void CompressionOf(const TPageFormat& format, const std::uint8_t* previous, const std::uint8_t* key,
                          std::uint32_t& p, std::uint32_t& t) {
  // The prefix is settled first and the zeros are counted in what remains, so no byte is claimed
  // twice and p + t never exceeds k. Both are capped at MaxCompressedRun because each is stored in
  // a single byte.
  const std::uint32_t k = format.KeySize;
  p = 0;
  t = 0;
  if ((format.Compression & cmDuplicate) && previous)
    p = CommonPrefix(previous, key, std::min<std::uint32_t>(k, MaxCompressedRun));
  if (format.Compression & cmTrailing) {
    if (format.Unique) {
      // For a non-unique index the zeros are counted in front of the row suffix, which is always
      // stored unless the prefix covers it. If the prefix leaves no byte before the suffix, t
      // stays 0.
      t = TrailingZeros(key + p, key + k, MaxCompressedRun);
    } else if (k - p >= RowSuffixSize + 1) {
      t = TrailingZeros(key + p, key + k - RowSuffixSize, MaxCompressedRun);
    }
  }
}

//! memcpy of a few dozen bytes without a library call: 8-byte words, the last one overlapping.
inline void CopyShort(std::uint8_t* out, const std::uint8_t* in, std::uint32_t size) {
  // Sizes 4 to 7 take two overlapping 4-byte copies: for 6, bytes 0 to 3 and then 2 to 5. Nothing
  // beyond `size` is read or written.
  if (size < 8) {
    if (size >= 4) {
      std::memcpy(out, in, 4);
      std::memcpy(out + size - 4, in + size - 4, 4);
    } else {
      for (std::uint32_t i = 0; i < size; ++i) out[i] = in[i];
    }
    return;
  }
  std::uint32_t i = 0;
  for (; i + 8 <= size; i += 8) std::memcpy(out + i, in + i, 8);
  // The last word reaches back over bytes already copied: for size 13 it covers bytes 5 to 12. It
  // reads them from `in` again, so the two ranges must not overlap.
  if (i < size) std::memcpy(out + size - 8, in + size - 8, 8);
}

//! Zeroes a few dozen bytes the way CopyShort copies them.
inline void ZeroShort(std::uint8_t* out, std::uint32_t size) {
  static constexpr std::uint8_t Zeros[8] = {};
  if (size < 8) {
    for (std::uint32_t i = 0; i < size; ++i) out[i] = 0;
    return;
  }
  std::uint32_t i = 0;
  for (; i + 8 <= size; i += 8) std::memcpy(out + i, Zeros, 8);
  if (i < size) std::memcpy(out + size - 8, Zeros, 8);
}

// The constants are the 4-byte pointer and one length byte for each kind of compression in use.
// With k = 20, p = 8 and t = 3 in the combined mode, an entry takes 20 - 8 - 3 + 6 = 15 bytes.
inline std::uint32_t CompressedEntrySize(std::uint8_t mode, std::uint32_t k, std::uint32_t p, std::uint32_t t) {
  switch (mode) {
    case cmDuplicate: return k - p + 5;
    case cmTrailing: return k - t + 5;
    default: return k - p - t + 6;
  }
}

}  // namespace

void TPage::SetFormat(const TPageFormat& format) {
  // The format goes in first, because Reset sets the entry stride again for the new key size.
  Format_ = format;
  Reset();
  Reserve(0);  // a data page's raw bytes are always there
}

void TPage::Reset() {
  Modified = false;
  PageNumber = 0;
  Empty();
}

// The members that describe the form are changed in const methods, so reading a page may expand
// it. The largest possible Decoded_ puts every entry index below it.
void TPage::SetExpandedForm() const {
  Form_ = TForm::Expanded;
  Base_ = 0;
  Decoded_ = 0xFFFFFFFFu;
  KeyStride_ = Stride();
}

// Drops the content but keeps the buffer, the format, the page number and the Modified mark; Reset
// clears the last two. The form is reset as well, so an offset or stride from an earlier decode
// cannot be applied to new entries.
void TPage::Empty() {
  SetExpandedForm();
  ChildrenUnchecked = false;
  PageType = ptRootBranch;
  EntryCount = 0;
  PrevPage = 0;
  NextPage = 0;
  BytesUsed = 0;
  Free = false;
}

void TPage::Reserve(std::uint32_t count) const { ReserveBytes(std::size_t(count) * Stride()); }

void TPage::ReserveBytes(std::size_t bytes) const {
  // A whole page at least, so that a read lands in the buffer without growing it.
  bytes = std::max<std::size_t>(bytes, PageSize);
  // Growing by at least half keeps repeated inserts from resizing each time. It can move the
  // buffer, so pointers to entries taken earlier have to be fetched again.
  if (Entries.size() < bytes) Entries.resize(std::max(bytes, Entries.size() * 3 / 2));
}

// Anything that is not Partial is treated as Stored, so this must not run on a page that is
// already expanded: its entries would be spread a second time.
void TPage::ExpandStored() const {
  if (Form_ == TForm::Partial) {
    if (EntryCount > 0) DecodeThrough(std::uint32_t(EntryCount) - 1);
    SetExpandedForm();
    return;
  }
  // Each entry moves to its wider slot, the last one first, so that no entry is overwritten
  // before it has moved.
  const std::uint32_t count = EntryCount > 0 ? std::uint32_t(EntryCount) : 0;
  const std::uint32_t k = Format_.KeySize;
  const std::uint32_t stride = Stride();
  const std::uint32_t size = StoredSize_;
  Reserve(count);
  std::uint8_t* base = Entries.data();
  // A page read in place has its entries behind the page header; closing that gap first lets the
  // loop count from 0.
  if (Base_ != 0) std::memmove(base, base + Base_, std::size_t(count) * size);
  // With k = 4, a stored size of 8 and a stride of 14, entry 2 moves from 16 to 28 and then entry
  // 1 from 8 to 14. A slot can overlap its own source, hence memmove.
  for (std::uint32_t i = count; i-- > 0;) {
    std::uint8_t* out = base + std::size_t(i) * stride;
    std::memmove(out, base + std::size_t(i) * size, size);
    // Entries stored without a count get the page's common one, written after the move because its
    // place may still have held the entry's source.
    if (!StoredCounts_) StoreLE<std::uint32_t>(out + k + 4, StoredCount_);
    out[k + 8] = 0;
    out[k + 9] = 0;
  }
  SetExpandedForm();
}

// Sums the half-open range [first, last), in 64 bits so that many 32-bit counts cannot wrap.
std::uint64_t TPage::CountsBetween(std::uint32_t first, std::uint32_t last) const {
  if (first >= last) return 0;
  // With one common count a product is enough, and no entry has to be read: entries 2 to 4 of a
  // leaf give 3 × 1.
  if (Form_ == TForm::Stored && !StoredCounts_) return std::uint64_t(last - first) * StoredCount_;
  Key(last - 1);  // every entry up to there where Key() finds it
  const std::uint8_t* at = Key(first) + Format_.KeySize + 4;
  std::uint64_t sum = 0;
  for (std::uint32_t i = first; i < last; ++i, at += KeyStride_) sum += LoadLE<std::uint32_t>(at);
  return sum;
}

bool TPage::PointersBelow(std::uint32_t limit, std::uint32_t self) const {
  if (EntryCount <= 0) return true;
  const std::uint32_t count = std::uint32_t(EntryCount);
  const std::uint8_t* at = Key(0) + Format_.KeySize;
  Key(count - 1);  // every entry where Key() finds it
  // One pass without early exits: a page read is almost never damaged.
  bool valid = true;
  for (std::uint32_t i = 0; i < count; ++i, at += KeyStride_) {
    const std::uint32_t pointer = LoadLE<std::uint32_t>(at);
    // Subtracting 1 on both sides tests 1 <= pointer < limit in one comparison, because a pointer
    // of 0 wraps to the largest value and fails. `limit` must be at least 1, or its own
    // subtraction wraps.
    valid &= (pointer - 1u < limit - 1u) & (pointer != self);
  }
  return valid;
}

// Resumes where the last call stopped and goes forward in order, since a key may borrow its first
// bytes from the one before it. It never grows the buffer, so pointers to entries already expanded
// stay good.
void TPage::DecodeThrough(std::uint32_t index) const {
  if (Form_ != TForm::Partial || EntryCount <= 0) return;
  const std::uint32_t count = std::uint32_t(EntryCount);
  const std::uint32_t last = std::min(index, count - 1);
  const std::uint8_t mode = Format_.Compression;
  const std::uint32_t k = Format_.KeySize;
  const std::uint32_t stride = Stride();
  const bool unique = Format_.Unique;
  // Read checked every entry: here the sizes are known to fit.
  const std::uint8_t* in = Entries.data() + StoredAt_;
  // The stored bytes lie behind the room of all expanded entries, so writing here cannot overwrite
  // input that is still to be read.
  std::uint8_t* out = Entries.data() + std::size_t(Decoded_) * stride;
  for (std::uint32_t i = Decoded_; i <= last; ++i, out += stride) {
    const std::uint32_t p = (mode & cmDuplicate) ? *in++ : 0;
    const std::uint32_t t = (mode & cmTrailing) ? *in++ : 0;
    const std::uint32_t stored = k - p - t;
    // The prefix comes from the expanded entry just before. The first entry has none, because
    // DecodeCompressed refuses a page where it claims a prefix.
    if (p > 0) CopyShort(out, out - stride, p);
    if (t == 0 || unique) {
      CopyShort(out + p, in, stored);
      ZeroShort(out + p + stored, t);
    } else {
      // The zeros go between the stored head and the row suffix. With k = 12, a 4-byte suffix, p =
      // 3 and t = 2, seven bytes are stored: three fill offsets 3 to 5, offsets 6 and 7 become
      // zero, and the last four fill 8 to 11.
      const std::uint32_t head = stored - RowSuffixSize;
      CopyShort(out + p, in, head);
      ZeroShort(out + p + head, t);
      std::memcpy(out + k - RowSuffixSize, in + head, RowSuffixSize);
    }
    in += stored;
    std::memcpy(out + k, in, EntryPointerSize);
    in += EntryPointerSize;
    // Leaf entries stand for one record each, and the disk form of a compressed leaf has no count.
    StoreLE<std::uint32_t>(out + k + 4, 1);
    // The lengths are kept beside the entry so that Encode and the byte total can use them without
    // comparing keys again.
    out[k + 8] = static_cast<std::uint8_t>(p);
    out[k + 9] = static_cast<std::uint8_t>(t);
  }
  Decoded_ = last + 1;
  StoredAt_ = std::uint32_t(in - Entries.data());
  // After the last entry the disk bytes are no longer needed, and the page becomes an ordinary
  // expanded one.
  if (Decoded_ >= count) SetExpandedForm();
}

// The number of uncompressed entries that fit in a page; the remainder of the division stays
// unused. It is 0 without a key size, so DecodeFixed then refuses any page with entries.
std::uint32_t TPage::FixedCapacity() const {
  if (Format_.KeySize == 0) return 0;
  std::uint32_t size = Format_.KeySize + EntryPointerSize;
  if (IsBranch() && Format_.BranchCounts) size += EntryCountSize;
  return PageDataSize / size;
}

std::uint32_t TPage::EntrySize(std::uint32_t p, std::uint32_t t) const {
  return CompressedEntrySize(Format_.Compression, Format_.KeySize, p, t);
}

std::uint32_t TPage::SerialisedSize() const {
  if (IsData()) return PageDataSize;
  if (Free) return 0;
  // The running total is the exact size here, because the editing methods adjust it with each
  // change.
  if (IsCompressedLeaf()) return BytesUsed;
  std::uint32_t size = Format_.KeySize + EntryPointerSize;
  if (IsBranch() && Format_.BranchCounts) size += EntryCountSize;
  return std::uint32_t(EntryCount) * size;
}

// Needs an expanded page, and the entry's present p and t must already be counted in BytesUsed:
// their size is taken off and the new one added. A new entry therefore has to be given lengths and
// counted before this is called.
void TPage::RecomputeEntry(std::uint32_t index) {
  std::uint8_t* entry = Entry(index);
  const std::uint32_t k = Format_.KeySize;
  std::uint32_t oldSize = EntrySize(entry[k + 8], entry[k + 9]);
  std::uint32_t p, t;
  CompressionOf(Format_, index > 0 ? Entry(index - 1) : nullptr, entry, p, t);
  entry[k + 8] = static_cast<std::uint8_t>(p);
  entry[k + 9] = static_cast<std::uint8_t>(t);
  BytesUsed = static_cast<std::uint16_t>(BytesUsed - oldSize + EntrySize(p, t));
}

void TPage::RecomputeCompression() {
  Expand();
  // Branches and uncompressed leaves carry no byte total; theirs follows from the entry count.
  if (!IsCompressedLeaf()) {
    BytesUsed = 0;
    return;
  }
  const std::uint32_t k = Format_.KeySize;
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < std::uint32_t(EntryCount); ++i) {
    std::uint8_t* entry = Entry(i);
    std::uint32_t p, t;
    CompressionOf(Format_, i > 0 ? Entry(i - 1) : nullptr, entry, p, t);
    entry[k + 8] = static_cast<std::uint8_t>(p);
    entry[k + 9] = static_cast<std::uint8_t>(t);
    total += EntrySize(p, t);
  }
  // A page that overflows is split by its caller; the sum is kept only while it fits 16 bits.
  BytesUsed = static_cast<std::uint16_t>(std::min<std::uint32_t>(total, 0xFFFF));
}

// `key` must not point into this page, since growing the buffer and moving the entries both happen
// before it is copied. `index` may equal the entry count, which appends. The page is allowed to
// exceed its disk size here; Encode is what refuses it.
void TPage::InsertEntry(std::uint32_t index, const std::uint8_t* key, std::uint32_t pointer, std::uint32_t count) {
  Expand();
  const std::uint32_t stride = Stride();
  const std::uint32_t k = Format_.KeySize;
  // Must come before Entry(index), whose address would be lost if the buffer moved.
  Reserve(std::uint32_t(EntryCount) + 1);
  std::uint8_t* at = Entry(index);
  std::memmove(at + stride, at, std::size_t(std::uint32_t(EntryCount) - index) * stride);
  std::memcpy(at, key, k);
  StoreLE<std::uint32_t>(at + k, pointer);
  StoreLE<std::uint32_t>(at + k + 4, IsLeaf() ? 1 : count);
  ++EntryCount;
  Modified = true;
  if (IsCompressedLeaf()) {
    // The new entry counts as raw until recomputed; so does its successor's prefix.
    at[k + 8] = 0;
    at[k + 9] = 0;
    // With k = 20 in the combined mode this adds 26 bytes, which RecomputeEntry then replaces by
    // the real size.
    BytesUsed = static_cast<std::uint16_t>(BytesUsed + EntrySize(0, 0));
    RecomputeEntry(index);
    // The entry after the new one has a different predecessor now, so its shared prefix may have
    // changed.
    if (index + 1 < std::uint32_t(EntryCount)) RecomputeEntry(index + 1);
  }
}

void TPage::DeleteEntry(std::uint32_t index) {
  Expand();
  const std::uint32_t stride = Stride();
  const std::uint32_t k = Format_.KeySize;
  std::uint8_t* at = Entry(index);
  // The size is taken off while the entry is still there; the move below overwrites its lengths.
  if (IsCompressedLeaf()) BytesUsed = static_cast<std::uint16_t>(BytesUsed - EntrySize(at[k + 8], at[k + 9]));
  std::memmove(at, at + stride, std::size_t(std::uint32_t(EntryCount) - index - 1) * stride);
  --EntryCount;
  Modified = true;
  // The entry that moved up has a new predecessor, or none at index 0, where its prefix drops to
  // 0.
  if (IsCompressedLeaf() && index < std::uint32_t(EntryCount)) RecomputeEntry(index);
}

// `source` must be another page with the same entry layout: whole entries are copied by this
// page's stride, after this page's own have been shifted. Although const, the source may be
// expanded by the call.
void TPage::InsertEntries(std::uint32_t index, const TPage& source, std::uint32_t first, std::uint32_t count) {
  if (count == 0) return;
  Expand();
  source.Expand();
  const std::uint32_t stride = Stride();
  const std::uint32_t k = Format_.KeySize;
  Reserve(std::uint32_t(EntryCount) + count);
  std::uint8_t* at = Entry(index);
  std::memmove(at + std::size_t(count) * stride, at, std::size_t(std::uint32_t(EntryCount) - index) * stride);
  std::memcpy(at, source.Entry(first), std::size_t(count) * stride);
  EntryCount += std::int32_t(count);
  Modified = true;
  if (IsLeaf())
    for (std::uint32_t i = 0; i < count; ++i) StoreLE<std::uint32_t>(Entry(index + i) + k + 4, 1);
  if (IsCompressedLeaf()) {
    // Each copied entry keeps its p and t against the entry copied before it; only the first
    // one and the one after the run have new neighbours.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* entry = Entry(index + i);
      BytesUsed = static_cast<std::uint16_t>(BytesUsed + EntrySize(entry[k + 8], entry[k + 9]));
    }
    // Its copied lengths were just added to the total, as RecomputeEntry expects.
    RecomputeEntry(index);
    if (index + count < std::uint32_t(EntryCount)) RecomputeEntry(index + count);
  }
}

void TPage::DeleteEntries(std::uint32_t first, std::uint32_t count) {
  if (count == 0) return;
  Expand();
  const std::uint32_t stride = Stride();
  const std::uint32_t k = Format_.KeySize;
  const bool compressed = IsCompressedLeaf();
  // The lengths are read before the move, which overwrites the removed entries.
  if (compressed)
    for (std::uint32_t i = first; i < first + count; ++i) {
      const std::uint8_t* entry = Entry(i);
      BytesUsed = static_cast<std::uint16_t>(BytesUsed - EntrySize(entry[k + 8], entry[k + 9]));
    }
  std::memmove(Entry(first), Entry(first + count), std::size_t(std::uint32_t(EntryCount) - first - count) * stride);
  EntryCount -= std::int32_t(count);
  Modified = true;
  // One entry is enough: those after it keep the predecessor they had.
  if (compressed && first < std::uint32_t(EntryCount)) RecomputeEntry(first);
}

void TPage::SetKey(std::uint32_t index, const std::uint8_t* key) {
  Expand();
  std::memcpy(Entry(index), key, Format_.KeySize);
  Modified = true;
  if (IsCompressedLeaf()) {
    RecomputeEntry(index);
    // The next entry's prefix was measured against the old key. The order of the keys is not
    // checked here, so the caller has to keep it.
    if (index + 1 < std::uint32_t(EntryCount)) RecomputeEntry(index + 1);
  }
}

// Pointers take no part in compression, so the lengths and the byte total stay as they are.
void TPage::SetPointer(std::uint32_t index, std::uint32_t pointer) {
  Expand();
  StoreLE<std::uint32_t>(Entry(index) + Format_.KeySize, pointer);
  Modified = true;
}

// Encode writes counts for branch pages whose format has them; on other pages a count set here
// lasts only in memory.
void TPage::SetSubtreeCount(std::uint32_t index, std::uint32_t count) {
  Expand();
  StoreLE<std::uint32_t>(Entry(index) + Format_.KeySize + 4, count);
  Modified = true;
}

void TPage::MakeDataPage() {
  Empty();
  PageType = ptData;
  Reserve(0);
  // The buffer is reused and may hold entries of an earlier page, which would otherwise be written
  // out as data.
  std::memset(Entries.data(), 0, PageDataSize);
}

bool TPage::Decode(const std::uint8_t* source, bool entries) { return DecodeFrom(source, entries, false); }

// Hands out the page's own buffer so that a read needs no second copy. Fill PageSize bytes and
// then call DecodeRead, with no other change to the page in between.
std::uint8_t* TPage::ReadTarget() {
  Empty();
  ReserveBytes(PageSize);
  return Entries.data();
}

bool TPage::DecodeRead(bool entries) { return DecodeFrom(Entries.data(), entries, true); }

bool TPage::DecodeFrom(const std::uint8_t* source, bool entries, bool inPlace) {
  std::uint8_t type = source[PageTypeOffset];
  std::int16_t count = LoadLE<std::int16_t>(source + PageEntryCountOffset);
  // Done before any check, so a refused page is left empty rather than half old. Empty does not
  // touch the buffer, which matters when `source` lies in it.
  Empty();
  if (type > ptData || count < 0) return false;
  PageType = type;
  PrevPage = LoadLE<std::uint32_t>(source + PagePrevOffset);
  NextPage = LoadLE<std::uint32_t>(source + PageNextOffset);
  std::uint16_t used = LoadLE<std::uint16_t>(source + PageBytesUsedOffset);
  // A page about to be reused: only its type and links matter.
  if (!entries) return true;
  if (type == ptData) {
    EntryCount = count;
    BytesUsed = used;
    Reserve(0);
    // Removes the header. In place, source and target overlap, and the header is overwritten, so
    // its fields had to be read above.
    std::memmove(Entries.data(), source + PageEntriesOffset, PageDataSize);
    return true;
  }
  // Data pages are raw bytes and pass without a key format; entries cannot be measured without
  // one.
  if (!Format_.IsValid()) {
    Empty();
    return false;
  }
  EntryCount = count;
  BytesUsed = used;
  bool ok = IsLeaf() && Format_.Compression != cmNone ? DecodeCompressed(source, inPlace) : DecodeFixed(source, inPlace);
  // A failed decode also clears the type and links set above.
  if (!ok) Empty();
  return ok;
}

bool TPage::DecodeFixed(const std::uint8_t* source, bool inPlace) {
  const std::uint32_t count = std::uint32_t(EntryCount);
  // This bound keeps the entries inside the page, so neither the copy nor later reads by stride
  // leave it.
  if (count > FixedCapacity()) return false;
  BytesUsed = 0;
  const bool counts = IsBranch() && Format_.BranchCounts;
  const std::uint32_t size = Format_.KeySize + EntryPointerSize + (counts ? EntryCountSize : 0);
  if (inPlace) {
    // The entries stay where they were read, and Base_ steps over the header until the page is
    // expanded.
    Base_ = PageEntriesOffset;
  } else {
    ReserveBytes(std::size_t(count) * size);
    std::memcpy(Entries.data(), source + PageEntriesOffset, std::size_t(count) * size);
  }
  Form_ = TForm::Stored;
  KeyStride_ = size;
  StoredSize_ = size;
  StoredCounts_ = counts;
  // Each leaf entry counts as 1. Branch entries without stored counts get 0.
  StoredCount_ = IsLeaf() ? 1 : 0;
  return true;
}

bool TPage::DecodeCompressed(const std::uint8_t* source, bool inPlace) {
  const std::uint32_t count = std::uint32_t(EntryCount);
  const std::uint8_t mode = Format_.Compression;
  const std::uint32_t k = Format_.KeySize;
  const std::uint32_t minSize = mode == cmBoth ? 6 : 5;
  // The smallest entry has its length bytes and a pointer but no key bytes, so a count too large
  // for the bytes used is refused before the walk.
  if (BytesUsed > PageDataSize || count * minSize > BytesUsed) return false;
  const bool unique = Format_.Unique;
  const std::uint32_t header = mode == cmBoth ? 2 : 1;
  const std::uint8_t* const begin = source + PageEntriesOffset;
  const std::uint8_t* const end = begin + BytesUsed;
  // Only the entries' sizes are checked here; their bytes are expanded when asked for.
  const std::uint8_t* in = begin;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::uint32_t(end - in) < header) return false;
    const std::uint32_t p = (mode & cmDuplicate) ? *in++ : 0;
    const std::uint32_t t = (mode & cmTrailing) ? *in++ : 0;
    if (p > MaxCompressedRun || t > MaxCompressedRun) return false;
    if (p > 0 && i == 0) return false;
    if (p > k) return false;
    // In a non-unique key with zeros cut, the row suffix must still fit behind them: for k = 12
    // and a 4-byte suffix, p = 5 and t = 4 need 13 and are refused. Without cut zeros the prefix
    // may reach into the suffix.
    if (unique ? p + t > k : (t > 0 && p + t + RowSuffixSize > k)) return false;
    const std::uint32_t stored = k - p - t;
    if (std::uint32_t(end - in) < stored + EntryPointerSize) return false;
    in += stored + EntryPointerSize;
  }
  // The entries have to end exactly at the stated size; bytes left over also mean damage.
  if (in != end) return false;
  // The disk form waits behind the room of the expanded entries.
  const std::size_t expanded = std::size_t(count) * Stride();
  ReserveBytes(expanded + BytesUsed);
  // Growing the buffer may have moved a source that was the buffer itself.
  std::memmove(Entries.data() + expanded, inPlace ? Entries.data() + PageEntriesOffset : begin, BytesUsed);
  // An empty page stays in the expanded form that Empty set, so Partial implies at least one
  // entry.
  if (count == 0) return true;
  Form_ = TForm::Partial;
  Decoded_ = 0;
  StoredAt_ = std::uint32_t(expanded);
  return true;
}

// Fills the entry area of the target to its end in every case. On false that area is zeroed, and
// the caller must not take the target for a usable page.
bool TPage::Encode(std::uint8_t* target) const {
  target[PageTypeOffset] = PageType;
  StoreLE<std::uint32_t>(target + PageNextOffset, NextPage);
  std::uint8_t* out = target + PageEntriesOffset;
  std::uint8_t* const end = out + PageDataSize;
  // A free page keeps its type and next link; the remaining header fields and the entry area
  // become zero.
  if (Free) {
    StoreLE<std::int16_t>(target + PageEntryCountOffset, 0);
    StoreLE<std::uint32_t>(target + PagePrevOffset, 0);
    StoreLE<std::uint16_t>(target + PageBytesUsedOffset, 0);
    std::memset(out, 0, PageDataSize);
    return true;
  }
  StoreLE<std::uint32_t>(target + PagePrevOffset, PrevPage);
  StoreLE<std::int16_t>(target + PageEntryCountOffset, static_cast<std::int16_t>(EntryCount));
  if (IsData()) {
    StoreLE<std::uint16_t>(target + PageBytesUsedOffset, BytesUsed);
    std::memcpy(out, Entries.data(), PageDataSize);
    return true;
  }
  StoreLE<std::uint16_t>(target + PageBytesUsedOffset, 0);
  const bool valid = EntryCount >= 0 && PageType <= ptData && Format_.IsValid();
  // An empty index page is valid and needs no more than zeros; a bad count, type or format fails.
  if (!valid || EntryCount == 0) {
    std::memset(out, 0, PageDataSize);
    return valid;
  }
  Expand();
  const std::uint32_t count = std::uint32_t(EntryCount);
  const std::uint32_t k = Format_.KeySize;
  const std::uint32_t stride = Stride();
  const std::uint8_t* in = Entries.data();

  if (!IsCompressedLeaf()) {
    if (count > FixedCapacity()) {
      std::memset(out, 0, PageDataSize);
      return false;
    }
    const bool counts = IsBranch() && Format_.BranchCounts;
    const std::uint32_t size = k + EntryPointerSize + (counts ? EntryCountSize : 0);
    // An expanded entry starts with key, pointer and count in disk order, so its first `size`
    // bytes are the disk entry. Leaving the count out of `size` drops it.
    for (std::uint32_t i = 0; i < count; ++i, in += stride, out += size) CopyShort(out, in, size);
    std::memset(out, 0, std::size_t(end - out));
    return true;
  }

  // Every change of the expanded form keeps each entry's p and t current against its
  // predecessor, so the page is written without comparing its keys again.
  const std::uint8_t mode = Format_.Compression;
  const bool unique = Format_.Unique;
  const std::uint8_t* previous = nullptr;
  for (std::uint32_t i = 0; i < count; ++i, previous = in, in += stride) {
    const std::uint32_t p = in[k + 8];
    const std::uint32_t t = in[k + 9];
#ifndef NDEBUG
    // Debug builds measure the lengths again and stop at the first entry where an edit left them
    // stale.
    std::uint32_t checkP, checkT;
    CompressionOf(Format_, previous, in, checkP, checkT);
    if (checkP != p || checkT != t) std::abort();
#endif
    const std::uint32_t size = CompressedEntrySize(mode, k, p, t);
    // Checked before each entry, so an overfull page never writes past the target.
    if (std::uint32_t(end - out) < size) {
      std::memset(target + PageEntriesOffset, 0, PageDataSize);
      return false;
    }
    if (mode & cmDuplicate) *out++ = static_cast<std::uint8_t>(p);
    if (mode & cmTrailing) *out++ = static_cast<std::uint8_t>(t);
    const std::uint32_t stored = k - p - t;
    if (t == 0 || unique) {
      CopyShort(out, in + p, stored);
      out += stored;
    } else {
      // Mirrors DecodeThrough: the cut zeros lie between this head and the row suffix, which is
      // taken from the end of the key.
      const std::uint32_t head = stored - RowSuffixSize;
      std::memcpy(out, in + p, head);
      out += head;
      std::memcpy(out, in + k - RowSuffixSize, RowSuffixSize);
      out += RowSuffixSize;
    }
    std::memcpy(out, in + k, EntryPointerSize);
    out += EntryPointerSize;
  }
  (void)previous;
  // The size comes from the bytes really written, not from the running total.
  StoreLE<std::uint16_t>(target + PageBytesUsedOffset,
                         static_cast<std::uint16_t>(out - (target + PageEntriesOffset)));
  std::memset(out, 0, std::size_t(end - out));
  return true;
}

}  // namespace korvel::index
