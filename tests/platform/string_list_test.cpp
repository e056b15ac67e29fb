/*
 * Checks splitting text into lines and joining it again, and how often a list reports that it
 * changed.
 */
#include "platform/core/string_list.h"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(StringList, SplitsTextAtEveryKindOfLineBreak) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  };
  // "\r\n" counts as one break, and a break at the very end opens no further line: "a\n" is one
  // line, "\n\n" two empty ones.
  for (const Case& c : {Case{"", {}}, Case{"a", {"a"}}, Case{"a\n", {"a"}}, Case{"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
                        Case{"\n\n", {"", ""}}, Case{"a\r\n\r\nb", {"a", "", "b"}}}) {
    TStringList list;
    list.SetText(c.Text);
    EXPECT_EQ(list.Lines(), c.Lines) << c.Text;
  }
  TStringList list{"SELECT *", "FROM t"};
  EXPECT_EQ(list.Text(), "SELECT *\nFROM t\n");
}

TEST(StringList, TellsOfAChangeOncePerChangeOrBracket) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&] { ++changes; };
  list.Add("a");
  EXPECT_EQ(changes, 1);
  list.SetText("x\ny\nz");
  EXPECT_EQ(changes, 2);
  list.BeginUpdate();
  list.Add("b");
  list.Add("c");
  list.BeginUpdate();
  list.Clear();
  list.EndUpdate();
  // Closing the inner bracket reports nothing; the outer one reports its three changes as one.
  EXPECT_EQ(changes, 2);
  list.EndUpdate();
  EXPECT_EQ(changes, 3);
  // A bracket without a change stays silent.
  list.BeginUpdate();
  list.EndUpdate();
  list.Clear();  // already empty
  EXPECT_EQ(changes, 3);
  TStringList other{"q"};
  list = other;
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(list.Lines(), other.Lines());
}

}  // namespace
}  // namespace korvel::platform
