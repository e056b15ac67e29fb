#pragma once
// Locale services of the engine: collated comparison, upper-casing and the per-locale
// character maps. A table's locale is (language id, sort id); language id 0 means no locale,
// whose text compares as plain bytes and upper-cases with English (United States) rules.
//
// The engine is 8-bit: text is in the code page of the locale (the program's default code
// page for a table without one). Each locale is prepared once per process: its code page is
// decoded into a 256-entry table and upper-casing, the character map and the stepping tables
// are computed per byte, so that keys never call a converter. Collation runs on the decoded
// text through ICU collators set to ignore non-spacing marks (and case, when asked).
//
// The collators and the tables in collation order are made at their first use, not with the
// locale: loading ICU's collation data is most of a new process's first table open, and a
// table read by number or in natural order never compares a text.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::index {

using TLanguageId = std::uint16_t;
using TSortId = std::uint16_t;

using TCharMap = std::array<std::uint8_t, 256>;

struct TCollators;  // the locale's ICU collators

//! Everything the engine needs of one locale, built once and kept for the life of the process.
class TLocaleCollation {
public:
  TLocaleCollation(TLanguageId language, TSortId sort);
  ~TLocaleCollation();
  TLocaleCollation(const TLocaleCollation&) = delete;
  TLocaleCollation& operator=(const TLocaleCollation&) = delete;

  TLanguageId LanguageId() const { return LanguageId_; }
  TSortId SortId() const { return SortId_; }
  //! True for language id 0: plain byte order.
  bool Bytewise() const { return LanguageId_ == 0; }
  const std::string& IcuLocaleName() const { return IcuLocale_; }
  const std::string& CodePageName() const { return CodePage_; }

  //! Byte values in ascending collation order (identity without a locale).
  const TCharMap& CharMap() const { return Ordered().CharMap_; }
  std::uint8_t LowestChar() const { return CharMap()[0]; }
  std::uint8_t HighestChar() const { return CharMap()[255]; }
  //! The upper-case byte of `c`; `c` itself when the code page has no single-byte upper case.
  std::uint8_t Upper(std::uint8_t c) const { return Cased().Upper_[c]; }
  //! The lower-case byte of `c`, by the same rule.
  std::uint8_t Lower(std::uint8_t c) const { return Cased().Lower_[c]; }
  //! The next (previous) character of the map that does not collate equal to `c`; `c` when none.
  std::uint8_t NextChar(std::uint8_t c) const { return Ordered().Next_[c]; }
  std::uint8_t PrevChar(std::uint8_t c) const { return Ordered().Prev_[c]; }
  //! Whether `c` collates equal to the highest (lowest) character of the map.
  bool IsHighestChar(std::uint8_t c) const { return SameRank(c, CharMap()[255]); }
  bool IsLowestChar(std::uint8_t c) const { return SameRank(c, CharMap()[0]); }

