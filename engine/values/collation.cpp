#include "engine/values/collation.h"

#include "engine/values/language_drivers.h"

#include "engine/errors/engine_error.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <unicode/coleitr.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/tblcoll.h>
#include <unicode/ucnv.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/usetiter.h>

namespace korvel::index {

struct TCollators {
  std::unique_ptr<icu::Collator> CaseSensitive;
  std::unique_ptr<icu::Collator> CaseInsensitive;
};

namespace {

constexpr char16_t kUndefinedChar = 0xFFFD;

struct TLocaleNames {
  std::string IcuLocale;
  std::string CodePage;
};

// The one place that turns a table locale into an ICU locale and an 8-bit code page; a locale
// outside the list (refused when a table is opened) falls back to the root collation.
TLocaleNames LocaleNamesOf(TLanguageId language, TSortId sort) {
  const std::uint32_t localeId = MakeLocaleId(language, sort);
  const char* codePage = CodePageOfLocale(localeId);
  return {IcuLocaleOfLocale(localeId), codePage ? codePage : "windows-1252"};
}

// Decodes every byte of a single-byte code page; bytes it does not define become U+FFFD.
std::array<char16_t, 256> DecodeCodePage(const std::string& codePage) {
  std::array<char16_t, 256> table;
  for (int b = 0; b < 256; ++b) table[b] = b < 0x80 ? char16_t(b) : kUndefinedChar;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(codePage.c_str(), &status);
  if (U_FAILURE(status)) return table;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int b = 0; b < 256; ++b) {
    const char byte = char(b);
    UChar out[4];
    status = U_ZERO_ERROR;
    const std::int32_t length = ucnv_toUChars(converter, out, 4, &byte, 1, &status);
    table[b] = (U_SUCCESS(status) && length == 1) ? char16_t(out[0]) : kUndefinedChar;
  }
  ucnv_close(converter);
  return table;
}

std::unique_ptr<icu::Collator> MakeCollator(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) collator.reset();
  }
  return collator;
}

// Primary strength drops accent (non-spacing mark) differences; the case level brings the
// case distinction back unless case is to be ignored. Punctuation sorts as symbols.
void SetStrength(icu::Collator& collator, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  collator.setAttribute(UCOL_STRENGTH, UCOL_PRIMARY, status);
  collator.setAttribute(UCOL_CASE_LEVEL, caseInsensitive ? UCOL_OFF : UCOL_ON, status);
  collator.setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, status);
}

// The collator's sort key of one character, without its terminating zero.
std::string CharSortKey(const icu::Collator& collator, char16_t c) {
  const UChar text = UChar(c);
  std::string key(32, '\0');
  std::int32_t length =
      collator.getSortKey(&text, 1, reinterpret_cast<std::uint8_t*>(key.data()), std::int32_t(key.size()));
  if (length > std::int32_t(key.size())) {
    key.resize(std::size_t(length));
    length = collator.getSortKey(&text, 1, reinterpret_cast<std::uint8_t*>(key.data()), length);
  }
  key.resize(std::size_t(std::max(length - 1, 0)));
  return key;
}

int Sign(int value) { return (value > 0) - (value < 0); }

std::size_t BoundedLength(const char* text, std::size_t length) {
  const void* zero = std::memchr(text, 0, length);
  return zero ? std::size_t(static_cast<const char*>(zero) - text) : length;
}

}  // namespace

TLocaleCollation::TLocaleCollation(TLanguageId language, TSortId sort)
    : LanguageId_(language), SortId_(sort) {
  TLocaleNames names = LocaleNamesOf(language, sort);
  IcuLocale_ = std::move(names.IcuLocale);
  CodePage_ = std::move(names.CodePage);
  ToUnicode_ = DecodeCodePage(CodePage_);
}

TLocaleCollation::~TLocaleCollation() = default;

