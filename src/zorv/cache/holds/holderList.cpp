#include "zorv/cache/holds/holderList.h"

#include <algorithm>
#include <new>
#include <string>

#include "zorvcommon/exceptionBase.h"

namespace zorv {

bool HolderList::contains(std::thread::id thread) const {
    const std::size_t n = namedCount();
    for (std::size_t i = 0; i < n; ++i) {
        const Thread t = spilled() ? spill()->holders()[i] : inlineAt(static_cast<unsigned>(i));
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
    // Room first: a failure leaves the list as it was.
    const std::size_t capacity = std::min<std::size_t>(most, std::max<std::size_t>(4, n * 2));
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
