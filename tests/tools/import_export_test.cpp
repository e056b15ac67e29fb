// korvel import and export as processes: a round trip of every kind of value through CSV,
// each kind of bad row with its line, field and the rows kept, index order, empty and
// encrypted tables, and exports that fail without touching their output file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/tables/data_cursor.h"
#include "engine/index/text_1251.h"
#include "engine/tables/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/tables/data_session.h"
#include "engine/values/field_values.h"
#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TRun;

namespace fs = std::filesystem;

// Every value kind a table holds; Name is required and unique, Kind has a default.
const char* const ItemsJson = R"({
  "LocaleLanguage": 1049,
  "Fields": [
    {"FieldName": "ID", "FieldType": 6, "SubType": 29},
    {"FieldName": "Name", "FieldType": 1, "DeclaredSize": 12, "Required": true},
    {"FieldName": "Born", "FieldType": 2},
    {"FieldName": "At", "FieldType": 10},
    {"FieldName": "Stamp", "FieldType": 11},
    {"FieldName": "Flag", "FieldType": 4},
    {"FieldName": "Big", "FieldType": 18},
    {"FieldName": "Price", "FieldType": 8, "DeclaredDecimals": 2},
    {"FieldName": "Ratio", "FieldType": 7},
    {"FieldName": "Memo", "FieldType": 3, "SubType": 22},
    {"FieldName": "Pic", "FieldType": 3, "SubType": 26},
    {"FieldName": "Kind", "FieldType": 5, "DefaultValue": "7"}
  ],
  "PrimaryIndex": {"Fields": [1]},
  "SecondaryIndexes": [{"Name": "ByName", "Fields": [2], "Unique": true}]
})";

// A smaller table for the bad rows.
const char* const PeopleJson = R"({
  "LocaleLanguage": 1049,
  "Fields": [
    {"FieldName": "ID", "FieldType": 6, "SubType": 29},
    {"FieldName": "Name", "FieldType": 1, "DeclaredSize": 10, "Required": true},
    {"FieldName": "Born", "FieldType": 2},
    {"FieldName": "Flag", "FieldType": 4},
    {"FieldName": "Kind", "FieldType": 5},
    {"FieldName": "Memo", "FieldType": 3, "SubType": 22},
    {"FieldName": "Pic", "FieldType": 3, "SubType": 26}
  ],
  "PrimaryIndex": {"Fields": [1]},
  "SecondaryIndexes": [{"Name": "ByName", "Fields": [2], "Unique": true}]
})";

// Follows the field order of PeopleJson. An export writes every column in table order, whichever
// columns the import supplied, so expected texts are this header plus the rows.
const std::string PeopleHeader = "ID,Name,Born,Flag,Kind,Memo,Pic\r\n";

// Shared steps of the tests: Create makes a table from a JSON definition, Import feeds it CSV text
// through a file, and Export returns what the table then holds. Each step is a tool process of its
// own, so data passes between them through the table's files alone.
class ImportExportTest : public testing::TToolTest {
protected:
  // With --overwrite a test can make the same table again and start empty, as the loops below do.
  // The environment argument carries the password of an encrypted table.
  void Create(const std::string& table, const char* json, const std::string& environment = "") {
    Write(table + ".json", json);
    TRun run = Run("create --overwrite --table " + table + " '" + Db() + "' '" + Path(table + ".json") + "'",
                   environment);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
  }

  // Returns the run unchecked, since many tests expect the import to fail. Each call replaces
  // in.csv.
  TRun Import(const std::string& table, const std::string& csv, const std::string& environment = "") {
    Write("in.csv", csv);
    return Run("import '" + Db() + "' " + table + " '" + Path("in.csv") + "'", environment);
  }

  // Expects success and passes no password, so tests of failing exports or encrypted tables call
  // Run themselves.
  std::string Export(const std::string& table, const std::string& options = "") {
    TRun run = Run("export " + options + " '" + Db() + "' " + table);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return run.Out;
  }
};