void TLocaleCollation::BuildCaseTables() const {
  std::lock_guard lock(CaseGuard_);
  if (CaseBuilt_.load(std::memory_order_relaxed)) return;
  // Case per byte, kept only when it is again one byte of the code page, so that a case
  // change never changes a text's length (a key part has a fixed size).
  std::map<char16_t, std::uint8_t> fromUnicode;
  for (int b = 255; b >= 0; --b)
    if (ToUnicode_[b] != kUndefinedChar) fromUnicode[ToUnicode_[b]] = std::uint8_t(b);
  const icu::Locale caseLocale(IcuLocale_.c_str());
  auto mapped = [&](const icu::UnicodeString& text, std::uint8_t byte) {
    if (text.length() != 1) return byte;
    auto found = fromUnicode.find(char16_t(text.charAt(0)));
    return found != fromUnicode.end() ? found->second : byte;
  };
  for (int b = 0; b < 256; ++b) {
    Upper_[b] = Lower_[b] = std::uint8_t(b);
    if (ToUnicode_[b] == kUndefinedChar) continue;
    icu::UnicodeString upper{UChar(ToUnicode_[b])};
    icu::UnicodeString lower = upper;
    Upper_[b] = mapped(upper.toUpper(caseLocale), std::uint8_t(b));
    Lower_[b] = mapped(lower.toLower(caseLocale), std::uint8_t(b));
  }
  CaseBuilt_.store(true, std::memory_order_release);
}

void TLocaleCollation::BuildOrder() const {
  std::lock_guard lock(OrderGuard_);
  if (OrderBuilt_.load(std::memory_order_relaxed)) return;
  std::array<std::string, 256> keys;
  if (!Bytewise()) {
    const icu::Locale locale(IcuLocale_.c_str());
    auto collators = std::make_unique<TCollators>();
    // A clone shares the loaded tailoring; only the attributes differ.
    collators->CaseSensitive = MakeCollator(locale);
    if (!collators->CaseSensitive) RaiseEngineError(KORVEL_CANNOTLOADLDDRV);
    collators->CaseInsensitive.reset(collators->CaseSensitive->clone());
    if (!collators->CaseInsensitive) collators->CaseInsensitive = MakeCollator(locale);
    if (!collators->CaseInsensitive) RaiseEngineError(KORVEL_CANNOTLOADLDDRV);
    SetStrength(*collators->CaseSensitive, false);
    SetStrength(*collators->CaseInsensitive, true);
    // The order of CompareChars, from one ICU sort key per byte (keys order as the collator
    // compares): 256 keys cost a fraction of the comparisons of a sort.
    for (int b = 0; b < 256; ++b) keys[b] = CharSortKey(*collators->CaseSensitive, ToUnicode_[b]);
    Collators_ = std::move(collators);
  }
  std::iota(CharMap_.begin(), CharMap_.end(), 0);
  std::stable_sort(CharMap_.begin(), CharMap_.end(),
                   [&keys](std::uint8_t x, std::uint8_t y) { return keys[x] < keys[y]; });
  std::uint16_t rank = 0;
  for (int i = 0; i < 256; ++i) {
    if (i > 0 && (Bytewise() || keys[CharMap_[i - 1]] != keys[CharMap_[i]])) ++rank;
    Rank_[CharMap_[i]] = rank;
  }
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t c = CharMap_[i];
    Next_[c] = c;
    for (int j = i + 1; j < 256; ++j)
      if (Rank_[CharMap_[j]] != Rank_[c]) { Next_[c] = CharMap_[j]; break; }
    Prev_[c] = c;
    for (int j = i - 1; j >= 0; --j)
      if (Rank_[CharMap_[j]] != Rank_[c]) { Prev_[c] = CharMap_[j]; break; }
  }
  OrderBuilt_.store(true, std::memory_order_release);
}

