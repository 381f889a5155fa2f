#include "zorvcommon/spinLock.h"

#include <sched.h>

#include <ctime>

namespace zorv {

namespace {

// Tells the processor that this is a spin loop: it saves power and leaves
// the core to a sibling thread.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Looks spent pausing before the first yield: a holder of a short section
// gives the lock back well within them.
const unsigned spinLooks = 128;
// Looks spent yielding before sleeping: the holder may have been preempted
// and waits for a processor.
const unsigned yieldLooks = 64;
// The sleep between looks after that: the holder runs a long section
// (every shard taken for a walk of the whole cache).
const long sleepNanos = 20000;

} // namespace

void SpinLock::waitAndTake() {
    unsigned looks = 0;
    do {
        while (taken.load(std::memory_order_relaxed)) {
            if (looks < spinLooks) {
                pause();
                ++looks;
            } else if (looks < spinLooks + yieldLooks) {
                sched_yield();
                ++looks;
            } else {
                struct timespec ts = {0, sleepNanos};
                nanosleep(&ts, nullptr);
            }
        }
    } while (taken.exchange(true, std::memory_order_acquire));
}

} // namespace zorv
