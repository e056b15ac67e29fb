// The dataset core over a table: memo fields through the blob stream, text in the table's code
// page, the in-memory database, encrypted tables, databases shared by owner, and two sessions
// of one process contending for a record.

#include <gtest/gtest.h>

#include <cstring>

#include "components/blob_stream.h"
#include "engine/index/text_1251.h"
#include "table_fixture.h"

namespace korvel::components {
namespace {

using testing::EngineCodeOf;
using testing::MessageOf;

class DataSetTest : public testing::TableTest {
protected:
  //! Whether the bytes occur in the table's data or blob file.
  bool OnDisk(const std::string& file, const std::string& bytes) const {
    // The search compares raw bytes, so callers must pass the text in the form the table stores. A
    // literal with Russian letters is found only after Cp1251 has converted it, while plain ASCII
    // is the same in both forms.
    return ReadDiskFile(file).find(bytes) != std::string::npos;
  }
};

// Two streams of one edit build the memo, and the second half reads it back through a new open, so
// the stored files have to carry it and not a buffer of the first dataset.
TEST_F(DataSetTest, AMemoWrittenThroughTheBlobStreamReadsBackAfterReopening) {
  {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    EXPECT_EQ(items.FieldByName("Note").AsString(), "");  // no record: the stream is unopened
    items.Append();
    items.FieldByName("Name").SetAsString("Ваза");
    auto& note = dynamic_cast<platform::TBlobField&>(items.FieldByName("Note"));
    {
      // The inner block ends the stream before the field is examined. The length counts bytes: ten
      // for "first line" and two for the line break give the 12 that the next stream reports.
      auto stream = items.CreateBlobStream(note, platform::TBlobStreamMode::bmWrite);
      stream->WriteBuffer("first line\r\n", 12);
    }
    EXPECT_TRUE(note.Modified());
    {
      // A second stream of the same edit sees what the first wrote, and adds to it.
      auto stream = items.CreateBlobStream(note, platform::TBlobStreamMode::bmReadWrite);
      EXPECT_EQ(stream->Size(), 12);
      // A write lands at the stream's position, so the position moves to the end first. The memo
      // then holds 12 + 6 = 18 bytes, the BlobSize expected after reopening.
      stream->Seek(0, platform::TSeekOrigin::soEnd);
      stream->WriteBuffer("second", 6);
    }
    EXPECT_EQ(note.AsString(), "first line\r\nsecond");
    items.Post();
    EXPECT_EQ(items.Handle()->OpenBlobCount(), 0u);
    items.Close();
  }
  // The database closes along with the table, so what follows depends on what Post left behind.
  Database->Close();
  TKORVELTable& again = Table("ITEMS");
  again.Open();
  auto& note = dynamic_cast<platform::TBlobField&>(again.FieldByName("Note"));
  EXPECT_EQ(note.AsString(), "first line\r\nsecond");
  EXPECT_EQ(note.BlobSize(), 18);
  auto stream = again.CreateBlobStream(note, platform::TBlobStreamMode::bmRead);
  // The buffer is zeroed and larger than the four bytes read, which leaves a terminator behind
  // them for the string comparison.
  char part[8] = {};
  // Offset 6 skips "first " and its space, so four bytes give "line".
  stream->Seek(6, platform::TSeekOrigin::soBeginning);
  EXPECT_EQ(stream->Read(part, 4), 4);
  EXPECT_STREQ(part, "line");
  stream->Seek(100, platform::TSeekOrigin::soBeginning);
  EXPECT_EQ(stream->Read(part, 4), 0);  // past the end: nothing, no error
  // The stream is released before the count, which then shows whether the stream gave its blob
  // back.
  stream.reset();
  EXPECT_EQ(again.Handle()->OpenBlobCount(), 0u);
}

// A memo is posted first so that Cancel has an earlier value to return to; everything the streams
// do afterwards belongs to an edit that is never posted.
TEST_F(DataSetTest, AWriteStreamEmptiesTheBlobAndACancelDropsIt) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  items.Append();
  items.FieldByName("Note").SetAsString("old text");
  items.Post();
  items.Edit();
  auto& note = dynamic_cast<platform::TBlobField&>(items.FieldByName("Note"));
  // The stream is created and dropped without a single write. Opening in bmWrite mode is enough to
  // empty the memo and mark the field modified, unlike bmReadWrite, which keeps the content.
  items.CreateBlobStream(note, platform::TBlobStreamMode::bmWrite).reset();
  EXPECT_TRUE(note.Modified());
  EXPECT_TRUE(note.IsNull());
  {
    auto stream = items.CreateBlobStream(note, platform::TBlobStreamMode::bmReadWrite);
    // The memo is empty here, so position 3 lies beyond its end. One byte written there makes
    // four: zeros at 0, 1 and 2, then the letter.
    stream->Seek(3, platform::TSeekOrigin::soBeginning);
    stream->WriteBuffer("x", 1);  // past the end: the gap is zeros
  }
  EXPECT_EQ(note.AsBytes(), (platform::TBytes{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{'x'}}));
  items.Cancel();
  EXPECT_EQ(items.FieldByName("Note").AsString(), "old text");
  EXPECT_EQ(items.Handle()->OpenBlobCount(), 0u);