TEST_F(ImportExportTest, RoundTripKeepsEveryValue) {
  Create("ITEMS", ItemsJson);
  // A byte order mark, header names in other letter cases, LF and CRLF line ends, a bare CR
  // inside a memo, the smallest and largest values, dates before 1899-12-30.
  const std::string source =
      "\xEF\xBB\xBFid,NAME,born,At,stamp,FLAG,big,price,ratio,memo,pic,kind\n"
      "5,Сидоров,1970-03-04,09:05:00.250,2001-02-03 04:05:06.007,TRUE,-9223372036854775808,12.5,0.1,"
      "\"строка 1\nон сказал \"\"да\"\", ушёл\",AQL/,-32768\r\n"
      "2,\"Андреев, А.\",0001-01-01,23:59:59.999,1812-09-07 12:00,false,9223372036854775807,-0.05,-1e+300,"
      "\"a\r\nb\rc\",,\n"
      "100,Ёлкин,9999-12-31,00:00:01,1899-12-30 00:00:00.001,,,,,,,\n";
  TRun imported = Import("ITEMS", source);
  ASSERT_EQ(imported.ExitCode, 0) << imported.Err;
  EXPECT_EQ(imported.Out, "Imported 3 records into ITEMS\n");

  // The export has one form whatever the source used: the table's own field names, CRLF after each
  // record, TRUE and FALSE in capitals, and Price with its two decimals, so 12.5 becomes 12.50.
  // Line breaks inside quoted cells stay exactly as they were. Rows keep the order of import, 5,
  // 2, 100, not that of ID.
  const std::string expected =
      "ID,Name,Born,At,Stamp,Flag,Big,Price,Ratio,Memo,Pic,Kind\r\n"
      "5,Сидоров,1970-03-04,09:05:00.250,2001-02-03 04:05:06.007,TRUE,-9223372036854775808,12.50,0.1,"
      "\"строка 1\nон сказал \"\"да\"\", ушёл\",AQL/,-32768\r\n"
      "2,\"Андреев, А.\",0001-01-01,23:59:59.999,1812-09-07 12:00,FALSE,9223372036854775807,-0.05,-1e+300,"
      "\"a\r\nb\rc\",,\r\n"
      "100,Ёлкин,9999-12-31,00:00:01,1899-12-30 00:00:00.001,,,,,,,\r\n";
  const std::string first = Export("ITEMS");
  // Asserted because the second half of the test feeds this text back in.
  ASSERT_EQ(first, expected);

  // Into an empty copy and out again: the same records, auto-increment values included.
  Create("COPY", ItemsJson);
  Write("first.csv", first);
  TRun again = Run("import '" + Db() + "' COPY '" + Path("first.csv") + "'");
  ASSERT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(Export("COPY"), expected);

  // The supplied values moved the table's counter on; a row without the column takes the
  // next number, and a field without a column its default.
  ASSERT_EQ(Import("COPY", "name\nНовиков\n").ExitCode, 0);
  // The highest ID supplied was 100, so the next is 101. Nine fields without a column stay NULL
  // and Kind takes its default 7. The leading line end ties the match to the start of a row.
  EXPECT_NE(Export("COPY").find("\r\n101,Новиков,,,,,,,,,,7\r\n"), std::string::npos);

  // Texts are stored in the table's code page.
  storage::TDataSession session;
  // Read through the engine, since an export would convert the text back to UTF-8 and hide which
  // bytes are stored.
  storage::TDataDirectory& directory = session.OpenDirectory("db", Db());
  {
    index::TDataCursor cursor(directory);
    cursor.SetTableName("COPY");
    cursor.SetReadOnly(true);
    cursor.Open();
    // In natural order the first record is the first one imported, Сидоров with ID 5; by ID it
    // would be Андреев with 2.
    cursor.SwitchToIndexNumber(index::NaturalOrder);
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    cursor.First();
    ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
    // Descriptors count from zero, so [1] is Name, the second field. Cp1251 gives the expected
    // bytes.
    EXPECT_EQ(storage::GetString(image, cursor.GetFieldDescriptors()[1]), Cp1251("Сидоров"));
    cursor.Close();
  }
  session.CloseDirectory(directory);
}

