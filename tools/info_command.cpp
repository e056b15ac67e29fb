// korvel info [--json] FILE | DIR TABLE: the header and every field descriptor of a data
// file, and the headers of the table's index file and blob file when they exist. The table's
// password is never shown, and an encrypted table's headers only to whoever gives it.
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/api/errors.h"
#include "engine/api/field_types.h"
#include "engine/api/table_check.h"
#include "platform/core/date_time.h"
#include "tools/commands.h"
#include "tools/table_definition_json.h"
#include "tools/table_inspection.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using storage::TDataFile;
using storage::TDataFileHeader;
using storage::TFieldDescriptor;

//! The slots of an index file that hold an index: the primary (unless the table has none),
//! the secondary ones in use, and the two system slots.
std::vector<std::uint8_t> SlotsInUse(const index::TIndexFile& file) {
  // The order here is the order of output in both forms, since IndexFileJson and PrintIndexFile
  // walk this list as it stands. A file with a primary key and two secondary indexes gives the
  // primary slot, 1, 2, then the deleted and text slots; one without a primary key or secondaries
  // still gives those last two.
  std::vector<std::uint8_t> slots;
  if (!file.NoPrimaryKey()) slots.push_back(index::PrimarySlot);
  // Secondary slots are numbered from 1, so the bound is inclusive: a count of 2 adds slots 1 and
  // 2, and a count of 0 adds none.
  for (std::uint8_t slot = 1; slot <= file.SecondaryCount(); ++slot) slots.push_back(slot);
  slots.push_back(index::DeletedSlot);
  slots.push_back(index::TextSlot);
  return slots;
}

nlohmann::ordered_json IndexDescriptorJson(std::uint8_t slot, const index::TIndexDescriptor& d,
                                           const std::string& codePage) {
  nlohmann::ordered_json descending = nlohmann::ordered_json::array();
  nlohmann::ordered_json numbers = nlohmann::ordered_json::array();
  // The second bound stops at MaxIndexFields when a descriptor reports more fields than that.
  // FieldCount below is written as reported, so in that case it is larger than the length of the
  // two arrays.
  for (std::size_t i = 0; i < d.FieldCount() && i < index::MaxIndexFields; ++i) {
    descending.push_back(d.FieldDescending(i));
    numbers.push_back(d.FieldNumber(i));
  }
  // A braced list becomes a JSON object only while each entry is a pair that starts with a string;
  // one entry of another shape would turn the whole list into an array. The ordered type writes
  // the keys in the order given here.
  return {
      {"Slot", slot},
      {"Name", ToUtf8(d.Name(), codePage)},
      {"KeySize", d.KeySize()},
      {"Descending", d.Descending()},
      {"CaseInsensitive", d.CaseInsensitive()},
      {"Unique", d.Unique()},
      {"Compression", d.Compression()},
      {"FieldCount", d.FieldCount()},
      {"FieldDescending", descending},
      {"FieldNumbers", numbers},
      {"RootPage", d.RootPage()},
      {"FreeListHead", d.FreeListHead()},
      {"AuxiliaryPage", d.AuxiliaryPage()},
  };
}

// The primary's entry carries whatever name its descriptor holds, where the text output prints
// "(primary)", so readers of the JSON should tell it by its Slot.
nlohmann::ordered_json IndexFileJson(const index::TIndexFile& file, const std::string& codePage) {
  nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
  for (std::uint8_t slot : SlotsInUse(file))
    indexes.push_back(IndexDescriptorJson(slot, file.GetIndexDescriptor(slot), codePage));
  return {
      {"ChangeCounter", file.GetChangeCounter()},
      {"Version", file.Version()},
      {"NextPageNumber", file.NextPageNumber()},
      {"SecondaryCount", file.SecondaryCount()},
      {"RecordCount", file.GetRecordCount()},
      {"NoPrimaryKey", file.NoPrimaryKey()},
      {"Indexes", indexes},
  };
}

nlohmann::ordered_json BlobFileJson(const storage::TBlobFile& file) {
  return {
      {"ChangeCount", file.ChangeCount},
      {"FormatVersion", file.FormatVersion},
      {"FirstFreeBlock", file.FirstFreeBlock},
      {"NextBlockNo", file.NextBlockNo},
      {"BlockSize", file.BlockSize},
  };
}

