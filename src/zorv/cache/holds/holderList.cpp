#include "zorv/cache/holds/holderList.h"

#include <algorithm>
#include <new>
#include <string>

#include "zorvcommon/exceptionBase.h"

namespace zorv {

namespace {
constexpr std::size_t smallBlock = 32;
}

bool HolderList::contains(std::thread::id thread) const {
    const std::size_t n = namedCount();
    for (std::size_t i = 0; i < n; ++i) {
        const Thread t = spilled() ? spill()->holders()[i] : inlineAt(i);
        if (ThreadNumbers::names(t, thread)) return true;
    }
    return false;
}

void HolderList::reserveBeyondTwo() {
    if (!spilled()) {
        reserveMore();
        return;
    }
    const Spill* s = spill();
    if (s->count == s->capacity || std::size_t(s->count) + s->unnamed >= most) reserveMore();
}

bool HolderList::removeHanded() {
    const std::size_t n = namedCount();
    const std::size_t handed = spilled() ? spill()->handed : 0;
    if (n == handed) return false;
    // The last hold: nothing to tell apart.
    if (size() == 1) {
        clear();
        return true;
    }
    // An ended thread's hold can only have been handed over.
    for (std::size_t i = 0; i < n; ++i) {
        const Thread t = spilled() ? spill()->holders()[i] : inlineAt(i);
        if (ThreadNumbers::names(t, std::thread::id())) {
            removeAt(i);
            return true;
        }
    }
    // Every record a live thread's: all stay, the hold goes.
    if (!spilled()) {
        try {
            reserveMore(0);
        } catch (...) {
            removeAt(n - 1); // no room to keep them: one goes, as it must
            return true;
        }
    }
    ++spill()->handed;
    return true;
}

void HolderList::reserveMore(std::size_t extra) {
    const std::size_t n = namedCount();
    // Counted by its records, of handed holds too: they take room.
    if (extra != 0 && n + unnamedHolds() >= most)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("A cached object is held " + std::to_string(most) +
                                                   " times at once, the most it can be; give a lock back first"));
    // Room first: a failure leaves the list as it was. A few holders get
    // room for one more only (a list that had several for a moment keeps
    // no more than it used); many, twice the room, so that an entry held
    // thousands of times is copied a few times only.
    const std::size_t capacity = n < smallBlock ? n + extra : std::min<std::size_t>(most, n * 2);
    Spill* made = static_cast<Spill*>(::operator new(sizeof(Spill) + capacity * sizeof(Thread)));
    made->count = static_cast<std::uint16_t>(n);
    made->unnamed = static_cast<std::uint16_t>(unnamedHolds());
    made->capacity = static_cast<std::uint16_t>(capacity);
    made->handed = spilled() ? spill()->handed : 0;
    if (spilled()) {
        std::copy(spill()->holders(), spill()->holders() + n, made->holders());
        freeSpill();
    } else {
        for (unsigned i = 0; i < n; ++i) made->holders()[i] = inlineAt(i);
    }
    word = reinterpret_cast<std::uintptr_t>(made) | spilledBit;
}

void HolderList::freeSpill() { ::operator delete(spill()); }

} // namespace zorv
