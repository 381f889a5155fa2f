// The links of the policy caches' intrusive lists: what an entry
// (CacheItemBase) and a list's sentinel (CacheListSentinel) share, so that a
// sentinel carries its links and count only, not a whole entry.
//
// Guarantees: `next` and `prev` are both null (in no list) or both set. In a
// list, `next` leads from the head (the newest end) towards the tail, `prev`
// back, and the list's sentinel closes the ring; an empty list is a sentinel
// linked to itself. A node is a base part only: it is never made alone.
//
// Thread-safety: none of its own. The owning cache's locks guard the links
// (see policyCacheBase.h: a shard's idle lists by its shard lock, the
// cache-wide lists by listLock).
//
// Ownership: a node owns nothing, its neighbours included; the cache that owns
// the entries and the sentinels takes an entry out of its list before it
// deletes it.
#pragma once

namespace zorv {

class CacheListNode {
public:
    CacheListNode(const CacheListNode&) = delete;
    CacheListNode& operator=(const CacheListNode&) = delete;

    CacheListNode* next = nullptr;
    CacheListNode* prev = nullptr;

protected:
    CacheListNode() = default;
    ~CacheListNode() = default;
};

} // namespace zorv
