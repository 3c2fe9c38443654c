// What the database bindings register when the shared object is loaded,
// after the crypto subsystem (registry.h). Each class is one record with its
// constructor and methods, in `lmdb` except the read-only transaction and
// cursor classes, which stand on the exports object. Start-up defines the
// exports, then the classes, each in the order registered here.
#include "lmdb/enumerations.h"
#include "lmdb/methods.h"
#include "module/native_class.h"
#include "module/registry.h"

namespace w8 {
namespace {

// Only names and callbacks are handed over here: no call takes a napi_env, so no JavaScript value
// can be made yet. The order of calls matters within each kind, not across kinds. DatabaseFlags is
// registered after two classes, yet start-up defines it fifth, right after ErrorKind and before
// Environment.
void registerDatabaseRecords() {
  constexpr Subsystem kDatabase = Subsystem::Database;
  const Namespace lmdb = "lmdb";
  // An empty Namespace puts the property on the exports object itself; a name puts it in the
  // object of that name.
  const Namespace exportsObject = std::nullopt;
  // Both tables have the same members, but their callbacks unwrap `this` as different classes, so
  // `ro` entries belong only in the read-only record and `rw` entries only in the write one. The
  // transaction tables are constinit, so their pointers are already set when load-time code runs,
  // whatever the order of the source files.
  const TransactionMethods& ro = kRoTransactionMethods;
  const TransactionMethods& rw = kRwTransactionMethods;
  const CursorMethods& roCursor = kRoCursorMethods;
  const CursorMethods& rwCursor = kRwCursorMethods;

  // The one class here with a constructor of its own; the others register factoryOnlyConstructor,
  // and their objects come from methods such as beginRoTransaction. Each property list is in
  // alphabetical order, with the constructor placed by its name.
  registerClass(kDatabase, "Environment", lmdb, "Environment",
                {constructorProperty(environmentConstructor),
                 methodProperty("createNamedDb", environmentCreateNamedDb),
                 methodProperty("freelist", environmentFreelist),
                 methodProperty("info", environmentInfo),
                 methodProperty("openDb", environmentOpenDb),
                 methodProperty("setMapSize", environmentSetMapSize),
                 methodProperty("stat", environmentStat), methodProperty("sync", environmentSync),
                 methodProperty("tryClose", environmentTryClose)});
  registerExport(kDatabase, lmdb, "EnvironmentFlags", createEnvironmentFlagsObject);
  registerExport(kDatabase, lmdb, "CursorOperation", createCursorOperationObject);
  registerExport(kDatabase, lmdb, "WriteFlags", createWriteFlagsObject);
  registerExport(kDatabase, lmdb, "ErrorKind", createErrorKindObject);

  registerClass(kDatabase, "Database", lmdb, "Database",
                {methodProperty("beginRoTransaction", databaseBeginRoTransaction),
                 methodProperty("beginRwTransaction", databaseBeginRwTransaction),
                 methodProperty("close", databaseClose),
                 constructorProperty(factoryOnlyConstructor),
                 methodProperty("openRoCursor", databaseOpenRoCursor),
                 methodProperty("openRwCursor", databaseOpenRwCursor),
                 methodProperty("stat", databaseStat)});
  registerExport(kDatabase, lmdb, "DatabaseFlags", createDatabaseFlagsObject);

  // get and tryGet run the same body and differ only for a missing key: get throws the engine's
  // MDB_NOTFOUND error, tryGet returns null.
  registerClass(kDatabase, "NapiRoTransaction", exportsObject, "NapiRoTransaction",
                {methodProperty("abort", ro.abort), methodProperty("commit", ro.commit),
                 constructorProperty(factoryOnlyConstructor), methodProperty("get", ro.get),
                 methodProperty("switchDatabase", ro.switchDatabase),
                 methodProperty("tryGet", ro.tryGet)});

  // clear, delete and put are not in the shared table because their callbacks are tied to
  // kRwTransactionType.
  registerClass(kDatabase, "NapiRwTransaction", lmdb, "NapiRwTransaction",
                {methodProperty("abort", rw.abort), methodProperty("clear", rwTransactionClear),
                 methodProperty("commit", rw.commit), constructorProperty(factoryOnlyConstructor),
                 methodProperty("delete", rwTransactionDelete), methodProperty("get", rw.get),
                 methodProperty("put", rwTransactionPut),
                 methodProperty("switchDatabase", rw.switchDatabase),
                 methodProperty("tryGet", rw.tryGet)});

  registerClass(kDatabase, "NapiRoCursor", exportsObject, "NapiRoCursor",
                {constructorProperty(factoryOnlyConstructor),
                 methodProperty("current", roCursor.current),
                 methodProperty("dispose", roCursor.dispose), methodProperty("get", roCursor.get),
                 methodProperty("next", roCursor.next), methodProperty("nextDup", roCursor.nextDup),
                 methodProperty("nextNoDup", roCursor.nextNoDup),
                 methodProperty("previous", roCursor.previous),
                 methodProperty("previousDup", roCursor.previousDup),
                 methodProperty("previousNoDup", roCursor.previousNoDup),
                 methodProperty("seek", roCursor.seek),
                 methodProperty("seekFirst", roCursor.seekFirst),
                 methodProperty("seekLast", roCursor.seekLast),
                 methodProperty("seekRange", roCursor.seekRange)});

  // Every cursor factory begins a transaction of its own, so a write cursor needs a commit to keep
  // its changes. The read-only cursor has only dispose.
  registerClass(
      kDatabase, "NapiRwCursor", lmdb, "NapiRwCursor",
      {methodProperty("commit", rwCursorCommit), constructorProperty(factoryOnlyConstructor),
       methodProperty("current", rwCursor.current), methodProperty("delete", rwCursorDelete),
       methodProperty("dispose", rwCursor.dispose), methodProperty("get", rwCursor.get),
       methodProperty("next", rwCursor.next), methodProperty("nextDup", rwCursor.nextDup),
       methodProperty("nextNoDup", rwCursor.nextNoDup),
       methodProperty("previous", rwCursor.previous),
       methodProperty("previousDup", rwCursor.previousDup),
       methodProperty("previousNoDup", rwCursor.previousNoDup), methodProperty("put", rwCursorPut),
       methodProperty("seek", rwCursor.seek), methodProperty("seekFirst", rwCursor.seekFirst),
       methodProperty("seekLast", rwCursor.seekLast),
       methodProperty("seekRange", rwCursor.seekRange)});
}

// Constructing this namespace-scope object while the shared object loads is what hooks the
// function in. Nothing else refers to it, so this object file must be linked in directly; a linker
// may leave it out of a static archive.
const LoadTimeRegistration kRegistration(registerDatabaseRecords);
}  // namespace

}  // namespace w8
