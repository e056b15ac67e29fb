#pragma once
// How every engine failure is reported: a 16-bit code and seven context strings recorded in
// one process-wide state, then raised as EKORVELEngineError whose message is built from them.

#include <array>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/errors/error_codes.h"
#include "platform/core/database_error.h"

namespace korvel {

//! Context slots of an engine error; the same numbering everywhere.
enum TErrorSlot : int {
  esServer = 0,
  esUser = 1,
  esDatabase = 2,
  esTable = 3,
  esField = 4,
  esIndex = 5,
  esDetail = 6,
  esOSError = 7,      // read-only: the OS error as decimal text
  esSocketError = 8,  // read-only: the socket error as decimal text
};

inline constexpr std::size_t MaxContextLength = 255;
inline constexpr std::size_t MaxMessageLength = 254;
inline constexpr const char* EngineErrorPrefix = "KORVEL Engine Error # ";
inline constexpr const char* UnknownErrorText = "An unknown error occurred";

//! What one raise records: the code, the OS and socket errors and the seven context strings.
struct TEngineErrorState {
  TEngineErrorCode Code = 0;
  std::int32_t OSError = 0;
  std::int32_t SocketError = 0;
  std::array<std::string, 7> Context;
};

class EKORVELEngineError : public platform::EDatabaseError {
public:
  //! Builds the exception for `code` from the context of the error raised last.
  explicit EKORVELEngineError(TEngineErrorCode code);
  //! Builds the exception from one raise's own record, without reading the shared state.
  explicit EKORVELEngineError(const TEngineErrorState& state);

  TEngineErrorCode ErrorCode() const { return ErrorCode_; }
  std::int32_t OSErrorCode() const { return OSErrorCode_; }
  std::int32_t SocketErrorCode() const { return SocketErrorCode_; }
  const std::string& ErrorServerName() const { return Context_[esServer]; }
  const std::string& ErrorUserName() const { return Context_[esUser]; }
  const std::string& ErrorDatabaseName() const { return Context_[esDatabase]; }
  const std::string& ErrorTableName() const { return Context_[esTable]; }
  const std::string& ErrorFieldName() const { return Context_[esField]; }
  const std::string& ErrorIndexName() const { return Context_[esIndex]; }
  const std::string& ErrorDetail() const { return Context_[esDetail]; }

private:
  TEngineErrorCode ErrorCode_;
  std::int32_t OSErrorCode_ = 0;
  std::int32_t SocketErrorCode_ = 0;
  std::array<std::string, 7> Context_;
};

//! Records the code with its context (each string cut to 255 characters) and the current
//! OS and socket errors, then throws EKORVELEngineError. Never returns.
[[noreturn]] void RaiseEngineError(TEngineErrorCode code, const std::string& serverName = {},
                                   const std::string& userName = {},
                                   const std::string& databaseName = {},
                                   const std::string& tableName = {},
                                   const std::string& fieldName = {},
                                   const std::string& indexName = {},
                                   const std::string& detail = {});

//! The usual cursor-level raise: database directory and table, optionally field and index.
[[noreturn]] void RaiseTableError(TEngineErrorCode code, const std::string& tableName,
                                  const std::string& databaseName = {},
                                  const std::string& fieldName = {},
                                  const std::string& indexName = {});

//! Throws a new EKORVELEngineError for `code` carrying the context of the last raise.
[[noreturn]] void ReraiseEngineError(TEngineErrorCode code);

//! Raises a status result of the file layer or the registry: 0 returns, a negated code raises
//! its magnitude with the table name.
void RaiseIfFailed(std::int32_t status, const std::string& tableName,
                   const std::string& databaseName = {});

//! The ErrorCode of an engine error; KORVEL_OSUNKNOWN for any other exception.
TEngineErrorCode EngineErrorCodeOf(const std::exception& error);
TEngineErrorCode LastEngineErrorCode();
//! Slot 0..6: the stored string; 7: the OS error, 8: the socket error, in decimal; else "".
std::string EngineErrorContext(int slot);
//! The message text for the code with its placeholders filled, cut to 254 characters.
std::string EngineErrorMessage(TEngineErrorCode code);
//! The code's symbolic name, or "" for an unknown code.
std::string EngineErrorName(TEngineErrorCode code);

//! Lets the remote client report its socket layer's last error with the next raise.
void SetLastSocketError(std::int32_t error);

}  // namespace korvel
