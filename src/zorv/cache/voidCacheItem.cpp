/*
 * Implements an entry's hold bookkeeping, all run under the cache's contLock. A Waiting object
 * counts the calling thread as waiting, and as a writer when it asked to write, for exactly its
 * own lifetime. tryHold grants a hold without waiting, and the giveBack calls return one hold,
 * preferring the caller's own.
 */
#include "zorv/cache/voidCacheItem.h"

#include "zorv/cache/voidCache.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/trace.h"

namespace zorv {

// A writer is anything not rdonly; the destructor undoes the same increments, so both counts stay
// balanced.
VoidCacheItem::Waiting::Waiting(VoidCacheItem& waitedFor, bool rdonly) : item(waitedFor), writer(!rdonly) {
    ++item.waiters;
    if (writer) ++item.writersWaiting;
}

VoidCacheItem::Waiting::~Waiting() {
    --item.waiters;
    if (writer) --item.writersWaiting;
}

VoidCacheItem::VoidCacheItem(Maker, VoidCache& owner, DatabaseObject& object, bool isNew) noexcept
    : isNewItem(isNew), cache(owner), objectPtr(&object) {}

VoidCacheItem::~VoidCacheItem() {
    ZORV_FUNC_INVOKED;
    delete objectPtr;
}

CacheLock& VoidCacheItem::addLock(bool rdonly) { return cache.addHold(*this, rdonly); }

void VoidCacheItem::rmLock() {
    ZORV_FUNC_INVOKED;
    cache.releaseHold(*this); // may delete this entry
    ZORV_FUNC_ENDED;
}

bool VoidCacheItem::tryHold(bool rdonly) {
    const std::thread::id self = std::this_thread::get_id();
    holders.reserveOne(); // the only step that can fail, before anything changes
    if (rdonly) {
        // Waiting writers block new readers, except a thread already holding a read hold, which
        // could otherwise wait behind a writer waiting on it.
        if (writing || (writersWaiting > 0 && !isHeldBy(self))) return false;
    } else {
        if (!holders.empty()) return false;
        writing = true;
    }
    holders.add(self);
    return true;
}

bool VoidCacheItem::giveBackOwnHold() {
    if (!holders.removeOne(std::this_thread::get_id())) return false;
    writing = false; // a write hold is the only one
    return true;
}

bool VoidCacheItem::giveBackHold() {
    if (holders.empty()) return false;
    if (!giveBackOwnHold()) {
        holders.removeAny();
        writing = false;
    }
    return true;
}

} // namespace zorv
