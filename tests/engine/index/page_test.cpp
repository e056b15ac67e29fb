/*
 * Exercises index pages in memory and in their disk form. Many tests build a page through
 * InsertEntry, encode it into a fixed-size buffer, decode that buffer into a second page and
 * compare the two, across four compression modes with unique and non-unique keys. Others compare
 * bulk edits with the same edits made one by one, damage encoded bytes and expect Decode to refuse
 * them, or read pages that expand only as they are used. A page gets its format before entries are
 * inserted or bytes decoded, since key size and compression decide the layout.
 */
#include "engine/index/page.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/values/byte_order.h"

namespace korvel::index {
namespace {

using Key = std::vector<std::uint8_t>;
using storage::LoadLE;
using storage::StoreLE;

//! A string key part: has-value byte, text, zero fill; then the row suffix when not unique.
Key StringKey(const std::string& text, std::uint16_t keySize, bool unique, std::uint32_t suffix = 0) {
  Key key(keySize, 0);
  key[0] = 1;
  for (std::size_t i = 0; i < text.size() && 1 + i < keySize; ++i) key[1 + i] = std::uint8_t(text[i]);
  // Swapping the bytes and then storing little-endian writes the suffix high byte first, so
  // comparing bytes orders the numbers: 1 becomes 00 00 00 01. The suffix takes the last four
  // bytes and overwrites any text there.
  if (!unique) StoreLE<std::uint32_t>(key.data() + keySize - 4, __builtin_bswap32(suffix));
  return key;
}

std::unique_ptr<TPage> MakeLeaf(const TPageFormat& format, const std::vector<Key>& keys) {
  auto page = std::make_unique<TPage>();
  page->SetFormat(format);
  page->PageType = ptLeaf;
  // Entry i gets record number 100 + i, so a pointer differs from its index and can be recognised
  // in the raw bytes.
  for (std::uint32_t i = 0; i < keys.size(); ++i) page->InsertEntry(i, keys[i].data(), 100 + i);
  return page;
}

std::array<std::uint8_t, PageSize> Encoded(const TPage& page) {
  std::array<std::uint8_t, PageSize> bytes{};
  EXPECT_TRUE(page.Encode(bytes.data()));
  return bytes;
}

void ExpectSameEntries(const TPage& a, const TPage& b) {
  // The assertion leaves the helper when the counts differ, before the loop could read entries
  // that b does not have.
  ASSERT_EQ(a.EntryCount, b.EntryCount);
  EXPECT_EQ(a.PageType, b.PageType);
  EXPECT_EQ(a.PrevPage, b.PrevPage);
  EXPECT_EQ(a.NextPage, b.NextPage);
  const std::uint32_t k = a.Format().KeySize;
  for (std::int32_t i = 0; i < a.EntryCount; ++i) {
    EXPECT_EQ(Key(a.Key(i), a.Key(i) + k), Key(b.Key(i), b.Key(i) + k)) << "entry " << i;
    EXPECT_EQ(a.Pointer(i), b.Pointer(i));
    EXPECT_EQ(a.SubtreeCount(i), b.SubtreeCount(i));
  }
}

struct ModeCase {
  std::uint8_t Compression;
  bool Unique;
};

class PageModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PageModeTest, LeafRoundTripsThroughDiskForm) {
  const TPageFormat format{55, GetParam().Unique, GetParam().Compression, true};
  std::vector<Key> keys;
  for (int i = 0; i < 40; ++i)
    keys.push_back(StringKey("Catalogue item " + std::to_string(1000 + i * 7), 55, format.Unique, i));
  auto pageHolder = MakeLeaf(format, keys);
  TPage& page = *pageHolder;
  page.PrevPage = 17;
  page.NextPage = 19;
  auto bytes = Encoded(page);
  if (format.Compression != cmNone) {
    EXPECT_EQ(LoadLE<std::uint16_t>(bytes.data() + PageBytesUsedOffset), page.BytesUsed);
    // The bound is the size without compression: 40 entries of 55 key bytes and a 4-byte pointer,
    // 2360 bytes in all.
    EXPECT_LT(page.BytesUsed, 40u * (55 + 4));
  }
  TPage back;
  back.SetFormat(format);
  ASSERT_TRUE(back.Decode(bytes.data()));
  ExpectSameEntries(page, back);
  EXPECT_EQ(back.BytesUsed, page.BytesUsed);
  EXPECT_EQ(Encoded(back), bytes);
}

INSTANTIATE_TEST_SUITE_P(AllModes, PageModeTest,
                         ::testing::Values(ModeCase{cmNone, true}, ModeCase{cmDuplicate, true},
                                           ModeCase{cmTrailing, true}, ModeCase{cmBoth, true},
                                           ModeCase{cmNone, false}, ModeCase{cmDuplicate, false},
                                           ModeCase{cmTrailing, false}, ModeCase{cmBoth, false}));

TEST(PageTest, TrailingZerosOfUniqueKeyAreLeftOut) {
  const TPageFormat format{20, true, cmTrailing, true};
  Key key(20, 0);
  for (int i = 0; i < 10; ++i) key[i] = std::uint8_t(0x41 + i);  // last 10 bytes are zero
  auto pageHolder = MakeLeaf(format, {key});
  TPage& page = *pageHolder;
  EXPECT_EQ(page.TrailingBytes(0), 10);
  // The 10 remaining key bytes, a 4-byte record number and 1 byte for the run length make 15.
  EXPECT_EQ(page.BytesUsed, 20u - 10 + 5);
}

TEST(PageTest, RowSuffixOfNonUniqueKeyIsAlwaysStored) {
  const TPageFormat format{20, false, cmTrailing, true};
  Key key(20, 0);  // 6 text bytes, 10 zero bytes, then a zero suffix
  for (int i = 0; i < 6; ++i) key[i] = std::uint8_t(0x41 + i);
  auto pageHolder = MakeLeaf(format, {key});
  TPage& page = *pageHolder;
  // The zero run is measured up to the 4-byte suffix: bytes 6 to 15 count, while bytes 16 to 19 do
  // not, although they are zero too.
  EXPECT_EQ(page.TrailingBytes(0), 10);
  EXPECT_EQ(page.BytesUsed, 20u - 10 + 5);
  auto bytes = Encoded(page);
  // t, 6 text bytes, 4 suffix bytes, record number.
  EXPECT_EQ(bytes[PageEntriesOffset], 10);
  EXPECT_EQ(LoadLE<std::uint32_t>(bytes.data() + PageEntriesOffset + 1 + 6 + 4), 100u);

  key[19] = 7;  // a non-zero suffix changes nothing about the zero run before it
  auto otherHolder = MakeLeaf(format, {key});
  TPage& other = *otherHolder;
  EXPECT_EQ(other.TrailingBytes(0), 10);
  TPage back;
  back.SetFormat(format);
  ASSERT_TRUE(back.Decode(Encoded(other).data()));
  EXPECT_EQ(Key(back.Key(0), back.Key(0) + 20), key);
}

TEST(PageTest, ModeThreeNonUniqueNeedsFiveBytesAfterPrefix) {
  const TPageFormat format{12, false, cmBoth, true};
  Key first(12, 0), second(12, 0);
  for (int i = 0; i < 8; ++i) first[i] = second[i] = 0x30;
  first[8] = 0;   // ... 0x30 x8 | 00 | 00 00 00 01
  second[8] = 0;  // shares 11 bytes with the first; only 1 byte remains after p
  first[11] = 1;
  second[11] = 2;
  auto pageHolder = MakeLeaf(format, {first, second});
  TPage& page = *pageHolder;
  // The keys differ only in their last byte, so the shared prefix covers 11 bytes and reaches into
  // the row suffix, past the zero at byte 8. That leaves no zero run to drop in entry 1.
  EXPECT_EQ(page.DuplicateBytes(1), 11);
  EXPECT_EQ(page.TrailingBytes(1), 0);
  EXPECT_EQ(page.TrailingBytes(0), 0);  // the byte before the suffix is zero but it is the only one
  TPage back;
  back.SetFormat(format);
  ASSERT_TRUE(back.Decode(Encoded(page).data()));
  ExpectSameEntries(page, back);
}

TEST(PageTest, RunsAreCappedAndTrailingRunStopsAtPrefix) {
  const TPageFormat format{400, true, cmBoth, true};
  Key a(400, 0), b(400, 0);
  a[0] = b[0] = 1;
  for (int i = 1; i < 300; ++i) a[i] = b[i] = 0x55;
  b[300] = 9;  // b: 300 shared bytes, then 9, then 99 zeros
  auto pageHolder = MakeLeaf(format, {a, b});
  TPage& page = *pageHolder;
  EXPECT_EQ(page.TrailingBytes(0), 100);
  // The keys share 300 bytes, but the prefix length stops at 254, so the other 46 shared bytes are
  // stored again. The zero run of b is bytes 301 to 399.
  EXPECT_EQ(page.DuplicateBytes(1), 254);
  EXPECT_EQ(page.TrailingBytes(1), 99);

  // A key identical to its predecessor shares every byte; no zero run is left after them.
  auto dupHolder = MakeLeaf(TPageFormat{8, true, cmBoth, true}, {Key{1, 2, 0, 0, 0, 0, 0, 0}, Key{1, 2, 0, 0, 0, 0, 0, 0}});
  TPage& dup = *dupHolder;
  EXPECT_EQ(dup.DuplicateBytes(1), 8);
  EXPECT_EQ(dup.TrailingBytes(1), 0);
  // The first entry takes 8 key bytes less 6 zeros, plus 2 length bytes and a 4-byte pointer,
  // which is 8. The duplicate stores no key bytes, just those other 6, so the page uses 14.
  EXPECT_EQ(dup.BytesUsed, (8u - 6 + 6) + 6);
}

TEST(PageTest, CompressedPageFillsExactly4083Bytes) {
  const TPageFormat format{20, true, cmTrailing, true};
  std::vector<Key> keys;
  for (int i = 0; i < 164; ++i) {
    Key key(20, 0xEE);
    key[0] = 1;
    // The second byte makes the keys distinct and ascending; the highest value, 163, still fits in
    // a byte.
    key[1] = std::uint8_t(i);
    if (i == 0) std::fill(key.begin() + 3, key.end(), 0);  // 17 trailing zeros: 164 × 25 − 17 = 4083
    keys.push_back(key);
  }
  auto pageHolder = MakeLeaf(format, keys);
  TPage& page = *pageHolder;
  EXPECT_EQ(page.BytesUsed, PageDataSize);
  auto bytes = Encoded(page);
  TPage back;
  back.SetFormat(format);
  ASSERT_TRUE(back.Decode(bytes.data()));
  ExpectSameEntries(page, back);

  Key extra(20, 0xEE);
  extra[1] = 200;
  // InsertEntry accepts more than fits on disk, and it is Encode that refuses the page. Removing
  // the extra entry makes the page writable again.
  page.InsertEntry(164, extra.data(), 1);
  std::array<std::uint8_t, PageSize> overflow{};
  EXPECT_FALSE(page.Encode(overflow.data()));
  page.DeleteEntry(164);
  EXPECT_TRUE(page.Encode(overflow.data()));
}

TEST(PageTest, UncompressedLeafHoldsItsFixedCapacity) {
  const TPageFormat format{9, true, cmNone, true};
  TPage page;
  page.SetFormat(format);
  page.PageType = ptRootLeaf;
  // An entry takes 9 key bytes and a 4-byte pointer, so 4083 / 13 gives 314 entries with 1 byte
  // left over.
  EXPECT_EQ(page.FixedCapacity(), 4083u / 13);
  Key key(9, 0);
  // The loop includes the capacity itself and so puts 315 entries on the page, one too many. The
  // counter is split high byte first to keep the keys ascending.
  for (std::uint32_t i = 0; i <= page.FixedCapacity(); ++i) {
    key[8] = std::uint8_t(i);
    key[7] = std::uint8_t(i >> 8);
    page.InsertEntry(i, key.data(), i);
  }
  std::array<std::uint8_t, PageSize> bytes{};
  EXPECT_FALSE(page.Encode(bytes.data()));
  page.DeleteEntry(0);
  EXPECT_TRUE(page.Encode(bytes.data()));
}

TEST(PageTest, BranchEntriesCarrySubtreeCountsExceptInTextIndex) {
  for (bool counts : {true, false}) {
    const TPageFormat format{10, true, cmBoth, counts};
    TPage page;
    page.SetFormat(format);
    page.PageType = ptRootBranch;
    Key key(10, 0);
    for (std::uint32_t i = 0; i < 3; ++i) {
      key[1] = std::uint8_t(i);
      page.InsertEntry(i, key.data(), 50 + i, 1000 + i);
    }
    auto bytes = Encoded(page);
    // An entry has 10 key bytes and a 4-byte pointer, followed by a 4-byte subtree count when the
    // format keeps counts.
    const std::uint32_t size = counts ? 18 : 14;  // branch pages are never compressed
    EXPECT_EQ(LoadLE<std::uint32_t>(bytes.data() + PageEntriesOffset + size + 10), 51u);
    if (counts) {
      EXPECT_EQ(LoadLE<std::uint32_t>(bytes.data() + PageEntriesOffset + size + 14), 1001u);
    }
    // A branch page records 0 bytes used, even though its format names a compression mode.
    EXPECT_EQ(LoadLE<std::uint16_t>(bytes.data() + PageBytesUsedOffset), 0);
    TPage back;
    back.SetFormat(format);
    ASSERT_TRUE(back.Decode(bytes.data()));
    EXPECT_EQ(back.Pointer(2), 52u);
    // Without counts in the format, the numbers passed to InsertEntry are not written, and reading
    // them back gives 0.
    EXPECT_EQ(back.SubtreeCount(2), counts ? 1002u : 0u);
    EXPECT_EQ(back.FixedCapacity(), 4083u / size);
  }
}

TEST(PageTest, FreePageIsWrittenWithoutEntriesOrPreviousLink) {
  auto pageHolder = MakeLeaf(TPageFormat{9, true, cmNone, true}, {Key(9, 3)});
  TPage& page = *pageHolder;
  page.PrevPage = 4;
  page.NextPage = 8;
  page.Free = true;
  auto bytes = Encoded(page);
  EXPECT_EQ(bytes[PageTypeOffset], ptLeaf);
  EXPECT_EQ(LoadLE<std::int16_t>(bytes.data() + PageEntryCountOffset), 0);
  EXPECT_EQ(LoadLE<std::uint32_t>(bytes.data() + PagePrevOffset), 0u);
  EXPECT_EQ(LoadLE<std::uint32_t>(bytes.data() + PageNextOffset), 8u);
  for (std::uint32_t i = PageEntriesOffset; i < PageSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(PageTest, DataPageKeepsItsRawBytes) {
  TPage page;
  // The format names a compression mode, but the bytes of a data page have to come back exactly as
  // they were.
  page.SetFormat(TPageFormat{68, false, cmBoth, false});
  page.MakeDataPage();
  for (std::uint32_t i = 0; i < PageDataSize; ++i) page.Data()[i] = std::uint8_t(i * 7);
  page.EntryCount = 3;
  page.NextPage = 12;
  auto bytes = Encoded(page);
  TPage back;
  back.SetFormat(page.Format());
  ASSERT_TRUE(back.Decode(bytes.data()));
  EXPECT_TRUE(back.IsData());
  EXPECT_EQ(back.NextPage, 12u);
  EXPECT_EQ(0, std::memcmp(back.Data(), page.Data(), PageDataSize));
}

TEST(PageTest, EditsKeepBytesUsedEqualToRecomputedSum) {
  const TPageFormat format{30, false, cmBoth, true};
  std::vector<Key> keys;
  // Only seven names occur, so many keys share long prefixes and an edit changes the stored
  // lengths of its neighbours.
  for (int i = 0; i < 20; ++i) keys.push_back(StringKey("Name" + std::to_string(i % 7), 30, false, i));
  TPage page;
  page.SetFormat(format);
  page.PageType = ptRootLeaf;
  // Inserting out of order exercises the successor's prefix update.
  for (int i = 0; i < 20; ++i) page.InsertEntry(i % 2 ? 0 : std::uint32_t(page.EntryCount), keys[i].data(), i);
  page.DeleteEntry(5);
  // The entry after the deleted one becomes the first. It has no predecessor to share bytes with,
  // so its prefix length must fall to 0 and BytesUsed must grow by the bytes it no longer shares.
  page.DeleteEntry(0);
  // A new key changes the prefix length of its own entry and can also change that of the entry
  // after it.
  page.SetKey(3, StringKey("Zzz", 30, false, 99).data());
  // The sum kept up by the edits is saved before RecomputeCompression works it out afresh.
  const std::uint16_t incremental = page.BytesUsed;
  page.RecomputeCompression();
  EXPECT_EQ(page.BytesUsed, incremental);
  TPage back;
  back.SetFormat(format);
  ASSERT_TRUE(back.Decode(Encoded(page).data()));
  ExpectSameEntries(page, back);
}

TEST_P(PageModeTest, DeletingARunEqualsDeletingItsEntriesOneByOne) {
  const TPageFormat format{30, GetParam().Unique, GetParam().Compression, true};
  std::vector<Key> keys;
  // Up to four neighbours share a name. With a unique format StringKey leaves out the suffix, so
  // these keys are identical byte for byte.
  for (int i = 0; i < 30; ++i) keys.push_back(StringKey("Name" + std::to_string(i / 4), 30, format.Unique, i));
  struct TRun {
    std::uint32_t First, Count;
  };
  for (const TRun run : {TRun{0, 0}, TRun{0, 1}, TRun{0, 12}, TRun{7, 9}, TRun{20, 10}, TRun{0, 30}}) {
    auto bulk = MakeLeaf(format, keys);
    auto single = MakeLeaf(format, keys);
    bulk->DeleteEntries(run.First, run.Count);
    // After a deletion the later entries move down by one, so the index stays at run.First.
    for (std::uint32_t i = 0; i < run.Count; ++i) single->DeleteEntry(run.First);
    ExpectSameEntries(*bulk, *single);
    EXPECT_EQ(bulk->BytesUsed, single->BytesUsed) << run.First << "+" << run.Count;
    EXPECT_EQ(Encoded(*bulk), Encoded(*single)) << run.First << "+" << run.Count;
  }
}

TEST_P(PageModeTest, MovingARunEqualsMovingItsEntriesOneByOne) {
  const TPageFormat format{30, GetParam().Unique, GetParam().Compression, true};
  std::vector<Key> left, right;
  for (int i = 0; i < 20; ++i) left.push_back(StringKey("Name" + std::to_string(i / 3), 30, format.Unique, i));
  for (int i = 0; i < 15; ++i) right.push_back(StringKey("Zname" + std::to_string(i / 3), 30, format.Unique, i));
  struct TMove {
    std::uint32_t At, First, Count;
  };
  // Into the front, the middle and the end of the target, from the head, middle and tail.
  for (const TMove move : {TMove{0, 15, 5}, TMove{0, 0, 20}, TMove{15, 0, 7}, TMove{6, 3, 4}, TMove{3, 19, 1}}) {
    auto bulk = MakeLeaf(format, right);
    auto single = MakeLeaf(format, right);
    auto source = MakeLeaf(format, left);
    // The source must keep its entries, since the loop below reads the same ones again for the
    // page filled one by one.
    bulk->InsertEntries(move.At, *source, move.First, move.Count);
    for (std::uint32_t i = 0; i < move.Count; ++i) {
      const std::uint32_t from = move.First + i;
      single->InsertEntry(move.At + i, source->Key(from), source->Pointer(from));
    }
    ExpectSameEntries(*bulk, *single);
    EXPECT_EQ(bulk->BytesUsed, single->BytesUsed) << move.At << " " << move.First;
    EXPECT_EQ(Encoded(*bulk), Encoded(*single)) << move.At << " " << move.First;
  }
}

// Bad pages: each case damages a valid compressed page; decoding must refuse it.
TEST(PageTest, DamagedPagesAreRefused) {
  const TPageFormat format{16, true, cmBoth, true};
  std::vector<Key> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(StringKey("Same prefix " + std::to_string(i), 16, true));
  // A key has the has-value byte, 13 text bytes and 2 zeros. The first entry therefore takes 2
  // length bytes, 14 key bytes and a 4-byte pointer, which puts the second entry at offset 20,
  // where one of the cases writes a prefix length of 17 for a 16-byte key.
  const auto good = Encoded(*MakeLeaf(format, keys));
  const std::uint16_t used = LoadLE<std::uint16_t>(good.data() + PageBytesUsedOffset);

  struct Damage {
    const char* What;
    // The lambdas below capture nothing, so they convert to this plain function pointer. The
    // second argument is the valid bytes-used value, for the cases that shift it by one.
    void (*Apply)(std::array<std::uint8_t, PageSize>&, std::uint16_t);
  };
  const Damage cases[] = {
      {"unknown type", [](auto& b, auto) { b[PageTypeOffset] = 5; }},
      {"negative count", [](auto& b, auto) { StoreLE<std::int16_t>(b.data() + PageEntryCountOffset, -1); }},
      {"count beyond the entries", [](auto& b, auto) { StoreLE<std::int16_t>(b.data() + PageEntryCountOffset, 6); }},
      {"bytes used too small", [](auto& b, auto u) { StoreLE<std::uint16_t>(b.data() + PageBytesUsedOffset, u - 1); }},
      {"bytes used too large", [](auto& b, auto u) { StoreLE<std::uint16_t>(b.data() + PageBytesUsedOffset, u + 1); }},
      {"bytes used past the page", [](auto& b, auto) { StoreLE<std::uint16_t>(b.data() + PageBytesUsedOffset, 5000); }},
      {"prefix in the first entry", [](auto& b, auto) { b[PageEntriesOffset] = 1; }},
      {"prefix longer than the key", [](auto& b, auto) { b[PageEntriesOffset + 20] = 17; }},
      {"trailing run too long", [](auto& b, auto) { b[PageEntriesOffset + 1] = 200; }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.Apply(bytes, used);
    TPage page;
    page.SetFormat(format);
    EXPECT_FALSE(page.Decode(bytes.data())) << c.What;
    // A refused page has to be left empty, so that a caller finds no half-read entries in it.
    EXPECT_EQ(page.EntryCount, 0) << c.What;
  }

  TPage fixed;
  fixed.SetFormat(TPageFormat{9, true, cmNone, true});
  std::array<std::uint8_t, PageSize> bytes{};
  bytes[PageTypeOffset] = ptLeaf;
  // The count is 315, one more than the 314 entries of 13 bytes that fit in 4083 bytes.
  StoreLE<std::int16_t>(bytes.data() + PageEntryCountOffset, 4083 / 13 + 1);
  EXPECT_FALSE(fixed.Decode(bytes.data()));

  TPage noFormat;
  noFormat.SetFormat(TPageFormat{0, true, cmNone, true});
  StoreLE<std::int16_t>(bytes.data() + PageEntryCountOffset, 1);
  EXPECT_FALSE(noFormat.Decode(bytes.data()));
}

// A page read back is searched in its disk form and expanded only as far as it is looked at.
// Whatever order its entries are asked for in, and whatever change comes first, it must show
// and write what the page it was written from shows.
struct LazyReadCase {
  TPageFormat Format;
  std::uint8_t Type;
};

class PageLazyReadTest : public ::testing::TestWithParam<LazyReadCase> {};

//! Sorted keys that share leading bytes, end in zero runs of varying length and, in a
//! non-unique index, carry a row suffix; as many as fill the page to a random degree.
std::unique_ptr<TPage> RandomPage(const LazyReadCase& c, std::mt19937& random) {
  const std::uint32_t k = c.Format.KeySize;
  auto page = std::make_unique<TPage>();
  page->SetFormat(c.Format);
  page->PageType = c.Type;
  std::vector<Key> keys;
  const std::uint32_t wanted = 1 + random() % MaxEntriesPerPage;
  // In a non-unique index the last RowSuffixSize bytes belong to the row suffix, so the random
  // text may fill only the bytes before it.
  const std::uint32_t body = c.Format.Unique ? k : k - RowSuffixSize;
  for (std::uint32_t i = 0; i < wanted; ++i) {
    Key key(k, 0);
    // Bytes past the random length stay zero, which gives runs of varying size; a length of 0
    // leaves the whole body zero.
    const std::uint32_t length = random() % (body + 1);
    // With five distinct values, one of them twice as likely, shared prefixes are common. \xC0
    // lies above 0x7F, so a signed byte comparison would misplace it. The escape ends before z,
    // which is no hex digit.
    for (std::uint32_t j = 0; j < length; ++j) key[j] = std::uint8_t("AAB\x01\xC0z"[random() % 6]);
    if (!c.Format.Unique) StoreLE<std::uint32_t>(key.data() + body, random() % 3 == 0 ? 0 : std::uint32_t(random()));
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const Key& key : keys) {
    page->InsertEntry(std::uint32_t(page->EntryCount), key.data(), std::uint32_t(random()),
                      std::uint32_t(random() % 5000));
    // Room for the entries the edits insert.
    const bool full = page->IsCompressedLeaf() ? page->SerialisedSize() + 3 * (k + 6) > PageDataSize
                                               : std::uint32_t(page->EntryCount) + 3 > page->FixedCapacity();
    // Up to three edits may each insert k key bytes, a 4-byte pointer and 2 length bytes, hence 3
    // * (k + 6) for compressed leaves. The entry that cut into this reserve is taken out again.
    if (full) {
      page->DeleteEntry(std::uint32_t(page->EntryCount) - 1);
      break;
    }
  }
  page->PrevPage = 5;
  page->NextPage = 9;
  return page;
}

void ExpectSameEntry(const TPage& expected, const TPage& read, std::uint32_t i) {
  const std::uint32_t k = expected.Format().KeySize;
  // A failed assertion leaves only this helper, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(Key(read.Key(i), read.Key(i) + k), Key(expected.Key(i), expected.Key(i) + k)) << "entry " << i;
  EXPECT_EQ(read.Pointer(i), expected.Pointer(i)) << "entry " << i;
  EXPECT_EQ(read.SubtreeCount(i), expected.SubtreeCount(i)) << "entry " << i;
  EXPECT_EQ(read.DuplicateBytes(i), expected.DuplicateBytes(i)) << "entry " << i;
  EXPECT_EQ(read.TrailingBytes(i), expected.TrailingBytes(i)) << "entry " << i;
}

TEST_P(PageLazyReadTest, ReadPageShowsAndWritesWhatTheExpandedPageDoes) {
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    auto original = RandomPage(GetParam(), random);
    // The expanded form of what was written: entries as a fresh read expands them all.
    const auto bytes = Encoded(*original);
    TPage expected;
    expected.SetFormat(GetParam().Format);
    ASSERT_TRUE(expected.Decode(bytes.data()));
    // Expanding the reference at once keeps it apart from the expansion on demand that the other
    // two pages go through.
    expected.Expand();
    const std::uint32_t count = std::uint32_t(expected.EntryCount);

    // Taken from a copy or, as the index file reads, in the page's own buffer.
    TPage read;
    read.SetFormat(GetParam().Format);
    if (round % 2) {
      std::memcpy(read.ReadTarget(), bytes.data(), PageSize);
      ASSERT_TRUE(read.DecodeRead());
    } else {
      ASSERT_TRUE(read.Decode(bytes.data()));
    }
    // Decoding alone must not expand the page, or the random probes below would no longer meet
    // entries still in disk form.
    EXPECT_FALSE(read.IsExpanded());
    EXPECT_EQ(read.EntryCount, original->EntryCount);
    EXPECT_EQ(read.BytesUsed, original->BytesUsed);
    for (std::uint32_t probe = 0; probe < 40; ++probe)
      ASSERT_NO_FATAL_FAILURE(ExpectSameEntry(expected, read, std::uint32_t(random() % count)));
    // Unchanged, the read page writes the bytes it was read from.
    EXPECT_EQ(Encoded(read), bytes);

    // The first change expands the rest; afterwards both pages take the same changes.
    TPage changed;
    changed.SetFormat(GetParam().Format);
    std::memcpy(changed.ReadTarget(), bytes.data(), PageSize);
    ASSERT_TRUE(changed.DecodeRead());
    // In about half of the rounds one key is looked at first, so the first change meets partly
    // expanded pages as well as untouched ones.
    if (random() % 2) changed.Key(std::uint32_t(random() % count));
    const std::uint32_t k = GetParam().Format.KeySize;
    // Editing stops when one entry is left, which keeps the modulo below away from zero. As at is
    // less than the count, DeleteEntries(0, at) leaves at least one entry.
    for (int edit = 0; edit < 3 && expected.EntryCount > 1; ++edit) {
      const std::uint32_t at = std::uint32_t(random() % std::uint32_t(expected.EntryCount));
      switch (random() % 4) {
        case 0: {
          // The key is copied first because it lies inside the page, whose entries shift during
          // the insertion.
          const Key copy(expected.Key(at), expected.Key(at) + k);
          expected.InsertEntry(at, copy.data(), 77, 3);
          changed.InsertEntry(at, copy.data(), 77, 3);
          break;
        }
        case 1:
          expected.DeleteEntry(at);
          changed.DeleteEntry(at);
          break;
        case 2:
          expected.SetPointer(at, 1234);
          changed.SetPointer(at, 1234);
          break;
        default:
          expected.DeleteEntries(0, at);
          changed.DeleteEntries(0, at);
          break;
      }
    }
    ExpectSameEntries(expected, changed);
    EXPECT_EQ(changed.BytesUsed, expected.BytesUsed);
    EXPECT_EQ(Encoded(changed), Encoded(expected));
  }
}

// The cmNone cases and the branch pages have entries of fixed size, while the other leaves are
// compressed. Key sizes run from 5 to 522 bytes, with and without a row suffix.
INSTANTIATE_TEST_SUITE_P(
    PageKinds, PageLazyReadTest,
    ::testing::Values(LazyReadCase{{9, false, cmNone, true}, ptLeaf}, LazyReadCase{{5, true, cmNone, true}, ptRootLeaf},
                      LazyReadCase{{24, false, cmNone, true}, ptBranch},
                      LazyReadCase{{68, false, cmBoth, false}, ptRootBranch},
                      LazyReadCase{{9, false, cmDuplicate, true}, ptLeaf}, LazyReadCase{{30, true, cmDuplicate, true}, ptLeaf},
                      LazyReadCase{{24, false, cmTrailing, true}, ptLeaf}, LazyReadCase{{40, true, cmTrailing, true}, ptRootLeaf},
                      LazyReadCase{{56, false, cmBoth, true}, ptLeaf}, LazyReadCase{{40, true, cmBoth, true}, ptLeaf},
                      LazyReadCase{{522, false, cmBoth, true}, ptLeaf}));

TEST(PageTest, BranchPointersOutsideTheFileAreFoundInTheDiskForm) {
  const TPageFormat format{9, true, cmNone, true};
  TPage page;
  page.SetFormat(format);
  page.PageType = ptBranch;
  Key key(9, 0);
  for (std::uint32_t i = 0; i < 5; ++i) {
    key[1] = std::uint8_t(i);
    page.InsertEntry(i, key.data(), 10 + i, 1);
  }
  auto bytes = Encoded(page);
  TPage read;
  read.SetFormat(format);
  ASSERT_TRUE(read.Decode(bytes.data()));
  // The children are pages 10 to 14. The first argument is an exclusive upper bound for them, and
  // the second is the page's own number, which may not appear among them.
  EXPECT_TRUE(read.PointersBelow(15, 3));
  EXPECT_FALSE(read.PointersBelow(14, 3));  // the last child lies past the end
  EXPECT_FALSE(read.PointersBelow(15, 12));  // a child is the page itself
  // An entry takes 9 key bytes, a 4-byte pointer and a 4-byte count, 17 in all, so this overwrites
  // the pointer of entry 2. Page number 0 is not accepted as a child.
  StoreLE<std::uint32_t>(bytes.data() + PageEntriesOffset + 2 * 17 + 9, 0);
  ASSERT_TRUE(read.Decode(bytes.data()));
  EXPECT_FALSE(read.PointersBelow(15, 3));
}

TEST(PageTest, FreshReadKeepsLinksButNoEntries) {
  auto pageHolder = MakeLeaf(TPageFormat{9, true, cmNone, true}, {Key(9, 1), Key(9, 2)});
  TPage& page = *pageHolder;
  page.NextPage = 33;
  auto bytes = Encoded(page);
  TPage fresh;
  fresh.SetFormat(page.Format());
  // With false as the second argument, Decode takes the links from the header and leaves the page
  // empty, although the bytes hold two entries.
  ASSERT_TRUE(fresh.Decode(bytes.data(), false));
  EXPECT_EQ(fresh.NextPage, 33u);
  EXPECT_EQ(fresh.EntryCount, 0);
}

}  // namespace
}  // namespace korvel::index
