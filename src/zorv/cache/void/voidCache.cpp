#include "zorv/cache/void/voidCache.h"

#include <tuple>
#include <utility>

#include "zorv/databaseObject.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {

const char* const leftoversWarning =
    "There were existing cached items found when clearing the VoidCache. This shouldn't happen because the "
    "VoidCache contains only locked items.";
const char* const remainedError =
    "There were problems deleting cached items from the VoidCache. Problems are marked \"Void Cache:\" above in "
    "the log. Some items remained in memory.";

} // namespace

inline VoidCacheItem* VoidCache::find(const PersIdentification& persId) {
    if (slotState == SlotState::indexed && slotId() == persId) return &slotItem();
    if (cont.empty()) return nullptr;
    const auto it = cont.find(persId);
    return it != cont.end() ? &it->second : nullptr;
}

VoidCacheItem& VoidCache::anyEntry() {
    return slotState == SlotState::indexed ? slotItem() : cont.begin()->second;
}

template <class F>
bool VoidCache::anyOfIndex(F f) {
    if (slotState == SlotState::indexed && f(slotItem())) return true;
    for (auto it = cont.begin(); it != cont.end();) {
        VoidCacheItem& item = (it++)->second; // f may erase it
        if (f(item)) return true;
    }
    return false;
}

template <class F>
bool VoidCache::anyOfIndex(F f) const {
    if (slotState == SlotState::indexed && f(slotItem())) return true;
    for (const auto& entry : cont)
        if (f(entry.second)) return true;
    return false;
}

template <class F>
bool VoidCache::anyOfDropped(F f) const {
    if (slotState == SlotState::dropped && f(slotItem())) return true;
    for (const auto& entry : dropped)
        if (f(entry.second.mapped())) return true;
    return false;
}

VoidCache::VoidCache() { ZORV_FUNC_INVOKED; }

VoidCache::~VoidCache() {
    ZORV_FUNC_INVOKED;
    releaseBeforeDestroy();
    MutexGuard<CondVar> guard(contLock);
    if (anyBusy() || anyOfDropped([](const VoidCacheItem&) { return true; }))
        LogWriter::logError("Destroying a VoidCache while some of its cached objects are still locked; "
                            "their locks are no longer valid");
    if (slotState != SlotState::empty) emptySlot();
    cont.clear();
    dropped.clear();
}

Cache* VoidCache::clone() {
    ZORV_FUNC_INVOKED;
    return new VoidCache();
}

long VoidCache::getItemCount() const {
    MutexGuard<CondVar> guard(contLock);
    return static_cast<long>(indexSize());
}

long VoidCache::getDroppedCount() const {
    MutexGuard<CondVar> guard(contLock);
    return static_cast<long>(dropped.size() + (slotState == SlotState::dropped));
}

long VoidCache::getWaitingCount() const {
    MutexGuard<CondVar> guard(contLock);
    long threads = 0;
    const auto count = [&](const VoidCacheItem& item) {
        threads += item.holds.waiting();
        return false;
    };
    anyOfIndex(count);
    anyOfDropped(count);
    return threads;
}

bool VoidCache::callingThreadHoldsEntry() const {
    MutexGuard<CondVar> guard(contLock);
    return heldByCallingThread();
}

inline VoidCacheItem& VoidCache::enter(const PersIdentification& persId, DatabaseObject& object, bool isNew,
                                       bool rdonly, bool mayChange) {
    // Only the node, the identity's copy and the thread's first number can
    // fail, before the entry owns the object; nothing after that may (a
    // first hold needs no room).
    (void)ThreadNumbers::mine();
    VoidCacheItem* entered;
    if (slotState == SlotState::empty) {
        // The cache has no entry: the usual case, no node.
        const PersIdentification* id = ::new (static_cast<void*>(slotIdStore)) PersIdentification(persId);
        entered = ::new (static_cast<void*>(slotItemStore)) VoidCacheItem(VoidCacheItem::Maker(), *this, object, isNew);
        entered->persId = id;
        slotState = SlotState::indexed;
    } else {
        auto node = cont.emplace(std::piecewise_construct, std::forward_as_tuple(persId),
                                 std::forward_as_tuple(VoidCacheItem::Maker(), *this, object, isNew))
                        .first;
        entered = &node->second;
        entered->persId = &node->first;
    }
    VoidCacheItem& item = *entered;
    const bool held = item.holds.tryHold(rdonly);
    ZORV_ASSERT(held);
    item.mayChange = mayChange;
    return item;
}

