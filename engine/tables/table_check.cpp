/*
 * Cross-checks a table's data, index and blob files and collects every contradiction it meets as a
 * finding in a report. CheckTable opens a table by name and passes it to CheckOpenTable, which
 * keeps a read lock while one TTableChecker runs. The checker first reads the record slots and
 * keeps their states, links, key hashes and expected words, then walks the index trees and page
 * chains and compares them with that. Ownership marks for pages and blocks are shared by these
 * steps, so a page or block reached a second time ends that walk and the finding can name its
 * first holder. The steps depend on each other's results and must run in the order Run gives them.
 */
#include "engine/tables/table_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <set>
#include <unordered_map>

#include "engine/errors/engine_error.h"
#include "engine/index/index_maintenance.h"
#include "engine/index/index_tree.h"
#include "engine/index/keys.h"
#include "engine/index/page.h"
#include "engine/index/text_key_builder.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/block.h"
#include "engine/values/byte_order.h"
#include "engine/tables/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"
#include "engine/storage/file_list.h"
#include "engine/storage/scramble.h"

namespace korvel::index {
namespace {

using storage::LoadLE;

// Gives the name a finding shows for an index. The fixed slots are tested first, so the
// descriptor's own name matters only for the remaining slots; one without a name is shown by
// number, for example "slot 3".
std::string SlotName(std::uint8_t slot, const TIndexDescriptor& descriptor) {
  if (slot == PrimarySlot) return "primary";
  if (slot == DeletedSlot) return DeletedIndexName;
  if (slot == TextSlot) return TextIndexName;
  std::string name = descriptor.Name();
  return name.empty() ? fmt::format("slot {}", slot) : name;
}

// Who holds an index page, so that a page met twice names both holders.
enum TPageHolder : std::uint8_t { phNone = 0, phTree = 1, phFreeList = 2, phAuxiliary = 3 };

// The mark for one index page. Slot means something only when Holder is not phNone, since a
// default mark also carries slot 0.
struct TPageOwner {
  TPageHolder Holder = phNone;
  std::uint8_t Slot = 0;
};

// Who holds a blob block: 0 nobody, 1 the free chain, 2 + n the n-th chain.
constexpr std::uint32_t BlockFree = 1;
constexpr std::uint32_t FirstChainId = 2;

// Enough about a blob chain to name it in a finding once another chain runs into one of its
// blocks. Its position in Chains is the block's owner mark minus FirstChainId.
struct TChainOwner {
  std::int32_t RecordNo = 0;
  std::uint16_t FieldNo = 0;
  std::string FieldName;
};

// Stands in for a whole key, so that a table needs 8 bytes per record and index instead of a key.
// Different hashes prove that two keys differ; equal hashes are taken as equal keys. The values
// hold only within one run of the program and must not be stored.
std::uint64_t KeyHash(const std::uint8_t* key, std::size_t size) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key), size));
}

// The working state of a single check. Run fills the lists and marks by appending and never resets
// them, so each check needs an object of its own.
class TTableChecker {
public:
  TTableChecker(storage::TDataTable& table, TTableCheckReport& report)
      : Table(table), Data(table.DataFile), Index(table.IndexFile), Blob(table.BlobFile), Report(report),
        Fields(table.DataFile.Fields()) {}

  // The order carries meaning. PrepareIndexes comes before ReadRecords, which builds keys with the
  // prepared layouts. Free blocks are marked before the records claim theirs, so a block in both
  // is reported against the blob. CheckFreeSlots and the tree walks need the states that
  // ReadRecords leaves, and the trees claim their pages before the page chains do, so a page in
  // both is reported against the chain.
  void Run() {
    if (!CheckHeaders()) return;
    PrepareIndexes();
    if (Blob.IsOpen) CheckFreeBlocks();
    ReadRecords();
    CheckFreeSlots();
    for (TIndexState& state : Indexes) CheckIndex(state);
    // Covers every slot number, not only the indexes walked above, because a slot without a walked
    // tree may still have a page chain. A slot whose chain heads are 0 costs nothing.
    for (std::uint8_t slot = 0; slot < IndexSlotCount; ++slot) {
      CheckFreePages(slot);
      CheckAuxiliaryChain(slot);
    }
    // LiveRecords was counted from the state bytes of the slots, independently of the index file's
    // counter. When the data file ends early, only the slots it really holds are in that count.
    const std::int32_t counted = Index.GetRecordCount();
    if (counted != Report.LiveRecords)
      Add({.Area = TCheckArea::caRecordCount,
           .Text = fmt::format("the index file counts {} live records, the data file holds {}", counted,
                               Report.LiveRecords)});
  }

private:
  // One index to walk: its keys, and per record slot the hash of the key it should hold.
  struct TIndexState {
    std::uint8_t Slot = 0;
    std::string Name;
    TIndexDescriptor Descriptor;
    std::unique_ptr<TKeys> Keys;
    // Entry 0 is unused and deleted slots keep 0. That value is not compared, because CheckEntry
    // returns for a deleted record before it looks at the hash.
    std::vector<std::uint64_t> Hashes;  // user indexes: by record number
  };

  // Beyond MaxFindings a finding is only counted, so a badly damaged table cannot make the report
  // grow without bound while the reader still learns how many were left out.
  void Add(TCheckFinding finding) {
    if (Report.Findings.size() < TTableCheckReport::MaxFindings)
      Report.Findings.push_back(std::move(finding));
    else
      ++Report.UnlistedFindings;
  }
  // A page or record of 0 means that the finding has none; DescribeFinding then leaves that part
  // out of the text.
  void AddIndexFinding(const TIndexState& index, std::uint32_t page, std::int32_t record, std::string text) {
    Add({.Area = TCheckArea::caIndex, .Slot = index.Slot, .IndexName = index.Name, .RecordNo = record,
         .PageNo = page, .Text = std::move(text)});
  }

  // --- Headers --------------------------------------------------------------------------------

  //! The open checks of the three headers; the rest of the check trusts them.
  bool CheckHeaders() {
    // Turns an engine error into a finding and a false result, so that one bad header does not
    // keep the others from being checked. Exceptions of other types pass through to the caller.
    auto attempt = [&](const char* file, auto&& check) {
      try {
        check();
        return true;
      } catch (const EKORVELEngineError& error) {
        Add({.Area = TCheckArea::caFiles, .Text = fmt::format("{} header: {}", file, error.what())});
        return false;
      }
    };
    bool sound = attempt("data file", [&] { Data.VerifyHeader(); });
    // The call stands to the left of && on purpose: it runs even when an earlier header has
    // failed. With `sound` first, the short circuit would skip this check and its finding.
    sound = attempt("index file", [&] { Index.VerifyHeader(IndexFieldInfos(Fields)); }) && sound;
    if (Blob.IsOpen) sound = attempt("blob file", [&] { Blob.VerifyHeader(); }) && sound;
    // A negative count must stop the check here, because ReadRecords casts the count to
    // std::size_t and would size its vectors from a wrapped-around number.
    if (Data.PhysicalRecordCount() < 0) {
      Add({.Area = TCheckArea::caRecords, .Text = "the header's next record number is below 1"});
      sound = false;
    }
    return sound;
  }

