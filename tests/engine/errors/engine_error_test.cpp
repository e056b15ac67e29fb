/*
 * Raises engine errors with known context and checks what can be read back: the composed message,
 * the properties of the error object, and the state that the free functions report afterwards.
 * Catch runs a raising call and hands back the error it threw. EngineErrorMessage,
 * EngineErrorContext and ReraiseEngineError are given no context strings and use those left by the
 * last raise, so a test calls them before raising anything else. The remaining tests cover two
 * threads raising at once and the mapping of system error numbers to engine codes.
 */
#include "engine/errors/engine_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "engine/errors/os_error.h"
#include "engine/test_support/engine_error_catch.h"

namespace korvel {
namespace {

using test_support::Catch;

TEST(EngineErrorTest, KeyViolationFillsIndexThenTable) {
  // After the code come server, user, database, table, field, index and detail. The message names
  // the index before the table, so filling placeholders in argument order would swap the two.
  auto error = Catch([] { RaiseEngineError(KORVEL_KEYVIOL, "", "", "", "items", "", "ByName"); });
  EXPECT_STREQ(error.what(),
               "KORVEL Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'items'");
  EXPECT_EQ(error.ErrorCode(), 9729);
  EXPECT_EQ(error.ErrorIndexName(), "ByName");
  EXPECT_EQ(error.ErrorTableName(), "items");
  EXPECT_EQ(error.ErrorServerName(), "");
  EXPECT_EQ(error.ErrorUserName(), "");
  EXPECT_EQ(error.ErrorFieldName(), "");
  EXPECT_EQ(error.ErrorDetail(), "");
  EXPECT_EQ(LastEngineErrorCode(), KORVEL_KEYVIOL);
}

TEST(EngineErrorTest, PlaceholdersFollowTheirSlots) {
  struct Case {
    TEngineErrorCode code;
    const char* expected;
  } cases[] = {
      {KORVEL_OSENOENT, "Table 'T' does not exist"},
      {KORVEL_INVALIDIDXDESC, "Invalid field number 'F' specified in the index 'I' for the table 'T'"},
      {KORVEL_INVALIDFILTER, "Filter error for the table 'T' - D"},
      {KORVEL_REMOTEUNKNOWN,
       "An unknown error ('D') occurred with the connection to the database server at 'S', please check the server log"},
      {KORVEL_REMOTENOTAUTH,
       "The user 'U' is not authorized to perform this operation with the database 'B' on the database server at 'S'"},
      {KORVEL_SQLPARSE, "SQL error - D"},
      // Fixed texts show no context whatever was passed.
      {KORVEL_OSENOMEM, "There is insufficient operating system memory available for the current operation"},
      {KORVEL_NOTINITIALIZED, "The database engine is not initialized"},
      {KORVEL_COMPRESS, "Error compressing data"},
      {KORVEL_UNCOMPRESS, "Error uncompressing data"},
  };
  for (const auto& c : cases) {
    // Each slot gets a different letter, so a placeholder filled from the wrong slot shows up in
    // the text.
    auto error = Catch([&] { RaiseEngineError(c.code, "S", "U", "B", "T", "F", "I", "D"); });
    EXPECT_EQ(error.what(), std::string(EngineErrorPrefix) + std::to_string(c.code) + " " + c.expected);
    // Given only the code, this must rebuild the same text from the context the raise above left
    // behind.
    EXPECT_EQ(EngineErrorMessage(c.code), c.expected);
  }
}

TEST(EngineErrorTest, CodeWithoutTextIsUnknown) {
  // 11284 has a name but no message text, while 1234 has neither; the table name passed along does
  // not appear in the message.
  for (TEngineErrorCode code : {TEngineErrorCode{11284}, TEngineErrorCode{1234}, TEngineErrorCode{0}}) {
    auto error = Catch([&] { RaiseEngineError(code, "", "", "", "T"); });
    EXPECT_EQ(error.what(), "KORVEL Engine Error # " + std::to_string(code) + " An unknown error occurred");
  }
  EXPECT_EQ(EngineErrorName(1234), "");
  EXPECT_EQ(EngineErrorName(11284), "KORVEL_REMOTECALLBACK");
  EXPECT_EQ(EngineErrorName(KORVEL_RECLOCKFAILED), "KORVEL_RECLOCKFAILED");
}

TEST(EngineErrorTest, ReraiseKeepsCodeAndContext) {
  auto first = Catch([] { RaiseEngineError(KORVEL_REQDERR, "srv", "usr", "/db/", "items", "Name", "ix", "why"); });
  // Only the code is passed on; all seven context strings have to come from the earlier raise.
  auto again = Catch([&] { ReraiseEngineError(first.ErrorCode()); });
  EXPECT_EQ(again.ErrorCode(), KORVEL_REQDERR);
  EXPECT_STREQ(again.what(), first.what());
  EXPECT_EQ(again.ErrorServerName(), "srv");
  EXPECT_EQ(again.ErrorUserName(), "usr");
  EXPECT_EQ(again.ErrorDatabaseName(), "/db/");
  EXPECT_EQ(again.ErrorTableName(), "items");
  EXPECT_EQ(again.ErrorFieldName(), "Name");
  EXPECT_EQ(again.ErrorIndexName(), "ix");
  EXPECT_EQ(again.ErrorDetail(), "why");
}

TEST(EngineErrorTest, OtherExceptionsMapToUnknownOSError) {
  EXPECT_EQ(EngineErrorCodeOf(std::invalid_argument("not a number")), KORVEL_OSUNKNOWN);
  // An exception without an engine code of its own gets KORVEL_OSUNKNOWN, even if it is a database
  // error.
  EXPECT_EQ(EngineErrorCodeOf(platform::EDatabaseError("x")), KORVEL_OSUNKNOWN);
  auto error = Catch([] { RaiseEngineError(KORVEL_TABLEFULL); });
  EXPECT_EQ(EngineErrorCodeOf(error), KORVEL_TABLEFULL);
}

TEST(EngineErrorTest, NegativeStatusRaisesItsMagnitude) {
  // Status values carry the error code negated, and zero means success and raises nothing.
  auto error = Catch([] { RaiseIfFailed(-11013, "items"); });
  EXPECT_EQ(error.ErrorCode(), 11013);
  EXPECT_STREQ(error.what(), "KORVEL Engine Error # 11013 Access denied to table 'items'");
  EXPECT_NO_THROW(RaiseIfFailed(0, "items"));
}

TEST(EngineErrorTest, LongContextAndMessageAreCut) {
  std::string longName(300, 'x');
  auto error = Catch([&] { RaiseEngineError(KORVEL_KEYVIOL, "", "", "", longName, "", longName); });
  EXPECT_EQ(error.ErrorTableName().size(), 255u);
  // The message is cut separately from the names. 34 characters stand before the index name, so
  // that name, even cut to 255, overruns the 254 kept and the table name is never reached.
  EXPECT_EQ(EngineErrorMessage(KORVEL_KEYVIOL).size(), 254u);
}

TEST(EngineErrorTest, ContextSlotsBeyondTheStringsGiveErrorNumbers) {
  // Both numbers are set right before the raise, which picks them up; errno comes second so that
  // the other call cannot disturb it.
  SetLastSocketError(10054);
  errno = ENOENT;
  auto error = Catch([] { RaiseEngineError(KORVEL_REMOTECOMMLOST, "host"); });
  // Cleared before the checks, so the 10054 expected below must have been captured when the error
  // was raised.
  SetLastSocketError(0);
  EXPECT_EQ(EngineErrorContext(esOSError), std::to_string(ENOENT));
  EXPECT_EQ(EngineErrorContext(esSocketError), "10054");
  // A number that belongs to no slot gives an empty string.
  EXPECT_EQ(EngineErrorContext(9), "");
  EXPECT_EQ(error.OSErrorCode(), ENOENT);
  EXPECT_EQ(error.SocketErrorCode(), 10054);
}

TEST(EngineErrorTest, ConcurrentRaisesKeepTheirOwnContext) {
  std::atomic<int> mixed{0};
  auto raiser = [&](const std::string& table, const std::string& detail) {
    // Many rounds on two threads make it likely that raises overlap; a string from the other
    // thread in the error or its message counts as mixed.
    for (int i = 0; i < 20000; ++i) {
      try {
        RaiseEngineError(KORVEL_INVALIDFILTER, "", "", "", table, "", "", detail);
      } catch (const EKORVELEngineError& error) {
        if (error.ErrorTableName() != table || error.ErrorDetail() != detail ||
            std::string(error.what()) !=
                "KORVEL Engine Error # 10051 Filter error for the table '" + table + "' - " + detail)
          ++mixed;
      }
    }
  };
  std::thread first(raiser, "alpha", "one");
  std::thread second(raiser, "omega", "two");
  first.join();
  second.join();
  EXPECT_EQ(mixed.load(), 0);
  // This thread raised nothing in the test, so the last code is shared between threads.
  EXPECT_EQ(LastEngineErrorCode(), KORVEL_INVALIDFILTER);
}

TEST(OSErrorTest, MapsByMeaning) {
  // Several system errors fold into one engine code, as EACCES, EPERM and EROFS do; EIO stands for
  // those without a match of their own.
  struct Case {
    int error;
    TEngineErrorCode code;
  } cases[] = {{ENOENT, KORVEL_OSENOENT}, {ENOTDIR, KORVEL_OSENOENT}, {EMFILE, KORVEL_OSEMFILE},
               {ENFILE, KORVEL_OSEMFILE}, {EACCES, KORVEL_OSEACCES}, {EPERM, KORVEL_OSEACCES},
               {EROFS, KORVEL_OSEACCES},  {EBADF, KORVEL_OSEBADF},   {ENOMEM, KORVEL_OSENOMEM},
               {ENODEV, KORVEL_OSENODEV}, {ENXIO, KORVEL_OSENODEV},  {EXDEV, KORVEL_OSENOTSAM},
               {EIO, KORVEL_OSUNKNOWN}};
  for (const auto& c : cases) EXPECT_EQ(MapOSError(c.error), c.code) << c.error;
}

}  // namespace
}  // namespace korvel
