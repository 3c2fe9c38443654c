/* Transactions (mdb_txn.cpp), a lifecycle file above the lock file and the
 * metas: what begin, end and the tree statistics offer the environment,
 * commit and copy. The environment (mdb_env.cpp) and copy (mdb_copy.cpp),
 * above it, offer the other files nothing beyond the public interface and
 * have no header of their own. */
#ifndef W8_MDB_TXN_H
#define W8_MDB_TXN_H

#include "mdb_records.h"

/* Begins txn's snapshot or writer role (begin and renew share it): a
 * reader takes its slot (mdb_reader_slot) and publishes its snapshot; a
 * writer takes the writer lock (mdb_writer_lock), which it holds until
 * mdb_txn_end. Both load the core records and handle flags of the newest
 * commit and grow the map when another process grew the file past it.
 * Returns 0 with txn live. On failure nothing is held: an error of the
 * slot or the lock, or EOVERFLOW (transaction ids used up), before txn is
 * set up; MDB_PANIC or an error of the file length or the map after it,
 * txn then ended (MDB_END_FAIL_BEGIN, freeing a slot claimed here). */
int mdb_txn_attach(MDB_txn *txn);
/* Ends txn in mode (MDB_END_* operation | options); no result. */
void mdb_txn_end(MDB_txn *txn, unsigned mode);
/* Closes txn's cursors; with merge the shadowed ones go back to the parent
 * carrying this transaction's positions. */
void mdb_cursors_close(MDB_txn *txn, bool merge);
/* Fills *st from the tree record db (what mdb_env_stat and mdb_stat report). */
void mdb_db_stat(const MDB_env *env, const MDB_db *db, MDB_stat *st);

#endif /* W8_MDB_TXN_H */
