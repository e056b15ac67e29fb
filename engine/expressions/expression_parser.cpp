/*
 * Turns the text of one expression into a tree of TExpToken nodes by recursive descent, looking
 * one token ahead. SetText stores the text, NextToken must then load the first token, and a public
 * parse works from the current token and leaves the first one it did not use. Each level from
 * ParseOr down to ParsePrimaryNode parses its operands with a tighter level, and parentheses and
 * function arguments lead back up. Besides the node it returns, a parse leaves the height of its
 * tree in Height_, which the caller must save before parsing the next operand. Nodes stay in TNode
 * holders until a public parse releases the root, so a raised error leaves no half-built tree with
 * the caller.
 */
#include "engine/expressions/expression_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "engine/errors/engine_error.h"
#include "engine/expressions/keyword.h"

namespace korvel::sql {
namespace {

// Zero is left out on purpose: the scanner reads it as the end of the text, so a loop that skips
// blanks stops there.
bool IsBlank(unsigned char c) { return c >= 1 && c <= 32; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes 128 to 254 count as letters, so names may hold accented characters of a code page. Byte
// 255 does not and becomes a one-character token of its own.
bool IsSymbolStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}
// Digits and `!`, `$`, `@` are accepted after the first character only: `a$1` is one symbol, while
// `$a` gives the token `$` and then the symbol `a`.
bool IsSymbolChar(unsigned char c) {
  return IsSymbolStart(c) || IsDigit(c) || c == '!' || c == '$' || c == '@';
}
bool IsExponent(unsigned char c) { return c == 'E' || c == 'e'; }

// Cuts a longer name without raising, so two names that differ only beyond MaxShortStringLength
// bytes end up equal.
std::string ShortString(std::string_view text) {
  return std::string(text.substr(0, MaxShortStringLength));
}

// A correlation name may be a data file's name: keep its file-name part without ".DAT".
std::string TableNameOf(std::string_view correlation) {
  // `C:\data\orders.DAT` loses everything up to the last backslash and then the extension, leaving
  // `orders`. A plain name passes through unchanged apart from the length limit.
  std::size_t slash = correlation.find_last_of("\\/:");
  if (slash != std::string_view::npos) correlation.remove_prefix(slash + 1);
  if (correlation.size() >= 4 && SameKeyword(correlation.substr(correlation.size() - 4), ".DAT")) {
    correlation.remove_suffix(4);
  }
  return ShortString(correlation);
}

// The function keywords in the order a symbol is tried against them.
enum TFunctionKeyword : int {
  // The order matters beyond the search: ParseFunction takes everything up to fkCount as an
  // aggregate and everything from fkCurrentDate on as a clock constant. A new keyword must keep
  // both ranges intact and get its row at the same position in Functions.
  fkSum, fkRunSum, fkAvg, fkMin, fkMax, fkCount,
  fkLower, fkUpper, fkLength, fkAbs,
  fkSubstring, fkReplace, fkPos, fkOccurs, fkCast, fkTrim, fkExtract, fkRound,
  fkIf, fkIfNull, fkCoalesce, fkTextSearch, fkTextOccurs,
  fkTrue, fkFalse, fkLastAutoInc, fkIdentCurrent, fkNull,
  fkCurrentDate, fkCurrentTime, fkCurrentTimestamp,
  fkCountOf
};

// What a keyword alone decides about its node. ftUnknown means the type has to come from
// elsewhere, as CAST takes it from the type keyword and ROUND from its first argument.
struct TFunctionInfo {
  std::string_view Keyword;
  std::uint8_t Code;
  std::uint8_t DataType;
};

// Indexed by TFunctionKeyword, so rows and enumerators must stay in step. Rows with eoNone become
// constants, not function nodes. The codes of TRIM and EXTRACT are starting values that
// ParseFunction replaces once it has read the word after the parenthesis.
constexpr TFunctionInfo Functions[fkCountOf] = {
    {"SUM", efSum, ftUnknown},         {"RUNSUM", efRunSum, ftUnknown},
    {"AVG", efAvg, ftUnknown},         {"MIN", efMin, ftUnknown},
    {"MAX", efMax, ftUnknown},         {"COUNT", efCount, ftUnknown},
    {"LOWER", efLower, ftString},      {"UPPER", efUpper, ftString},
    {"LENGTH", efLength, ftInteger},   {"ABS", efAbs, ftUnknown},
    {"SUBSTRING", efSubstring, ftString}, {"REPLACE", efReplace, ftString},
    {"POS", efPos, ftInteger},         {"OCCURS", efOccurs, ftInteger},
    {"CAST", efCast, ftUnknown},       {"TRIM", efTrimBoth, ftString},
    {"EXTRACT", efExtractYear, ftInteger}, {"ROUND", efRound, ftUnknown},
    {"IF", efIf, ftUnknown},           {"IFNULL", efIfNull, ftUnknown},
    {"COALESCE", efCoalesce, ftUnknown}, {"TEXTSEARCH", efTextSearch, ftBoolean},
    {"TEXTOCCURS", efTextOccurs, ftWord}, {"TRUE", eoNone, ftBoolean},
    {"FALSE", eoNone, ftBoolean},      {"LASTAUTOINC", efLastAutoInc, ftInteger},
    {"IDENT_CURRENT", efIdentCurrent, ftInteger}, {"NULL", eoNone, ftUnknown},
    {"CURRENT_DATE", eoNone, ftDate},  {"CURRENT_TIME", eoNone, ftTime},
    {"CURRENT_TIMESTAMP", eoNone, ftTimestamp},
};

// The position is added to efExtractYear to get the function code, so the order must follow the
// codes: MINUTE stands at index 7 and yields efExtractYear + 7.
constexpr std::string_view ExtractParts[] = {"YEAR",      "MONTH",     "WEEK",   "DAY",   "DAYOFWEEK",
                                        "DAYOFYEAR", "HOUR",      "MINUTE", "SECOND"};

// Links a type keyword to its field type and to the shape of its parameter list: None reads no
// parentheses, Optional2 allows one or two values or no list at all, Required1 demands exactly
// one, and Blob takes either no list or exactly two values.
struct TDataTypeInfo {
  std::string_view Keyword;
  std::uint8_t DataType;
  std::uint8_t SubType;
  enum : std::uint8_t { None, Optional2, Required1, Blob } Parameters;
};

constexpr TDataTypeInfo DataTypes[] = {
    {"SMALLINT", ftSmallInt, fstNone, TDataTypeInfo::None},
    {"WORD", ftWord, fstNone, TDataTypeInfo::None},
    {"INTEGER", ftInteger, fstNone, TDataTypeInfo::None},
    {"INT", ftInteger, fstNone, TDataTypeInfo::None},
    {"LARGEINT", ftLargeInt, fstNone, TDataTypeInfo::None},
    {"AUTOINC", ftInteger, fstAutoInc, TDataTypeInfo::None},
    {"DECIMAL", ftBCD, fstNone, TDataTypeInfo::Optional2},
    {"NUMERIC", ftBCD, fstNone, TDataTypeInfo::Optional2},
    {"FLOAT", ftFloat, fstNone, TDataTypeInfo::Optional2},
    {"MONEY", ftFloat, fstMoney, TDataTypeInfo::None},
    {"CHARACTER", ftString, fstNone, TDataTypeInfo::Required1},
    {"CHAR", ftString, fstNone, TDataTypeInfo::Required1},
    {"VARCHAR", ftString, fstNone, TDataTypeInfo::Required1},
    {"BYTES", ftBytes, fstNone, TDataTypeInfo::Required1},
    {"VARBYTES", ftBytes, fstNone, TDataTypeInfo::Required1},
    {"BINARY", ftBytes, fstNone, TDataTypeInfo::Required1},
    {"VARBINARY", ftBytes, fstNone, TDataTypeInfo::Required1},
    {"DATE", ftDate, fstNone, TDataTypeInfo::None},
    {"TIME", ftTime, fstNone, TDataTypeInfo::None},
    {"TIMESTAMP", ftTimestamp, fstNone, TDataTypeInfo::None},
    {"BOOLEAN", ftBoolean, fstNone, TDataTypeInfo::None},
    {"BOOL", ftBoolean, fstNone, TDataTypeInfo::None},
    {"BIT", ftBoolean, fstNone, TDataTypeInfo::None},
    {"BLOB", ftBlob, fstBinary, TDataTypeInfo::Blob},
    {"LONGVARBINARY", ftBlob, fstBinary, TDataTypeInfo::None},
    {"LONGVARCHAR", ftBlob, fstMemo, TDataTypeInfo::None},
    {"MEMO", ftBlob, fstMemo, TDataTypeInfo::None},
    {"GRAPHIC", ftBlob, fstGraphic, TDataTypeInfo::None},
};

}  // namespace

// Counts primaries (and sub-selects) being parsed inside one another.
class TExpressionParser::TNestingGuard {
public:
  // An object whose constructor raises gets no destructor call, so the count is taken back by hand
  // before raising. Without that, the parser would stay one level too deep for the next parse.
  explicit TNestingGuard(TExpressionParser& parser) : Parser(parser) {
    if (++Parser.Nesting_ > MaxNestingDepth) {
      --Parser.Nesting_;
      Parser.RaiseIn("Expression nested too deeply");
    }
  }
  ~TNestingGuard() { --Parser.Nesting_; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

private:
  TExpressionParser& Parser;
};

// Around every public parse: parameters reach the owner only when the outermost parse
// succeeded, so the owner never holds a node that a failed parse gave back to the pool.
class TExpressionParser::TPublicParse {
public:
  // The depth tells an outermost parse from one started inside it, such as by an owner that parses
  // a sub-select with this same parser. Pending parameters are dropped when the depth returns to
  // 0, whether the parse succeeded or raised.
  explicit TPublicParse(TExpressionParser& parser) : Parser(parser) { ++Parser.PublicDepth_; }
  ~TPublicParse() {
    if (--Parser.PublicDepth_ == 0) Parser.PendingParameters_.clear();
  }
  // Must be called while the scope is alive, since depth 1 marks the outermost parse. An inner
  // parse only releases its node and leaves its parameters pending. The node is still held during
  // the AddParameter calls and is released last, so an error raised there does not leak the tree.
  TExpToken* Finish(TNode node) {
    if (Parser.PublicDepth_ == 1 && Parser.Owner != nullptr) {
      for (TExpToken* parameter : Parser.PendingParameters_) Parser.Owner->AddParameter(parameter);
    }
    return node.release();
  }
  TPublicParse(const TPublicParse&) = delete;
  TPublicParse& operator=(const TPublicParse&) = delete;

private:
  TExpressionParser& Parser;
};

TExpressionParser::TExpressionParser(TParserOwner* owner) : Owner(owner) {}

TExpressionParser::~TExpressionParser() { ClearText(); }

// ---- Scanner ------------------------------------------------------------------------------

void TExpressionParser::SetText(std::string_view text) {
  // The old text and all scanner state go first, so a text that is refused leaves the parser
  // empty. The new text ends at its first zero byte, and the size limit counts one byte more than
  // the text for a closing zero. No token is read here: the current one stays tcEnd until
  // NextToken is called.
  ClearText();
  text = text.substr(0, text.find('\0'));
  if (text.size() + 1 > MaxTextSize) RaiseIn("Expression text too long");
  TextCopy_.assign(text);
  TextSize_ = static_cast<std::int32_t>(text.size() + 1);
}

void TExpressionParser::ClearText() {
  TextCopy_.clear();
  TextSize_ = 0;
  Current_ = TokenStart_ = TokenEnd_ = MarkStart_ = PrevEnd_ = 0;
  TokenClass_ = tcEnd;
  // The node budget and the clock reading belong to one text, not to one parse: several public
  // parses over the same text share both.
  NodesMade_ = 0;
  ClockRead_ = false;
}

// Skips blanks and comments, then classifies the token at TokenStart_ and leaves Current_ just
// past it. PrevEnd_ keeps the end of the token before, without the blanks that follow it, which is
// where MarkedText stops.
std::uint8_t TExpressionParser::NextToken() {
  PrevEnd_ = Current_;
  std::size_t p = Current_;
  for (;;) {
    while (IsBlank(CharAt(p))) ++p;
    if (CharAt(p) != '/' || CharAt(p + 1) != '*') break;
    std::size_t end = TextCopy_.find("*/", p + 2);
    if (end == std::string::npos) {
      Current_ = TokenStart_ = p;
      RaiseIn("Missing ending comment slash and asterisk");
    }
    p = end + 2;
  }
  TokenStart_ = p;
  const unsigned char c = CharAt(p);
  std::uint8_t tokenClass;
  if (IsSymbolStart(c)) {
    ++p;
    while (IsSymbolChar(CharAt(p))) ++p;
    tokenClass = tcSymbol;
  } else if (c == '#') {
    ++p;
    while (IsDigit(CharAt(p))) ++p;
    tokenClass = tcCharCode;
  } else if (c == '\'' || c == '"') {
    ++p;
    // A doubled quote of the same kind stays inside the string and is stepped over as a pair:
    // `'it''s'` is one token. The end is tested by position, before the character is looked at, so
    // an unclosed string raises instead of running past the text.
    for (;;) {
      if (p >= TextCopy_.size()) {
        // Current_ still belongs to the token before at this point, so the message cuts the
        // unfinished string out of the text itself instead of using TokenText.
        RaiseError(std::string(c == '\'' ? "Missing single quote after '"
                                         : "Missing double quote after '") +
                   TextCopy_.substr(TokenStart_ + 1) + "' in " + Context);
      }
      if (CharAt(p) == c) {
        if (CharAt(p + 1) != c) break;
        ++p;
      }
      ++p;
    }
    ++p;
    TokenEnd_ = p;
    tokenClass = tcQuotedString;
  } else if (c == '[') {
    std::size_t close = TextCopy_.find(']', p + 1);
    if (close == std::string::npos) {
      RaiseError("Missing right bracket after '" + TextCopy_.substr(p + 1) + "' in " + Context);
    }
    p = close + 1;
    TokenEnd_ = p;
    tokenClass = tcBracketedName;
  } else if (IsDigit(c)) {
    while (IsDigit(CharAt(p))) ++p;
    tokenClass = tcInteger;
    // Takes in whatever could belong to a real number and leaves the check to ParseNumber. A sign
    // is accepted only right after an exponent letter: `1E-3` is one token, but `1-3` is three.
    // `1.2.3` is also read as one token and is refused later.
    for (;;) {
      unsigned char next = CharAt(p);
      bool signAfterExponent = (next == '+' || next == '-') && IsExponent(CharAt(p - 1));
      if (!IsDigit(next) && next != '.' && !IsExponent(next) && !signAfterExponent) break;
      ++p;
      tokenClass = tcReal;
    }
  } else if (c == '.' && IsDigit(CharAt(p + 1))) {
    ++p;
    // A second point is not accepted here, unlike after a leading digit, so `.5.3` splits into
    // `.5` and `.3`.
    for (;;) {
      unsigned char next = CharAt(p);
      bool signAfterExponent = (next == '+' || next == '-') && IsExponent(CharAt(p - 1));
      if (!IsDigit(next) && !IsExponent(next) && !signAfterExponent) break;
      ++p;
    }
    tokenClass = tcReal;
  } else if (c == 0) {
    tokenClass = tcEnd;
  } else {
    // Other characters are their own token class, which is why the parser can test IsToken('(') or
    // IsToken('+'). Operators of two characters arrive as two tokens.
    ++p;
    tokenClass = c;
  }
  Current_ = p;
  TokenClass_ = tokenClass;
  return tokenClass;
}

std::string_view TExpressionParser::RawToken() const {
  return std::string_view(TextCopy_).substr(TokenStart_, Current_ - TokenStart_);
}

std::string TExpressionParser::TokenText() const {
  // Quoted and bracketed tokens lose their delimiters, and doubled quotes inside become one:
  // `'it''s'` gives `it's`. Other classes come back as written. The result is a copy, so it stays
  // valid after NextToken has moved on.
  std::string_view raw = RawToken();
  if (TokenClass_ != tcQuotedString && TokenClass_ != tcBracketedName) return std::string(raw);
  raw = raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0);
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    text.push_back(raw[i]);
    if ((raw[i] == '\'' || raw[i] == '"') && i + 1 < raw.size() && raw[i + 1] == raw[i]) ++i;
  }
  return text;
}

