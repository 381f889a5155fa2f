// The allocator of a node-based container whose nodes a NodeRecycler keeps
// for reuse: single elements (the nodes) come from and go back to the
// recycler; arrays go straight to operator new and delete. Every rebound
// copy shares the one recycler, and allocators compare equal when they do.
//
// Thread-safety and lifetime: the recycler's (see nodeRecycler.h).
#pragma once

#include <cstddef>
#include <new>

#include "zorv/cache/void/nodeRecycler.h"

namespace zorv {

template <class T>
class RecyclingAllocator {
public:
    using value_type = T;

    explicit RecyclingAllocator(NodeRecycler& r) noexcept : recycler(&r) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) noexcept : recycler(other.recycler) {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from plain operator new");
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(recycler->take(sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        recycler->give(p, sizeof(T));
    }

    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const noexcept {
        return recycler == other.recycler;
    }
    template <class U>
    bool operator!=(const RecyclingAllocator<U>& other) const noexcept {
        return recycler != other.recycler;
    }

private:
    template <class U>
    friend class RecyclingAllocator;
    NodeRecycler* recycler;
};

} // namespace zorv