// ISO 8601 local date and time of the header's last write; empty when the stored number is
// not a date the calendar knows.
std::string LastUpdatedText(const TDataFileHeader& header) {
  // The header stores the time with an offset. Adding the bias gives a TDateTime, which counts
  // days, with the time of day as the fraction.
  double value = header.LastUpdated + storage::LastUpdatedBias;
  platform::TDateTime first = 0, last = 0;
  platform::TryEncodeDate(1, 1, 1, first);
  platform::TryEncodeDate(9999, 12, 31, last);
  // The test for a finite number has to be there because NaN compares false with both limits and
  // would pass them. The upper limit is the start of the day after 31 December 9999, exclusive, so
  // that last day counts in full: last + 0.75, its 18:00, is accepted and last + 1 is not.
  if (!std::isfinite(value) || value < first || value >= last + 1) return {};
  std::string text = storage::FormatDateLiteral(value);
  int hour, minute, second, millisecond;
  platform::DecodeTime(value, hour, minute, second, millisecond);
  // The zero padding keeps the time at a fixed width: 9:05:03 and 7 milliseconds becomes
  // T09:05:03.007.
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}", text, hour, minute, second, millisecond);
}

// FieldType and CharCase go out as the stored numbers, where PrintText turns them into words. The
// names, description and value limits are in the table's code page and must be converted, because
// the JSON library refuses to write strings that are not valid UTF-8.
nlohmann::ordered_json FieldJson(const TFieldDescriptor& field, const std::string& codePage) {
  return {
      {"FieldNo", field.FieldNo},
      {"FieldName", ToUtf8(field.FieldName, codePage)},
      {"FieldDescription", ToUtf8(field.FieldDescription, codePage)},
      {"FieldType", field.FieldType},
      {"SubType", field.SubType},
      {"DeclaredSize", field.DeclaredSize},
      {"DeclaredDecimals", field.DeclaredDecimals},
      {"StoredSize", field.StoredSize},
      {"RecordOffset", field.RecordOffset},
      {"Required", field.Required},
      {"CharCase", field.CharCase},
      {"MinValue", ToUtf8(field.MinValue, codePage)},
      {"MaxValue", ToUtf8(field.MaxValue, codePage)},
      {"DefaultValue", ToUtf8(field.DefaultValue, codePage)},
      {"Calculated", field.Calculated},
  };
}

// Members are picked one by one, and the header's Password is left out on purpose of the list;
// keep it so when adding keys. BlobBlockSize is the stored member, while PrintText shows the
// result of BlobBlockSizeOf().
nlohmann::ordered_json InfoJson(const TDataFile& file) {
  const TDataFileHeader& h = file.Header();
  const std::string codePage = CodePageOfTable(h.LocaleLanguage, h.LocaleSort);
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& field : file.Fields()) fields.push_back(FieldJson(field, codePage));
  return {
      {"ChangeCount", h.ChangeCount},
      {"BlobBlockSize", h.BlobBlockSize},
      {"FormatVersion", h.FormatVersion},
      {"FirstFreeRecord", h.FirstFreeRecord},
      {"NextRecordNo", h.NextRecordNo},
      {"LastAutoInc", h.LastAutoInc},
      {"RecordSize", h.RecordSize},
      {"FieldCount", h.FieldCount},
      {"BlobFieldCount", h.BlobFieldCount},
      {"LastUpdated", LastUpdatedText(h)},
      {"Description", ToUtf8(h.Description, codePage)},
      {"Encrypted", h.Encrypted},
      {"LocaleLanguage", h.LocaleLanguage},
      {"LocaleSort", h.LocaleSort},
      {"UserMajorVersion", h.UserMajorVersion},
      {"UserMinorVersion", h.UserMinorVersion},
      {"LastBlobStamp", h.LastBlobStamp},
      {"WriterVersion", h.WriterVersion},
      {"Fields", fields},
  };
}