void VoidCache::awaitChange() {
    ++waiting;
    contLock.wait();
    --waiting;
}

inline void VoidCache::announceChange() {
    if (waiting > 0) contLock.broadcast();
}

bool VoidCache::acquireHold(VoidCacheItem& item, bool rdonly, bool stopWhenDropped) {
    if (item.holds.tryHold(rdonly)) return true;
    // Waiting for the caller's own hold would be for ever.
    if (item.holds.conflictsWithOwnHold(rdonly)) EntryHolds::refuseOwnHoldConflict();
    try {
        EntryHolds::Waiting waiting(item.holds, rdonly);
        for (;;) {
            awaitChange();
            if (stopWhenDropped && item.dropped) break;
            if (item.holds.tryHold(rdonly)) return true;
        }
    } catch (...) {
        // A try that failed (no room for the hold) leaves as one that gives
        // up; a dropped entry only this thread waited for goes with it.
        afterGivingUp(item, rdonly);
        deleteIfUnused(item);
        throw;
    }
    afterGivingUp(item, rdonly);
    return false;
}

void VoidCache::afterGivingUp(const VoidCacheItem& item, bool rdonly) {
    // Readers queue behind waiting writers; when the last of those leaves
    // without a hold, no release would wake the readers.
    if (!rdonly && item.holds.writersWaiting() == 0) announceChange();
}

inline bool VoidCache::owesWrite(const VoidCacheItem& item) {
    return item.isNewItem || (item.mayChange && item.objectPtr->isDirty());
}

inline void VoidCache::writeThroughAndErase(VoidCacheItem& item) {
    // Whatever hold made a change (getObject gives the object to read holds
    // too), it is written.
    if (owesWrite(item)) writeThrough(item);
    erase(item);
    announceChange();
}

inline void VoidCache::erase(VoidCacheItem& item) {
    if (inSlot(item)) {
        emptySlot();
        return;
    }
    // With a single node it leaves without the walk that rebalances the
    // index.
    if (cont.size() == 1)
        cont.clear();
    else
        cont.erase(placeOf(item));
}

void VoidCache::emptySlot() {
    slotItem().VoidCacheItem::~VoidCacheItem(); // exactly one: no virtual call
    slotId().~PersIdentification();
    slotState = SlotState::empty;
}

void VoidCache::writeThrough(VoidCacheItem& item) {
    if (item.isNewItem)
        item.persId->insert(getConnection(), *item.objectPtr);
    else
        item.persId->updateChanged(getConnection(), *item.objectPtr); // owesWrite found it dirty
}

void VoidCache::drop(VoidCacheItem& entry) {
    VoidCacheItem* item = &entry;
    if (inSlot(entry)) {
        // It stays in the slot, out of the index, while held.
        if (entry.holds.isBusy()) {
            slotState = SlotState::dropped;
            entry.dropped = true;
        } else {
            emptySlot();
        }
        announceChange();
        return;
    }
    const Index::iterator it = placeOf(entry);
    if (item->holds.isBusy()) {
        // The slot first: when it cannot be had (out of memory) the entry
        // stays in the index, whole, rather than go with the node handle.
        Index::node_type& slot = dropped[item];
        // The whole node, so the entry and the identity it refers to stay put.
        slot = cont.extract(it);
        item->dropped = true;
    } else {
        cont.erase(it);
    }
    announceChange();
}

void VoidCache::deleteIfUnused(VoidCacheItem& item) {
    if (!item.dropped || item.holds.isBusy()) return;
    if (inSlot(item))
        emptySlot();
    else
        dropped.erase(&item);
}