  void PrepareIndexes() {
    const TLanguageId language = Data.Header().LocaleLanguage;
    const TSortId sort = Data.Header().LocaleSort;
    // Appends one index to the list that Run walks later. The keys get the locale from the data
    // file's header, so that keys rebuilt from records and keys compared in the tree follow the
    // same collation.
    auto add = [&](std::uint8_t slot) {
      TIndexState state;
      state.Slot = slot;
      state.Descriptor = Index.GetIndexDescriptor(slot);
      state.Name = SlotName(slot, state.Descriptor);
      state.Keys = std::make_unique<TKeys>(MakeKeyLayout(slot, state.Descriptor, Fields), language, sort);
      Indexes.push_back(std::move(state));
    };
    if (!Index.NoPrimaryKey()) add(PrimarySlot);
    // The clamp keeps a damaged count in the header from producing slots above
    // MaxSecondaryIndexes. IsUserIndex relies on that bound to tell user indexes from the special
    // ones.
    for (std::uint8_t slot = 1; slot <= std::min(Index.SecondaryCount(), MaxSecondaryIndexes); ++slot) add(slot);
    add(DeletedSlot);
    const TIndexDescriptor text = Index.GetIndexDescriptor(TextSlot);
    // A text index without fields but with a root page still has its tree walked. PrepareWords
    // then returns at once and only the structure is checked, not the words.
    if (text.FieldCount() > 0 || text.RootPage() != 0) {
      add(TextSlot);
      PrepareWords(text, language, sort);
    }
    // Pages the header counts but the file lacks are refused as they are met; the marks only
    // cover what the file holds, so a header claiming billions of pages costs nothing.
    const std::uint64_t inFile = std::max<std::int64_t>(Index.GetSize() / PageSize - 1, 0);
    const std::uint64_t counted = Index.PageCount();
    if (counted > inFile)
      Add({.Area = TCheckArea::caFiles,
           .Text = fmt::format("the index file header counts {} pages, the file holds {}", counted, inFile)});
    // Indexed by page number, with entry 0 standing for the header. If the header counts 10 pages
    // and the file holds 4, there are five entries, and a link to page 5 is refused by its size
    // test alone. LastPage depends on this extra entry.
    PageOwners.assign(std::min(counted, inFile) + 1, TPageOwner{});
  }

  // True for the indexes that hold one entry per live record with a key built from its fields.
  // Only these get hashes; the deleted index is compared with DeletedKeys, the text index with
  // Expected.
  bool IsUserIndex(const TIndexState& index) const { return index.Slot <= MaxSecondaryIndexes; }

  // --- Records --------------------------------------------------------------------------------

