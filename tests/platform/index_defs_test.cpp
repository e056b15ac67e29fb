/*
 * Checks the lookups over index and field definitions: by name without regard to case, and for
 * indexes also by the fields they cover. The Find calls throw when there is no match, while
 * GetIndexForFields and FindDef return null.
 */
#include "platform/core/index_defs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/database_error.h"
#include "platform/core/field_defs.h"

namespace korvel::platform {
namespace {

TEST(IndexDefsTest, AnIndexIsFoundForItsFieldsOrTheirBeginning) {
  TIndexDefs defs;
  // The unnamed primary index can only be reached through its fields.
  defs.Add("", "NumTip", {ixPrimary, ixUnique});
  defs.Add("ByName", "NameTip;NumTip", {ixCaseInsensitive});
  defs.Add("ByExpr", "NameTip", {ixExpression});
  defs.Add("NumTipPredm_Index", "NumTipPredm;NamePredm");
  EXPECT_EQ(defs.FindIndexForFields("numtip").Options(), (TIndexOptions{ixPrimary, ixUnique}));
  EXPECT_EQ(defs.FindIndexForFields("NumTipPredm").Name(), "NumTipPredm_Index");  // a beginning
  // ByExpr matches the field list exactly, yet is passed over for ByName, whose list merely begins
  // with NameTip.
  EXPECT_EQ(defs.FindIndexForFields("NameTip").Name(), "ByName");  // expressions never serve
  EXPECT_EQ(defs.GetIndexForFields("NameTip", false), nullptr);  // the case option differs
  EXPECT_NE(defs.GetIndexForFields("NameTip", true), nullptr);
  EXPECT_THAT([&] { defs.FindIndexForFields("Other"); },
              ::testing::ThrowsMessage<EDatabaseError>("No index for fields 'Other'"));
  // Index positions count from 0, whereas the field numbers in the next test count from 1.
  EXPECT_EQ(defs.IndexOf("byname"), 1);
  EXPECT_THAT([&] { defs.Find("Missing"); }, ::testing::ThrowsMessage<EDatabaseError>("Index 'Missing' not found"));
}

TEST(FieldDefsTest, DefinitionsAreFoundByNameWithoutRegardToCase) {
  TFieldDefs defs;
  defs.Add("NumTip", ftAutoInc, 0, true);
  defs.Add("NameTip", ftString, 50);
  EXPECT_EQ(defs.Find("nametip").Size(), 50);
  EXPECT_EQ(defs.Find("NameTip").FieldNo(), 2);
  EXPECT_TRUE(defs.Items(0).Required());
  EXPECT_EQ(defs.FindDef("Missing"), nullptr);
  EXPECT_THAT([&] { defs.Find("Missing"); }, ::testing::ThrowsMessage<EDatabaseError>("Field 'Missing' not found"));
}

}  // namespace
}  // namespace korvel::platform
