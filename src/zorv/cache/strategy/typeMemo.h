// A small memo of answers per class, for the selectors that a cache consults
// on every lookup: the answer for a class is worked out once (walking the
// selector's map) and then read back in a few instructions.
//
// Direct-mapped: each class has one slot (by its descriptor's address); a
// class that meets another in its slot replaces it, and a class without a
// slot is simply worked out again. The answer V is a small trivially
// copyable value (at most two words).
//
// Threads: `find` and `remember` may run on many threads at once (the
// lookups of a selector do); each slot is a sequence lock over atomic words,
// so a reader never takes a half-written answer, and a writer that finds the
// slot busy leaves it (the answer is only a memo). `forget` empties every
// slot; it is called by the selector's changes, which must not overlap its
// lookups anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zorv {

class Type;

template <class V>
class TypeMemo {
    static_assert(std::is_trivially_copyable<V>::value && sizeof(V) <= 2 * sizeof(std::uint64_t),
                  "a memo's answer is a small plain value");

public:
    TypeMemo() = default;
    TypeMemo(const TypeMemo&) = delete;
    TypeMemo& operator=(const TypeMemo&) = delete;

    // True, with `answer` set, when the answer for `type` is remembered.
    bool find(const Type* type, V& answer) const {
        const Slot& s = slotOf(type);
        const std::uint32_t before = s.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0 || s.type.load(std::memory_order_relaxed) != type) return false;
        std::uint64_t words[2] = {s.words[0].load(std::memory_order_relaxed),
                                  s.words[1].load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.sequence.load(std::memory_order_relaxed) != before) return false;
        std::memcpy(&answer, words, sizeof(V));
        return true;
    }

    // Remembers `answer` for `type`, unless another thread writes its slot
    // right now.
    void remember(const Type* type, const V& answer) {
        Slot& s = slotOf(type);
        std::uint32_t before = s.sequence.load(std::memory_order_relaxed);
        if ((before & 1u) != 0 ||
            !s.sequence.compare_exchange_strong(before, before + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed))
            return;
        std::atomic_thread_fence(std::memory_order_release);
        std::uint64_t words[2] = {0, 0};
        std::memcpy(words, &answer, sizeof(V));
        s.type.store(type, std::memory_order_relaxed);
        s.words[0].store(words[0], std::memory_order_relaxed);
        s.words[1].store(words[1], std::memory_order_relaxed);
        s.sequence.store(before + 2, std::memory_order_release);
    }

    // Every answer is worked out again from now on.
    void forget() {
        for (Slot& s : slots) {
            const std::uint32_t before = s.sequence.load(std::memory_order_relaxed);
            s.sequence.store(before + 1, std::memory_order_relaxed);
            s.type.store(nullptr, std::memory_order_relaxed);
            s.sequence.store((before | 1u) + 1, std::memory_order_release);
        }
    }

private:
    static constexpr unsigned slotCount = 16; // a power of two

    struct Slot {
        std::atomic<std::uint32_t> sequence{0}; // odd while written
        std::atomic<const Type*> type{nullptr}; // whose answer the words hold; null: none
        std::atomic<std::uint64_t> words[2] = {};
    };

    Slot& slotOf(const Type* type) { return slots[index(type)]; }
    const Slot& slotOf(const Type* type) const { return slots[index(type)]; }
    static unsigned index(const Type* type) {
        // Descriptors are objects of some dozens of bytes: the bits above the
        // alignment tell them apart.
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(type);
        return static_cast<unsigned>((a >> 4) ^ (a >> 9)) & (slotCount - 1);
    }

    Slot slots[slotCount];
};

} // namespace zorv
