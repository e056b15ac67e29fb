/*
 * Runs a table dataset over an engine cursor: opening it, ordering it by an index, narrowing it to
 * a master's values, and reading or writing the table's definitions. CreateHandle opens the cursor
 * and selects the index, and PrepareCursor then applies the master's range. Ranges live in two
 * pairs of key buffers, the requested one (kiRangeStart, kiRangeEnd) and the one in force
 * (kiCurRangeStart, kiCurRangeEnd); ApplyRange copies the first to the second and CancelRange
 * clears the second. A change of index or range drops the lookup cursor. Definition reads and
 * table operations on a closed table hold a database flag throughout and take the engine lock
 * inside it.
 */
#include "components/table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "components/database.h"
#include "engine/api/errors.h"
#include "engine/api/table_definition.h"
#include "platform/core/database_error.h"
#include "platform/core/fields.h"
#include "platform/core/text_utils.h"

namespace korvel::components {
namespace {

using platform::TField;

// CreateTable gives this name to the text index of every definition it builds.
constexpr const char* TextIndexName = "Sys Text";
// A GUID's text: 32 hexadecimal digits, 4 hyphens and the braces.
constexpr std::uint8_t GuidLength = 38;

// The holds on the database besides the open dataset's (flag 0); each its own, since reading
// the index definitions reads the field definitions inside.
constexpr int FlagFieldDefs = 1;
constexpr int FlagIndexDefs = 2;
constexpr int FlagTableOperation = 3;

// GetLookupCursor asks this of an index's fields, since letter case matters to the choice of an
// index only when a string is among them.
bool IsStringField(const TField& field) {
  return field.DataType() == platform::ftString || field.DataType() == platform::ftFixedChar ||
         field.DataType() == platform::ftWideString;
}

// The engine's type, subtype and declared size for a platform field type (0: none).
struct TEngineType {
  std::uint8_t Type = storage::fldNone;
  std::uint8_t SubType = storage::fldstNone;
  bool Sized = false;     // the definition's size is the declared size
  bool Decimals = false;  // the definition's size is the declared decimals
};

// Several platform types share one engine type and differ only in the subtype: ftString and
// ftFixedChar are both fldString, the latter with fldstFixed. A GUID is a string that is not
// marked Sized, because CreateTable sets its fixed length itself. For ftBCD the definition's size
// means decimals, so a size of 4 becomes DeclaredDecimals 4. A type without a case gives fldNone.
TEngineType EngineTypeOf(platform::TFieldType type) {
  using namespace platform;
  using namespace storage;
  switch (type) {
    case ftString: return {fldString, fldstNone, true};
    case ftFixedChar: return {fldString, fldstFixed, true};
    case ftWideString: return {fldString, fldstWideString, true};
    case ftGuid: return {fldString, fldstNone};
    case ftSmallint: return {fldSmallInt};
    case ftInteger: return {fldInteger};
    case ftAutoInc: return {fldInteger, fldstAutoInc};
    case ftWord: return {fldWord};
    case ftBoolean: return {fldBoolean};
    case ftFloat: return {fldFloat};
    case ftCurrency: return {fldFloat, fldstMoney};
    case ftBCD: return {fldBCD, fldstNone, false, true};
    case ftDate: return {fldDate};
    case ftTime: return {fldTime};
    case ftDateTime: return {fldTimeStamp};
    case ftBytes: return {fldBytes, fldstNone, true};
    case ftVarBytes: return {fldVarBytes, fldstNone, true};
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftOraBlob: case ftOraClob: return {fldBlob};
    case ftMemo: return {fldBlob, fldstMemo};
    case ftGraphic: return {fldBlob, fldstGraphic};
    case ftFmtMemo: return {fldBlob, fldstFmtMemo};
    case ftTypedBinary: return {fldBlob, fldstTypedBinary};
    case ftLargeint: return {fldLargeInt};
    case ftCursor: return {17};
    case ftADT: return {20};
    case ftArray: return {21};
    case ftReference: return {22};
    case ftDataSet: return {23};
    default: return {};
  }
}

}  // namespace

TKORVELTable::TKORVELTable(platform::TComponent* owner)
    : TKORVELDBDataSet(owner), IndexDefs_(this), MasterLink_(this) {
  // The link reports through these two hooks, which capture this object; the destructor clears
  // them again.
  MasterLink_.OnMasterChange = [this] { MasterChanged(); };
  MasterLink_.OnMasterDisable = [this] { MasterDisabled(); };
}

TKORVELTable::~TKORVELTable() {
  try {
    // Closing has to happen here, while the object is still a TKORVELTable: once this body ends,
    // virtual calls reach the base class only, and the DestroyHandle that drops the lookup cursor
    // would be passed by.
    Close();
  } catch (...) {
    // Destruction cannot report.
  }
  // The link member outlives this body, so a notification sent during the rest of the destruction
  // must find no hook to call.
  MasterLink_.OnMasterChange = nullptr;
  MasterLink_.OnMasterDisable = nullptr;
}

const std::vector<std::string>& TKORVELTable::PublishedProperties() {
  static const std::vector<std::string> names = {
      "EngineVersion",     "Exclusive",        "FieldDefs",          "IndexDefs",           "IndexFieldNames",
      "IndexName",         "OnVerifyProgress", "OnRepairProgress",   "OnUpgradeProgress",   "OnVerifyLog",
      "OnRepairLog",       "OnUpgradeLog",     "OnIndexProgress",    "OnCopyProgress",      "OnOptimizeProgress",
      "OnRestructureProgress", "OnDataLost",   "OnImportProgress",   "OnExportProgress",    "MasterFields",
      "MasterSource",      "ReadOnly",         "TableName",          "StoreDefs"};
  return names;
}

// --- Properties ------------------------------------------------------------------------------

void TKORVELTable::SetExclusive(bool on) {
  if (on == Exclusive_) return;
  CheckInactive();
  Exclusive_ = on;
}

void TKORVELTable::SetReadOnly(bool on) {
  if (on == ReadOnly_) return;
  CheckInactive();
  ReadOnly_ = on;
}

void TKORVELTable::SetTableName(const std::string& name) {
  // While the component is loading, the name is stored as it stands: no splitting, no check that
  // the table is closed and no event.
  if (IsLoading()) {
    TableName_ = name;
    return;
  }
  std::string value = name;
  std::replace(value.begin(), value.end(), '/', '\\');
  if (value == TableName_) return;
  CheckInactive();
  // A path is split after its last colon or backslash, and the separator stays with the directory.
  // "C:/data/orders" first becomes "C:\data\orders", then gives the database name "C:\data\" and
  // the table name "orders". For an in-memory table the directory part is dropped.
  const auto separator = value.find_last_of(":\\");
  if (separator != std::string::npos) {
    if (!InMemoryFlag()) SetDatabaseName(value.substr(0, separator + 1));
    value = value.substr(separator + 1);
  }
  TableName_ = value;
  // The event comes back through DataEvent, which marks the index definitions as out of date, as
  // they described the former table.
  DataEvent(platform::dePropertyChange);
}

void TKORVELTable::SetMasterSource(platform::TDataSource* source) {
  // A source that already depends on this table would make master and detail drive each other
  // without end. A null source passes and simply unlinks.
  if (source && IsLinkedTo(source)) platform::RaiseDatabaseError(messages::CircularDataLink, {}, Name());
  MasterLink_.SetDataSource(source);
}

void TKORVELTable::SetIndexName(const std::string& name) { SelectIndex(name, false); }

// An empty field list is stored as an empty index name, so clearing either property gives the same
// state, the one in which CreateHandle selects no index.
void TKORVELTable::SetIndexFieldNames(const std::string& fields) { SelectIndex(fields, !fields.empty()); }

// Shared by both index properties, which therefore replace each other. On a closed table the
// choice is only remembered, and CreateHandle acts on it later. On an open one the switch comes
// first and the text is stored after it, so a failure leaves the old property values.
void TKORVELTable::SelectIndex(const std::string& text, bool byFields) {
  if (Active()) CheckBrowseMode();
  if (text == IndexText_ && byFields == IndexByFields_) return;
  if (Active()) {
    // Resolved ahead of the try block: if no index fits the fields, the exception leaves before
    // the range or the order has been touched.
    const std::string name = ResolveIndexName(text, byFields);
    try {
      SwitchToIndex(name);
    } catch (...) {
      // An index the table has not: the old order stays, and with it the master's range.
      if (Active()) {
        try {
          // SwitchToIndex cancels the range before it asks the engine for the new order, so after
          // a failure the range has to be built and applied again. Errors in doing so are
          // swallowed to let the original exception through.
          SetRangeFromMaster();
          ApplyRange();
          Resync({});
        } catch (...) {
        }
      }
      throw;
    }
    SetRangeFromMaster();
    ApplyRange();
  }
  IndexText_ = text;
  IndexByFields_ = byFields;
  if (Active()) Resync({});
}

std::string TKORVELTable::ResolveIndexName(const std::string& text, bool byFields) {
  if (!byFields) return text;
  UpdateIndexDefs();
  return IndexDefs_.FindIndexForFields(text).Name();
}

void TKORVELTable::DataEvent(platform::TDataEvent event, const platform::TDataEventInfo& info) {
  // The definitions are only marked here; they are read again when UpdateIndexDefs next runs.
  if (event == platform::dePropertyChange) IndexDefs_.SetUpdated(false);
  TKORVELDBDataSet::DataEvent(event, info);
}

// --- The cursor ----------------------------------------------------------------------------

std::unique_ptr<index::TDataCursor> TKORVELTable::CreateHandle() {
  if (TableName_.empty()) platform::RaiseDatabaseError(messages::NoTableName, {}, Name());
  IndexDefs_.SetUpdated(false);
  auto cursor = std::make_unique<index::TDataCursor>(Directory());
  cursor->SetTableName(TableName_);
  cursor->SetExclusive(Exclusive_);
  cursor->SetReadOnly(ReadOnly_);
  cursor->SetInMemory(InMemoryFlag());
  if (TKORVELSession* session = DBSession()) cursor->SetPasswordCallback(session->PasswordCallback());
  cursor->Open();
  // The cursor may have ended up with another mode than the one requested, so the property takes
  // over what was really obtained.
  ReadOnly_ = cursor->GetReadOnly();
  if (!IndexText_.empty()) {
    std::string name = IndexText_;
    if (IndexByFields_) {
      // The definitions are read straight from the new cursor. UpdateIndexDefs looks at Handle(),
      // which cannot be this cursor before it has been returned, and would open a second one.
      ReadIndexDefs(*cursor);
      name = IndexDefs_.FindIndexForFields(IndexText_).Name();
    }
    cursor->SwitchToIndex(name);
  }
  return cursor;
}

void TKORVELTable::DestroyHandle() {
  DestroyLookupCursor();
  TKORVELDBDataSet::DestroyHandle();
}

void TKORVELTable::PrepareCursor() {
  SetRangeFromMaster();
  ApplyRange();
}

void TKORVELTable::InternalRefresh() {
  TKORVELDBDataSet::InternalRefresh();
  // The lookup cursor is a separate clone, so refreshing the dataset's own cursor does not reach
  // it.
  if (LookupCursor_) {
    TEngineLock lock(*this);
    LookupCursor_->Refresh();
  }
}

void TKORVELTable::SwitchToIndex(const std::string& name) {
  // The range must go first, as its keys were built for the old index. No resync is done here;
  // SelectIndex does it once, after the new range is in place.
  CancelRange(false);
  {
    TEngineLock lock(*this);
    // Puts the engine's cursor on the dataset's current record, so that the switch starts from the
    // record the user sees.
    UpdateCursorPos();
    Handle()->SwitchToIndex(name);
  }
  // What was derived from the old index is dropped before the buffers are laid out again, and the
  // new index's data is read last.
  DestroyLookupCursor();
  ClearIndexData();
  RelayoutBuffers();
  ReadIndexData();
}

// --- Ranges ------------------------------------------------------------------------------------

void TKORVELTable::SetRangeFromMaster() {
  // With no active link, no linked fields or no open cursor, the requested range stays as it was.
  if (!MasterLink_.Active() || MasterLink_.Fields().empty() || !Handle()) return;
  const std::vector<TField*>& master = MasterLink_.Fields();
  // Filling the key goes through the ordinary field setters. The state and the modified mark are
  // saved so that this does not look like an edit of the record, and both are restored on failure
  // too.
  const bool modified = Modified();
  const platform::TDataSetState old = SetTempState(platform::dsSetKey);
  try {
    SetKeyBuffer(kiRangeStart);
    ClearKeyBuffer(kiRangeStart);
    auto& start = KeyBuffer(kiRangeStart);
    // The first byte marks the buffer as holding a key; ApplyRange and CancelRange test it. It is
    // set after the clearing, which would wipe it.
    start[0] = 1;
    for (std::size_t i = 0; i < master.size(); ++i) IndexField(static_cast<int>(i)).SetAsVariant(master[i]->AsVariant());
    const auto count = static_cast<std::int32_t>(master.size());
    // The count tells how many leading index fields bound the range. With the index
    // "CustNo;OrderNo" and one master field of value 7, the count is 1 and every order of customer
    // 7 falls inside.
    std::memcpy(start.data() + KeyCountOffset, &count, sizeof count);
    // Both ends hold the same key, which makes the range an equality on the linked fields.
    KeyBuffer(kiRangeEnd) = start;
  } catch (...) {
    RestoreState(old);
    SetModified(modified);
    throw;
  }
  RestoreState(old);
  SetModified(modified);
}

bool TKORVELTable::ApplyRange() {
  if (!Handle()) return false;
  auto& start = KeyBuffer(kiRangeStart);
  auto& end = KeyBuffer(kiRangeEnd);
  auto& currentStart = KeyBuffer(kiCurRangeStart);
  auto& currentEnd = KeyBuffer(kiCurRangeEnd);
  // An unchanged range costs no engine call, and the false result lets MasterChanged leave the
  // current record where it is.
  if (start == currentStart && end == currentEnd) return false;
  TEngineLock lock(*this);
  std::array<std::uint8_t, index::kMaxKeySize> startKey{}, endKey{};
  auto countOf = [](const std::vector<std::uint8_t>& key) {
    std::int32_t count;
    std::memcpy(&count, key.data() + KeyCountOffset, sizeof count);
    return static_cast<std::uint16_t>(count);
  };
  const bool hasStart = start[0] != 0, hasEnd = end[0] != 0;
  if (hasStart) Handle()->BuildKey(start.data() + KeyHeaderSize, startKey.data());
  if (hasEnd) Handle()->BuildKey(end.data() + KeyHeaderSize, endKey.data());
  // A side whose mark byte is 0 is passed as null with a count of 0, which leaves that end open.
  Handle()->SetRange(true, hasStart ? startKey.data() : nullptr, hasStart ? countOf(start) : 0,
                     hasEnd ? endKey.data() : nullptr, hasEnd ? countOf(end) : 0);
  // Recorded only after the engine has accepted the range; if it raises, the buffers still differ
  // and the next call tries again.
  currentStart = start;
  currentEnd = end;
  DestroyLookupCursor();
  return true;
}

// Clears only the range in force. The requested pair stays, so a following ApplyRange sees a
// difference and sets the range again; MasterDisabled clears the requested pair itself to prevent
// that.
void TKORVELTable::CancelRange(bool resync) {
  if (!Handle()) return;
  auto& currentStart = KeyBuffer(kiCurRangeStart);
  auto& currentEnd = KeyBuffer(kiCurRangeEnd);
  if (currentStart.empty() || (currentStart[0] == 0 && currentEnd[0] == 0)) return;
  {
    TEngineLock lock(*this);
    Handle()->CancelRange();
    ClearKeyBuffer(kiCurRangeStart);
    ClearKeyBuffer(kiCurRangeEnd);
  }
  DestroyLookupCursor();
  if (resync && State() == platform::dsBrowse) Resync({});
}

void TKORVELTable::MasterChanged() {
  CheckBrowseMode();
  SetRangeFromMaster();
  // A new range means another set of detail records, so the dataset starts at its first.
  if (ApplyRange()) First();
}

void TKORVELTable::MasterDisabled() {
  CheckBrowseMode();
  {
    TEngineLock lock(*this);
    // Done before the range is lifted, so that the resync in CancelRange starts from the current
    // record and the user keeps their place in the now complete table.
    UpdateCursorPos();
  }
  ClearKeyBuffer(kiRangeStart);
  ClearKeyBuffer(kiRangeEnd);
  CancelRange(true);
}

void TKORVELTable::DoOnNewRecord() {
  if (MasterLink_.Active() && !MasterLink_.Fields().empty()) {
    const std::vector<TField*>& master = MasterLink_.Fields();
    // Copies the master's values into the leading index fields, pairing them by position, so that
    // the new record belongs to the range shown. It comes before the inherited step, which thus
    // finds them filled.
    for (std::size_t i = 0; i < master.size(); ++i) IndexField(static_cast<int>(i)).SetAsVariant(master[i]->AsVariant());
  }
  TKORVELDBDataSet::DoOnNewRecord();
}

void TKORVELTable::GetDetailLinkFields(std::vector<TField*>& master, std::vector<TField*>& detail) {
  master = MasterLink_.Fields();
  detail.clear();
  // Runs over all fields of the index, not just the linked ones: one master field and a two-field
  // index can give one master and two detail entries.
  for (int i = 0; i < IndexFieldCount(); ++i) {
    TField* field = nullptr;
    try {
      field = &IndexField(i);
    } catch (const platform::EDatabaseError&) {
      break;  // an index field without a field object ends the pairs
    }
    detail.push_back(field);
  }
}

// --- Lookup cursor -------------------------------------------------------------------------------

void TKORVELTable::DestroyLookupCursor() {
  if (LookupCursor_) {
    TEngineLock lock(*this);
    LookupCursor_->Close();
    LookupCursor_.reset();
  }
  LookupCursorMade_ = false;
  LookupFields_.clear();
}

// Gives a cursor ordered by an index that begins with the wanted fields, or null when there is
// none. The answer is kept for the same fields and letter case, a null answer included, until
// DestroyLookupCursor forgets it. The table keeps ownership, so callers must not hold the pointer
// across a change of index or range.
index::TDataCursor* TKORVELTable::GetLookupCursor(const std::string& fieldNames, bool caseInsensitive) {
  if (LookupCursorMade_ && platform::SameText(fieldNames, LookupFields_) && caseInsensitive == LookupCaseInsensitive_)
    return LookupCursor_.get();
  DestroyLookupCursor();
  auto& currentStart = KeyBuffer(kiCurRangeStart);
  // With a range in force no lookup cursor is offered. LookupCursorMade_ stays false, so the
  // question is asked afresh next time.
  if (!currentStart.empty() && (currentStart[0] != 0 || KeyBuffer(kiCurRangeEnd)[0] != 0)) return nullptr;
  UpdateIndexDefs();
  const std::vector<std::string> wanted = platform::SplitNames(fieldNames);
  auto fits = [&](const platform::TIndexDef& def, bool exact) {
    const platform::TIndexOptions options = def.Options();
    if (options.Contains(platform::ixDescending) || options.Contains(platform::ixExpression)) return false;
    const std::vector<std::string> fields = platform::SplitNames(def.Fields());
    if (fields.size() < wanted.size() || (exact && fields.size() != wanted.size())) return false;
    bool hasString = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The wanted fields must lead the index in the given order. For "City", an index on
      // "City;Name" fits and one on "Name;City" does not.
      if (i < wanted.size() && !platform::SameText(fields[i], wanted[i])) return false;
      if (TField* field = FindField(fields[i]); field && IsStringField(*field)) hasString = true;
    }
    // The case option has to match only if the index has a string field; for an index of numbers
    // alone it makes no difference.
    return !hasString || options.Contains(platform::ixCaseInsensitive) == caseInsensitive;
  };
  const platform::TIndexDef* found = nullptr;
  // The first pass accepts only an index on exactly the wanted fields, the second also a longer
  // one. "City" is thus preferred to "City;Name" even when it is defined later.
  for (bool exact : {true, false}) {
    for (int i = 0; i < IndexDefs_.Count() && !found; ++i)
      if (fits(IndexDefs_.Items(i), exact)) found = &IndexDefs_.Items(i);
    if (found) break;
  }
  if (found && Handle()) {
    TEngineLock lock(*this);
    UpdateCursorPos();
    // The index is switched on a clone, which leaves the order and position of the dataset's own
    // cursor alone.
    LookupCursor_ = Handle()->Clone();
    LookupCursor_->SwitchToIndex(found->Name());
  }
  LookupCursorMade_ = true;
  LookupFields_ = fieldNames;
  LookupCaseInsensitive_ = caseInsensitive;
  return LookupCursor_.get();
}

