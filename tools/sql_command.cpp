// korvel sql DIR [-e TEXT | FILE]: runs SQL texts against the tables of a directory and prints
// each SELECT's rows as an aligned table (or CSV, or JSON lines), with the rows-affected count
// and the time on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "engine/api/sql_statement.h"
#include "tools/commands.h"
#include "tools/csv.h"
#include "tools/field_text.h"
#include "tools/table_access.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {

namespace {

enum class TFormat { Table, Csv, Json };

//! Numbers and booleans as JSON values, everything else as its text.
nlohmann::ordered_json JsonOf(const storage::TFieldDescriptor& field, const std::optional<std::string>& text) {
  if (!text) return nullptr;
  switch (field.FieldType) {
    case storage::fldBoolean: return *text == "TRUE";
    case storage::fldFloat: return std::strtod(text->c_str(), nullptr);
    case storage::fldSmallInt:
    case storage::fldInteger:
    case storage::fldWord:
    case storage::fldLongWord:
    case storage::fldLargeInt: return std::stoll(*text);
    default: return *text;
  }
}

std::size_t DisplayWidth(const std::string& utf8) {
  std::size_t width = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

//! A parameter value typed by its text: integer, float, TRUE/FALSE, else a string.
struct TParameter {
  storage::TFieldDescriptor Descriptor;
  std::vector<std::uint8_t> Bytes;
};

TParameter ParameterOf(const std::string& text, const TCodePage& codePage, std::uint16_t number) {
  TParameter parameter;
  storage::TFieldDescriptor& field = parameter.Descriptor;
  field.FieldNo = number;
  char* end = nullptr;
  errno = 0;
  const long long integer = std::strtoll(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && errno == 0) {
    field.FieldType = storage::fldLargeInt;
    field.StoredSize = 8;
    parameter.Bytes.resize(8);
    std::memcpy(parameter.Bytes.data(), &integer, 8);
    return parameter;
  }
  const double number_ = std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == '\0') {
    field.FieldType = storage::fldFloat;
    field.StoredSize = 8;
    parameter.Bytes.resize(8);
    std::memcpy(parameter.Bytes.data(), &number_, 8);
    return parameter;
  }
  if (text == "TRUE" || text == "FALSE") {
    field.FieldType = storage::fldBoolean;
    field.StoredSize = 2;
    parameter.Bytes = {std::uint8_t(text == "TRUE" ? 1 : 0), 0};
    return parameter;
  }
  const std::string bytes = codePage.FromUtf8(text);
  if (bytes.size() > 250) throw std::runtime_error("parameter " + std::to_string(number) + " is longer than 250 bytes");
  field.FieldType = storage::fldString;
  field.StoredSize = static_cast<std::uint8_t>(bytes.size() + 1);
  parameter.Bytes.assign(bytes.begin(), bytes.end());
  parameter.Bytes.push_back(0);
  return parameter;
}

class TSqlShell {
public:
  TSqlShell(storage::TDataDirectory& directory, TFormat format, std::vector<std::string> parameters)
      : Directory(directory), Format(format), Parameters(std::move(parameters)), EngineText(CodePageOfTable(0, 0)) {}

  //! Runs every statement of the text; false after the first that failed (its message printed).
  bool Run(const std::string& utf8) {
    std::string text;
    try {
      text = EngineText.FromUtf8(utf8);
    } catch (const EFieldText& error) {
      std::cerr << "korvel: the SQL text cannot be written in " << EngineText.Name() << ": " << error.what() << '\n';
      return false;
    }
    sql::TQueryStatement statement(&Directory);
    statement.PasswordRequest = [this](index::TDataCursor& cursor) {
      if (Asked.count(cursor.GetTableName()) != 0) return false;
      Asked.insert(cursor.GetTableName());
      const storage::TDataFileHeader& header = cursor.GetTable()->DataFile.Header();
      Directory.Session().AddPassword(
          ReadTablePassword(cursor.GetTableName(), CodePageOfTable(header.LocaleLanguage, header.LocaleSort)));
      return true;
    };
    try {
      statement.Prepare(text);
      Bind(statement);
      for (;;) {
        index::TDataCursor* result = statement.ExecuteCurrent();
        if (result != nullptr) Print(*result);
        std::cerr << statement.RowsAffected << (statement.RowsAffected == 1 ? " row" : " rows") << ", "
                  << statement.ExecutionTime << " s\n";
        if (!statement.HasNextStatement()) break;
        statement.PrepareNextStatement();
      }
    } catch (const EKORVELEngineError& error) {
      std::cout.flush();
      std::cerr << error.what() << '\n';
      return false;
    }
    return true;
  }

private:
  void Bind(sql::TQueryStatement& statement) {
    if (Parameters.empty()) return;
    std::vector<TParameter> values;
    for (std::size_t i = 0; i < Parameters.size(); ++i) {
      const std::string& given = Parameters[i];
      const std::size_t equals = given.find('=');
      values.push_back(ParameterOf(equals == std::string::npos ? given : given.substr(equals + 1), EngineText,
                                   static_cast<std::uint16_t>(i + 1)));
    }
    std::vector<storage::TFieldDescriptor> descriptors;
    std::vector<std::uint8_t> buffer;
    for (TParameter& value : values) {
      value.Descriptor.RecordOffset = static_cast<std::uint16_t>(buffer.size());
      buffer.push_back(1);
      buffer.insert(buffer.end(), value.Bytes.begin(), value.Bytes.end());
      descriptors.push_back(value.Descriptor);
    }
    statement.BindParameters(static_cast<std::uint16_t>(descriptors.size()), descriptors.data(), buffer.data());
  }

