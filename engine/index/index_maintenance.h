#pragma once
// TIndexMaintenance: keeps all indexes of a table in step with its records. Record changes
// check every index for duplicates before anything changes, then update the user indexes
// (slots 0..30), slot 31 ("Sys Deleted": deleted flag and auto-increment value of every
// record slot), the live-record count and the text index (slot 32). It also defines and
// builds a secondary index over the existing records, drops indexes, and rebuilds slot 31
// after the index file was lost.
//
// Everything runs under the table's write lock (a record operation) or an exclusive open
// (AddIndex, DeleteIndex); the trees read pages without re-synchronising.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/index/index_file.h"
#include "engine/index/index_tree.h"
#include "engine/index/keys.h"
#include "engine/values/field_definition.h"
#include "engine/storage/table_services.h"

namespace korvel::index {

//! The record images of a table, as index builds read them.
class TRecordSource {
public:
  virtual ~TRecordSource() = default;
  //! The data file's record slot count: records 1..count exist, live or deleted.
  virtual std::int32_t RecordSlotCount() = 0;
  //! Copies the image of record `recordNo` into `image` (the data file's record size).
  virtual void ReadRecord(std::int32_t recordNo, std::uint8_t* image) = 0;
};

//! The full-text keys of a record (slot 32): one per distinct word that is not a stop word.
//! TTextKeyBuilder implements it; without one the text index is left alone.
class TTextKeySource {
public:
  virtual ~TTextKeySource() = default;
  virtual void TextKeys(const std::uint8_t* record, const TKeys& textKeys, std::vector<std::vector<std::uint8_t>>& keys) = 0;
};

//! The key layout of index `slot` from its descriptor and the table's fields (field number n
//! is fields[n - 1]); fields past the table's end are left out.
TKeyLayout MakeKeyLayout(std::uint8_t slot, const TIndexDescriptor& descriptor,
                         std::span<const storage::TFieldDescriptor> fields);
//! What the index file's checks need of the fields.
std::vector<TIndexFieldInfo> IndexFieldInfos(std::span<const storage::TFieldDescriptor> fields);

class TIndexMaintenance {
public:
  using TKeyBytes = std::vector<std::uint8_t>;

  TIndexMaintenance(TIndexFile& file, std::vector<storage::TFieldDescriptor> fields, TLanguageId language,
                    TSortId sort, storage::TCursorServices* cursor = nullptr);
  //! Borrows the table's field list, which must outlive the object: the maintenance of one
  //! change, built for every change, need not copy every field's names and rules.
  TIndexMaintenance(TIndexFile& file, const std::vector<storage::TFieldDescriptor>* fields, TLanguageId language,
                    TSortId sort, storage::TCursorServices* cursor = nullptr);

  //! A cursor of an SQL result set checks no keys.
  bool SqlResultSet = false;
  //! The caller supplies auto-increment values: slot 31 is checked for duplicates too.
  bool AutoIncSupplied = false;
  //! A read-only cursor may not add or drop indexes.
  bool ReadOnly = false;
  TTextKeySource* TextKeySource = nullptr;
  //! Receives the build progress of AddIndex in whole percent.
  std::function<void(int percent)> Progress;

  //! The tree of a slot, kept until the descriptors change.
  TIndexTree& Tree(std::uint8_t slot);
  //! True when this object works on `fields` (by identity), `language` and `sort`.
  bool BuiltFor(const std::vector<storage::TFieldDescriptor>* fields, TLanguageId language, TSortId sort) const {
    return BorrowedFields == fields && Language == language && Sort == sort;
  }
  //! Drops the kept keys and trees when the index definitions in the index file's header image
  //! or the fields' places in the record differ from those they were built from (an index
  //! added or dropped through any handle, a header another program wrote, a restructure);
  //! returns true then. An object kept across changes calls it before each one.
  bool ForgetTreesIfDefinitionsChanged();

  //! KORVEL_KEYVIOL (index name, table name) when a unique index already holds a key of the
  //! record; nothing is changed.
  void CheckKeysForInsert(const std::uint8_t* record);
  //! Inserts the record's keys. `reusedSlot`: the image of the deleted record whose slot the
  //! new record takes, null when it is appended.
  void UpdateKeysForInsert(const std::uint8_t* record, std::int32_t recordNo, const std::uint8_t* reusedSlot);
  void CheckKeysForModify(const std::uint8_t* newRecord, const std::uint8_t* oldRecord);
  //! Returns true when any key of any slot changed.
  bool UpdateKeysForModify(const std::uint8_t* newRecord, const std::uint8_t* oldRecord, std::int32_t recordNo);
  void UpdateKeysForDelete(const std::uint8_t* record, std::int32_t recordNo);
  //! Puts back every key and the record count as they were before the last UpdateKeysFor*
  //! call, undoing its steps in reverse order. A call that fails does this itself; a record
  //! change calls it when one of its later steps fails inside a transaction, whose caches
  //! also hold the earlier changes and cannot simply be dropped.
  void UndoLastChange();

