// The Environment class: creates, configures and opens one engine
// environment and makes the EnvironmentHandle that every object derived from
// it shares; opens databases, reports statistics, changes the map size and
// closes the environment when nothing else uses it.
//
// Every method reads: fetch, unwrap, convert the arguments, then refuse a
// closed Environment, then act.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "lmdb/enumerations.h"
#include "lmdb/methods.h"
#include "lmdb/statistics.h"
#include "lmdb/throw_lmdb_error.h"
#include "module/call_frame.h"
#include "module/convert.h"

namespace w8 {
namespace {

constexpr mdb_mode_t kFileMode = 0644;

struct EnvironmentOptions {
  uint32_t maxReaders = 126;
  uint32_t maxDbs = 1;
  int64_t mapSize = 0;  // required
  int64_t maxFilesize = 0;
  double growRatio = 2.0;
  uint32_t flags = 0;
};

// options[key], with *present false for a missing, undefined or null value.
bool readOption(napi_env env, napi_value options, const char* key, napi_value* value, bool* present,
                StatusError* error) {
  napi_status status = napi_get_named_property(env, options, key, value);
  if (status != napi_ok) {
    return fail(error, status, "Failed to get property with field `" + std::string(key) + "`");
  }
  napi_valuetype type = napi_undefined;
  status = napi_typeof(env, *value, &type);
  if (status != napi_ok) return fail(error, status, "");
  *present = type != napi_undefined && type != napi_null;
  return true;
}

// Reads an option with its converter; an absent one keeps the default.
template <class T>
bool readOptional(napi_env env, napi_value options, const char* key,
                  bool (*convert)(napi_env, napi_value, T*, StatusError*), T* out,
                  StatusError* error) {
  napi_value value = nullptr;
  bool present = false;
  if (!readOption(env, options, key, &value, &present, error)) return false;
  return !present || convert(env, value, out, error);
}

// In table order; mapSize is refused as soon as it is found missing.
bool readOptions(napi_env env, napi_value options, EnvironmentOptions* out, StatusError* error) {
  if (!readOptional(env, options, "maxReaders", toUint32, &out->maxReaders, error) ||
      !readOptional(env, options, "maxDbs", toUint32, &out->maxDbs, error)) {
    return false;
  }
  napi_value mapSize = nullptr;
  bool present = false;
  if (!readOption(env, options, "mapSize", &mapSize, &present, error)) return false;
  if (!present) return fail(error, napi_invalid_arg, "Missing field `mapSize`");
  return toInt64(env, mapSize, &out->mapSize, error) &&
         readOptional(env, options, "maxFilesize", toInt64, &out->maxFilesize, error) &&
         readOptional(env, options, "growRatio", toDouble, &out->growRatio, error) &&
         readOptional(env, options, "flags", toUint32, &out->flags, error);
}

// Writes a finite double as the shortest decimal that reads back as the same
// double, in positional notation: the shortest digits come from the
// scientific form, which are then placed around the decimal point. Returns
// the end of the text; out must have room for 330 characters.
char* writePositional(char* out, double value) {
  // "-d.ddde-xxx": at most 17 digits and an exponent of three.
  char scientific[32];
  char* end = std::to_chars(scientific, scientific + sizeof scientific, value,
                            std::chars_format::scientific)
                  .ptr;
  const char* exponentMark = std::find(scientific, end, 'e');
  int exponent = 0;
  const char* exponentText = exponentMark + 1;
  if (*exponentText == '+') ++exponentText;
  std::from_chars(exponentText, end, exponent);
  const char* text = scientific;
  if (*text == '-') *out++ = *text++;
  char digits[20];
  int count = 0;
  for (; text != exponentMark; ++text) {
    if (*text != '.') digits[count++] = *text;
  }
  if (exponent < 0) {
    // 0.000ddd: the first digit stands -exponent places after the point.
    out = std::copy_n("0.", 2, out);
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy_n(digits, count, out);
  }
  if (exponent + 1 >= count) {
    // Integral: the digits and then zeros up to the units place.
    out = std::copy_n(digits, count, out);
    return std::fill_n(out, exponent + 1 - count, '0');
  }
  out = std::copy_n(digits, exponent + 1, out);
  *out++ = '.';
  return std::copy_n(digits + exponent + 1, count - exponent - 1, out);
}

// "Grow ratio is <r>\n" in one write, so that stdio buffering can neither
// lose nor reorder it; r is the shortest decimal that reads back as the same
// double, without an exponent. A failed write is ignored.
void printGrowRatio(double ratio) {
  static constexpr char kPrefix[] = "Grow ratio is ";
  // Positional notation of any double fits: at most 309 integer digits, or
  // "0." and 324 fraction digits, with a sign.
  char line[sizeof kPrefix + 340];
  std::memcpy(line, kPrefix, sizeof kPrefix - 1);
  char* end = line + sizeof kPrefix - 1;
  if (std::isnan(ratio)) {
    end = std::copy_n("NaN", 3, end);
  } else if (std::isinf(ratio)) {
    end = ratio < 0 ? std::copy_n("-inf", 4, end) : std::copy_n("inf", 3, end);
  } else {
    end = writePositional(end, ratio);
  }
  *end++ = '\n';
  if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(end - line)) < 0) return;
}