// --- Definitions -------------------------------------------------------------------------------

const TTextCodec& TKORVELTable::DefinitionCodec() const { return Handle() ? Codec() : TTextCodec::ForLocale(0, 0); }

// Opens a short-lived cursor for reading definitions while the table is closed. Unlike
// CreateHandle it asks for no exclusive use, selects no index and does not write ReadOnly_ back.
// Callers take their database flag and the engine lock first, and close the cursor before the flag
// is released.
std::unique_ptr<index::TDataCursor> TKORVELTable::OpenInfoCursor() {
  if (TableName_.empty()) platform::RaiseDatabaseError(messages::NoTableName, {}, Name());
  auto cursor = std::make_unique<index::TDataCursor>(Directory());
  cursor->SetTableName(TableName_);
  cursor->SetInMemory(InMemoryFlag());
  cursor->SetReadOnly(ReadOnly_);
  if (TKORVELSession* session = DBSession()) cursor->SetPasswordCallback(session->PasswordCallback());
  cursor->Open();
  return cursor;
}

void TKORVELTable::InitFieldDefs() {
  if (IsCursorOpen()) {
    TKORVELDBDataSet::InitFieldDefs();
    return;
  }
  SetDatabaseFlag(FlagFieldDefs, true);
  try {
    TEngineLock lock(*this);
    std::unique_ptr<index::TDataCursor> cursor = OpenInfoCursor();
    BuildFieldDefs(*cursor);
    cursor->Close();
  } catch (...) {
    SetDatabaseFlag(FlagFieldDefs, false);
    throw;
  }
  SetDatabaseFlag(FlagFieldDefs, false);
  // Marked as current only after a complete read; a failure leaves by the exception above.
  FieldDefs().SetUpdated(true);
}

