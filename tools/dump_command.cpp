// korvel dump [--index NAME] [--json] DIR TABLE: the records of a table, in natural order or
// in the order of the named index, as CSV (RFC 4180, a header line of field names) or as JSON
// lines (one object per record). Texts are converted from the table's code page to UTF-8;
// dates and times use the engine's literal forms; memos are text, other blobs base64.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/index/data_cursor.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "engine/storage/field_values.h"
#include "engine/storage/literal_forms.h"
#include "tools/commands.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using namespace storage;

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = bytes[i], b = i + 1 < bytes.size() ? bytes[i + 1] : 0,
                        c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t triple = (a << 16) | (b << 8) | c;
    out += alphabet[(triple >> 18) & 63];
    out += alphabet[(triple >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[triple & 63] : '=';
  }
  return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// One field's value: a JSON value, and its CSV text (nullopt = NULL, an empty CSV cell).
struct TValue {
  nlohmann::ordered_json Json;
  std::optional<std::string> Text;
};

class TRecordPrinter {
public:
  TRecordPrinter(index::TDataCursor& cursor, std::string codePage)
      : Cursor(cursor), Fields(cursor.GetFieldDescriptors()), CodePage(std::move(codePage)) {}

  TValue ValueOf(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
    if (field.Calculated) return {nullptr, std::nullopt};
    if (!field.IsAutoInc() && IsFieldNull(image, field)) return {nullptr, std::nullopt};
    switch (field.FieldType) {
      case fldString: {
        std::string text = ToUtf8(GetString(image, field).value_or(""), CodePage);
        return {text, text};
      }
      case fldBoolean: {
        const bool value = GetBoolean(image, field).value_or(false);
        return {value, FormatBooleanLiteral(value)};
      }
      case fldSmallInt:
      case fldInteger:
      case fldWord:
      case fldLongWord:
      case fldLargeInt: {
        const std::int64_t value = GetInteger(image, field).value_or(0);
        return {value, std::to_string(value)};
      }
      case fldFloat: {
        const double value = GetFloat(image, field).value_or(0);
        return {value, fmt::format("{}", value)};
      }
      case fldBCD: {
        std::int64_t currency = 0;
        if (!GetCurrency(image, field).has_value()) return {nullptr, std::nullopt};
        currency = *GetCurrency(image, field);
        const std::uint64_t magnitude = currency < 0 ? 0 - std::uint64_t(currency) : std::uint64_t(currency);
        std::string text = fmt::format("{}{}.{:04}", currency < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
        return {text, text};
      }
      case fldDate:
      case fldTime:
      case fldTimeStamp: {
        const platform::TDateTime value = GetDateTime(image, field).value_or(0);
        std::string text = field.FieldType == fldDate   ? FormatDateLiteral(value)
                           : field.FieldType == fldTime ? FormatTimeLiteral(value)
                                                        : FormatTimeStampLiteral(value);
        return {text, text};
      }
      case fldBlob: {
        const std::vector<std::uint8_t> data = BlobOf(image, field);
        if (field.SubType == fldstMemo) {
          std::string text = ToUtf8(std::string(data.begin(), data.end()), CodePage);
          return {text, text};
        }
        std::string text = Base64(data);
        return {text, text};
      }
      default: {
        std::span<const std::uint8_t> bytes = image.subspan(field.RecordOffset + 1u, field.StoredSize);
        std::string text = Hex(bytes);
        return {text, text};
      }
    }
  }

  void PrintJson(std::span<const std::uint8_t> image, std::ostream& out) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    for (const auto& field : Fields) record[ToUtf8(field.FieldName, CodePage)] = ValueOf(image, field).Json;
    out << record.dump() << '\n';
  }

  void PrintCsvHeader(std::ostream& out) {
    for (std::size_t i = 0; i < Fields.size(); ++i)
      out << (i ? "," : "") << CsvCell(ToUtf8(Fields[i].FieldName, CodePage));
    out << "\r\n";
  }

  void PrintCsv(std::span<const std::uint8_t> image, std::ostream& out) {
    for (std::size_t i = 0; i < Fields.size(); ++i) {
      const TValue value = ValueOf(image, Fields[i]);
      out << (i ? "," : "") << (value.Text ? CsvCell(*value.Text) : std::string());
    }
    out << "\r\n";
  }

private:
  static std::string CsvCell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    return quoted + '"';
  }

  std::vector<std::uint8_t> BlobOf(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
    const auto reference = GetBlobReference(image, field);
    TDataTable* table = Cursor.GetTable();
    if (!reference || reference->FirstBlock == 0 || !table->BlobFile.IsOpen) return {};
    TBlobBuffer buffer;
    buffer.Cursor = &Cursor;
    buffer.FirstBlock = std::int32_t(reference->FirstBlock);
    buffer.BlobStamp = reference->Stamp;
    buffer.FieldNo = field.FieldNo;
    buffer.ReadFrom(table->BlobFile);
    return std::move(buffer.Data);
  }

  index::TDataCursor& Cursor;
  const std::vector<TFieldDescriptor>& Fields;
  std::string CodePage;
};

}  // namespace

TCommand AddDumpCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::string Index;
    bool IndexGiven = false;
    bool Json = false;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("dump", "Print the records of a table as CSV or JSON lines");
  command->add_option("--index", options->Index, "Read in this index's order (default: natural order)");
  command->add_flag("--json", options->Json, "One JSON object per record instead of CSV");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  return {command, [options, command] {
            TDataSession session;
            TDataDirectory& directory = session.OpenDirectory("dump", options->Directory);
            struct TCloseDirectory {
              TDataSession& Session;
              TDataDirectory& Directory;
              ~TCloseDirectory() { Session.CloseDirectory(Directory); }
            } closeDirectory{session, directory};

            index::TDataCursor cursor(directory);
            cursor.SetTableName(options->Table);
            cursor.SetReadOnly(true);
            cursor.Open();
            if (command->count("--index") > 0)
              cursor.SwitchToIndex(options->Index);
            else
              cursor.SwitchToIndexNumber(index::NaturalOrder);
            const std::string codePage = CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId());
            TRecordPrinter printer(cursor, codePage);
            if (!options->Json) printer.PrintCsvHeader(std::cout);
            std::vector<std::uint8_t> image(cursor.GetRecordSize());
            cursor.First();
            while (cursor.GetNextRecord(image.data()) == 0) {
              if (options->Json)
                printer.PrintJson(image, std::cout);
              else
                printer.PrintCsv(image, std::cout);
            }
            std::cout.flush();
            return std::cout ? 0 : 1;
          }};
}

}  // namespace korvel::tools
