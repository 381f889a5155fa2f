// Where the policy core's entries are stored: every database operation the
// core runs for an entry goes through this one narrow seam, so the core's
// parts can be driven and checked without a connection stack.
//
//   load            a first hold's miss (loadInto) and a revalidation's reload
//   versionMatches  a revalidation of an object-id entry under RSTimestamp
//   insert          a new entry written at once (makePersistent under USImmed)
//                   or later (write, isNew)
//   update          a release written at once (USImmed), and write
//   remove          a delete at once, a pending delete (doomed entries) and
//                   the delete a new entry under a doomed one's identity
//                   waits for
//   write           insert or update, then the object is clean: the write
//                   of an idle, evicted or background-written entry
//
// Contract of a store: each operation is the identity's own
// (PersIdentification) on the object it names. load returns a new object
// the caller owns (ZorvNotFoundException when nothing is stored under the
// identity); insert and update leave the object's dirty flags alone (write
// clears them once the row is written); a failure raises, with its own
// exception type, and the core ends the entry's busy phase as its contract
// says (policyCacheBase.h). The cache's own store is ConnectionStore (the
// connection the cache is bound to); PolicyCacheBase::useStore puts another
// in its place.
//
// Threads: the core calls a store for a busy or held entry from whichever
// thread runs the operation, with none of the cache's locks held (but
// contLock during the walks of updateDirty and clear), for several entries
// at once in the multi-threaded form and never for one entry twice at
// once. A store guards its own state. No call comes from the hit path.
#pragma once

namespace zorv {

class DatabaseObject;
class OidObject;
class PersIdentification;

class EntryStore {
public:
    EntryStore() = default;
    EntryStore(const EntryStore&) = delete;
    EntryStore& operator=(const EntryStore&) = delete;
    virtual ~EntryStore();

    virtual DatabaseObject* load(const PersIdentification& persId, bool wait, bool lock) = 0;
    // Whether the stored row's version is the cached object's.
    virtual bool versionMatches(const PersIdentification& persId, OidObject& cached) = 0;
    virtual void insert(const PersIdentification& persId, DatabaseObject& object) = 0;
    virtual void update(const PersIdentification& persId, DatabaseObject& object) = 0;
    virtual void remove(const PersIdentification& persId) = 0;

    // insert (isNew) or update; written, the object is clean.
    void write(const PersIdentification& persId, DatabaseObject& object, bool isNew);
};

} // namespace zorv
