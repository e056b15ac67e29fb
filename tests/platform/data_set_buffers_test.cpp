// The ring of record buffers around the cursor, seen through a grid-like data link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_log.h"
#include "platform/core/data_link.h"
#include "platform/core/data_source.h"
#include "test_data_set.h"

namespace korvel::platform {
namespace {

using testing::TTestDataSet;

// The rows a grid would draw: the Id of each record of the link's window.
class TGridLink : public TDataLink {
public:
  std::vector<int> Rows() {
    std::vector<int> ids;
    for (int row = 0; row < RecordCount(); ++row) {
      // While the scope lives, fields read the given row of the window; afterwards they read the
      // cursor's record again, so Rows() can be called between checks of Id().
      TActiveRecordScope scope(*this, row);
      ids.push_back(DataSet()->FieldByName("Id").AsInteger());
    }
    return ids;
  }
  std::vector<int> Scrolls;
  int Changes = 0;

protected:
  void DataSetScrolled(int distance) override { Scrolls.push_back(distance); }
  void DataSetChanged() override { ++Changes; }
};

std::vector<int> Range(int from, int to) {
  std::vector<int> ids;
  for (int i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

class BufferRingTest : public ::testing::Test {
protected:
  void Fill(int count) {
    DataSet.AddColumn("Id", ftInteger);
    // Ids equal record positions, so an expected window can be read as a range of positions.
    for (int i = 1; i <= count; ++i) DataSet.AddRow({i});
    Source.SetDataSet(&DataSet);
    Grid.SetDataSource(&Source);
    Grid.SetBufferCount(30);
  }
  int Id() { return DataSet.FieldByName("Id").AsInteger(); }

  // Declared first and so destroyed last, after the source and the link that refer to it.
  TTestDataSet DataSet;
  TDataSource Source;
  TGridLink Grid;
};

TEST_F(BufferRingTest, AGridOver100000RecordsHoldsOnlyItsBuffers) {
  Fill(100000);
  DataSet.Open();
  EXPECT_EQ(Grid.Rows(), Range(1, 30));
  EXPECT_EQ(Grid.ActiveRecord(), 0);
  DataSet.Last();
  EXPECT_EQ(Grid.Rows(), Range(99971, 100000));
  EXPECT_EQ(Grid.ActiveRecord(), 29);
  DataSet.MoveBy(-50000);
  EXPECT_EQ(Id(), 50000);
  DataSet.First();
  // Counted from record 1: 1 + 12345 = 12346.
  DataSet.MoveBy(12345);
  EXPECT_EQ(Id(), 12346);
  // 30 in the ring, the spare, the dataset's work buffer and the test's old-value copy.
  EXPECT_LE(DataSet.PeakBuffers(), 33);
  EXPECT_EQ(DataSet.LiveBuffers(), 33);
  DataSet.Close();
  EXPECT_EQ(DataSet.LiveBuffers(), 0);
}

TEST_F(BufferRingTest, ScrollingInsideTheWindowMovesOnlyTheCurrentRow) {
  Fill(100);
  DataSet.Open();
  DataSet.MoveBy(10);
  EXPECT_EQ(Grid.ActiveRecord(), 10);
  EXPECT_EQ(Grid.Rows(), Range(1, 30));
  DataSet.MoveBy(19);  // to the window's last row
  EXPECT_EQ(Grid.ActiveRecord(), 29);
  Grid.Scrolls.clear();
  // The cursor goes from Id 30 to 31, so the window 1..30 becomes 2..31 and the cursor stays in
  // the last row.
  DataSet.Next();  // one record past: the window follows by one row
  EXPECT_EQ(Grid.Scrolls, std::vector<int>({1}));
  EXPECT_EQ(Grid.Rows(), Range(2, 31));
  EXPECT_EQ(Grid.ActiveRecord(), 29);
  // From row 29 to row 0 is still inside the window, so it stays at 2..31 with Id 2 current. The
  // Prior below then pulls it back to 1..30.
  DataSet.MoveBy(-29);
  EXPECT_EQ(Grid.ActiveRecord(), 0);
  DataSet.Prior();
  EXPECT_EQ(Grid.Rows(), Range(1, 30));
  EXPECT_EQ(Id(), 1);
}

TEST_F(BufferRingTest, AJumpResynchronisesTheRingCentredOnTheRecord) {
  Fill(100);
  DataSet.Open();
  DataSet.MoveBy(59);
  TBookmark sixty = DataSet.GetBookmark();
  DataSet.First();
  int reads = DataSet.GetRecordCalls;
  // With 14 records before it, Id 60 sits in row 14 and the window runs from 46 to 46 + 29 = 75.
  DataSet.GotoBookmark(sixty);
  EXPECT_EQ(Id(), 60);
  EXPECT_EQ(Grid.Rows(), Range(46, 75));  // (30 - 1) / 2 records before it
  EXPECT_EQ(Grid.ActiveRecord(), 14);
  // The reads are bounded by the ring's 30 buffers plus two, not by the distance jumped.
  EXPECT_LE(DataSet.GetRecordCalls - reads, 32);
  EXPECT_TRUE(DataSet.Locate("Id", {99}));
  // Centred on 99 the window would run from 85 to 114, past the last record, so it is the last 30
  // records instead.
  EXPECT_EQ(Grid.Rows(), Range(71, 100));  // near the end the ring fills from before
  EXPECT_EQ(Id(), 99);
}

TEST_F(BufferRingTest, AResyncKeepsTheCurrentRowsPlaceAfterAPost) {
  Fill(100);
  DataSet.Open();
  DataSet.MoveBy(40);
  int row = Grid.ActiveRecord();
  DataSet.Edit();
  DataSet.FieldByName("Id").SetAsInteger(1041);
  DataSet.Post();
  EXPECT_EQ(Grid.ActiveRecord(), row);
  EXPECT_EQ(Id(), 1041);
  std::vector<int> rows = Grid.Rows();
  EXPECT_EQ(rows[static_cast<std::size_t>(row)], 1041);
  // The cursor was on Id 41, so the row above must still show 40 once 41 has become 1041.
  EXPECT_EQ(rows[static_cast<std::size_t>(row) - 1], 40);
}

TEST_F(BufferRingTest, ResizingTheGridKeepsTheCurrentRecordInTheRing) {
  Fill(100);
  DataSet.Open();
  DataSet.MoveBy(25);
  Grid.SetBufferCount(10);
  EXPECT_EQ(Id(), 26);
  EXPECT_EQ(Grid.RecordCount(), 10);
  // The cursor stood in row 25, outside a window of 10, so the window becomes 17..26 with the
  // current record last.
  EXPECT_EQ(Grid.Rows().back(), 26);
  // The ring's 10 buffers and the same three extra ones as before.
  EXPECT_EQ(DataSet.LiveBuffers(), 13);
  Grid.SetBufferCount(40);
  EXPECT_EQ(Id(), 26);
  EXPECT_EQ(Grid.RecordCount(), 40);
  DataSet.Next();
  EXPECT_EQ(Id(), 27);
}

TEST_F(BufferRingTest, RecreatedBuffersAreReadAgainAroundTheCurrentRecord) {
  Fill(100);
  DataSet.Open();
  DataSet.MoveBy(44);
  DataSet.ReallocateAroundCursor();
  EXPECT_EQ(Id(), 45);
  // Back at 33 and not more, so the old buffers were released when the new ones were made.
  EXPECT_EQ(DataSet.LiveBuffers(), 33);
  EXPECT_EQ(Grid.Rows().size(), 30u);
  DataSet.Next();
  EXPECT_EQ(Id(), 46);
}

TEST_F(BufferRingTest, AFewRecordsFillOnlyPartOfTheWindow) {
  Fill(3);
  DataSet.Open();
  EXPECT_EQ(Grid.RecordCount(), 3);
  DataSet.Insert();
  // The record being inserted takes a row of its own before it is stored, 3 + 1 = 4, and Cancel
  // gives that row back.
  EXPECT_EQ(Grid.RecordCount(), 4);
  DataSet.Cancel();
  DataSet.Last();
  DataSet.Append();
  EXPECT_EQ(Grid.RecordCount(), 4);
  // The appended record comes after the three stored ones, in row 3.
  EXPECT_EQ(Grid.ActiveRecord(), 3);
}

}  // namespace
}  // namespace korvel::platform