int TLocaleCollation::Compare(const char* a, std::size_t lengthA, const char* b,
                              std::size_t lengthB, bool caseInsensitive) const {
  if (Bytewise()) {
    const auto* x = reinterpret_cast<const std::uint8_t*>(a);
    const auto* y = reinterpret_cast<const std::uint8_t*>(b);
    const std::size_t common = std::min(lengthA, lengthB);
    if (!caseInsensitive) {
      const int result = common ? std::memcmp(x, y, common) : 0;
      if (result != 0) return Sign(result);
    } else {
      for (std::size_t i = 0; i < common; ++i)
        if (Upper(x[i]) != Upper(y[i])) return Upper(x[i]) < Upper(y[i]) ? -1 : 1;
    }
    return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
  }
  if (lengthA == lengthB && std::memcmp(a, b, lengthA) == 0) return 0;
  std::call_once(WeightsBuilt_, [this] { BuildWeights(); });
  int result = 0;
  if (CompareByWeights(reinterpret_cast<const std::uint8_t*>(a), lengthA,
                       reinterpret_cast<const std::uint8_t*>(b), lengthB, caseInsensitive, result))
    return result;
  return CompareDecoded(a, lengthA, b, lengthB, caseInsensitive);
}

bool TLocaleCollation::HasWeight(std::uint8_t c) const {
  if (Bytewise()) return true;
  std::call_once(WeightsBuilt_, [this] { BuildWeights(); });
  return c == 0 ? ZeroIgnorable_ : Weight_[c] != 0;
}

namespace {

// The collation elements of a one-character text, as (primary != 0) counts.
struct TElementCounts {
  int Primary = 0;
  int Other = 0;
};

TElementCounts CountElements(const icu::RuleBasedCollator& collator, char16_t c) {
  TElementCounts counts;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::CollationElementIterator> elements(
      collator.createCollationElementIterator(icu::UnicodeString(UChar(c))));
  if (!elements) return {2, 0};
  for (std::int32_t order = elements->next(status);
       U_SUCCESS(status) && order != icu::CollationElementIterator::NULLORDER;
       order = elements->next(status)) {
    // A continuation (low bits 11) carries the rest of the element before it; 0 is an
    // element that counts at no level.
    if ((order & 0xC0) == 0xC0 || order == 0) continue;
    ++(icu::CollationElementIterator::primaryOrder(order) != 0 ? counts.Primary : counts.Other);
  }
  if (U_FAILURE(status)) return {2, 0};
  return counts;
}

}  // namespace

void TLocaleCollation::BuildWeights() const {
  const auto* rules = dynamic_cast<const icu::RuleBasedCollator*>(Ordered().Collators_->CaseSensitive.get());
  if (!rules) return;
  // A contraction or a prefix rule makes a character's elements depend on its neighbours;
  // only those written wholly in the code page can ever match.
  icu::UnicodeSet contractions;
  UErrorCode status = U_ZERO_ERROR;
  ucol_getContractionsAndExpansions(rules->toUCollator(), contractions.toUSet(), nullptr, true,
                                    &status);
  if (U_FAILURE(status)) return;
  icu::UnicodeSet codePage, contextual;
  for (int b = 0; b < 256; ++b) codePage.add(UChar32(ToUnicode_[b]));
  for (icu::UnicodeSetIterator it(contractions); it.next();) {
    if (!it.isString()) continue;
    const icu::UnicodeString& text = it.getString();
    if (codePage.containsAll(text)) contextual.addAll(text);
  }

  std::vector<std::uint8_t> simple;
  for (int b = 1; b < 256; ++b) {
    if (contextual.contains(UChar32(ToUnicode_[b]))) continue;
    const TElementCounts counts = CountElements(*rules, ToUnicode_[b]);
    // Elements without a primary weight count at neither level at primary strength.
    if (counts.Primary == 1) simple.push_back(std::uint8_t(b));
  }
  const TElementCounts zero = CountElements(*rules, 0);
  ZeroIgnorable_ = zero.Primary == 0 && zero.Other == 0 && !contextual.contains(0);

  // Ranks from the collators themselves: the primary order with case ignored, then the case
  // order among characters of one primary weight.
  auto compare = [this](std::uint8_t x, std::uint8_t y, bool caseInsensitive) {
    const char cx = char(x), cy = char(y);
    return CompareDecoded(&cx, 1, &cy, 1, caseInsensitive);
  };
  std::stable_sort(simple.begin(), simple.end(),
                   [&](std::uint8_t x, std::uint8_t y) { return compare(x, y, true) < 0; });
  std::uint32_t primary = 0;
  std::size_t start = 0;
  while (start < simple.size()) {
    std::size_t end = start + 1;
    while (end < simple.size() && compare(simple[start], simple[end], true) == 0) ++end;
    ++primary;
    std::stable_sort(simple.begin() + std::ptrdiff_t(start), simple.begin() + std::ptrdiff_t(end),
                     [&](std::uint8_t x, std::uint8_t y) { return compare(x, y, false) < 0; });
    std::uint32_t caseRank = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start && compare(simple[i - 1], simple[i], false) != 0) ++caseRank;
      Weight_[simple[i]] = primary << 8 | caseRank;
    }
    start = end;
  }
}

