// korvel dump as a process: CSV and JSON lines, natural and index order, a lost index file,
// failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/index/cursor_fixture.h"
#include "engine/storage/blob_buffer.h"
#include "engine/values/literal_forms.h"
#include "platform/core/date_time.h"
#include "engine/index/text_1251.h"
#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TRun;

using namespace storage;
using index::testing::Field;
using index::testing::IndexOn;

// Runs the dump command on tables built directly through the engine and compares the printed CSV,
// JSON lines and error texts with known records. CreatePeople stores three rows which between them
// hold NULLs, quotes, a line break, Cyrillic text and binary data, and most tests start from it.
// The engine session is closed before the tool runs, because the tool opens the same directory
// from its own process. Later tests build on the same rows to cover index order, a deleted index
// file, filters and their explanation, and failures, where a message must appear on the error
// stream.
class DumpCommandTest : public testing::TToolTest {
protected:
  // PEOPLE: ID auto-increment (primary), Name string(20) indexed "ByName", Born date, Note
  // memo, Pic binary blob; a Russian locale, so texts are stored in windows-1251.
  void CreatePeople() {
    TTableDefinition definition;
    auto& fields = definition.Data.Fields;
    fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
    fields.push_back(Field(2, "Name", fldString, fldstNone, 20));
    fields.push_back(Field(3, "Born", fldDate));
    fields.push_back(Field(4, "Note", fldBlob, fldstMemo));
    fields.push_back(Field(5, "Pic", fldBlob, fldstGraphic));
    ValidateFieldDefinitions(fields, {});
    definition.Data.LocaleLanguage = 0x0419;
    definition.PrimaryIndex = IndexOn("", 1, true, false, fields);
    definition.SecondaryIndexes.push_back(IndexOn("ByName", 2, false, false, fields));

    TDataSession session;
    TDataDirectory& directory = session.OpenDirectory("DB", Dir);
    TDataTable* table = nullptr;
    ASSERT_EQ(directory.CreateTable("PEOPLE", false, false, definition, table), 0);
    // The new table is closed here and opened again by the cursor below, which does the inserting.
    ASSERT_EQ(directory.CloseTable(table, false, false, false), 0);
    index::TDataCursor cursor(directory);
    cursor.SetTableName("PEOPLE");
    cursor.Open();
    // An empty string or a year of 0 leaves the field unset, and the tests expect it back as NULL.
    // ID is not set either: the engine numbers the rows 1, 2, 3 in the order of the calls.
    auto insert = [&](const std::string& name, int year, const std::string& note, const std::string& pic) {
      index::testing::InsertTestRecord(*cursor.GetTable(), [&](std::span<std::uint8_t> image, const auto& f) {
        if (!name.empty()) PutString(image, f[1], Cp1251(name));
        if (year) {
          platform::TDateTime date = 0;
          // Month and day are fixed, so a year of 1970 is dumped as 1970-03-04.
          platform::TryEncodeDate(year, 3, 4, date);
          PutDate(image, f[2], date);
        }
        // The bytes go to the blob file first, since the record holds just a reference: the first
        // block and the stamp, which are read from the buffer after WriteTo.
        auto blob = [&](const TFieldDescriptor& field, const std::string& bytes) {
          if (bytes.empty()) return;
          TBlobBuffer buffer;
          buffer.Data.assign(bytes.begin(), bytes.end());
          buffer.WriteTo(cursor.GetTable()->BlobFile, cursor.GetTable()->DataFile.NextBlobStamp());
          PutBlobReference(image, field, {std::uint32_t(buffer.FirstBlock), buffer.BlobStamp});
        };
        blob(f[3], Cp1251(note));
        blob(f[4], pic);
      });
    };
    insert("Сидоров", 1970, "Взял \"Анну\", вернул", "");
    // The length is given because these are raw bytes, not text. 01 02 FF is 24 bits, or four
    // groups of six: 0, 16, 11 and 63, which base64 writes as AQL/, the text the dumps must show.
    insert("Андреев", 0, "", std::string("\x01\x02\xFF", 3));
    insert("", 1999, "строка 1\nстрока 2", "");
    cursor.Close();
    session.CloseDirectory(directory);
  }
};