TEST_F(ImportExportTest, NullInATableOfOneFieldIsNotABlankLine) {
  const char* const json = R"({"Fields": [{"FieldName": "Note", "FieldType": 1, "DeclaredSize": 5}],
                               "NoPrimaryKey": true})";
  Create("NOTES", json);
  // Blank lines are skipped; a row of one NULL is written as "" so that it reads back.
  ASSERT_EQ(Import("NOTES", "Note\nа\n\n\"\"\nб\n").ExitCode, 0);
  const std::string exported = Export("NOTES");
  // Three records remain of four data lines: the blank line is gone and the quoted empty cell is a
  // row with NULL.
  EXPECT_EQ(exported, "Note\r\nа\r\n\"\"\r\nб\r\n");
  Create("COPY", json);
  ASSERT_EQ(Import("COPY", exported).ExitCode, 0);
  EXPECT_EQ(Export("COPY"), exported);
}

TEST_F(ImportExportTest, EmptyCellIsNullAndMissingColumnTakesDefault) {
  Create("ITEMS", ItemsJson);
  // Kind has the default 7, yet the empty cell in the first row must stay NULL: a default applies
  // only where the column is missing, as in the next import.
  ASSERT_EQ(Import("ITEMS", "Name,Kind\nА,\nБ,3\n").ExitCode, 0);
  ASSERT_EQ(Import("ITEMS", "Name\r\nВ\r\n").ExitCode, 0);
  EXPECT_EQ(Export("ITEMS"),
            "ID,Name,Born,At,Stamp,Flag,Big,Price,Ratio,Memo,Pic,Kind\r\n"
            "1,А,,,,,,,,,,\r\n"
            "2,Б,,,,,,,,,,3\r\n"
            "3,В,,,,,,,,,,7\r\n");
}

TEST_F(ImportExportTest, FromStandardInput) {
  Create("PEOPLE", PeopleJson);
  Write("in.csv", "Name\nАнна\n");
  // The command line is built by hand because it needs a redirected input; the dash in place of a
  // file name makes the tool read it. env -u drops a password that the tester's own environment
  // may hold.
  const std::string command = "env -u KORVEL_PASSWORD '" + std::string(KORVEL_TOOL_PATH) + "' import '" + Db() +
                              "' PEOPLE - <'" + Path("in.csv") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Export("PEOPLE"), PeopleHeader + "1,Анна,,,,,\r\n");
}

// One broken CSV text with what must follow from it. Detail is the end of the error message, after
// the part that all cases share.
struct TBadRow {
  const char* Name;
  const char* Csv;
  const char* Detail;
  const char* Kept;  // the export after the failed import, less its header
};