bool VoidCache::heldByCallingThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return anyOfIndex([&](const VoidCacheItem& item) { return item.holds.isHeldBy(self); });
}

bool VoidCache::hasHeldEntries() const {
    MutexGuard<CondVar> guard(contLock);
    const auto held = [](const VoidCacheItem& item) { return item.holds.isHeld(); };
    return anyOfIndex(held) || anyOfDropped(held);
}

bool VoidCache::anyBusy() const {
    return anyOfIndex([](const VoidCacheItem& item) { return item.holds.isBusy(); });
}

CacheLock& VoidCache::makePersistent(const PersIdentification& persId, DatabaseObject& object) {
    ZORV_FUNC_INVOKED;
    MutexGuard<CondVar> guard(contLock);
    if (ZORV_UNLIKELY(find(persId) != nullptr)) ZORV_LOG_THROW(ZorvDuplicateKeyException());
    object.setDirty(true);
    return enter(persId, object, true, false, true);
}

inline CacheLock& VoidCache::hold(const PersIdentification& persId, bool rdonly, bool mayChange) {
    MutexGuard<CondVar> guard(contLock);
    // Mostly nobody holds anything (one thread at work, each row of a query
    // given back before the next): no lookup then.
    if (indexEmpty()) return loadAndEnter(persId, rdonly, mayChange);
    // Found only while somebody else holds the object, the rarer case in a
    // cache that keeps nothing between uses.
    if (VoidCacheItem* item = find(persId)) return holdEntered(item, persId, rdonly, mayChange);
    return loadAndEnter(persId, rdonly, mayChange);
}

CacheLock& VoidCache::getCacheLock(const PersIdentification& persId, bool rdonly) {
    ZORV_FUNC_INVOKED;
    return hold(persId, rdonly, true);
}

CacheLock& VoidCache::getConstLock(const PersIdentification& persId) {
    ZORV_FUNC_INVOKED;
    return hold(persId, true, false);
}

inline VoidCacheItem& VoidCache::loadAndEnter(const PersIdentification& persId, bool rdonly, bool mayChange) {
    // A write hold locks the object in the database too, so two connections
    // cannot both write it; a read hold takes no lock (on SQLite a lock is
    // the whole database's write lock).
    std::unique_ptr<DatabaseObject> loaded(persId.load(getConnection(), true, !rdonly));
    ZORV_ASSERT(loaded != nullptr);
    VoidCacheItem& item = enter(persId, *loaded, false, rdonly, mayChange);
    loaded.release(); // the entry owns it now
    return item;
}

ZORV_SLOW_PATH CacheLock& VoidCache::holdEntered(VoidCacheItem* found, const PersIdentification& persId,
                                                 bool rdonly, bool mayChange) {
    for (;;) {
        VoidCacheItem& item = *found;
        const bool held = acquireHold(item, rdonly, true);
        if (held && !item.dropped) {
            item.mayChange = item.mayChange || mayChange;
            return item;
        }
        // Dropped while we waited (removeAll, dbDelete): look again.
        if (held) {
            item.holds.giveBack();
            announceChange();
        }
        deleteIfUnused(item);
        found = find(persId);
        if (found == nullptr) return loadAndEnter(persId, rdonly, mayChange);
    }
}

void VoidCache::dbDelete(const PersIdentification& persId) {
    ZORV_FUNC_INVOKED;
    MutexGuard<CondVar> guard(contLock);
    // The row first: a delete the database refuses takes nothing away, and
    // a holder's change is still written at its release.
    persId.remove(getConnection());
    // Every hold, the caller's too, is still given back by its own rmLock:
    // the entry only leaves the index, and goes with the last of them.
    if (VoidCacheItem* item = find(persId)) drop(*item);
}

void VoidCache::cacheDelete(const PersIdentification&) { ZORV_FUNC_INVOKED; }

void VoidCache::updateDirty() {
    ZORV_FUNC_INVOKED;
    writeBack(true);
}

