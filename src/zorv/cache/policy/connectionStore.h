// The policy core's own EntryStore: each operation is the identity's
// database operation on the connection its cache is bound to, looked up at
// every call (Cache::getConnection), so it follows every binding and
// release of the cache, and refuses as that does while the cache is
// unbound ("No connection is set. Call setConnection first.").
//
// Threads: it holds nothing but its cache, whose binding is an atomic
// pointer; it may be called from any number of threads at once.
// Ownership: owned by its cache, which it must not outlive.
#pragma once

#include "zorv/cache/policy/entryStore.h"

namespace zorv {

class Cache;

class ConnectionStore : public EntryStore {
public:
    explicit ConnectionStore(Cache& boundCache) : cache(boundCache) {}

    DatabaseObject* load(const PersIdentification& persId, bool wait, bool lock) override;
    bool versionMatches(const PersIdentification& persId, OidObject& cached) override;
    void insert(const PersIdentification& persId, DatabaseObject& object) override;
    void update(const PersIdentification& persId, DatabaseObject& object) override;
    void remove(const PersIdentification& persId) override;

private:
    Cache& cache;
};

} // namespace zorv