TEST_F(ImportExportTest, BadRowStopsWithItsLineAndFieldAndKeepsTheRowsBefore) {
  const TBadRow cases[] = {
      {"bad date", "ID,Name,Born\n1,Анна,2001-02-03\n2,Борис,2001-02-30\n3,Вера,\n",
       "line 3, field Born: '2001-02-30' is not a valid date", "1,Анна,2001-02-03,,,,\r\n"},
      {"text too long", "Name\nАнна\nАбвгдеёжзий\n",
       "line 3, field Name: 'Абвгдеёжзий' is longer than the field's 10 characters", "1,Анна,,,,,\r\n"},
      {"unknown column", "Name,Nope\nАнна,1\n", "line 1: the table has no field 'Nope'", ""},
      {"a column twice", "Name,NAME\nАнна,Анна\n", "line 1: the field 'NAME' has two columns", ""},
      {"required field empty", "Name,Kind\nАнна,1\n,2\n",
       "line 3, field Name: A value must be provided for the field 'Name' in the table 'PEOPLE'",
       "1,Анна,,,1,,\r\n"},
      {"duplicate key", "Name\nАнна\nБорис\nАнна\n",
       "line 4, field Name: Duplicate key found in the index 'ByName' of the table 'PEOPLE'",
       "1,Анна,,,,,\r\n2,Борис,,,,,\r\n"},
      {"duplicate primary key", "ID,Name\n7,Анна\n7,Борис\n",
       "line 3, field ID: Duplicate key found in the index 'Primary' of the table 'PEOPLE'", "7,Анна,,,,,\r\n"},
      {"character outside the code page", "Name\nАнна\nMüller\n",
       "line 3, field Name: the character 'ü' (U+00FC) cannot be stored in windows-1251", "1,Анна,,,,,\r\n"},
      // windows-1251 leaves 0x98 undefined; the C1 control ICU pairs with it is no text.
      {"a C1 control", "Name\nАнна\nab\xC2\x98\n",
       "line 3, field Name: the character '\xC2\x98' (U+0098) cannot be stored in windows-1251", "1,Анна,,,,,\r\n"},
      {"after a memo of three lines", "Name,Memo\nАнна,\"раз\nдва\nтри\"\nБорис,\"€ и 中\"\n",
       "line 5, field Memo: the character '中' (U+4E2D) cannot be stored in windows-1251",
       "1,Анна,,,,\"раз\nдва\nтри\",\r\n"},
      {"bad boolean", "Name,Flag\nАнна,да\n", "line 2, field Flag: 'да' is not a valid boolean", ""},
      {"integer out of range", "Name,Kind\nАнна,32767\nБорис,32768\n",
       "line 3, field Kind: '32768' is not a valid integer from -32768 to 32767", "1,Анна,,,32767,,\r\n"},
      {"bad auto-increment value", "ID,Name\n0,Анна\n",
       "line 2, field ID: '0' is not a valid auto-increment value from 1 to 2147483647", ""},
      {"bad base64", "Name,Pic\nАнна,AQL/\nБорис,@@@\n", "line 3, field Pic: '@@@' is not valid base64",
       "1,Анна,,,,,AQL/\r\n"},
      {"invalid UTF-8", "Name\n\xC0\xAF\n", "line 2, field Name: '\xC0\xAF' is not valid UTF-8", ""},
      {"unclosed quote", "Name\nАнна\n\"Борис\n", "line 3: a quoted cell is not closed", "1,Анна,,,,,\r\n"},
      {"text after a closing quote", "Name\n\"Анна\"x\n", "line 2: text after the closing quote of a cell", ""},
      {"too many cells", "Name,Kind\nАнна,1,2\n", "line 2: the row has 3 cells where the header has 2", ""},
      {"too few cells", "Name,Kind\nАнна\n", "line 2: the row has 1 cell where the header has 2", ""},
      {"no header", "", "line 1: the file has no header line", ""},
  };
  for (const TBadRow& bad : cases) {
    SCOPED_TRACE(bad.Name);
    // Made anew for each case, so that neither rows nor the ID counter carry over from the case
    // before.
    Create("PEOPLE", PeopleJson);
    TRun run = Import("PEOPLE", bad.Csv);
    EXPECT_EQ(run.ExitCode, 1);
    // The whole error stream is compared, so a second message or an extra line would fail the case
    // too.
    EXPECT_EQ(run.Err, std::string("KORVEL Engine Error # 11300 An error occurred during the import into the table "
                                   "'PEOPLE' - ") +
                           bad.Detail + "\n");
    // The line with the number of imported records belongs to a complete import only.
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(Export("PEOPLE"), PeopleHeader + bad.Kept);
  }
}

TEST_F(ImportExportTest, LongImportKeepsEveryRowBeforeTheBadOne) {
  // Past more than one batch of rows under one write lock.
  Create("PEOPLE", PeopleJson);
  std::string csv = "Name,Kind\n", kept;
  for (int i = 1; i <= 2500; ++i) {
    const std::string name = "N" + std::to_string(i);
    csv += name + "," + (i == 2345 ? "x" : std::to_string(i % 1000)) + "\n";
    if (i < 2345) kept += std::to_string(i) + "," + name + ",,," + std::to_string(i % 1000) + ",,\r\n";
  }
  TRun run = Import("PEOPLE", csv);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find(" - line 2346, field Kind: 'x' is not a valid integer"), std::string::npos) << run.Err;
  // The rows of the unfinished batch, just before the bad one, must be there as well as those of
  // the whole batches.
  EXPECT_EQ(Export("PEOPLE"), PeopleHeader + kept);
}

