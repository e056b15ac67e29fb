#pragma once
// A catalog to look at and to try the program on: a few item types, some dozens of items
// with codes and descriptions, some of them lent.

#include <string>

namespace korvel::app {

class TDM;

//! Fills the empty catalog that the data module has open with the demo records, through its
//! datasets as a user's changes go.
void FillDemoCatalog(TDM& dm);

//! Adds `count` items to one new item type "Книги" (named "Книга 1" ... with codes 1 ...):
//! the large catalog of the benchmark.
void FillLargeCatalog(TDM& dm, int count);

}  // namespace korvel::app
