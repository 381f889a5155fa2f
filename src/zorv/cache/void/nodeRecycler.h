// Keeps the blocks of a few freed nodes of one node-based container for its
// next insertions: a container that gains and loses one element per
// operation (a void cache enters and drops an entry on every load) then
// reuses the same memory instead of allocating and freeing it each time.
// A container reaches it through a RecyclingAllocator.
//
// Blocks of one size are kept (the first size given back); others, and any
// block beyond `keep` kept ones, go back to operator delete. A recycler
// frees what it keeps when it is destroyed.
//
// Thread-safety: none of its own: the lock of the container it serves
// guards it. Every container, node handle or allocator using it must be gone
// before it is (declare the recycler before the containers it serves).
#pragma once

#include <cstddef>
#include <new>

namespace zorv {

class NodeRecycler {
public:
    explicit NodeRecycler(size_t keep) : limit(keep) {}
    ~NodeRecycler() {
        while (kept != nullptr) {
            Block* next = kept->next;
            ::operator delete(kept);
            kept = next;
        }
    }
    NodeRecycler(const NodeRecycler&) = delete;
    NodeRecycler& operator=(const NodeRecycler&) = delete;

    // A block of `bytes`: a kept one of that size, or a new one
    // (std::bad_alloc when there is no memory, as operator new).
    void* take(size_t bytes) {
        if (kept != nullptr && bytes == blockSize) {
            Block* b = kept;
            kept = b->next;
            --count;
            return b;
        }
        return ::operator new(bytes);
    }
    // Takes back a block from take(bytes): kept while there is room, else
    // freed.
    void give(void* p, size_t bytes) noexcept {
        if (blockSize == 0 && bytes >= sizeof(Block)) blockSize = bytes;
        if (bytes != blockSize || count >= limit) {
            ::operator delete(p);
            return;
        }
        kept = ::new (p) Block{kept};
        ++count;
    }
    size_t keptCount() const { return count; }

private:
    struct Block {
        Block* next;
    };

    const size_t limit;
    size_t blockSize = 0; // the one size kept, once known
    Block* kept = nullptr;
    size_t count = 0;
};

} // namespace zorv
