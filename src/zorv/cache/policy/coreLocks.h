// The locks of the policy cache core (policy/policyCacheBase.h) and the
// guards that take them in their order, so that every part of the core can
// take them itself.
//
// The order (multi-threaded form):
//   contLock walks of the index, and entering a busy phase
//   listLock the lists of the whole cache: doomed, failed, zombie, detached,
//            toWrite, and the policy's own data
//   the shard locks (policy/shardSet.h), in shard order when several are
//            taken
//   the busy waits' mutex (policy/busyWaits.h)
// A lock is taken only while no later one is held. The single-threaded form
// takes none of them: every guard here skips its locks there.
// contLock knows its holder: code the cache runs while holding it (the
// walks' database writes, a strategy they ask) that calls into the cache on
// the same thread is refused (refuseSelfWait) instead of waiting for itself.
// The single-threaded form, which takes no lock, marks contLock entered
// where it would hold it (ContHold, InspectLock) and refuses such a call
// alike: else it would change the lists and the index a walk is using.
//
// Whoever looks at or changes an entry's holds, state or place first
// settles the read holds threads keep of it (policy/sharedReads.h): the
// guards that take an entry's shard lock outside the hit path (ListLock for
// one entry, InspectLock for all) do so through the core's Settler, so that
// every answer under them is the one counted holds give.
//
// Owns the two mutexes; the shards and their locks stay the shard set's,
// which it only takes. Not copyable; lives as long as the core.
#pragma once

