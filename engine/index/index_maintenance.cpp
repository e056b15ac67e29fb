/*
 * Turns the record changes of a table into key changes on the trees of its index file, and builds,
 * drops or rebuilds such trees. The UpdateKeysFor* methods build keys from record images in the
 * shared NewKey and OldKey buffers and change the trees inside Journaled, which logs the steps so
 * that UndoLastChange can take them back. They do not look for duplicates, so the matching
 * CheckKeysFor* call has to come first. Trees are made on demand from the file's header and kept,
 * so an object that lives across changes must call ForgetTreesIfDefinitionsChanged before it uses
 * them again.
 */
#include "engine/index/index_maintenance.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "engine/errors/engine_error.h"
#include "engine/values/names.h"

namespace korvel::index {

// Field numbers in a descriptor count from 1 and a 0 ends the list. A number past the table's
// fields ends it too, so whatever follows is dropped as well: numbers 3, 9, 2 on a table of five
// fields give a key of field 3 alone. KeySize is taken as the descriptor states it, not recomputed
// from the fields found.
TKeyLayout MakeKeyLayout(std::uint8_t slot, const TIndexDescriptor& descriptor,
                         std::span<const storage::TFieldDescriptor> fields) {
  TKeyLayout layout;
  layout.Slot = slot;
  layout.KeySize = descriptor.KeySize();
  layout.Unique = descriptor.Unique();
  layout.Descending = descriptor.Descending();
  layout.CaseInsensitive = descriptor.CaseInsensitive();
  for (std::size_t i = 0; i < MaxIndexFields; ++i) {
    const std::uint16_t number = descriptor.FieldNumber(i);
    if (number == 0 || number > fields.size()) break;
    const storage::TFieldDescriptor& field = fields[number - 1];
    TKeyField& key = layout.Fields[layout.FieldCount++];
    key.Type = field.FieldType;
    key.StoredSize = field.StoredSize;
    // An auto-increment value is read from its fixed place in the record; the field's own
    // RecordOffset is not used for it.
    key.RecordOffset = field.IsAutoInc() ? std::uint16_t(kRecordAutoIncOffset) : field.RecordOffset;
    key.Descending = descriptor.FieldDescending(i);
  }
  return layout;
}

std::vector<TIndexFieldInfo> IndexFieldInfos(std::span<const storage::TFieldDescriptor> fields) {
  std::vector<TIndexFieldInfo> infos;
  infos.reserve(fields.size());
  for (const storage::TFieldDescriptor& field : fields) infos.push_back({field.FieldType, field.SubType, field.StoredSize});
  return infos;
}

// BorrowedFields stays null with an owned list, so BuiltFor answers false for any non-null list
// passed to it.
TIndexMaintenance::TIndexMaintenance(TIndexFile& file, std::vector<storage::TFieldDescriptor> fields,
                                     TLanguageId language, TSortId sort, storage::TCursorServices* cursor)
    : File(file), OwnedFields(std::move(fields)), Language(language), Sort(sort), Cursor(cursor) {}

// Fields() follows this pointer at each call, so a list edited in place is seen at once and
// SameFieldLayout can notice it. A null pointer falls back to the empty OwnedFields.
TIndexMaintenance::TIndexMaintenance(TIndexFile& file, const std::vector<storage::TFieldDescriptor>* fields,
                                     TLanguageId language, TSortId sort, storage::TCursorServices* cursor)
    : File(file), BorrowedFields(fields), Language(language), Sort(sort), Cursor(cursor) {}

// Without an attached table the index file's name stands in for the table name, so the error still
// says where it arose.
void TIndexMaintenance::RaiseTable(TEngineErrorCode code, const std::string& index) const {
  const storage::TTableServices* table = File.Table;
  RaiseEngineError(code, "", "", table ? table->DatabaseName() : std::string(),
                   table ? table->TableName() : File.FileName, "", index);
}

// Ends the life of every reference Tree has handed out. Trees go before the key objects they were
// built on, so no tree outlives its keys.
void TIndexMaintenance::ForgetTrees() {
  for (auto& tree : Trees) tree.reset();
  for (auto& keys : SlotKeys) keys.reset();
  DefinitionsTaken = false;
}

// Packs the compared bytes without gaps: byte 0 is the secondary count, byte 1 the no-primary-key
// flag, and slot s starts at 2 + s * DefinitionBytesPerSlot. The source advances by the full
// IndexDescriptorSize, because the tail of a descriptor is left out. SameDefinitions has to use
// the same positions.
void TIndexMaintenance::TakeDefinitionImage() {
  const std::uint8_t* header = File.HeaderImage();
  Definitions[0] = header[HdrSecondaryCountOffset];
  Definitions[1] = header[HdrNoPrimaryKeyOffset];
  for (std::size_t slot = 0; slot < IndexSlotCount; ++slot)
    std::memcpy(Definitions.data() + 2 + slot * DefinitionBytesPerSlot,
                header + HdrDescriptorsOffset + slot * IndexDescriptorSize, DefinitionBytesPerSlot);
}

bool TIndexMaintenance::SameDefinitions() const {
  // Compared in place: this runs before every change.
  const std::uint8_t* header = File.HeaderImage();
  if (Definitions[0] != header[HdrSecondaryCountOffset] || Definitions[1] != header[HdrNoPrimaryKeyOffset]) return false;
  for (std::size_t slot = 0; slot < IndexSlotCount; ++slot)
    if (std::memcmp(Definitions.data() + 2 + slot * DefinitionBytesPerSlot,
                    header + HdrDescriptorsOffset + slot * IndexDescriptorSize, DefinitionBytesPerSlot) != 0)
      return false;
  return true;
}

namespace {
// Packs what a key layout takes from a field into one number: offset from bit 32, size from bit
// 16, type from bit 8, auto-increment in bit 0. Offset 5, size 4 and type 3 give 0x500040300. The
// parts stay apart while the size is below 65536 and the type below 256.
std::uint64_t LayoutOf(const storage::TFieldDescriptor& field) {
  return std::uint64_t(field.RecordOffset) << 32 | std::uint64_t(field.StoredSize) << 16 |
         std::uint64_t(field.FieldType) << 8 | (field.IsAutoInc() ? 1u : 0u);
}
}  // namespace

// Compares by position, since descriptors name fields by number. The size test comes first so that
// FieldLayout[i] exists throughout the loop.
bool TIndexMaintenance::SameFieldLayout() const {
  const std::vector<storage::TFieldDescriptor>& fields = Fields();
  if (fields.size() != FieldLayout.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (LayoutOf(fields[i]) != FieldLayout[i]) return false;
  return true;
}

void TIndexMaintenance::TakeFieldLayout() {
  FieldLayout.clear();
  for (const storage::TFieldDescriptor& field : Fields()) FieldLayout.push_back(LayoutOf(field));
}

// Without an earlier image there is nothing to compare with: the trees are dropped all the same,
// but the result is false. The new image is taken right after the drop, so trees that Tree builds
// later belong to the header and fields seen here.
bool TIndexMaintenance::ForgetTreesIfDefinitionsChanged() {
  if (DefinitionsTaken && SameDefinitions() && SameFieldLayout()) return false;
  const bool hadTrees = DefinitionsTaken;
  ForgetTrees();
  TakeDefinitionImage();
  TakeFieldLayout();
  DefinitionsTaken = true;
  return hadTrees;
}

// The key object is made first because the tree is constructed on it. The reference holds until
// ForgetTrees runs, which is why AddIndex asks for its tree after that call.
TIndexTree& TIndexMaintenance::Tree(std::uint8_t slot) {
  if (slot >= IndexSlotCount) RaiseTable(KORVEL_INDEXCORRUPT);
  if (!Trees[slot]) {
    SlotKeys[slot] = std::make_unique<TKeys>(MakeKeyLayout(slot, File.GetIndexDescriptor(slot), Fields()), Language, Sort);
    Trees[slot] = std::make_unique<TIndexTree>(File, *SlotKeys[slot], Cursor);
  }
  return *Trees[slot];
}

// Slot 31 and the text index are left to the callers, which treat them differently. The header's
// count is capped so that a larger one does not run past the secondary slots. A return inside a
// caller's action goes on with the next slot.
template <typename F>
void TIndexMaintenance::ForEachUserSlot(F&& action) {
  if (!File.NoPrimaryKey()) action(Tree(PrimarySlot));
  const std::uint8_t count = std::min(File.SecondaryCount(), MaxSecondaryIndexes);
  for (std::uint8_t slot = 1; slot <= count; ++slot) action(Tree(slot));
}

// Both halves are needed: a source that produces the words and a descriptor that has fields. If
// one is missing, record changes leave the text index alone.
bool TIndexMaintenance::HasTextIndex() const {
  return TextKeySource && File.GetIndexDescriptor(TextSlot).FieldCount() > 0;
}

// Clearing first gives a table without a text index an empty list, not the keys left from an
// earlier record.
void TIndexMaintenance::TextKeysOf(const std::uint8_t* record, std::vector<TKeyBytes>& keys) {
  keys.clear();
  if (HasTextIndex()) TextKeySource->TextKeys(record, Tree(TextSlot).Keys(), keys);
}

// ---------------------------------------------------------------------------------------------
// Record changes

void TIndexMaintenance::CheckKeysForInsert(const std::uint8_t* record) {
  // Runs over all user indexes before UpdateKeysForInsert touches one, so a violation in the last
  // index leaves the others unchanged. NewKey is scratch room that each slot overwrites. An index
  // that is not unique passes without a search, because KeyExists answers false for it.
  if (SqlResultSet) return;
  ForEachUserSlot([&](TIndexTree& tree) {
    tree.Keys().BuildKey(record, NewKey.data());
    if (tree.KeyExists(NewKey.data())) tree.RaiseKeyViolation();
  });
  if (AutoIncSupplied) {
    TIndexTree& deleted = Tree(DeletedSlot);
    BuildDeletedKey(record, NewKey.data());
    if (deleted.KeyExists(NewKey.data())) deleted.RaiseKeyViolation();
  }
}

// --- The journal of one record change ---------------------------------------------------

void TIndexMaintenance::Note(const TIndexTree& tree, bool inserted, const std::uint8_t* key, std::uint32_t pointer) {
  // The step keeps an offset, not a pointer, because UndoKeys may move when it grows. Keys of 9
  // and then 5 bytes get the offsets 0 and 9. Outside Journaled nothing is noted, so text key
  // methods called directly leave the last journal as it is.
  if (!Journaling) return;
  UndoSteps.push_back({tree.Slot(), inserted, pointer, UndoKeys.size()});
  UndoKeys.insert(UndoKeys.end(), key, key + tree.KeySize());
}

// Noted after the tree took the key: an insert that throws is not in the journal, and the undo
// does not try to delete a key that is not there.
void TIndexMaintenance::InsertJournaled(TIndexTree& tree, const std::uint8_t* key, std::uint32_t pointer) {
  tree.InsertKey(key, pointer);
  Note(tree, true, key, pointer);
}

// The tree needs no pointer to delete, but the undo does, to insert the entry again.
void TIndexMaintenance::DeleteJournaled(TIndexTree& tree, const std::uint8_t* key, std::uint32_t pointer) {
  tree.DeleteExistingKey(key);
  Note(tree, false, key, pointer);
}

void TIndexMaintenance::ReplaceJournaled(TIndexTree& tree, const std::uint8_t* oldKey, const std::uint8_t* newKey,
                                         std::uint32_t pointer) {
  // Both halves are noted, so that a failed insert still gets the old key back.
  DeleteJournaled(tree, oldKey, pointer);
  InsertJournaled(tree, newKey, pointer);
}

// Starting a new journal gives up the chance to undo the change before it. A journal that ended
// well stays until then, so UndoLastChange can still be called after success.
template <typename F>
void TIndexMaintenance::Journaled(F&& change) {
  UndoSteps.clear();
  UndoKeys.clear();
  UndoCountDelta = 0;
  // Clears the flag on both ways out; on a failure, unwinding has done so before the handler below
  // starts the undo.
  struct TScope {
    bool& Flag;
    explicit TScope(bool& flag) : Flag(flag) { Flag = true; }
    ~TScope() { Flag = false; }
  };
  try {
    TScope scope(Journaling);
    change();
  } catch (...) {
    try {
      UndoLastChange();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
}

void TIndexMaintenance::UndoLastChange() {
  // Reverse order: a tree goes back through the same states it passed. Deleting an inserted
  // key needs no page; a deleted key goes back where its entry left room or a page was freed.
  while (!UndoSteps.empty()) {
    // The step is taken off after the tree accepted its reversal, so a failure leaves it and the
    // earlier steps in the journal. Cutting UndoKeys back to the step's offset removes just its
    // key. A second call after success finds no steps and a delta of 0, and does nothing.
    const TUndoStep step = UndoSteps.back();
    TIndexTree& tree = Tree(step.Slot);
    const std::uint8_t* key = UndoKeys.data() + step.KeyOffset;
    if (step.Inserted)
      tree.DeleteExistingKey(key);
    else
      tree.InsertKey(key, step.Pointer);
    UndoSteps.pop_back();
    UndoKeys.resize(step.KeyOffset);
  }
  // An insert left a delta of 1 and a delete one of -1, so a count of 50 goes back to 49 or 51.
  if (UndoCountDelta != 0) File.SetRecordCount(File.GetRecordCount() - UndoCountDelta);
  UndoCountDelta = 0;
}

void TIndexMaintenance::UpdateKeysForInsert(const std::uint8_t* record, std::int32_t recordNo,
                                            const std::uint8_t* reusedSlot) {
  const std::uint32_t pointer = std::uint32_t(recordNo);
  Journaled([&] {
    ForEachUserSlot([&](TIndexTree& tree) {
      tree.Keys().BuildKey(record, NewKey.data());
      InsertJournaled(tree, NewKey.data(), pointer);
    });
    TIndexTree& deleted = Tree(DeletedSlot);
    BuildDeletedKey(record, NewKey.data());
    // A reused slot already has an entry in slot 31 from the deleted record. It is swapped for the
    // new one, since a plain insert would leave two entries for one record number.
    if (reusedSlot) {
      BuildDeletedKey(reusedSlot, OldKey.data());
      ReplaceJournaled(deleted, OldKey.data(), NewKey.data(), pointer);
    } else {
      InsertJournaled(deleted, NewKey.data(), pointer);
    }
    // The delta follows the count, so an IncRecordCount that throws is not subtracted by the undo.
    File.IncRecordCount();
    ++UndoCountDelta;
    if (HasTextIndex()) {
      std::vector<TKeyBytes> keys;
      TextKeysOf(record, keys);
      InsertTextKeys(recordNo, keys);
    }
  });
}

void TIndexMaintenance::CheckKeysForModify(const std::uint8_t* newRecord, const std::uint8_t* oldRecord) {
  if (SqlResultSet) return;
  // In a case-insensitive index a change from "abc" to "ABC" differs in bytes but compares equal,
  // so the search is skipped.
  ForEachUserSlot([&](TIndexTree& tree) {
    const std::size_t k = tree.KeySize();
    tree.Keys().BuildKey(newRecord, NewKey.data());
    tree.Keys().BuildKey(oldRecord, OldKey.data());
    // A key that compares equal to the record's own old key finds that key, not a duplicate.
    if (std::memcmp(NewKey.data(), OldKey.data(), k) != 0 && tree.Keys().CompareKeys(NewKey.data(), OldKey.data(), k) != 0 &&
        tree.KeyExists(NewKey.data()))
      tree.RaiseKeyViolation();
  });
  if (AutoIncSupplied) {
    TIndexTree& deleted = Tree(DeletedSlot);
    BuildDeletedKey(newRecord, NewKey.data());
    BuildDeletedKey(oldRecord, OldKey.data());
    if (std::memcmp(NewKey.data(), OldKey.data(), kDeletedKeySize) != 0 && deleted.KeyExists(NewKey.data()))
      deleted.RaiseKeyViolation();
  }
}

bool TIndexMaintenance::UpdateKeysForModify(const std::uint8_t* newRecord, const std::uint8_t* oldRecord,
                                            std::int32_t recordNo) {
  const std::uint32_t pointer = std::uint32_t(recordNo);
  bool changed = false;
  Journaled([&] {
    ForEachUserSlot([&](TIndexTree& tree) {
      tree.Keys().BuildKey(newRecord, NewKey.data());
      tree.Keys().BuildKey(oldRecord, OldKey.data());
      // Bytes decide here, not CompareKeys: "abc" changed to "ABC" still has to be stored anew,
      // even where the index treats the two as equal.
      if (std::memcmp(NewKey.data(), OldKey.data(), tree.KeySize()) == 0) return;
      ReplaceJournaled(tree, OldKey.data(), NewKey.data(), pointer);
      changed = true;
    });
    TIndexTree& deleted = Tree(DeletedSlot);
    BuildDeletedKey(newRecord, NewKey.data());
    BuildDeletedKey(oldRecord, OldKey.data());
    if (std::memcmp(NewKey.data(), OldKey.data(), kDeletedKeySize) != 0) {
      ReplaceJournaled(deleted, OldKey.data(), NewKey.data(), pointer);
      changed = true;
    }
    if (HasTextIndex()) {
      std::vector<TKeyBytes> newKeys, oldKeys;
      TextKeysOf(newRecord, newKeys);
      TextKeysOf(oldRecord, oldKeys);
      // The |= evaluates its right side in any case, so the text keys are updated even when
      // changed is already true.
      changed |= UpdateTextKeys(recordNo, newKeys, oldKeys);
    }
  });
  return changed;
}

void TIndexMaintenance::UpdateKeysForDelete(const std::uint8_t* record, std::int32_t recordNo) {
  const std::uint32_t pointer = std::uint32_t(recordNo);
  Journaled([&] {
    ForEachUserSlot([&](TIndexTree& tree) {
      tree.Keys().BuildKey(record, OldKey.data());
      DeleteJournaled(tree, OldKey.data(), pointer);
    });
    TIndexTree& deleted = Tree(DeletedSlot);
    BuildDeletedKey(record, OldKey.data());
    // The slot 31 entry is not dropped but gets another flag, with the rest of the key unchanged.
    // UpdateKeysForInsert relies on finding it when the record slot is reused.
    std::memcpy(NewKey.data(), OldKey.data(), kDeletedKeySize);
    NewKey[kDeletedKeyFlagOffset] = storage::SlotDeleted;
    ReplaceJournaled(deleted, OldKey.data(), NewKey.data(), pointer);
    File.DecRecordCount();
    --UndoCountDelta;
    if (HasTextIndex()) {
      std::vector<TKeyBytes> keys;
      TextKeysOf(record, keys);
      DeleteTextKeys(keys, pointer);
    }
  });
}

void TIndexMaintenance::InsertTextKeys(std::int32_t recordNo, std::span<const TKeyBytes> keys) {
  TIndexTree& tree = Tree(TextSlot);
  for (const TKeyBytes& key : keys) {
    // The trees take a bare pointer and read a fixed number of bytes from it, so the length has to
    // be checked here.
    if (key.size() != kTextKeySize) RaiseTable(KORVEL_INVALIDKEY, TextIndexName);
    InsertJournaled(tree, key.data(), std::uint32_t(recordNo));
  }
}

void TIndexMaintenance::DeleteTextKeys(std::span<const TKeyBytes> keys, std::uint32_t pointer) {
  TIndexTree& tree = Tree(TextSlot);
  for (const TKeyBytes& key : keys) {
    if (key.size() != kTextKeySize) RaiseTable(KORVEL_INVALIDKEY, TextIndexName);
    // A word the index never got (a text index defined before its words were kept) is no
    // reason to refuse the record's change: the search index only loses what it lacked.
    if (!tree.FindExactKey(key.data())) continue;
    tree.DeleteKey(key.data());
    Note(tree, false, key.data(), pointer);
  }
}

bool TIndexMaintenance::UpdateTextKeys(std::int32_t recordNo, std::span<const TKeyBytes> newKeys,
                                       std::span<const TKeyBytes> oldKeys) {
  // The keys carry the auto-increment value, so a changed value makes every key differ.
  const std::set<TKeyBytes> fresh(newKeys.begin(), newKeys.end());
  const std::set<TKeyBytes> stale(oldKeys.begin(), oldKeys.end());
  std::vector<TKeyBytes> removed, added;
  std::set_difference(stale.begin(), stale.end(), fresh.begin(), fresh.end(), std::back_inserter(removed));
  std::set_difference(fresh.begin(), fresh.end(), stale.begin(), stale.end(), std::back_inserter(added));
  DeleteTextKeys(removed, std::uint32_t(recordNo));
  InsertTextKeys(recordNo, added);
  return !removed.empty() || !added.empty();
}

// ---------------------------------------------------------------------------------------------
// Index definitions

void TIndexMaintenance::RequireExclusive() const {
  // Without a cursor the open mode is not tested; ReadOnly is tested either way.
  if (Cursor && !Cursor->IsExclusive()) RaiseTable(KORVEL_NEEDEXCLACCESS);
  if (ReadOnly) RaiseTable(KORVEL_OSEACCES);
}

// The descriptor goes into the header before the build, because Tree reads its layout from there.
// From that point on a failure has to take it out again.
std::uint8_t TIndexMaintenance::AddIndex(const TIndexDescriptor& descriptor, TRecordSource& records) {
  RequireExclusive();
  const std::string name = storage::TrimBlanks(descriptor.Name());
  TIndexDescriptor d = descriptor;
  std::uint32_t sum = 0;
  std::uint8_t fieldCount = 0;
  for (std::size_t i = 0; i < MaxIndexFields; ++i) {
    const std::uint16_t number = d.FieldNumber(i);
    if (number == 0) break;
    if (number > Fields().size()) RaiseTable(KORVEL_INVALIDKEY, name);
    const storage::TFieldDescriptor& field = Fields()[number - 1];
    // Fields with key sizes of 4 and 10 give 5 + 11 = 16 bytes, to which an index that is not
    // unique adds RowSuffixSize. A descriptor without fields leaves the sum at 0 and is refused
    // below.
    sum += 1 + std::uint32_t(index::FieldKeySize(field.FieldType, field.StoredSize));
    ++fieldCount;
  }
  const std::uint32_t keySize = sum + (d.Unique() ? 0 : RowSuffixSize);
  if (sum == 0 || keySize > MaxKeySize) RaiseTable(KORVEL_INVALIDKEY, name);
  d.SetKeySize(std::uint16_t(keySize));
  d.SetFieldCount(fieldCount);
  const std::vector<TIndexFieldInfo> infos = IndexFieldInfos(Fields());
  const std::uint8_t slot = File.AddSecondaryIndex(d, infos);
  // A tree kept from an earlier index in this slot would have the wrong key layout.
  ForgetTrees();

  try {
    TIndexTree& tree = Tree(slot);
    const std::size_t k = tree.KeySize();
    const std::int32_t slots = records.RecordSlotCount();
    std::vector<std::uint8_t> image(storage::RecFirstField + 1);
    std::size_t recordSize = 0;
    for (const storage::TFieldDescriptor& field : Fields())
      if (field.TakesRecordRoom()) recordSize = std::max<std::size_t>(recordSize, field.RecordOffset + 1u + field.StoredSize);
    image.resize(std::max(image.size(), recordSize));

    std::vector<std::uint8_t> keys;
    std::vector<std::uint32_t> numbers;
    const int step = std::max<int>(1, File.Table ? File.Table->Settings().ProgressSteps : 20);
    int reported = 0;
    for (std::int32_t recordNo = 1; recordNo <= slots; ++recordNo) {
      records.ReadRecord(recordNo, image.data());
      if (image[storage::RecSlotState] != storage::SlotDeleted) {
        // Keys lie back to back: key i starts at i * k and belongs to numbers[i]. Deleted slots
        // are skipped, so i alone does not tell the record number.
        keys.resize(keys.size() + k);
        tree.Keys().BuildKey(image.data(), keys.data() + keys.size() - k);
        numbers.push_back(std::uint32_t(recordNo));
      }
      // Widened to 64 bits, since recordNo * 100 leaves the 32-bit range above record 21,474,836.
      // With 200 slots and a step of 20 the first report comes at record 40.
      const int percent = int(std::int64_t(recordNo) * 100 / slots);
      if (Progress && percent - reported >= step) {
        Progress(percent);
        reported = percent;
      }
    }
    // Sorted first, so that a duplicate is found before the tree holds anything and the
    // build goes in key order.
    std::vector<std::uint32_t> order(numbers.size());
    std::iota(order.begin(), order.end(), 0u);
    const TKeys& keyOps = tree.Keys();
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return keyOps.CompareKeys(keys.data() + std::size_t(a) * k, keys.data() + std::size_t(b) * k, k) < 0;
    });
    // Equal keys are neighbours after the sort, so one pass over adjacent pairs finds a duplicate.
    // It is raised while the descriptor that supplies the index name is still in the header.
    for (std::size_t i = 1; i < order.size(); ++i)
      if (keyOps.CompareKeys(keys.data() + std::size_t(order[i - 1]) * k, keys.data() + std::size_t(order[i]) * k, k) == 0 &&
          d.Unique())
        tree.RaiseKeyViolation();
    for (std::uint32_t i : order) tree.InsertKey(keys.data() + std::size_t(i) * k, numbers[i]);
    // On 100 records a step of 30 reports 30, 60 and 90 in the loop, and this adds the final 100.
    // A table without record slots gets its one report here.
    if (Progress && reported < 100) Progress(100);
  } catch (...) {
    // The index goes again with whatever pages it already had.
    ForgetTrees();
    try {
      DeleteIndexNumber(slot, true);
    } catch (...) {
    }
    throw;
  }
  return slot;
}

void TIndexMaintenance::DeleteIndex(std::string_view name) {
  RequireExclusive();
  const int slot = File.FindIndex(name);
  // A negative slot means an unknown name; the primary slot counts as unknown too when the table
  // has no primary index.
  if (slot < 0 || (slot == PrimarySlot && File.NoPrimaryKey())) RaiseTable(KORVEL_INVALIDINDEXNAME, std::string(name));
  DeleteIndexNumber(std::uint8_t(slot), true);
}

// The pages go first, while the descriptor still leads to the root page. With remove false the
// index stays defined but empty.
void TIndexMaintenance::DeleteIndexNumber(std::uint8_t slot, bool remove) {
  Tree(slot).FreeAllPages();
  ForgetTrees();
  if (remove) File.RemoveSecondaryIndex(slot);
}

void TIndexMaintenance::RebuildDeletedList(TRecordSource& records) {
  // From here on ForEachUserSlot passes over slot 0, whose tree is not rebuilt here.
  File.SetNoPrimaryKey(true);
  TIndexTree& tree = Tree(DeletedSlot);
  // Run again, it starts over rather than add every key a second time.
  tree.FreeAllPages();
  File.SetRecordCount(0);
  std::size_t recordSize = storage::RecFirstField;
  for (const storage::TFieldDescriptor& field : Fields())
    if (field.TakesRecordRoom()) recordSize = std::max<std::size_t>(recordSize, field.RecordOffset + 1u + field.StoredSize);
  std::vector<std::uint8_t> image(recordSize);
  std::array<std::uint8_t, kDeletedKeySize> key;
  const std::int32_t slots = records.RecordSlotCount();
  for (std::int32_t recordNo = 1; recordNo <= slots; ++recordNo) {
    records.ReadRecord(recordNo, image.data());
    // Deleted records get an entry as well but do not count: 10 slots with 3 deleted give 10
    // entries and a record count of 7.
    if (image[storage::RecSlotState] != storage::SlotDeleted) File.IncRecordCount();
    BuildDeletedKey(image.data(), key.data());
    tree.InsertKey(key.data(), std::uint32_t(recordNo));
  }
}

}  // namespace korvel::index