// Another program's import as it runs, fed through a pipe: between its batches of rows it
// lets readers in (and they find the table sound), and it never keeps the table locked while
// it waits for input.
TEST_F(ImportExportTest, AnImportLetsOtherProgramsInBetweenItsBatches) {
  Create("PEOPLE", PeopleJson);
  // Output and errors go to files, because popen with "w" connects only the tool's input to the
  // test.
  const std::string command = std::string("env -u KORVEL_PASSWORD '") + KORVEL_TOOL_PATH + "' import '" + Db() +
                              "' PEOPLE - >'" + Path("import-out.txt") + "' 2>'" + Path("import-err.txt") + "'";
  FILE* input = ::popen(command.c_str(), "w");
  ASSERT_NE(input, nullptr);
  // The flush sends the rows into the pipe at once; otherwise the last of them could wait in the
  // buffer of the test while the import waits for input.
  auto feed = [input](int from, int to) {
    std::string rows;
    for (int i = from; i <= to; ++i) rows += "N" + std::to_string(i) + "," + std::to_string(i % 1000) + "\n";
    std::fwrite(rows.data(), 1, rows.size(), input);
    std::fflush(input);
  };
  const auto exported = [&] {
    TRun run = Run("export '" + Db() + "' PEOPLE");
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // One line is the header. No cell here holds a line break, so the other lines are the records.
    return run.Lines().empty() ? 0 : int(run.Lines().size()) - 1;
  };
  const auto expectSound = [&] {
    TRun run = Run("verify '" + Db() + "' PEOPLE");
    EXPECT_EQ(run.ExitCode, 0) << run.All();
    EXPECT_NE(run.Out.find("PEOPLE.DAT: header and 7 field descriptors are consistent"), std::string::npos) << run.All();
  };

  // Two whole batches, then the input waits: the table is free and holds both.
  std::fputs("Name,Kind\n", input);
  // The pipe stays open after these rows, so the import cannot take the end of input as its reason
  // to store them.
  feed(1, 2000);
  int seen = 0;
  // The import runs on its own schedule, so the test asks again, up to 500 times with 20 ms
  // between tries, and stops as soon as all 2000 rows show.
  for (int attempt = 0; attempt < 500 && seen < 2000; ++attempt) {
    seen = exported();
    if (seen < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, 2000);
  expectSound();

  // A long run of rows that the import always has at hand: readers still get in part way.
  constexpr int Total = 40000;
  // Feeding needs its own thread: a pipe holds little, so writes block until the import catches
  // up, and the test has to read the table during that time. From here on only the thread uses the
  // pipe.
  std::thread writer([&] {
    feed(2001, Total);
    ::pclose(input);
  });
  bool inBetween = false;
  // Up to twenty looks at the running import. The 2000 rows seen before must never vanish, and a
  // count strictly between 2000 and the total shows that a reader got in part way.
  for (int round = 0; round < 20 && !inBetween; ++round) {
    expectSound();
    const int count = exported();
    EXPECT_GE(count, 2000);
    inBetween = count > 2000 && count < Total;
  }
  // The thread ends after pclose, which waits for the tool to exit, so the output files are
  // complete and the final count is settled after this.
  writer.join();
  EXPECT_TRUE(inBetween) << "no reader got in while the import ran";
  EXPECT_EQ(Slurp(Path("import-out.txt")), "Imported " + std::to_string(Total) + " records into PEOPLE\n")
      << Slurp(Path("import-err.txt"));
  EXPECT_EQ(exported(), Total);
  expectSound();
}

TEST_F(ImportExportTest, RefusedRowStoresNoneOfItsBlobs) {
  Create("PEOPLE", PeopleJson);
  ASSERT_EQ(Import("PEOPLE", "Name,Memo\nАнна,коротко\n").ExitCode, 0);
  // Measured after a good import that stored a memo, so both files already hold data and any block
  // left behind would show as growth.
  const auto blobSize = fs::file_size(Db() + "/PEOPLE.BLB");
  const auto dataSize = fs::file_size(Db() + "/PEOPLE.DAT");
  // The duplicate comes after its memo of many blocks and a picture were written into the record.
  const std::string memo(20000, 'x');
  // The column order is the point: Memo and Pic stand before Name, so the blobs are handled before
  // the duplicate name is met.
  TRun run = Import("PEOPLE", "Memo,Pic,Name\n" + memo + ",AQL/,Анна\n");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("line 2, field Name: Duplicate key"), std::string::npos) << run.Err;
  EXPECT_EQ(fs::file_size(Db() + "/PEOPLE.BLB"), blobSize);
  EXPECT_EQ(fs::file_size(Db() + "/PEOPLE.DAT"), dataSize);
  EXPECT_EQ(Export("PEOPLE"), PeopleHeader + "1,Анна,,,,коротко,\r\n");
  TRun verify = Run("verify '" + Db() + "' PEOPLE");
  EXPECT_EQ(verify.ExitCode, 0) << verify.Out << verify.Err;
  // The table takes the next rows as usual.
  ASSERT_EQ(Import("PEOPLE", "Name,Memo\nБорис," + memo + "\n").ExitCode, 0);
  // The new row gets ID 2, so the refused one did not use up a number either.
  EXPECT_EQ(Export("PEOPLE"), PeopleHeader + "1,Анна,,,,коротко,\r\n2,Борис,,,," + memo + ",\r\n");
}

