// The holds of one cache entry and the threads waiting for one: a record
// per hold naming the thread that took it (HolderList), whether the hold out
// is a write hold, and how many threads wait, writers counted apart. It
// grants or declines a request at once, never waiting itself, and tells a
// request that could only wait for a hold of the calling thread itself,
// which every cache refuses (ZorvIncorrectUsageException) with the same
// message, as it refuses a release or an added hold on an entry that holds
// nothing.
//
// Rules (tryHold): a write hold only while nothing is held; a read hold
// while no write hold is out and no writer waits, except for a thread that
// holds the entry already (it would otherwise wait for itself). giveBack
// gives back a hold of the calling thread when it has one, else a hold
// handed over to it (HolderList::removeHanded: a thread that holds is never
// told it does not).
// Invariant: `writing` only while exactly one hold is out, the write hold;
// otherwise every record is a shared read hold.
//
// Who uses it: the void cache's entry keeps its holds and waiters in one.
// The policy caches' entry keeps its records in a HolderList and its hold
// word in an EntryHold (taken without locked instructions on the hit path,
// waited for through the core's busy waits; policy/callerHolds.h); it asks
// ownHoldConflicts and the refusals here, so both caches decide and word
// those cases alike.
//
// Thread-safety: none of its own; every call runs under the lock of the
// cache that owns the entry. Never allocates, but in tryHold beyond the
// second hold, or at a thread's first hold (std::bad_alloc then, before
// anything changes); tryHold refuses a hold beyond HolderList::most.
#pragma once

#include <thread>

#include "zorv/cache/holds/holderList.h"

namespace zorv {

class EntryHolds {
public:
    EntryHolds() = default;
    EntryHolds(const EntryHolds&) = delete;
    EntryHolds& operator=(const EntryHolds&) = delete;

    bool isHeld() const { return !holders.empty(); }
    bool isHeldBy(std::thread::id thread) const { return holders.contains(thread); }
    bool isHeldByCallingThread() const { return holders.contains(ThreadNumbers::current()); }
    // Held, or waited for: the entry must be neither written nor deleted.
    bool isBusy() const { return !holders.empty() || waiters > 0; }
    int waiting() const { return waiters; }
    int writersWaiting() const { return waitingWriters; }

    // Takes a hold for the calling thread when the rules grant it at once.
    // Inline, as the two below: every lock and release of an entry runs them.
    bool tryHold(bool rdonly) {
        // The only steps that can fail, before anything changes.
        const HolderList::Thread self = ThreadNumbers::mine();
        holders.reserveOne();
        if (rdonly) {
            if (writing || (waitingWriters > 0 && !holders.contains(self))) return false;
        } else {
            if (!holders.empty()) return false;
            writing = true;
        }
        holders.add(self);
        return true;
    }
    // Gives back one hold of the calling thread, else one of another thread
    // (a lock handed over); false when there is none to give back.
    bool giveBack() {
        if (holders.empty()) return false;
        if (!giveBackOwn()) {
            holders.removeHanded();
            writing = false;
        }
        return true;
    }
    // Gives back one hold only when the calling thread has one.
    bool giveBackOwn() {
        if (!holders.removeOne(ThreadNumbers::current())) return false;
        writing = false; // a write hold is the only one
        return true;
    }

    // Whether a request the rules did not grant at once would wait for the
    // calling thread's own hold, for ever.
    bool conflictsWithOwnHold(bool rdonly) const {
        return isHeldByCallingThread() && ownHoldConflicts(writing, rdonly);
    }
    // The same rule for a cache that tells the calling thread's hold and the
    // write hold in its own way: given that the thread holds the entry, a
    // write request conflicts, and so does any request while the hold out
    // is a write hold (the thread's own, the only one).
    static bool ownHoldConflicts(bool writeHeld, bool rdonly) { return !rdonly || writeHeld; }

    // ZorvIncorrectUsageException for such a request.
    [[noreturn]] static void refuseOwnHoldConflict();
    // ZorvIncorrectUsageException for an rmLock, or an addLock, on an entry
    // that holds no lock.
    [[noreturn]] static void refuseReleaseWithoutHold();
    [[noreturn]] static void refuseAddWithoutHold();

    // Marks the calling thread as waiting for a hold for as long as it
    // lives; made and destroyed under the owning cache's lock.
    class Waiting {
    public:
        Waiting(EntryHolds& holds, bool rdonly);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        EntryHolds& holds;
        bool writer;
    };

private:
    HolderList holders;     // one element per hold, the taker
    int waiters = 0;        // threads waiting for a hold
    int waitingWriters = 0; // those of them asking to write
    bool writing = false;   // the hold out is a write hold
};

} // namespace zorv
