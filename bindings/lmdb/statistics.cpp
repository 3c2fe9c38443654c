/*
 * Turns the engine's two statistics structures into plain JavaScript objects. Each public function
 * lists its structure's members in a local table of property names and values, and one shared loop
 * makes the object from that table. No state is kept between calls, and failures come back through
 * the StatusError for the caller to throw.
 */
#include "lmdb/statistics.h"

#include <span>

#include "module/convert.h"

namespace w8 {
namespace {
struct NumberField {
  const char* name;
  uint32_t value;
  bool wide;  // set as a 64-bit integer, else as an unsigned 32-bit one
};

// The first failure to make a number or set a property is the result.
bool createNumberObject(napi_env env, std::span<const NumberField> fields, napi_value* result,
                        StatusError* error) {
  // Kept local until every property is set. If the third field fails, the object already has two
  // properties but is dropped, and `*result` is left as the caller had it.
  napi_value object = nullptr;
  if (!createObject(env, &object, error)) return false;
  for (const NumberField& field : fields) {
    napi_value value = nullptr;
    bool made = field.wide ? createInt64(env, field.value, &value, error)
                           : createUint32(env, field.value, &value, error);
    // When the number was not made, the property is not attempted, so `error` still describes the
    // first failure.
    if (!made || !setNamedProperty(env, object, field.name, value, error)) return false;
  }
  *result = object;
  return true;
}
}  // namespace

bool createStatObject(napi_env env, const MDB_stat& stat, napi_value* result, StatusError* error) {
  // The order of the rows is the order in which scripts see the properties when they enumerate the
  // object.
  const NumberField fields[] = {
      {"pageSize", stat.ms_psize, false},
      {"depth", stat.ms_depth, false},
      {"branchPages", stat.ms_branch_pages, true},
      {"leafPages", stat.ms_leaf_pages, true},
      {"overflowPages", stat.ms_overflow_pages, true},
      {"entries", stat.ms_entries, true},
  };
  return createNumberObject(env, fields, result, error);
}

bool createInfoObject(napi_env env, const MDB_envinfo& info, napi_value* result,
                      StatusError* error) {
  const NumberField fields[] = {
      {"mapSize", info.mi_mapsize, true},        {"lastPageNum", info.mi_last_pgno, true},
      {"lastTxnId", info.mi_last_txnid, true},   {"maxReaders", info.mi_maxreaders, false},
      {"numReaders", info.mi_numreaders, false},
  };
  // The span only borrows the local array, which lives until this call has returned.
  return createNumberObject(env, fields, result, error);
}

}  // namespace w8