  void ReadRecords() {
    // Makes a single pass over the slots in order and gathers what the later steps compare with.
    // Each slot leaves its state, link and deleted key; a live one also leaves a key hash per user
    // index, the marks of its blob blocks and its expected words.
    const std::size_t recordSize = Data.RecordSize();
    std::int32_t slots = Data.PhysicalRecordCount();
    const std::int64_t first = Data.Header().RecordsOffset();
    // Only whole slots count. With records of 100 bytes and 950 bytes after the header area, the
    // file holds 9 slots, and the finding names record 10 as the first one missing.
    const std::int64_t onDisk = std::max<std::int64_t>(Data.GetSize() - first, 0) / std::int64_t(recordSize);
    if (onDisk < slots) {
      Add({.Area = TCheckArea::caRecords,
           .RecordNo = std::int32_t(onDisk + 1),
           .Text = fmt::format("the data file ends after {} of its {} record slots", onDisk, slots)});
      // From here on the shorter count applies: reads stay inside the file, and a free-slot link
      // or an index entry that points beyond it is reported as out of range instead of indexing
      // past the vectors.
      slots = std::int32_t(onDisk);
    }
    Report.RecordSlots = slots;
    RecordSlots = slots;
    // The vectors are indexed directly by record number, which starts at 1, so each has one more
    // entry than there are slots and entry 0 stays unused.
    States.assign(std::size_t(slots) + 1, storage::SlotLive);
    Links.assign(std::size_t(slots) + 1, 0);
    DeletedKeys.assign((std::size_t(slots) + 1) * kDeletedKeySize, 0);
    for (TIndexState& index : Indexes)
      if (IsUserIndex(index)) index.Hashes.assign(std::size_t(slots) + 1, 0);
    std::vector<const storage::TFieldDescriptor*> blobFields;
    for (const auto& field : Fields)
      if (field.FieldType == storage::fldBlob) blobFields.push_back(&field);

    // Reads about 64 KB at a time: records of 300 bytes are read 218 at once. A record larger than
    // 65536 bytes gives 0 in the division, and the lower bound of 1 keeps the loop moving.
    const std::int32_t perRead = std::max<std::int32_t>(1, std::int32_t(65536 / recordSize));
    std::vector<std::uint8_t> buffer(std::size_t(perRead) * recordSize);
    std::vector<std::uint8_t> key(kMaxKeySize);
    for (std::int32_t start = 1; start <= slots; start += perRead) {
      const std::int32_t count = std::min(perRead, slots - start + 1);
      Data.ReadAt(Data.SlotOffset(start), buffer.data(), std::int64_t(count) * std::int64_t(recordSize));
      for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t recordNo = start + i;
        std::uint8_t* image = buffer.data() + std::size_t(i) * recordSize;
        // Each slot is scrambled on its own, so it is decoded one record at a time and in place.
        // This must come before the state byte is read, since everything below works on the plain
        // image.
        if (Data.IsEncrypted()) storage::DescrambleBuffer(image, recordSize, storage::DataSeeds);
        const std::uint8_t state = image[storage::RecSlotState];
        States[recordNo] = state == storage::SlotDeleted ? storage::SlotDeleted : storage::SlotLive;
        // The link is stored for live slots too, where the bytes need not be a link. That does no
        // harm, as CheckFreeSlots tests the state before it follows the link of a slot.
        Links[recordNo] = LoadLE<std::int32_t>(image + storage::RecSlotState + 1);
        BuildDeletedKey(image, DeletedKeys.data() + std::size_t(recordNo) * kDeletedKeySize);
        // A deleted slot has now left all that is compared for it. Its fields are not read any
        // further, so a blob reference remaining in its image claims no blocks and its text gives
        // no expected words.
        if (state == storage::SlotDeleted) continue;
        if (state != storage::SlotLive)
          Add({.Area = TCheckArea::caRecords,
               .RecordNo = recordNo,
               .Text = fmt::format("slot state byte is {}, neither live (0) nor deleted (1); read as live", state)});
        ++Report.LiveRecords;
        for (TIndexState& index : Indexes) {
          if (!IsUserIndex(index)) continue;
          index.Keys->BuildKey(image, key.data());
          index.Hashes[recordNo] = KeyHash(key.data(), index.Keys->KeySize());
        }
        // Holds the memos of one record only. CheckBlobChain fills it for this record and
        // NoteWords reads it back right after; without clearing, a record whose memo is NULL would
        // be given the text of the record before.
        MemoTexts.clear();
        for (const storage::TFieldDescriptor* field : blobFields)
          CheckBlobChain(recordNo, *field, std::span<const std::uint8_t>(image, recordSize));
        if (Words) NoteWords(recordNo, image);
      }
    }
  }

  // Follows the chain from the header and stops at the first bad link. The marks in onChain let
  // each slot be passed once at most, so a loop ends at the first slot met again.
  void CheckFreeSlots() {
    const auto add = [&](std::int32_t record, std::string text) {
      Add({.Area = TCheckArea::caFreeSlots, .RecordNo = record, .Text = std::move(text)});
    };
    std::vector<bool> onChain(std::size_t(RecordSlots) + 1, false);
    std::int32_t from = 0;  // the slot whose link is followed; 0 for the header
    for (std::int32_t slot = Data.Header().FirstFreeRecord; slot != 0;) {
      const std::string source = from == 0 ? "the header's first free slot" : fmt::format("the link of slot {}", from);
      if (slot < 0 || slot > RecordSlots) {
        // The finding names the slot that holds the bad link, since the target does not exist. For
        // the header's own link that is 0, which is shown as no record.
        add(from, fmt::format("{} is {}, outside the {} record slots", source, slot, RecordSlots));
        break;
      }
      if (onChain[slot]) {
        add(slot, fmt::format("{} leads back to slot {}: the chain loops", source, slot));
        break;
      }
      if (States[slot] != storage::SlotDeleted) {
        add(slot, fmt::format("{} leads to a live record", source));
        break;
      }
      onChain[slot] = true;
      from = slot;
      slot = Links[slot];
    }
    // Without a primary index deleted slots are not chained for reuse.
    if (!Table.HasPrimaryIndex()) return;
    // Slots behind a broken link count as off the chain as well. If the chain runs 5, 9, 12 and
    // slot 9 is live, the walk stops there, and the deleted slot 12 gets a finding of its own.
    for (std::int32_t slot = 1; slot <= RecordSlots; ++slot)
      if (States[slot] == storage::SlotDeleted && !onChain[slot])
        add(slot, "deleted slot is not on the free-slot chain; it will never be reused");
  }

  // --- Blobs ----------------------------------------------------------------------------------

  bool ReadBlock(std::int32_t blockNo, storage::TBlock& block) {
    // The caller has to check the number against LastBlock first. A short read returns false and
    // leaves `block` as it was, so its old contents must not be used after a failure.
    const std::int64_t offset = storage::BlockOffset(blockNo, Blob.BlockSize);
    BlockBytes.resize(Blob.BlockSize);
    if (Blob.ReadAt(offset, BlockBytes.data(), Blob.BlockSize, true) != std::int64_t(Blob.BlockSize)) return false;
    block.Load(BlockBytes.data(), Blob.IsEncrypted());
    block.BlockNo = blockNo;
    return true;
  }

  //! The last block both the header and the file have.
  std::int32_t LastBlock() const { return std::int32_t(BlockOwners.size()) - 1; }
  //! The last page both the header and the file have.
  std::uint32_t LastPage() const { return std::uint32_t(PageOwners.size()) - 1; }

  // The owner must not be 0: the mark is used as an index after subtracting FirstChainId, and 0
  // would wrap around. Mark 2 is the first chain, Chains[0].
  std::string HolderOf(std::uint32_t owner) const {
    if (owner == BlockFree) return "the free-block chain";
    const TChainOwner& chain = Chains[owner - FirstChainId];
    return fmt::format("the blob of record {} field {}", chain.RecordNo, chain.FieldName);
  }

  // Sizes BlockOwners, which LastBlock depends on, and marks the free blocks before any record
  // claims blocks. If the blob file is not open this does not run; CheckBlobChain then returns
  // before it touches the marks.
  void CheckFreeBlocks() {
    const std::int64_t inFile =
        std::max<std::int64_t>((Blob.GetSize() - std::int64_t(storage::BlobHeaderSize)) / Blob.BlockSize, 0);
    const std::int64_t counted = std::max(Blob.LastBlockNo(), 0);
    if (counted > inFile)
      Add({.Area = TCheckArea::caFiles,
           .Text = fmt::format("the blob file header counts {} blocks, the file holds {}", counted, inFile)});
    // Block numbers start at 1 and entry 0 is unused. A header that counts 12 blocks in a file
    // with room for 10 gives 11 entries, so links to blocks 11 and 12 are refused as out of range.
    BlockOwners.assign(std::size_t(std::min(counted, inFile)) + 1, 0);
    storage::TBlock block(&Blob, Blob.DataSize());
    const auto add = [&](std::int32_t blockNo, std::string text) {
      Add({.Area = TCheckArea::caFreeBlocks, .BlockNo = blockNo, .Text = std::move(text)});
    };
    std::int32_t from = 0;
    for (std::int32_t blockNo = Blob.FirstFreeBlock; blockNo != 0;) {
      const std::string source = from == 0 ? "the header's first free block" : fmt::format("the link of block {}", from);
      if (blockNo < 0 || blockNo > LastBlock()) {
        add(from, fmt::format("{} is {}, outside the {} blocks of the file", source, blockNo, LastBlock()));
        break;
      }
      // The only marks set so far are those of this walk, so a marked block here means a loop and
      // no other holder has to be named.
      if (BlockOwners[blockNo] != 0) {
        add(blockNo, fmt::format("{} leads back to block {}: the chain loops", source, blockNo));
        break;
      }
      if (!ReadBlock(blockNo, block)) {
        add(blockNo, "the block lies past the end of the blob file");
        break;
      }
      BlockOwners[blockNo] = BlockFree;
      from = blockNo;
      blockNo = block.NextBlock();
    }
  }

  // Walks one blob from the record's reference. A link out of range, a block with another owner, a
  // failed read or a foreign stamp ends the walk, as what follows could not be trusted to belong
  // to the blob. A wrong back link or an excessive byte count is reported and the walk goes on.
  void CheckBlobChain(std::int32_t recordNo, const storage::TFieldDescriptor& field, std::span<const std::uint8_t> image) {
    const std::optional<storage::TBlobReference> reference = storage::GetBlobReference(image, field);
    if (!reference || reference->FirstBlock == 0) return;
    const auto add = [&](std::int32_t blockNo, std::string text) {
      Add({.Area = TCheckArea::caBlobChain, .RecordNo = recordNo, .FieldNo = field.FieldNo,
           .FieldName = field.FieldName, .BlockNo = blockNo, .Text = std::move(text)});
    };
    if (!Blob.IsOpen) {
      add(0, "the record refers to a blob but the table has no blob file open");
      return;
    }
    // Taken before the push, so the id matches the position of the new entry: the first chain gets
    // 0 + 2 = 2 and becomes Chains[0].
    const std::uint32_t chainId = std::uint32_t(Chains.size()) + FirstChainId;
    Chains.push_back({recordNo, field.FieldNo, field.FieldName});
    ++Report.BlobChains;
    // A memo's words are compared with the text index: its text is kept, unless the chain
    // turns out broken (its entries are then not compared).
    const bool collect = Words && field.SubType == storage::fldstMemo;
    std::string* text = nullptr;
    if (collect) {
      text = &MemoTexts[field.FieldNo];
      text->clear();
    }
    // Runs on each way out of the walk. Unless Done was set, it drops the partial text, so that no
    // words are expected from it, and notes the memo in UnreadMemos, so that CheckWordEntry passes
    // over its index entries. Without the second part, each of those entries would be reported as
    // a word the record lacks.
    struct TDropOnFailure {
      TTableChecker& Checker;
      std::int32_t RecordNo;
      std::uint16_t FieldNo;
      bool Done = false;
      ~TDropOnFailure() {
        if (Done) return;
        Checker.MemoTexts.erase(FieldNo);
        Checker.UnreadMemos.insert({RecordNo, FieldNo});
      }
    } drop{*this, recordNo, field.FieldNo};
    // There is no text to drop for a field that is not collected, so the guard is switched off at
    // once and the field stays out of UnreadMemos.
    if (!collect) drop.Done = true;

    storage::TBlock block(&Blob, Blob.DataSize());
    std::int64_t length = 0;
    std::int64_t held = 0;
    std::int32_t previous = 0;
    for (std::int32_t blockNo = std::int32_t(reference->FirstBlock); blockNo != 0;) {
      const std::string source =
          previous == 0 ? "the record's first block" : fmt::format("the next link of block {}", previous);
      if (blockNo < 0 || blockNo > LastBlock()) {
        add(previous, fmt::format("{} is {}, outside the {} blocks of the file", source, blockNo, LastBlock()));
        return;
      }
      // The chain's own id on a block means that the chain has come back to itself. Any other mark
      // belongs to the free chain or to a blob walked earlier, which the finding names.
      if (const std::uint32_t owner = BlockOwners[blockNo]; owner != 0) {
        add(blockNo, owner == chainId ? fmt::format("{} leads back into the chain: it loops", source)
                                      : fmt::format("the block also belongs to {}", HolderOf(owner)));
        return;
      }
      if (!ReadBlock(blockNo, block)) {
        add(blockNo, "the block lies past the end of the blob file");
        return;
      }
      BlockOwners[blockNo] = chainId;
      ++Report.BlobBlocks;
      if (block.BlobStamp() != reference->Stamp) {
        add(blockNo, fmt::format("the block carries stamp {}, the record's blob has stamp {}", block.BlobStamp(),
                                 reference->Stamp));
        return;
      }
      if (block.PrevBlock() != previous)
        add(blockNo, fmt::format("the previous link is {}, the block before is {}", block.PrevBlock(), previous));
      if (block.UsedBytes() > block.DataSize())
        add(blockNo, fmt::format("the block claims {} data bytes, it holds at most {}", block.UsedBytes(),
                                 block.DataSize()));
      // The length of the whole blob is taken from its first block only, the one with no block
      // before it. The values in later blocks are not compared.
      if (previous == 0) length = block.BlobLength();
      // A block may claim more than it can hold. Capping the count keeps the append below from
      // reading past the block's data: a claim of 300 bytes in a block of 100 adds 100.
      const std::int64_t used = std::min<std::int64_t>(block.UsedBytes(), std::int64_t(block.DataSize()));
      if (collect) text->append(reinterpret_cast<const char*>(block.Data()), std::size_t(used));
      held += used;
      previous = blockNo;
      blockNo = block.NextBlock();
    }
    // The bytes found must equal the stated length exactly: blocks using 500, 500 and 120 bytes
    // fit a length of 1120. Only then is the memo's text kept. A wrong back link alone does not
    // discard it, because the text itself is still complete.
    if (length < 0)
      add(std::int32_t(reference->FirstBlock), fmt::format("the first block gives a negative length {}", length));
    else if (held != length)
      add(std::int32_t(reference->FirstBlock),
          fmt::format("the chain holds {} bytes, its first block gives the blob {}", held, length));
    else
      drop.Done = true;
  }

  // --- Index trees ----------------------------------------------------------------------------

  // One walk over one tree; a page object per level keeps a branch while its children are read.
  struct TWalk {
    TIndexState& Index;
    TPageFormat Format;
    std::vector<std::unique_ptr<TPage>> Levels{};
    std::vector<std::vector<std::uint8_t>> FirstKeys{};  // first key of the page last read per level
    // The page met last on a level and where its next link leads. The next page on that level is
    // compared with it; a Page of 0 means that the level has not been reached yet.
    struct TLevelEnd {
      std::uint32_t Page = 0;
      std::uint32_t Next = 0;
    };
    std::array<TLevelEnd, MaxTreeDepth + 2> LastOfLevel{};
    // Stays 0 until the first leaf is met, whose level then becomes the one the other leaves are
    // measured against.
    std::uint32_t LeafDepth = 0;
    std::uint32_t Depth = 0;
    // Carried from one leaf to the next, so the order is also checked between the last entry of a
    // page and the first entry of the page after it.
    std::vector<std::uint8_t> PreviousKey{};
    bool HavePrevious = false;
    //! Part of the tree could not be read: its records' missing entries are summed up.
    bool Incomplete = false;
    // By record number: whether an entry for the record was met. The text index does not use it,
    // as a record may have many words there.
    std::vector<bool> Seen{};
  };

  std::string OwnerText(TPageOwner owner) const {
    const std::string name = SlotName(owner.Slot, Index.GetIndexDescriptor(owner.Slot));
    switch (owner.Holder) {
      case phTree: return fmt::format("the tree of index {}", name);
      case phFreeList: return fmt::format("the free-page list of {}", name);
      case phAuxiliary: return fmt::format("the auxiliary chain of {}", name);
      default: return "nothing";
    }
  }

  //! Reads page `number` as the index's page; false when the file ends before it does.
  bool ReadPageBytes(std::uint32_t number) {
    // Fills the one shared buffer, so the bytes are valid only until the next call. VisitPage
    // therefore decodes a page into its level's own object before it goes down to the children.
    // The page number is widened first, because the offset can exceed 32 bits.
    if (Index.ReadAt(std::int64_t(number) * PageSize, PageBytes.data(), PageSize, true) != std::int64_t(PageSize))
      return false;
    if (Data.IsEncrypted()) storage::DescrambleBuffer(PageBytes.data(), PageSize, storage::DataSeeds);
    return true;
  }

  // Walks the tree from its root, then looks for what the walk alone cannot show: a level whose
  // last page links on, and records that no entry pointed at.
  void CheckIndex(TIndexState& index) {
    ++Report.IndexesChecked;
    const std::size_t k = index.Keys->KeySize();
    TWalk walk{.Index = index,
               .Format = {.KeySize = index.Descriptor.KeySize(),
                          .Unique = index.Descriptor.Unique(),
                          .Compression = index.Descriptor.Compression(),
                          .BranchCounts = index.Slot != TextSlot}};
    walk.PreviousKey.assign(k, 0);
    walk.Seen.assign(std::size_t(RecordSlots) + 1, false);
    // The key size in the descriptor must equal the one computed from the fields. Key copies and
    // comparisons below use the computed size on pages decoded with the stored one, so a mismatch
    // would read across entries.
    if (!walk.Format.IsValid() || walk.Format.KeySize != k) {
      AddIndexFinding(index, 0, 0,
                      fmt::format("key size {} or compression {} cannot be read", walk.Format.KeySize,
                                  walk.Format.Compression));
      return;
    }
    const std::uint32_t root = index.Descriptor.RootPage();
    // A root of 0 is a tree without pages. Nothing is walked then, and each live record is
    // reported below as having no entry.
    if (root != 0) {
      VisitPage(walk, root, 1);
      // VisitPage can test a next link only when another page follows on the same level. The final
      // link of each level is left over and has to be 0.
      for (std::uint32_t depth = 1; depth <= walk.Depth; ++depth) {
        const auto& end = walk.LastOfLevel[depth];
        if (end.Page != 0 && end.Next != 0)
          AddIndexFinding(index, end.Page, 0,
                          fmt::format("the last page of level {} links on to page {}", depth, end.Next));
      }
    }
    // Every live record (every slot, for Sys Deleted) must have been met.
    if (index.Slot == TextSlot) {
      ReportMissingWords(index, walk.Incomplete);
      return;
    }
    std::uint64_t missing = 0;
    for (std::int32_t record = 1; record <= RecordSlots; ++record) {
      // The deleted index holds an entry for every slot, live or deleted; the user indexes hold
      // entries for live records only.
      const bool wanted = index.Slot == DeletedSlot || States[record] != storage::SlotDeleted;
      if (!wanted || walk.Seen[record]) continue;
      // After an unreadable page, any number of records may lack an entry for that one reason.
      // They are summed up so that they do not crowd other findings out of the limited report.
      if (walk.Incomplete)
        ++missing;
      else
        AddIndexFinding(index, 0, record,
                        index.Slot == DeletedSlot ? "the record slot has no entry" : "the live record has no entry");
    }
    if (missing > 0)
      AddIndexFinding(index, 0, 0,
                      fmt::format("{} records have no entry in the part of the tree that could be read", missing));
  }

  // Levels grow on demand and hold pointers, so a page object keeps its address when deeper levels
  // are added. VisitPage relies on this: its reference to a branch has to survive the recursion.
  // Depth starts at 1, which leaves level 0 unused.
  TPage& LevelPage(TWalk& walk, std::uint32_t depth) {
    while (walk.Levels.size() <= depth) {
      walk.Levels.push_back(std::make_unique<TPage>());
      walk.Levels.back()->SetFormat(walk.Format);
      walk.FirstKeys.emplace_back(walk.Format.KeySize, 0);
    }
    return *walk.Levels[depth];
  }

  //! The leaf entries below page `number`, or nullopt when part of the subtree is unreadable.
  std::optional<std::uint64_t> VisitPage(TWalk& walk, std::uint32_t number, std::uint32_t depth) {
    // Goes depth first and from left to right, so leaves are met in key order and the pages of a
    // level in the order of their links. The returned count lets the parent verify its subtree
    // count. A nullopt travels up to the root, because no ancestor can then know its total.
    TIndexState& index = walk.Index;
    const auto fail = [&](std::uint32_t page, std::string text) -> std::optional<std::uint64_t> {
      AddIndexFinding(index, page, 0, std::move(text));
      walk.Incomplete = true;
      return std::nullopt;
    };
    // Bounds the recursion as well as the index into LastOfLevel.
    if (depth > MaxTreeDepth) return fail(number, "the tree is deeper than 64 levels");
    if (number == 0 || number >= PageOwners.size())
      return fail(number, fmt::format("the page number lies outside the {} pages of the file", LastPage()));
    // Tested and marked before the page is read, so a branch that points back to an ancestor is
    // refused here and cannot lead to endless recursion.
    if (PageOwners[number].Holder != phNone)
      return fail(number, fmt::format("the page is reached again: it already belongs to {}",
                                      OwnerText(PageOwners[number])));
    PageOwners[number] = {phTree, index.Slot};
    if (!ReadPageBytes(number)) return fail(number, "the page lies past the end of the index file");
    TPage& page = LevelPage(walk, depth);
    if (!page.Decode(PageBytes.data()))
      return fail(number, fmt::format("the page does not decode as a page of this index (type {}, {} entries)",
                                      PageBytes[PageTypeOffset], LoadLE<std::int16_t>(PageBytes.data() + PageEntryCountOffset)));
    if (page.IsData()) return fail(number, "a data page stands in the tree");
    ++Report.IndexPages;
    walk.Depth = std::max(walk.Depth, depth);

    const bool rootType = page.PageType == ptRootBranch || page.PageType == ptRootLeaf;
    if (depth == 1 && !rootType)
      AddIndexFinding(index, number, 0, fmt::format("the root page has type {}, not a root type", page.PageType));
    if (depth > 1 && rootType)
      AddIndexFinding(index, number, 0, fmt::format("a page below the root has the root type {}", page.PageType));

    // Both directions of the sibling links are tested against the page last accepted on this
    // level. An unreadable page shows up here too: with pages 4, 7 and 9 and 7 not decodable, page
    // 9 links back to 7 while 4 was the page before, and 4 links on to 7 instead of 9.
    auto& before = walk.LastOfLevel[depth];
    if (page.PrevPage != before.Page)
      AddIndexFinding(index, number, 0,
                      fmt::format("the previous link is {}, the page before on level {} is {}", page.PrevPage, depth,
                                  before.Page));
    if (before.Page != 0 && before.Next != number)
      AddIndexFinding(index, before.Page, 0,
                      fmt::format("the next link is {}, the page after on level {} is {}", before.Next, depth, number));
    before = {number, page.NextPage};

    const std::uint32_t count = std::uint32_t(page.EntryCount);
    const std::size_t k = walk.Format.KeySize;
    // Only a root leaf may be empty, which is how an empty tree looks. Returning here leaves the
    // level's first key stale, and the parent skips its separator comparison when a child counts 0
    // entries.
    if (count == 0) {
      if (depth > 1 || page.IsBranch()) AddIndexFinding(index, number, 0, "the page has no entries");
      return 0;
    }
    std::memcpy(walk.FirstKeys[depth].data(), page.Key(0), k);

    if (page.IsLeaf()) {
      if (walk.LeafDepth == 0) walk.LeafDepth = depth;
      if (depth != walk.LeafDepth)
        AddIndexFinding(index, number, 0,
                        fmt::format("the leaf is on level {}, other leaves are on level {}", depth, walk.LeafDepth));
      for (std::uint32_t i = 0; i < count; ++i) {
        if (walk.HavePrevious) {
          const int order = index.Keys->CompareKeys(walk.PreviousKey.data(), page.Key(i), k);
          if (order > 0)
            AddIndexFinding(index, number, std::int32_t(page.Pointer(i)),
                            fmt::format("entry {} is out of order: its key sorts before the entry before it", i));
          else if (order == 0 && index.Descriptor.Unique() && IsUserIndex(index))
            AddIndexFinding(index, number, std::int32_t(page.Pointer(i)),
                            fmt::format("entry {} repeats the key before it in a unique index", i));
        }
        // The key is taken over even when it was out of order, so one misplaced key does not
        // condemn those after it: keys 10, 50, 20, 30 give a single finding, at 20.
        std::memcpy(walk.PreviousKey.data(), page.Key(i), k);
        walk.HavePrevious = true;
        CheckEntry(walk, number, page.Key(i), page.Pointer(i));
      }
      Report.IndexEntries += count;
      return count;
    }

    std::uint64_t total = 0;
    // An unreadable child makes the total unknown, but its siblings are still visited, so their
    // pages are claimed and their entries checked.
    bool known = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The page object of this level stays ours while the children use the levels below.
      const std::optional<std::uint64_t> below = VisitPage(walk, page.Pointer(i), depth + 1);
      if (!below) {
        known = false;
        continue;
      }
      // The visit just made left the child's first key one level down. It must be compared before
      // the next child is visited, which overwrites it. Bytes are compared, not collation order,
      // since the separator is meant to be a copy.
      if (*below > 0 && std::memcmp(walk.FirstKeys[depth + 1].data(), page.Key(i), k) != 0)
        AddIndexFinding(index, number, 0,
                        fmt::format("the separator of entry {} differs from the first key of page {}", i,
                                    page.Pointer(i)));
      if (walk.Format.BranchCounts && page.SubtreeCount(i) != *below)
        AddIndexFinding(index, number, 0,
                        fmt::format("the subtree count of entry {} is {}, page {} holds {} entries below it", i,
                                    page.SubtreeCount(i), page.Pointer(i), *below));
      total += *below;
    }
    if (!known) return std::nullopt;
    return total;
  }

  // Compares one leaf entry with what ReadRecords kept for the record it points at, and marks that
  // record as met.
  void CheckEntry(TWalk& walk, std::uint32_t pageNo, const std::uint8_t* key, std::uint32_t pointer) {
    TIndexState& index = walk.Index;
    const std::int32_t record = std::int32_t(pointer);
    // Checked before the pointer is used as an index. The comparison is unsigned, so a value that
    // would be negative as a record number, such as 0xFFFFFFFF, is refused as too large.
    if (pointer == 0 || pointer > std::uint32_t(RecordSlots)) {
      AddIndexFinding(index, pageNo, record,
                      fmt::format("an entry points past the {} record slots of the data file", RecordSlots));
      return;
    }
    if (index.Slot == DeletedSlot) {
      if (std::memcmp(key, DeletedKeys.data() + std::size_t(record) * kDeletedKeySize, kDeletedKeySize) != 0)
        AddIndexFinding(index, pageNo, record,
                        key[kDeletedKeyFlagOffset] != DeletedKeys[std::size_t(record) * kDeletedKeySize]
                            ? "the entry's deleted flag differs from the slot's state"
                            : "the entry's auto-increment value differs from the slot's");
    } else if (States[record] == storage::SlotDeleted) {
      AddIndexFinding(index, pageNo, record, "an entry points at a deleted record");
      return;
    } else if (IsUserIndex(index) && KeyHash(key, index.Keys->KeySize()) != index.Hashes[record]) {
      AddIndexFinding(index, pageNo, record, "the entry's key differs from the key of the record it points at");
    }
    if (index.Slot == TextSlot) {  // one entry per word of the record
      if (Words) CheckWordEntry(index, pageNo, key, pointer);
      return;
    }
    // An entry with a wrong key or flag also gets this far and counts as the record's entry. The
    // record is therefore not reported a second time as having none.
    if (walk.Seen[record])
      AddIndexFinding(index, pageNo, record, "the record has a second entry");
    walk.Seen[record] = true;
  }

  // --- Words of the text index -----------------------------------------------------------------

  // One entry the text index should hold: a word of a record's field. Kept small, as a table
  // has one per word of every record.
  static constexpr std::uint32_t MaxWordIds = 1u << 27;
  // The bit fields of 27, 4 and 1 bits share one 32-bit word, so an entry takes 8 + 4 + 4 = 16
  // bytes. Hash and RecordNo decide a match; Word and Field serve only to name the word in a
  // report.
  struct TExpectedWord {
    std::uint64_t Hash = 0;  // of the key and the record number
    std::int32_t RecordNo = 0;
    std::uint32_t Word : 27 = 0;   // into WordTexts
    std::uint32_t Field : 4 = 0;   // into WordFields
    std::uint32_t Seen : 1 = 0;
  };
  static_assert(sizeof(TExpectedWord) == 16);

  // Hashes the key together with the record number, so that the same word in two records gives two
  // different entries. The number is copied in the machine's byte order, which is enough because
  // the hash stays in memory.
  static std::uint64_t EntryHash(const std::uint8_t* key, std::uint32_t pointer) {
    std::array<std::uint8_t, kTextKeySize + 4> entry;
    std::memcpy(entry.data(), key, kTextKeySize);
    std::memcpy(entry.data() + kTextKeySize, &pointer, 4);
    return KeyHash(entry.data(), entry.size());
  }

  // Sets up the rebuilding of words from records. `Words` is the switch for the whole comparison:
  // when there are no fields or the settings cannot be read it stays null, and the later steps
  // check the structure of the text index only.
  void PrepareWords(const TIndexDescriptor& text, TLanguageId language, TSortId sort) {
    if (text.FieldCount() == 0) return;
    const TTextSettings* settings = nullptr;
    try {
      settings = &Index.TextSettings(language, sort);
    } catch (const EKORVELEngineError& error) {
      Add({.Area = TCheckArea::caAuxiliary, .Slot = TextSlot, .IndexName = TextIndexName,
           .Text = fmt::format("the text-index settings cannot be read ({}); the words are not compared", error.what())});
      return;
    }
    // The builder asks for its settings through a callback that returns a reference. The checker's
    // own copy keeps that reference valid for the whole run.
    TextSettings = std::make_unique<TTextSettings>(*settings);
    WordFields = TextIndexFields(text, Fields.size());
    WordKeys = std::make_unique<TKeys>(MakeKeyLayout(TextSlot, text, Fields), language, sort);
    Words = std::make_unique<TTextKeyBuilder>(
        [this]() -> const TTextSettings& { return *TextSettings; }, Fields, text,
        [this](const storage::TFieldDescriptor& field, const std::uint8_t*, std::string& value) {
          // Supplies the memo text that CheckBlobChain has just collected, so the blob is not read
          // twice. It returns false for a memo without text in the map, such as a NULL one or one
          // whose chain turned out broken.
          const auto found = MemoTexts.find(field.FieldNo);
          if (found == MemoTexts.end()) return false;
          value = found->second;
          return true;
        });
  }

  // Records one expected entry for each key the builder makes from this record; RecordKeys and
  // RecordWords run in parallel. Must follow the blob checks of the same record, which supply the
  // memo texts. The text of a word is stored once: "cat" in records 3 and 8 gives two expected
  // entries that share one text.
  void NoteWords(std::int32_t recordNo, const std::uint8_t* image) {
    Words->TextKeys(image, *WordKeys, RecordKeys, &RecordWords);
    for (std::size_t i = 0; i < RecordKeys.size(); ++i) {
      const std::string& word = RecordWords[i].Word;
      auto [at, added] = WordIds.try_emplace(word, std::uint32_t(WordTexts.size()));
      if (added) WordTexts.push_back(word);
      const auto field = std::find(WordFields.begin(), WordFields.end(), RecordWords[i].FieldNo);
      TExpectedWord expected;
      expected.Hash = EntryHash(RecordKeys[i].data(), std::uint32_t(recordNo));
      expected.RecordNo = recordNo;
      // Beyond 2^27 distinct words a report could name the wrong one; the comparison holds.
      expected.Word = std::min(at->second, MaxWordIds - 1);
      expected.Field = std::uint32_t(field - WordFields.begin()) & 15u;
      Expected.push_back(expected);
    }
  }

  //! The words of the text index's entry, for reports.
  static std::string EntryWord(const std::uint8_t* key) {
    // The word may fill its field completely, with no zero at the end. Bounding the length keeps
    // the read inside the key.
    const char* word = reinterpret_cast<const char*>(key + kTextKeyWordOffset);
    return std::string(word, strnlen(word, kTextKeyWordSize));
  }

  void CheckWordEntry(const TIndexState& index, std::uint32_t pageNo, const std::uint8_t* key, std::uint32_t pointer) {
    // Sorted when the first entry arrives, by which time ReadRecords has added every expected
    // word. Adding more afterwards would break the binary search below.
    if (!ExpectedSorted) {
      std::sort(Expected.begin(), Expected.end(),
                [](const TExpectedWord& a, const TExpectedWord& b) { return a.Hash < b.Hash; });
      ExpectedSorted = true;
    }
    const std::uint64_t hash = EntryHash(key, pointer);
    auto it = std::lower_bound(Expected.begin(), Expected.end(), hash,
                               [](const TExpectedWord& word, std::uint64_t h) { return word.Hash < h; });
    // The field number is stored with its high byte first: bytes 1 and 2 give 258.
    const std::uint16_t fieldNo = std::uint16_t(key[kTextKeyFieldOffset] << 8 | key[kTextKeyFieldOffset + 1]);
    if (UnreadMemos.count({std::int32_t(pointer), fieldNo})) return;
    // Different entries can share a hash and then stand next to each other, so all of them are
    // tried and the record number must match as well. A match is marked as seen, which both
    // reveals a second entry for the same word and keeps ReportMissingWords from listing it.
    for (; it != Expected.end() && it->Hash == hash; ++it) {
      if (it->RecordNo != std::int32_t(pointer)) continue;
      if (it->Seen)
        AddIndexFinding(index, pageNo, std::int32_t(pointer),
                        fmt::format("the word \"{}\" of field {} has a second entry", EntryWord(key), fieldNo));
      it->Seen = true;
      return;
    }
    AddIndexFinding(index, pageNo, std::int32_t(pointer),
                    fmt::format("an entry holds the word \"{}\" of field {}, which the record's text does not have",
                                EntryWord(key), fieldNo));
  }

  // Whatever the walk has not marked has no entry in the index. Without a tree no word is marked,
  // so each one is reported as missing.
  void ReportMissingWords(const TIndexState& index, bool incomplete) {
    if (!Words) return;
    std::uint64_t missing = 0;
    for (const TExpectedWord& word : Expected) {
      if (word.Seen) continue;
      if (incomplete) {
        ++missing;
        continue;
      }
      // WordFields holds field numbers, which start at 1, so field 3 is Fields[2].
      const storage::TFieldDescriptor& field = Fields[WordFields[word.Field] - 1];
      AddIndexFinding(index, 0, word.RecordNo,
                      fmt::format("the word \"{}\" of field {} has no entry", WordTexts[word.Word], field.FieldName));
    }
    if (missing > 0)
      AddIndexFinding(index, 0, 0,
                      fmt::format("{} words of the records have no entry in the part of the tree that could be read",
                                  missing));
  }

  // --- Free-page lists and auxiliary chains ---------------------------------------------------

  //! Follows a chain of pages by their next links; `holder` marks them.
  void CheckPageChain(std::uint8_t slot, std::uint32_t head, TPageHolder holder) {
    // Used for free-page lists and auxiliary chains alike. Pages already claimed by a tree, or by
    // a list followed earlier, end the walk, and the finding names that holder.
    if (head == 0) return;
    const TIndexDescriptor descriptor = Index.GetIndexDescriptor(slot);
    const std::string name = SlotName(slot, descriptor);
    const TCheckArea area = holder == phFreeList ? TCheckArea::caFreePages : TCheckArea::caAuxiliary;
    const auto add = [&](std::uint32_t page, std::string text) {
      Add({.Area = area, .Slot = slot, .IndexName = name, .PageNo = page, .Text = std::move(text)});
    };
    std::uint32_t from = 0;
    for (std::uint32_t number = head; number != 0;) {
      const std::string source = from == 0 ? "the descriptor's first page" : fmt::format("the next link of page {}", from);
      if (number >= PageOwners.size()) {
        add(from, fmt::format("{} is {}, outside the {} pages of the file", source, number, LastPage()));
        return;
      }
      const TPageOwner owner = PageOwners[number];
      // The same kind of holder in the same slot can only be this very list, so it loops. The list
      // of another slot has the same kind but a different slot and falls through to the next test.
      if (owner.Holder == holder && owner.Slot == slot) {
        add(number, fmt::format("{} leads back to page {}: the list loops", source, number));
        return;
      }
      if (owner.Holder != phNone) {
        add(number, fmt::format("the page also belongs to {}", OwnerText(owner)));
        return;
      }
      PageOwners[number] = {holder, slot};
      if (!ReadPageBytes(number)) {
        add(number, "the page lies past the end of the index file");
        return;
      }
      // Only header fields are read, straight from the raw bytes. The page is not decoded, so no
      // key format is needed for a page that holds no index entries.
      const std::uint8_t type = PageBytes[PageTypeOffset];
      const std::int16_t entries = LoadLE<std::int16_t>(PageBytes.data() + PageEntryCountOffset);
      if (holder == phFreeList && entries != 0)
        add(number, fmt::format("a free page claims {} entries", entries));
      if (holder == phAuxiliary && type != ptData)
        add(number, fmt::format("the page has type {}, not a data page", type));
      from = number;
      number = LoadLE<std::uint32_t>(PageBytes.data() + PageNextOffset);
    }
  }

  void CheckFreePages(std::uint8_t slot) { CheckPageChain(slot, Index.GetFreeListHead(slot), phFreeList); }
  void CheckAuxiliaryChain(std::uint8_t slot) { CheckPageChain(slot, Index.GetAuxiliaryPage(slot), phAuxiliary); }

  storage::TDataTable& Table;
  storage::TDataFile& Data;
  TIndexFile& Index;
  storage::TBlobFile& Blob;
  TTableCheckReport& Report;
  const std::vector<storage::TFieldDescriptor>& Fields;

  std::vector<TIndexState> Indexes;
  std::int32_t RecordSlots = 0;
  std::vector<std::uint8_t> States;       // by record number: live or deleted
  std::vector<std::int32_t> Links;        // bytes 1..4 of each slot
  std::vector<std::uint8_t> DeletedKeys;  // the Sys Deleted key of each slot
  std::vector<TPageOwner> PageOwners;     // by page number
  std::vector<std::uint32_t> BlockOwners; // by block number
  std::vector<TChainOwner> Chains;
  std::array<std::uint8_t, PageSize> PageBytes{};
  std::vector<std::uint8_t> BlockBytes;
  // The words of the text index, when it has fields and its settings can be read.
  std::unique_ptr<TTextSettings> TextSettings;
  std::unique_ptr<TKeys> WordKeys;
  std::unique_ptr<TTextKeyBuilder> Words;
  std::unordered_map<std::uint16_t, std::string> MemoTexts;  // of the record being read, by field
  std::set<std::pair<std::int32_t, std::uint16_t>> UnreadMemos;  // broken chains: words not compared
  std::vector<std::vector<std::uint8_t>> RecordKeys;
  std::vector<TTextKeyBuilder::TSourceWord> RecordWords;
  std::unordered_map<std::string, std::uint32_t> WordIds;
  std::vector<std::string> WordTexts;
  std::vector<TExpectedWord> Expected;
  std::vector<std::uint16_t> WordFields;  // the text index's fields, in order
  bool ExpectedSorted = false;
};

