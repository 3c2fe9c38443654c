#include "lmdb/enumerations.h"

#include <span>
#include <string>

#include "module/convert.h"

namespace w8 {
namespace {

// The value is signed because the error codes are negative; unionOf casts it back to unsigned
// before combining bits.
struct Member {
  const char* name;
  int32_t value;
};

// Members in the order they are set, which is the order of Object.keys. The
// names are public surface as they stand: "AppednDup", "NoClock" (no lock
// file) and "NoOrdAhead" (no read-ahead) included.
constexpr Member kEnvironmentFlags[] = {
    {"FixedMap", MDB_FIXEDMAP},    {"NoSubDir", MDB_NOSUBDIR},     {"RdOnly", MDB_RDONLY},
    {"WriteMap", MDB_WRITEMAP},    {"NoMetaSync", MDB_NOMETASYNC}, {"NoSync", MDB_NOSYNC},
    {"MapAsync", MDB_MAPASYNC},    {"NoTls", MDB_NOTLS},           {"NoClock", MDB_NOLOCK},
    {"NoOrdAhead", MDB_NORDAHEAD}, {"NoMemInit", MDB_NOMEMINIT},
};

// These are consecutive numbers and not bits, so they cannot be combined. A new entry also needs
// the range test in cursorOperationFromJs and the count assertion below to move with it.
constexpr Member kCursorOperations[] = {
    {"First", MDB_FIRST},
    {"FirstDup", MDB_FIRST_DUP},
    {"GetBoth", MDB_GET_BOTH},
    {"GetBothRange", MDB_GET_BOTH_RANGE},
    {"GetCurrent", MDB_GET_CURRENT},
    {"GetMultiple", MDB_GET_MULTIPLE},
    {"Last", MDB_LAST},
    {"LastDup", MDB_LAST_DUP},
    {"Next", MDB_NEXT},
    {"NextDup", MDB_NEXT_DUP},
    {"NextMultiple", MDB_NEXT_MULTIPLE},
    {"NextNodup", MDB_NEXT_NODUP},
    {"Prev", MDB_PREV},
    {"PrevDup", MDB_PREV_DUP},
    {"PrevNodup", MDB_PREV_NODUP},
    {"Set", MDB_SET},
    {"SetKey", MDB_SET_KEY},
    {"SetRange", MDB_SET_RANGE},
};

// Being listed here does not make a flag acceptable: Reserve and Multiple are exported, yet
// kAcceptedWriteFlags leaves them out and a cursor's delete refuses them.
constexpr Member kWriteFlags[] = {
    {"NoOverwrite", MDB_NOOVERWRITE}, {"NoDupData", MDB_NODUPDATA}, {"Current", MDB_CURRENT},
    {"Reserve", MDB_RESERVE},         {"Append", MDB_APPEND},       {"AppednDup", MDB_APPENDDUP},
    {"Multiple", MDB_MULTIPLE},
};

// Create is exported but refused when a caller passes it; createNamedDb adds MDB_CREATE itself
// after the flags have been checked.
constexpr Member kDatabaseFlags[] = {
    {"Reversekey", MDB_REVERSEKEY}, {"Dupsort", MDB_DUPSORT},       {"Integerkey", MDB_INTEGERKEY},
    {"Dupfixed", MDB_DUPFIXED},     {"Integerdup", MDB_INTEGERDUP}, {"Reversedup", MDB_REVERSEDUP},
    {"Create", MDB_CREATE},
};

constexpr Member kErrorKinds[] = {
    {"Success", MDB_SUCCESS},
    {"KeyExist", MDB_KEYEXIST},
    {"NotFound", MDB_NOTFOUND},
    {"PageNotFound", MDB_PAGE_NOTFOUND},
    {"Corrupted", MDB_CORRUPTED},
    {"Panic", MDB_PANIC},
    {"VersionMismatch", MDB_VERSION_MISMATCH},
    {"Invalid", MDB_INVALID},
    {"MapFull", MDB_MAP_FULL},
    {"DbsFull", MDB_DBS_FULL},
    {"ReadersFull", MDB_READERS_FULL},
    {"TlsFull", MDB_TLS_FULL},
    {"TxnFull", MDB_TXN_FULL},
    {"CursorFull", MDB_CURSOR_FULL},
    {"PageFull", MDB_PAGE_FULL},
    {"MapResized", MDB_MAP_RESIZED},
    {"Incompatible", MDB_INCOMPATIBLE},
    {"BadRslot", MDB_BAD_RSLOT},
    {"BadTxn", MDB_BAD_TXN},
    {"BadValSize", MDB_BAD_VALSIZE},
    {"BadDbi", MDB_BAD_DBI},
    // The bindings' own checks; the engine uses -30779..-30776 for other results.
    {"InvalidFlags", -30779},
    {"TransactionClosed", -30778},
    {"DatabaseClosed", -30777},
    {"CursorClosed", -30776},
    {"ReferencesNotClosed", -30775},
    {"Other", -1},
};

constexpr uint32_t unionOf(std::span<const Member> members) {
  uint32_t bits = 0;
  for (const Member& member : members) bits |= static_cast<uint32_t>(member.value);
  return bits;
}
// Adding or dropping an environment flag without updating the mask stops the build, so the
// constructor cannot refuse a flag that is exported here.
static_assert(unionOf(kEnvironmentFlags) == kAcceptedEnvironmentFlags);
// Operations run from 0 to 17, so the table must hold 18 entries. This compares only the count and
// would not notice one entry listed twice in place of another.
static_assert(static_cast<int32_t>(std::size(kCursorOperations)) == MDB_SET_RANGE + 1);

// The result is written only after every member is set, so a failure midway leaves the caller's
// value untouched and the partial object unreferenced. enumName serves only the error text.
bool createEnumObject(napi_env env, const char* enumName, std::span<const Member> members,
                      napi_value* result, StatusError* error) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return fail(error, status, "Failed to create napi object");
  for (const Member& member : members) {
    napi_value value = nullptr;
    if (!createInt32(env, member.value, &value, error)) return false;
    status = napi_set_named_property(env, object, member.name, value);
    if (status != napi_ok) {
      return fail(error, status, "Failed to defined enum `" + std::string(enumName) + "`");
    }
  }
  *result = object;
  return true;
}
}  // namespace

