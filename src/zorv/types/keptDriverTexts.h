// A few texts a driver keeps (references into its statement features), each
// remembered in a slot of its own together with the driver it came from, so
// that a caller using the same driver again finds it in a few loads instead
// of asking the driver's feature for it.
//
// A slot names its driver by the driver's serial (Driver::getSerial), never
// by its address: a driver built where a freed one lay has another serial,
// so a text of the freed driver is never taken for its. A text found under
// the serial of the driver the caller uses is that driver's, alive as long
// as the driver is.
//
// Thread-safe without a lock: a slot is written by one thread at a time (a
// thread that finds it being written leaves it), and a reader checks the
// slot's serial before and after reading its text, so it never takes a text
// with another driver's serial. A copy starts empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace zorv {

class Driver;

class KeptDriverTexts {
public:
    static constexpr size_t slotCount = 4;

    KeptDriverTexts() = default;
    KeptDriverTexts(const KeptDriverTexts&) {}
    KeptDriverTexts& operator=(const KeptDriverTexts&) = delete;

    // The text kept in `slot` for the driver of serial `driver`, or null.
    // REQUIRES: slot < slotCount.
    const std::string* find(unsigned long long driver, size_t slot) const {
        const Slot& s = slots[slot];
        if (s.driver.load(std::memory_order_acquire) != driver) return nullptr;
        const std::string* text = s.text.load(std::memory_order_relaxed);
        // The serial again: a writer that began meanwhile changed it first.
        std::atomic_thread_fence(std::memory_order_acquire);
        return s.driver.load(std::memory_order_relaxed) == driver ? text : nullptr;
    }
    // Keeps `text`, the driver's of serial `driver`, in `slot` in place of
    // whatever it held; left alone when another thread is writing it.
    // REQUIRES: slot < slotCount, text lives as long as that driver.
    void keep(unsigned long long driver, size_t slot, const std::string& text) const;

private:
    struct Slot {
        std::atomic<unsigned long long> driver{0}; // the serial, 0 when empty, `writing` while written
        std::atomic<const std::string*> text{nullptr};
    };
    static constexpr unsigned long long writing = ~0ull;
    mutable Slot slots[slotCount];
};

} // namespace zorv
