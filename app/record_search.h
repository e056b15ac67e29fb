#pragma once
// The catalog window's searches: walk a dataset record by record and compare a field's text
// exactly (same characters, same case) with what the user typed. No index, no engine search.

#include <functional>
#include <string>

#include "platform/core/data_set.h"
#include "platform/core/field.h"

namespace korvel::app {

//! The number of records counted last (process-wide).
extern int RecordCounter;

//! Moves to the first record and then to the end, adding 1 to RecordCounter per move; the
//! counter's value is the result. Leaves the dataset at its end.
int CountRecords(platform::TDataSet& dataSet);

// The texts the searches compare with.
//! The string as stored.
std::string NameText(const platform::TField& field);
//! The 64-bit code as a floating-point number in the general format with 15 significant
//! digits: plain digits up to 15 of them, the exponent form beyond.
std::string CodeText(const platform::TField& field);
//! The date in the short date form (dd.MM.yyyy); no date is day 0, 30.12.1899.
std::string DateText(const platform::TField& field);

//! What a search reports to its window as it goes.
struct TSearchProgress {
  std::function<void(int maximum)> Start;  // the gauge's maximum
  std::function<void()> Step;              // one record passed
};

//! Counts the records (RecordCounter from 0), then walks from the first record until the
//! field's text equals `wanted`. True when the record it stopped on matches. The controls of
//! the dataset are not told of each record passed: they show where the walk ended.
bool SearchRecords(platform::TDataSet& dataSet, const std::string& fieldName,
                   const std::function<std::string(const platform::TField&)>& textOf, const std::string& wanted,
                   const TSearchProgress& progress);

}  // namespace korvel::app