bool createEnvironmentFlagsObject(napi_env env, napi_value* result, StatusError* error) {
  return createEnumObject(env, "EnvironmentFlags", kEnvironmentFlags, result, error);
}
bool createCursorOperationObject(napi_env env, napi_value* result, StatusError* error) {
  return createEnumObject(env, "CursorOperation", kCursorOperations, result, error);
}
bool createWriteFlagsObject(napi_env env, napi_value* result, StatusError* error) {
  return createEnumObject(env, "WriteFlags", kWriteFlags, result, error);
}
bool createErrorKindObject(napi_env env, napi_value* result, StatusError* error) {
  return createEnumObject(env, "ErrorKind", kErrorKinds, result, error);
}
bool createDatabaseFlagsObject(napi_env env, napi_value* result, StatusError* error) {
  return createEnumObject(env, "DatabaseFlags", kDatabaseFlags, result, error);
}

bool cursorOperationFromJs(napi_env env, napi_value value, MDB_cursor_op* op, StatusError* error) {
  int32_t number = 0;
  StatusError inner;
  if (!toInt32(env, value, &number, &inner)) {
    // The inner status is kept and only the message gains a prefix, so the caller still sees which
    // kind of conversion failed.
    return fail(error, inner.status,
                "Failed to convert napi value into enum `CursorOperation`. " +
                    std::string(statusName(inner.status)) + ", " + inner.message);
  }
  // The test comes before the cast because a number outside the enumeration must not reach the
  // engine as an operation. For example, 2.9 arrives as 2 and passes as GetBoth, while -1 and 18
  // are refused and *op keeps its earlier value.
  if (number < MDB_FIRST || number > MDB_SET_RANGE) {
    return fail(error, napi_invalid_arg,
                "value `" + std::to_string(number) +
                    "` does not match any variant of enum `CursorOperation`");
  }
  *op = static_cast<MDB_cursor_op>(number);
  return true;
}

}  // namespace w8
