/* What lies in the two files besides the pages' format, one layer above it:
 * the meta record of pages 0 and 1, and the lock file's header and reader
 * slots, with the inline readers that need only those records. Their
 * sizes are pinned like the page format's. */
#ifndef W8_MDB_FILE_RECORDS_H
#define W8_MDB_FILE_RECORDS_H

#include "mdb_page_format.h"

#include <atomic>
#include <pthread.h>

/* ========================================================================
 * Meta pages
 * ====================================================================== */

/* Pages 0 and 1 of the data file each hold a page header (mp_pgno 0 or 1,
 * P_META) and then a meta record naming the roots of the free-page and main
 * trees, the last page in use and the transaction that committed it; the rest
 * of the page is zero. A commit with id t rewrites only the 76 bytes from
 * mm_mapsize on of page t mod 2, so the other page always keeps the previous
 * commit; open chooses the newer record. Magic, version and address are
 * written once, when the file is created. */

#define MDB_MAGIC 0xBEEFC0DEu
#define MDB_DATA_VERSION 2u

/* The two core trees, whose records live in the meta. */
#define FREE_DBI 0
#define MAIN_DBI 1
#define CORE_DBS 2

struct MDB_meta {
  uint32_t mm_magic;   /* MDB_MAGIC */
  uint32_t mm_version; /* MDB_DATA_VERSION; only the low 16 bits are compared */
  uint32_t mm_address; /* map address of an MDB_FIXEDMAP file, else 0 */
  uint32_t mm_mapsize; /* map size of the committing environment; never lowered */
  MDB_db mm_dbs[CORE_DBS];
  pgno_t mm_last_pg;  /* last page in use */
  txnid_t mm_txnid;   /* transaction that committed this meta */
  uint64_t mm_bootid; /* boot id of the writing system, 0 when unknown */
};
static_assert(sizeof(MDB_meta) == 88, "meta record is 88 bytes");
static_assert(offsetof(MDB_meta, mm_mapsize) == 12 && offsetof(MDB_meta, mm_dbs) == 16 &&
                  offsetof(MDB_meta, mm_last_pg) == 72 && offsetof(MDB_meta, mm_txnid) == 76 &&
                  offsetof(MDB_meta, mm_bootid) == 80,
              "meta record layout");

/* Readers of another thread may be reading the id that a write-map commit
 * stores; the barrier before the store orders the record before it. */
inline txnid_t meta_txnid(const MDB_meta *m) {
  return __atomic_load_n(&m->mm_txnid, __ATOMIC_ACQUIRE);
}

/* The free-page tree's record doubles as the file's page size and flags. */
inline uint32_t mdb_meta_psize(const MDB_meta *m) { return m->mm_dbs[FREE_DBI].md_pad; }
inline void mdb_meta_set_psize(MDB_meta *m, uint32_t psize) { m->mm_dbs[FREE_DBI].md_pad = psize; }
inline uint16_t mdb_meta_flags(const MDB_meta *m) { return m->mm_dbs[FREE_DBI].md_flags; }
inline void mdb_meta_set_flags(MDB_meta *m, uint16_t flags) {
  m->mm_dbs[FREE_DBI].md_flags = flags;
}

/* Bits of mdb_meta_flags: the file is encrypted; the meta is weak (written by a
 * commit that did not flush the data file; steady-meta mode only). The rest
 * are the low 16 environment flags at creation, plus MDB_INTEGERKEY (0x08). */
#define MDB_META_ENCRYPT 0x2000u
#define MDB_META_WEAK 0x1000u
#define MDB_META_INTEGERKEY 0x08u

/* A reader reads the page header and the record; a commit writes from
 * mm_mapsize to the end. */
inline constexpr unsigned MDB_META_READ = PAGEHDRSZ + sizeof(MDB_meta);          /* 104 */
inline constexpr unsigned MDB_META_WRITE_AT = offsetof(MDB_meta, mm_mapsize);    /* 12 */
inline constexpr unsigned MDB_META_WRITE = sizeof(MDB_meta) - MDB_META_WRITE_AT; /* 76 */

/* ========================================================================
 * Lock file and reader table
 * ====================================================================== */