void TKORVELTable::ReadIndexDefs(index::TDataCursor& cursor) {
  IndexDefs_.Clear();
  const TTextCodec& codec = TTextCodec::ForLocale(cursor.GetLanguageId(), cursor.GetSortId());
  auto add = [&](std::uint8_t slot) {
    const index::TIndexDescriptor descriptor = cursor.GetIndexDescriptor(slot);
    std::string fields;
    for (std::size_t i = 0; i < descriptor.FieldCount() && i < index::MaxIndexFields; ++i) {
      const std::uint16_t number = descriptor.FieldNumber(i);
      // Field numbers count from 1. A number outside the table's fields is left out of the list
      // instead of being looked up.
      if (number < 1 || number > cursor.GetFieldCount()) continue;
      if (!fields.empty()) fields += ';';
      fields += codec.ToUtf8(cursor.GetFieldDescriptor(number).FieldName);
    }
    platform::TIndexOptions options;
    if (slot == 0) options.Include(platform::ixPrimary);
    if (descriptor.Unique()) options.Include(platform::ixUnique);
    if (descriptor.Descending()) options.Include(platform::ixDescending);
    if (descriptor.CaseInsensitive()) options.Include(platform::ixCaseInsensitive);
    IndexDefs_.Add(codec.ToUtf8(descriptor.Name()), fields, options);
  };
  // Slot 0 is the primary index and is listed only if it has fields; the secondary ones occupy
  // slots 1 up to and including the count. A table with a primary key and two secondary indexes
  // gives three definitions, the primary first.
  if (cursor.GetIndexDescriptor(0).FieldCount() > 0) add(0);
  for (std::uint8_t slot = 1; slot <= cursor.GetIndexCount(); ++slot) add(slot);
}