bool TExpressionParser::IsKeyword(std::string_view keyword) const {
  return TokenClass_ == tcSymbol && SameKeyword(RawToken(), keyword);
}

std::string TExpressionParser::MarkedText() const {
  std::string text;
  // Copies the source from the mark to the end of the last consumed token, so the token now
  // current is not included. Line breaks are dropped, not replaced by blanks.
  for (std::size_t i = MarkStart_; i < PrevEnd_ && i < TextCopy_.size(); ++i) {
    if (TextCopy_[i] != '\r' && TextCopy_[i] != '\n') text.push_back(TextCopy_[i]);
  }
  return text;
}

// ---- Errors -------------------------------------------------------------------------------

void TExpressionParser::RaiseError(const std::string& detail) const {
  RaiseEngineError(ErrorCode, {}, {}, ErrorDatabase, ErrorTable, {}, {}, detail);
}

void TExpressionParser::RaiseIn(std::string_view text) const {
  RaiseError(std::string(text) + " in " + Context);
}

void TExpressionParser::RaiseExpected(std::string_view what, std::string_view what2,
                                      std::string_view what3) const {
  // The message quotes the current token, so this has to be raised before the unexpected token is
  // skipped.
  std::string text;
  text.append(what).append(what2).append(what3);
  RaiseError(text + ", instead found '" + TokenText() + "' in " + Context);
}

