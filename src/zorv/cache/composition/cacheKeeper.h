// Configures the caches of cached connections, adds up the cost changes
// their strategies report, and keeps every registered cache within limits.
//
// Connections: the keeper configures CachedConnections and reaches them
// through what they implement for it (KeptConnection) alone.
//
// Configuration. The first setCache or setStrategy for a connection
// registers it: its composed cache (it must be exactly a ComposedCache, else
// ZorvNotSupportedException "Only cached connections with associated
// ComposedCache are allowed", before any lock and with nothing registered)
// gets a new SimpleCacheSelector and a new SimpleStrategySelector whose
// strategies report to this keeper (wakeUpMntr) and cost an object by
// Strategy::memoryCost (memCost) or Strategy::constCost. Every configuration
// call stops the connection's cache (its lock in write mode; the release
// writes back and empties every cache of the connection), changes one
// entry, and restarts it, on every path. The selectors are swapped inside
// that window, so the connection's own threads never see the swap, and the
// swap waits for no holder. A cache the call deletes (a replaced one, or the
// old caches of a first contact) is bound to the inner connection once more
// and written back and emptied first, under the connection's strategies (so
// the cost of what it held leaves the total): a holder that gave an object
// back inside the window could not write it. setCache registers the cache as the selector's own
// (a plain cache wrapped in an owning FakeExtendedCache, one adapter however
// many types it serves); on any failure the given cache stays the caller's.
// Refusals, each changing nothing:
//   - any configuration or release while the calling thread holds an entry
//     of the connection's cache and other threads are inside it (one may
//     wait for that entry, and the stop for it): ZorvInvalidStateException;
//   - replacing or removing a cache with held entries, or a first contact
//     whose old caches have held entries: ZorvInvalidStateException (a
//     deleted cache would free objects its holders still use);
//   - a connection registered with another keeper: ZorvInvalidStateException;
//   - a cache bound to another connection, registered with another
//     connection this keeper configures (bound or not: a closed
//     connection's caches are unbound), or owned by anything but this
//     connection's selector (Cache::hasOwner: a connection's own cache, this
//     connection's included, a cached database's prototype, a cache of
//     another keeper's selector or of a released registration):
//     ZorvIncorrectUsageException (the binding's refusal, raised before the
//     cache is registered);
//   - a cache that is not multi-threaded while the maintainer thread runs,
//     and runMaintainer while such a cache is registered:
//     ZorvNotSupportedException (the thread enters caches without the
//     connections' locks).
//
// Reports. Each registration has its own link, the wake-up data of its
// strategies: wakeUpMntr(link, change) adds the change to the total and to
// that connection's count, marks a change and wakes the maintainer (a report
// of 0 while a change is already marked wakes nobody). A report that leaves
// the total above costLimit runs passes on the reporting thread until the
// total fits or a pass achieves nothing, but never waits for a keeper lock:
// when a pass is under way or the table is taken (by a configuring thread,
// possibly the reporting thread itself), it leaves the work to the holder
// and the maintainer. Nor does it wait for a database lock of its own
// thread: the reporting thread may hold its connection's transaction (on
// SQLite the database's write lock, on a server row locks), which a write
// through another connection would wait for (the busy timeout, or for
// ever) while nothing can end it. So a pass from a report writes through
// the reporter's connection only: the caches of other connections give up
// only entries that need no write (removeWorstUnwritten) and get no
// background step; that writing is left to the maintainer thread, which the
// report wakes, or to a later pass. The link is kept alive by the strategy
// selector (and so outlives every cache entry holding a copy of a
// strategy); releasing the connection or destroying the keeper cuts it, so
// later reports from such copies do nothing, and subtracts the connection's
// counted cost.
//
// Maintenance. A pass (maintainerStep) visits every cache of every
// registered connection, in the table's order and the selector's order: it
// evicts while the cache's worst value is below minValue (stopping when an
// eviction frees nothing), runs the cache's background step while it
// reports work (at most maxStepsPerCache times per pass; a cache cut short
// asks for the next pass at once; a step that fails still counts the cost
// change it passed out, made by its units before the failure, and asks for
// the next pass within failedStepBackOff), and takes the smallest sleep
// time; then,
// while the total is above the pass's limit, the cache with the lowest worst
// value (the first met on a tie) evicts once more. A failing hook is logged
// at WARNING and the pass goes on with the next cache: what failed to be
// written stays in its cache, whose next write-back (a commit) tries it again
// and throws to its caller. A failure that repeats (a full disk) is written
// once per RepeatedLog::defaultInterval of the keeper's clock, with the count
// of those left out; the keeper's destruction writes the count still left. The maintainer thread
// runs passes with maxCost and parks (through the clock) until the earliest
// sleep time ends or a change is marked, but passes on at once while the
// total is above costLimit and passes achieve something (the work a report
// left to it); the thread steps only caches that are multi-threaded. Background writes go through each connection's inner
// connection, so with auto-commit off they join the application's open
// transaction. A configuration or release that waits for the table lock
// comes before passes: while it waits no pass starts (the thread waits, a
// report's pass is left undone), and the pass under way ends after its
// current step (one eviction or background step of one cache) and asks for
// the next pass at once. So a configuration waits for one pass at most,
// however busy the caches keep the thread.
//
// Locks, always in this order: `lifecycleLock` (starting, stopping and
// destroying the thread), `mntrLock` (one pass at a time), `lock` (the
// table, always in write mode: passes, configuration, release), then the
// hub's `changeCond` (briefly). A configuration or release holds a
// connection's lock and the table together but waits for neither while it
// holds the other (lockConnectionAndTable); the destructor alone waits for
// connections' locks under the table (no call may overlap it; a destroyed
// connection's release is kept out of it). Reporting threads take only changeCond and, above the hard
// limit, try the others without waiting; a report of 0 while a change is
// marked and the total is within costLimit takes no lock at all.
//
// Lifetime: the keeper may be destroyed while connections it configured
// still live and while their entries are held; it stops the thread, takes
// every registration's strategies offline and cuts the links (when its
// thread holds an entry of a connection's cache that other threads are
// inside, it leaves that connection's strategies online rather than wait:
// the cut link silences them). A registered connection that is destroyed
// releases itself first.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>

