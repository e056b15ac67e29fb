// The korvel verbs that create, empty, delete and rename tables, run as processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TRun;

namespace fs = std::filesystem;

// Drives the verbs that change whole tables and checks the result from outside, through info,
// verify, dump and the files on disk, or by opening the table with the engine in the test process.
// Most tests start by creating ITEMS from this definition, whose memo field and secondary index
// give the blob and index files something to describe. Definitions and CSV files are written apart
// from the database directory Db(), where the tables go. Passwords are handed over only in
// KORVEL_PASSWORD, and a table opened in the test process is closed before the tool works on it.
const char* const ItemsJson = R"({
  "Description": "Предметы коллекции",
  "LocaleLanguage": 1049,
  "Fields": [
    {"FieldNo": 1, "FieldName": "ID", "FieldType": 6, "SubType": 29},
    {"FieldNo": 2, "FieldName": "Name", "FieldType": 1, "DeclaredSize": 40, "FieldDescription": "Название"},
    {"FieldNo": 3, "FieldName": "Memo", "FieldType": 3, "SubType": 22}
  ],
  "PrimaryIndex": {"Fields": [1]},
  "SecondaryIndexes": [{"Name": "ByName", "Fields": [2], "CaseInsensitive": true}],
  "BlobBlockSize": 1024
})";

class MaintenanceCommandsTest : public testing::TToolTest {
protected:
  std::string DbFile(const std::string& name) const { return Db() + "/" + name; }

  // The table takes its name from the definition file, so ITEMS.json makes ITEMS. The options in
  // extra go in ahead of the directory. The run is returned unchecked because some callers expect
  // it to fail.
  TRun CreateItems(const std::string& extra = "") {
    Write("ITEMS.json", ItemsJson);
    return Run("create " + extra + " '" + Db() + "' '" + Path("ITEMS.json") + "'");
  }

  // Reads the header through the tool, not the engine. If the run fails there is no JSON to parse,
  // and the parser's exception ends the test after the tool's message has been recorded.
  nlohmann::json Info(const std::string& table, const std::string& environment = "") {
    TRun run = Run("info --json '" + DbFile(table + ".DAT") + "'", environment);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return nlohmann::json::parse(run.Out);
  }
};

TEST_F(MaintenanceCommandsTest, CreateWritesTheDefinedTable) {
  TRun run = CreateItems();
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  for (const char* file : {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"}) EXPECT_TRUE(fs::exists(DbFile(file))) << file;
  nlohmann::json info = Info("ITEMS");
  EXPECT_EQ(info["Description"], "Предметы коллекции");
  EXPECT_EQ(info["LocaleLanguage"], 1049);
  EXPECT_EQ(info["BlobBlockSize"], 1024);
  ASSERT_EQ(info["Fields"].size(), 3u);
  EXPECT_EQ(info["Fields"][1]["FieldName"], "Name");
  EXPECT_EQ(info["Fields"][1]["FieldDescription"], "Название");
  EXPECT_EQ(info["Fields"][1]["StoredSize"], 41);

  // The case rule and key size of the index are checked by opening the table with the engine
  // itself, so the file is also shown to be usable and not only printable.
  storage::TDataSession session;
  storage::TDataDirectory& directory = session.OpenDirectory("db", Db());
  storage::TDataTable* table = nullptr;
  // OpenTable returns 0 on success. The assertion has to stop the test on failure, as the pointer
  // is used on the next line.
  ASSERT_EQ(directory.OpenTable("ITEMS", {}, table), 0);
  ASSERT_EQ(table->IndexFile.SecondaryCount(), 1);
  // Descriptor 0 is the primary index, so the first secondary index is number 1.
  EXPECT_EQ(table->IndexFile.GetIndexDescriptor(1).Name(), "ByName");
  EXPECT_TRUE(table->IndexFile.GetIndexDescriptor(1).CaseInsensitive());
  // 46 bytes: the 41 stored bytes of Name, which is declared as 40, and five more.
  EXPECT_EQ(table->IndexFile.GetIndexDescriptor(1).KeySize(), 1 + 41 + 4);
  directory.CloseTable(table, false, false, false);
  session.CloseDirectory(directory);
}

TEST_F(MaintenanceCommandsTest, CreateRefusesAnExistingTableUnlessOverwrite) {
  ASSERT_EQ(CreateItems().ExitCode, 0);
  TRun again = CreateItems();
  EXPECT_NE(again.ExitCode, 0);
  EXPECT_NE(again.Err.find("KORVEL Engine Error # 13060 The table 'ITEMS' already exists"), std::string::npos)
      << again.Err;
  EXPECT_EQ(CreateItems("--overwrite").ExitCode, 0);
}

TEST_F(MaintenanceCommandsTest, CreateReportsTheEngineErrorOfAnInvalidDefinition) {
  // The definition has a single field, so field 9 in ByX cannot exist. FieldNo is left out, and
  // the primary index still reaches ID as field 1 by its position.
  Write("BAD.json", R"({"Fields": [{"FieldName": "ID", "FieldType": 6}],
                        "PrimaryIndex": {"Fields": [1]},
                        "SecondaryIndexes": [{"Name": "ByX", "Fields": [9]}]})");
  TRun run = Run("create '" + Db() + "' '" + Path("BAD.json") + "'");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 10023 Invalid field number '9' specified in the index 'ByX' for "
                         "the table 'BAD'"),
            std::string::npos)
      << run.Err;
  // A refused definition must leave no table file behind, or a corrected create would meet an
  // existing table.
  EXPECT_FALSE(fs::exists(DbFile("BAD.DAT")));

  // A misspelt key has to be refused by name; if it were ignored, the field would silently lack
  // its type.
  Write("TYPO.json", R"({"Fields": [{"FieldName": "ID", "FieldTyp": 6}]})");
  run = Run("create '" + Db() + "' '" + Path("TYPO.json") + "'");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Err.find("FieldTyp"), std::string::npos) << run.Err;
}