  void InsertTextKeys(std::int32_t recordNo, std::span<const TKeyBytes> keys);
  //! `pointer`: the record the keys belong to. Keys the index does not hold are passed over.
  void DeleteTextKeys(std::span<const TKeyBytes> keys, std::uint32_t pointer);
  //! Deletes keys only in `oldKeys`, inserts keys only in `newKeys`; true when any changed.
  bool UpdateTextKeys(std::int32_t recordNo, std::span<const TKeyBytes> newKeys, std::span<const TKeyBytes> oldKeys);

  //! Defines a secondary index and builds it over the live records; returns its slot. A
  //! unique index meeting a key twice is refused (KORVEL_KEYVIOL) and leaves no trace.
  std::uint8_t AddIndex(const TIndexDescriptor& descriptor, TRecordSource& records);
  //! Drops the index of that name (the empty name is the primary index).
  void DeleteIndex(std::string_view name);
  //! Frees the index's pages; removes its descriptor when `remove`.
  void DeleteIndexNumber(std::uint8_t slot, bool remove);
  //! Rebuilds slot 31 and the record count from the data file.
  void RebuildDeletedList(TRecordSource& records);

private:
  //! One key change of the running record change, for UndoLastChange.
  struct TUndoStep {
    std::uint8_t Slot = 0;
    bool Inserted = false;
    std::uint32_t Pointer = 0;
    std::size_t KeyOffset = 0;  // into UndoKeys
  };
  //! Runs the key changes of one record change; when one fails, the earlier ones are undone.
  template <typename F>
  void Journaled(F&& change);
  void InsertJournaled(TIndexTree& tree, const std::uint8_t* key, std::uint32_t pointer);
  void DeleteJournaled(TIndexTree& tree, const std::uint8_t* key, std::uint32_t pointer);
  void ReplaceJournaled(TIndexTree& tree, const std::uint8_t* oldKey, const std::uint8_t* newKey,
                        std::uint32_t pointer);
  void Note(const TIndexTree& tree, bool inserted, const std::uint8_t* key, std::uint32_t pointer);

  //! Slot 0 when the table has a primary index, then slots 1..count.
  template <typename F>
  void ForEachUserSlot(F&& action);
  bool HasTextIndex() const;
  void TextKeysOf(const std::uint8_t* record, std::vector<TKeyBytes>& keys);
  void RequireExclusive() const;
  [[noreturn]] void RaiseTable(TEngineErrorCode code, const std::string& index = {}) const;
  void ForgetTrees();
  //! What the keys and trees depend on in the header: the index count, the no-primary-key
  //! flag and each descriptor up to its root page (root, free list and auxiliary page change
  //! with every tree and are read from the header each time).
  static constexpr std::size_t DefinitionBytesPerSlot = IdxRootPageOffset;
  using TDefinitionImage = std::array<std::uint8_t, 2 + IndexSlotCount * DefinitionBytesPerSlot>;
  void TakeDefinitionImage();
  bool SameDefinitions() const;
  //! Whether the fields still have the type, size and place in the record the keys took.
  bool SameFieldLayout() const;
  void TakeFieldLayout();

  const std::vector<storage::TFieldDescriptor>& Fields() const { return BorrowedFields ? *BorrowedFields : OwnedFields; }

  TIndexFile& File;
  std::vector<storage::TFieldDescriptor> OwnedFields;
  const std::vector<storage::TFieldDescriptor>* BorrowedFields = nullptr;
  TLanguageId Language;
  TSortId Sort;
  storage::TCursorServices* Cursor;
  std::array<std::unique_ptr<TKeys>, IndexSlotCount> SlotKeys;
  std::array<std::unique_ptr<TIndexTree>, IndexSlotCount> Trees;
  // In place: every change of the object's life uses them.
  std::array<std::uint8_t, kMaxKeySize> NewKey{}, OldKey{};
  //! The definitions the kept trees were built from; valid when DefinitionsTaken.
  TDefinitionImage Definitions{};
  std::vector<std::uint64_t> FieldLayout;
  bool DefinitionsTaken = false;
  // The journal of the last record change, its room kept across changes.
  std::vector<TUndoStep> UndoSteps;
  std::vector<std::uint8_t> UndoKeys;
  std::int32_t UndoCountDelta = 0;
  bool Journaling = false;
};

}  // namespace korvel::index