// Creates, configures and opens the engine environment. On failure the
// error is built, then the environment closed.
std::optional<LmdbBindingError> openEnvironment(const std::string& path,
                                                const EnvironmentOptions& options,
                                                MDB_env** opened) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) return engineError(rc);
  // The map sizes are 32-bit in the engine: the low 32 bits count.
  rc = mdb_env_set_maxreaders(env, options.maxReaders);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(env, options.maxDbs);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(env, static_cast<uint32_t>(options.mapSize));
  if (rc == MDB_SUCCESS) {
    rc = mdb_env_set_maxfilesize(env, static_cast<uint32_t>(options.maxFilesize));
  }
  if (rc == MDB_SUCCESS) rc = mdb_env_set_growratio(env, options.growRatio);
  if (rc == MDB_SUCCESS && path.find('\0') != std::string::npos) rc = MDB_INVALID;
  if (rc == MDB_SUCCESS) rc = mdb_env_open(env, path.c_str(), options.flags, kFileMode);
  if (rc != MDB_SUCCESS) {
    LmdbBindingError error = engineError(rc);
    mdb_env_close(env);
    return error;
  }
  // A process killed inside a read-only transaction keeps its reader slot,
  // and that slot pins every page freed after its snapshot until no process
  // holds the environment. Clearing dead processes' slots here lets a
  // restarted process free them; failing to do so leaves the open as sound
  // as it was, so the result is not an error.
  mdb_reader_check(env, nullptr);
  *opened = env;
  return std::nullopt;
}

// A database name: a string, or (when the main database may be meant)
// undefined or null for none.
bool readDatabaseName(napi_env env, napi_value value, bool mainAllowed,
                      std::optional<std::string>* name, StatusError* error) {
  if (mainAllowed) {
    bool present = false;
    if (!isPresent(env, value, &present, error)) return false;
    if (!present) return true;
  }
  return toUtf8String(env, value, &name->emplace(), error);
}