TEST_F(DumpCommandTest, CsvInNaturalOrder) {
  CreatePeople();
  TRun run = Run("dump '" + Dir + "' PEOPLE");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Cells with a comma, a quote or a line break are quoted, and inner quotes are doubled. The line
  // break inside the third note stays a bare LF, while records end in CRLF. NULLs are empty cells.
  EXPECT_EQ(run.Out,
            "ID,Name,Born,Note,Pic\r\n"
            "1,Сидоров,1970-03-04,\"Взял \"\"Анну\"\", вернул\",\r\n"
            "2,Андреев,,,AQL/\r\n"
            "3,,1999-03-04,\"строка 1\nстрока 2\",\r\n");
}

TEST_F(DumpCommandTest, JsonLinesInIndexOrder) {
  CreatePeople();
  // The index is ByName and the table PEOPLE: the command must accept other letter cases and the
  // .dat ending.
  TRun run = Run("dump --json --index byname '" + Dir + "' people.dat");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  std::istringstream lines(run.Out);
  std::vector<nlohmann::json> records;
  // Reading by line works because JSON writes a line break inside a string as an escape, so the
  // two-line note does not split its record.
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 3u);
  // A NULL name sorts first, then Андреев before Сидоров.
  EXPECT_TRUE(records[0]["Name"].is_null());
  EXPECT_EQ(records[0]["Born"], "1999-03-04");
  EXPECT_EQ(records[0]["Note"], "строка 1\nстрока 2");
  EXPECT_EQ(records[1]["Name"], "Андреев");
  EXPECT_TRUE(records[1]["Born"].is_null());
  EXPECT_TRUE(records[1]["Note"].is_null());
  EXPECT_EQ(records[1]["Pic"], "AQL/");
  EXPECT_EQ(records[2]["ID"], 1);
  EXPECT_EQ(records[2]["Note"], "Взял \"Анну\", вернул");
}

TEST_F(DumpCommandTest, JsonKeepsEveryFiniteFloat) {
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Value", fldFloat));
  ValidateFieldDefinitions(fields, {});
  definition.PrimaryIndex = IndexOn("", 1, true, false, fields);
  // The list goes to the edges of the format: the first two values are subnormal, below the
  // smallest normal double that follows them, and max is the largest finite one. A number printed
  // with too few digits would not read back equal.
  const double values[] = {std::numeric_limits<double>::denorm_min(), -2.5e-310,
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), -0.0, 1.5};
  {
    // The block ends the session before the tool opens the table in its own process.
    TDataSession session;
    TDataDirectory& directory = session.OpenDirectory("DB", Dir);
    TDataTable* table = nullptr;
    ASSERT_EQ(directory.CreateTable("FLOATS", false, false, definition, table), 0);
    ASSERT_EQ(directory.CloseTable(table, false, false, false), 0);
    index::TDataCursor cursor(directory);
    cursor.SetTableName("FLOATS");
    cursor.Open();
    for (double value : values)
      index::testing::InsertTestRecord(*cursor.GetTable(), [&](std::span<std::uint8_t> image, const auto& f) {
        // f[1] is Value. ID is left to the engine, and the rows come back in the order of
        // insertion, so line i belongs to values[i].
        PutFloat(image, f[1], value);
      });
    cursor.Close();
    session.CloseDirectory(directory);
  }
  TRun run = Run("dump --json '" + Dir + "' FLOATS");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  std::istringstream lines(run.Out);
  std::size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    // Stops the test before a surplus line would index past the array; the check after the loop
    // catches missing lines.
    ASSERT_LT(i, std::size(values));
    EXPECT_EQ(nlohmann::json::parse(line)["Value"].get<double>(), values[i]) << line;
  }
  EXPECT_EQ(i, std::size(values));
}

