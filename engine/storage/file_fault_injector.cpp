/*
 * Decides the fate of each file operation before it happens: Admit answers with the number of
 * bytes that may go ahead, or with a negated errno. Under a power-loss plan it also keeps, by
 * path, the content as last flushed, and CutPower rewrites the files from it at the chosen point.
 * Arm, Disarm, Admit and the getters take Lock; CutPower relies on Admit holding it.
 */
#include "engine/storage/file_fault_injector.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "engine/storage/physical_file.h"
#include "engine/values/names.h"

namespace korvel::storage {
namespace {

constexpr std::size_t SectorSize = 512;

// Straight from the disk, past the file layer and its hook.
std::optional<std::string> ReadDisk(const std::string& path) {
  // Going through the file layer here would call Admit again while it holds Lock, which is not
  // recursive.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TFileFaultInjector::TFileFaultInjector() { SetFileFaultHook(this); }

TFileFaultInjector::~TFileFaultInjector() {
  if (FileFaultHook() == this) SetFileFaultHook(nullptr);
}

void TFileFaultInjector::Arm(const TFaultPlan& plan) {
  std::lock_guard guard(Lock);
  Plan = plan;
  Armed = true;
  PowerOff = false;
  Points_ = Faults_ = 0;
  Durable.clear();
}

bool TFileFaultInjector::PowerLost() const {
  std::lock_guard guard(Lock);
  return PowerOff;
}

void TFileFaultInjector::CutPower() {
  // Seeded afresh, and the map goes in path order, so the same seed and files tear the same way.
  std::mt19937 choose(Plan.Seed);
  for (const auto& [path, durable] : Durable) {
    if (!durable.Unflushed) continue;
    std::optional<std::string> now = ReadDisk(path);
    if (!now) continue;  // deleted or renamed since: taken as done
    // A file that did not exist at its snapshot comes back empty, not deleted.
    const std::string before = durable.Content.value_or(std::string());
    std::string kept = before;
    if (Plan.TornPowerLoss) {
      // One draw picks the length, then one per sector picks the source. With 600 old and 1500 new
      // bytes and the new length drawn, an old sector at 512 gives 88 old bytes and 424 zeros.
      kept = choose() % 2 ? *now : before;
      const std::size_t longest = std::max(now->size(), before.size());
      for (std::size_t at = 0; at < kept.size() && at < longest; at += SectorSize) {
        const std::string& from = choose() % 2 ? *now : before;
        for (std::size_t i = at; i < std::min(at + SectorSize, kept.size()); ++i)
          kept[i] = i < from.size() ? from[i] : '\0';
      }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kept;
  }
}

// PowerOff stays set for PowerLost, but Admit tests Armed first and lets operations through again.
void TFileFaultInjector::Disarm() {
  std::lock_guard guard(Lock);
  Armed = false;
}

std::uint64_t TFileFaultInjector::Points() const {
  std::lock_guard guard(Lock);
  return Points_;
}

std::uint64_t TFileFaultInjector::Faults() const {
  std::lock_guard guard(Lock);
  return Faults_;
}

std::int64_t TFileFaultInjector::Admit(const TAbstractFile& file, TFileOperation operation, std::int64_t position,
                                       std::int64_t length, std::int64_t size) {
  std::lock_guard guard(Lock);
  if (!Armed) return length;
  if (PowerOff) return -EIO;
  std::string path;
  if (Plan.PowerLoss && !file.IsInMemory()) {
    path = ResolveDiskPath(TrimBlanks(file.FileName()));
    // Whatever file comes under the name next is met anew.
    if (operation == fopDelete || operation == fopRename) {
      Durable.erase(path);
    } else if (!Durable.contains(path)) {
      Durable[path].Content = ReadDisk(path);
    }
  }
  const bool counted = (Plan.Operations & OperationBit(operation)) != 0;
  const std::uint64_t point = counted ? ++Points_ : 0;
  // Tested before the snapshot is updated, so a flush that is the failing point makes nothing
  // durable.
  if (counted && Plan.PowerLoss && point == Plan.FailAt) {
    ++Faults_;
    CutPower();
    PowerOff = true;
    return -EIO;
  }
  if (!path.empty() && operation != fopDelete && operation != fopRename) {
    TDurable& durable = Durable[path];
    // The operation goes ahead once admitted: a flush makes what the file holds now durable.
    if (operation == fopFlush) durable = {ReadDisk(path), false};
    else if (operation == fopWrite || operation == fopCreate) durable.Unflushed = true;
  }
  if (!counted) return length;
  const bool fails = Plan.FailAt != 0 && !Plan.PowerLoss &&
                     (point == Plan.FailAt || (Plan.Persistent && point > Plan.FailAt));
  if (fails) {
    ++Faults_;
    // A one-byte write would halve to nothing, so it gets the error instead.
    if (operation == fopWrite && Plan.ShortWrite && length > 1) return length / 2;
    return -Plan.Error;
  }
  if (operation != fopWrite || Plan.SpaceLeft < 0 || length == 0) return length;
  // Only growth uses the budget. At size 100, 30 bytes written at 90 grow the file by 20; with 15
  // left, 25 bytes are admitted and the budget drops to 0.
  const std::int64_t growth = std::max<std::int64_t>(0, position + length - size);
  if (growth <= Plan.SpaceLeft) {
    Plan.SpaceLeft -= growth;
    return length;
  }
  // What fits ends where the space does.
  ++Faults_;
  const std::int64_t fits = std::min(size + Plan.SpaceLeft - position, length);
  if (fits <= 0) return -ENOSPC;
  Plan.SpaceLeft = 0;
  return fits;
}

}  // namespace korvel::storage
