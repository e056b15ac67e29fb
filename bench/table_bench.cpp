// What the dataset layer costs over the bare cursor: a TKORVELTable over 100,000 records scanned
// from First to Eof reading every field, and 10,000 posts of new records, each against the
// same work done on a TDataCursor directly, in one run and on the same table. The table has
// the item table's shape without its memo: Kod auto-increment (primary), KodTip integer
// (index), Name string(50) (index), Code large integer, Taken boolean, Day date; Russian
// locale. Both sides hand their text out as UTF-8, the cursor's through the table's TTextCodec as
// a program that shows it must.
//
//   build/release/bench/table_bench              # 100,000 records scanned, 10,000 posts
//   build/release/bench/table_bench 20000 2000   # other sizes
//   build/release/bench/table_bench 100000 10000 20  # 20 runs of each instead of 5
//
// Each measurement runs 11 times, the cursor's and the dataset's in turns; the table shows the
// fastest of each and the ratio of the dataset's time to the cursor's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "components/database.h"
#include "components/session.h"
#include "components/session_list.h"
#include "components/table.h"
#include "engine/api/cursor.h"
#include "engine/api/table_definition.h"
#include "engine/api/table_maintenance.h"
#include "platform/core/fields.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

int Runs = 11;

storage::TFieldDescriptor Field(std::uint16_t number, const char* name, std::uint8_t type,
                                std::uint8_t subType = storage::fldstNone, std::uint8_t size = 0) {
  storage::TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = name;
  field.FieldType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  return field;
}

index::TIndexDescriptor IndexOn(const char* name, std::uint16_t field, bool unique) {
  index::TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  index.SetFieldCount(1);
  index.SetFieldNumber(0, field);
  return index;
}

void CreateTable(const std::string& dir, const std::string& name) {
  storage::TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "Kod", storage::fldInteger, storage::fldstAutoInc));
  fields.push_back(Field(2, "KodTip", storage::fldInteger));
  fields.push_back(Field(3, "Name", storage::fldString, storage::fldstNone, 50));
  fields.push_back(Field(4, "Code", storage::fldLargeInt));
  fields.push_back(Field(5, "Taken", storage::fldBoolean));
  fields.push_back(Field(6, "Day", storage::fldDate));
  definition.Data.LocaleLanguage = 0x0419;
  definition.PrimaryIndex = IndexOn("", 1, true);
  definition.SecondaryIndexes.push_back(IndexOn("ByTip", 2, false));
  definition.SecondaryIndexes.push_back(IndexOn("ByName", 3, false));
  storage::TDataSession session;
  storage::TDataDirectory& directory = session.OpenDirectory("Bench", dir);
  storage::TMaintenanceCursor cursor;
  cursor.TableName = name;
  cursor.Exclusive = true;
  storage::CreateTable(directory, cursor, definition, true);
  session.CloseDirectory(directory);
}

// A Russian name made from i, in windows-1251 for the cursor and in UTF-8 for the dataset.
std::string NameUtf8(int i) { return "Предмет номер " + std::to_string(i); }
std::string Name1251(int i) {
  static const char prefix[] = "\xCF\xF0\xE5\xE4\xEC\xE5\xF2 \xED\xEE\xEC\xE5\xF0 ";  // "Предмет номер "
  return prefix + std::to_string(i);
}

struct TPair {
  double Cursor = 1e300;
  double DataSet = 1e300;
};

