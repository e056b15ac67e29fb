/*
 * Pins the byte-level behaviour of ScrambleBuffer and DescrambleBuffer: the round trip, the two
 * running seeds, and the run lengths that pass through unchanged. The last test ties that length
 * rule to an array of field descriptors, whose total size falls on such a length.
 */
#include "engine/storage/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/values/field_definition.h"

namespace korvel::storage {
namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(ScrambleTest, ScramblingTwiceRestores) {
  // 65535 and 65537 sit on either side of the length that is left unchanged, so both must still
  // differ after scrambling.
  for (std::size_t n : {1u, 2u, 127u, 768u, 65535u, 65537u, 200000u}) {
    auto original = RandomBytes(n, static_cast<unsigned>(n));
    auto bytes = original;
    ScrambleBuffer(bytes.data(), bytes.size(), DataSeeds);
    EXPECT_NE(bytes, original) << n;
    DescrambleBuffer(bytes.data(), bytes.size(), DataSeeds);
    EXPECT_EQ(bytes, original) << n;
  }
}

TEST(ScrambleTest, SeedsRunInOppositeDirections) {
  std::uint8_t bytes[3] = {0, 0, 0};
  // Zero input leaves just the mask: byte i is (0x10 + i) ^ (0x01 - i). At i = 2 the falling seed
  // wraps below zero, 1 - 2 = 0xFF.
  ScrambleBuffer(bytes, 3, 0x10, 0x01);
  EXPECT_EQ(bytes[0], 0x10 ^ 0x01);
  EXPECT_EQ(bytes[1], 0x11 ^ 0x00);
  EXPECT_EQ(bytes[2], 0x12 ^ 0xFF);
}

TEST(ScrambleTest, RunsOfMultiplesOf65536AreUntouched) {
  for (std::size_t k : {1u, 2u, 3u}) {
    auto original = RandomBytes(65536 * k, 7);
    auto bytes = original;
    ScrambleBuffer(bytes.data(), bytes.size(), DataSeeds);
    EXPECT_EQ(bytes, original) << k;
  }
  ScrambleBuffer(nullptr, 0, HeaderSeeds);  // an empty run does nothing
}

TEST(ScrambleTest, DescriptorAreaOf256FieldsIsOneUnscrambledRun) {
  std::vector<std::uint8_t> area(256 * FieldDescriptorSize);
  // The size must divide by 65536 for the final comparison to hold; another FieldDescriptorSize
  // could break this.
  EXPECT_EQ(area.size() % 65536, 0u);
  for (std::size_t i = 0; i < 256; ++i) {
    TFieldDescriptor field;
    field.FieldNo = static_cast<std::uint16_t>(i + 1);
    field.FieldName = "F" + std::to_string(i);
    field.FieldType = fldInteger;
    StoreFieldDescriptor(field, std::span<std::uint8_t, FieldDescriptorSize>(area.data() + i * FieldDescriptorSize,
                                                                             FieldDescriptorSize));
  }
  auto plain = area;
  ScrambleBuffer(area.data(), area.size(), DataSeeds);
  EXPECT_EQ(area, plain);
}

}  // namespace
}  // namespace korvel::storage
