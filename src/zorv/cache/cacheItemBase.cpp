#include "zorv/cache/cacheItemBase.h"

#include "zorv/cache/policyCacheBase.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {
const Strategy sentinelStrategy(true, false, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost);
}

CacheItemBase::CacheItemBase()
    : cache(nullptr), strat(sentinelStrategy), persId(), objectPtr(nullptr), next(this), prev(this),
      isLocked(false), releasedAt(0), side(0), shard(0), cost(0), pins(0), detached(false), releasing(false),
      writeFailed(false), stateBeforeWork(ST_BORN), nextToWrite(this), prevToWrite(this), marked(false), alsoCounts(nullptr),
      state(ST_BORN), list(this), size(0) {}

CacheItemBase::CacheItemBase(PolicyCacheBase& owner, const Strategy& st, const PersIdentification& id,
                             DatabaseObject* obj, State s)
    : cache(&owner), strat(st), persId(id), objectPtr(obj), next(nullptr), prev(nullptr), isLocked(false),
      releasedAt(0), side(0), shard(0), cost(0), pins(0), detached(false), releasing(false), writeFailed(false),
      stateBeforeWork(s), nextToWrite(nullptr), prevToWrite(nullptr), marked(false), alsoCounts(nullptr), state(s), list(nullptr),
      size(0) {
    holders.reserve(2); // a hit then takes no allocation
}

CacheItemBase::~CacheItemBase() {
    ZORV_ASSERT((prev == nullptr) == (next == nullptr));
    // An entry leaves the cache's toWrite list when it leaves the index.
    ZORV_ASSERT(nextToWrite == nullptr || (nextToWrite == this && prevToWrite == this));
    if (next != nullptr && next != this) remove();
    try {
        // The cache deletes only entries nobody holds; a cache destroyed
        // while its entries are held has logged that already.
        if (lock.tryXLock()) lock.unlock();
        delete objectPtr;
    } catch (...) {
        ZORV_UNREACHABLE;
    }
}

DatabaseObject& CacheItemBase::getObject() {
    if (objectPtr == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException());
    return *objectPtr;
}

CacheLock& CacheItemBase::addLock(bool rdonly) { return cache->addLock(*this, rdonly); }

void CacheItemBase::rmLock() { cache->rmLock(*this); }

void CacheItemBase::release() {
    delete objectPtr;
    objectPtr = nullptr;
}

void CacheItemBase::replaceObject(DatabaseObject* obj) {
    delete objectPtr;
    objectPtr = obj;
}

} // namespace zorv
