// The threads holding a cache entry, one element per hold, in no order: the
// holders of a void cache's entry (in its EntryHolds) and of a policy
// cache's entry (CacheItemBase). The first two
// live in the list itself, so most entries (which never have more) take no
// allocation for a hold and keep their holders on the entry's own cache
// lines; further holds go to a vector allocated on first need.
//
// Unnamed holds: read holds a thread kept in its own record
// (ReadHoldTable) until the cache had to count them; their thread is in
// that record, not here, and adding one allocates nothing.
//
// Invariant: size() is the number of holds, named (`count`) and unnamed;
// named hold 0 is in `first`; hold 1 is in `tail.second` until the list
// first needs a third (`spilled` false), and from then on holds 1 and up
// are in the vector `tail.more` (size count - 1), which the list keeps
// until it goes. Sharing the second's word with the vector's pointer keeps
// the list at 24 bytes: every cached entry holds one.
// Every operation but reserveOne is inline and allocation-free: they run on
// every hit and release.
// Thread-safety: none of its own; the owning cache guards it.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace zorv {

class HolderList {
public:
    HolderList() : count(0), spilled(0) {}
    ~HolderList() {
        if (spilled) delete tail.more;
    }
    HolderList(const HolderList&) = delete;
    HolderList& operator=(const HolderList&) = delete;

    bool empty() const { return count == 0 && unnamed == 0; }
    size_t size() const { return count + unnamed; }
    size_t unnamedHolds() const { return unnamed; }
    // A hold whose thread keeps it in its own record; never fails.
    void addUnnamed() { ++unnamed; }
    // Takes away one unnamed hold; false when there is none.
    bool removeUnnamed() {
        if (unnamed == 0) return false;
        --unnamed;
        return true;
    }
    bool contains(std::thread::id thread) const { return find(thread) != npos; }
    // Room for one more; the only step that can fail (std::bad_alloc), and
    // never while fewer than two are held.
    void reserveOne() {
        if (spilled ? count >= 1 : count >= inlineCount) reserveMore();
    }
    // After reserveOne: never fails.
    void add(std::thread::id thread) {
        if (count == 0)
            first = thread;
        else if (!spilled)
            tail.second = thread; // hold 1, and no third so far
        else
            tail.more->push_back(thread); // room reserved: no allocation
        ++count;
    }
    // reserveOne and add together: fails (std::bad_alloc) before any change.
    void push(std::thread::id thread) {
        reserveOne();
        add(thread);
    }
    // Takes away one hold of `thread`; false when it has none.
    bool removeOne(std::thread::id thread) {
        const size_t i = find(thread);
        if (i == npos) return false;
        removeAt(i);
        return true;
    }
    // Takes away any one named hold; false when there is none.
    bool removeAnyNamed() {
        if (count == 0) return false;
        removeAt(count - 1);
        return true;
    }
    // Takes away every hold.
    void clear() {
        if (spilled) tail.more->clear();
        count = 0;
        unnamed = 0;
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t inlineCount = 2;
    size_t find(std::thread::id thread) const {
        for (size_t i = 0; i < count; ++i)
            if (at(i) == thread) return i;
        return npos;
    }
    std::thread::id& at(size_t i) { return i == 0 ? first : !spilled ? tail.second : (*tail.more)[i - 1]; }
    const std::thread::id& at(size_t i) const {
        return i == 0 ? first : !spilled ? tail.second : (*tail.more)[i - 1];
    }
    void removeAt(size_t i) {
        // The last one takes the place of the one going.
        const size_t last = count - 1;
        if (i != last) at(i) = at(last);
        if (last >= 1 && spilled) tail.more->pop_back();
        --count;
    }
    // Room in the vector for one more hold: made on the first need (the
    // second hold moved into it), grown after.
    void reserveMore();

    union Tail {
        Tail() : second() {}
        std::thread::id second;                 // hold 1, while not spilled
        std::vector<std::thread::id>* more;      // holds 1 and up, once spilled (owned)
    };
    std::thread::id first;
    Tail tail;
    unsigned count : 31;
    unsigned spilled : 1; // tail holds `more`
    unsigned unnamed = 0;
};

} // namespace zorv
