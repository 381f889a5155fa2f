// The index of a policy cache: a map from identity to entry, ordered
// (std::map) or hashed (std::unordered_map), under a replacement policy
// (ArcCacheBase, and the LRU policy); one map per shard of the core. The
// index decides only how entries are found and in which order updateDirty,
// clear and removeAll visit them: key order for the ordered map (across the
// shards), the hash maps' iteration order, shard after shard, for the other.
//
// C is a map from PersIdentification to a pointer to the policy's entry
// type; every entry of the index is an entry this cache created. The core
// asks its table of entries last found (IndexFront) before the map.
//
// Thread-safety: a shard's map changes under the core's contLock and the
// shard's lock; it is read under either (or in the single-threaded form on
// the one thread that uses the cache).
// Ownership: the index points to entries the core owns. The destructor
// releases the cache (clearing it while still bound) and deletes what is left.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "zorv/cache/policyCacheBase.h"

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
    typedef typename C::mapped_type Entry;

    CacheItemBase* indexFindIn(unsigned shard, const PersIdentification& persId) override {
        C& cont = index[shard];
        auto it = cont.find(persId);
        return it == cont.end() ? nullptr : it->second;
    }
    long indexInsert(CacheItemBase& item) override {
        C& cont = index[item.shard];
        if (!cont.emplace(item.persId, static_cast<Entry>(&item)).second) return -1;
        return static_cast<long>(cont.size());
    }
    bool indexReplace(CacheItemBase& item, CacheItemBase& fresh) override {
        C& cont = index[item.shard];
        auto it = cont.find(item.persId);
        if (it == cont.end() || it->second != &item) return false;
        it->second = static_cast<Entry>(&fresh);
        return true;
    }
    bool indexErase(CacheItemBase& item) override {
        C& cont = index[item.shard];
        auto it = cont.find(item.persId);
        if (it == cont.end() || it->second != &item) return false;
        cont.erase(it);
        return true;
    }
    void indexEntries(std::vector<CacheItemBase*>& out) override {
        out.clear();
        out.reserve(static_cast<size_t>(indexSize()));
        for (C& cont : index)
            for (auto& kv : cont) out.push_back(kv.second);
        // The ordered index keeps its key order whatever the shards.
        if (ordered<C>::value && index.size() > 1) {
            typename ordered<C>::compare less;
            std::sort(out.begin(), out.end(),
                      [&less](CacheItemBase* a, CacheItemBase* b) { return less(a->persId, b->persId); });
        }
    }
    long indexSize() const override {
        long n = 0;
        for (const C& cont : index) n += static_cast<long>(cont.size());
        return n;
    }

private:
    // Whether M orders its keys (it has a key_compare), and by what.
    template <class M, class = void>
    struct ordered : std::false_type {
        typedef std::less<PersIdentification> compare;
    };
    template <class M>
    struct ordered<M, std::void_t<typename M::key_compare>> : std::true_type {
        typedef typename M::key_compare compare;
    };

    // One map per shard of the core.
    std::vector<C> index = std::vector<C>(this->shards.count());
};

} // namespace zorv