TEST_F(ImportExportTest, ExportInIndexOrder) {
  Create("PEOPLE", PeopleJson);
  ASSERT_EQ(Import("PEOPLE", "Name,Born\nСидоров,1970-01-02\nАндреев,\nБорисов,1980-05-06\n").ExitCode, 0);
  // The IDs come out as 2, 3, 1, the alphabetical order of the names; the next export, without an
  // index, gives 1, 2, 3. The index name is matched without regard to letter case.
  EXPECT_EQ(Export("PEOPLE", "--index byname"),
            PeopleHeader + "2,Андреев,,,,,\r\n3,Борисов,1980-05-06,,,,\r\n1,Сидоров,1970-01-02,,,,\r\n");
  EXPECT_EQ(Export("PEOPLE"),
            PeopleHeader + "1,Сидоров,1970-01-02,,,,\r\n2,Андреев,,,,,\r\n3,Борисов,1980-05-06,,,,\r\n");
  TRun unknown = Run("export --index Nope '" + Db() + "' PEOPLE");
  EXPECT_NE(unknown.ExitCode, 0);
  EXPECT_NE(unknown.Err.find("KORVEL Engine Error # "), std::string::npos) << unknown.Err;
}

TEST_F(ImportExportTest, ExportWithAFilterWritesThePassingRecordsOnly) {
  Create("PEOPLE", PeopleJson);
  ASSERT_EQ(Import("PEOPLE", "Name,Born\nСидоров,1970-01-02\nАндреев,\nБорисов,1980-05-06\n").ExitCode, 0);
  // Filter and order work together: Андреев has no date and drops out, and the other two still
  // come by name.
  EXPECT_EQ(Export("PEOPLE", "--index byname --filter \"Born IS NOT NULL\""),
            PeopleHeader + "3,Борисов,1980-05-06,,,,\r\n1,Сидоров,1970-01-02,,,,\r\n");
  // Each passing record meets one side of the OR. Андреев matches by name, which needs UPPER to
  // work on Cyrillic letters, and Борисов by date.
  EXPECT_EQ(Export("PEOPLE", "--filter \"UPPER(Name) = 'АНДРЕЕВ' OR Born > '1975-01-01'\""),
            PeopleHeader + "2,Андреев,,,,,\r\n3,Борисов,1980-05-06,,,,\r\n");
  TRun bad = Run("export --filter \"Name +\" --output '" + Path("out.csv") + "' '" + Db() + "' PEOPLE");
  EXPECT_NE(bad.ExitCode, 0);
  EXPECT_NE(bad.Err.find("KORVEL Engine Error # 10051"), std::string::npos) << bad.Err;
  // A filter that cannot be parsed must not leave an output file, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(Path("out.csv")));
}