void VoidCache::updateDirtyExceptFailed() {
    ZORV_FUNC_INVOKED;
    writeBack(false);
}

void VoidCache::writeBack(bool retryFailed) {
    MutexGuard<CondVar> guard(contLock);
    if (heldByCallingThread())
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            "updateDirty waits until every cached object is given back, but the calling thread still holds one "
            "of this VoidCache; give it back (rmLock) first"));
    while (anyBusy()) awaitChange();
    if (!retryFailed) return;
    // Left are the entries whose write-through failed: try again, so that
    // nothing waits unwritten behind a commit.
    while (!indexEmpty()) {
        VoidCacheItem& item = anyEntry();
        try {
            writeThroughAndErase(item);
        } catch (...) {
            // Written back with many others: say which object failed.
            rethrowWithContext(item.persId->toString());
        }
    }
}

void VoidCache::dropEntries(bool keepHeld) {
    MutexGuard<CondVar> guard(contLock);
    if (indexEmpty()) return;
    bool remained = false;
    if (slotState == SlotState::indexed) dropEntry(slotItem(), keepHeld, remained);
    for (auto it = cont.begin(); it != cont.end();) {
        VoidCacheItem& item = (it++)->second; // it may leave
        dropEntry(item, keepHeld, remained);
    }
    // Entries left behind by a refused or failed write-through are expected
    // here (they wait for commit or rollback); only a held one is a surprise.
    if (remained) {
        LogWriter::logWarning(leftoversWarning);
        LogWriter::logError(remainedError);
    }
}

void VoidCache::dropEntry(VoidCacheItem& item, bool keepHeld, bool& remained) {
    if (item.holds.isBusy()) {
        remained = true;
        LogWriter::logError("Void Cache :" + item.persId->toString() +
                            (keepHeld ? " is still locked; it stays cached until given back"
                                      : " is still locked; it is dropped and its changes will not be written"));
    }
    if (keepHeld && !item.holds.isBusy() && owesWrite(item)) {
        try {
            writeThroughAndErase(item);
        } catch (const ZorvException& exc) {
            LogWriter::logError("Void Cache :" + item.persId->toString() +
                                " could not be written and stays left behind: " + exc.what());
        }
    } else if (!keepHeld || !item.holds.isBusy()) {
        drop(item);
    }
}

void VoidCache::clear() {
    ZORV_FUNC_INVOKED;
    dropEntries(true);
}

void VoidCache::removeAll() {
    ZORV_FUNC_INVOKED;
    dropEntries(false);
}

void VoidCache::tryCacheDelete(const PersIdentification& persId) {
    ZORV_FUNC_INVOKED;
    MutexGuard<CondVar> guard(contLock);
    VoidCacheItem* item = find(persId);
    if (item == nullptr || item->holds.isBusy()) return;
    writeThroughAndErase(*item);
    ZORV_FUNC_ENDED;
}

CacheLock& VoidCache::addHold(VoidCacheItem& item, bool rdonly) {
    MutexGuard<CondVar> guard(contLock);
    acquireHold(item, rdonly, false);
    item.mayChange = true; // a lock's holder may change the object whatever it took
    return item;
}

void VoidCache::releaseHold(VoidCacheItem& item) {
    MutexGuard<CondVar> guard(contLock);
    if (ZORV_UNLIKELY(!item.holds.giveBack())) EntryHolds::refuseReleaseWithoutHold();
    announceChange();
    if (item.holds.isBusy()) return;
    if (item.dropped) {
        deleteIfUnused(item);
        return;
    }
    writeThroughAndErase(item);
}

inline VoidCache::Index::iterator VoidCache::placeOf(const VoidCacheItem& item) {
    // Mostly the entry is the only one (one thread at work): no walk then.
    auto it = cont.begin();
    if (it == cont.end() || &it->second != &item) it = cont.find(*item.persId);
    ZORV_ASSERT(it != cont.end() && &it->second == &item);
    return it;
}

} // namespace zorv
