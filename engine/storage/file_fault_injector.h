#pragma once
// Test-facing: makes the file layer fail on purpose. While armed, every read, write, flush,
// create, open, rename and delete of every file object of the process (disk or memory) is an
// I/O point; the points of the kinds asked for are counted from 1, and the chosen one fails
// with a system error, writes only part of its bytes, or starts a run of failures that lasts
// until the injector is disarmed (a disk gone or full). A byte budget models a full disk: once
// writes have grown files by that many bytes, further growth fails with ENOSPC, the write that
// crosses the limit stopping short at it.
//
// A power loss: at the chosen point the machine goes off. Every disk file loses what was
// written to it since it was last flushed (or, torn, keeps each sector of it or not, as a disk
// that was in the middle of writing back its cache does), and from then on every operation of
// every file fails. Only file contents are modelled: creating, renaming and deleting files
// take effect at once, a file first met while armed counts as flushed as it is then, and a
// file met first under a name it was renamed to likewise.
//
// One injector is installed at a time; it removes itself when destroyed.

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/storage/abstract_file.h"

namespace korvel::storage {

//! A mask of file operations.
inline constexpr std::uint32_t OperationBit(TFileOperation operation) { return 1u << operation; }
inline constexpr std::uint32_t TransferOperations = OperationBit(fopRead) | OperationBit(fopWrite);
inline constexpr std::uint32_t AllFileOperations = (1u << (fopDelete + 1)) - 1;

struct TFaultPlan {
  //! The kinds of operation that count as points (and may fail).
  std::uint32_t Operations = TransferOperations;
  //! The point that fails, from 1; 0: none.
  std::uint64_t FailAt = 0;
  //! Every counted point from FailAt on fails, not only that one.
  bool Persistent = false;
  //! A failing write transfers half its bytes (rounded down) and reports that count, as a
  //! short write does, instead of failing outright; other operations fail as usual.
  bool ShortWrite = false;
  //! The system error a failing point reports.
  int Error = EIO;
  //! Bytes by which writes may still grow files before ENOSPC; below 0: no limit.
  std::int64_t SpaceLeft = -1;
  //! The point FailAt cuts the power instead of failing alone.
  bool PowerLoss = false;
  //! With PowerLoss: what was not flushed is torn, sector by sector, rather than all lost.
  bool TornPowerLoss = false;
  //! Chooses the sectors a torn power loss keeps.
  std::uint32_t Seed = 1;
};

class TFileFaultInjector final : public TFileFaultHook {
public:
  //! Installs itself as the process's fault hook, disarmed.
  TFileFaultInjector();
  ~TFileFaultInjector() override;
  TFileFaultInjector(const TFileFaultInjector&) = delete;
  TFileFaultInjector& operator=(const TFileFaultInjector&) = delete;

  //! Starts counting afresh under `plan`.
  void Arm(const TFaultPlan& plan);
  //! No further faults; the counts stay readable.
  void Disarm();

  //! Counted points since Arm.
  std::uint64_t Points() const;
  //! Points that failed or fell short since Arm, full disk included.
  std::uint64_t Faults() const;

  std::int64_t Admit(const TAbstractFile& file, TFileOperation operation, std::int64_t position, std::int64_t length,
                     std::int64_t size) override;

  //! The power went off since Arm.
  bool PowerLost() const;

private:
  //! What a power loss keeps of each disk file written since its last flush.
  void CutPower();

  mutable std::mutex Lock;
  TFaultPlan Plan;
  bool Armed = false;
  bool PowerOff = false;
  std::uint64_t Points_ = 0;
  std::uint64_t Faults_ = 0;
  //! By path: the content as of the file's last flush (none: it did not exist), and whether it
  //! was written since.
  struct TDurable {
    std::optional<std::string> Content;
    bool Unflushed = false;
  };
  std::map<std::string, TDurable> Durable;
};

}  // namespace korvel::storage
