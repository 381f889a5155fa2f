#include "zorv/cache/policy/entryWaits.h"

#include "zorvcommon/trace.h"

namespace zorv {

// The lists' lock is named through a reference of the detached entries'
// own: not checked (see the header).
void EntryWaits::pin(CacheItemBase& item) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    CoreLocks::ListLock list(locks, item);
    item.pin();
}

void EntryWaits::unpin(CacheItemBase& item) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    bool deletable = false;
    {
        CoreLocks::ListLock list(locks, item);
        item.unpin();
        // A last release writing it at once has no holder left but still
        // uses it: that release frees it at its end.
        deletable = detached.lastGone(item);
    }
    if (deletable) EntryHandle{&item};
}

void EntryWaits::awaitNonBusy(OptLock& cont, CacheItemBase& item, const char* notBusy) {
    // In the single-threaded form no entry is busy between two calls, but
    // for a statement of it the calling thread runs further up (refused).
    ZORV_ASSERT_TEXT(threaded || OwnStatements::running(owner, item.persId), notBusy);
    waitReleased(cont, item, [&item] { return item.getState() != CacheItemBase::ST_BUSY; });
}

void EntryWaits::awaitUnheld(OptLock& cont, CacheItemBase& item) {
    waitReleased(cont, item, [this, &item] {
        CoreLocks::ListLock list(locks, item);
        return !item.isLocked || item.detached;
    });
}

void EntryWaits::awaitReleaseWritten(OptLock& cont, CacheItemBase& item) {
    waitReleased(cont, item, [this, &item] {
        CoreLocks::ListLock released(locks, item);
        return !item.releasing;
    });
}

} // namespace zorv