void TExpressionParser::ExpectToken(std::uint8_t tokenClass, std::string_view what,
                                    std::string_view what2, std::string_view what3) {
  if (!IsToken(tokenClass)) RaiseExpected(what, what2, what3);
  NextToken();
}

void TExpressionParser::ExpectKeyword(std::string_view keyword, std::string_view what,
                                      std::string_view what2, std::string_view what3) {
  if (!IsKeyword(keyword)) RaiseExpected(what, what2, what3);
  NextToken();
}

// ---- Nodes --------------------------------------------------------------------------------

TExpressionParser::TNode TExpressionParser::NewNode(std::uint8_t kind, std::uint8_t op,
                                                    std::string_view text) {
  // The count is never lowered when a node is given back, so it limits the nodes made for a text,
  // not those alive. The node is in a holder from the start and is returned if anything later
  // raises.
  if (++NodesMade_ > MaxNodesPerText) RaiseIn("Expression too large");
  TNode node(NewToken());
  node->Kind = kind;
  node->Operator = op;
  node->Text.assign(text);
  return node;
}

// Limits the depth of the finished tree, which TNestingGuard cannot see: `a + b + c` needs no
// nested parsing but leans to the left, with heights 1 for `a`, 2 for `a + b` and 3 for the whole.
void TExpressionParser::SetHeight(int height) {
  if (height > MaxTreeDepth) RaiseIn("Expression nested too deeply");
  Height_ = height;
}

