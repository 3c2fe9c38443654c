/*
 * Checks how result codes become error records. An engine code is first sorted into a kind, and
 * that decides which of the record's two code fields carries it. Errors that the module raises
 * itself go through separate functions and bear another name.
 */
#include "lmdb/lmdb_error.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using w8::LmdbError;

// A kind is the code's distance from -30799, so -30798 gives 1 and -30780 gives 30799 - 30780 =
// 19. Codes just outside that range and ordinary errno values become kOther but keep their code.
TEST(LmdbError, OnlyTheTwentyEngineCodesAreKinds) {
  struct Case {
    int32_t code;
    uint8_t kind;
  } cases[] = {
      {-30800, LmdbError::kOther}, {-30799, 0},  {-30798, 1},
      {-30780, 19},                {-30779, LmdbError::kOther}, {-30776, LmdbError::kOther},
      {-30775, LmdbError::kOther}, {-1, LmdbError::kOther},     {22, LmdbError::kOther},
      {INT32_MIN, LmdbError::kOther}, {INT32_MAX, LmdbError::kOther},
  };
  for (const Case& c : cases) {
    LmdbError error = w8::lmdbErrorFromCode(c.code);
    EXPECT_EQ(error.kind, c.kind) << c.code;
    EXPECT_EQ(error.code, c.code);
  }
  EXPECT_FALSE(w8::checkLmdbResult(0).has_value());
  EXPECT_EQ(w8::checkLmdbResult(-30799)->kind, 0);
}

TEST(LmdbError, RecordsOfEngineResults) {
  w8::LmdbBindingError notFound = w8::engineError(-30798);
  EXPECT_STREQ(notFound.name, "LMDB");
  EXPECT_FALSE(notFound.bindingsErrorCode.has_value());
  EXPECT_EQ(notFound.lmdbErrorCode, -30798);
  EXPECT_EQ(notFound.message, "MDB_NOTFOUND: No matching key/data pair found");

  // For a code without a kind the fields swap roles: the code goes into bindingsErrorCode and
  // lmdbErrorCode is -1.
  w8::LmdbBindingError invalid = w8::engineError(22);
  EXPECT_STREQ(invalid.name, "LMDB (Bindings)");
  EXPECT_EQ(invalid.bindingsErrorCode, 22);
  EXPECT_EQ(invalid.lmdbErrorCode, -1);
  EXPECT_EQ(invalid.message, "Invalid argument");

  w8::LmdbBindingError problem = w8::engineError(-30779);
  EXPECT_STREQ(problem.name, "LMDB (Bindings)");
  EXPECT_EQ(problem.bindingsErrorCode, -30779);
  EXPECT_EQ(problem.lmdbErrorCode, -1);
  // rfind with position 0 can match at the start alone, so this tests a prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(problem.message.rfind("MDB_PROBLEM: Unexpected problem - txn should abort", 0), 0u);
}

// These codes overlap the engine's: -30779 is also MDB_PROBLEM above. The name, w8_lib, tells the
// two apart.
TEST(LmdbError, OwnChecks) {
  struct Case {
    w8::OwnCheck check;
    const char* message;
    int16_t code;
  } cases[] = {
      {w8::OwnCheck::InvalidEnvironmentFlags, "Invalid environment flags", -30779},
      {w8::OwnCheck::InvalidDatabaseFlags, "Invalid database flags", -30779},
      {w8::OwnCheck::InvalidWriteFlags, "Invalid write flags", -30779},
      {w8::OwnCheck::EnvironmentClosed, "Environment is closed", -30778},
      {w8::OwnCheck::TransactionClosed, "Transaction is closed", -30778},
      {w8::OwnCheck::DatabaseClosed, "Database is closed", -30777},
      {w8::OwnCheck::CursorClosed, "Cursor is closed", -30776},
  };
  for (const Case& c : cases) {
    w8::LmdbBindingError error = w8::ownCheckError(c.check);
    EXPECT_STREQ(error.name, "w8_lib");
    EXPECT_FALSE(error.bindingsErrorCode.has_value());
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.lmdbErrorCode, c.code);
  }
  // The largest 32-bit count shows that it is printed as unsigned, not as -1.
  w8::LmdbBindingError references = w8::referencesError(4294967295u);
  EXPECT_EQ(references.message,
            "Environment can't be closed, 4294967295 references to environment are still active");
  EXPECT_EQ(references.lmdbErrorCode, -30775);
}

}  // namespace