TEST_F(ImportExportTest, EmptyTableExportsItsHeaderOnly) {
  Create("PEOPLE", PeopleJson);
  EXPECT_EQ(Export("PEOPLE"), PeopleHeader);
  TRun toFile = Run("export --output '" + Path("people.csv") + "' '" + Db() + "' PEOPLE");
  ASSERT_EQ(toFile.ExitCode, 0) << toFile.Err;
  // With --output the CSV goes to the file alone, and the output stream stays empty.
  EXPECT_EQ(toFile.Out, "");
  EXPECT_EQ(Slurp(Path("people.csv")), PeopleHeader);
}

TEST_F(ImportExportTest, EncryptedTableTakesThePasswordFromTheEnvironmentOnly) {
  std::string json = PeopleJson;
  // A replacement of length 0 inserts: the Encrypted entry lands just before LocaleLanguage, and
  // the rest of the definition is unchanged.
  json.replace(json.find("\"LocaleLanguage\""), 0, "\"Encrypted\": true, ");
  Create("SECRET", json.c_str(), "KORVEL_PASSWORD='Tайна-42'");
  const std::string password = "KORVEL_PASSWORD='Tайна-42'";

  // No password is passed here and a wrong one next; neither import may add a row, as the export
  // below shows one record with ID 1.
  TRun refused = Import("SECRET", "Name\nАнна\n");
  EXPECT_NE(refused.ExitCode, 0);
  TRun wrong = Import("SECRET", "Name\nАнна\n", "KORVEL_PASSWORD='wrong'");
  EXPECT_EQ(wrong.ExitCode, 1);
  EXPECT_NE(wrong.Err.find("KORVEL Engine Error # "), std::string::npos) << wrong.Err;

  TRun imported = Import("SECRET", "Name,Memo\nАнна,\"тайное\nслово\"\n", password);
  ASSERT_EQ(imported.ExitCode, 0) << imported.Err;
  TRun exported = Run("export '" + Db() + "' SECRET", password);
  ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
  EXPECT_EQ(exported.Out, PeopleHeader + "1,Анна,,,,\"тайное\nслово\",\r\n");
  // Neither stream of any run, failed or successful, may repeat the password.
  for (const TRun* run : {&refused, &wrong, &imported, &exported}) {
    EXPECT_EQ(run->Out.find("Tайна-42"), std::string::npos);
    EXPECT_EQ(run->Err.find("Tайна-42"), std::string::npos);
  }
  TRun locked = Run("export '" + Db() + "' SECRET");
  EXPECT_NE(locked.ExitCode, 0);
  // Without the password not even the header line may come out.
  EXPECT_EQ(locked.Out, "");
}

TEST_F(ImportExportTest, APasswordIsStoredInTheTablesCodePage) {
  std::string json = PeopleJson;
  json.replace(json.find("\"LocaleLanguage\""), 0, "\"Encrypted\": true, ");
  for (const std::string password : {"Пароль", "Секретный", "Ёж-15 пароль-Ё"}) {
    const std::string environment = "KORVEL_PASSWORD='" + password + "'";
    Create("SECRET", json.c_str(), environment);
    // The header is read directly, so the comparison is on stored bytes. A Cyrillic letter takes
    // one byte in windows-1251 and two in UTF-8: the last password has 14 characters, which is 14
    // bytes stored but 23 in UTF-8.
    EXPECT_EQ(storage::ReadTableHeaderInfo(Db() + "/SECRET.DAT").Password, Cp1251(password)) << password;
    TRun exported = Run("export '" + Db() + "' SECRET", environment);
    EXPECT_EQ(exported.ExitCode, 0) << password << ": " << exported.Err;
  }
  // Sixteen letters are too many whatever their encoding.
  Write("LONG.json", json);
  // The password repeats a six-letter word twice and adds four letters, 16 in all, so it exceeds
  // the limit even at one byte a letter.
  TRun refused = Run("create --table LONG '" + Db() + "' '" + Path("LONG.json") + "'",
                     "KORVEL_PASSWORD='ПарольПарольПаро'");
  EXPECT_NE(refused.Err.find("KORVEL Engine Error # 10015"), std::string::npos) << refused.Err;
}

