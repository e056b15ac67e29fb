#include "engine/storage/file_fault_injector.h"

#include <algorithm>

namespace korvel::storage {

TFileFaultInjector::TFileFaultInjector() { SetFileFaultHook(this); }

TFileFaultInjector::~TFileFaultInjector() {
  if (FileFaultHook() == this) SetFileFaultHook(nullptr);
}

void TFileFaultInjector::Arm(const TFaultPlan& plan) {
  std::lock_guard guard(Lock);
  Plan = plan;
  Armed = true;
  Points_ = Faults_ = 0;
}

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

std::int64_t TFileFaultInjector::Admit(const TAbstractFile& /*file*/, TFileOperation operation, std::int64_t position,
                                       std::int64_t length, std::int64_t size) {
  std::lock_guard guard(Lock);
  if (!Armed || (Plan.Operations & OperationBit(operation)) == 0) return length;
  const std::uint64_t point = ++Points_;
  const bool fails = Plan.FailAt != 0 && (point == Plan.FailAt || (Plan.Persistent && point > Plan.FailAt));
  if (fails) {
    ++Faults_;
    if (operation == fopWrite && Plan.ShortWrite && length > 1) return length / 2;
    return -Plan.Error;
  }
  if (operation != fopWrite || Plan.SpaceLeft < 0 || length == 0) return length;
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
