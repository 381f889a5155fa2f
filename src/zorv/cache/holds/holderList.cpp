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

void HolderList::reserveMore() {
    const std::size_t n = namedCount();
    if (size() >= most)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("A cached object is held " + std::to_string(most) +
                                                   " times at once, the most it can be; give a lock back first"));
    // Room first: a failure leaves the list as it was. A few holders get
    // room for one more only (a list that had several for a moment keeps
    // no more than it used); many, twice the room, so that an entry held
    // thousands of times is copied a few times only.
    const std::size_t capacity = n < smallBlock ? n + 1 : std::min<std::size_t>(most, n * 2);
    Spill* made = static_cast<Spill*>(::operator new(sizeof(Spill) + capacity * sizeof(Thread)));
    made->count = static_cast<std::uint16_t>(n);
    made->unnamed = static_cast<std::uint16_t>(unnamedHolds());
    made->capacity = static_cast<std::uint32_t>(capacity);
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
