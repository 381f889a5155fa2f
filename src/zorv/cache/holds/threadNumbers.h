// Short numbers for the threads that hold cache entries: a holder list
// (HolderList) names a thread in 22 bits where a std::thread::id takes 64,
// so an entry keeps two holders and its counts in one word.
//
// A thread is given a number on its first hold (mine()), and gives it back
// when it ends, after its thread_local destructors (the destructor of a
// pthread key runs after them), so the releases they make still name it.
// Like a std::thread::id, a number names a later thread once its thread
// has ended: a hold an ended thread left behind (a lock handed over) is
// then taken for the later thread's. So a number given back goes to the
// end of a queue and is given again only after a few hundred more were
// given back (or when no number never given is left); until then threads
// get numbers never given.
// Numbers run from 1 to `most`; `none` (0) names no thread. More than
// `most` threads holding at once (beyond what Linux lets a process run) are
// refused: ZorvIncorrectUsageException.
//
// Thread-safety: mine() and current() read the calling thread's own
// storage; numbers are given out and taken back under a process-wide
// mutex; names() reads a number's owner atomically, from any thread.
#pragma once

#include <cstdint>
#include <thread>

namespace zorv {

class ThreadNumbers {
public:
    typedef std::uint32_t Number;
    static constexpr unsigned bits = 22;
    static constexpr Number none = 0;
    static constexpr Number most = (Number(1) << bits) - 1;

    // The calling thread's number, given on its first call: throws
    // std::bad_alloc, or ZorvIncorrectUsageException when every number is
    // taken, only then. Inline: every hold asks.
    static Number mine() {
        const Number n = currentNumber;
        return n != none ? n : enrol();
    }
    // The calling thread's number; `none` before its first mine().
    static Number current() noexcept { return currentNumber; }
    // Whether `n` is the number of the live thread `thread`.
    static bool names(Number n, std::thread::id thread) noexcept;

    // Numbers given out and not given back (for tests).
    static unsigned inUse() noexcept;

private:
    static Number enrol();
    // The destructor of the threads' key: gives the number back.
    static void leave(void* number) noexcept;

    // __thread, not thread_local: plain zero-initialised storage, so a hold
    // reads it with no check for a thread-local initialiser.
    static __thread Number currentNumber __attribute__((tls_model("initial-exec")));
};

} // namespace zorv