TEST_F(MaintenanceCommandsTest, VerifyReportsAMissingBlobFileAsOpenDoes) {
  ASSERT_EQ(CreateItems().ExitCode, 0);
  ASSERT_TRUE(fs::remove(DbFile("ITEMS.BLB")));
  for (const std::string& verb : {"verify '" + Db() + "' ITEMS", "verify '" + DbFile("ITEMS.DAT") + "'",
                                 "verify --deep '" + Db() + "' ITEMS", "dump '" + Db() + "' ITEMS"}) {
    TRun run = Run(verb);
    EXPECT_EQ(run.ExitCode, 1) << verb << ": " << run.Out;
    // Plain verify and dump stop at the first error and put it on standard error. With --deep the
    // missing file is one finding among others and goes to standard output, though the exit status
    // is still 1.
    const bool deep = verb.find("--deep") != std::string::npos;
    if (deep)
      EXPECT_NE(run.Out.find("blob file"), std::string::npos) << run.Out;  // a finding of its own
    else
      EXPECT_EQ(run.Err.rfind("KORVEL Engine Error # 11010 ", 0), 0u) << verb << ": " << run.Err;
  }
}

TEST_F(MaintenanceCommandsTest, TypesByNameAndInfoJsonAsADefinition) {
  // Types are given by name, and the name also supplies the subtype: autoinc has to come out as 6
  // with 29, memo as 3 with 22. For a blob the definition may set its own subtype, here 26.
  Write("NAMED.json", R"({"Description": "Книги", "LocaleLanguage": 1049, "Fields": [
    {"FieldName": "ID", "FieldType": "autoinc"},
    {"FieldName": "Title", "FieldType": "string", "DeclaredSize": 40, "CharCase": 2},
    {"FieldName": "Notes", "FieldType": "memo"},
    {"FieldName": "Issued", "FieldType": "date", "Required": true},
    {"FieldName": "Pic", "FieldType": "blob", "SubType": 26}],
    "PrimaryIndex": {"Fields": [1]},
    "SecondaryIndexes": [{"Name": "ByTitle", "Fields": [2, 4], "DescendingFields": [false, true], "Unique": true}],
    "TextIndex": {"Fields": [3]}})");
  ASSERT_EQ(Run("create '" + Db() + "' '" + Path("NAMED.json") + "'").ExitCode, 0);
  nlohmann::json named = Info("NAMED");
  EXPECT_EQ(named["Fields"][0]["FieldType"], 6);
  EXPECT_EQ(named["Fields"][0]["SubType"], 29);
  EXPECT_EQ(named["Fields"][2]["FieldType"], 3);
  EXPECT_EQ(named["Fields"][2]["SubType"], 22);

  // The output of info is used as a definition unchanged. It holds keys that describe a file's
  // state, such as NextRecordNo, so create must accept those while still refusing an unknown key
  // like FieldTyp.
  Write("COPY.json", named.dump());
  TRun copied = Run("create '" + Db() + "' '" + Path("COPY.json") + "'");
  ASSERT_EQ(copied.ExitCode, 0) << copied.Err;
  nlohmann::json copy = Info("COPY");
  // Only the parts that belong to the definition are compared; counters and times may differ
  // between the two files.
  for (const char* key : {"Description", "LocaleLanguage", "RecordSize", "BlobBlockSize", "Fields"})
    EXPECT_EQ(copy[key], named[key]) << key;
  // Equal lists show that the primary, ByTitle and text indexes came across with their field
  // order, directions and uniqueness.
  EXPECT_EQ(copy["IndexFile"]["Indexes"], named["IndexFile"]["Indexes"]);

  // The first is not a known type name. The second contradicts itself, as autoinc stands for
  // subtype 29.
  for (const char* wrong : {R"("FieldType": "text")", R"("FieldType": "autoinc", "SubType": 22)"}) {
    Write("BAD.json", std::string(R"({"Fields": [{"FieldName": "A", )") + wrong + "}]}");
    TRun run = Run("create '" + Db() + "' '" + Path("BAD.json") + "'");
    // These mistakes are found while the definition is read, and they end with status 2 where
    // engine errors elsewhere end with 1.
    EXPECT_EQ(run.ExitCode, 2) << wrong;
    EXPECT_NE(run.Err.find("\"FieldType\""), std::string::npos) << run.Err;
  }
}