// Opens a database handle in a transaction of its own: read-only for
// openDb, a write transaction for createNamedDb. The engine opens handles
// one thread at a time, hence the handle's mutex around the transaction.
std::optional<LmdbBindingError> openDatabaseHandle(EnvironmentHandle& handle,
                                                   const std::optional<std::string>& name,
                                                   bool create, unsigned int flags, MDB_dbi* dbi) {
  std::lock_guard<std::mutex> lock(handle.openDatabase);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(handle.env, nullptr, create ? 0 : MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return engineError(rc);
  if (name && name->find('\0') != std::string::npos) {
    rc = MDB_INVALID;
  } else {
    rc =
        mdb_dbi_open(txn, name ? name->c_str() : nullptr, create ? flags | MDB_CREATE : flags, dbi);
  }
  if (rc != MDB_SUCCESS) {
    LmdbBindingError error = engineError(rc);
    mdb_txn_abort(txn);
    return error;
  }
  // The commit makes the new handle known to later transactions.
  rc = mdb_txn_commit(txn);
  if (rc != MDB_SUCCESS) return engineError(rc);
  return std::nullopt;
}

napi_value openDatabase(napi_env env, napi_callback_info info, bool create) {
  CallFrame<2> call;
  StatusError error;
  EnvironmentState* self = nullptr;
  std::optional<std::string> name;
  uint32_t flags = 0;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, kEnvironmentType, UnwrapRole::Shared, &self, &error) ||
      !readDatabaseName(env, call.args[0], !create, &name, &error) ||
      !toUint32(env, call.args[1], &flags, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::EnvironmentClosed)) return nullptr;
  if ((flags & ~kAcceptedDatabaseFlags) != 0) {
    return throwOwnCheck(env, OwnCheck::InvalidDatabaseFlags);
  }
  MDB_dbi dbi = 0;
  if (auto failure = openDatabaseHandle(*self->handle, name, create, flags, &dbi)) {
    return throwLmdbError(env, *failure);
  }
  return createDatabaseInstance(env, dbi, cloneEnvironmentHandle(self->handle));
}

// The Environment record behind `this`, for a method with N arguments.
template <std::size_t N>
bool unwrapEnvironment(napi_env env, napi_callback_info info, CallFrame<N>* call,
                       EnvironmentState** self, StatusError* error) {
  return call->fetch(env, info, error) &&
         unwrap(env, call->self, kEnvironmentType, UnwrapRole::Shared, self, error);
}

// For the methods without arguments: the handle of the open Environment
// behind `this`, or nullptr after throwing.
EnvironmentHandle* openHandleOf(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  EnvironmentState* self = nullptr;
  if (!unwrapEnvironment(env, info, &call, &self, &error)) {
    throwStatusError(env, error);
    return nullptr;
  }
  if (!requireOpen(env, self->handle, OwnCheck::EnvironmentClosed)) return nullptr;
  return self->handle;
}

// Sums the page counts of the free-page records of the current snapshot.
std::optional<LmdbBindingError> countFreePages(MDB_env* env, uint32_t* total) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return engineError(rc);
  MDB_cursor* cursor = nullptr;
  constexpr MDB_dbi kFreeDbi = 0;
  rc = mdb_cursor_open(txn, kFreeDbi, &cursor);
  if (rc != MDB_SUCCESS) {
    LmdbBindingError error = engineError(rc);
    mdb_txn_abort(txn);
    return error;
  }
  *total = 0;
  for (;;) {
    MDB_val key = {0, nullptr};
    MDB_val value = {0, nullptr};
    rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    if (rc != MDB_SUCCESS) break;
    // Every record opens with its page count; record memory is only 2-byte
    // aligned, hence the copy.
    if (value.mv_size < sizeof(uint32_t) || value.mv_data == nullptr) {
      rc = MDB_CORRUPTED;
      break;
    }
    uint32_t count = 0;
    std::memcpy(&count, value.mv_data, sizeof count);
    *total += count;  // modulo 2^32
  }
  std::optional<LmdbBindingError> failure;
  if (rc != MDB_NOTFOUND && rc != EINVAL) failure = engineError(rc);
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  return failure;
}

}  // namespace

