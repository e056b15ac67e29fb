/*
 * Holds the table of known locales and answers questions about it by linear search: name to
 * language id, language id to sort orders, locale id to ICU locale and code page.
 * IcuLocaleOfLocale is the gate for a locale id: it splits the id and returns an empty string for
 * a language and sort the table does not offer, and CodePageOfLocale and IsLocaleInstalled both
 * rely on that. Whether ICU can serve a locale is probed once per locale id and kept in a map
 * under a mutex. The table is constant, so the entry pointers handed out stay valid for the whole
 * run.
 */
#include "engine/values/language_drivers.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/errors/engine_error.h"
#include "engine/values/names.h"

namespace korvel::index {
namespace {

using storage::SameText;

// These strings go to ucnv_open unchanged. A name ICU has no converter for makes IcuServes reject
// the locales that use it.
constexpr const char* CentralEuropean = "windows-1250";
constexpr const char* Cyrillic = "windows-1251";
constexpr const char* Western = "windows-1252";
constexpr const char* Greek = "windows-1253";
constexpr const char* Turkish = "windows-1254";
constexpr const char* Hebrew = "windows-1255";
constexpr const char* Arabic = "windows-1256";
constexpr const char* Baltic = "windows-1257";
constexpr const char* Vietnamese = "windows-1258";
constexpr const char* Thai = "windows-874";

// The order matters because IsGerman tests an entry's position. Language ids are unique, so an id
// picks one row, but ICU locales are not: ANSI Standard and English (USA) both map to en_US. The
// rows must fill LocaleCount, since a missing one would be zeroed and hand the name search a null
// Name.
constexpr std::array<TLanguageDriver, LocaleCount> Drivers = {{
    {"ANSI Standard", 0, "en_US", DefaultCodePage},
    {"Afrikaans", 1078, "af_ZA", Western},
    {"Albanian", 1052, "sq_AL", CentralEuropean},
    {"Arabic (Saudi Arabia)", 1025, "ar_SA", Arabic},
    {"Arabic (Iraq)", 2049, "ar_IQ", Arabic},
    {"Arabic (Egypt)", 3073, "ar_EG", Arabic},
    {"Arabic (Libya)", 4097, "ar_LY", Arabic},
    {"Arabic (Algeria)", 5121, "ar_DZ", Arabic},
    {"Arabic (Morocco)", 6145, "ar_MA", Arabic},
    {"Arabic (Tunisia)", 7169, "ar_TN", Arabic},
    {"Arabic (Oman)", 8193, "ar_OM", Arabic},
    {"Arabic (Yemen)", 9217, "ar_YE", Arabic},
    {"Arabic (Syria)", 10241, "ar_SY", Arabic},
    {"Arabic (Jordan)", 11265, "ar_JO", Arabic},
    {"Arabic (Lebanon)", 12289, "ar_LB", Arabic},
    {"Arabic (Kuwait)", 13313, "ar_KW", Arabic},
    {"Arabic (U.A.E)", 14337, "ar_AE", Arabic},
    {"Arabic (Bahrain)", 15361, "ar_BH", Arabic},
    {"Arabic (Qatar)", 16385, "ar_QA", Arabic},
    {"Basque", 1069, "eu_ES", Western},
    {"Belarusian", 1059, "be_BY", Cyrillic},
    {"Bulgarian", 1026, "bg_BG", Cyrillic},
    {"Catalan", 1027, "ca_ES", Western},
    {"Croatian", 1050, "hr_HR", CentralEuropean},
    {"Czech", 1029, "cs_CZ", CentralEuropean},
    {"Danish", 1030, "da_DK", Western},
    {"Dutch (Standard)", 1043, "nl_NL", Western},
    {"Dutch (Belgian)", 2067, "nl_BE", Western},
    {"English (USA)", 1033, "en_US", Western},
    {"English (UK)", 2057, "en_GB", Western},
    {"English (Australian)", 3081, "en_AU", Western},
    {"English (Canadian)", 4105, "en_CA", Western},
    {"English (New Zealand)", 5129, "en_NZ", Western},
    {"English (Irish)", 6153, "en_IE", Western},
    {"English (South Africa)", 7177, "en_ZA", Western},
    {"English (Jamaica)", 8201, "en_JM", Western},
    {"English (Caribbean)", 9225, "en_029", Western},
    {"English (Belize)", 10249, "en_BZ", Western},
    {"English (Trinidad)", 11273, "en_TT", Western},
    {"Estonian", 1061, "et_EE", Baltic},
    {"Faeroese", 1080, "fo_FO", Western},
    {"Farsi", 1065, "fa_IR", Arabic},
    {"Finnish", 1035, "fi_FI", Western},
    {"French (Standard)", 1036, "fr_FR", Western},
    {"French (Belgian)", 2060, "fr_BE", Western},
    {"French (Canadian)", 3084, "fr_CA", Western},
    {"French (Swiss)", 4108, "fr_CH", Western},
    {"French (Luxembourg)", 5132, "fr_LU", Western},
    {"German (Standard)", 1031, "de_DE", Western},
    {"German (Swiss)", 2055, "de_CH", Western},
    {"German (Austrian)", 3079, "de_AT", Western},
    {"German (Luxembourg)", 4103, "de_LU", Western},
    {"German (Liechtenstein)", 5127, "de_LI", Western},
    {"Greek", 1032, "el_GR", Greek},
    {"Hebrew", 1037, "he_IL", Hebrew},
    {"Hungarian", 1038, "hu_HU", CentralEuropean},
    {"Icelandic", 1039, "is_IS", Western},
    {"Indonesian", 1057, "id_ID", Western},
    {"Italian (Standard)", 1040, "it_IT", Western},
    {"Italian (Swiss)", 2064, "it_CH", Western},
    {"Latvian", 1062, "lv_LV", Baltic},
    {"Lithuanian", 1063, "lt_LT", Baltic},
    {"Norwegian (Bokmal)", 1044, "nb_NO", Western},
    {"Norwegian (Nynorsk)", 2068, "nn_NO", Western},
    {"Polish", 1045, "pl_PL", CentralEuropean},
    {"Portuguese (Standard)", 2070, "pt_PT", Western},
    {"Portuguese (Brazilian)", 1046, "pt_BR", Western},
    {"Romanian", 1048, "ro_RO", CentralEuropean},
    {"Russian", 1049, "ru_RU", Cyrillic},
    {"Serbian (Latin)", 2074, "sr_Latn_RS", CentralEuropean},
    {"Serbian (Cyrillic)", 3098, "sr_Cyrl_RS", Cyrillic},
    {"Slovak", 1051, "sk_SK", CentralEuropean},
    {"Slovenian", 1060, "sl_SI", CentralEuropean},
    // The first Spanish id is the traditional sort, in which "ch" and "ll" are letters.
    {"Spanish (Castilian)", 1034, "es_ES@collation=traditional", Western},
    {"Spanish (Mexican)", 2058, "es_MX", Western},
    {"Spanish (Modern)", 3082, "es_ES", Western},
    {"Spanish (Guatemala)", 4106, "es_GT", Western},
    {"Spanish (Costa Rica)", 5130, "es_CR", Western},
    {"Spanish (Panama)", 6154, "es_PA", Western},
    {"Spanish (Dominican Republic)", 7178, "es_DO", Western},
    {"Spanish (Venezuela)", 8202, "es_VE", Western},
    {"Spanish (Colombia)", 9226, "es_CO", Western},
    {"Spanish (Peru)", 10250, "es_PE", Western},
    {"Spanish (Argentina)", 11274, "es_AR", Western},
    {"Spanish (Ecuador)", 12298, "es_EC", Western},
    {"Spanish (Chile)", 13322, "es_CL", Western},
    {"Spanish (Uruguay)", 14346, "es_UY", Western},
    {"Spanish (Paraguay)", 15370, "es_PY", Western},
    {"Spanish (Bolivia)", 16394, "es_BO", Western},
    {"Spanish (El Salvador)", 17418, "es_SV", Western},
    {"Spanish (Honduras)", 18442, "es_HN", Western},
    {"Spanish (Nicaragua)", 19466, "es_NI", Western},
    {"Spanish (Puerto Rico)", 20490, "es_PR", Western},
    {"Swedish (Standard)", 1053, "sv_SE", Western},
    {"Swedish (Finland)", 2077, "sv_FI", Western},
    {"Thai", 1054, "th_TH", Thai},
    {"Turkish", 1055, "tr_TR", Turkish},
    {"Ukranian", 1058, "uk_UA", Cyrillic},
    {"Vietnamese", 1066, "vi_VN", Vietnamese},
}};

// The five German entries, the only ones that offer the phone book order.
constexpr std::size_t FirstGermanPosition = 48;
// Both positions are zero-based indexes into Drivers, with ANSI Standard at 0. Adding, removing or
// moving a row ahead of or inside the German block means changing them too.
constexpr std::size_t LastGermanPosition = 52;

// The pointer from FindLanguageDriver points into Drivers, so subtracting the start of the array
// gives the row's index. Language 2055 is found at position 49 and is German; 1032 (Greek) is at
// 53 and is not. An unknown id is not German either.
bool IsGerman(std::uint16_t languageId) {
  const TLanguageDriver* driver = FindLanguageDriver(languageId);
  if (!driver) return false;
  const auto position = static_cast<std::size_t>(driver - Drivers.data());
  return position >= FirstGermanPosition && position <= LastGermanPosition;
}

const TLanguageDriver* FindByName(std::string_view name) {
  for (const TLanguageDriver& driver : Drivers)
    if (SameText(driver.Name, name)) return &driver;
  return nullptr;
}

// The C list of names: the C++ one builds a Locale for each of the ~800 names, which took
// most of a table's first open in a new process.
bool IcuHasLanguage(const icu::Locale& locale) {
  // Only the language part is compared, so for sr_Latn_RS this is "sr", and a region ICU has no
  // data for does not rule the locale out.
  const std::string_view language = locale.getLanguage();
  const std::int32_t count = uloc_countAvailable();
  for (std::int32_t i = 0; i < count; ++i) {
    // Installed names are canonical: the language, then nothing or "_" and the rest.
    const std::string_view name = uloc_getAvailable(i);
    // The character after the language must be checked, or a short code would match a longer one:
    // "fi" accepts "fi" and "fi_FI" but must not accept "fil".
    if (name.starts_with(language) && (name.size() == language.size() || name[language.size()] == '_'))
      return true;
  }
  return false;
}

bool IcuServes(const std::string& localeName, const char* codePage) {
  UErrorCode status = U_ZERO_ERROR;
  // The converter is opened only to learn that ICU has it, and is closed again at once.
  UConverter* converter = ucnv_open(codePage, &status);
  if (!converter || U_FAILURE(status)) return false;
  ucnv_close(converter);

  // ICU falls back to the root collation for any name at all, so the language must be one ICU
  // knows, and a collation keyword must survive into the collator. Without a keyword the
  // collator is not opened here: loading the collation data is left to the first comparison.
  const icu::Locale locale(localeName.c_str());
  if (locale.isBogus() || !IcuHasLanguage(locale)) return false;
  // Receives the collation type the locale asks for. It stays empty for a plain name such as
  // "de_DE", and then the known language is enough for an answer.
  char wanted[64] = {};
  status = U_ZERO_ERROR;
  const std::int32_t length = locale.getKeywordValue("collation", wanted, sizeof wanted, status);
  if (length <= 0) return true;
  // ICU calls return without doing anything when the status passed in already holds a failure, so
  // it is reset before each new step.
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (!collator || U_FAILURE(status)) return false;
  char served[64] = {};
  status = U_ZERO_ERROR;
  collator->getLocale(ULOC_VALID_LOCALE, status).getKeywordValue("collation", served, sizeof served, status);
  // For "es_ES@collation=traditional" wanted is "traditional". If ICU had fallen back to another
  // order, the collator's valid locale would not carry that type and the texts would differ.
  return std::string_view(served) == wanted;
}

}  // namespace

std::span<const TLanguageDriver> LocaleList() { return Drivers; }

const TLanguageDriver* FindLanguageDriver(std::uint16_t languageId) {
  for (const TLanguageDriver& driver : Drivers)
    if (driver.LanguageId == languageId) return &driver;
  return nullptr;
}

bool LocaleNameExists(std::string_view name) { return FindByName(name) != nullptr; }

// The result 0 is ambiguous, because "ANSI Standard" itself has language id 0. LocaleNameExists
// tells that entry from an unknown name.
std::uint16_t LanguageIdOfName(std::string_view name) {
  const TLanguageDriver* driver = FindByName(name);
  return driver ? driver->LanguageId : 0;
}

// The default order is accepted for any language id, even one not in the table; only the phone
// book order depends on the language.
bool SortOrderNameExists(std::uint16_t languageId, std::string_view name) {
  return SameText(name, DefaultSortOrderName) || (IsGerman(languageId) && SameText(name, GermanPhoneBookSortOrderName));
}

// An unknown name gives the same id as the default order, so a caller that must reject bad names
// has to ask SortOrderNameExists as well.
std::uint16_t SortIdOfName(std::uint16_t languageId, std::string_view name) {
  return IsGerman(languageId) && SameText(name, GermanPhoneBookSortOrderName) ? GermanPhoneBookSortId : DefaultSortId;
}

// Replaces whatever the caller's vector held, and puts the default order first.
void SortOrderNames(std::uint16_t languageId, std::vector<std::string>& names) {
  names.assign({DefaultSortOrderName});
  if (IsGerman(languageId)) names.emplace_back(GermanPhoneBookSortOrderName);
}

// Locale id 66567 is 1 × 65536 + 1031, so it yields "de_DE@collation=phonebook", while 66569 (sort
// 1 with English) yields an empty string. The default sort returns the table's text as it stands,
// so 1034 keeps its traditional keyword.
std::string IcuLocaleOfLocale(std::uint32_t localeId) {
  const TLanguageDriver* driver = FindLanguageDriver(LanguageIdOf(localeId));
  if (!driver) return {};
  switch (SortIdOf(localeId)) {
    case DefaultSortId: return driver->IcuLocale;
    case GermanPhoneBookSortId:
      // The German rows carry no keyword of their own, so one can simply be appended. A row that
      // already had an "@" part would need a different join.
      if (IsGerman(driver->LanguageId)) return std::string(driver->IcuLocale) + "@collation=phonebook";
      return {};
    default: return {};
  }
}

const char* CodePageOfLocale(std::uint32_t localeId) {
  // An empty ICU locale covers both an unknown language and a sort it does not offer. Once past
  // this test the language is known to be in the table, so the lookup below cannot return null.
  if (IcuLocaleOfLocale(localeId).empty()) return nullptr;
  return FindLanguageDriver(LanguageIdOf(localeId))->CodePage;
}

bool IsLocaleInstalled(std::uint16_t language, std::uint16_t sort) {
  // Language 0 is answered before ICU is asked, so a table without a locale does not depend on ICU
  // data. Any other sort with language 0 is refused.
  if (language == 0) return sort == DefaultSortId;
  const std::uint32_t localeId = MakeLocaleId(language, sort);
  const std::string icuLocale = IcuLocaleOfLocale(localeId);
  if (icuLocale.empty()) return false;
  // Opening a collator reads ICU's data files; every table open asks, so remember the answer.
  static std::mutex guard;
  // Only ids that passed the table check get here, so the map cannot grow past the combinations
  // the table offers. Failures are remembered too: ICU data added while the process runs is not
  // noticed for an id already asked about.
  static std::unordered_map<std::uint32_t, bool> known;
  std::lock_guard lock(guard);
  // try_emplace looks up and inserts in one step, and inserted is true only for the first request
  // for an id. The lock is held during the probe, so threads asking meanwhile wait for the real
  // answer and do not see the placeholder false.
  auto [entry, inserted] = known.try_emplace(localeId, false);
  if (inserted) entry->second = IcuServes(icuLocale, CodePageOfLocale(localeId));
  return entry->second;
}

void CheckLocaleInstalled(std::uint16_t language, std::uint16_t sort, const std::string& tableName) {
  // Language 0 passes with any sort id here, unlike in IsLocaleInstalled.
  if (language != 0 && !IsLocaleInstalled(language, sort)) RaiseTableError(KORVEL_CANNOTLOADLDDRV, tableName);
}

}  // namespace korvel::index