TEST_F(MaintenanceCommandsTest, ADamagedBlobHeaderIsReportedAgainstTheBlobFile) {
  ASSERT_EQ(CreateItems().ExitCode, 0);
  {
    // A free chain that starts past the last block.
    std::fstream blob(DbFile("ITEMS.BLB"), std::ios::in | std::ios::out | std::ios::binary);
    // Writes two little-endian numbers, 5 as the first free block and 1 as the next block number.
    // No block has been handed out yet, so block 5 cannot exist. The enclosing braces close the
    // stream before verify runs.
    blob.seekp(9);
    blob.write("\x05\x00\x00\x00\x01\x00\x00\x00", 8);
  }
  TRun run = Run("verify '" + Db() + "' ITEMS");
  EXPECT_EQ(run.ExitCode, 1);
  // The message must name the .BLB, so that the reader does not go looking for the damage in the
  // .DAT.
  EXPECT_NE(run.Err.find("Header information corrupt in the table '" + DbFile("ITEMS.BLB") + "'"), std::string::npos)
      << run.Err;
}

TEST_F(MaintenanceCommandsTest, EveryVerbWithoutAPasswordToHaveGivesTheEngineError) {
  nlohmann::json definition = nlohmann::json::parse(ItemsJson);
  definition["Encrypted"] = true;
  Write("SECRET.json", definition.dump());
  ASSERT_EQ(Run("create '" + Db() + "' '" + Path("SECRET.json") + "'", "KORVEL_PASSWORD=Zq7").ExitCode, 0);
  // The import gets a valid row, so the missing password is the only reason left for it to fail.
  Write("rows.csv", "Name\nx\n");
  const std::string table = "'" + Db() + "' SECRET";
  // Plain verify is not in the list because it needs no password: it checks the headers and shows
  // nothing of the content.
  const std::string verbs[] = {"dump " + table,  "export " + table, "empty " + table,
                               "verify --deep " + table, "import " + table + " '" + Path("rows.csv") + "'",
                               "info '" + DbFile("SECRET.DAT") + "'",
                               "alter " + table + " '" + Path("SECRET.json") + "'",
                               "create --overwrite " + std::string("'") + Db() + "' '" + Path("SECRET.json") + "'"};
  for (const auto& verb : verbs) {
    TRun run = Run(verb);  // no KORVEL_PASSWORD and no terminal
    EXPECT_NE(run.ExitCode, 0) << verb;
    EXPECT_EQ(run.Err.rfind("KORVEL Engine Error # 10498 ", 0), 0u) << verb << ": " << run.Err;
  }
}

