// The index of a policy cache: a map from identity to entry, ordered
// (std::map) or hashed (std::unordered_map), under a replacement policy
// (ArcCacheBase, and the LRU policy). The index decides only how entries are
// found and in which order updateDirty, clear and removeAll visit them: key
// order for the ordered map, the hash map's iteration order for the other.
//
// C is a map from PersIdentification to a pointer to the policy's entry
// type; every entry of the index is an entry this cache created.
//
// Thread-safety: every member runs under the core's contLock (or in the
// single-threaded form on the one thread that uses the cache).
// Ownership: the index points to entries the core owns. The destructor
// releases the cache (clearing it while still bound) and deletes what is left.
#pragma once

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

    CacheItemBase* indexFind(const PersIdentification& persId) override {
        auto it = cont.find(persId);
        return it == cont.end() ? nullptr : it->second;
    }
    void indexInsert(CacheItemBase& item) override {
        cont.emplace(item.persId, static_cast<Entry>(&item));
    }
    bool indexErase(CacheItemBase& item) override {
        auto it = cont.find(item.persId);
        if (it == cont.end() || it->second != &item) return false;
        cont.erase(it);
        return true;
    }
    void indexEntries(std::vector<CacheItemBase*>& out) override {
        out.clear();
        out.reserve(cont.size());
        for (auto& kv : cont) out.push_back(kv.second);
    }
    long indexSize() const override { return static_cast<long>(cont.size()); }

private:
    C cont;
};

} // namespace zorv