bool TLocaleCollation::CompareByWeights(const std::uint8_t* a, std::size_t lengthA,
                                        const std::uint8_t* b, std::size_t lengthB,
                                        bool caseInsensitive, int& result) const {
  // With one primary weight per character and no context, the primary level compares
  // character by character; the case level decides only between texts of equal primaries,
  // at the first character whose case differs.
  const std::size_t common = std::min(lengthA, lengthB);
  int caseOrder = 0;
  std::size_t i = 0;
  for (; i < common; ++i) {
    const std::uint8_t x = a[i], y = b[i];
    if (x == y) {
      if (Weight_[x] == 0 && !(x == 0 && ZeroIgnorable_)) return false;
      continue;
    }
    if (x == 0 || y == 0) break;  // a zero ends a text only when nothing but zeros follows
    const std::uint32_t wx = Weight_[x], wy = Weight_[y];
    if (wx == 0 || wy == 0) return false;
    if ((wx >> 8) != (wy >> 8)) {
      result = (wx >> 8) < (wy >> 8) ? -1 : 1;
      return true;
    }
    if (caseOrder == 0 && wx != wy) caseOrder = wx < wy ? -1 : 1;
  }
  // What remains of each text from i: nothing but zeros (it has ended), or a character
  // with a primary weight first (it outweighs an ended text).
  enum { kUnknown, kEnded, kMore };
  auto rest = [this](const std::uint8_t* text, std::size_t from, std::size_t length) {
    std::size_t j = from;
    while (j < length && text[j] == 0) ++j;
    if (j > from && !ZeroIgnorable_) return kUnknown;
    if (j == length) return kEnded;
    return Weight_[text[j]] != 0 ? kMore : kUnknown;
  };
  const int restA = rest(a, i, lengthA), restB = rest(b, i, lengthB);
  if (restA == kEnded && restB == kEnded) result = caseInsensitive ? 0 : caseOrder;
  else if (restA == kEnded && restB == kMore) result = -1;
  else if (restA == kMore && restB == kEnded) result = 1;
  else return false;
  return true;
}