void TExpressionParser::AddArgument(TExpToken& node, TNode argument, int& height) {
  height = std::max(height, Height_);  // the height of the parse that made `argument`
  // The slot is made before the argument is released. If growing the list fails, the argument
  // still has its holder; after that, storing the pointer cannot fail.
  node.Arguments.push_back(nullptr);
  node.Arguments.back() = argument.release();
}

// Must be called straight after the right operand was parsed, because its height is taken from
// Height_; the left height was saved by the caller. The node is made before either operand is
// released, so both are still held if NewNode raises. Boolean results get a two-byte value.
TExpressionParser::TNode TExpressionParser::MakeBinary(std::uint8_t op, std::string_view text,
                                                       TNode left, int leftHeight, TNode right,
                                                       std::uint8_t dataType) {
  int rightHeight = Height_;
  TNode node = NewNode(ekBinary, op, text);
  node->DataType = dataType;
  if (dataType == ftBoolean) node->SetValueSize(2);
  node->Left = left.release();
  node->Right = right.release();
  SetHeight(1 + std::max(leftHeight, rightHeight));
  return node;
}

// ---- Public parses ------------------------------------------------------------------------

TExpToken* TExpressionParser::ParseExpression(std::uint32_t flags) {
  TPublicParse scope(*this);
  return scope.Finish(ParseOr(flags));
}

TExpToken* TExpressionParser::ParseAdditive(std::uint32_t flags) {
  TPublicParse scope(*this);
  return scope.Finish(ParseSum(flags));
}

TExpToken* TExpressionParser::ParsePrimary(std::uint32_t flags) {
  TPublicParse scope(*this);
  return scope.Finish(ParsePrimaryNode(flags));
}

void TExpressionParser::ParseDataType(TExpToken* node, std::uint32_t flags, bool optional) {
  // The caller keeps the node, so Finish gets no tree here and serves only to hand over parameters
  // met inside the type's parentheses. If a type parameter raises, the node already carries the
  // new type.
  TPublicParse scope(*this);
  ParseDataTypeInto(*node, flags, optional);
  scope.Finish(nullptr);
}

// ---- Levels 1 to 7 ------------------------------------------------------------------------

TExpressionParser::TNode TExpressionParser::ParseOr(std::uint32_t flags) {
  // The usual shape of a left-associative level: parse one operand, then fold each further one
  // into `left`, so `a OR b OR c` becomes `(a OR b) OR c`. The operator's spelling and the left
  // height are saved first, since NextToken and the next operand overwrite them.
  TNode left = ParseAnd(flags);
  while (IsKeyword("OR")) {
    std::string text(RawToken());
    int leftHeight = Height_;
    NextToken();
    TNode right = ParseAnd(flags);
    left = MakeBinary(eoOr, text, std::move(left), leftHeight, std::move(right), ftBoolean);
  }
  return left;
}

TExpressionParser::TNode TExpressionParser::ParseAnd(std::uint32_t flags) {
  TNode left = ParseNot(flags);
  while (IsKeyword("AND")) {
    std::string text(RawToken());
    int leftHeight = Height_;
    NextToken();
    TNode right = ParseNot(flags);
    left = MakeBinary(eoAnd, text, std::move(left), leftHeight, std::move(right), ftBoolean);
  }
  return left;
}

TExpressionParser::TNode TExpressionParser::ParseNot(std::uint32_t flags) {
  // NOT covers a whole comparison but no AND: `NOT a = b AND c` is read as `(NOT a = b) AND c`.
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  TNode node = NewNode(ekUnary, eoNot, RawToken());
  node->DataType = ftBoolean;
  node->SetValueSize(2);
  NextToken();
  node->Left = ParseComparison(flags).release();
  SetHeight(Height_ + 1);
  return node;
}

TExpressionParser::TNode TExpressionParser::ParseComparison(std::uint32_t flags) {
  TNode left = ParseSum(flags);
  // Takes at most one comparison: in `a = b = c` the second `=` is left as the current token for
  // the caller. Since operators are put together from single-character tokens, `< =` with a blank
  // is accepted just like `<=`.
  int leftHeight = Height_;
  std::uint8_t op = eoNone;
  const char* text = nullptr;
  if (IsToken('=')) {
    op = eoEqual;
    text = "=";
    NextToken();
  } else if (IsToken('<')) {
    NextToken();
    if (IsToken('>')) {
      op = eoNotEqual;
      text = "< >";
      NextToken();
    } else if (IsToken('=')) {
      op = eoLessOrEqual;
      text = "< =";
      NextToken();
    } else {
      op = eoLess;
      text = "<";
    }
  } else if (IsToken('>')) {
    NextToken();
    if (IsToken('=')) {
      op = eoGreaterOrEqual;
      text = "> =";
      NextToken();
    } else {
      op = eoGreater;
      text = ">";
    }
  } else if (IsKeyword("NOT") || IsKeyword("BETWEEN") || IsKeyword("LIKE") || IsKeyword("IN") ||
             IsKeyword("IS")) {
    return ParsePredicate(flags, std::move(left), leftHeight);
  } else {
    return left;
  }
  TNode right = ParseSum(flags);
  return MakeBinary(op, text, std::move(left), leftHeight, std::move(right), ftBoolean);
}