// The fastest of Runs runs of each, taken in turns so that both meet the same machine (other
// programs share it).
TPair Best(const std::function<void()>& setUp, const std::function<void()>& cursorWork,
           const std::function<void()>& dataSetWork) {
  TPair best;
  auto time = [&](const std::function<void()>& work, double& fastest) {
    setUp();
    const auto start = Clock::now();
    work();
    fastest = std::min(fastest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  for (int run = 0; run < Runs; ++run) {
    time(cursorWork, best.Cursor);
    time(dataSetWork, best.DataSet);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int posts = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (argc > 3) Runs = std::max(1, std::atoi(argv[3]));
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (std::filesystem::path(tmp && *tmp ? tmp : "/var/tmp") / "korvel-table-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  CreateTable(dir, "ITEMS");
  CreateTable(dir, "POSTS");

  auto database = platform::MakeComponent<components::TKORVELDatabase>();
  database->SetDatabaseName("Bench");
  database->SetDirectory(dir);
  database->Open();
  components::TKORVELSession& session = components::Sessions().DefaultSession();

  auto withCursor = [&](const char* table, const std::function<void(index::TDataCursor&)>& work) {
    components::TSessionLockGuard guard(session);
    index::TDataCursor cursor(*database->DirectoryHandle());
    cursor.SetTableName(table);
    cursor.Open();
    work(cursor);
    cursor.Close();
  };

  // The records to scan, written through the cursor.
  withCursor("ITEMS", [&](index::TDataCursor& cursor) {
    const auto& fields = cursor.GetFieldDescriptors();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    for (int i = 0; i < records; ++i) {
      cursor.InitRecord(record.data());
      std::span<std::uint8_t> image(record);
      storage::PutInteger(image, fields[1], i % 40);
      storage::PutString(image, fields[2], Name1251(i));
      storage::PutInteger(image, fields[3], 1000000000LL + i);
      storage::PutBoolean(image, fields[4], i % 3 == 0);
      storage::PutDate(image, fields[5], 45000 + i % 1000);
      cursor.InsertRecord(record.data(), false);
    }
  });

  // Scans. Both sum what they read so that nothing is optimised away.
  long long cursorSum = 0, dataSetSum = 0, cursorText = 0, dataSetText = 0;
  const TPair scan = Best([] {}, [&] {
    cursorSum = cursorText = 0;
    withCursor("ITEMS", [&](index::TDataCursor& cursor) {
      const auto& fields = cursor.GetFieldDescriptors();
      const components::TTextCodec& codec = components::TTextCodec::ForLocale(cursor.GetLanguageId(), cursor.GetSortId());
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      std::span<const std::uint8_t> image(record);
      cursor.First();
      while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
        cursorSum += storage::GetInteger(image, fields[0]).value_or(0);
        cursorSum += storage::GetInteger(image, fields[1]).value_or(0);
        cursorText += static_cast<long long>(codec.ToUtf8(storage::GetString(image, fields[2]).value_or("")).size());
        cursorSum += storage::GetInteger(image, fields[3]).value_or(0);
        cursorSum += storage::GetBoolean(image, fields[4]).value_or(false);
        cursorSum += static_cast<long long>(storage::GetDateTime(image, fields[5]).value_or(0));
      }
    });
  }, [&] {
    dataSetSum = dataSetText = 0;
    auto table = platform::MakeComponent<components::TKORVELTable>();
    table->SetDatabaseName("Bench");
    table->SetTableName("ITEMS");
    table->Open();
    platform::TField& kod = table->FieldByName("Kod");
    platform::TField& type = table->FieldByName("KodTip");
    platform::TField& name = table->FieldByName("Name");
    platform::TField& code = table->FieldByName("Code");
    platform::TField& taken = table->FieldByName("Taken");
    platform::TField& day = table->FieldByName("Day");
    while (!table->Eof()) {
      dataSetSum += kod.AsInteger();
      dataSetSum += type.AsInteger();
      dataSetText += static_cast<long long>(name.AsString().size());
      dataSetSum += code.AsLargeInt();
      dataSetSum += taken.AsBoolean();
      dataSetSum += static_cast<long long>(day.AsDateTime());
      table->Next();
    }
    table->Close();
  });

  // Posts of new records into an emptied table.
  auto empty = [&] {
    withCursor("POSTS", [&](index::TDataCursor&) {});
    components::TSessionLockGuard guard(session);
    storage::TMaintenanceCursor maintenance;
    maintenance.TableName = "POSTS";
    maintenance.Exclusive = true;
    index::TDataCursor cursor(*database->DirectoryHandle());
    cursor.SetTableName("POSTS");
    cursor.SetExclusive(true);
    cursor.Open();
    maintenance.Table = cursor.GetTable();
    storage::EmptyTable(maintenance);
    cursor.Close();
  };
  const TPair post = Best(empty, [&] {
    withCursor("POSTS", [&](index::TDataCursor& cursor) {
      const auto& fields = cursor.GetFieldDescriptors();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      std::span<std::uint8_t> image(record);
      for (int i = 0; i < posts; ++i) {
        cursor.InitRecord(record.data());
        storage::PutInteger(image, fields[1], i % 40);
        storage::PutString(image, fields[2], Name1251(i));
        storage::PutInteger(image, fields[3], 1000000000LL + i);
        storage::PutBoolean(image, fields[4], i % 3 == 0);
        storage::PutDate(image, fields[5], 45000 + i % 1000);
        cursor.InsertRecord(record.data(), true);
      }
    });
  }, [&] {
    auto table = platform::MakeComponent<components::TKORVELTable>();
    table->SetDatabaseName("Bench");
    table->SetTableName("POSTS");
    table->Open();
    platform::TField& type = table->FieldByName("KodTip");
    platform::TField& name = table->FieldByName("Name");
    platform::TField& code = table->FieldByName("Code");
    platform::TField& taken = table->FieldByName("Taken");
    platform::TField& day = table->FieldByName("Day");
    for (int i = 0; i < posts; ++i) {
      table->Append();
      type.SetAsInteger(i % 40);
      name.SetAsString(NameUtf8(i));
      code.SetAsLargeInt(1000000000LL + i);
      taken.SetAsBoolean(i % 3 == 0);
      day.SetAsDateTime(45000 + i % 1000);
      table->Post();
    }
    table->Close();
  });

  std::printf("%-28s %10s %12s %12s %8s\n", "work", "count", "cursor ms", "dataset ms", "ratio");
  std::printf("%-28s %10d %12.1f %12.1f %8.2f\n", "scan First..Eof, all fields", records, scan.Cursor, scan.DataSet,
              scan.DataSet / scan.Cursor);
  std::printf("%-28s %10d %12.1f %12.1f %8.2f\n", "posts of new records", posts, post.Cursor, post.DataSet,
              post.DataSet / post.Cursor);
  if (cursorSum != dataSetSum || cursorText != dataSetText) std::printf("the two scans read different values\n");

  database.reset();
  components::FinalizeSessions();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
