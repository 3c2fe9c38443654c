// What the engine's tests may use of its internals, beyond lmdb.h: the
// records of the layer headers (page and node format, ID lists, the file's
// meta and lock records, the environment, transaction and cursor records)
// with their accessors, and the functions and test seams named below,
// from the headers of the files that define them. Tests read these records
// and call these functions, and nothing else of the engine. A test that
// needs more adds it here, so that this stays the one place that says what
// the tests depend on; the engine files whose headers are not included
// (cow, delete, dbi, txn, commit) are reached through lmdb.h alone.
#ifndef W8_ENGINE_INTERNALS_H
#define W8_ENGINE_INTERNALS_H

// The layers: records and accessors; from mdb_errors.h also the problem
// detail (mdb_problem_set, mdb_problem_set_loose_count), the assertion
// (mdb_assert_fail), the heap (mdb_calloc, mdb_free) and the seams
// mdb_test_fail_alloc_after and mdb_test_assert.
#include "mdb_errors.h"
#include "mdb_page_format.h"
#include "mdb_idl.h"
#include "mdb_file_records.h"
#include "mdb_records.h"

// mdb_page_malloc, mdb_dpage_free; the loose-list link (MDB_LOOSE_LINK,
// mdb_loose_next).
#include "mdb_pagebuf.h"
// mdb_rpage_get, mdb_page_ref, mdb_page_unref, mdb_page_seal,
// mdb_rpage_written.
#include "mdb_hooks.h"
// mdb_env_extend_file, mdb_kernel_fdatasync_ok; the seams mdb_test_fail_map,
// mdb_test_create_step, mdb_test_data_syncs.
#include "mdb_map.h"
// The comparators mdb_cmp_*, mdb_default_cmp, mdb_page_get, mdb_node_search,
// mdb_page_search and its MDB_PS_* flags, mdb_cursor_init.
#include "mdb_search.h"
// mdb_cursor_sibling; MDB_cursor_scratch, MDB_tracking.
#include "mdb_cursor_read.h"
// mdb_page_alloc and its MDB_ALLOC_* kinds, mdb_page_dirty, mdb_page_loose.
#include "mdb_alloc.h"
// mdb_page_flush; the seams mdb_test_flush_pwrite, mdb_test_flush_writev.
#include "mdb_flush.h"
// mdb_update_key, mdb_page_split.
#include "mdb_node.h"
// mdb_mutex_lock, mdb_writer_lock, mdb_writer_unlock, mdb_reader_slot,
// mdb_reader_end; the seams mdb_test_lock_closing, mdb_test_reader_snapshot.
#include "mdb_lock.h"
// mdb_bootid_parse, mdb_env_read_bootid, mdb_meta_choose, mdb_env_pick_meta,
// mdb_env_write_meta; the seams mdb_test_fail_meta_write,
// mdb_test_meta_syncs.
#include "mdb_meta.h"

#endif
