// The interface of every object cache, and its binding to one connection.
//
// A cache holds persistent objects under their identities and reads and
// writes them through exactly one connection at a time: the database
// library's own connection that a cached connection wraps, never the cached
// connection itself.
//
// Binding (`setConnection`), tested in this order:
//   1. unbound: the argument becomes the bound connection (null: nothing);
//   2. null argument: the cache runs its own (most derived) `clear` while the
//      connection is still bound, then forgets the connection; when `clear`
//      fails the cache stays bound and the failure passes on;
//   3. another connection: ZorvIncorrectUsageException
//      "A connection is trying to claim cache that's already in use";
//      the binding is unchanged;
//   4. the bound connection again: nothing.
// `getConnection` on an unbound cache raises ZorvIncorrectUsageException
// "No connection is set. Call setConnection first.".
//
// What the pure operations promise every caller:
//   clear          gives up every entry (run during a release, still bound,
//                  so changes can be written through the connection)
//   makePersistent enters a new object; the cache owns it from then on and
//                  returns the entry's lock, held for writing; an identity
//                  held as a live entry is refused (ZorvDuplicateKeyException)
//   getCacheLock   the lock on the identity's object, loaded on a miss;
//                  shared when rdonly, for writing otherwise
//   getConstLock   getCacheLock's shared lock for a holder that only reads
//                  the object (it hands it out as a const object); a cache
//                  may then skip looking for changes when it takes back an
//                  object that only such locks held since it was loaded.
//                  Any other cache treats it as getCacheLock(id, true)
//   dbDelete       removes the object's row and takes its entry out of the
//                  cache, so that later accesses find it no more; its
//                  changes are never written. It gives back no lock: every
//                  holder, the caller included, still gives each of its
//                  locks back with rmLock, and the object lives until the
//                  last one is given back
//   cacheDelete    removes the object from the cache only
//   updateDirty    brings the database up to date with every held change,
//                  trying again the writes that failed before
//   updateDirtyExceptFailed
//                  the write-back before a statement, query or savepoint of
//                  the connection: as updateDirty, except that a change
//                  whose write failed before is left for the next
//                  updateDirty (a commit), so one refused write does not
//                  fail every later statement with its error; a cache that
//                  does not tell failed writes apart writes them all
//   removeAll      drops entries without writing them back (rollback)
//   clone          a new, empty, unbound cache of the same kind and
//                  configuration, owned by the caller
//   callingThreadHoldsEntry
//                  true when the calling thread holds an entry that this
//                  cache's updateDirty waits for, so that it would wait for
//                  itself; a cache that cannot tell answers false
//   hasHeldEntries some entry of this cache is held by some caller (any
//                  thread), so deleting the cache now would free objects
//                  its holders still use; a cache without entries answers
//                  false
//   holdsLoaded    true when a lock of the identity would now be served
//                  from memory as it is, without a statement; a hint for a
//                  query deciding whether to build the object of a row (the
//                  entry may leave right after). It never waits for an
//                  entry and runs no statement; a cache that cannot tell
//                  answers false
//   answersHoldsLoaded
//                  false when holdsLoaded is false for every identity at
//                  every moment (a cache that keeps nothing between uses),
//                  so that a query need not ask it row by row; true unless
//                  a cache says otherwise
//
// Ownership: a cache owns its entries and their objects; the bound
// connection is not owned. Whoever takes a cache over to delete it (a cached
// connection, a cached database's prototype, a selector's or an adapter's
// own cache) marks it owned (`setOwned`), so that a cache keeper can refuse
// to take it a second time (`hasOwner`), bound or not. A cache is released (`setConnection(nullptr)`)
// by its owner before it is destroyed; destroying a bound cache is a usage
// error that is logged ("Destroying cache that is still in use") and
// repaired as far as possible: no destructor throws.
//
// Thread-safety: the binding is an atomic pointer, so `getConnection` may run
// on any thread while another binds or releases. Each implementation states
// which of its operations may run at once.
#pragma once

#include <atomic>

namespace zorv {

class CacheLock;
class Connection;
class DatabaseObject;
class PersIdentification;

class Cache {
public:
    Cache();
    virtual ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    virtual void setConnection(Connection* conn);
    virtual Connection& getConnection();
    virtual void clear() = 0;
    virtual CacheLock& makePersistent(const PersIdentification& persId, DatabaseObject& object) = 0;
    virtual CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly) = 0;
    virtual CacheLock& getConstLock(const PersIdentification& persId) { return getCacheLock(persId, true); }
    virtual void dbDelete(const PersIdentification& persId) = 0;
    virtual void cacheDelete(const PersIdentification& persId) = 0;
    virtual void updateDirty() = 0;
    virtual void updateDirtyExceptFailed();
    virtual void removeAll() = 0;
    virtual Cache* clone() = 0;
    virtual bool callingThreadHoldsEntry() const;
    virtual bool hasHeldEntries() const;
    virtual bool holdsLoaded(const PersIdentification& persId);
    virtual bool answersHoldsLoaded() const { return true; }

    bool isConnectionSet() const { return conn.load(std::memory_order_acquire) != nullptr; }
    // The owner's mark (see Ownership): set when an owner takes the cache
    // over, cleared when it hands it back undeleted.
    bool hasOwner() const { return owned.load(std::memory_order_acquire); }
    void setOwned(bool taken) { owned.store(taken, std::memory_order_release); }

    // A call into a cache on a thread that is inside that cache already (a
    // statement of its own database work, whose hook or conversion calls
    // back; a cost function or strategy it asks), where the call would wait
    // for the cache's own lock, or change what the cache is walking:
    // ZorvIncorrectUsageException, alike in every cache that refuses it.
    [[noreturn]] static void refuseReentry();

protected:
    // For the destructor of every concrete cache: when the cache is still
    // bound, logs the usage error and releases it (through the overriding
    // setConnection, so inner caches are released too). Never throws.
    void releaseBeforeDestroy() noexcept;

    // For overrides of setConnection that pass the binding on to inner
    // caches: the binding as it is (null while unbound), and a way to put
    // back the one an inner cache refused to follow. Neither applies the
    // binding rules nor clears anything.
    Connection* boundConnection() const noexcept { return conn.load(std::memory_order_acquire); }
    void restoreBinding(Connection* previous) noexcept { conn.store(previous, std::memory_order_release); }

    // The release of setConnection(nullptr) with `clearAll` in place of the
    // cache's own clear (rule 2): for a cache that must clear under
    // something its plain clear does not know. Nothing while unbound.
    template <class ClearAll> void releaseClearing(ClearAll clearAll) {
        Connection* current = conn.load(std::memory_order_acquire);
        if (current == nullptr) return;
        clearAll(); // still bound: pending changes can be written
        conn.compare_exchange_strong(current, nullptr, std::memory_order_acq_rel);
    }

private:
    std::atomic<Connection*> conn; // null while unbound
    std::atomic<bool> owned{false}; // see hasOwner
};

} // namespace zorv
