/*
 * Checks how named markers in SQL text become question marks and how the parameter list behind
 * them keeps its values and types. Parsing yields the rewritten text and one name per marker, in
 * order. TParams builds its parameters from those names, untyped at first; a value then gives a
 * parameter its type, and a last check decides whether a statement can take it.
 */
#include "platform/core/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/database_error.h"

namespace korvel::platform {
namespace {

using ::testing::ElementsAreArray;

// Quoted text, single or double, is copied untouched, and a doubled quote does not end it. A
// double colon becomes one plain colon. A colon right after a digit or a marker's name starts no
// marker, so "12:30" stays whole and ":p1:p2" gives only p1. A quoted name may hold spaces, and
// doubled quotes in it become one.
TEST(ParamsTest, TheParserReplacesMarkersAndListsTheirNames) {
  struct Case {
    const char* sql;
    const char* parsed;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT * FROM Predmety", "SELECT * FROM Predmety", {}},
      {"SELECT * FROM t WHERE a = :x AND b = :x", "SELECT * FROM t WHERE a = ? AND b = ?", {"x", "x"}},
      {"WHERE a=:first,b=(:second)", "WHERE a=?,b=(?)", {"first", "second"}},
      {"WHERE name = ':notaparam' AND n = :p", "WHERE name = ':notaparam' AND n = ?", {"p"}},
      {"WHERE \"odd:col\" = :p", "WHERE \"odd:col\" = ?", {"p"}},
      {"WHERE s = 'it''s :x' AND t = :y", "WHERE s = 'it''s :x' AND t = ?", {"y"}},
      {"SELECT a::b FROM t", "SELECT a:b FROM t", {}},
      {"SELECT '12:30', x FROM t WHERE :p::q", "SELECT '12:30', x FROM t WHERE ?:q", {"p"}},
      {"WHERE t = 12:30", "WHERE t = 12:30", {}},
      {"WHERE a = :\"my param\" AND b = :\"say \"\"hi\"\"\"", "WHERE a = ? AND b = ?", {"my param", "say \"hi\""}},
      {"WHERE a = :Имя", "WHERE a = ?", {"Имя"}},
      {"WHERE a = : b", "WHERE a = : b", {}},
      {"WHERE a = :", "WHERE a = :", {}},
      {"WHERE a = :p1:p2", "WHERE a = ?:p2", {"p1"}},
      {"WHERE a = 'unterminated :x", "WHERE a = 'unterminated :x", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(ParseSqlParams(c.sql, names), c.parsed) << c.sql;
    EXPECT_THAT(names, ElementsAreArray(c.names)) << c.sql;
  }
}

TEST(ParamsTest, ParsingCreatesOneUntypedParameterPerMarker) {
  TParams params;
  EXPECT_EQ(params.ParseSQL("SELECT * FROM t WHERE a = :x AND b = :y OR c = :x", true),
            "SELECT * FROM t WHERE a = ? AND b = ? OR c = ?");
  // Markers are positional, so the repeated x gets a parameter of its own: three markers, three
  // parameters.
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params[0].Name(), "x");
  EXPECT_EQ(params[2].Name(), "x");
  EXPECT_EQ(params[1].DataType(), ftUnknown);
  EXPECT_FALSE(params[1].Bound());
  params.ParamByName("X").SetAsInteger(5);  // the first of that name
  EXPECT_EQ(params[0].AsInteger(), 5);
  EXPECT_EQ(params[0].DataType(), ftInteger);
  // Setting by name reached only the first x; the second must be set by its position.
  EXPECT_TRUE(params[2].IsNull());
  EXPECT_THAT([&] { params.ParamByName("z"); }, ::testing::ThrowsMessage<EDatabaseError>("Parameter 'z' not found"));

  TParams fresh;
  fresh.ParseSQL("SELECT :y, :x", true);
  // Values are matched by name, not by position: x is second here but was first in the source
  // list.
  fresh.AssignValues(params);
  EXPECT_EQ(fresh.ParamByName("x").AsInteger(), 5);
  EXPECT_TRUE(fresh.ParamByName("y").IsNull());
  // With false the text is still rewritten, but the list keeps its three parameters from the first
  // parse.
  EXPECT_EQ(params.ParseSQL("SELECT :q", false), "SELECT ?");
  EXPECT_EQ(params.Count(), 3);
}

TEST(ParamsTest, ParametersAStatementCannotTakeAreRefused) {
  TParam p("x");
  EXPECT_THAT([&] { p.CheckBindable(); }, ::testing::ThrowsMessage<EDatabaseError>("No value for parameter 'x'"));
  // A 64-bit integer can be held by a parameter but not bound; setting a plain integer afterwards
  // changes the type and lifts the refusal.
  p.SetAsLargeInt(5);
  EXPECT_THAT([&] { p.CheckBindable(); },
              ::testing::ThrowsMessage<EDatabaseError>("Field 'x' is of an unsupported type"));
  p.SetAsInteger(5);
  EXPECT_NO_THROW(p.CheckBindable());
}

TEST(ParamsTest, ValuesGiveTheirTypeToAnUntypedParameter) {
  TParam p("p");
  // 2^40 does not fit in 32 bits, so the type chosen is ftLargeint.
  p.SetValue(TVariant(std::int64_t{1} << 40));
  EXPECT_EQ(p.DataType(), ftLargeint);
  TParam q("q");
  q.SetValue(TVariant("text"));
  EXPECT_EQ(q.DataType(), ftString);
  q.SetValue(TVariant(3));  // a typed parameter keeps its type
  EXPECT_EQ(q.DataType(), ftString);
  EXPECT_EQ(q.AsString(), "3");
  // Clear removes the value but not the type.
  q.Clear();
  EXPECT_TRUE(q.IsNull());
  EXPECT_EQ(q.DataType(), ftString);
}

}  // namespace
}  // namespace korvel::platform