TEST_F(MaintenanceCommandsTest, EncryptedTableTakesItsPasswordFromTheEnvironmentAndNeverShowsIt) {
  nlohmann::json definition = nlohmann::json::parse(ItemsJson);
  definition["Encrypted"] = true;
  Write("SECRET.json", definition.dump());
  const std::string password = "Zq7secretWord";

  TRun run = Run("create '" + Db() + "' '" + Path("SECRET.json") + "'");
  EXPECT_NE(run.ExitCode, 0) << "no variable and no terminal: there is no password to use";
  // The password has to be settled before any file is made, so a failed create leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(DbFile("SECRET.DAT")));

  run = Run("create '" + Db() + "' '" + Path("SECRET.json") + "'", "KORVEL_PASSWORD='" + password + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.All().find(password), std::string::npos);
  EXPECT_EQ(Info("SECRET", "KORVEL_PASSWORD='" + password + "'")["Encrypted"], true);
  // Info hands back only the parsed JSON, so the raw output of its run is searched in the file
  // that caught it.
  EXPECT_EQ(Slurp(Path("out.txt")).find(password), std::string::npos);

  run = Run("empty '" + Db() + "' SECRET", "KORVEL_PASSWORD=wrong");
  EXPECT_NE(run.ExitCode, 0);
  // For empty, a wrong password has an error number of its own, apart from the 10498 given when
  // there is none.
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 10015"), std::string::npos) << run.Err;
  EXPECT_EQ(run.All().find(password), std::string::npos);
  run = Run("empty '" + Db() + "' SECRET", "KORVEL_PASSWORD='" + password + "'");
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.All().find(password), std::string::npos);

  // A password inside the definition is refused even though the variable holds the same one, and
  // the message must not repeat it.
  definition["Password"] = password;
  Write("INLINE.json", definition.dump());
  run = Run("create '" + Db() + "' '" + Path("INLINE.json") + "'", "KORVEL_PASSWORD='" + password + "'");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(run.All().find(password), std::string::npos);
  EXPECT_FALSE(fs::exists(DbFile("INLINE.DAT")));
}

TEST_F(MaintenanceCommandsTest, EmptyRemovesTheRecordsAndKeepsTheDefinition) {
  ASSERT_EQ(CreateItems().ExitCode, 0);
  {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("db", Db());
    storage::TOpenTableRequest request;
    // The records are allocated directly in the data file, so the table is opened for this process
    // alone.
    request.Exclusive = true;
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(directory.OpenTable("ITEMS", request, table), 0);
    for (int i = 0; i < 10; ++i) {
      storage::TRecord* record = nullptr;
      ASSERT_TRUE(table->DataFile.AllocateRecord(nullptr, record));
      table->DataFile.ReleaseRecord(record);
    }
    // The table is closed before its directory, and both before the tool runs, since empty refuses
    // a table that is open elsewhere.
    directory.CloseTable(table, false, false, false);
    session.CloseDirectory(directory);
  }
  // The next number starts at 1 and ten records were allocated, which makes 11; after empty it
  // must be back at 1.
  EXPECT_EQ(Info("ITEMS")["NextRecordNo"], 11);
  TRun run = Run("empty '" + Db() + "' ITEMS");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  nlohmann::json info = Info("ITEMS");
  EXPECT_EQ(info["NextRecordNo"], 1);
  EXPECT_EQ(info["Fields"].size(), 3u);
  EXPECT_EQ(Run("verify '" + DbFile("ITEMS.DAT") + "'").ExitCode, 0);
}

TEST_F(MaintenanceCommandsTest, DeleteAndRename) {
  TRun run = Run("delete '" + Db() + "' NOTHERE");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 11010 Table 'NOTHERE' does not exist"), std::string::npos) << run.Err;

  ASSERT_EQ(CreateItems().ExitCode, 0);
  run = Run("rename '" + Db() + "' ITEMS Veshchi");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The new name keeps its mixed case, and all three files have to move together.
  for (const char* file : {"Veshchi.DAT", "Veshchi.IDX", "Veshchi.BLB"}) EXPECT_TRUE(fs::exists(DbFile(file))) << file;
  EXPECT_FALSE(fs::exists(DbFile("ITEMS.DAT")));

  // The rename freed the name ITEMS, so it can be created again. Both tables now exist, and
  // renaming one onto the other must fail and leave ITEMS in place.
  ASSERT_EQ(CreateItems().ExitCode, 0);
  run = Run("rename '" + Db() + "' ITEMS Veshchi");
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Err.find("KORVEL Engine Error #"), std::string::npos) << run.Err;
  EXPECT_TRUE(fs::exists(DbFile("ITEMS.DAT")));

  run = Run("delete '" + Db() + "' Veshchi");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  for (const char* file : {"Veshchi.DAT", "Veshchi.IDX", "Veshchi.BLB"}) EXPECT_FALSE(fs::exists(DbFile(file))) << file;
}

