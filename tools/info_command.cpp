// korvel info [--json] FILE: the header and every field descriptor of a data file. The
// table's password is never shown.
#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>

#include "engine/storage/data_file.h"
#include "engine/storage/literal_forms.h"
#include "platform/core/date_time.h"
#include "tools/commands.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using storage::TDataFile;
using storage::TDataFileHeader;
using storage::TFieldDescriptor;

const char* FieldTypeName(std::uint8_t type) {
  static const char* const names[] = {"none",     "string",   "date",     "blob",      "boolean",
                                      "smallint", "integer",  "float",    "bcd",       "bytes",
                                      "time",     "timestamp", "word",    "longword",  "extended",
                                      "varbytes", "raw16",    "raw17",    "largeint"};
  return type <= storage::MaxFieldType ? names[type] : "unknown";
}

// ISO 8601 local date and time of the header's last write; empty when the stored number is
// not a date the calendar knows.
std::string LastUpdatedText(const TDataFileHeader& header) {
  double value = header.LastUpdated + storage::LastUpdatedBias;
  platform::TDateTime first = 0, last = 0;
  platform::TryEncodeDate(1, 1, 1, first);
  platform::TryEncodeDate(9999, 12, 31, last);
  if (!std::isfinite(value) || value < first || value >= last + 1) return {};
  std::string text = storage::FormatDateLiteral(value);
  int hour, minute, second, millisecond;
  platform::DecodeTime(value, hour, minute, second, millisecond);
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}", text, hour, minute, second, millisecond);
}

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

void PrintText(const TDataFile& file, std::ostream& out) {
  const TDataFileHeader& h = file.Header();
  const std::string codePage = CodePageOfTable(h.LocaleLanguage, h.LocaleSort);
  out << fmt::format("Data file         {}\n", file.FileName);
  out << fmt::format("Description       {}\n", ToUtf8(h.Description, codePage));
  out << fmt::format("Format version    {} (written by {})\n", h.FormatVersion, h.WriterVersion);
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
    for (auto [label, text] : {std::pair{"default", &field.DefaultValue}, std::pair{"min", &field.MinValue},
                               std::pair{"max", &field.MaxValue}})
      if (!text->empty()) values += fmt::format("{}{} {}", values.empty() ? "" : ", ", label, ToUtf8(*text, codePage));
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
    std::string File;
    bool Json = false;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("info", "Print the header and field descriptors of a data file");
  command->add_flag("--json", options->Json, "One JSON object instead of text");
  command->add_option("FILE", options->File, "The data file (.DAT)")->required();
  return {command, [options] {
            TDataFile file;
            file.FileName = options->File;
            file.OpenFile();
            if (options->Json)
              std::cout << InfoJson(file).dump(2) << '\n';
            else
              PrintText(file, std::cout);
            return 0;
          }};
}

}  // namespace korvel::tools
