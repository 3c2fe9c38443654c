// The statistics objects: Environment.stat and Database.stat share the
// statistics object; Environment.info returns the information object.
#pragma once

#include <lmdb.h>
#include <node_api.h>

#include "module/status_error.h"

namespace w8 {

// {pageSize, depth, branchPages, leafPages, overflowPages, entries}, set in
// that order.
bool createStatObject(napi_env env, const MDB_stat& stat, napi_value* result, StatusError* error);

// {mapSize, lastPageNum, lastTxnId, maxReaders, numReaders}, set in that
// order; the map address is not reported.
bool createInfoObject(napi_env env, const MDB_envinfo& info, napi_value* result,
                      StatusError* error);

}  // namespace w8
