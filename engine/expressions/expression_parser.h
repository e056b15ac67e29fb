#pragma once
// The scanner and recursive-descent parser of the expression language shared by filters and
// SQL. A parse either returns a whole tree of pooled TExpToken nodes, owned by the caller, or
// raises the parser's engine error and gives back every node it built.
//
// Precedence, loosest first; every binary level is left-associative:
//   1 OR   2 AND   3 NOT (one comparison)   4 one comparison or predicate
//   5 + - ||   6 * /   7 one sign   8 primary (literal, name, function, parenthesis)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/expressions/exp_token.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/values/literal_values.h"

namespace korvel::sql {

//! What the calling context allows; passed unchanged to nested expressions.
enum TParseFlag : std::uint32_t {
  pfAggregates = 1,  // SUM, RUNSUM, AVG, MIN, MAX, COUNT
  pfAllColumns = 2,  // `*` alone or as `table.*`
  pfPredicates = 4,  // LIKE, BETWEEN, IN, IS NULL and their NOT forms
  pfParameters = 8,  // `?` placeholders
  pfSubSelects = 16, // SELECT inside IN (...)
};
//! A dataset filter allows predicates only.
inline constexpr std::uint32_t FilterParseFlags = pfPredicates;

//! Lexical token classes; any other class is the code of a single character.
enum TTokenClass : std::uint8_t {
  tcEnd = 0,
  tcSymbol = 1,
  tcBracketedName = 2,
  tcQuotedString = 3,
  tcCharCode = 4,
  tcInteger = 5,
  tcReal = 6,
};

// Bounds on what a user's text may make the parser (and every later walker of the tree) do.
//! Parentheses, function calls and sub-selects inside one another: far beyond any written
//! expression, and keeps the recursion of parser and evaluator a few hundred KB of stack.
inline constexpr int MaxNestingDepth = 256;
//! Height of a finished tree (long AND/OR/+ chains are left-deep): walkers recurse this deep.
inline constexpr int MaxTreeDepth = 1024;
//! Bytes of one text, its terminating zero included.
inline constexpr std::size_t MaxTextSize = 1 << 20;
//! Nodes built from one text: caps the memory a hostile text can take at some 30 MB.
inline constexpr std::size_t MaxNodesPerText = 65536;

class TExpressionParser;

//! The statement or cursor a parser works for.
class TParserOwner {
public:
  virtual ~TParserOwner() = default;
  //! Registers a `?` placeholder; called in text order once the parse that met it succeeded.
  virtual void AddParameter(TExpToken* node) { (void)node; }
  //! Makes a query object registered with the owner that parses the sub-select from the
  //! current SELECT keyword through its closing parenthesis; nullptr when the owner has none.
  virtual TDataQuery* ParseSubSelect(TExpressionParser& parser) {
    (void)parser;
    return nullptr;
  }
};

class TExpressionParser {
public:
  //! An empty parser bound to its owner (which may be absent).
  explicit TExpressionParser(TParserOwner* owner = nullptr);
  ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  //! Keeps a private copy of the text (up to its first zero) and starts scanning at its
  //! beginning with token class 0; raises when the text exceeds MaxTextSize.
  void SetText(std::string_view text);
  //! Frees the copy and clears all positions.
  void ClearText();

  //! Skips blanks and comments, reads one token and returns its class.
  std::uint8_t NextToken();
  //! The current token; classes 2 and 3 without delimiters and with doubled quotes reduced.
  std::string TokenText() const;
  //! The current token is a symbol equal to the keyword, ignoring case.
  bool IsKeyword(std::string_view keyword) const;
  //! The current token's class is `tokenClass` (a character code for single characters).
  bool IsToken(std::uint8_t tokenClass) const { return TokenClass_ == tokenClass; }

  //! One full expression from the current token on; the current token is then the first one
  //! that does not belong to it. The caller owns the tree.
  TExpToken* ParseExpression(std::uint32_t flags);
  //! One primary: a literal, a name, a function, a parenthesised expression.
  TExpToken* ParsePrimary(std::uint32_t flags);
  //! One expression of the additive level (no comparison, no logic).
  TExpToken* ParseAdditive(std::uint32_t flags);
  //! Reads an SQL data type into the node's DataType and SubType, its parameters into
  //! arguments 1 and 2; without a type keyword raises, or leaves the node alone if optional.
  void ParseDataType(TExpToken* node, std::uint32_t flags, bool optional);

