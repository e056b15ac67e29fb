// The grammar of the definition statements: CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP
// TABLE and DROP INDEX. The statement's first keywords have been read by the dispatch.

#include "engine/sql/sql_parser.h"

#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_tree.h"
#include "engine/sql/query_statement.h"

namespace korvel::sql {

namespace {

constexpr const char* TableColumnContext = "table column";

// The name a primary stands for: a column reference's column, a string literal's text.
std::string NameOf(const TExpToken& node) {
  if (node.Kind == ekColumn) return node.ColumnName;
  if (node.Kind == ekConstant && node.DataType == ftString && !node.IsNull) {
    return std::string(node.StringValue());
  }
  // Any other primary, such as a number or NULL, gives an empty string, which ParseColumnName and
  // ParseIndexColumns turn into an error.
  return {};
}

bool IsIntegerLiteral(const TExpToken& node) {
  return node.Kind == ekConstant && node.DataType == ftInteger && !node.IsNull &&
         !node.IsParameter;
}

}  // namespace

void TSqlParser::ParseDefinitionTable(TDataQuery& query, std::string_view missing) {
  if (IsKeyword("MEMORY")) {
    query.IntoMemory = true;
    Next();
  }
  query.IntoTable = ParseTablePath(missing, true);
}

void TSqlParser::ParseIfNotExists(TDataQuery& query) {
  // The clause is optional as a whole, but once IF has been read the other keywords are required:
  // IF EXISTS fails here at its second word.
  if (!IsKeyword("IF")) return;
  Next();
  ExpectKeyword("NOT", "NOT keyword expected after IF keyword");
  ExpectKeyword("EXISTS", "EXISTS keyword expected after NOT keyword");
  query.IfNotExists = true;
}

void TSqlParser::ParseIfExists(TDataQuery& query) {
  if (!IsKeyword("IF")) return;
  Next();
  ExpectKeyword("EXISTS", "EXISTS keyword expected after IF keyword");
  query.IfExists = true;
}

// ---- Columns ------------------------------------------------------------------------------

std::string TSqlParser::ParseColumnName() {
  TExpTree node(ParseClause(TableColumnContext, 0, clPrimary, nullptr));
  std::string name = ShortString(NameOf(*node));
  if (name.empty()) Fail("Table column name is empty");
  return name;
}

// The type is read into a CAST of NULL and checked as a CAST target is, so a column's length,
// scale and blob type obey the same limits and messages.
void TSqlParser::ParseColumnType(TCreateField& field, bool optional) {
  TContextScope context(Parser, TableColumnContext);
  TExpTree cast(NewToken());
  cast->Kind = ekFunction;
  cast->Operator = efCast;
  cast->Text = "CAST";
  TExpToken* null = NewToken();
  null->Kind = ekConstant;
  null->Text = "NULL";
  null->IsNull = 1;
  cast->SetArgument(0, null);
  Parser.ParseDataType(cast.get(), 0, optional);
  // No type was found, which `optional` allows: the field keeps what it had, including a type
  // stored by an earlier call, and TypeGiven is not touched.
  if (cast->DataType == ftUnknown) return;
  CheckExpression(KORVEL_SQLPARSE, Parser.ErrorDatabase, Parser.ErrorTable, false, false, nullptr,
                  nullptr, cast.get(), TableColumnContext);
  field.TypeGiven = true;
  field.DataType = cast->DataType;
  field.SubType = cast->SubType;
  field.Scale = cast->Scale;
  // The length, if any, is the CAST's second argument after ParseDataType. A length of 20 gives
  // Size 20, and a type without one gives 0.
  const TExpToken* size = cast->Argument(1);
  field.Size = size != nullptr && IsIntegerLiteral(*size) ? size->LoadValue<std::int32_t>() : 0;
}

// Each clause is optional and tested once, in a fixed order: AT, DESCRIPTION, NOT NULL, DEFAULT,
// MIN, MAX, CHARCASE. A clause out of order is left unread for the caller: in CREATE TABLE,
// DEFAULT 1 NOT NULL stops at NOT, and the statement then fails for want of a right parenthesis.
// The Given flags tell a value that was written from one the field merely holds.
void TSqlParser::ParseColumnOptions(TCreateField& field, bool atAllowed) {
  auto text = [&] {
    std::string value = ShortString(Parser.TokenText());
    Next();
    return value;
  };
  if (atAllowed && IsKeyword("AT")) {
    Next();
    field.AtPosition = ParseInteger("Integer value expected after AT keyword");
  }
  if (IsKeyword("DESCRIPTION")) {
    Next();
    field.FieldDescription = text();
    field.DescriptionGiven = true;
  }
  if (IsKeyword("NOT")) {
    Next();
    ExpectKeyword("NULL", "NULL keyword expected after NOT keyword");
    field.Required = true;
    field.RequiredGiven = true;
  }
  if (IsKeyword("DEFAULT")) {
    Next();
    field.DefaultValue = text();
    field.DefaultGiven = true;
  }
  if (IsKeyword("MIN") || IsKeyword("MINIMUM")) {
    Next();
    field.MinValue = text();
    field.MinGiven = true;
  }
  if (IsKeyword("MAX") || IsKeyword("MAXIMUM")) {
    Next();
    field.MaxValue = text();
    field.MaxGiven = true;
  }
  if (IsKeyword("CHARCASE")) {
    Next();
    if (IsKeyword("UPPER")) {
      field.CharCase = ccUpper;
    } else if (IsKeyword("LOWER")) {
      field.CharCase = ccLower;
    } else if (IsKeyword("NOCHANGE")) {
      field.CharCase = ccNoChange;
    } else {
      FailExpected("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword");
    }
    // The branches only look at the keyword and this one call steps past it, so a wrong word is
    // still the current token when FailExpected runs.
    Next();
    field.CharCaseGiven = true;
  }
}

// ---- Indexes ------------------------------------------------------------------------------

bool TSqlParser::StartsPrimaryKey() const {
  // These are the words ParsePrimaryKey can begin with, since the options come before PRIMARY KEY.
  // A new leading option there has to be added here and to the keyword list that ends the column
  // loop in ParseCreateTable.
  return IsAnyKeyword(
      {"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING", "NOCASE"});
}

void TSqlParser::ParseIndexOptions(TCreateIndex& index) {
  if (IsKeyword("UNIQUE")) {
    index.Unique = true;
    Next();
  }
  if (IsKeyword("ASC") || IsKeyword("ASCENDING")) {
    Next();
  } else if (IsKeyword("DESC") || IsKeyword("DESCENDING")) {
    index.Descending = true;
    Next();
  }
  if (IsKeyword("NOCASE")) {
    index.CaseInsensitive = true;
    Next();
  }
}

// IndexName is not set on this path, so the entry in CreateIndexes stays unnamed, unlike one from
// ParseCreateIndex. The options come before PRIMARY KEY and the compression after the column list,
// the same order CREATE INDEX uses around its own keywords.
void TSqlParser::ParsePrimaryKey(TCreateIndex& index) {
  if (IsKeyword("CONSTRAINT")) {
    Next();
    if (IsName()) Next();  // the constraint's name is not kept
  }
  ParseIndexOptions(index);
  ExpectKeyword("PRIMARY", "PRIMARY keyword expected");
  ExpectKeyword("KEY", "KEY keyword expected after PRIMARY keyword");
  ParseIndexColumns(index, "Left parentheses expected", "Right parentheses expected");
  ParseCompression(index);
}

void TSqlParser::ParseIndexColumns(TCreateIndex& index, const char* leftMissing,
                                   const char* rightMissing) {
  if (!IsToken('(')) FailExpected(leftMissing);
  Next();
  for (;;) {
    TExpTree node(ParseClause("index column", 0, clPrimary, nullptr));
    // An index column belongs to the table the statement names, so a qualified name such as t.a is
    // refused rather than cut down to a.
    if (node->Kind == ekColumn && !node->TableName.empty()) {
      Fail("Invalid use of table correlation name '" + node->TableName +
           "' specified in indexed columns");
    }
    std::string name = ShortString(NameOf(*node));
    if (name.empty()) Fail("Index column name is empty");
    index.IndexColumns.push_back(std::move(name));
    if (!IsToken(',')) break;
    Next();
  }
  if (!IsToken(')')) FailExpected(rightMissing);
  Next();
}

void TSqlParser::ParseCompression(TCreateIndex& index) {
  if (!IsKeyword("COMPRESS")) return;
  Next();
  if (IsKeyword("FULL")) {
    index.Compression = icFull;
  } else if (IsKeyword("DUPBYTE")) {
    index.Compression = icDupByte;
  } else if (IsKeyword("TRAILBYTE")) {
    index.Compression = icTrailByte;
  } else if (IsKeyword("NONE")) {
    index.Compression = icNone;
  } else {
    FailExpected("FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword");
  }
  Next();
}

// ---- Table options ------------------------------------------------------------------------

// An additive expression that must reduce to a constant; its text (a string's characters).
std::string TSqlParser::ParseConstantText(const char* context, const char* emptyMessage) {
  TContextScope scope(Parser, context);
  TExpTree tree(Parser.ParseAdditive(0));
  // Nothing stands behind a column here: name it as a symbol that cannot stand there.
  if (const TExpToken* column = FirstColumn(tree.get()); column != nullptr) {
    Fail("Unknown or unexpected symbol '" + column->Text + "' found in " + context);
  }
  CheckExpression(KORVEL_SQLPARSE, Parser.ErrorDatabase, Parser.ErrorTable, false, false, nullptr,
                  nullptr, tree.get(), context);
  TExpTree compiled(CompileExpression(tree.get(), nullptr, false, false, 0, 0));
  TExpTree value(EvaluateExpression(compiled.get(), nullptr, nullptr, 0, 0));
  // The message for an empty value also covers NULL and a result that is no string: the number 12
  // is refused, the string '12' is kept.
  if (value->IsNull || value->DataType != ftString || value->StringValue().empty()) {
    Fail(emptyMessage);
  }
  return std::string(value->StringValue());
}

void TSqlParser::ParseTextIndex(TDataQuery& query) {
  Next();  // TEXT
  ExpectKeyword("INDEX", "INDEX keyword expected after TEXT keyword");
  query.TextIndex = std::make_unique<TCreateIndex>();
  ParseIndexColumns(*query.TextIndex, "Left parentheses expected after TEXTINDEX keyword",
                    "Right parentheses expected after TEXT INDEX clause");
  if (IsKeyword("STOP")) {
    Next();
    ExpectKeyword("WORDS", "WORDS keyword expected after STOP keyword");
    std::string words = ParseConstantText("stop words", "Stop words are empty");
    query.StopWords.clear();
    // Runs of spaces give no empty words. For "a  the" (size 6) the pass at 0 stores "a", the pass
    // at 2 finds a space at once and stores nothing, and the pass at 3 finds none, takes 6 as the
    // end and stores "the"; start becomes 7 and the loop stops.
    for (std::size_t start = 0; start <= words.size();) {
      std::size_t end = words.find(' ', start);
      if (end == std::string::npos) end = words.size();
      if (end > start) query.StopWords.push_back(words.substr(start, end - start));
      start = end + 1;
    }
    query.StopWordsGiven = true;
  }
  auto charSet = [&](const char* keyword, const char* message, TCharSet& set, bool& given) {
    if (!IsKeyword(keyword)) return;
    Next();
    ExpectKeyword("CHARS", message);
    // Reading the characters as unsigned keeps the index into the set from going negative: where
    // char is signed, the byte 0xE9 would otherwise be -23 instead of 233.
    for (unsigned char c : ParseConstantText("character set", "Character set is empty")) set.set(c);
    given = true;
  };
  charSet("SPACE", "CHARS keyword expected after SPACE keyword", query.SpaceChars,
          query.SpaceCharsGiven);
  charSet("INCLUDE", "CHARS keyword expected after INCLUDE keyword", query.IncludeChars,
          query.IncludeCharsGiven);
}

// The clauses are tested in the order written here, so one that comes too early or too late stays
// unread. The caller meets it when it asks for the right parenthesis (CREATE TABLE) or the end of
// the statement (ALTER TABLE).
void TSqlParser::ParseTableOptions(TDataQuery& query, bool alter) {
  if (IsKeyword("TEXT")) ParseTextIndex(query);
  if (IsKeyword("DESCRIPTION")) {
    Next();
    query.Description = ShortString(Parser.TokenText());
    query.DescriptionGiven = true;
    Next();
  }
  if (IsKeyword("BLOB")) {
    Next();
    ExpectKeyword("BLOCK", "BLOCK keyword expected after BLOB keyword");
    ExpectKeyword("SIZE", "SIZE keyword expected after BLOCK keyword");
    query.BlobBlockSize = ParseInteger("Integer value expected after SIZE keyword");
    query.BlobBlockSizeGiven = true;
  }
  ParseLanguage(query);
  ParseEncrypted(query);
  // Two passes let MAJOR and MINOR come in either order, each behind its own USER. Naming the same
  // part twice is accepted and the later number stands: MAJOR VERSION 1 followed by USER MAJOR
  // VERSION 2 leaves 2. A third USER is not read.
  for (int clause = 0; clause < 2 && IsKeyword("USER"); ++clause) {
    Next();
    if (IsKeyword("MAJOR")) {
      Next();
      ExpectKeyword("VERSION", "VERSION keyword expected after MAJOR keyword");
      query.UserMajorVersion = ParseInteger("Integer value expected after VERSION keyword");
      query.UserMajorVersionGiven = true;
    } else if (IsKeyword("MINOR")) {
      Next();
      ExpectKeyword("VERSION", "VERSION keyword expected after MINOR keyword");
      query.UserMinorVersion = ParseInteger("Integer value expected after VERSION keyword");
      query.UserMinorVersionGiven = true;
    } else {
      FailExpected("MAJOR or MINOR keyword expected after USER keyword");
    }
  }
  if (IsKeyword("LAST")) {
    Next();
    ExpectKeyword("AUTOINC", "AUTOINC keyword expected after LAST keyword");
    TContextScope scope(Parser, "next auto-increment number");
    // The sign is read apart because the primary after it must be a bare integer literal: for -5
    // the flag is set, the literal gives 5 and LastAutoInc becomes -5.
    const bool negative = IsToken('-');
    if (negative || IsToken('+')) Next();
    TExpTree number(Parser.ParsePrimary(0));
    if (!IsIntegerLiteral(*number)) Fail("Next auto-increment number is empty");
    const std::int32_t value = number->LoadValue<std::int32_t>();
    query.LastAutoInc = negative ? -value : value;
    query.LastAutoIncGiven = true;
  }
  // NOBACKUP belongs to ALTER TABLE alone; in CREATE TABLE it stays unread and the missing right
  // parenthesis is reported.
  if (alter && IsKeyword("NOBACKUP")) {
    query.NoBackup = true;
    Next();
  }
}

// ---- Statements ---------------------------------------------------------------------------

void TSqlParser::ParseCreateTable(TDataQuery& query) {
  ParseIfNotExists(query);
  ParseDefinitionTable(query, "Table name expected after CREATE TABLE keywords");
  if (!IsToken('(')) FailExpected("Left parentheses expected before list of table columns");
  Next();
  // A keyword that opens the primary key or a table option ends the columns. It is tested before
  // each entry because such a clause may follow a comma just as a column does.
  while (!IsToken(')') &&
         !IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC",
                        "DESCENDING", "NOCASE", "TEXT", "DESCRIPTION", "BLOB", "LANGUAGE",
                        "ENCRYPTED", "USER"})) {
    TCreateField& field = query.CreateFields.emplace_back();
    Parser.MarkStart();
    field.ColumnName = ParseColumnName();
    ParseColumnType(field, false);
    // The text is taken before the options are read, so it covers the name and the type only.
    field.ColumnText = ShortString(Parser.MarkedText());
    ParseColumnOptions(field, false);
    // The entry is already in the list, so numbering starts at 1: the first column gets 1, the
    // third gets 3.
    field.FieldNo = static_cast<std::uint16_t>(query.CreateFields.size());
    if (!IsToken(',')) break;
    Next();
  }
  if (StartsPrimaryKey()) ParsePrimaryKey(query.CreateIndexes.emplace_back());
  ParseTableOptions(query, false);
  // The table options stand inside the parentheses, so the closing one comes after them, as in (a
  // INTEGER, PRIMARY KEY (a) DESCRIPTION 'x').
  if (!IsToken(')')) FailExpected("Right parentheses expected after CREATE TABLE statement");
  Next();
  ParseEnd(query);
}

