/*
 * Builds, destroys and serves the shared cache entry, which owns its DatabaseObject. Hold requests
 * are passed on to the owning cache. The default constructor makes an entry with no cache whose
 * toWrite links point at itself; the other makes a cache's entry with null toWrite links.
 */
#include "zorv/cache/cacheItemBase.h"

#include "zorv/cache/cacheListSentinel.h"
#include "zorv/cache/policyCacheBase.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {
// The strategy the default constructor copies: USDeferred, RSCache and constant cost.
const Strategy toWriteHeadStrategy(true, false, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost);
}

CacheItemBase::CacheItemBase()
    : cache(nullptr), list(nullptr), cost(0), objectPtr(nullptr), state(ST_BORN), detached(false), releasing(false),
      writeFailed(false), releasedAt(0), isLocked(false), shared(false), marked(false), side(0), pins(0), shard(0),
      strat(toWriteHeadStrategy), persId(), stateBeforeWork(ST_BORN), nextToWrite(this), prevToWrite(this),
      linkedAt(0) {}

CacheItemBase::CacheItemBase(PolicyCacheBase& owner, const Strategy& st, const PersIdentification& id,
                             DatabaseObject* obj, State s)
    : cache(&owner), list(nullptr), cost(0), objectPtr(obj), state(s), detached(false), releasing(false),
      writeFailed(false), releasedAt(0), isLocked(false), shared(false), marked(false), side(0), pins(0), shard(0), strat(st),
      persId(id), stateBeforeWork(s), nextToWrite(nullptr), prevToWrite(nullptr), linkedAt(0) {}

CacheItemBase::~CacheItemBase() {
    ZORV_ASSERT_TEXT((prev == nullptr) == (next == nullptr), "(prev == NULL) == (next == NULL)");
    // An entry leaves the cache's toWrite list when it leaves the index.
    ZORV_ASSERT(nextToWrite == nullptr || (nextToWrite == this && prevToWrite == this));
    // Only a listed entry unlinks; the first assert keeps prev and next null together.
    if (next != nullptr) remove();
    try {
        // The cache deletes only entries nobody holds; a cache destroyed
        // while its entries are held has logged that already.
        if (lock.tryXLock()) lock.unlock();
        // The object is deleted with the entry; any exception from the lock or the delete is
        // treated as unreachable.
        delete objectPtr;
    } catch (...) {
        ZORV_UNREACHABLE;
    }
}

DatabaseObject& CacheItemBase::getObject() {
    // A null object (after release, or made without one) throws ZorvIncorrectUsageException.
    if (objectPtr == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException());
    return *objectPtr;
}

// Both hold calls go through cache, which the default constructor leaves null: they need an entry
// made with an owner.
CacheLock& CacheItemBase::addLock(bool rdonly) { return cache->addLock(*this, rdonly); }

void CacheItemBase::rmLock() { cache->rmLock(*this); }

void CacheItemBase::release() {
    ZORV_ITEM_TRACE_(*this, "Function invoked");
    // Nulling the pointer keeps the destructor from deleting the object again and makes getObject
    // throw.
    delete objectPtr;
    objectPtr = nullptr;
    ZORV_ITEM_TRACE_(*this, "Function ended");
}

void CacheItemBase::replaceObject(DatabaseObject* obj) {
    // Deletes the current object and takes ownership of obj in its place.
    delete objectPtr;
    objectPtr = obj;
    ZORV_ITEM_TRACE_(*this, "Function ended");
}

} // namespace zorv
