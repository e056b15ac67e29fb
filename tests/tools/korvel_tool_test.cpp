// The korvel tool as a process: its output, its exit status and its messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TRun;

// Runs the korvel tool on table files in the fixture's directory and compares its output and exit
// status with what those files hold. Most tests have the tool write its sample table PREDMETY
// first, then read it back through info and verify, or overwrite a few header bytes and expect a
// refusal. A refusal is an engine error on standard error, except that verify --deep lists it on
// standard output. The encrypted table is built in the test process with the storage classes, and
// its password reaches the tool through an environment variable.
class KorvelToolTest : public testing::TToolTest {
protected:
  // Returns the path of the new .DAT; the .IDX and .BLB lie beside it. The tool refuses to write
  // over an existing sample, so a test that calls this again must remove the .DAT first.
  std::string Sample() {
    TRun run = Run("sample '" + Dir + "'");
    // ASSERT_* returns without a value and cannot stand in a function that returns a string, so a
    // failure is only recorded and the test goes on.
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return Path("PREDMETY.DAT");
  }

  // Overwrites bytes in place. Opening with both in and out keeps the old content, where out alone
  // would cut the file to nothing. The stream closes on return, so the bytes are written before
  // the next run of the tool reads them.
  void Patch(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(KorvelToolTest, InfoShowsTheIndexAndBlobFileHeaders) {
  Sample();
  // The table is named in lower case although its files are in upper case, so the lookup by
  // directory and name has to ignore case.
  TRun run = Run("info --json '" + Dir + "' predmety");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  nlohmann::json info = nlohmann::json::parse(run.Out);
  const auto& index = info["IndexFile"];
  EXPECT_EQ(index["Version"], 5);
  EXPECT_EQ(index["NextPageNumber"], 1);
  EXPECT_EQ(index["RecordCount"], 0);
  EXPECT_EQ(index["NoPrimaryKey"], false);
  EXPECT_EQ(index["SecondaryCount"], 1);
  const auto& slots = index["Indexes"];
  ASSERT_EQ(slots.size(), 4u);  // primary, one secondary, "Sys Deleted", "Sys Text"
  EXPECT_EQ(slots[0]["Slot"], 0);
  EXPECT_EQ(slots[0]["Unique"], true);
  // Field numbers count from 1 while the JSON array counts from 0: field 2 is the entry Fields[1].
  EXPECT_EQ(slots[0]["FieldNumbers"], nlohmann::json::array({2}));
  EXPECT_EQ(slots[1]["Name"], "NumTipPredm_Index");
  EXPECT_EQ(slots[1]["KeySize"], 9);
  EXPECT_EQ(slots[2]["Name"], "Sys Deleted");
  EXPECT_EQ(slots[3]["Name"], "Sys Text");
  EXPECT_EQ(slots[3]["KeySize"], 68);
  EXPECT_EQ(slots[3]["Compression"], 3);
  const auto& blob = info["BlobFile"];
  EXPECT_EQ(blob["FormatVersion"], 5);
  EXPECT_EQ(blob["NextBlockNo"], 1);
  EXPECT_EQ(blob["FirstFreeBlock"], 0);
  EXPECT_EQ(blob["BlockSize"], 512);

  // The second way to name a table, by the path of its .DAT, has to find the index and blob files
  // too.
  TRun text = Run("info '" + Path("PREDMETY.DAT") + "'");
  ASSERT_EQ(text.ExitCode, 0) << text.Err;
  EXPECT_NE(text.Out.find("Index file"), std::string::npos);
  EXPECT_NE(text.Out.find("NumTipPredm_Index"), std::string::npos);
  EXPECT_NE(text.Out.find("Blob file"), std::string::npos);
}

TEST_F(KorvelToolTest, InfoOfATableWhoseIndexFileIsDamaged) {
  Sample();
  Patch(Path("PREDMETY.IDX"), 8, std::string("\x04", 1));  // index file version 4
  // info shows what is there; verify refuses it.
  TRun info = Run("info --json '" + Dir + "' PREDMETY");
  ASSERT_EQ(info.ExitCode, 0) << info.Err;
  EXPECT_EQ(nlohmann::json::parse(info.Out)["IndexFile"]["Version"], 4);
  TRun run = Run("verify '" + Dir + "' PREDMETY");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 12035 The table '"), std::string::npos) << run.Err;
}

TEST_F(KorvelToolTest, SampleTableInfoAsJson) {
  std::string path = Sample();
  TRun run = Run("info --json '" + path + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  nlohmann::json info = nlohmann::json::parse(run.Out);
  // Presence is checked apart from the values because some of these, such as ChangeCount, have no
  // fixed value to compare with.
  for (const char* key : {"ChangeCount", "BlobBlockSize", "FormatVersion", "FirstFreeRecord", "NextRecordNo",
                          "LastAutoInc", "RecordSize", "FieldCount", "BlobFieldCount", "LastUpdated", "Description",
                          "Encrypted", "LocaleLanguage", "LocaleSort", "UserMajorVersion", "UserMinorVersion",
                          "LastBlobStamp", "WriterVersion", "Fields"})
    EXPECT_TRUE(info.contains(key)) << key;
  // Reading info["Password"] would itself add a null entry to this non-const object, so absence is
  // tested with contains.
  EXPECT_FALSE(info.contains("Password"));
  EXPECT_EQ(info["FormatVersion"], 5);
  EXPECT_EQ(info["FieldCount"], 7);
  EXPECT_EQ(info["BlobFieldCount"], 1);
  EXPECT_EQ(info["NextRecordNo"], 1);
  EXPECT_EQ(info["LocaleLanguage"], 0x0419);
  EXPECT_EQ(info["WriterVersion"], 31900);
  EXPECT_EQ(info["Encrypted"], false);
  EXPECT_EQ(info["Description"], "Предметы коллекции");
  // The time differs on each run, so only its length is compared: 23 characters, down to the
  // milliseconds.
  EXPECT_EQ(info["LastUpdated"].get<std::string>().size(), std::string("2024-01-01T00:00:00.000").size());
  // The terms add up to 92. A field takes one byte more than its StoredSize, as with NamePredm: 50
  // declared, 51 stored, 52 in the record.
  EXPECT_EQ(info["RecordSize"], 9 + 5 + 52 + 9 + 9 + 3 + 5);

  const auto& fields = info["Fields"];
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[1]["FieldName"], "NumPredm");
  EXPECT_EQ(fields[1]["SubType"], 29);
  EXPECT_EQ(fields[1]["RecordOffset"], 5);
  EXPECT_EQ(fields[2]["FieldName"], "NamePredm");
  EXPECT_EQ(fields[2]["FieldDescription"], "Название");
  EXPECT_EQ(fields[2]["DeclaredSize"], 50);
  EXPECT_EQ(fields[2]["StoredSize"], 51);
  EXPECT_EQ(fields[2]["Required"], true);
  EXPECT_EQ(fields[3]["FieldType"], 18);
  EXPECT_EQ(fields[4]["FieldType"], 3);
  EXPECT_EQ(fields[4]["SubType"], 22);
  EXPECT_EQ(fields[5]["FieldType"], 4);
  EXPECT_EQ(fields[6]["FieldType"], 2);
  // The default comes back as the expression's text, not as a date worked out from it.
  EXPECT_EQ(fields[6]["DefaultValue"], "CURRENT_DATE");
  // A field carries the whole set of keys even where a value means nothing for its type, so
  // readers of the JSON need not test for them.
  for (const auto& field : fields)
    for (const char* key : {"FieldNo", "FieldName", "FieldDescription", "FieldType", "SubType", "DeclaredSize",
                            "DeclaredDecimals", "StoredSize", "RecordOffset", "Required", "CharCase", "MinValue",
                            "MaxValue", "DefaultValue", "Calculated"})
      EXPECT_TRUE(field.contains(key)) << key;

  TRun text = Run("info '" + path + "'");
  EXPECT_EQ(text.ExitCode, 0);
  EXPECT_NE(text.Out.find("KommentPredm"), std::string::npos);
  EXPECT_NE(text.Out.find("Предметы коллекции"), std::string::npos);
}

TEST_F(KorvelToolTest, SampleVerifiesAndIsNotOverwritten) {
  std::string path = Sample();
  EXPECT_EQ(Run("verify '" + path + "'").ExitCode, 0);
  TRun again = Run("sample '" + Dir + "'");
  EXPECT_NE(again.ExitCode, 0);
  EXPECT_NE(again.Err.find("already exists"), std::string::npos);
  TRun missing = Run("sample '" + Path("no/such/dir") + "'");
  EXPECT_NE(missing.ExitCode, 0);
  // rfind with position 0 looks only at the start of the text, so a result of 0 means the message
  // begins with this prefix.
  EXPECT_EQ(missing.Err.rfind("KORVEL Engine Error # 11010 ", 0), 0u) << missing.Err;
}

TEST_F(KorvelToolTest, VerifyReportsTheEngineError) {
  // Numbers in the header are little-endian: the bytes 01 04 make a field count of 0x0401, or
  // 1025, and 10 00 a record size of 16 where the sample has 92.
  struct Case {
    const char* what;
    std::size_t offset;
    // Built with an explicit length where the value holds zero bytes, since a string made from a
    // bare literal ends at the first zero.
    std::string bytes;
    const char* message;
  } cases[] = {
      {"too many fields", storage::DhFieldCount, std::string("\x01\x04", 2), "KORVEL Engine Error # 8961 Header information corrupt in the table '"},
      {"old version", storage::DhFormatVersion, "\x04", "KORVEL Engine Error # 12035 The table '"},
      {"record count", storage::DhNextRecordNo, std::string("\x09\x00\x00\x00", 4), "KORVEL Engine Error # 8961 "},
      {"record size", storage::DhRecordSize, std::string("\x10\x00", 2), "KORVEL Engine Error # 8961 "},
  };
  for (const auto& c : cases) {
    // Clears the file damaged in the round before, or sample would refuse to run. In the first
    // round there is nothing to remove, which is no error.
    std::filesystem::remove(Path("PREDMETY.DAT"));
    std::string path = Sample();
    Patch(path, c.offset, c.bytes);
    TRun run = Run("verify '" + path + "'");
    EXPECT_EQ(run.ExitCode, 1) << c.what;
    EXPECT_EQ(run.Err.rfind(c.message, 0), 0u) << c.what << ": " << run.Err;
    EXPECT_NE(run.Err.find("PREDMETY.DAT"), std::string::npos) << c.what;
  }
}

// A hostile header's lowest numbers must be refused, not counted with: every reading verb
// reports the header as corrupt.
TEST_F(KorvelToolTest, LowestNextNumbersAreACorruptHeader) {
  // Little-endian for -2147483648, the lowest 32-bit number. An empty table has 1 as its next
  // number, so a count is the next number less one, and that subtraction would overflow here.
  const std::string lowest("\x00\x00\x00\x80", 4);
  const struct {
    const char* file;
    std::size_t offset;
  } cases[] = {{"PREDMETY.DAT", storage::DhNextRecordNo}, {"PREDMETY.BLB", storage::BlobNextBlockNoOffset}};
  for (const auto& c : cases) {
    // The second case damages the .BLB instead of the .DAT, so all three files go and each case
    // starts from an undamaged table.
    for (const char* name : {"PREDMETY.DAT", "PREDMETY.IDX", "PREDMETY.BLB"}) std::filesystem::remove(Path(name));
    Sample();
    Patch(Path(c.file), c.offset, lowest);
    for (const char* verb : {"verify", "verify --deep", "dump"}) {
      TRun run = Run(std::string(verb) + " '" + Dir + "' PREDMETY");
      EXPECT_EQ(run.ExitCode, 1) << c.file << " " << verb << ": " << run.All();
      // --deep lists the refusal as a fault of the files; the others fail with it.
      if (std::string(verb) == "verify --deep")
        EXPECT_NE(run.Out.find("header: KORVEL Engine Error # 8961 "), std::string::npos) << c.file << ": " << run.Out;
      else
        EXPECT_EQ(run.Err.rfind("KORVEL Engine Error # 8961 ", 0), 0u) << c.file << " " << verb << ": " << run.Err;
    }
  }
}

TEST_F(KorvelToolTest, BadFilesFailCleanly) {
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the tool opens it.
  std::ofstream(Path("SHORT.DAT"), std::ios::binary) << std::string(60, 'x');
  std::string noise(5000, '\0');
  // The same garbage on each run: 131 is odd, so the bytes go through all 256 values before they
  // repeat, starting 7, 138, 13.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
  std::ofstream(Path("NOISE.DAT"), std::ios::binary) << noise;
  for (const char* verb : {"info", "info --json", "verify"}) {
    TRun shortRun = Run(std::string(verb) + " '" + Path("SHORT.DAT") + "'");
    EXPECT_EQ(shortRun.ExitCode, 1) << verb;
    EXPECT_EQ(shortRun.Err.rfind("KORVEL Engine Error # 9217 ", 0), 0u) << verb << ": " << shortRun.Err;
    TRun noiseRun = Run(std::string(verb) + " '" + Path("NOISE.DAT") + "'");
    // The error number is left open, as it depends on which header check the garbage fails first.
    EXPECT_EQ(noiseRun.Err.rfind("KORVEL Engine Error # ", 0), 0u) << verb << ": " << noiseRun.Err;
    TRun missing = Run(std::string(verb) + " '" + Path("NONE.DAT") + "'");
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_EQ(missing.Err.rfind("KORVEL Engine Error # 11010 ", 0), 0u) << missing.Err;
  }
}

TEST_F(KorvelToolTest, AnEncryptedTablesHeadersNeedItsPasswordWhichIsNeverShown) {
  storage::TDataFile file;
  file.FileName = Path("SECRET.DAT");
  storage::TDataFileCreateRequest request;
  storage::TFieldDescriptor field;
  field.FieldNo = 1;
  field.FieldName = "Name";
  field.FieldType = storage::fldString;
  field.DeclaredSize = 10;
  request.Fields = {field};
  storage::ValidateFieldDefinitions(request.Fields, {});
  request.Encrypted = true;
  request.Password = "Hush-Hush";
  request.Description = "\xD1\xE5\xEA\xF0\xE5\xF2";  // "Секрет" in windows-1251, the default code page
  file.CreateDataFile(request);
  // The tool is another process and sees only what is in the file, so the headers are flushed and
  // the file closed before the first run.
  file.FlushHeaders();
  file.CloseFile();

  // "Hush" is only the first part of the real password, and info must answer it with the same
  // error as no password at all.
  struct Case {
    const char* verb;
    const char* environment;
    int exitCode;
  } cases[] = {
      {"info", "", 1},
      {"info --json", "", 1},
      {"info --json", "KORVEL_PASSWORD=Hush", 1},
      {"info", "KORVEL_PASSWORD=Hush-Hush", 0},
      {"verify", "", 0},  // the headers' soundness shows nothing of the content
  };
  for (const auto& c : cases) {
    TRun run = Run(std::string(c.verb) + " '" + Path("SECRET.DAT") + "'", c.environment);
    EXPECT_EQ(run.ExitCode, c.exitCode) << c.verb << " " << c.environment << run.Err;
    if (c.exitCode != 0) {
      EXPECT_EQ(run.Err.rfind("KORVEL Engine Error # 10498 ", 0), 0u) << c.verb << ": " << run.Err;
      // A refusal prints nothing at all, so no part of the header gets out before the password is
      // checked.
      EXPECT_EQ(run.Out, "") << c.verb;
    }
    // Searching for "Hush" finds the real password as well as the wrong one, since both contain
    // it.
    EXPECT_EQ(run.Out.find("Hush"), std::string::npos) << c.verb;
    EXPECT_EQ(run.Err.find("Hush"), std::string::npos) << c.verb;
  }
  nlohmann::json info =
      nlohmann::json::parse(Run("info --json '" + Path("SECRET.DAT") + "'", "KORVEL_PASSWORD=Hush-Hush").Out);
  EXPECT_EQ(info["Encrypted"], true);
  // Six windows-1251 bytes went in and UTF-8 has to come out; the JSON parser would throw on the
  // raw bytes.
  EXPECT_EQ(info["Description"], "Секрет");
  EXPECT_EQ(info["Fields"][0]["FieldName"], "Name");
}

}  // namespace
}  // namespace korvel::tools