// Ends the read when the check leaves, however it leaves.
class TReadLock {
public:
  // If BeginRead throws, the object was never complete and its destructor does not run, so EndRead
  // is not called without a matching begin.
  explicit TReadLock(storage::TDataTable& table) : Table(table) {
    Table.BeginRead();
  }
  // The destructor must not let an exception out: it may run while another one is already on its
  // way, and that would end the program.
  ~TReadLock() {
    try {
      Table.EndRead();
    } catch (...) {
      // The check's own failure, if any, is the one to report.
    }
  }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

private:
  storage::TDataTable& Table;
};

}  // namespace

// Takes a read lock only if the caller holds no lock on the table, and releases only the lock it
// took. The lock outlives the run, so the three files are compared while it is held.
TTableCheckReport CheckOpenTable(storage::TDataTable& table) {
  TTableCheckReport report;
  report.TableName = table.Name;
  const bool held = table.ReadLocked || table.QueryReadLocked || table.WriteLocked;
  std::optional<TReadLock> lock;
  if (!held) lock.emplace(table);
  TTableChecker(table, report).Run();
  return report;
}

// Checks a table by name. Missing files are reported without opening the table, and that report
// then holds nothing else. An error on opening is raised to the caller instead of becoming a
// finding.
TTableCheckReport CheckTable(storage::TDataDirectory& directory, const std::string& tableName) {
  const std::string base = storage::TableBaseName(tableName);
  const std::string dataName = directory.Path() + base + ".DAT";
  // Opening would recreate a missing index file and so lose its definitions: look first.
  const storage::TDataFileHeader header = storage::ReadTableHeaderInfo(dataName);
  TTableCheckReport missing;
  missing.TableName = base;
  const auto lacks = [&](const char* extension, const char* what) {
    const std::string name = directory.Path() + base + extension;
    if (storage::FileList().FileExists(name, false)) return;
    missing.Findings.push_back({.Area = TCheckArea::caFiles, .Text = fmt::format("the {} {} is missing", what, name)});
  };
  lacks(".IDX", "index file");
  // The blob file is required only when the header counts blob fields; a table without them has
  // none to miss.
  if (header.BlobFieldCount > 0) lacks(".BLB", "blob file");
  if (!missing.Findings.empty()) return missing;

  storage::TDataTable* table = nullptr;
  RaiseIfFailed(directory.OpenTable(tableName, {}, table), tableName, directory.DisplayName());
  // Created only after the table has been opened successfully. It closes the table on every way
  // out, including the error for a missing password just below and an exception from the check.
  struct TClose {
    storage::TDataDirectory& Directory;
    storage::TDataTable* Table;
    ~TClose() { Directory.CloseTable(Table, false, false, false); }
  } close{directory, table};
  // Findings can quote words from the records, so an encrypted table is checked only when the
  // session already has its password.
  if (table->IsEncrypted() && !directory.Session().HasPassword(table->DataFile.GetPassword()))
    RaiseTableError(KORVEL_NOTSUFFTABLERIGHTS, tableName, directory.DisplayName());
  return CheckOpenTable(*table);
}

