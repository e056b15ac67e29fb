/*
 * Checks the in-memory file through its calls: growth and truncation of the buffer, one position
 * per handle, negative positions, and region locks. A write of length 0 cuts the file at the
 * handle's position, so the first test ends by emptying it. The lock test takes no handle, since
 * LockRegion and UnlockRegion work on ranges of the file object itself.
 */
#include "engine/storage/memory_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvel::storage {
namespace {

TEST(MemoryFileTest, CapacityGrowsInWholeStepsZeroFilled) {
  TMemoryFile file("M");
  const auto id = static_cast<std::uint32_t>(file.CreateHandle());
  EXPECT_EQ(file.Capacity(), 0);
  // Position 5000 is past the end of the empty file. The one byte written there makes the size
  // 5001, so two steps of 4096 are needed.
  file.Seek(id, soBeginning, 5000);
  ASSERT_EQ(file.Write(id, "z", 1), 1);
  EXPECT_EQ(file.Capacity() % 4096, 0);
  EXPECT_GE(file.Capacity(), 5001);
  EXPECT_EQ(file.GetSize(), 5001);
  // Filled with 'x' so that the zeros compared below must come from the file.
  std::string bytes(5001, 'x');
  file.Seek(id, soBeginning, 0);
  ASSERT_EQ(file.Read(id, bytes.data(), 5001), 5001);
  EXPECT_EQ(bytes, std::string(5000, '\0') + "z");
  // Truncating to 0 frees the buffer.
  file.Seek(id, soBeginning, 0);
  EXPECT_EQ(file.Write(id, "", 0), 0);
  EXPECT_EQ(file.Capacity(), 0);
  EXPECT_EQ(file.GetSize(), 0);
}

TEST(MemoryFileTest, HandlesKeepTheirOwnPositions) {
  TMemoryFile file("M");
  const auto a = static_cast<std::uint32_t>(file.CreateHandle());
  const auto b = static_cast<std::uint32_t>(file.OpenHandle());
  EXPECT_EQ(b, a + 1);
  ASSERT_EQ(file.Write(a, "abcdef", 6), 6);
  char byte = 0;
  EXPECT_EQ(file.Read(b, &byte, 1), 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(file.Seek(a, soCurrent, 0), 6);
  EXPECT_EQ(file.FindHandle(b), 1);
  EXPECT_TRUE(file.CloseHandle(a));
  EXPECT_FALSE(file.CloseHandle(a));
  EXPECT_EQ(file.FindHandle(a), -1);
  EXPECT_EQ(file.Read(a, &byte, 1), 0) << "a closed handle reads nothing";
  EXPECT_EQ(static_cast<std::uint32_t>(file.OpenHandle()), b + 1) << "ids are never reused";
}

TEST(MemoryFileTest, NegativePositionsTransferNothing) {
  TMemoryFile file("M");
  const auto id = static_cast<std::uint32_t>(file.CreateHandle());
  ASSERT_EQ(file.Write(id, "abc", 3), 3);
  // The position becomes 3 - 10 = -7.
  file.Seek(id, soCurrent, -10);
  char bytes[3];
  EXPECT_EQ(file.Read(id, bytes, 3), 0);
  EXPECT_LT(file.Write(id, "abc", 3), 3);
  EXPECT_EQ(file.GetSize(), 3);
}

TEST(MemoryFileTest, HeldRangesRefuseExactlyTheOverlappingLocks) {
  // Many disjoint ranges held at once, as a transaction holds its record locks; every lock
  // and release is checked against a plain list of what is held.
  TMemoryFile file("M");
  struct TRange {
    std::uint64_t Offset, Length;
  };
  std::vector<TRange> held;
  std::mt19937 random(3);
  const std::uint64_t top = 4294967295;
  for (int step = 0; step < 5000; ++step) {
    // Offsets run from top - 2999 to top and lengths from 1 to 4, so a range can end above 32
    // bits, at most at top + 4.
    const TRange wanted{top - random() % 3000, 1 + random() % 4};
    bool overlaps = false;
    // Ranges are half-open: {100, 4} and {104, 1} only touch, as 104 < 104 fails.
    for (const TRange& range : held)
      overlaps |= wanted.Offset < range.Offset + range.Length && range.Offset < wanted.Offset + wanted.Length;
    ASSERT_EQ(file.LockRegion(wanted.Length, wanted.Offset), !overlaps) << step;
    if (!overlaps) held.push_back(wanted);
    if (!held.empty() && random() % 2 == 0) {
      const std::size_t at = random() % held.size();
      EXPECT_FALSE(file.UnlockRegion(held[at].Length + 1, held[at].Offset)) << "only the exact range";
      ASSERT_TRUE(file.UnlockRegion(held[at].Length, held[at].Offset));
      EXPECT_FALSE(file.UnlockRegion(held[at].Length, held[at].Offset));
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

}  // namespace
}  // namespace korvel::storage
