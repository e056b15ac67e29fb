// korvel dump [--index NAME] [--json] [--filter EXPRESSION [--explain]] DIR TABLE: the records
// of a table, in natural order or in the order of the named index, as CSV (RFC 4180, a header
// line of field names) or as JSON lines (one object per record); with a filter only those that
// pass it, and with --explain, instead of the records, how the filter was answered: each
// condition with the index whose keys answered it or "per record". Values as field_text.h
// writes them; texts the code page cannot show print as U+FFFD, since dump is for looking
// (export is for reading back).
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/api/cursor.h"
#include "engine/api/session.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/csv.h"
#include "tools/field_text.h"
#include "tools/table_access.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using namespace storage;

nlohmann::ordered_json JsonOf(const TFieldDescriptor& field, const std::optional<std::string>& text) {
  if (!text) return nullptr;
  switch (field.FieldType) {
    case fldBoolean: return *text == "TRUE";
    // strtod, not stod: a subnormal value reads back exactly but reports an underflow.
    case fldFloat: return std::strtod(text->c_str(), nullptr);
    case fldSmallInt:
    case fldInteger:
    case fldWord:
    case fldLongWord:
    case fldLargeInt: return std::stoll(*text);
    default: return *text;
  }
}

}  // namespace

TCommand AddDumpCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::optional<std::string> Index;
    std::optional<std::string> Filter;
    bool Json = false;
    bool Explain = false;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("dump", "Print the records of a table as CSV or JSON lines");
  command->add_option("--index", options->Index, "Read in this index's order (default: natural order)");
  command->add_flag("--json", options->Json, "One JSON object per record instead of CSV");
  command->add_option("--filter", options->Filter, "Only the records that pass this filter expression");
  command->add_flag("--explain", options->Explain,
                    "Instead of the records, which conditions of the filter an index answered")
      ->needs(command->get_option("--filter"));
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  return {command, [options] {
            CheckTableArguments(options->Directory, options->Table);
            TDataSession session;
            TDataDirectory& directory = session.OpenDirectory("dump", options->Directory);
            TCloseDirectory closeDirectory{session, directory};

            index::TDataCursor cursor(directory);
            OpenForReading(cursor, session, options->Table, options->Index);
            const std::string codePage = CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId());
            index::TFilterOptions filterOptions;
            filterOptions.UseEstimates = options->Explain;
            const index::TFilterHandle filter =
                options->Filter ? ApplyFilter(cursor, *options->Filter, filterOptions) : index::AllFilters;
            if (options->Explain) {
              for (const index::TFilterCondition& condition : cursor.ExplainFilter(filter)) {
                std::cout << ToUtf8(condition.Text, codePage) << ": ";
                if (condition.AnsweredByIndex)
                  std::cout << "index " << condition.IndexName;
                else
                  std::cout << "per record";
                if (condition.EstimatedCount >= 0) std::cout << " (" << condition.EstimatedCount << " keys)";
                std::cout << '\n';
              }
              std::cout << "records: " << cursor.GetRecordCount() << ", read to evaluate: "
                        << cursor.GetFilterRecordReads() << '\n';
              std::cout.flush();
              return std::cout ? 0 : 1;
            }
            TFieldText text(cursor, codePage, true);
            const std::vector<TFieldDescriptor>& fields = cursor.GetFieldDescriptors();
            const std::vector<std::string> names = text.FieldNames();

            TCsvWriter csv(std::cout);
            if (!options->Json) csv.WriteRow(names);
            std::vector<std::uint8_t> image(cursor.GetRecordSize());
            std::vector<std::optional<std::string>> cells(fields.size());
            cursor.First();
            while (cursor.GetNextRecord(image.data()) == 0) {
              for (std::size_t i = 0; i < fields.size(); ++i) cells[i] = text.Format(image.data(), std::uint16_t(i + 1));
              if (options->Json) {
                nlohmann::ordered_json record = nlohmann::ordered_json::object();
                for (std::size_t i = 0; i < fields.size(); ++i) record[names[i]] = JsonOf(fields[i], cells[i]);
                std::cout << record.dump() << '\n';
              } else {
                csv.WriteRow(cells);
              }
            }
            std::cout.flush();
            return std::cout ? 0 : 1;
          }};
}

}  // namespace korvel::tools