#include "zorv/cache/strategy/types.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/rwLock.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class Cache;
class KeptConnection;
class ComposedCache;
class ExtendedCache;
class KeeperClock;
class RepeatedLog;
class SimpleCacheSelector;
class SimpleStrategySelector;
class Strategy;
class TimeStamp;
class Type;

class CacheKeeper {
public:
    // The wake-up data of one registration's strategies (opaque).
    struct Link;

    // Background steps one cache may do in one pass.
    static constexpr int maxStepsPerCache = 64;
    // The longest sleep after a pass in which a cache's background step
    // failed (a second): what was queued behind the failure is tried again
    // then, whether or not a change comes.
    static constexpr long failedStepBackOff = 1000000;

    // clock: where the keeper reads the time and parks its thread; not
    // owned, must outlive the keeper; null: KeeperClock::system().
    CacheKeeper(long minValue, long maxCost, long costLimit, bool memCost, KeeperClock* clock = nullptr);
    virtual ~CacheKeeper();
    CacheKeeper(const CacheKeeper&) = delete;
    CacheKeeper& operator=(const CacheKeeper&) = delete;

    // cache: may be null (removes the entry); taken over on success.
    ComposedCache* setCache(KeptConnection& conn, Cache* cache);
    ComposedCache* setCache(KeptConnection& conn, const Type& type, Cache* cache);
    // Only the four policy values of strat are used.
    ComposedCache* setStrategy(KeptConnection& conn, const Strategy& strat);
    ComposedCache* setStrategy(KeptConnection& conn, const Type& type, const Strategy& strat);
    ComposedCache* setStrategy(KeptConnection& conn, bool loadWait, bool loadLocking, UpdatingStrategy uStrat,
                               ReadingStrategy rStrat);
    ComposedCache* setStrategy(KeptConnection& conn, const Type& type, bool loadWait, bool loadLocking,
                               UpdatingStrategy uStrat, ReadingStrategy rStrat);
    // Forgets the connection; an unknown connection changes nothing. Its
    // composed cache keeps the selectors and caches, with strategies that
    // report to nobody.
    void releaseConnection(KeptConnection& conn);

    // True when it started the thread now.
    bool runMaintainer();
    // True when it stopped and joined a running thread.
    bool stopMaintainer();
    // instance: a registration's link (the wake-up data of its strategies).
    static void wakeUpMntr(void* instance, long costChange);
    // The destruction of a connection registered through `link` (its
    // keeperLink), before its cache goes: the keeper forgets it.
    static void connectionGone(const std::shared_ptr<Link>& link, KeptConnection& conn);

    long getTotalCost() const;
    bool isRegistered(KeptConnection& conn);
    bool isMaintainerRunning();

protected:
    ComposedCache* setCacheInternal(KeptConnection& conn, const Type* type, Cache* cache);
    ComposedCache* setStrategyInternal(KeptConnection& conn, const Type* type, bool loadWait, bool loadLocking,
                                       UpdatingStrategy uStrat, ReadingStrategy rStrat);
    // One pass, taking the table lock. True when it changed anything.
    bool maintainerStep(const TimeStamp& now, long& sleepTime, long limit);
    // The thread function; instance is the keeper.
    static void* maintainer(void* instance);
    // Runs passes (limit maxCost) while the total is above costLimit and
    // passes achieve something; true when the total is within costLimit.
    bool imposeCostLimit(long maxCost);
    bool setLimits(long minValue, long maxCost);
    // True when another thread holds the table lock (a pass, a configuration
    // or a release is under way); for diagnostics and tests.
    bool isTableTaken();
    // The most passes that ended while one configuration or release waited
    // for the table lock (the one under way when it came, at most); for
    // diagnostics and tests.
    long longestTableWait() const;

private:
    struct Hub;
    struct CKRecord {
        ComposedCache* cache;          // owned by the connection
        SimpleCacheSelector* cacheSel; // owned by the composed cache
        SimpleStrategySelector* stratSel;
        std::shared_ptr<Link> link;
    };
    enum class PassFrom { caller, maintainerThread, report };

