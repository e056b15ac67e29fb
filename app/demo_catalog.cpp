/*
 * Writes sample records into an open catalog through the datasets of the data module. The demo
 * content is a constant tree of types, their items and an optional borrower for an item.
 * FillDemoCatalog walks it from the top down, because a record is tied to whichever record is
 * current one level above. FillLargeCatalog instead generates numbered items under a single new
 * type.
 */
#include "app/demo_catalog.h"

#include <cstdint>
#include <vector>

#include "app/dm.h"
#include "platform/core/format_settings.h"

namespace korvel::app {
namespace {

struct TDemoBorrower {
  const char* Name;
  const char* Address;
  const char* Telephone;
  const char* EMail;
  // Given to the date field as text by AddBorrower, so it must be in a form that field can read.
  const char* Date;  // dd.MM.yyyy
};

struct TDemoItem {
  const char* Name;
  // 64 bits wide: a code such as 9785170090 is above the 32-bit limit of 2147483647.
  std::int64_t Code;
  const char* Description;
  // Null means the item is not lent. This pointer alone decides both the VziatPredm flag and
  // whether a borrower record is added, so the two always agree in the demo data.
  const TDemoBorrower* Borrower = nullptr;
};

struct TDemoType {
  const char* Name;
  std::vector<TDemoItem> Items;
};

const TDemoBorrower Ivanov{"Иванов Пётр Сергеевич", "Москва, ул. Лесная, 12, кв. 5", "+7 495 123-45-67",
                           "p.ivanov@example.ru", "14.03.2024"};
const TDemoBorrower Smirnova{"Смирнова Анна", "Тверь, Советская ул., 3", "8 (4822) 34-56-78", "anna.s@example.ru",
                             "02.09.2024"};
const TDemoBorrower Kuznetsov{"Кузнецов Олег", "Санкт-Петербург, Невский пр., 100", "+7 812 765-43-21",
                              "oleg.k@example.ru", "21.11.2024"};
const TDemoBorrower Petrova{"Петрова Мария Ивановна", "Казань, ул. Баумана, 7", "+7 843 222-33-44",
                            "m.petrova@example.ru", "05.01.2025"};
const TDemoBorrower Sokolov{"Соколов Дмитрий", "Ярославль, ул. Кирова, 15", "+7 4852 11-22-33", "", "30.04.2025"};

// The list is built at the first call and kept for the rest of the run, so the returned reference
// stays valid. Rows with three values leave Borrower null; the others point at the constants
// above.
const std::vector<TDemoType>& DemoTypes() {
  static const std::vector<TDemoType> types{
      {"Монеты",
       {{"Рубль 1924 года", 1924001, "Серебро, 900 проба. Гурт гладкий.\r\nСостояние: очень хорошее."},
        {"Полтинник 1925 года", 1925050, "Серебро. Небольшие потёртости на реверсе."},
        {"10 копеек 1931 года", 1931010, "Медно-никелевый сплав."},
        {"3 рубля «Олимпиада-80»", 1980003, "Памятная монета, пруф.", &Ivanov},
        {"Пятак 1763 года", 1763005, "Медь, екатерининский пятак. Гурт сетчатый."},
        {"Гривенник 1797 года", 1797010, "Серебро, Павел I."},
        {"Рубль «Гагарин» 1981", 1981001, "Юбилейный рубль, медно-никелевый сплав.", &Smirnova},
        {"Двугривенный 1915 года", 1915020, "Серебро, штемпельный блеск."}}},
      {"Марки",
       {{"Первая марка СССР", 1923001, "Негашёная, с клеем."},
        {"Челюскинцы, серия", 1935002, "Полная серия из шести марок.", &Kuznetsov},
        {"Космос, блок 1961", 1961003, "Почтовый блок в честь полёта Гагарина."},
        {"Зоопарк, серия 1959", 1959004, "Гашёные, хорошая центровка."},
        {"Новый год 1962", 1962005, "Одна марка, чистая."},
        {"Марка «Пенни блэк»", 1840001, "Великобритания, гашение красным мальтийским крестом."},
        {"Олимпиада-80, лист", 1980010, "Малый лист, чистый."}}},
      {"Книги",
       {{"Евгений Онегин", 9785170, "Издание 1937 года, иллюстрации Кузьмина.", &Petrova},
        {"Война и мир", 9785389, "Четыре тома, издание 1957 года."},
        {"Мастер и Маргарита", 9785170090, "Первое отдельное издание, 1973 год."},
        {"Мёртвые души", 9785040, "Гослитиздат, 1949 год."},
        {"Тихий Дон", 9785170118, "Два тома, суперобложка.", &Sokolov},
        {"Двенадцать стульев", 9785171, "Издание 1956 года."},
        {"Словарь Даля", 9785200, "Четыре тома, репринт 1978 года."},
        {"Азбука 1903 года", 1903001, "Букварь с иллюстрациями, потёртый переплёт."}}},
      {"Открытки",
       {{"С Новым годом! 1956", 1956001, "Художник В. Зарубин."},
        {"Москва. Кремль", 1957002, "Фотооткрытка, не подписана."},
        {"8 Марта, 1965", 1965003, "Подписана, с маркой."},
        {"Ленинград, набережная", 1960004, "Серия видов Ленинграда."},
        {"Первомай 1970", 1970005, "Двойная открытка."}}},
      {"Значки",
       {{"ГТО I ступени", 1931101, "Латунь, эмаль. Винтовое крепление."},
        {"Юный техник", 1960102, "Алюминий."},
        {"Олимпийский мишка", 1980103, "Тяжёлый металл, горячая эмаль."},
        {"Ударник пятилетки", 1975104, "Латунь, булавка."},
        {"Значок «Спутник»", 1957105, "Первый искусственный спутник Земли."},
        {"Турист СССР", 1970106, ""},
        {"Код в 16 цифр", 1234567890123456, "Пример длинного кода: он ищется только в виде 1,23456789012346E15."}}},
  };
  return types;
}

// Needs the lent item to be the current, already posted record of TPredmety: its NumPredm is read
// here and stored as NumMan, the field that ties the borrower to the item.
void AddBorrower(TDM& dm, const TDemoBorrower& borrower) {
  platform::TDataSet& man = *dm.TMan;
  man.Append();  // the master link gives NumMan the item's number
  man.FieldByName("NumMan").SetAsInteger(dm.TPredmety->FieldByName("NumPredm").AsInteger());
  man.FieldByName("NameMan").SetAsString(borrower.Name);
  man.FieldByName("AdresMan").SetAsString(borrower.Address);
  man.FieldByName("TelefonMan").SetAsString(borrower.Telephone);
  man.FieldByName("EMail").SetAsString(borrower.EMail);
  man.FieldByName("DataVydachi").SetAsString(borrower.Date);
  man.Post();
}

}  // namespace

// Each type is posted before its items are appended, so that it is the current master record for
// them. NumTipPredm is not set here; it is left to the master link on NumTip.
void FillDemoCatalog(TDM& dm) {
  for (const TDemoType& type : DemoTypes()) {
    dm.TTipPredmeta->Append();
    dm.TTipPredmeta->FieldByName("NameTip").SetAsString(type.Name);
    dm.TTipPredmeta->Post();
    for (const TDemoItem& item : type.Items) {
      platform::TDataSet& items = *dm.TPredmety;
      items.Append();
      items.FieldByName("NamePredm").SetAsString(item.Name);
      items.FieldByName("KodPredm").SetAsLargeInt(item.Code);
      // For an empty description the memo is not assigned at all and stays as the new record
      // began.
      if (*item.Description) items.FieldByName("KommentPredm").SetAsString(item.Description);
      items.FieldByName("VziatPredm").SetAsBoolean(item.Borrower != nullptr);
      // The post has to come before AddBorrower, which reads the item's auto-increment number from
      // this record.
      items.Post();
      if (item.Borrower) AddBorrower(dm, *item.Borrower);
    }
  }
  // Without this the type appended last would stay current, and the linked item list would show
  // that type's items.
  dm.TTipPredmeta->First();
}

// The type is posted first and stays current, so the generated items go under it. A count of 3
// gives "Книга 1" to "Книга 3" with the codes 1 to 3; a count of zero or less adds just the type.
void FillLargeCatalog(TDM& dm, int count) {
  dm.TTipPredmeta->Append();
  dm.TTipPredmeta->FieldByName("NameTip").SetAsString("Книги");
  dm.TTipPredmeta->Post();
  platform::TDataSet& items = *dm.TPredmety;
  // Spares the attached controls an update for each of the generated records; the EnableControls
  // after the loop is its counterpart.
  items.DisableControls();
  for (int i = 1; i <= count; ++i) {
    items.Append();
    items.FieldByName("NamePredm").SetAsString("Книга " + std::to_string(i));
    items.FieldByName("KodPredm").SetAsLargeInt(i);
    items.FieldByName("VziatPredm").SetAsBoolean(false);
    items.Post();
  }
  items.EnableControls();
}

}  // namespace korvel::app