// While another program has the table open (an import waiting for its next row), no verb
// that acts on the whole table may take it: each is refused and the files stay as they were.
TEST_F(MaintenanceCommandsTest, WholeTableVerbsRefuseATableAnotherProgramHasOpen) {
  ASSERT_EQ(CreateItems().ExitCode, 0);
  // The import needs a pipe that stays open while other commands run, so it is started with popen
  // and not with Run. A password variable inherited from the caller is removed to keep the run
  // independent of it.
  const std::string command = std::string("env -u KORVEL_PASSWORD '") + KORVEL_TOOL_PATH + "' import '" + Db() +
                              "' ITEMS - >'" + Path("import-out.txt") + "' 2>'" + Path("import-err.txt") + "'";
  FILE* input = ::popen(command.c_str(), "w");
  ASSERT_NE(input, nullptr);
  std::fputs("Name\nfirst\n", input);
  // Without the flush the row would stay in this process's buffer and the import would never see
  // it.
  std::fflush(input);
  // The row is in once the import holds the table open and waits for more.
  bool imported = false;
  // Polls for up to about ten seconds of waiting, 500 times 20 ms. A dump of two lines is the
  // column header and the first record, and it also shows that reading is allowed while the import
  // has the table open.
  for (int attempt = 0; attempt < 500 && !imported; ++attempt) {
    TRun dump = Run("dump '" + Db() + "' ITEMS");
    imported = dump.Lines().size() == 2;
    if (!imported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(imported);
  // The bar between the files keeps their boundaries visible, so bytes missing from one and added
  // to the next would not compare as equal.
  const auto contents = [&] {
    std::string all;
    for (const char* file : {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"}) all += Slurp(DbFile(file)) + "|";
    return all;
  };
  const std::string before = contents();
  // The description is changed so that alter has real work to do and cannot succeed just because
  // nothing differs.
  Write("ALTERED.json", std::string(ItemsJson).replace(std::string(ItemsJson).find("Предметы коллекции"),
                                                        std::string("Предметы коллекции").size(), "Other"));
  const std::string verbs[] = {
      "create --overwrite --table ITEMS '" + Db() + "' '" + Path("ITEMS.json") + "'",
      "delete '" + Db() + "' ITEMS",
      "rename '" + Db() + "' ITEMS Veshchi",
      "empty '" + Db() + "' ITEMS",
      "alter '" + Db() + "' ITEMS '" + Path("ALTERED.json") + "'",
  };
  for (const std::string& verb : verbs) {
    TRun run = Run(verb);
    EXPECT_EQ(run.ExitCode, 1) << verb;
    EXPECT_EQ(run.Err.rfind("KORVEL Engine Error # 11013 ", 0), 0u) << verb << ": " << run.Err;
    // Compared after each verb, so a change is blamed on the verb that made it.
    EXPECT_EQ(contents(), before) << verb;
    EXPECT_FALSE(fs::exists(DbFile("Veshchi.DAT"))) << verb;
  }
  std::fputs("second\n", input);
  // pclose ends the input and waits for the import, which must finish normally: the refused verbs
  // did not disturb it.
  EXPECT_EQ(::pclose(input), 0) << Slurp(Path("import-err.txt"));
  EXPECT_EQ(Slurp(Path("import-out.txt")), "Imported 2 records into ITEMS\n");
  EXPECT_EQ(Run("dump '" + Db() + "' ITEMS").Lines().size(), 3u);
  // The same delete now succeeds, which shows that it was refused only because the table was open.
  TRun removed = Run("delete '" + Db() + "' ITEMS");
  EXPECT_EQ(removed.ExitCode, 0) << removed.Err;
}

}  // namespace
}  // namespace korvel::tools