  //! −1, 0 or 1 over exactly the given lengths (zero bytes collate as ignorable, which keeps
  //! zero-filled key texts equal to their unpadded form).
  int Compare(const char* a, std::size_t lengthA, const char* b, std::size_t lengthB,
              bool caseInsensitive) const;
  //! Compare, always through the ICU collator: the reference for the per-byte shortcut.
  int CompareWithCollator(const char* a, std::size_t lengthA, const char* b, std::size_t lengthB,
                          bool caseInsensitive) const {
    return CompareDecoded(a, lengthA, b, lengthB, caseInsensitive);
  }
  //! The first `size` bytes of the case-significant collator's sort key of the text, zero
  //! filled: texts whose prefixes differ compare (Compare, case significant) as the prefixes
  //! do byte by byte; equal prefixes decide nothing. Without a locale, the bytes themselves.
  void SortKeyPrefix(const char* text, std::size_t length, std::uint8_t* out, std::size_t size) const;
  //! Whether Compare can order `c` by its per-byte weights, without the collator.
  bool HasWeight(std::uint8_t c) const;
  //! −1, 0 or 1 for two single characters, case significant.
  int CompareChars(std::uint8_t c1, std::uint8_t c2) const;
  //! Upper-cases (lower-cases) `length` bytes in place (stopping at a zero byte).
  void UpperBytes(char* text, std::size_t length) const;
  void LowerBytes(char* text, std::size_t length) const;
  //! Whether two names are the same when upper-cased by the locale.
  bool SameName(std::string_view a, std::string_view b) const;

private:
  int CompareDecoded(const char* a, std::size_t lengthA, const char* b, std::size_t lengthB,
                     bool caseInsensitive) const;
  //! This locale with its case tables built: on first use, since a table opened for reading
  //! seldom changes case, and ICU's case mapping of 256 characters is most of an open's work.
  const TLocaleCollation& Cased() const {
    if (!CaseBuilt_.load(std::memory_order_acquire)) BuildCaseTables();
    return *this;
  }
  void BuildCaseTables() const;
  //! This locale with its collators and the tables below the marker built.
  const TLocaleCollation& Ordered() const {
    if (!OrderBuilt_.load(std::memory_order_acquire)) BuildOrder();
    return *this;
  }
  void BuildOrder() const;
  bool SameRank(std::uint8_t c1, std::uint8_t c2) const {
    const TLocaleCollation& ordered = Ordered();
    return ordered.Rank_[c1] == ordered.Rank_[c2];
  }
  //! The shortcut's result in `result`; false when only the collator can decide.
  bool CompareByWeights(const std::uint8_t* a, std::size_t lengthA, const std::uint8_t* b,
                        std::size_t lengthB, bool caseInsensitive, int& result) const;
  void BuildWeights() const;

  TLanguageId LanguageId_;
  TSortId SortId_;
  std::string IcuLocale_;
  std::string CodePage_;
  std::array<char16_t, 256> ToUnicode_{};
  // Built by BuildCaseTables, on first use (read them through Cased()).
  mutable TCharMap Upper_{};
  mutable TCharMap Lower_{};
  mutable std::atomic<bool> CaseBuilt_{false};
  mutable std::mutex CaseGuard_;
  // Built by BuildOrder, on first use (read them through Ordered()).
  mutable TCharMap CharMap_{};
  mutable TCharMap Next_{};
  mutable TCharMap Prev_{};
  mutable std::array<std::uint16_t, 256> Rank_{};  // equal ranks collate equal
  mutable std::unique_ptr<TCollators> Collators_;
  mutable std::atomic<bool> OrderBuilt_{false};
  mutable std::mutex OrderGuard_;
  // Per byte, for characters whose collation does not depend on their neighbours and which
  // carry exactly one primary weight: primary rank << 8 | rank of the case among characters
  // of that primary; 0 for the rest, which only the collator compares. Built on first use.
  mutable std::array<std::uint32_t, 256> Weight_{};
  mutable bool ZeroIgnorable_ = false;  // zero bytes are completely ignorable and in no contraction
  mutable std::once_flag WeightsBuilt_;
};

//! The process-wide list of prepared locales, one per (language id, sort id) seen so far.
class TLanguageCharMapsList {
public:
  //! The locale's services, built on first request; the reference stays valid for the process.
  static const TLocaleCollation& Get(TLanguageId language, TSortId sort);
  //! Copies the locale's character map into `map`.
  static void GetCharMap(TLanguageId language, TSortId sort, std::uint8_t* map);
};

//! The services of a packed locale id (sort id × 65536 + language id).
const TLocaleCollation& LocaleOf(std::uint32_t localeId);

//! −1, 0 or 1, collated; `length` 0 compares up to the terminating zeros, otherwise at most
//! `length` characters of each text.
int CompareText(TLanguageId language, TSortId sort, const char* a, const char* b,
                bool caseInsensitive, std::size_t length = 0);
//! Upper-cases the zero-terminated `text` in place with the locale (1033 without one).
void UpperText(TLanguageId language, TSortId sort, char* text);
//! −1, 0 or 1 for two single characters (language id 0: upper-cased, then as bytes).
int CompareChars(TLanguageId language, TSortId sort, std::uint8_t c1, std::uint8_t c2);
//! Writes the locale's 256-byte character map to `map`.
void GetCharMap(TLanguageId language, TSortId sort, std::uint8_t* map);

}  // namespace korvel::index
