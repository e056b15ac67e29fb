/*
 * Checks that a memory stream keeps its position, size and end-of-data behaviour in step.
 */
#include "platform/core/stream.h"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(MemoryStreamTest, ReadsWritesAndSeeksLikeAFile) {
  TMemoryStream stream;
  EXPECT_EQ(stream.Write("hello", 5), 5);
  EXPECT_EQ(stream.Position(), 5);
  stream.SetPosition(10);  // past the end: a write fills the gap with zeros
  stream.WriteBuffer("!", 1);
  // Five letters, five zero bytes at 5 to 9, and the "!" at 10 make 11.
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Memory()[7], std::byte{0});
  EXPECT_EQ(stream.Seek(-6, TSeekOrigin::soEnd), 5);
  char buffer[16] = {};
  // Read may return fewer bytes than asked; ReadBuffer below throws in that case.
  EXPECT_EQ(stream.Read(buffer, 16), 6);
  EXPECT_EQ(stream.Read(buffer, 16), 0);
  stream.SetPosition(0);
  char five[5];
  stream.ReadBuffer(five, 5);
  EXPECT_EQ(std::string(five, 5), "hello");
  EXPECT_THROW(stream.ReadBuffer(buffer, 16), EStreamError);
  EXPECT_THROW(stream.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
  stream.SetSize(2);
  // Shrinking pulls a position beyond the new end back to it.
  EXPECT_EQ(stream.Position(), 2);
  TMemoryStream copy;
  // The whole content is copied although the source stands at its end.
  copy.LoadFromStream(stream);
  EXPECT_EQ(copy.ReadAll(), "he");
}

}  // namespace
}  // namespace korvel::platform