  // After Cancel the dataset is browsing again, so a write stream is refused for the dataset's
  // state before a blob can be touched.
  EXPECT_EQ(MessageOf([&] { items.CreateBlobStream(note, platform::TBlobStreamMode::bmWrite); }),
            items.Name() + ": Table is not in edit or insert mode.");
  // Edit comes next so that the state is no longer a reason to refuse. The second message can then
  // come only from the field being read-only.
  note.SetReadOnly(true);
  items.Edit();
  EXPECT_EQ(MessageOf([&] { items.CreateBlobStream(note, platform::TBlobStreamMode::bmWrite); }),
            items.Name() + ": Field Note cannot be modified.");
  items.Cancel();
}

TEST_F(DataSetTest, TextIsStoredInTheTablesCodePageAndReadBackUnchanged) {
  {
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    items.Append();
    items.FieldByName("Name").SetAsString("Ёжик в тумане");
    items.FieldByName("Note").SetAsString("Записка: щёлк");
    items.Post();
    items.Close();
  }
  Database->Close();
  // The pair of checks tells the two encodings apart: the converted bytes must be in the data
  // file, and the unconverted ones must not. The memo text is looked for in the separate blob
  // file.
  EXPECT_TRUE(OnDisk("ITEMS.DAT", Cp1251("Ёжик в тумане")));
  EXPECT_FALSE(OnDisk("ITEMS.DAT", "Ёжик"));
  EXPECT_TRUE(OnDisk("ITEMS.BLB", Cp1251("Записка: щёлк")));
  TKORVELTable& again = Table("ITEMS");
  again.Open();
  EXPECT_EQ(again.FieldByName("Name").AsString(), "Ёжик в тумане");
  EXPECT_EQ(again.FieldByName("Note").AsString(), "Записка: щёлк");
  // Twenty Russian letters fit the twenty characters of the field.
  again.Edit();
  // These letters take forty bytes in UTF-8 but twenty in windows-1251. A limit measured on the
  // unconverted text would refuse or cut the value.
  again.FieldByName("Name").SetAsString("Абвгдеёжзийклмнопрст");
  again.Post();
  EXPECT_EQ(again.FieldByName("Name").AsString(), "Абвгдеёжзийклмнопрст");
}

TEST_F(DataSetTest, ACharacterOutsideTheCodePageIsRefusedNamingTheField) {
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  AddItem(items, 1, "Ваза");
  items.Edit();
  // A string field and a memo are both tried, since each must refuse the text on assignment and
  // not wait for Post.
  for (const char* field : {"Name", "Note"}) {
    try {
      items.FieldByName(field).SetAsString("Ваза 中");
      // Reached only when the assignment did not throw; without it a silent acceptance would pass
      // the test.
      ADD_FAILURE() << field << " took a character windows-1251 has not";
    } catch (const ETextConversionError& error) {
      EXPECT_EQ(error.FieldName(), field);
      EXPECT_NE(std::string(error.what()).find(std::string("Field ") + field + ":"), std::string::npos);
      EXPECT_NE(std::string(error.what()).find("windows-1251"), std::string::npos);
    }
  }
  // Neither refusal ends the edit or changes the field, so the Post below writes the old name
  // back.
  EXPECT_EQ(items.State(), platform::dsEdit);
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза");
  items.Post();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза");
  // "Ваза ?" in windows-1251: the refused text never reached the file in a replaced form.
  EXPECT_FALSE(OnDisk("ITEMS.DAT", "\xC2\xE0\xE7\xE0 ?"));
}

TEST_F(DataSetTest, TheMemoryDatabaseHoldsTablesMadeThroughTheComponent) {
  auto memory = platform::MakeComponent<TKORVELTable>();
  // This database name alone selects the in-memory database; no directory is given. The second
  // dataset spells it in lower case and still reaches the same tables.
  memory->SetDatabaseName("Memory");
  memory->SetTableName("Scratch");
  EXPECT_FALSE(memory->Exists());
  memory->FieldDefs().Add("Kod", platform::ftAutoInc);
  memory->FieldDefs().Add("Name", platform::ftString, 12, true);
  memory->IndexDefs().Add("", "Kod", {platform::ixPrimary});
  // One of the three names begins with a small letter to exercise this option. In plain
  // windows-1251 byte order capitals precede small letters, so "ваза" would come last and not
  // between the other two.
  memory->IndexDefs().Add("ByName", "Name", {platform::ixCaseInsensitive});
  memory->CreateTable();
  EXPECT_TRUE(memory->Exists());
  memory->Open();
  for (const char* name : {"Чаша", "ваза", "Блюдо"}) {
    memory->Append();
    memory->FieldByName("Name").SetAsString(name);
    memory->Post();
  }
  memory->SetIndexName("ByName");
  memory->Refresh();
  EXPECT_EQ(Column(*memory, "Name"), (std::vector<std::string>{"Блюдо", "ваза", "Чаша"}));
  // A second dataset on the same in-memory table sees the records.
  auto other = platform::MakeComponent<TKORVELTable>();
  other->SetDatabaseName("memory");
  other->SetTableName("Scratch");
  other->Open();
  EXPECT_EQ(other->RecordCount(), 3);
  EXPECT_FALSE(std::filesystem::exists(Path("Scratch.DAT")));
  // Both datasets let go of the table before it is deleted.
  other->Close();
  memory->Close();
  memory->DeleteTable();
  EXPECT_FALSE(memory->Exists());
}

TEST_F(DataSetTest, AnEncryptedTableOpensThroughOnPassword) {
  MakeTable("SECRET", testing::ItemsDefinition(true));
  TKORVELSession& session = Sessions().DefaultSession();
  TKORVELTable& secret = Table("SECRET");
  // With no handler assigned there is nobody to supply a password, so the open fails with the
  // engine's rights error and the dataset stays inactive.
  EXPECT_EQ(EngineCodeOf([&] { secret.Open(); }), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(secret.Active());
  int asked = 0;
  // Setting continue_ makes the open try again. The first call adds a wrong password and the
  // second the right one, so a single Open asks twice.
  session.OnPassword = [&](TKORVELSession& sender, bool& continue_) {
    ++asked;
    sender.AddPassword(asked == 1 ? "Wrong" : "Secret");
    continue_ = true;
  };
  secret.Open();
  EXPECT_EQ(asked, 2);
  AddItem(secret, 1, "Тайна");
  secret.Close();
  Database->Close();
  // The search uses the code page form of the text, so a miss means the bytes are not stored in
  // the clear, not merely that they are encoded differently.
  EXPECT_FALSE(OnDisk("SECRET.DAT", Cp1251("Тайна")));
  secret.Open();
  EXPECT_EQ(asked, 2);  // the session keeps the password
  EXPECT_EQ(secret.FieldByName("Name").AsString(), "Тайна");
  // The handler holds a reference to the local counter, so it is detached before that counter goes
  // out of scope.
  session.OnPassword = nullptr;
}

TEST_F(DataSetTest, DatabasesSharedByHandleServeTheDatasetsOfTheirOwner) {
  Database.reset();
  std::vector<platform::TComponentPtr<platform::TComponent>> modules;
  std::vector<TKORVELTable*> tables;
  for (int i = 0; i < 2; ++i) {
    modules.push_back(platform::MakeComponent<platform::TComponent>());
    auto* database = platform::Create<TKORVELDatabase>(modules.back().get());
    // Sharing is switched on before the name is set, because a name already in use in the session
    // is accepted only when both databases share their handle.
    database->SetHandleShared(true);
    database->SetDatabaseName("DB");
    database->SetDirectory(Dir);
    auto* table = platform::Create<TKORVELTable>(modules.back().get());
    table->SetDatabaseName("DB");
    table->SetTableName("ITEMS");
    table->Open();
    tables.push_back(table);
  }
  // Each table finds the database of its own module although both carry the same name, yet the two
  // databases work on one directory handle.
  ASSERT_NE(tables[0]->Database(), tables[1]->Database());
  EXPECT_EQ(tables[0]->Database()->Owner(), modules[0].get());
  EXPECT_EQ(tables[1]->Database()->Owner(), modules[1].get());
  EXPECT_EQ(tables[0]->Database()->DirectoryHandle(), tables[1]->Database()->DirectoryHandle());
  AddItem(*tables[0], 1, "Ваза");
  tables[1]->Refresh();
  EXPECT_EQ(tables[1]->FieldByName("Name").AsString(), "Ваза");
  // Freeing the module frees the table and database it owns, so tables[0] must not be used from
  // here on. The second table stays open because the shared directory outlives the first database.
  modules.front().reset();
  EXPECT_TRUE(tables[1]->Active());
  EXPECT_EQ(tables[1]->RecordCount(), 1);
}

TEST_F(DataSetTest, TwoSessionsOfOneProcessContendAsTwoProgramsDo) {
  Database.reset();
  std::vector<platform::TComponentPtr<TKORVELSession>> sessions;
  std::vector<platform::TComponentPtr<TKORVELDatabase>> databases;
  std::vector<platform::TComponentPtr<TKORVELTable>> tables;
  for (const char* name : {"First", "Second"}) {
    sessions.push_back(platform::MakeComponent<TKORVELSession>());
    sessions.back()->SetSessionName(name);
    // One retry and a short wait keep the expected lock failure from slowing the test.
    sessions.back()->SetLockRetryCount(1);
    sessions.back()->SetLockWaitTime(5);
    databases.push_back(platform::MakeComponent<TKORVELDatabase>());
    databases.back()->SetSessionName(name);
    databases.back()->SetDatabaseName(std::string(name) + "DB");
    databases.back()->SetDirectory(Dir);
    tables.push_back(platform::MakeComponent<TKORVELTable>());
    tables.back()->SetSessionName(name);
    tables.back()->SetDatabaseName(std::string(name) + "DB");
    tables.back()->SetTableName("ITEMS");
  }
  TKORVELTable& first = *tables[0];
  TKORVELTable& second = *tables[1];
  first.Open();
  // The record is added before the second table opens, so that both datasets stand on the same
  // record when they contend for it.
  AddItem(first, 1, "Ваза");
  second.Open();
  EXPECT_EQ(second.FieldByName("Name").AsString(), "Ваза");

  first.Edit();
  first.FieldByName("Name").SetAsString("Ваза синяя");
  // The first session's edit holds the record lock until its Post. The refused dataset stays in
  // browse state and can edit once it has refreshed.
  EXPECT_EQ(EngineCodeOf([&] { second.Edit(); }), KORVEL_RECLOCKFAILED);
  EXPECT_EQ(second.State(), platform::dsBrowse);
  first.Post();
  second.Refresh();
  EXPECT_EQ(second.FieldByName("Name").AsString(), "Ваза синяя");
  second.Edit();
  second.FieldByName("Name").SetAsString("Ваза красная");
  second.Post();
  first.Refresh();
  EXPECT_EQ(first.FieldByName("Name").AsString(), "Ваза красная");

  // Tables go before the databases they use, and databases before their sessions.
  tables.clear();
  databases.clear();
  sessions.clear();
}

}  // namespace
}  // namespace korvel::components