void TKORVELTable::UpdateIndexDefs() {
  if (IndexDefs_.Updated()) return;
  SetDatabaseFlag(FlagIndexDefs, true);
  try {
    // Brings the field definitions up to date before the engine lock is taken here and any cursor
    // for the indexes is opened.
    FieldDefs().Update();
    TEngineLock lock(*this);
    if (Handle()) {
      ReadIndexDefs(*Handle());
    } else {
      std::unique_ptr<index::TDataCursor> cursor = OpenInfoCursor();
      ReadIndexDefs(*cursor);
      cursor->Close();
    }
  } catch (...) {
    SetDatabaseFlag(FlagIndexDefs, false);
    throw;
  }
  SetDatabaseFlag(FlagIndexDefs, false);
  IndexDefs_.SetUpdated(true);
}

// --- Table operations ----------------------------------------------------------------------------

storage::TMaintenanceCursor TKORVELTable::MaintenanceCursor(bool exclusive) const {
  storage::TMaintenanceCursor cursor;
  cursor.TableName = TableName_;
  cursor.InMemory = InMemoryFlag();
  cursor.Exclusive = exclusive;
  return cursor;
}

bool TKORVELTable::Exists() {
  // An open table answers without asking the engine, and a table without a name does not exist
  // rather than raising an error.
  if (Active()) return true;
  if (TableName_.empty()) return false;
  SetDatabaseFlag(FlagTableOperation, true);
  bool exists = false;
  try {
    TEngineLock lock(*this);
    exists = Directory().TableExists(TableName_, InMemoryFlag());
  } catch (...) {
    SetDatabaseFlag(FlagTableOperation, false);
    throw;
  }
  SetDatabaseFlag(FlagTableOperation, false);
  return exists;
}

