/* Database handles and the entry points over them (mdb_dbi.cpp), the top of
 * the tree files: what commit needs of them. */
#ifndef W8_MDB_DBI_H
#define W8_MDB_DBI_H

#include "mdb_records.h"

/* mdb_del with extra cursor-delete flags (F_SUBDATA: the record of a named
 * database in the main tree): deletes key's value data, or every value of
 * key when data is null, through a cursor of its own.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0; MDB_NOTFOUND or MDB_BAD_VALSIZE with nothing changed; or the
 * failure of the positioning (mdb_cursor_set) or of the delete
 * (mdb_cursor_del), which leaves the transaction as those say. The other
 * cursors of the tree follow their entries as for mdb_cursor_del. */
int mdb_del_flags(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned flags);
/* After the main database's flags in txn changed (or came back from a
 * committed child): its comparators follow, and txn's cursors of it use
 * them. */
void mdb_main_flags_changed(MDB_txn *txn);

#endif /* W8_MDB_DBI_H */
