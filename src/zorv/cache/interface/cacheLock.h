// A lock on one cached object, handed out by a cache already taken.
//
// Contract:
// - The caller reaches the object through `getObject` while it holds at least
//   one lock on the entry; the reference is not valid afterwards.
// - `addLock` takes one more lock on the same entry (shared when rdonly,
//   for writing otherwise) and returns the same handle.
// - Every lock obtained from Cache::makePersistent, Cache::getCacheLock,
//   Cache::getConstLock (whose holder changes nothing through `getObject`)
//   or `addLock` is given back by exactly one `rmLock`, also after
//   Cache::dbDelete took the entry out of the cache: no other call gives a
//   lock back. What happens when the last one is given back (write the
//   object, drop the entry, report a cost change) is the cache's policy.
// - The cache owns the handle: callers never delete it and never touch it
//   after its last `rmLock`.
//
// Thread-safety is the implementing cache's; every implementation in this
// library accepts calls from any thread.
#pragma once

namespace zorv {

class DatabaseObject;

class CacheLock {
public:
    CacheLock() = default;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    virtual DatabaseObject& getObject() = 0;
    virtual CacheLock& addLock(bool rdonly) = 0;
    virtual void rmLock() = 0;
    virtual ~CacheLock();
};

} // namespace zorv
