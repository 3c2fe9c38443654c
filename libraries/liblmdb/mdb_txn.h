/* Transactions (mdb_txn.cpp), a lifecycle file above the lock file and the
 * metas: what begin, end and the tree statistics offer the environment,
 * commit and copy. The environment (mdb_env.cpp) and copy (mdb_copy.cpp),
 * above it, offer the other files nothing beyond the public interface and
 * have no header of their own. */
#ifndef W8_MDB_TXN_H
#define W8_MDB_TXN_H

#include "mdb_records.h"

/* Begins txn's snapshot or writer role (begin and renew share it). */
int mdb_txn_attach(MDB_txn *txn);
/* Ends txn in mode (MDB_END_* operation | options); no result. */
void mdb_txn_end(MDB_txn *txn, unsigned mode);
/* Closes txn's cursors; with merge the shadowed ones go back to the parent
 * carrying this transaction's positions. */
void mdb_cursors_close(MDB_txn *txn, bool merge);
/* Fills *st from the tree record db (what mdb_env_stat and mdb_stat report). */
void mdb_db_stat(const MDB_env *env, const MDB_db *db, MDB_stat *st);

#endif /* W8_MDB_TXN_H */