namespace korvel::components {
namespace {

// Another session rewrites the memo of the record this dataset shows; the dataset's record
// buffer still names the old blob, whose blocks now carry another stamp.
TEST_F(DataSetTest, AMemoChangedByAnotherSessionIsReadAfterOneRefresh) {
  auto other = platform::MakeComponent<TKORVELSession>();
  other->SetSessionName("Other");
  auto otherDatabase = platform::MakeComponent<TKORVELDatabase>();
  otherDatabase->SetSessionName("Other");
  otherDatabase->SetDatabaseName("OtherDB");
  otherDatabase->SetDirectory(Dir);
  auto writer = platform::MakeComponent<TKORVELTable>();
  writer->SetSessionName("Other");
  writer->SetDatabaseName("OtherDB");
  writer->SetTableName("ITEMS");
  writer->Open();
  writer->Append();
  writer->FieldByName("Note").SetAsString("первая запись");
  writer->Post();

  TKORVELTable& reader = Table("ITEMS");
  // Each round opens the reader on the current memo and then replaces that memo behind its back,
  // once with a longer text and once with a shorter one. The two rounds cover the two ways of
  // reading it.
  for (bool throughStream : {false, true}) {
    SCOPED_TRACE(throughStream ? "stream" : "field");
    reader.Open();  // the record read, its memo not yet
    writer->Edit();
    writer->FieldByName("Note").SetAsString(throughStream ? "третья" : "вторая запись, длиннее первой");
    writer->Post();
    std::string text;
    if (throughStream) {
      auto stream = reader.CreateBlobStream(reader.FieldByName("Note"), platform::TBlobStreamMode::bmRead);
      text = stream->ReadAll();
    } else {
      text = reader.FieldByName("Note").AsString();
    }
    // A stream hands out the bytes as stored, in windows-1251, whereas AsString converts them, so
    // the expected values differ in encoding.
    EXPECT_EQ(text, throughStream ? Cp1251("третья") : "вторая запись, длиннее первой");
    reader.Close();
  }
  writer.reset();
  otherDatabase.reset();
  other.reset();
}

}  // namespace
}  // namespace korvel::components