TEST_F(DumpCommandTest, LostIndexFileDumpsInNaturalOrder) {
  CreatePeople();
  // The assertion proves the file was there, so its presence after the dump means that the tool
  // made it again.
  ASSERT_TRUE(std::filesystem::remove(Dir + "/PEOPLE.IDX"));
  TRun run = Run("dump --json '" + Dir + "' PEOPLE");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Each record is one line and breaks inside notes are escaped, so three line ends mean three
  // records.
  EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 3);
  EXPECT_TRUE(std::filesystem::exists(Dir + "/PEOPLE.IDX"));
  // The index definitions went with the file.
  TRun byName = Run("dump --index ByName '" + Dir + "' PEOPLE");
  // The new index file knows nothing of ByName, so asking for that order must fail and not fall
  // back to natural order.
  EXPECT_NE(byName.ExitCode, 0);
  EXPECT_NE(byName.Err.find("KORVEL Engine Error # 10022"), std::string::npos) << byName.Err;
}

TEST_F(DumpCommandTest, AFilterKeepsThePassingRecordsAndExplainSaysWhatAnIndexAnswered) {
  CreatePeople();
  // Андреев sorts before 'Б' and drops out. The record without a name passes only through IS NULL,
  // as a comparison with NULL does not hold.
  TRun run = Run("dump --filter \"Name >= 'Б' OR Name IS NULL\" '" + Dir + "' PEOPLE");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "ID,Name,Born,Note,Pic\r\n"
            "1,Сидоров,1970-03-04,\"Взял \"\"Анну\"\", вернул\",\r\n"
            "3,,1999-03-04,\"строка 1\nстрока 2\",\r\n");
  TRun json = Run("dump --json --index ByName --filter \"Born < '1980-01-01'\" '" + Dir + "' PEOPLE");
  ASSERT_EQ(json.ExitCode, 0) << json.Err;
  // Parsing the whole output as one value also proves that a single record passed: 1999 is too
  // late, and the NULL date of Андреев does not satisfy the comparison.
  EXPECT_EQ(nlohmann::json::parse(json.Out)["Name"], "Сидоров");

  TRun explain = Run("dump --explain --filter \"Name = 'Андреев' AND Born IS NULL\" '" + Dir + "' PEOPLE");
  ASSERT_EQ(explain.ExitCode, 0) << explain.Err;
  // ByName answers the first condition and leaves one candidate. No index covers Born, so that one
  // record is read to decide the second condition, and it passes.
  EXPECT_EQ(explain.Out,
            "Name = 'Андреев': index ByName (1 keys)\n"
            "Born IS NULL: per record\n"
            "records: 1, read to evaluate: 1\n");
}

TEST_F(DumpCommandTest, ABadFilterFailsWithTheParsersMessage) {
  CreatePeople();
  // The three filters fail in different ways: a comparison without its right side, an expression
  // that is no condition, and a field the table lacks. All must end in the same error number, with
  // nothing printed as output.
  for (const char* filter : {"Name = ", "Born + 1", "Nope = 1"}) {
    TRun run = Run(std::string("dump --filter \"") + filter + "\" '" + Dir + "' PEOPLE");
    EXPECT_NE(run.ExitCode, 0) << filter;
    EXPECT_NE(run.Err.find("KORVEL Engine Error # 10051"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("PEOPLE"), std::string::npos) << run.Err;
    EXPECT_TRUE(run.Out.empty()) << run.Out;
  }
  // Without a filter there is nothing to explain, and the command must refuse.
  TRun alone = Run("dump --explain '" + Dir + "' PEOPLE");
  EXPECT_NE(alone.ExitCode, 0);
}

TEST_F(DumpCommandTest, FailuresPrintTheEngineMessage) {
  TRun missing = Run("dump '" + Dir + "' NOPE");
  EXPECT_NE(missing.ExitCode, 0);
  EXPECT_NE(missing.Err.find("KORVEL Engine Error # "), std::string::npos) << missing.Err;
  EXPECT_NE(missing.Err.find("NOPE"), std::string::npos) << missing.Err;
  // The failure must come before any header line is written.
  EXPECT_TRUE(missing.Out.empty());
}

}  // namespace
}  // namespace korvel::tools
