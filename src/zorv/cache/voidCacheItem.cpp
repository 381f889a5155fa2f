#include "zorv/cache/voidCacheItem.h"

#include <algorithm>

#include "zorv/cache/voidCache.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/trace.h"

namespace zorv {

VoidCacheItem::Waiting::Waiting(VoidCacheItem& waitedFor, bool rdonly) : item(waitedFor), writer(!rdonly) {
    ++item.waiters;
    if (writer) ++item.writersWaiting;
}

VoidCacheItem::Waiting::~Waiting() {
    --item.waiters;
    if (writer) --item.writersWaiting;
}

VoidCacheItem::VoidCacheItem(VoidCache& owner, const PersIdentification& id, DatabaseObject& object, bool isNew)
    : isNewItem(isNew), cache(owner), persId(id), objectPtr(&object) {
    ZORV_FUNC_INVOKED;
    // Here a failure leaves the object to the caller (no destructor runs);
    // the first hold then cannot fail once the entry owns it.
    holders.reserve(1);
}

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

bool VoidCacheItem::isHeldBy(std::thread::id thread) const {
    return std::find(holders.begin(), holders.end(), thread) != holders.end();
}

bool VoidCacheItem::tryHold(bool rdonly) {
    const std::thread::id self = std::this_thread::get_id();
    holders.reserve(holders.size() + 1); // the only step that can fail, before anything changes
    if (rdonly) {
        if (writersWaiting > 0 && !isHeldBy(self)) return false;
        if (!lock.tryRLock()) return false;
    } else if (!lock.tryWLock()) {
        return false;
    }
    holders.push_back(self);
    return true;
}

void VoidCacheItem::dropHold(std::vector<std::thread::id>::iterator holder) {
    holders.erase(holder);
    lock.unlock();
}

bool VoidCacheItem::giveBackOwnHold() {
    auto own = std::find(holders.begin(), holders.end(), std::this_thread::get_id());
    if (own == holders.end()) return false;
    dropHold(own);
    return true;
}

bool VoidCacheItem::giveBackHold() {
    if (holders.empty()) return false;
    if (!giveBackOwnHold()) dropHold(holders.begin());
    return true;
}

} // namespace zorv