#include <atomic>

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/spinLock.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class CoreLocks {
public:
    // The core's side of settling read holds, under the entry's shard lock
    // (settle) or every shard's lock (settleAll). Allocate nothing and never
    // fail.
    class Settler {
    public:
        virtual void settle(CacheItemBase& item) = 0;
        virtual void settleAll() = 0;

    protected:
        ~Settler() = default;
    };

    // contLock's type: an owner-checked mutex, and the mark that stands
    // for it in the single-threaded form.
    class ZORV_CAPABILITY("mutex") ContLock {
    public:
        ContLock() : m(true, &refuseSelfWait) {}
        ContLock(const ContLock&) = delete;
        ContLock& operator=(const ContLock&) = delete;
        // The analysis sees this class as the capability, not its mutex.
        void lock() ZORV_ACQUIRE() ZORV_NO_THREAD_SAFETY_ANALYSIS { m.lock(); }
        void unlock() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS { m.unlock(); }
        bool heldByCallingThread() const { return m.heldByCallingThread(); }
        // The single-threaded form's lock and unlock: the mark alone.
        void enter() ZORV_ACQUIRE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (entered) refuseSelfWait();
            entered = true;
        }
        void leave() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS { entered = false; }

    private:
        Mutex m;
        // Single-threaded form only, which one thread at a time uses: no
        // lock, no atomic.
        bool entered = false;
    };

    CoreLocks(bool isThreaded, ShardSet& shardSet, Settler& settlerOfReads)
        : listLock(true), threaded(isThreaded), shards(shardSet), settler(settlerOfReads) {}
    CoreLocks(const CoreLocks&) = delete;
    CoreLocks& operator=(const CoreLocks&) = delete;

    // A hold of a mutex or shard lock that the single-threaded form skips;
    // released and taken again around waits and database work.
    template <class Lock>
    class ZORV_SCOPED_CAPABILITY OptHold {
    public:
        OptHold(Lock& lockToHold, bool on) ZORV_ACQUIRE(lockToHold) : m(on ? &lockToHold : nullptr), held(false) {
            lock();
        }
        ~OptHold() ZORV_RELEASE() { unlock(); }
        OptHold(const OptHold&) = delete;
        OptHold& operator=(const OptHold&) = delete;
        // Taken only when not held: the single-threaded form and a second
        // lock() are no-ops, which the analysis cannot follow.
        void lock() ZORV_ACQUIRE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (m != nullptr && !held) {
                m->lock();
                held = true;
            }
        }
        void unlock() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (m != nullptr && held) {
                m->unlock();
                held = false;
            }
        }

    private:
        Lock* m;
        bool held;
    };

    // A hold of contLock, or in the single-threaded form its mark (ContHold).
    // Released and taken again around waits and database work. A template,
    // as OptHold, so that functions may name a hold passed to them in their
    // lock annotations.
    template <class Lock>
    class ZORV_SCOPED_CAPABILITY MarkOrHold {
    public:
        MarkOrHold(Lock& contLock, bool threaded) ZORV_ACQUIRE(contLock) : l(contLock), on(threaded), held(false) {
            lock();
        }
        ~MarkOrHold() ZORV_RELEASE() { unlock(); }
        MarkOrHold(const MarkOrHold&) = delete;
        MarkOrHold& operator=(const MarkOrHold&) = delete;
        // A second lock() is a no-op, which the analysis cannot follow.
        void lock() ZORV_ACQUIRE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (held) return;
            if (on)
                l.lock();
            else
                l.enter();
            held = true;
        }
        void unlock() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!held) return;
            if (on)
                l.unlock();
            else
                l.leave();
            held = false;
        }

    private:
        Lock& l;
        const bool on;
        bool held;
    };
    using ContHold = MarkOrHold<ContLock>;

    // listLock with the shard lock of one entry, or with every shard's lock (in
    // shard order), as the lock order wants. Released and taken again around
    // waits and database work. Taken for one entry, it also settles the
    // entry's read holds: whoever looks at or changes an entry under it sees
    // every hold. Settling changes no answer, so a const cache's walks may do
    // it too.
    class ZORV_SCOPED_CAPABILITY ListLock {
    public:
        ListLock(const CoreLocks& cacheLocks, const CacheItemBase& entry) ZORV_ACQUIRE(cacheLocks.listLock)
            : locks(const_cast<CoreLocks&>(cacheLocks)), item(const_cast<CacheItemBase*>(&entry)), first(entry.shard),
              last(entry.shard + 1), held(false) {
            lock();
        }
        // Every shard, or (everyShard false) none: listLock alone.
        explicit ListLock(const CoreLocks& cacheLocks, bool everyShard = true) ZORV_ACQUIRE(cacheLocks.listLock)
            : locks(const_cast<CoreLocks&>(cacheLocks)), item(nullptr), first(0),
              last(everyShard ? cacheLocks.shards.count() : 0), held(false) {
            lock();
        }
        ~ListLock() ZORV_RELEASE() { unlock(); }
        // Held with listLock alone: takes the shard lock of an entry found under
        // it as well (a shard lock comes after listLock in the lock order).
        void addShardOf(const CacheItemBase& entry) ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!locks.threaded) return;
            item = const_cast<CacheItemBase*>(&entry);
            first = entry.shard;
            last = entry.shard + 1;
            locks.shards[first].lock.lock();
            if (item->shared) locks.settler.settle(*item);
        }
        // As addShardOf, for an entry whose shard lock the caller took
        // already (ShardSet::takeKeptShard): held from now on as this hold's.
        void adoptShardOf(const CacheItemBase& entry) ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!locks.threaded) return;
            item = const_cast<CacheItemBase*>(&entry);
            first = entry.shard;
            last = entry.shard + 1;
            if (item->shared) locks.settler.settle(*item);
        }
        // Taken with addShardOf: gives the entry's shard lock back and holds
        // listLock alone again.
        void dropShard() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!locks.threaded) return;
            locks.shards[first].lock.unlock();
            item = nullptr;
            first = 0;
            last = 0;
        }
        ListLock(const ListLock&) = delete;
        ListLock& operator=(const ListLock&) = delete;
        // The shard locks, taken and given back in a loop, are beyond the
        // analysis; listLock stands for them.
        void lock() ZORV_ACQUIRE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!locks.threaded || held) return;
            locks.listLock.lock();
            for (unsigned i = first; i < last; ++i) locks.shards[i].lock.lock();
            held = true;
            // Shared again, maybe, while the lock was released.
            if (item != nullptr && item->shared) locks.settler.settle(*item);
        }
        void unlock() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!locks.threaded || !held) return;
            for (unsigned i = last; i > first; --i) locks.shards[i - 1].lock.unlock();
            locks.listLock.unlock();
            held = false;
        }

    private:
        CoreLocks& locks;
        CacheItemBase* item; // the one entry, or null
        unsigned first;
        unsigned last;
        bool held;
    };

    // contLock, listLock and every shard's lock, for a consistent look at the whole
    // cache (the policies' counters); every read hold kept is settled first.
    class ZORV_SCOPED_CAPABILITY InspectLock {
    public:
        explicit InspectLock(const CoreLocks& cacheLocks) ZORV_ACQUIRE(cacheLocks.contLock, cacheLocks.listLock)
            ZORV_NO_THREAD_SAFETY_ANALYSIS : locks(const_cast<CoreLocks&>(cacheLocks)) {
            if (!locks.threaded) {
                locks.contLock.enter();
                return;
            }
            locks.contLock.lock();
            locks.listLock.lock();
            for (unsigned i = 0; i < locks.shards.count(); ++i) locks.shards[i].lock.lock();
            // What is inspected counts every hold.
            locks.settler.settleAll();
        }
        ~InspectLock() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
            if (!locks.threaded) {
                locks.contLock.leave();
                return;
            }
            for (unsigned i = locks.shards.count(); i > 0; --i) locks.shards[i - 1].lock.unlock();
            locks.listLock.unlock();
            locks.contLock.unlock();
        }
        InspectLock(const InspectLock&) = delete;
        InspectLock& operator=(const InspectLock&) = delete;

    private:
        CoreLocks& locks;
    };

    // A walk of updateDirty or clear, which write idle entries under contLock
    // with the list and shard locks released: while one is under way (also
    // while it waits with contLock released), hits take the long way through
    // contLock. The count rises before the walk looks at any entry under the
    // entry's shard lock: a hit that takes that lock later sees it; one that
    // took it earlier holds the entry, and the walk waits for it.
    class IndexWalk {
    public:
        explicit IndexWalk(std::atomic<int>& walksUnderWay) : walks(walksUnderWay) { walks.fetch_add(1); }
        ~IndexWalk() { walks.fetch_sub(1); }
        IndexWalk(const IndexWalk&) = delete;
        IndexWalk& operator=(const IndexWalk&) = delete;

    private:
        std::atomic<int>& walks;
    };

    // A call into the cache from code the cache runs while it holds
    // contLock (a statement of updateDirty's or clear's writes, a strategy
    // they ask) on the same thread: raised where contLock would wait for its
    // own holder. ZorvIncorrectUsageException.
    [[noreturn]] static void refuseSelfWait();

    // Adaptive: both are held for a few steps by many threads. contLock is
    // owner-checked: the walks hold it while the database writes (see
    // refuseSelfWait).
    mutable ContLock contLock;
    mutable Mutex listLock;

private:
    const bool threaded;
    ShardSet& shards;
    Settler& settler;
};

} // namespace zorv