TExpressionParser::TNode TExpressionParser::ParsePredicate(std::uint32_t flags, TNode tested,
                                                           int testedHeight) {
  // pfPredicates decides whether the caller's context accepts these operators. The plain
  // comparisons in ParseComparison do not depend on it.
  if ((flags & pfPredicates) == 0) {
    RaiseIn("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed");
  }
  // `a IS NULL` has no predicate code of its own: it becomes an eoEqual node, or eoNotEqual for IS
  // NOT NULL, whose right side is a constant marked IsNull. The node's text keeps the IS spelling.
  if (IsKeyword("IS")) {
    std::string text(RawToken());
    NextToken();
    std::uint8_t op = eoEqual;
    if (IsKeyword("NOT")) {
      text.append(" ").append(RawToken());
      op = eoNotEqual;
      NextToken();
    }
    if (!IsKeyword("NULL")) RaiseIn("Unknown or unexpected symbol '" + TokenText() + "' found");
    text.append(" ").append(RawToken());
    NextToken();
    TNode null = NewNode(ekConstant, eoNone, "NULL");
    null->IsNull = 1;
    // The constant was made by hand, not parsed, and MakeBinary reads the right operand's height
    // from Height_.
    Height_ = 1;
    return MakeBinary(op, text, std::move(tested), testedHeight, std::move(null), ftBoolean);
  }
  bool negated = IsKeyword("NOT");
  if (negated) {
    NextToken();
    if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN")) {
      RaiseIn("Unknown or unexpected symbol '" + TokenText() + "'");
    }
  }
  int height = testedHeight;
  TNode node;
  // Makes the predicate node with the tested operand as argument 0, so whatever is parsed
  // afterwards starts at index 1. It moves `tested` away and can therefore run only once.
  // AddArgument reads Height_, hence the assignment just before it.
  auto makeNode = [&](std::uint8_t op, std::uint8_t negatedOp, const char* name) {
    node = NewNode(ekPredicate, negated ? negatedOp : op,
                   negated ? std::string("NOT ") + name : std::string(name));
    node->DataType = ftBoolean;
    node->SetValueSize(2);
    Height_ = testedHeight;
    AddArgument(*node, std::move(tested), height);
  };
  if (IsKeyword("BETWEEN")) {
    makeNode(epBetween, epNotBetween, "BETWEEN");
    NextToken();
    // The bounds are parsed with ParseSum, which does not consume AND. So in `a BETWEEN 1 AND 5
    // AND b` the first AND separates the bounds and the second one is left to ParseAnd. The
    // arguments end up as `a`, 1, 5.
    AddArgument(*node, ParseSum(flags), height);
    ExpectKeyword("AND", negated ? "Expected AND operator in NOT BETWEEN operator"
                                 : "Expected AND operator in BETWEEN operator");
    AddArgument(*node, ParseSum(flags), height);
  } else if (IsKeyword("LIKE")) {
    makeNode(epLike, epNotLike, "LIKE");
    NextToken();
    AddArgument(*node, ParseSum(flags), height);
  } else {
    makeNode(epIn, epNotIn, "IN");
    NextToken();
    ExpectToken('(', negated ? "Expected left parentheses for NOT IN operator"
                             : "Expected left parentheses for IN operator");
    if (IsKeyword("SELECT")) {
      if ((flags & pfSubSelects) == 0) RaiseIn("Sub-select queries are not allowed");
      // The owner may call back into this parser, so a sub-select counts as a nesting level just
      // like a primary does.
      TNestingGuard nesting(*this);
      TNode select = NewNode(ekSubSelect, eoNone, "SELECT");
      // The owner is called with SELECT still the current token. Without an owner, or when it
      // returns no query, sub-selects are refused with the same error as a missing flag.
      TDataQuery* query = Owner != nullptr ? Owner->ParseSubSelect(*this) : nullptr;
      if (query == nullptr) RaiseIn("Sub-select queries are not allowed");
      select->SubQuery = query;
      node->Operator = negated ? epNotInSelect : epInSelect;
      // Parsing the sub-select may have left the height of some inner expression in Height_. For
      // this tree the sub-select counts as a single leaf.
      Height_ = 1;
      AddArgument(*node, std::move(select), height);
    } else {
      for (;;) {
        AddArgument(*node, ParseSum(flags), height);
        if (!IsToken(',')) break;
        NextToken();
      }
      ExpectToken(')', negated ? "Expected right parentheses after NOT IN operator"
                               : "Expected right parentheses after IN operator");
    }
  }
  SetHeight(height + 1);
  return node;
}

TExpressionParser::TNode TExpressionParser::ParseSum(std::uint32_t flags) {
  TNode left = ParseProduct(flags);
  for (;;) {
    std::uint8_t op;
    const char* text;
    if (IsToken('+')) {
      op = eoAdd;
      text = "+";
    } else if (IsToken('-')) {
      op = eoSubtract;
      text = "-";
    } else if (IsToken('|')) {
      // `||` comes as two tokens, and a single `|` is an error. Concatenation shares eoAdd with
      // `+`; the node's text is what tells them apart.
      NextToken();
      if (!IsToken('|')) {
        RaiseExpected("Second concatenation symbol '|' expected after first concatentation symbol");
      }
      op = eoAdd;
      text = "||";
    } else {
      return left;
    }
    int leftHeight = Height_;
    NextToken();
    TNode right = ParseProduct(flags);
    // Read before the call: the order in which arguments are evaluated is not fixed, so `left`
    // might already be moved from if its type were read in the argument list. The result takes the
    // left operand's type.
    std::uint8_t type = left->DataType;
    left = MakeBinary(op, text, std::move(left), leftHeight, std::move(right), type);
  }
}

