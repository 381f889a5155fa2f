// The core's side of the interfaces through which some of its parts reach
// it (Deletes::Core, NewObjects::Core, AddedHolds::Core; one forwarder
// serves a step several ask for): forwarders to the core's own steps, defined apart from the core's
// header so that the parts' headers are the core's own (never installed),
// and apart from its operations. Included by the core's source only.
//
// Thread-safety: the parts call under the locks they name through
// references of their own, which the analysis cannot match with the core's
// names for them: the calls that need a lock are not checked here, but in
// the parts.
//
// Ownership: the seam owns nothing; the core owns it and the parts, and
// outlives both.
#pragma once

#include "zorv/cache/policy/addedHolds.h"
#include "zorv/cache/policy/deletes.h"
#include "zorv/cache/policy/entryStore.h"
#include "zorv/cache/policy/newObjects.h"
#include "zorv/cache/policy/policyCacheBase.h"

namespace zorv {

class PolicyCacheBase::PartsSeam final : public Deletes::Core, public NewObjects::Core, public AddedHolds::Core {
public:
    explicit PartsSeam(PolicyCacheBase& policyCache) : cache(policyCache) {}
    CacheItemBase* createEntry(const Strategy& strat, const PersIdentification& persId) override
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return cache.createEntry(strat, persId);
    }
    EntryHandle newEntry(const Strategy& strat, const PersIdentification& persId) override {
        return cache.newEntry(strat, persId);
    }
    bool leaveIndex(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { return cache.leaveIndex(item); }
    bool leaveIndexFor(CacheItemBase& item, CacheItemBase& fresh) override ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return cache.leaveIndexFor(item, fresh);
    }
    void awaitNonBusy(OptLock& cont, CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS {
        cache.awaitNonBusy(cont, item);
    }
    void unpin(CacheItemBase& item) override { cache.unpin(item); }
    void countOffIdle(CacheItemBase& item, long& costChange) override ZORV_NO_THREAD_SAFETY_ANALYSIS {
        cache.countOffIdle(item, costChange);
    }
    void dropEvicted(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { cache.dropEvicted(item); }
    [[noreturn]] void throwNotPresent(const PersIdentification& persId) const override {
        cache.throwNotPresent(persId);
        ZORV_UNREACHABLE; // the compiler cannot see through the virtual call
    }
    const char* busyText() const override { return cache.assertTexts().busy; }
    void linkAndEndBusy(CacheListSentinel& list, CacheItemBase& item, CacheItemBase::State state) override {
        cache.linkAndEndBusy(list, item, state);
    }
    void removeRow(const PersIdentification& persId) override { cache.store->remove(persId); }
    void insertRow(const PersIdentification& persId, DatabaseObject& object) override {
        cache.store->insert(persId, object);
    }
    void countNewHold(CacheItemBase& item, long cost) override ZORV_NO_THREAD_SAFETY_ANALYSIS {
        cache.countNewHold(item, cost);
    }
    void endBusy(CacheItemBase& item, CacheItemBase::State state) override { cache.endBusy(item, state); }
    void moveToLocked(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { cache.moveToLocked(item, false); }
    void finish(const Strategy& strat, long costChange, const StrategySelector& sel) override {
        cache.finishWalk(strat, costChange, sel);
    }

private:
    PolicyCacheBase& cache;
};

} // namespace zorv