void PrintIndexFile(const index::TIndexFile& file, const std::string& codePage, std::ostream& out) {
  out << fmt::format("\nIndex file        {}\n", file.FileName);
  out << fmt::format("Version           {}\n", file.Version());
  out << fmt::format("Change counter    {}\n", file.GetChangeCounter());
  out << fmt::format("Next page number  {}\n", file.NextPageNumber());
  out << fmt::format("Record count      {}\n", file.GetRecordCount());
  out << fmt::format("Primary index     {}\n", file.NoPrimaryKey() ? "none" : "yes");
  // The widths repeat those of the row format below, so a change to one needs the same change in
  // the other. They are minimum widths: a longer value is not cut but pushes the rest of its row
  // to the right.
  out << fmt::format("  {:>4} {:<30} {:>4} {:<6} {:>4} {:<16} {:>8} {:>8} {:>8}\n", "Slot", "Name", "Key",
                     "Flags", "Comp", "Fields", "Root", "Free", "Aux");
  for (std::uint8_t slot : SlotsInUse(file)) {
    const index::TIndexDescriptor d = file.GetIndexDescriptor(slot);
    std::string fields;
    // Fields are listed in key order, with a minus after a descending one: field 3 descending
    // followed by field 1 ascending gives "3-,1".
    for (std::size_t i = 0; i < d.FieldCount() && i < index::MaxIndexFields; ++i)
      fields += fmt::format("{}{}{}", i ? "," : "", d.FieldNumber(i), d.FieldDescending(i) ? "-" : "");
    // The letters always come in the order U, D, I, so a unique index that ignores case shows "UI"
    // and one with none of the three leaves the column blank.
    std::string flags = std::string(d.Unique() ? "U" : "") + (d.Descending() ? "D" : "") + (d.CaseInsensitive() ? "I" : "");
    out << fmt::format("  {:>4} {:<30} {:>4} {:<6} {:>4} {:<16} {:>8} {:>8} {:>8}\n", slot,
                       slot == index::PrimarySlot ? "(primary)" : ToUtf8(d.Name(), codePage), d.KeySize(), flags,
                       d.Compression(), fields, d.RootPage(), d.FreeListHead(), d.AuxiliaryPage());
  }
}

void PrintBlobFile(const storage::TBlobFile& file, std::ostream& out) {
  out << fmt::format("\nBlob file         {}\n", file.FileName);
  out << fmt::format("Format version    {}\n", file.FormatVersion);
  out << fmt::format("Change count      {}\n", file.ChangeCount);
  out << fmt::format("Block size        {}\n", file.BlockSize);
  out << fmt::format("Next block no     {}\n", file.NextBlockNo);
  out << fmt::format("First free block  {}\n", file.FirstFreeBlock);
}

