// A policy cache (ArcCacheBase, and the LRU policy) with the order in which
// updateDirty, clear and removeAll visit its entries. Every form finds its
// entries in the same index, one table per shard keyed by the entries' own
// identities (policy/shardIndex.h); C only names the order of the walks:
// an ordered map type (one with a key_compare, as std::map) visits them in
// that order across the shards, a hashed one (std::unordered_map) in the
// tables' order, shard after shard. No container of type C is made.
//
// C is a map from PersIdentification to a pointer to the policy's entry
// type, as users name it (ArcCacheMap, ArcCacheHashMap, or their own).
//
// Thread-safety: the core's (policyCacheBase.h); indexEntries runs under
// contLock.
// Ownership: the index points to entries the core owns. The destructor
// releases the cache (clearing it while still bound) and deletes what is left.
#pragma once

#include <algorithm>
#include <functional>
#include <type_traits>
#include <vector>

#include "zorv/cache/policy/policyCacheBase.h"

namespace zorv {

template <class C, class Policy>
class IndexedCache : public Policy {
public:
    ~IndexedCache() override {
        this->releaseBeforeDestroy();
        this->discardEntries();
    }

protected:
    using Policy::Policy;

    // Under contLock.
    void indexEntries(std::vector<CacheItemBase*>& out) override ZORV_REQUIRES(this->locks.contLock) {
        this->tableEntries(out);
        if (ordered<C>::value) {
            typename ordered<C>::compare less;
            std::sort(out.begin(), out.end(),
                      [&less](CacheItemBase* a, CacheItemBase* b) { return less(a->persId, b->persId); });
        }
    }

private:
    static_assert(std::is_same<typename C::key_type, PersIdentification>::value,
                  "the index's key is the entry's identity");

    // Whether M orders its keys (it has a key_compare), and by what.
    template <class M, class = void>
    struct ordered : std::false_type {
        typedef std::less<PersIdentification> compare;
    };
    template <class M>
    struct ordered<M, std::void_t<typename M::key_compare>> : std::true_type {
        typedef typename M::key_compare compare;
    };
};

} // namespace zorv
