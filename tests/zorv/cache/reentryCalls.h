// The calls a test makes into a cache from inside the cache's own work (a
// hook of one of its statements), and the refusal with which every cache
// answers a call that would wait for itself there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accountFixture.h"
#include "zorv/cache/interface/cache.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/persIdentification.h"

namespace zorvtest {

// As refusalOf (support/refusal.h) words it.
inline const char* const reentryRefusal =
    "ZorvIncorrectUsageException: The cache was entered again by a thread already inside it (from a hook, cost "
    "function or strategy that the cache runs, such as a write of updateDirty or clear); the call would wait for "
    "itself";

struct CacheCall {
    const char* name;
    // other: a stored account the test does not otherwise use.
    std::function<void(zorv::Cache&, const zorv::PersIdentification& other)> call;
};

// The calls every cache answers; `fresh` names an account that is not
// stored, for makePersistent.
inline std::vector<CacheCall> everyCacheCalls(const zorv::PersIdentification& fresh) {
    using zorv::Cache;
    using zorv::PersIdentification;
    return {
        // For writing: a read of an entry a policy cache left shared takes
        // no lock at all.
        {"a lookup", [](Cache& c, const PersIdentification& other) { c.getCacheLock(other, false).rmLock(); }},
        {"making persistent",
         [fresh](Cache& c, const PersIdentification&) {
             std::unique_ptr<app::Account> a(new app::Account());
             a->number = "N";
             a->balance = 1;
             zorv::CacheLock& lock = c.makePersistent(fresh, *a);
             a.release(); // the cache's now
             lock.rmLock();
         }},
        {"a delete", [](Cache& c, const PersIdentification& other) { c.dbDelete(other); }},
        {"updateDirty", [](Cache& c, const PersIdentification&) { c.updateDirty(); }},
        {"clear", [](Cache& c, const PersIdentification&) { c.clear(); }},
        {"a rollback", [](Cache& c, const PersIdentification&) { c.removeAll(); }},
        {"asking for held entries", [](Cache& c, const PersIdentification&) { c.hasHeldEntries(); }},
    };
}

} // namespace zorvtest
