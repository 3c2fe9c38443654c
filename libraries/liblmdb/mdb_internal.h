/* The engine's internal interface, one header per layer, for the engine
 * tests. Each header includes only the layers below it:
 *
 *   base      mdb_errors.h (result codes, assertions, heap), mdb_page_format.h
 *             (page and node format, with the node walk of
 *             mdb_page_format.cpp), mdb_idl.h (ID lists)
 *   files     mdb_file_records.h (meta record, lock-file records)
 *   records   mdb_records.h (environment, transaction and cursor records)
 *   under     mdb_pagebuf.h (page buffers, spare and loose links) <
 *             mdb_hooks.h (page hooks, remap cache), mdb_map.h (the data file:
 *             mapping, growth, length, flushes)
 *   tree      mdb_search.h (descent and the cursor stack) <
 *             mdb_cursor_read.h < mdb_alloc.h < mdb_flush.h <
 *             mdb_cow.h < mdb_node.h < mdb_delete.h (and mdb_put.cpp) <
 *             mdb_dbi.h
 *   lifecycle mdb_lock.h < mdb_meta.h < mdb_txn.h < (mdb_env.cpp) <
 *             mdb_commit.h, (mdb_copy.cpp)
 *
 * Each .cpp file includes its own header first and then the headers of
 * the files it calls, so its includes show where it stands. A file calls
 * only the files of its layer or of the layers below: the lifecycle files
 * call the tree files and the bases, and the tree files never call a
 * lifecycle file. One upward call remains, inside the tree: a modifying
 * descent (MDB_PS_MODIFY, mdb_page_search) touches each page on its
 * way (mdb_page_touch, cow), and the allocation of the copy (alloc) reads
 * the free-page tree with a cursor (mdb_cursor_get, cursor_read), which
 * descends again (search). This recursion is the design's: the free pages
 * are kept in a tree, so search, cursor_read, alloc and cow form the one
 * cycle of calls between files, and search -> cow its one upward edge.
 * The assertion of mdb_errors.cpp reads the environment's hook, so that
 * file alone of the base includes the records. */
#ifndef W8_MDB_INTERNAL_H
#define W8_MDB_INTERNAL_H

#include "mdb_errors.h"
#include "mdb_page_format.h"
#include "mdb_idl.h"
#include "mdb_file_records.h"
#include "mdb_records.h"
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"
#include "mdb_flush.h"
#include "mdb_cow.h"
#include "mdb_node.h"
#include "mdb_delete.h"
#include "mdb_dbi.h"
#include "mdb_lock.h"
#include "mdb_meta.h"
#include "mdb_txn.h"
#include "mdb_commit.h"

#endif /* W8_MDB_INTERNAL_H */