void TSqlParser::ParseCreateIndex(TDataQuery& query) {
  TCreateIndex& index = query.CreateIndexes.emplace_back();
  ParseIndexOptions(index);
  ExpectKeyword("INDEX", "INDEX keyword expected");
  ParseIfNotExists(query);
  if (!IsName()) FailExpected("Index name expected after INDEX keyword");
  index.IndexName = ShortString(Parser.TokenText());
  Next();
  ExpectKeyword("ON", "ON keyword expected after index name");
  ParseDefinitionTable(query, "Table name expected after ON keyword");
  ParseIndexColumns(index, "Left parentheses expected", "Right parentheses expected");
  ParseCompression(index);
  ParseEnd(query);
}

void TSqlParser::ParseAlterTable(TDataQuery& query) {
  ParseDefinitionTable(query, "Table name expected after ALTER TABLE keywords");
  // Each action repeats its verb after a comma. A comma followed by another word ends the loop
  // too, so table options may come after it: ADD a INTEGER, DESCRIPTION 'x'.
  while (IsKeyword("ADD") || IsKeyword("REDEFINE") || IsKeyword("DROP")) {
    const bool add = IsKeyword("ADD");
    const bool drop = IsKeyword("DROP");
    Next();
    // A dropped key takes no index options, so after DROP only CONSTRAINT or PRIMARY selects the
    // key. ADD UNIQUE goes to the key branch, while DROP UNIQUE goes to the column branch.
    if (drop ? IsKeyword("CONSTRAINT") || IsKeyword("PRIMARY") : StartsPrimaryKey()) {
      TCreateIndex& index = query.CreateIndexes.emplace_back();
      index.IsAdd = add;
      index.IsRedefine = !add && !drop;
      index.IsDrop = drop;
      if (!drop) {
        ParsePrimaryKey(index);
      } else {
        if (IsKeyword("CONSTRAINT")) {
          Next();
          if (IsName()) Next();
        }
        ExpectKeyword("PRIMARY", "PRIMARY keyword expected");
        ExpectKeyword("KEY", "KEY keyword expected after PRIMARY keyword");
      }
    } else {
      if (IsKeyword("COLUMN")) Next();
      TCreateField& field = query.CreateFields.emplace_back();
      field.IsAdd = add;
      field.IsRedefine = !add && !drop;
      field.IsDrop = drop;
      Parser.MarkStart();
      field.ColumnName = ParseColumnName();
      // Only ADD insists on a type. REDEFINE and DROP may leave it out, and for REDEFINE the next
      // word may then be the new name.
      ParseColumnType(field, !add);
      // REDEFINE old new: a name that is no option keyword is the column's new name.
      if (field.IsRedefine && IsName() &&
          !IsAnyKeyword({"AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX",
                         "MAXIMUM", "CHARCASE", "TEXT", "BLOB", "LANGUAGE", "ENCRYPTED",
                         "USER", "LAST", "NOBACKUP"})) {
        field.NewName = ParseColumnName();
        // In REDEFINE a b INTEGER the type follows the new name. When none follows, the call
        // returns early and a type read before the new name stands.
        ParseColumnType(field, true);
      }
      field.ColumnText = ShortString(Parser.MarkedText());
      if (!drop) ParseColumnOptions(field, true);
    }
    if (!IsToken(',')) break;
    Next();
  }
  ParseTableOptions(query, true);
  ParseEnd(query);
}