    ComposedCache& composedCacheOf(KeptConnection& conn) const;
    // The record of conn; on first contact (inside the stop window) creates
    // it and swaps the composed cache's selectors.
    CKRecord& recordFor(KeptConnection& conn, ComposedCache& composed) ZORV_REQUIRES(lock);
    // Whether a connection other than conn that this keeper configures has
    // the cache registered (itself, or a plain cache inside its adapter),
    // bound or not.
    bool registeredElsewhere(KeptConnection& conn, const Cache& cache) const ZORV_REQUIRES(lock);
    // Whether the cache has an owner (Cache::hasOwner) other than conn's
    // selector (itself, or a plain cache inside its adapter).
    bool ownedElsewhere(KeptConnection& conn, const Cache& cache) const ZORV_REQUIRES(lock);
    class StopWindow;
    struct ConnectionLock;
    // Takes the connection's lock in write mode and the table lock, never
    // waiting for one while holding the other: the threads inside the
    // connection's cache may wait for an entry held by the caller of another
    // keeper call (which waits for the table), and a pass holding the table
    // may wait for a transaction whose thread waits for the connection's
    // lock. The connection's lock is refused as a stop refuses it
    // (keptLockForStop, `refuse`), or else left untaken: false, the table alone held.
    // (The analysis is told of the table only: whether the connection's lock
    // is held travels in the result, into a ConnectionLock or a StopWindow.)
    bool lockConnectionAndTable(KeptConnection& conn, bool refuse) ZORV_ACQUIRE(lock);
    // Takes the table lock for a configuration or release. While it waits
    // no pass starts and the pass under way yields after its current step.
    void waitForTable() ZORV_ACQUIRE(lock);
    // A call waits for the table: a pass ends after its current step.
    bool yielding() const;
    // Waits until no call waits for the table; false when the thread is
    // asked to stop meanwhile.
    bool waitWhileTableWanted();
    // How a release meets a calling thread that holds an entry of the
    // connection's cache while other threads are inside it (taking the
    // connection's lock then would wait for ever): `refusing` raises
    // ZorvInvalidStateException, changing nothing; `regardless` (a destroyed
    // connection) leaves the strategies online, whose reports the cut link
    // silences all the same.
    enum class Retire { refusing, regardless };
    // Takes the registration's strategies offline (when the caller holds the
    // connection's lock, else they stay online), cuts its link and subtracts
    // its cost. The table lock is held.
    void retire(CKRecord& rec, bool connLocked) ZORV_REQUIRES(lock);
    void releaseConnection(KeptConnection& conn, Retire how);
    // A pass; the table lock is held. The maintainer thread skips caches
    // that are not multi-threaded. A pass from a report writes through the
    // connection of `reporter` (the report's registration) only.
    bool maintainerStep(const TimeStamp& now, long& sleepTime, long limit, PassFrom from,
                        const Link* reporter = nullptr) ZORV_REQUIRES(lock);
    // The work of a pass on one cache; the table lock is held. Without
    // `writes` it writes nothing through the cache's connection: it evicts
    // only what needs no write and leaves the background step.
    void passOverCache(CKRecord& rec, ExtendedCache& cache, const TimeStamp& now, long& sleepTime, bool& success,
                       bool writes) ZORV_REQUIRES(lock);
    // Adds a change the keeper caused itself (eviction, background step).
    void count(CKRecord& rec, long change);
    void logHookFailure(const TimeStamp& now, const char* what);
    // imposeCostLimit. With a `reporter` (the link of the report that runs
    // it on the reporting thread) it gives up at once when mntrLock or the
    // table is taken, and its passes are passes from that report; null: a
    // caller that may wait.
    bool imposeCostLimit(long maxCost, const Link* reporter);
    void runLoop();

    std::map<KeptConnection*, std::unique_ptr<CKRecord>> ckMap ZORV_GUARDED_BY(lock);
    std::shared_ptr<Hub> hub;     // change, totalCost, stopMntr and their changeCond
    Mutex lifecycleLock;          // start, stop (across the join) and destruction of the thread
    Mutex mntrLock;               // one pass at a time
    RWLock lock;                  // the table lock; write mode only
    std::atomic<long> maxCost;    // written under mntrLock
    std::atomic<long> minValue;   // written under mntrLock
    const long costLimit;
    const bool memCost;
    KeeperClock* const clock;     // not owned
    bool mntrRunning = false;     // written under lifecycleLock and lock; read under either
    pthread_t mntrId{};           // guarded like mntrRunning
    const std::unique_ptr<RepeatedLog> hookFailures; // guards itself
};

} // namespace zorv
