#include "zorv/cache/policy/cacheItemBase.h"

#include <climits>
#include <cstdint>
#include <string>

#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/policy/ownStatements.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/policyCacheBase.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

// Every shard index fits the entry's byte.
static_assert((1U << ShardSet::multiThreadedShardBits) <= 256, "CacheItemBase::shard is a byte");

CacheItemBase::CacheItemBase()
    : CacheItemHead(nullptr, 0, PersIdentification(), ST_BORN), cost(0), nextToWrite(EntryPool::noNumber),
      prevToWrite(EntryPool::noNumber), pins(0), shared(false), releasing(false), writeFailed(false), detached(false),
      stateBeforeWork(ST_BORN), placeSlot(0) {}

CacheItemBase::CacheItemBase(PolicyCacheBase& owner, StrategyTable::Index st, const PersIdentification& id,
                             DatabaseObject* obj, State s)
    : CacheItemHead(obj, st, id, s), cost(0), nextToWrite(EntryPool::noNumber), prevToWrite(EntryPool::noNumber),
      pins(0), shared(false), releasing(false), writeFailed(false), detached(false), stateBeforeWork(s),
      placeSlot(0) {
    // The owner is the pool's: the entry must live in its cache's pool.
    ZORV_ASSERT(EntryPool::ownerOf(this) == &owner);
}

// The layout the hit path relies on (see the header): the vtable and the
// head's first 48 bytes fill the first line up to the end of the identity's
// order fields; the entry fills two lines.
static_assert(sizeof(CacheItemHead) == 72 && alignof(CacheItemHead) == 8,
              "the vtable and CacheItemHead's fields up to the identity's order fields fill the first cache line");
static_assert(sizeof(CacheItemBase) == 128, "CacheItemBase fills two cache lines");

std::int32_t CacheItemBase::costOf(const Strategy& strat, DatabaseObject& obj) {
    const long cost = strat.cost(obj);
    if (cost < INT32_MIN || cost > INT32_MAX)
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            "The cost function gave " + std::to_string(cost) + " for an object of " +
            obj.getType().getQualifiedName() + "; a cache counts an object's cost in 32 bits"));
    return static_cast<std::int32_t>(cost);
}

CacheItemBase::~CacheItemBase() {
    ZORV_ASSERT_TEXT((prev == nullptr) == (next == nullptr), "(prev == NULL) == (next == NULL)");
    // An entry leaves the cache's toWrite list when it leaves the index.
    ZORV_ASSERT(!marked);
    if (next != nullptr) remove();
    // The cache frees only entries nobody holds; a cache destroyed while
    // its entries are held has logged that already.
    try {
        delete objectPtr;
    } catch (...) {
        ZORV_UNREACHABLE;
    }
}

void CacheItemBase::Free::operator()(CacheItemBase* item) const noexcept {
    EntryPool& pool = item->owner().pool;
    // The slot is the whole entry's, whatever the policy's type.
    void* slot = dynamic_cast<void*>(item);
    item->~CacheItemBase();
    pool.give(slot);
}

void CacheItemBase::refuseTooManyPins() {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("More than " + std::to_string(maxPins) +
                                               " threads wait for one cached object at once"));
}

const StrategyTable::Kept& CacheItemBase::strategy() const { return owner().strategyOf(*this); }

CacheListSentinel& CacheItemBase::listSentinel() const { return owner().lists.sentinel(list); }

DatabaseObject& CacheItemBase::getObject() {
    if (objectPtr == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException());
    return *objectPtr;
}

CacheLock& CacheItemBase::addLock(bool rdonly) { return owner().addLock(*this, rdonly); }

void CacheItemBase::rmLock() { owner().rmLock(*this); }

void CacheItemBase::release() {
    ZORV_ITEM_TRACE_(*this, "Function invoked");
    dropObject(nullptr);
    ZORV_ITEM_TRACE_(*this, "Function ended");
}

void CacheItemBase::replaceObject(DatabaseObject* obj) {
    dropObject(obj);
    ZORV_ITEM_TRACE_(*this, "Function ended");
}

void CacheItemBase::dropObject(DatabaseObject* next) {
    DatabaseObject* const old = objectPtr;
    objectPtr = next;
    // The object's destructor is its user's code, run with the entry busy:
    // marked as the entry's statements are, so that a call from it back
    // for the entry is refused instead of waiting for its own caller.
    const OwnStatements::Frame dropping(&owner(), persId);
    delete old;
}

} // namespace zorv