void TSqlParser::ParseDropTable(TDataQuery& query) {
  ParseIfExists(query);
  ParseDefinitionTable(query, "Table name expected after DROP TABLE keywords");
  ParseEnd(query);
}

// DROP INDEX table.index, or DROP INDEX directory\table.index.
void TSqlParser::ParseDropIndex(TDataQuery& query) {
  static constexpr const char* Missing = "Table name expected after DROP INDEX keywords";
  ParseIfExists(query);
  // MEMORY is handled here instead of by ParseDefinitionTable, because the table arrives joined to
  // the index in one reference and is split from it below.
  if (IsKeyword("MEMORY")) {
    query.IntoMemory = true;
    Next();
  }
  if (!IsName()) FailExpected(Missing);
  TExpTree reference(ParseClause("index name expression", 0, clPrimary, nullptr));
  std::string directory;
  if (IsToken('\\')) {
    // A directory with a dot in it has been read as table and column, so the two halves are joined
    // again. For data.v1\orders.byname the first reference gives "data.v1" and the second gives
    // orders and byname, so IntoTable becomes "data.v1\orders" and DropIndexName "byname".
    const TExpToken& first = *reference;
    directory = first.Kind == ekColumn && !first.TableName.empty()
                    ? first.TableName + "." + first.ColumnName
                    : NameOf(first);
    Next();
    if (!IsName()) FailExpected(Missing);
    reference = ParseClause("index name expression", 0, clPrimary, nullptr);
  }
  const TExpToken& node = *reference;
  if (node.Kind != ekColumn || node.ColumnName.empty()) Fail("Index name expression is empty");
  // A bare name is read as a column without a table; the statement has to say which table the
  // index belongs to, so this is an error.
  if (node.TableName.empty()) Fail(std::string(Missing) + ", instead found '" + node.Text + "'");
  query.IntoTable = directory.empty() ? node.TableName : directory + "\\" + node.TableName;
  query.DropIndexName = ShortString(node.ColumnName);
  ParseEnd(query);
}

}  // namespace korvel::sql