void TKORVELTable::CreateTable() {
  CheckInactive();
  if (TableName_.empty()) platform::RaiseDatabaseError(messages::NoTableName, {}, Name());
  platform::TFieldDefs& defs = FieldDefs();
  // Field definitions take precedence; only when there are none are they derived from the field
  // objects. Fields of a kind other than fkData are not stored in the table and are skipped.
  if (defs.Count() == 0)
    for (int i = 0; i < FieldCount(); ++i) {
      const TField& field = Fields()[i];
      if (field.FieldKind() != platform::fkData) continue;
      defs.Add(field.FieldName(), field.DataType(), field.Size(), field.Required());
    }
  const TTextCodec& codec = DefinitionCodec();
  storage::TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  for (int i = 0; i < defs.Count(); ++i) {
    const platform::TFieldDef& def = defs.Items(i);
    const TEngineType type = EngineTypeOf(def.DataType());
    storage::TFieldDescriptor field;
    // The number is the position plus one, the same rule fieldNumber uses below, so the index
    // descriptors refer to the right fields.
    field.FieldNo = static_cast<std::uint16_t>(i + 1);
    field.FieldName = codec.FromUtf8(def.Name(), def.Name()).substr(0, 30);
    field.Required = def.Required();
    field.FieldType = type.Type;
    field.SubType = type.SubType;
    // The descriptor keeps the size in one byte. The clamp turns 300 into 255, where a plain cast
    // would wrap it to 44.
    if (type.Sized) field.DeclaredSize = static_cast<std::uint8_t>(std::clamp(def.Size(), 0, 255));
    if (def.DataType() == platform::ftGuid) field.DeclaredSize = GuidLength;
    if (type.Decimals) field.DeclaredDecimals = static_cast<std::uint8_t>(std::clamp(def.Size(), 0, 255));
    fields.push_back(field);
  }
  auto fieldNumber = [&](const std::string& name) -> std::uint16_t {
    const int at = defs.IndexOf(name);
    // Since real numbers start at 1, 0 stands for a name that is not among the definitions.
    return at < 0 ? 0 : static_cast<std::uint16_t>(at + 1);
  };
  auto descriptorOf = [&](const platform::TIndexDef& def) {
    index::TIndexDescriptor descriptor;
    descriptor.SetName(codec.FromUtf8(def.Name()).substr(0, 30));
    const bool descending = def.Options().Contains(platform::ixDescending);
    descriptor.SetDescending(descending);
    // A definition has one direction for the whole index, so it is set for every possible field
    // position as well.
    for (std::size_t i = 0; i < index::MaxIndexFields; ++i) descriptor.SetFieldDescending(i, descending);
    descriptor.SetCaseInsensitive(def.Options().Contains(platform::ixCaseInsensitive));
    // A primary index is made unique even if its definition does not say so.
    descriptor.SetUnique(def.Options().Contains(platform::ixUnique) || def.Options().Contains(platform::ixPrimary));
    const std::vector<std::string> names = platform::SplitNames(def.Fields());
    std::size_t count = 0;
    for (const std::string& name : names) {
      if (count == index::MaxIndexFields) break;
      descriptor.SetFieldNumber(count++, fieldNumber(name));
    }
    descriptor.SetFieldCount(static_cast<std::uint8_t>(count));
    return descriptor;
  };
  // The first definition marked primary becomes the table's primary index, stored without a name.
  // Any further one so marked is added as a unique secondary index. If none is marked, the table
  // is created with NoPrimaryKey.
  int primary = -1;
  for (int i = 0; i < IndexDefs_.Count(); ++i)
    if (IndexDefs_.Items(i).Options().Contains(platform::ixPrimary)) {
      primary = i;
      break;
    }
  if (primary >= 0) {
    definition.PrimaryIndex = descriptorOf(IndexDefs_.Items(primary));
    definition.PrimaryIndex.SetName("");
  } else {
    definition.NoPrimaryKey = true;
  }
  for (int i = 0; i < IndexDefs_.Count(); ++i)
    if (i != primary) definition.SecondaryIndexes.push_back(descriptorOf(IndexDefs_.Items(i)));
  definition.TextIndex.SetName(TextIndexName);

  SetDatabaseFlag(FlagTableOperation, true);
  try {
    TEngineLock lock(*this);
    storage::CreateTable(Directory(), MaintenanceCursor(true), std::move(definition), false);
  } catch (...) {
    SetDatabaseFlag(FlagTableOperation, false);
    throw;
  }
  SetDatabaseFlag(FlagTableOperation, false);
}

void TKORVELTable::DeleteTable() {
  CheckInactive();
  SetDatabaseFlag(FlagTableOperation, true);
  try {
    TEngineLock lock(*this);
    storage::DeleteTable(Directory(), MaintenanceCursor(true));
  } catch (...) {
    SetDatabaseFlag(FlagTableOperation, false);
    throw;
  }
  SetDatabaseFlag(FlagTableOperation, false);
  // Reached only if the deletion succeeded: the definitions describe a table that is gone and must
  // be read anew.
  IndexDefs_.SetUpdated(false);
}

}  // namespace korvel::components
