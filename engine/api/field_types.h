#pragma once
// Field types and the record image: the type codes and field descriptors, reading and writing
// a field's value in a record buffer, the literal text forms of values, names and the code
// page of a table's locale with its table of characters.

#include "engine/values/byte_order.h"
#include "engine/values/code_page_table.h"
#include "engine/values/field_definition.h"
#include "engine/values/field_values.h"
#include "engine/values/language_drivers.h"
#include "engine/values/literal_forms.h"
#include "engine/values/names.h"
