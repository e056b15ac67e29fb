// korvel sql DIR [-e TEXT | FILE]: runs SQL texts against the tables of a directory and prints
// each SELECT's rows as an aligned table (or CSV, or JSON lines), with the rows-affected count
// and the time on standard error. The terminal speaks UTF-8; each statement reaches the engine
// in the code page of the tables it uses.
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

//! Turns a text of the statement (UTF-8) into the engine's bytes, or throws EFieldText.
using TToEngine = std::function<std::string(const std::string& utf8)>;

TParameter ParameterOf(const std::string& text, const TToEngine& toEngine, std::uint16_t number) {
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
  const std::string bytes = toEngine(text);
  if (bytes.size() > 250) throw std::runtime_error("parameter " + std::to_string(number) + " is longer than 250 bytes");
  field.FieldType = storage::fldString;
  field.StoredSize = static_cast<std::uint8_t>(bytes.size() + 1);
  parameter.Bytes.assign(bytes.begin(), bytes.end());
  parameter.Bytes.push_back(0);
  return parameter;
}

//! A table a statement reads or changes, with the code page of its text.
struct TUsedTable {
  std::string Name;  // as the statement names it, in UTF-8
  std::string CodePage;
};

//! The first statement of a text as the engine will see it: where it ends in the text, and the
//! tables it uses, the one whose code page its text is written in first.
struct TStatementPlan {
  std::size_t Length = 0;  // bytes of the UTF-8 text up to the next statement
  std::vector<TUsedTable> Tables;
  std::string CodePage;  // of the text: the first table's, the default without a table

  //! Each code page once, the text's first.
  std::vector<std::string> CodePages() const {
    std::vector<std::string> pages{CodePage};
    for (const TUsedTable& table : Tables)
      if (std::find(pages.begin(), pages.end(), table.CodePage) == pages.end()) pages.push_back(table.CodePage);
    return pages;
  }
};

//! The character of the UTF-8 text that begins at character `index` (counted from 0).
std::string CharacterAt(std::string_view utf8, std::size_t index) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < utf8.size(); ++at)
    if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80 && seen++ == index) break;
  std::size_t end = at + 1;
  while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
  return std::string(utf8.substr(at, end - at));
}

class TSqlShell {
public:
  TSqlShell(storage::TDataDirectory& directory, TFormat format, std::vector<std::string> parameters)
      : Directory(directory), Format(format), Parameters(std::move(parameters)) {}

  //! Runs every statement of the text; false after the first that failed (its message printed).
  //! Each statement is converted into the code page of the tables it uses, so that the shell can
  //! run a script over tables of several languages.
  bool Run(const std::string& utf8) {
    std::string_view rest = utf8;
    for (bool first = true;; first = false) {
      TStatementPlan plan;
      try {
        plan = Plan(rest);
      } catch (const EKORVELEngineError& error) {
        std::cout.flush();
        std::cerr << error.what() << '\n';
        return false;
      }
      if (!RunStatement(std::string(rest.substr(0, plan.Length)), plan, first)) return false;
      rest.remove_prefix(plan.Length);
      if (rest.empty()) return true;
    }
  }

private:
  //! Asked by the engine for an encrypted table: its password, once per table.
  bool AskPassword(index::TDataCursor& cursor) {
    if (Asked.count(cursor.GetTableName()) != 0) return false;
    Asked.insert(cursor.GetTableName());
    const storage::TDataFileHeader& header = cursor.GetTable()->DataFile.Header();
    Directory.Session().AddPassword(
        ReadTablePassword(cursor.GetTableName(), CodePageOfTable(header.LocaleLanguage, header.LocaleSort)));
    return true;
  }

