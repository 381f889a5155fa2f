#include "zorv/types/keptDriverTexts.h"

namespace zorv {

void KeptDriverTexts::keep(unsigned long long driver, size_t slot, const std::string& text) const {
    Slot& s = slots[slot];
    unsigned long long held = s.driver.load(std::memory_order_relaxed);
    if (held == writing || !s.driver.compare_exchange_strong(held, writing, std::memory_order_relaxed)) return;
    // A reader that sees the new text sees `writing` (or the new serial)
    // when it reads the serial again.
    std::atomic_thread_fence(std::memory_order_release);
    s.text.store(&text, std::memory_order_relaxed);
    s.driver.store(driver, std::memory_order_release);
}

} // namespace zorv