napi_value environmentConstructor(napi_env env, napi_callback_info info) {
  if (constructionFlagSet()) return nullptr;
  CallFrame<2> call;
  StatusError error;
  std::string path;
  EnvironmentOptions options;
  if (!call.fetch(env, info, &error) ||
      !requireNewTarget(env, info, kEnvironmentType.jsName, &error) ||
      !toUtf8String(env, call.args[0], &path, &error) ||
      !readOptions(env, call.args[1], &options, &error)) {
    return throwStatusError(env, error);
  }
  printGrowRatio(options.growRatio);
  if ((options.flags & ~kAcceptedEnvironmentFlags) != 0) {
    return throwOwnCheck(env, OwnCheck::InvalidEnvironmentFlags);
  }
  MDB_env* opened = nullptr;
  if (auto failure = openEnvironment(path, options, &opened)) return throwLmdbError(env, *failure);
  // A record that cannot be attached is deleted, which releases the only
  // reference and so closes the environment.
  if (!attachToThis(env, call.self, kEnvironmentType,
                    new EnvironmentState(new EnvironmentHandle(opened)), &error)) {
    return throwStatusError(env, error);
  }
  return call.self;
}

napi_value environmentOpenDb(napi_env env, napi_callback_info info) {
  return openDatabase(env, info, false);
}

napi_value environmentCreateNamedDb(napi_env env, napi_callback_info info) {
  return openDatabase(env, info, true);
}

napi_value environmentSync(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  EnvironmentState* self = nullptr;
  bool force = false;
  if (!unwrapEnvironment(env, info, &call, &self, &error) ||
      !toBool(env, call.args[0], &force, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::EnvironmentClosed)) return nullptr;
  return returnEngineResult(env, mdb_env_sync(self->handle->env, force ? 1 : 0));
}

napi_value environmentStat(napi_env env, napi_callback_info info) {
  EnvironmentHandle* handle = openHandleOf(env, info);
  if (handle == nullptr) return nullptr;
  StatusError error;
  MDB_stat stat = {};
  int rc = mdb_env_stat(handle->env, &stat);
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  napi_value result = nullptr;
  if (!createStatObject(env, stat, &result, &error)) return throwStatusError(env, error);
  return result;
}

napi_value environmentInfo(napi_env env, napi_callback_info info) {
  EnvironmentHandle* handle = openHandleOf(env, info);
  if (handle == nullptr) return nullptr;
  StatusError error;
  MDB_envinfo envInfo = {};
  int rc = mdb_env_info(handle->env, &envInfo);
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  napi_value result = nullptr;
  if (!createInfoObject(env, envInfo, &result, &error)) return throwStatusError(env, error);
  return result;
}

napi_value environmentFreelist(napi_env env, napi_callback_info info) {
  EnvironmentHandle* handle = openHandleOf(env, info);
  if (handle == nullptr) return nullptr;
  StatusError error;
  uint32_t total = 0;
  if (auto failure = countFreePages(handle->env, &total)) {
    return throwLmdbError(env, *failure);
  }
  napi_value result = nullptr;
  if (!createUint32(env, total, &result, &error)) return throwStatusError(env, error);
  return result;
}

napi_value environmentSetMapSize(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  EnvironmentState* self = nullptr;
  int64_t size = 0;
  if (!unwrapEnvironment(env, info, &call, &self, &error) ||
      !toInt64(env, call.args[0], &size, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::EnvironmentClosed)) return nullptr;
  // The engine keeps live transactions valid and never shrinks the map below
  // what this process's write transaction uses.
  return returnEngineResult(env,
                            mdb_env_set_mapsize(self->handle->env, static_cast<uint32_t>(size)));
}

napi_value environmentTryClose(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  EnvironmentState* self = nullptr;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, kEnvironmentType, UnwrapRole::Exclusive, &self, &error)) {
    return throwStatusError(env, error);
  }
  EnvironmentHandle* reference = takeReference(self->handle);
  if (!requireOpen(env, reference, OwnCheck::EnvironmentClosed)) return nullptr;
  if (reference->strong != 1) {
    // Other objects still use the environment: it stays open.
    self->handle = reference;
    return throwLmdbError(env, referencesError(reference->strong));
  }
  releaseEnvironmentHandle(reference);
  return returnUndefined(env);
}

}  // namespace w8