int TLocaleCollation::CompareDecoded(const char* a, std::size_t lengthA, const char* b,
                                     std::size_t lengthB, bool caseInsensitive) const {
  // Key texts are at most 255 characters; longer texts (filters, SQL) take the heap.
  constexpr std::size_t kStackChars = 512;
  char16_t stackA[kStackChars], stackB[kStackChars];
  std::u16string heapA, heapB;
  char16_t* x = stackA;
  char16_t* y = stackB;
  if (lengthA > kStackChars) { heapA.resize(lengthA); x = heapA.data(); }
  if (lengthB > kStackChars) { heapB.resize(lengthB); y = heapB.data(); }
  for (std::size_t i = 0; i < lengthA; ++i) x[i] = ToUnicode_[std::uint8_t(a[i])];
  for (std::size_t i = 0; i < lengthB; ++i) y[i] = ToUnicode_[std::uint8_t(b[i])];
  UErrorCode status = U_ZERO_ERROR;
  const TCollators& collators = *Ordered().Collators_;
  const icu::Collator& collator = caseInsensitive ? *collators.CaseInsensitive : *collators.CaseSensitive;
  const UCollationResult result =
      collator.compare(reinterpret_cast<const UChar*>(x), std::int32_t(lengthA),
                       reinterpret_cast<const UChar*>(y), std::int32_t(lengthB), status);
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

void TLocaleCollation::SortKeyPrefix(const char* text, std::size_t length, std::uint8_t* out,
                                     std::size_t size) const {
  std::memset(out, 0, size);
  if (Bytewise()) {
    std::memcpy(out, text, std::min(length, size));
    return;
  }
  constexpr std::size_t kStackChars = 512;
  char16_t stack[kStackChars];
  std::u16string heap;
  char16_t* decoded = stack;
  if (length > kStackChars) { heap.resize(length); decoded = heap.data(); }
  for (std::size_t i = 0; i < length; ++i) decoded[i] = ToUnicode_[std::uint8_t(text[i])];
  // A key longer than `size` is cut there: the collator writes what fits.
  const icu::Collator& collator = *Ordered().Collators_->CaseSensitive;
  collator.getSortKey(reinterpret_cast<const UChar*>(decoded), std::int32_t(length), out, std::int32_t(size));
}

int TLocaleCollation::CompareChars(std::uint8_t c1, std::uint8_t c2) const {
  if (Bytewise()) {
    const std::uint8_t x = Upper(c1), y = Upper(c2);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const char x = char(c1), y = char(c2);
  return CompareDecoded(&x, 1, &y, 1, false);
}

void TLocaleCollation::UpperBytes(char* text, std::size_t length) const {
  for (std::size_t i = 0; i < length && text[i] != 0; ++i)
    text[i] = char(Upper(std::uint8_t(text[i])));
}

void TLocaleCollation::LowerBytes(char* text, std::size_t length) const {
  for (std::size_t i = 0; i < length && text[i] != 0; ++i)
    text[i] = char(Lower(std::uint8_t(text[i])));
}

bool TLocaleCollation::SameName(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(std::uint8_t(a[i])) != Upper(std::uint8_t(b[i]))) return false;
  return true;
}

const TLocaleCollation& TLanguageCharMapsList::Get(TLanguageId language, TSortId sort) {
  // Locales are never dropped, so references handed out stay valid without the lock.
  static std::mutex guard;
  static std::map<std::pair<TLanguageId, TSortId>, std::unique_ptr<TLocaleCollation>> maps;
  std::lock_guard lock(guard);
  auto& entry = maps[{language, sort}];
  if (!entry) entry = std::make_unique<TLocaleCollation>(language, sort);
  return *entry;
}

void TLanguageCharMapsList::GetCharMap(TLanguageId language, TSortId sort, std::uint8_t* map) {
  const TCharMap& source = Get(language, sort).CharMap();
  std::copy(source.begin(), source.end(), map);
}

const TLocaleCollation& LocaleOf(std::uint32_t localeId) {
  return TLanguageCharMapsList::Get(TLanguageId(localeId & 0xFFFFu), TSortId(localeId >> 16));
}

int CompareText(TLanguageId language, TSortId sort, const char* a, const char* b,
                bool caseInsensitive, std::size_t length) {
  const std::size_t lengthA = length ? BoundedLength(a, length) : std::strlen(a);
  const std::size_t lengthB = length ? BoundedLength(b, length) : std::strlen(b);
  return TLanguageCharMapsList::Get(language, sort).Compare(a, lengthA, b, lengthB,
                                                            caseInsensitive);
}

void UpperText(TLanguageId language, TSortId sort, char* text) {
  TLanguageCharMapsList::Get(language, sort).UpperBytes(text, std::strlen(text));
}

int CompareChars(TLanguageId language, TSortId sort, std::uint8_t c1, std::uint8_t c2) {
  return TLanguageCharMapsList::Get(language, sort).CompareChars(c1, c2);
}

void GetCharMap(TLanguageId language, TSortId sort, std::uint8_t* map) {
  TLanguageCharMapsList::GetCharMap(language, sort, map);
}

}  // namespace korvel::index