/* The lock file beside the data file: a 176-byte header (MDB_txninfo) with
 * the id of the last commit and three process-shared robust mutexes, then a
 * table of 64-byte reader slots at 176 + 64*i. Every process maps it shared.
 * A reader publishes in its slot the snapshot it reads, so that no writer
 * reuses a page that snapshot can still reach; an fcntl lock on byte 0 tells
 * the first opener, and a write lock on the byte at offset pid tells that the
 * owner of a slot is alive.
 *
 * The words that other threads and processes read without a mutex
 * (mti_txnid, mti_numreaders, mr_txnid, mr_pid) are only accessed through
 * mdb_lload and mdb_lstore.
 *
 * glibc's robust mutex is 24 bytes on 32-bit builds: there the mutexes sit
 * at 16, 64 and 88 under MDB_LOCK_FORMAT_24. Where it is larger (40 bytes on
 * x86-64) they sit at 16, 64 and 112 under MDB_LOCK_FORMAT_WIDE, so that a
 * process of the other layout refuses the file (MDB_VERSION_MISMATCH)
 * instead of corrupting it. Either way the header stays 176 bytes. */

#define MDB_LOCK_FORMAT_24 0x22C64002u
#define MDB_LOCK_FORMAT_WIDE 0x22C68002u
static_assert(sizeof(pthread_mutex_t) <= 40, "a lock-file mutex fits its 40-byte place");
inline constexpr bool MDB_WIDE_MUTEX = sizeof(pthread_mutex_t) > 24;
inline constexpr uint32_t MDB_LOCK_FORMAT =
    MDB_WIDE_MUTEX ? MDB_LOCK_FORMAT_WIDE : MDB_LOCK_FORMAT_24;

struct MDB_txninfo {
  uint32_t mti_magic;      /* MDB_MAGIC */
  uint32_t mti_format;     /* MDB_LOCK_FORMAT */
  uint32_t mti_txnid;      /* id of the last committed transaction */
  uint32_t mti_numreaders; /* slots ever used: a high-water mark, never lowered */
  union {                  /* guards slot allocation */
    pthread_mutex_t mti_rmutex;
    unsigned char mti_rpad[48];
  };
  union { /* held by the one write transaction of all processes */
    pthread_mutex_t mti_wmutex;
    unsigned char mti_wpad[MDB_WIDE_MUTEX ? 48 : 24];
  };
  union { /* taken by the steady-meta sync only */
    pthread_mutex_t mti_smutex;
    unsigned char mti_spad[MDB_WIDE_MUTEX ? 64 : 88];
  };
};
static_assert(sizeof(MDB_txninfo) == 176, "lock-file header is 176 bytes");
static_assert(offsetof(MDB_txninfo, mti_rmutex) == 16 && offsetof(MDB_txninfo, mti_wmutex) == 64 &&
                  offsetof(MDB_txninfo, mti_smutex) == (MDB_WIDE_MUTEX ? 112 : 88),
              "lock-file mutex places");

/* Reader slot. A slot is claimed under mti_rmutex and then written only by
 * its owner; writers and the stale-slot check read it without a mutex. */
struct MDB_reader {
  txnid_t mr_txnid; /* snapshot in use; MDB_RTXN_IDLE while no transaction runs */
  uint32_t mr_pid;  /* owner process; 0 = free */
  uint32_t mr_tid;  /* owner thread cut to 32 bits: for the reader report only */
  unsigned char mr_pad[52];
};
static_assert(sizeof(MDB_reader) == 64, "reader slot is 64 bytes");

#define MDB_RTXN_IDLE ((txnid_t)-1)
/* Smallest lock file that holds a reader table: the header and one slot. */
inline constexpr uint64_t MDB_LOCK_MINSIZE = sizeof(MDB_txninfo) + sizeof(MDB_reader);

inline MDB_reader *mdb_txns_readers(MDB_txninfo *ti) {
  return reinterpret_cast<MDB_reader *>(ti + 1);
}
inline uint32_t mdb_lload(const uint32_t *word) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load();
}
inline void mdb_lstore(uint32_t *word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value);
}

/* Publishes the newest commit in r and returns its id: mti_txnid stored into
 * mr_txnid until a read after the store agrees, so that a writer that
 * advanced mti_txnid meanwhile sees either this reader or the newer id. */
inline txnid_t mdb_reader_snapshot(MDB_txninfo *ti, MDB_reader *r) {
  txnid_t id;
  do {
    id = mdb_lload(&ti->mti_txnid);
    mdb_lstore(&r->mr_txnid, id);
  } while (id != mdb_lload(&ti->mti_txnid));
  return id;
}

/* Slots in use or ever used: mti_numreaders, never beyond the table. */
inline uint32_t mdb_txns_numreaders(MDB_txninfo *ti, uint32_t maxreaders) {
  uint32_t n = mdb_lload(&ti->mti_numreaders);
  return n < maxreaders ? n : maxreaders;
}

#endif /* W8_MDB_FILE_RECORDS_H */