TExpressionParser::TNode TExpressionParser::ParseProduct(std::uint32_t flags) {
  TNode left = ParseSigned(flags);
  while (IsToken('*') || IsToken('/')) {
    bool multiply = IsToken('*');
    int leftHeight = Height_;
    NextToken();
    TNode right = ParseSigned(flags);
    // Taken before `left` is moved into MakeBinary, for the same reason as in ParseSum.
    std::uint8_t type = left->DataType;
    left = MakeBinary(multiply ? eoMultiply : eoDivide, multiply ? "*" : "/", std::move(left),
                      leftHeight, std::move(right), type);
  }
  return left;
}

TExpressionParser::TNode TExpressionParser::ParseSigned(std::uint32_t flags) {
  // A sign applies to one primary: `-a * b` is `(-a) * b`, and `a - -b` works, but a second sign
  // directly after the first raises, because no primary starts with one.
  if (!IsToken('+') && !IsToken('-')) return ParsePrimaryNode(flags);
  bool negate = IsToken('-');
  TNode node = NewNode(ekUnary, negate ? eoNegate : eoPlus, negate ? "-" : "+");
  NextToken();
  node->Left = ParsePrimaryNode(flags).release();
  node->DataType = node->Left->DataType;
  SetHeight(Height_ + 1);
  return node;
}

// ---- Primaries ----------------------------------------------------------------------------

TExpressionParser::TNode TExpressionParser::ParsePrimaryNode(std::uint32_t flags) {
  // Parentheses, function arguments and type parameters come back through here, so guarding this
  // one method bounds the recursion of the parser.
  TNestingGuard nesting(*this);
  switch (TokenClass_) {
    case tcSymbol:
      return ParseSymbol(flags);
    case tcBracketedName:
    case tcQuotedString: {
      bool quoted = TokenClass_ == tcQuotedString;
      std::string text = TokenText();
      NextToken();
      // A point after the name makes even a quoted string a correlation name, as in `"Orders".Id`.
      // Without one, a quoted token is a string constant and a bracketed one a column. An empty
      // string constant is marked null.
      if (IsToken('.')) return ParseQualifiedColumn(flags, std::move(text));
      TNode node = NewNode(quoted ? ekConstant : ekColumn, eoNone, text);
      if (quoted) {
        node->DataType = ftString;
        node->StoreString(text);
        node->IsNull = text.empty() ? 1 : 0;
      } else {
        node->ColumnName = ShortString(text);
      }
      SetHeight(1);
      return node;
    }
    case tcCharCode:
      return ParseCharCode();
    case tcInteger:
    case tcReal:
      return ParseNumber();
    case '(': {
      // Parentheses restart at the loosest level, so a comparison can stand inside them even where
      // the context parses only a sum. They make no node: the inner tree and its height are passed
      // on as they are.
      NextToken();
      TNode inner = ParseOr(flags);
      ExpectToken(')', "Right parentheses expected");
      return inner;
    }
    case '*': {
      // A `*` arrives here only where an operand is expected; after an operand, ParseProduct takes
      // it as multiplication.
      if ((flags & pfAllColumns) == 0) RaiseIn("* (all columns) symbol is not allowed");
      TNode node = NewNode(ekColumn, eoNone, "*");
      node->ColumnName = "*";
      NextToken();
      SetHeight(1);
      return node;
    }
    case '?': {
      if ((flags & pfParameters) == 0) RaiseIn("Parameters are not allowed");
      TNode node = NewNode(ekConstant, eoNone, "?");
      node->IsParameter = 1;
      // The list holds a plain pointer while the tree owns the node. TPublicParse passes it to the
      // owner once the outermost parse has succeeded.
      PendingParameters_.push_back(node.get());
      NextToken();
      SetHeight(1);
      return node;
    }
    default:
      RaiseIn("Unknown or unexpected symbol '" + TokenText() + "' found");
  }
}

TExpressionParser::TNode TExpressionParser::ParseCharCode() {
  std::string_view digits = RawToken().substr(1);
  // 256 stands for "no valid code", so a bare `#` and more than three digits fail the range test
  // too. `#65` stores the bytes 65 and 0; `#300` is converted and refused; `#0065` is refused for
  // its length.
  unsigned code = 256;
  if (!digits.empty() && digits.size() <= 3) {
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
  }
  if (code > 255) RaiseIn("Character constants (#) must be within the range of 0 to 255");
  TNode node = NewNode(ekConstant, eoNone, RawToken());
  node->DataType = ftString;
  node->SetValueSize(2);
  node->Value[0] = static_cast<std::uint8_t>(code);
  node->Value[1] = 0;
  NextToken();
  SetHeight(1);
  return node;
}

TExpressionParser::TNode TExpressionParser::ParseNumber() {
  std::string_view text = RawToken();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  TNode node = NewNode(ekConstant, eoNone, text);
  std::int32_t small = 0;
  std::int64_t large = 0;
  double real = 0;
  // Both conditions are needed: on overflow from_chars still reads all the digits and reports it
  // only through the error code, while `1.2.3` converts without error but stops at the second
  // point.
  auto whole = [last](std::from_chars_result result) {
    return result.ptr == last && result.ec == std::errc();
  };
  // The smallest type that holds the digits wins: 2147483647 is ftInteger, 2147483648 is
  // ftLargeInt, and 9223372036854775808 no longer fits 64 bits and becomes ftFloat. The sign is
  // not part of the token, so -2147483648 is a negation of an ftLargeInt constant.
  if (TokenClass_ == tcInteger && whole(std::from_chars(first, last, small))) {
    node->DataType = ftInteger;
    node->StoreValue(small);
  } else if (TokenClass_ == tcInteger && whole(std::from_chars(first, last, large))) {
    node->DataType = ftLargeInt;
    node->StoreValue(large);
  } else {
    if (!whole(std::from_chars(first, last, real, std::chars_format::general)) ||
        !std::isfinite(real)) {
      RaiseError("Constant '" + std::string(text) + "' is not a valid number  in " + Context);
    }
    node->DataType = ftFloat;
    node->StoreValue(real);
  }
  NextToken();
  SetHeight(1);
  return node;
}