  //! Marks the start of the current token.
  void MarkStart() { MarkStart_ = TokenStart_; }
  //! Source text from the mark to the end of the previous token, without CR and LF.
  std::string MarkedText() const;

  //! Raises the parser's engine error with exactly this detail text.
  [[noreturn]] void RaiseError(const std::string& detail) const;
  //! Raises what + ", instead found '" + token + "' in " + Context (`what` given in pieces).
  [[noreturn]] void RaiseExpected(std::string_view what, std::string_view what2 = {},
                                  std::string_view what3 = {}) const;

  std::uint8_t TokenClass() const { return TokenClass_; }
  std::size_t TokenStart() const { return TokenStart_; }
  std::size_t TokenEnd() const { return TokenEnd_; }
  std::size_t CurrentPosition() const { return Current_; }
  std::size_t PrevEnd() const { return PrevEnd_; }
  std::int32_t TextSize() const { return TextSize_; }

  TParserOwner* Owner;
  TEngineErrorCode ErrorCode = KORVEL_INVALIDFILTER;
  std::string ErrorDatabase;
  std::string ErrorTable;
  std::string Context = "filter expression";

private:
  using TNode = std::unique_ptr<TExpToken, TTreeReleaser>;
  class TNestingGuard;
  class TPublicParse;

  unsigned char CharAt(std::size_t position) const {
    return position < TextCopy_.size() ? static_cast<unsigned char>(TextCopy_[position]) : 0;
  }
  //! The current token as written, delimiters included.
  std::string_view RawToken() const;
  [[noreturn]] void RaiseIn(std::string_view text) const;

  TNode NewNode(std::uint8_t kind, std::uint8_t op, std::string_view text);
  void SetHeight(int height);
  void AddArgument(TExpToken& node, TNode argument, int& height);
  TNode MakeBinary(std::uint8_t op, std::string_view text, TNode left, int leftHeight,
                   TNode right, std::uint8_t dataType);

  TNode ParseOr(std::uint32_t flags);
  TNode ParseAnd(std::uint32_t flags);
  TNode ParseNot(std::uint32_t flags);
  TNode ParseComparison(std::uint32_t flags);
  TNode ParsePredicate(std::uint32_t flags, TNode tested, int testedHeight);
  TNode ParseSum(std::uint32_t flags);
  TNode ParseProduct(std::uint32_t flags);
  TNode ParseSigned(std::uint32_t flags);
  TNode ParsePrimaryNode(std::uint32_t flags);
  TNode ParseSymbol(std::uint32_t flags);
  TNode ParseFunction(std::uint32_t flags, int keyword);
  TNode ParseQualifiedColumn(std::uint32_t flags, std::string correlation);
  TNode ParseNumber();
  TNode ParseCharCode();
  int ParseDataTypeInto(TExpToken& node, std::uint32_t flags, bool optional);

  void ExpectToken(std::uint8_t tokenClass, std::string_view what, std::string_view what2 = {},
                   std::string_view what3 = {});
  void ExpectKeyword(std::string_view keyword, std::string_view what, std::string_view what2 = {},
                     std::string_view what3 = {});

  std::int32_t TextSize_ = 0;
  std::string TextCopy_;
  std::size_t Current_ = 0;
  std::size_t TokenStart_ = 0;
  std::uint8_t TokenClass_ = tcEnd;
  std::size_t TokenEnd_ = 0;
  std::size_t MarkStart_ = 0;
  std::size_t PrevEnd_ = 0;

  int Height_ = 0;            // height of the subtree the last internal parse returned
  int Nesting_ = 0;           // primaries and sub-selects being parsed inside one another
  int PublicDepth_ = 0;       // public parse calls in progress (sub-selects nest them)
  std::size_t NodesMade_ = 0; // nodes built from the current text
  bool ClockRead_ = false;
  TClockValues Clock_;        // one clock value for every CURRENT_* of a text
  std::vector<TExpToken*> PendingParameters_;
};

}  // namespace korvel::sql
