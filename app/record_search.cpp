/*
 * Finds the record whose field text equals a wanted string by visiting a dataset twice, once to
 * count for the gauge and once to compare. The comparison goes through a text function such as
 * NameText or CodeText, so one loop serves fields of different types. Both passes move the
 * dataset's own position, and a match leaves it on the record found.
 */
#include "app/record_search.h"

#include "platform/core/format_settings.h"

namespace korvel::app {

int RecordCounter = 0;

int CountRecords(platform::TDataSet& dataSet) {
  dataSet.First();
  while (!dataSet.Eof()) {
    dataSet.Next();
    ++RecordCounter;
  }
  return RecordCounter;
}

std::string NameText(const platform::TField& field) { return field.AsString(); }

std::string CodeText(const platform::TField& field) {
  return platform::FloatToStr(static_cast<double>(field.AsLargeInt()), 15);
}

std::string DateText(const platform::TField& field) {
  return platform::DateToStr(field.IsNull() ? platform::TDateTime(0) : field.AsDateTime());
}

bool SearchRecords(platform::TDataSet& dataSet, const std::string& fieldName,
                   const std::function<std::string(const platform::TField&)>& textOf, const std::string& wanted,
                   const TSearchProgress& progress) {
  // Whatever happens, the controls show the dataset again afterwards.
  struct TControlsOff {
    platform::TDataSet& DataSet;
    explicit TControlsOff(platform::TDataSet& dataSet) : DataSet(dataSet) { DataSet.DisableControls(); }
    ~TControlsOff() { DataSet.EnableControls(); }
  } controlsOff(dataSet);

  // CountRecords adds to what the counter already holds, so without this reset a second search
  // over 3 records would announce 6.
  RecordCounter = 0;
  const int count = CountRecords(dataSet);
  if (progress.Start) progress.Start(count);
  const platform::TField& field = dataSet.FieldByName(fieldName);
  dataSet.First();
  while (!dataSet.Eof()) {
    if (textOf(field) == wanted) break;
    dataSet.Next();
    if (progress.Step) progress.Step();
  }
  return textOf(field) == wanted;
}

}  // namespace korvel::app