void PrintText(const TDataFile& file, std::ostream& out) {
  const TDataFileHeader& h = file.Header();
  const std::string codePage = CodePageOfTable(h.LocaleLanguage, h.LocaleSort);
  out << fmt::format("Data file         {}\n", file.FileName);
  out << fmt::format("Description       {}\n", ToUtf8(h.Description, codePage));
  out << fmt::format("Format version    {} (written by {})\n", h.FormatVersion, h.WriterVersion);
  // A stored time outside the calendar leaves this label with nothing after it; the other lines
  // print as usual.
  out << fmt::format("Last updated      {}\n", LastUpdatedText(h));
  out << fmt::format("Change count      {}\n", h.ChangeCount);
  out << fmt::format("Record size       {}\n", h.RecordSize);
  out << fmt::format("Next record no    {}\n", h.NextRecordNo);
  out << fmt::format("First free record {}\n", h.FirstFreeRecord);
  out << fmt::format("Last auto-inc     {}\n", h.LastAutoInc);
  out << fmt::format("Last blob stamp   {}\n", h.LastBlobStamp);
  out << fmt::format("Blob block size   {} ({} blob fields)\n", h.BlobBlockSizeOf(), h.BlobFieldCount);
  out << fmt::format("Locale            language {} sort {} ({})\n", h.LocaleLanguage, h.LocaleSort, codePage);
  out << fmt::format("User version      {}.{}\n", h.UserMajorVersion, h.UserMinorVersion);
  out << fmt::format("Encrypted         {}\n", h.Encrypted ? "yes" : "no");
  out << fmt::format("Fields            {}\n", h.FieldCount);
  out << fmt::format("  {:>4} {:<30} {:<9} {:>3} {:>4} {:>3} {:>6} {:>6} {:<3} {:<4} {}\n", "No", "Name", "Type",
                     "Sub", "Size", "Dec", "Stored", "Offset", "Req", "Case", "Values");
  for (const auto& field : file.Fields()) {
    std::string values;
    // The pairs point at the descriptor's own strings, so nothing is copied until a text is
    // converted. An empty text means the field has no such value and is skipped: a default of 0
    // and a maximum of 100 with no minimum give "default 0, max 100".
    for (auto [label, text] : {std::pair{"default", &field.DefaultValue}, std::pair{"min", &field.MinValue},
                               std::pair{"max", &field.MaxValue}})
      if (!text->empty()) values += fmt::format("{}{} {}", values.empty() ? "" : ", ", label, ToUtf8(*text, codePage));
    // A CharCase other than 1 or 2 leaves its column blank. Values comes last because it has no
    // width and can grow freely, with the calculated mark added behind it.
    out << fmt::format("  {:>4} {:<30} {:<9} {:>3} {:>4} {:>3} {:>6} {:>6} {:<3} {:<4} {}{}\n", field.FieldNo,
                       ToUtf8(field.FieldName, codePage), FieldTypeName(field.FieldType), field.SubType,
                       field.DeclaredSize, field.DeclaredDecimals, field.StoredSize, field.RecordOffset,
                       field.Required ? "yes" : "", field.CharCase == 1 ? "low" : field.CharCase == 2 ? "up" : "",
                       values, field.Calculated ? " (calculated)" : "");
  }
}

}  // namespace

TCommand AddInfoCommand(CLI::App& app) {
  struct TOptions {
    std::vector<std::string> Where;
    bool Json = false;
  };
  // The options are shared because the parser fills them through references only after this
  // function has returned, and the action reads them later still. Its copy of the pointer keeps
  // them alive.
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand(
      "info", "Print a table's headers: the data file's with its field descriptors, the index file's with its "
              "index descriptors, and the blob file's");
  command->add_flag("--json", options->Json, "One JSON object instead of text");
  command->add_option("FILE_OR_DIR_TABLE", options->Where, "The data file (.DAT), or the directory and the table name")
      ->required()
      ->expected(1, 2);
  return {command, [options] {
            // The headers must be read before a password can be asked for: the encrypted flag, the
            // password to compare with and the locale that gives the code page are all in the data
            // file's header.
            TInspection table(DataFileOf(options->Where));
            const TDataFileHeader& h = table.Data.Header();
            const std::string codePage = CodePageOfTable(h.LocaleLanguage, h.LocaleSort);
            // This check stands ahead of both output branches, and neither repeats it, so anything
            // printed from the headers belongs below it.
            if (h.Encrypted) {
              // The description and the names are the table's content: shown only with its
              // password, as an open does.
              const std::string name = std::filesystem::path(table.Data.FileName).stem().string();
              if (ReadTablePassword(name, codePage) != h.Password) RaiseTableError(KORVEL_NOTSUFFTABLERIGHTS, name);
            }
            if (options->Json) {
              nlohmann::ordered_json info = InfoJson(table.Data);
              // The key is present only when the table has the file, so a reader has to test for
              // IndexFile and BlobFile before using them.
              if (table.Index) info["IndexFile"] = IndexFileJson(*table.Index, codePage);
              if (table.Blob) info["BlobFile"] = BlobFileJson(*table.Blob);
              // The whole object is turned into text before anything is written, so a string the
              // library refuses ends the command with no partial JSON on the output.
              std::cout << info.dump(2) << '\n';
            } else {
              PrintText(table.Data, std::cout);
              if (table.Index) PrintIndexFile(*table.Index, codePage, std::cout);
              if (table.Blob) PrintBlobFile(*table.Blob, std::cout);
            }
            return 0;
          }};
}

}  // namespace korvel::tools