TExpressionParser::TNode TExpressionParser::ParseQualifiedColumn(std::uint32_t flags,
                                                                 std::string correlation) {
  NextToken();  // past the "."
  std::string column;
  // Symbols after the point are not compared with the function keywords, so `t.COUNT` is a column.
  // The node's text keeps the full correlation and name, while ColumnName and TableName hold the
  // shortened forms.
  if (IsToken(tcQuotedString) || IsToken(tcSymbol) || IsToken(tcBracketedName)) {
    column = TokenText();
  } else if (IsToken('*')) {
    if ((flags & pfAllColumns) == 0) RaiseIn("* (all columns) symbol is not allowed");
    column = "*";
  } else {
    RaiseExpected(
        "Symbol or string expression expected after table correlation name separator '.'");
  }
  TNode node = NewNode(ekColumn, eoNone, correlation + "." + column);
  node->ColumnName = ShortString(column);
  node->TableName = TableNameOf(correlation);
  NextToken();
  SetHeight(1);
  return node;
}

TExpressionParser::TNode TExpressionParser::ParseSymbol(std::uint32_t flags) {
  const std::string_view symbol = RawToken();
  // Function keywords win over column names, with or without a parenthesis after them. The lengths
  // must match as well, so `IF` is not taken for `IFNULL`. A column with such a name has to be
  // written in brackets or with a correlation name.
  for (int keyword = 0; keyword < fkCountOf; ++keyword) {
    const std::string_view candidate = Functions[keyword].Keyword;
    if (symbol.size() == candidate.size() && SameKeyword(symbol, candidate)) {
      return ParseFunction(flags, keyword);
    }
  }
  const std::string_view name = symbol;  // the text copy stays put while it is parsed
  NextToken();
  if (IsToken('(')) RaiseIn("Unknown or unexpected function '" + std::string(name) + "' found");
  if (IsToken('.')) return ParseQualifiedColumn(flags, std::string(name));
  TNode node = NewNode(ekColumn, eoNone, name);
  node->ColumnName = ShortString(name);
  SetHeight(1);
  return node;
}

TExpressionParser::TNode TExpressionParser::ParseFunction(std::uint32_t flags, int keyword) {
  const TFunctionInfo& info = Functions[keyword];
  const std::string_view K = info.Keyword;
  const std::string_view name = RawToken();

  // These keywords make constants, evaluated while parsing. The clock keywords may be followed by
  // an empty pair of parentheses.
  if (keyword == fkTrue || keyword == fkFalse || keyword == fkNull || keyword >= fkCurrentDate) {
    TNode node = NewNode(ekConstant, eoNone, name);
    node->DataType = info.DataType;
    NextToken();
    if (keyword == fkTrue || keyword == fkFalse) {
      node->StoreValue<std::int16_t>(keyword == fkTrue ? 1 : 0);
    } else if (keyword == fkNull) {
      node->IsNull = 1;
    } else {
      if (IsToken('(')) {
        NextToken();
        ExpectToken(')', "Right parentheses expected after first ", K, " function parentheses");
      }
      // The clock is read once per text, so CURRENT_DATE and CURRENT_TIMESTAMP in one expression
      // agree even if midnight passes during the parse.
      if (!ClockRead_) {
        Clock_ = ReadClock();
        ClockRead_ = true;
      }
      if (keyword == fkCurrentDate) node->StoreValue(Clock_.Date);
      if (keyword == fkCurrentTime) node->StoreValue(Clock_.Time);
      if (keyword == fkCurrentTimestamp) node->StoreValue(Clock_.Timestamp);
    }
    SetHeight(1);
    return node;
  }

  bool aggregate = keyword <= fkCount;
  if (aggregate && (flags & pfAggregates) == 0) RaiseIn("Aggregate functions are not allowed");
  TNode node = NewNode(ekFunction, info.Code, name);
  node->DataType = info.DataType;
  // Collects the tallest argument; the node itself adds one at the end. The arguments are stored
  // in the order they are written, whatever keywords separate them.
  int height = 0;
  NextToken();
  if (aggregate) {
    ExpectToken('(', "Left parentheses expected after aggregate function '", name, "'");
  } else {
    ExpectToken('(', "Left parentheses expected after ", K, " keyword");
  }
  const std::string_view close = "Right parentheses expected after ";
  switch (keyword) {
    case fkSum: case fkRunSum: case fkAvg: case fkMin: case fkMax: case fkCount:
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', "Right parentheses expected after aggregate ", name, " function argument");
      break;
    case fkLower: case fkUpper: case fkLength: case fkAbs:
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', close, K, " function argument");
      break;
    case fkSubstring:
      AddArgument(*node, ParseSum(flags), height);
      ExpectKeyword("FROM", "FROM keyword expected after first SUBSTRING function argument");
      AddArgument(*node, ParseSum(flags), height);
      // The length is optional, so the node has two or three arguments.
      if (IsKeyword("FOR")) {
        NextToken();
        AddArgument(*node, ParseSum(flags), height);
      }
      ExpectToken(')', close, K, " function arguments");
      break;
    case fkReplace:
      AddArgument(*node, ParseSum(flags), height);
      ExpectKeyword("WITH", "WITH keyword expected after first REPLACE function argument");
      AddArgument(*node, ParseSum(flags), height);
      ExpectKeyword("IN", "IN keyword expected after second REPLACE function argument");
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', close, K, " function arguments");
      break;
    case fkPos: case fkOccurs:
      AddArgument(*node, ParseSum(flags), height);
      ExpectKeyword("IN", "IN keyword expected after first ", K, " function argument");
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', close, K, " function arguments");
      break;
    case fkCast:
      AddArgument(*node, ParseSum(flags), height);
      ExpectKeyword("AS", "AS keyword expected after first CAST function argument");
      // The cast value is already argument 0, and the type's parameters go to indexes 1 and 2:
      // `CAST(x AS DECIMAL(10,2))` ends with `x`, 10, 2 and the type ftBCD on the function node.
      height = std::max(height, ParseDataTypeInto(*node, flags, false));
      ExpectToken(')', close, K, " function arguments");
      break;
    case fkTrim:
      if (IsKeyword("LEADING")) {
        node->Operator = efTrimLeading;
      } else if (IsKeyword("TRAILING")) {
        node->Operator = efTrimTrailing;
      } else if (IsKeyword("BOTH")) {
        node->Operator = efTrimBoth;
      } else {
        RaiseExpected("LEADING, TRAILING, or BOTH keyword expected after TRIM keyword");
      }
      NextToken();
      // Argument 0 is what to trim and argument 1 the text after FROM. The side to trim is not an
      // argument but is kept in the operator code.
      AddArgument(*node, ParsePrimaryNode(flags), height);
      ExpectKeyword("FROM", "FROM keyword expected after second TRIM function argument");
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', close, K, " function arguments");
      break;
    case fkExtract: {
      int part = 0;
      while (part < 9 && !IsKeyword(ExtractParts[part])) ++part;
      if (part == 9) {
        RaiseExpected("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND "
                      "keyword expected after EXTRACT keyword");
      }
      node->Operator = static_cast<std::uint8_t>(efExtractYear + part);
      NextToken();
      ExpectKeyword("FROM", "FROM keyword expected after second EXTRACT function argument");
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', close, K, " function arguments");
      break;
    }
    case fkRound: {
      TNode value = ParseSum(flags);
      // Type, size and scale are copied while `value` still holds the argument; AddArgument takes
      // it away just after.
      node->DataType = value->DataType;
      node->SetValueSize(value->ValueSize);
      node->Scale = value->Scale;
      AddArgument(*node, std::move(value), height);
      if (IsKeyword("TO")) {
        NextToken();
        AddArgument(*node, ParsePrimaryNode(flags), height);
      }
      ExpectToken(')', close, K, " function arguments");
      break;
    }
    case fkIf: case fkIfNull:
      // An IF condition may use LIKE, BETWEEN, IN and IS NULL even where the caller does not allow
      // them; IFNULL keeps the caller's flags. The two results are parsed as sums, so a comparison
      // there needs parentheses. `IF(a = 1 THEN b ELSE c)` and `IF(a = 1, b, c)` give the same
      // arguments.
      AddArgument(*node, ParseOr(keyword == fkIf ? flags | pfPredicates : flags), height);
      if (!IsKeyword("THEN") && !IsToken(',')) {
        RaiseExpected("THEN keyword or comma expected after first ", K, " function argument");
      }
      NextToken();
      AddArgument(*node, ParseSum(flags), height);
      if (!IsKeyword("ELSE") && !IsToken(',')) {
        RaiseExpected("ELSE keyword or comma expected after second ", K, " function argument");
      }
      NextToken();
      AddArgument(*node, ParseSum(flags), height);
      ExpectToken(')', close, K, " function arguments");
      break;
    case fkCoalesce:
      for (;;) {
        AddArgument(*node, ParseSum(flags), height);
        if (!IsToken(',')) break;
        NextToken();
      }
      ExpectToken(')', "Expected right parentheses after COALESCE expression arguments");
      break;
    case fkTextSearch: case fkTextOccurs:
      AddArgument(*node, ParseSum(flags), height);
      ExpectKeyword("IN", "IN keyword expected after first ", K, " function argument");
      AddArgument(*node, ParsePrimaryNode(flags), height);
      ExpectToken(')', close, K, " function argument");
      break;
    case fkLastAutoInc: case fkIdentCurrent:
      AddArgument(*node, ParsePrimaryNode(flags), height);
      ExpectToken(')', close, K, " function argument");
      break;
    default:
      break;
  }
  SetHeight(height + 1);
  return node;
}

