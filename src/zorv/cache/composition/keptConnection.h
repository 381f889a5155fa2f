// What a cache keeper needs of a connection it configures, and no more: the
// connection's cache and inner connection, the connection's lock in write
// mode (taken as a stop of the cache takes it), the restart that binds the
// cache again and gives that lock back, and the registration the keeper
// keeps with the connection. CachedConnection implements it; the keeper
// reaches connections through it alone, so the caches know no connection
// class and the connection grants the keeper no access of its own.
//
// Locking: the calls below are the connection's own lock (the one held in
// read mode around every call into its cache); their rules are the
// connection's. The keeper takes it in write mode only, always through
// keptLockForStop, keptLockUnlessWaitingForItself or keptTryLock, and gives
// it back through keptUnlock or keptRestart. `keeperLink` is written by the
// keeper with that lock held in write mode, and read under it.
//
// Life: a connection that implements this interface tells its keeper that it
// goes (CacheKeeper::connectionGone with keeperLink) in its destructor,
// before its cache goes.
#pragma once

#include <memory>

#include "zorv/cache/composition/cacheKeeper.h"

namespace zorv {

class Cache;
class Connection;

class KeptConnection {
protected:
    KeptConnection() = default;
    ~KeptConnection() = default;
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    // Takes the lock in write mode as keptLockUnlessWaitingForItself does,
    // raising ZorvInvalidStateException (nothing taken) instead of answering
    // false.
    void keptLockForStop();
    // The refusal of a stop whose thread holds an entry of the cache while
    // other threads are inside it.
    [[noreturn]] static void refuseStopOfHolder();

    // The registration with a cache keeper; null until first configured.
    std::shared_ptr<CacheKeeper::Link> keeperLink;

private:
    friend class CacheKeeper;

    // The connection's cache (the keeper configures its composed cache).
    virtual Cache& keptCache() = 0;
    // The connection the cache works on: the keeper writes a cache it
    // deletes back through it.
    virtual Connection& keptInner() = 0;
    // Takes the lock in write mode, waiting only when the calling thread
    // holds no entry of the cache (the threads inside may wait for that
    // entry); false, with nothing taken, when it would have to wait otherwise.
    virtual bool keptLockUnlessWaitingForItself() = 0;
    // Takes the lock in write mode when nobody holds it; never waits.
    virtual bool keptTryLock() = 0;
    // Gives the write lock back.
    virtual void keptUnlock() = 0;
    // Binds the cache again and gives the write lock back, on every path.
    virtual void keptRestart() = 0;
};

} // namespace zorv