  //! The code page of an existing table: of the shell's directory, of `database` when one is
  //! named, or in memory. nullopt when it does not open (the statement itself then says why).
  std::optional<std::string> CodePageOfExisting(const std::string& name, const std::string& database = {},
                                                bool inMemory = false) {
    storage::TDataSession& session = Directory.Session();
    try {
      storage::TDataDirectory& directory = inMemory           ? session.OpenDirectory("Memory", "")
                                           : database.empty() ? Directory
                                                              : session.OpenDirectory(database, database);
      std::optional<TCloseDirectory> close;  // outlives the cursor
      if (&directory != &Directory) close.emplace(session, directory);
      index::TDataCursor cursor(directory);
      cursor.SetTableName(name);
      cursor.SetReadOnly(true);
      cursor.SetInMemory(inMemory);
      cursor.SetPasswordCallback([this, &cursor] { return AskPassword(cursor); });
      cursor.Open();
      std::string codePage = CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId());
      cursor.Close();
      return codePage;
    } catch (const EKORVELEngineError&) {
      return std::nullopt;
    }
  }

  //! Parses the first statement of the text for its tables and its end. The parse reads a
  //! stand-in text of one byte per character: the default code page's byte where it has one,
  //! else a letter, which changes no token's kind or extent. KORVEL_SQLPARSE as Prepare raises it.
  TStatementPlan Plan(std::string_view utf8) {
    const index::TCodePageTable& fallback = *index::TCodePageTable::Find(CodePageOfTable(0, 0));
    std::string standIn;
    std::vector<std::size_t> offsets;  // of each stand-in byte in the UTF-8 text
    for (std::size_t at = 0; at < utf8.size();) {
      std::size_t end = at + 1;
      while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
      std::string byte;
      offsets.push_back(at);
      standIn += fallback.Encode(utf8.substr(at, end - at), byte) || byte.size() != 1 ? 'x' : byte[0];
      at = end;
    }
    offsets.push_back(utf8.size());

    sql::TQueryStatement statement(&Directory);
    statement.Parse(standIn);
    TStatementPlan plan;
    const std::size_t next = statement.HasNextStatement() ? statement.Parser.TokenStart() : standIn.size();
    plan.Length = offsets[std::min(next, standIn.size())];
    auto listed = [&plan](const std::string& name) {
      return std::any_of(plan.Tables.begin(), plan.Tables.end(),
                         [&name](const TUsedTable& table) { return storage::SameText(table.Name, name); });
    };
    for (const auto& query : statement.Queries) {
      if (query->StatementKind >= sql::skCreateTable && query->StatementKind <= sql::skDropIndex &&
          !query->IntoTable.empty()) {
        // A new table, or one given a new locale, has the text of the locale it names.
        std::optional<std::string> codePage;
        if (query->StatementKind == sql::skCreateTable || query->LanguageGiven)
          codePage = CodePageOfTable(query->LanguageId, query->SortId);
        else if (!query->IntoMemory && query->IntoTable.find_first_of("\\/:") == std::string::npos)
          codePage = CodePageOfExisting(query->IntoTable);
        if (codePage) plan.Tables.push_back({query->IntoTable, *codePage});
      }
      for (const auto& table : query->SourceTables) {
        if (listed(table->TableName)) continue;
        if (const auto codePage =
                CodePageOfExisting(table->TableName, table->IsMemory ? std::string() : table->DatabaseName, table->IsMemory))
          plan.Tables.push_back({table->TableName, *codePage});
      }
    }
    for (TUsedTable& table : plan.Tables) {
      std::string name;
      fallback.Decode(table.Name, name, "\xEF\xBF\xBD");
      table.Name = std::move(name);
    }
    plan.CodePage = plan.Tables.empty() ? CodePageOfTable(0, 0) : plan.Tables.front().CodePage;
    return plan;
  }

  //! A text of the statement in its code page; EFieldText with the whole message when it
  //! cannot be. Over tables of different code pages a byte must mean one character whichever
  //! table it meets, so a character that is not the same byte in all of them is refused rather
  //! than turned into another table's character.
  static std::string ToEngine(const std::string& utf8, const TStatementPlan& plan) {
    const std::vector<std::string> pages = plan.CodePages();
    const std::string table = plan.Tables.empty() ? std::string() : ", the code page of table " + plan.Tables.front().Name;
    std::string text;
    const auto stop = index::TCodePageTable::Find(pages.front())->Encode(utf8, text);
    if (stop && (stop->Length == 0 || pages.size() == 1)) {
      try {
        TCodePage(pages.front()).FromUtf8(utf8);
      } catch (const EFieldText& error) {
        throw EFieldText(fmt::format("the SQL text cannot be written in {}{}: {}", pages.front(), table, error.what()));
      }
    }
    std::size_t differs = stop ? text.size() : std::string::npos;  // in characters: one byte each
    for (std::size_t i = 1; i < pages.size(); ++i) {
      std::string other;
      if (index::TCodePageTable::Find(pages[i])->Encode(utf8, other)) differs = std::min(differs, other.size());
      const std::size_t common = std::min(other.size(), text.size());
      std::size_t at = 0;
      while (at < common && other[at] == text[at]) ++at;
      if (at < common) differs = std::min(differs, at);
    }
    if (differs == std::string::npos) return text;
    std::string tables;
    for (const TUsedTable& used : plan.Tables) tables += (tables.empty() ? "" : ", ") + used.Name + ": " + used.CodePage;
    throw EFieldText(fmt::format("the SQL text cannot be written for tables of different code pages ({}): it may hold "
                                 "only characters that are the same byte in all of them, and '{}' is not",
                                 tables, CharacterAt(utf8, differs)));
  }

  bool RunStatement(const std::string& utf8, const TStatementPlan& plan, bool bindParameters) {
    std::string text;
    try {
      text = ToEngine(utf8, plan);
    } catch (const EFieldText& error) {
      std::cout.flush();
      std::cerr << "korvel: " << error.what() << '\n';
      return false;
    }
    sql::TQueryStatement statement(&Directory);
    statement.PasswordRequest = [this](index::TDataCursor& cursor) { return AskPassword(cursor); };
    try {
      statement.Prepare(text);
      if (bindParameters) Bind(statement, plan);
      for (;;) {
        index::TDataCursor* result = statement.ExecuteCurrent();
        if (result != nullptr) Print(*result, statement);
        std::cerr << statement.RowsAffected << (statement.RowsAffected == 1 ? " row" : " rows") << ", "
                  << statement.ExecutionTime << " s\n";
        if (!statement.HasNextStatement()) break;
        statement.PrepareNextStatement();
      }
    } catch (const EKORVELEngineError& error) {
      std::cout.flush();
      std::cerr << error.what() << '\n';
      return false;
    } catch (const EFieldText& error) {
      std::cout.flush();
      std::cerr << "korvel: " << error.what() << '\n';
      return false;
    }
    return true;
  }

  void Bind(sql::TQueryStatement& statement, const TStatementPlan& plan) {
    if (Parameters.empty()) return;
    std::vector<TParameter> values;
    const TToEngine toEngine = [&plan](const std::string& utf8) { return ToEngine(utf8, plan); };
    for (std::size_t i = 0; i < Parameters.size(); ++i) {
      const std::string& given = Parameters[i];
      const std::size_t equals = given.find('=');
      values.push_back(ParameterOf(equals == std::string::npos ? given : given.substr(equals + 1), toEngine,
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

  //! For each result column the code pages of the tables its values come from: a column's
  //! table, one per part of a UNION; the result's own for a column of no table.
  std::vector<std::vector<std::string>> ColumnCodePages(index::TDataCursor& cursor, sql::TQueryStatement& statement,
                                                        std::size_t shown) {
    std::vector<std::vector<std::string>> pages(shown);
    const std::string own = CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId());
    const sql::TDataQuery* master = statement.MasterQuery;
    if (master != nullptr && !master->LiveResult) {
      for (const sql::TDataQuery* part = master; part != nullptr; part = part->UnionNext) {
        for (std::size_t i = 0; i < part->ResultFields.size() && i < shown; ++i) {
          const sql::TSourceTable* table = part->ResultFields[i]->SourceTable;
          const std::string page = table != nullptr && table->Cursor
                                       ? CodePageOfTable(table->Cursor->GetLanguageId(), table->Cursor->GetSortId())
                                       : own;
          if (std::find(pages[i].begin(), pages[i].end(), page) == pages[i].end()) pages[i].push_back(page);
        }
      }
    }
    for (auto& column : pages)
      if (column.empty()) column.push_back(own);
    return pages;
  }

  void Print(index::TDataCursor& cursor, sql::TQueryStatement& statement) {
    std::size_t shown = 0;
    for (const storage::TFieldDescriptor& field : cursor.GetFieldDescriptors()) {
      if (field.FieldName.rfind("Sys__Avg__Count", 0) == 0) break;
      ++shown;
    }
    const std::vector<std::vector<std::string>> pages = ColumnCodePages(cursor, statement, shown);
    std::map<std::string, std::unique_ptr<TFieldText>> texts;
    auto textOf = [&](const std::string& page) -> TFieldText& {
      auto& text = texts[page];
      if (!text) text = std::make_unique<TFieldText>(cursor, page, true);
      return *text;
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < shown; ++i) names.push_back(textOf(pages[i].front()).FieldNames()[i]);
    // A column filled from tables of different code pages shows a value only where they read
    // it alike: anything else would show one table's text as another's.
    auto format = [&](const std::uint8_t* image, std::size_t i) {
      const auto fieldNo = std::uint16_t(i + 1);
      std::optional<std::string> value = textOf(pages[i].front()).Format(image, fieldNo);
      for (std::size_t p = 1; p < pages[i].size(); ++p) {
        const std::optional<std::string> other = textOf(pages[i][p]).Format(image, fieldNo);
        if (other != value)
          throw EFieldText(fmt::format("column {} holds texts of tables of the code pages {} and {}, and a value of "
                                       "it reads '{}' in one and '{}' in the other",
                                       names[i], pages[i].front(), pages[i][p], Shortened(value.value_or("")),
                                       Shortened(other.value_or(""))));
      }
      return value;
    };
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    cursor.First();
    TCsvWriter csv(std::cout);
    if (Format == TFormat::Csv) csv.WriteRow(names);
    while (cursor.GetNextRecord(image.data()) == 0) {
      std::vector<std::optional<std::string>> cells(shown);
      for (std::size_t i = 0; i < shown; ++i) cells[i] = format(image.data(), i);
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
                  "is asked on the terminal. Each statement is written in the code page of its first table (a new "
                  "table's: that of its LANGUAGE); over tables of different code pages its text may hold only "
                  "characters that are the same byte in all of them. Each result column is read in the code page "
                  "of its table.");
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