// ---- Data types ---------------------------------------------------------------------------

int TExpressionParser::ParseDataTypeInto(TExpToken& node, std::uint32_t flags, bool optional) {
  const TDataTypeInfo* type = nullptr;
  for (const TDataTypeInfo& candidate : DataTypes) {
    if (IsKeyword(candidate.Keyword)) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) {
    // When the type is optional, a missing one leaves both the node and the current token
    // untouched. Height 0 then adds nothing to the caller's maximum.
    if (optional) return 0;
    RaiseExpected("SQL data type keyword expected");
  }
  const std::string_view D = type->Keyword;
  node.DataType = type->DataType;
  node.SubType = type->SubType;
  NextToken();
  int height = 0;
  // Stores a type parameter at a fixed index, filling skipped slots with null, so index 0 stays
  // free for a CAST value. The new value is parsed before the old one is released, so a failed
  // parse leaves the old parameter in place.
  auto parameter = [&](std::size_t index) {
    TNode value = ParsePrimaryNode(flags);
    height = std::max(height, Height_);
    if (index >= node.Arguments.size()) node.Arguments.resize(index + 1, nullptr);
    ReleaseTree(node.Arguments[index]);  // a type read twice into one node keeps the last
    node.Arguments[index] = value.release();
  };
  switch (type->Parameters) {
    case TDataTypeInfo::None:
      break;
    case TDataTypeInfo::Optional2:
      // `DECIMAL` alone adds no arguments, `DECIMAL(10)` sets index 1, and `DECIMAL(10,2)` sets
      // indexes 1 and 2.
      if (!IsToken('(')) break;
      NextToken();
      parameter(1);
      if (!IsToken(')')) {
        ExpectToken(',', "Comma expected after first ", D, " argument");
        parameter(2);
      }
      ExpectToken(')', "Right parentheses expected after ", D, " data type arguments");
      break;
    case TDataTypeInfo::Required1:
      ExpectToken('(', "Left parentheses expected after ", D, " data type");
      parameter(1);
      ExpectToken(')', "Right parentheses expected after ", D, " data type arguments");
      break;
    case TDataTypeInfo::Blob:
      // Without a list the fstBinary from the table stands. With one, both values are required.
      if (!IsToken('(')) break;
      node.SubType = fstNone;  // decided from the blob-type parameter
      NextToken();
      parameter(1);
      ExpectToken(',', "Comma expected after first ", D, " argument");
      parameter(2);
      ExpectToken(')', "Right parentheses expected after ", D, " data type arguments");
      break;
  }
  return height;
}

}  // namespace korvel::sql