// Puts the place in front of the text and leaves out numbers that are 0. A finding for index
// "ByName", page 12 and record 7 begins "index ByName: page 12: record 7: "; without a record it
// begins "index ByName: page 12: ".
std::string DescribeFinding(const TCheckFinding& finding) {
  std::string where;
  const auto record = [&] { return finding.RecordNo != 0 ? fmt::format(": record {}", finding.RecordNo) : std::string(); };
  const auto page = [&] { return finding.PageNo != 0 ? fmt::format(": page {}", finding.PageNo) : std::string(); };
  const auto block = [&] { return finding.BlockNo != 0 ? fmt::format(": block {}", finding.BlockNo) : std::string(); };
  switch (finding.Area) {
    case TCheckArea::caFiles: where = "files"; break;
    case TCheckArea::caRecords: where = "records" + record(); break;
    case TCheckArea::caFreeSlots: where = "free-slot chain" + record(); break;
    case TCheckArea::caIndex: where = "index " + finding.IndexName + page() + record(); break;
    case TCheckArea::caRecordCount: where = "record count"; break;
    case TCheckArea::caFreePages: where = "free-page list of " + finding.IndexName + page(); break;
    case TCheckArea::caAuxiliary: where = "auxiliary chain of " + finding.IndexName + page(); break;
    case TCheckArea::caFreeBlocks: where = "free-block chain" + block(); break;
    case TCheckArea::caBlobChain:
      where = fmt::format("blob of record {} field {}", finding.RecordNo, finding.FieldName) + block();
      break;
  }
  return where + ": " + finding.Text;
}

}  // namespace korvel::index
