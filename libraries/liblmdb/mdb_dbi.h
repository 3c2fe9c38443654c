/* Database handles and the entry points over them (mdb_dbi.cpp), the top of
 * the tree files: what commit needs of them. */
#ifndef W8_MDB_DBI_H
#define W8_MDB_DBI_H

#include "mdb_records.h"

int mdb_del_flags(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned flags);
/* After the main database's flags in txn changed (or came back from a
 * committed child): its comparators follow, and txn's cursors of it use
 * them. */
void mdb_main_flags_changed(MDB_txn *txn);

#endif /* W8_MDB_DBI_H */