  void Print(index::TDataCursor& cursor) {
    TFieldText text(cursor, CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId()), true);
    std::vector<std::string> names;
    std::size_t shown = 0;
    for (const std::string& name : text.FieldNames()) {
      if (name.rfind("Sys__Avg__Count", 0) == 0) break;
      names.push_back(name);
      ++shown;
    }
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    cursor.First();
    TCsvWriter csv(std::cout);
    if (Format == TFormat::Csv) csv.WriteRow(names);
    while (cursor.GetNextRecord(image.data()) == 0) {
      std::vector<std::optional<std::string>> cells(shown);
      for (std::size_t i = 0; i < shown; ++i) cells[i] = text.Format(image.data(), std::uint16_t(i + 1));
      if (Format == TFormat::Csv) {
        csv.WriteRow(cells);
      } else if (Format == TFormat::Json) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < shown; ++i) record[names[i]] = JsonOf(cursor.GetFieldDescriptors()[i], cells[i]);
        std::cout << record.dump() << '\n';
      } else {
        rows.push_back(std::move(cells));
      }
    }
    cursor.First();
    if (Format != TFormat::Table) return;
    std::vector<std::size_t> widths(shown);
    for (std::size_t i = 0; i < shown; ++i) widths[i] = DisplayWidth(names[i]);
    for (const auto& row : rows)
      for (std::size_t i = 0; i < shown; ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i].value_or("NULL")));
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out;
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += "  ";
        out += cells[i];
        if (i + 1 < shown) out.append(widths[i] - DisplayWidth(cells[i]), ' ');
      }
      std::cout << out << '\n';
    };
    line(names);
    std::vector<std::string> rule;
    for (std::size_t width : widths) rule.push_back(std::string(width, '-'));
    line(rule);
    for (const auto& row : rows) {
      std::vector<std::string> cells;
      for (const auto& cell : row) cells.push_back(cell.value_or("NULL"));
      line(cells);
    }
  }

  storage::TDataDirectory& Directory;
  TFormat Format;
  std::vector<std::string> Parameters;
  TCodePage EngineText;
  std::set<std::string> Asked;
};

//! Statements typed at the prompt end at a ";" that ends a line.
int Interactive(TSqlShell& shell) {
  int status = 0;
  std::string text, line;
  for (;;) {
    std::cout << (text.empty() ? "korvel> " : "   ...> ") << std::flush;
    if (!std::getline(std::cin, line)) break;
    text += line + '\n';
    const std::size_t last = line.find_last_not_of(" \t\r");
    if (last == std::string::npos || line[last] != ';') continue;
    if (!shell.Run(text)) status = 1;
    text.clear();
  }
  std::cout << '\n';
  if (text.find_first_not_of(" \t\r\n") != std::string::npos && !shell.Run(text)) status = 1;
  return status;
}

}  // namespace

TCommand AddSqlCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::optional<std::string> Text;
    std::optional<std::string> File;
    bool Csv = false;
    bool Json = false;
    std::vector<std::string> Parameters;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("sql", "Run SQL statements against the tables of a directory");
  command->footer("Without -e or FILE the statements come from standard input; on a terminal they are typed at a "
                  "prompt, each ending with \";\". Encrypted tables need their password: KORVEL_PASSWORD, else it "
                  "is asked on the terminal.");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  auto* text = command->add_option("-e", options->Text, "The SQL text to run");
  command->add_option("FILE", options->File, "A file of SQL text to run")->excludes(text);
  auto* csv = command->add_flag("--csv", options->Csv, "Print results as CSV");
  command->add_flag("--json", options->Json, "Print results as JSON lines")->excludes(csv);
  command->add_option("--param", options->Parameters, "NAME=VALUE for the next ? of the first statement, in order");
  return {command, [options] {
            storage::TDataSession session;
            storage::TDataDirectory& directory = session.OpenDirectory("sql", options->Directory);
            TCloseDirectory closeDirectory{session, directory};
            const TFormat format = options->Csv ? TFormat::Csv : options->Json ? TFormat::Json : TFormat::Table;
            TSqlShell shell(directory, format, options->Parameters);
            if (options->Text) return shell.Run(*options->Text) ? 0 : 1;
            if (options->File) {
              std::ifstream file(*options->File, std::ios::binary);
              if (!file) throw std::runtime_error("cannot read " + *options->File);
              std::stringstream all;
              all << file.rdbuf();
              return shell.Run(all.str()) ? 0 : 1;
            }
            if (::isatty(STDIN_FILENO)) return Interactive(shell);
            std::stringstream all;
            all << std::cin.rdbuf();
            return shell.Run(all.str()) ? 0 : 1;
          }};
}

}  // namespace korvel::tools