TEST_F(ImportExportTest, FailedExportLeavesTheOutputFileAlone) {
  // 0xD2 has no character in windows-1253, the code page of a Greek table: the export
  // refuses it rather than replace it.
  std::string json = PeopleJson;
  // Both numbers have four digits, and only the first 1049 is replaced, which is the table's
  // locale.
  json.replace(json.find("1049"), 4, "1032");
  Create("PEOPLE", json.c_str());
  {
    // The record goes in through the engine, because an import starts from characters and none of
    // them converts to this byte.
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("db", Db());
    index::TDataCursor cursor(directory);
    cursor.SetTableName("PEOPLE");
    cursor.Open();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    // The initializer fills the rest of the array with zeros, so the two bytes are followed by the
    // end of the string.
    const char name[12] = "A\xD2";
    // PutField counts fields from 1, so 2 is Name, whose descriptor has the index 1.
    cursor.PutField(2, record.data(), reinterpret_cast<const std::uint8_t*>(name));
    cursor.InsertRecord(record.data());
    cursor.Close();
    session.CloseDirectory(directory);
  }
  Write("people.csv", "earlier export\n");
  TRun run = Run("export -o '" + Path("people.csv") + "' '" + Db() + "' PEOPLE");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err,
            "KORVEL Engine Error # 11301 An error occurred during the export from the table 'PEOPLE' - record 1, "
            "field Name: the byte 0xD2 has no character in windows-1253\n");
  // The old content must survive whole, so the failed export may not have truncated or partly
  // replaced the file.
  EXPECT_EQ(Slurp(Path("people.csv")), "earlier export\n");
  std::size_t files = 0;
  // Counts the names that begin with "people" in lower case; rfind with position 0 tests the
  // prefix. A temporary file left beside people.csv under a name built from it would make the
  // count 2.
  for (const auto& entry : fs::directory_iterator(Dir)) files += entry.path().filename().string().rfind("people", 0) == 0;
  EXPECT_EQ(files, 1u);

  // An output path in a directory that does not exist must give the same export error number, this
  // time with the path as the reason.
  TRun nowhere = Run("export -o '" + Path("no/such/dir/x.csv") + "' '" + Db() + "' PEOPLE");
  EXPECT_EQ(nowhere.ExitCode, 1);
  EXPECT_NE(nowhere.Err.find("KORVEL Engine Error # 11301 An error occurred during the export from the table "
                             "'PEOPLE' - cannot write into '"),
            std::string::npos)
      << nowhere.Err;
}

TEST_F(ImportExportTest, MissingFileIsAnImportError) {
  Create("PEOPLE", PeopleJson);
  TRun run = Run("import '" + Db() + "' PEOPLE '" + Path("none.csv") + "'");
  EXPECT_EQ(run.ExitCode, 1);
  // The message carries the system's reason after the path, so a user can tell a missing file from
  // one of the wrong kind.
  EXPECT_EQ(run.Err, "KORVEL Engine Error # 11300 An error occurred during the import into the table 'PEOPLE' - "
                     "cannot read '" + Path("none.csv") + "': No such file or directory\n");
  // A directory exists and can even be opened for reading on Linux, so it needs its own message in
  // place of the one for a missing file.
  TRun directory = Run("import '" + Db() + "' PEOPLE '" + Dir + "'");
  EXPECT_EQ(directory.ExitCode, 1);
  EXPECT_EQ(directory.Err, "KORVEL Engine Error # 11300 An error occurred during the import into the table 'PEOPLE' - "
                           "cannot read '" + Dir + "': it is a directory\n");
}

}  // namespace
}  // namespace korvel::tools
