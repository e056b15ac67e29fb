/*
 * Turns an error code and its context into a thrown exception, and keeps a copy of the last raise
 * for later queries. A raise fills a record of its own, stores it in the process-wide state under
 * a lock, then throws an exception built from that record. Reraising and the message query instead
 * combine a given code with the context stored last, whichever thread raised it. Message texts
 * come from a table whose entries name the context slots that fill their placeholders.
 */
#include "engine/errors/engine_error.h"

#include <cerrno>
#include <mutex>

namespace korvel {
#include "engine/errors/error_tables.inc"

namespace {

std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

// Created on first use, so a raise during the static initialization of another source file finds
// it ready. Hold StateLock while using the reference.
TEngineErrorState& State() {
  static TEngineErrorState state;
  return state;
}

// Kept per thread, so a raise reports the socket error of its own thread. Raising does not reset
// it.
thread_local std::int32_t LastSocketError = 0;

const detail::TErrorText* FindText(TEngineErrorCode code) {
  for (const auto& entry : detail::ErrorTexts)
    if (entry.Code == code) return &entry;
  return nullptr;
}

std::string Cut(const std::string& text, std::size_t length) {
  return text.size() > length ? text.substr(0, length) : text;
}

std::string FormatMessage(const TEngineErrorState& state) {
  const detail::TErrorText* entry = FindText(state.Code);
  if (!entry) return UnknownErrorText;
  std::string message;
  int next = 0;
  for (const char* p = entry->Text; *p; ++p) {
    // The n-th %s takes the context slot listed n-th in the entry. With slots esTable and esField,
    // "%s: %s" gives the table name, then the field name. Once the slots are used up, a further %s
    // is copied as it stands, and inserted values are not scanned for placeholders.
    if (p[0] == '%' && p[1] == 's' && next < entry->SlotCount) {
      message += state.Context[entry->Slots[next++]];
      ++p;
    } else {
      message += *p;
    }
  }
  return Cut(message, MaxMessageLength);
}

// One copy under one lock, so that a concurrent raise cannot slip in between the reads.
TEngineErrorState SnapshotFor(TEngineErrorCode code) {
  TEngineErrorState copy;
  {
    std::lock_guard guard(StateLock());
    copy = State();
  }
  // Only the code is replaced; the context and the OS and socket errors stay those of the last
  // raise.
  copy.Code = code;
  return copy;
}

}  // namespace

EKORVELEngineError::EKORVELEngineError(TEngineErrorCode code) : EKORVELEngineError(SnapshotFor(code)) {}

// The length limit applies to the formatted text alone, so the full message with prefix and code
// can be longer.
EKORVELEngineError::EKORVELEngineError(const TEngineErrorState& state)
    : platform::EDatabaseError(EngineErrorPrefix + std::to_string(state.Code) + " " + FormatMessage(state)),
      ErrorCode_(state.Code),
      OSErrorCode_(state.OSError),
      SocketErrorCode_(state.SocketError),
      Context_(state.Context) {}

void RaiseEngineError(TEngineErrorCode code, const std::string& serverName, const std::string& userName,
                      const std::string& databaseName, const std::string& tableName,
                      const std::string& fieldName, const std::string& indexName,
                      const std::string& detail) {
  // Read errno before anything below can change it.
  std::int32_t osError = errno;
  {
    std::lock_guard guard(StateLock());
    State() = TEngineErrorState{};
  }
  TEngineErrorState raised;
  raised.Code = code;
  raised.OSError = osError;
  raised.SocketError = LastSocketError;
  // The order must match TErrorSlot, because the position here becomes the slot number that the
  // text table and the accessors use.
  const std::string* values[] = {&serverName, &userName, &databaseName, &tableName,
                                 &fieldName,  &indexName, &detail};
  for (int slot = 0; slot < 7; ++slot) raised.Context[slot] = Cut(*values[slot], MaxContextLength);
  {
    std::lock_guard guard(StateLock());
    State() = raised;
  }
  // Built from this raise's own record: another thread may already have overwritten the state.
  throw EKORVELEngineError(raised);
}

void RaiseTableError(TEngineErrorCode code, const std::string& tableName, const std::string& databaseName,
                     const std::string& fieldName, const std::string& indexName) {
  RaiseEngineError(code, {}, {}, databaseName, tableName, fieldName, indexName);
}

// Leaves the stored state untouched, so LastEngineErrorCode still returns the code of the earlier
// raise.
void ReraiseEngineError(TEngineErrorCode code) { throw EKORVELEngineError(code); }

void RaiseIfFailed(std::int32_t status, const std::string& tableName, const std::string& databaseName) {
  // Positive values count as success too; a status of -5 raises code 5.
  if (status >= 0) return;
  RaiseTableError(static_cast<TEngineErrorCode>(-status), tableName, databaseName);
}

TEngineErrorCode EngineErrorCodeOf(const std::exception& error) {
  if (auto engineError = dynamic_cast<const EKORVELEngineError*>(&error)) return engineError->ErrorCode();
  return KORVEL_OSUNKNOWN;
}

TEngineErrorCode LastEngineErrorCode() {
  std::lock_guard guard(StateLock());
  return State().Code;
}

std::string EngineErrorContext(int slot) {
  std::lock_guard guard(StateLock());
  const auto& state = State();
  // The range check keeps the two numeric slots, 7 and 8, from indexing the seven-string array;
  // any other number ends in an empty string.
  if (slot >= esServer && slot <= esDetail) return state.Context[slot];
  if (slot == esOSError) return std::to_string(state.OSError);
  if (slot == esSocketError) return std::to_string(state.SocketError);
  return {};
}

std::string EngineErrorMessage(TEngineErrorCode code) { return FormatMessage(SnapshotFor(code)); }

std::string EngineErrorName(TEngineErrorCode code) {
  for (const auto& entry : detail::ErrorNames)
    if (entry.Code == code) return entry.Name;
  return {};
}

void SetLastSocketError(std::int32_t error) { LastSocketError = error; }

}  // namespace korvel
