#include "zorv/cache/composition/cacheKeeper.h"

#include <atomic>
#include <typeinfo>

#include "zorv/cache/composition/cacheSelector.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/interface/extendedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/keeperClock.h"
#include "zorv/cache/composition/keptConnection.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorvcommon/condVar.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/repeatedLog.h"
#include "zorvcommon/timeStamp.h"
#include "zorvcommon/trace.h"

namespace zorv {

// What reporting threads share with the keeper. It outlives the keeper
// (every link holds a share), so a report that comes after the keeper is gone
// still finds a lock to take and learns that nobody listens.
struct CacheKeeper::Hub {
    Hub(CacheKeeper* keeper, long costLimit) : keeper(keeper), costLimit(costLimit) {}

    CondVar changeCond;   // guards everything below
    CacheKeeper* keeper;  // null from the start of the keeper's destruction
    const long costLimit; // the keeper's, for the report's test
    // Both written under changeCond only; atomic because the report of a use
    // that changed no cost reads them without it (wakeUpMntr).
    std::atomic<long> totalCost{0};
    std::atomic<bool> change{false}; // a cost change or a stop since the last pass began
    bool stopMntr ZORV_GUARDED_BY(changeCond) = false; // the thread is asked to end
    // Configurations and releases waiting for the table lock. While one
    // waits no pass starts, and the pass under way ends after the step it is
    // in (yielding): the table goes to the waiting call, which otherwise
    // loses it to back-to-back passes again and again. Atomic: passes read
    // it between their steps without the lock.
    std::atomic<int> tableWanted{0};
    long passes ZORV_GUARDED_BY(changeCond) = 0;      // passes ended so far
    long longestWait ZORV_GUARDED_BY(changeCond) = 0; // the most passes ended while one call waited for the table
    // Threads working inside the keeper on behalf of a report or of a
    // destroyed connection; the keeper's destruction waits until none is.
    int pins ZORV_GUARDED_BY(changeCond) = 0;
};

struct CacheKeeper::Link {
    explicit Link(std::shared_ptr<Hub> hub) : hub(std::move(hub)) {}

    const std::shared_ptr<Hub> hub;
    // Not annotated: the keeper reaches this guard as its own hub's, a name
    // the analysis cannot tie to the link's.
    bool registered = true; // guarded by hub->changeCond; false once cut
    long cost = 0;          // this registration's share of totalCost; same guard
};

namespace {

const char* const claimed = "A connection is trying to claim cache that's already in use";
const char* const notComposed = "Only cached connections with associated ComposedCache are allowed";
const char* const singleThreaded =
    "A cache that is not multi-threaded cannot be under a running maintainer thread: the thread enters caches "
    "without the connection's lock";

// The adapter the selector registered around a plain cache, or null.
FakeExtendedCache* adapterOf(const SimpleCacheSelector& sel, const Cache& plain) {
    for (ExtendedCache* cache : sel.getCaches()) {
        auto* adapter = dynamic_cast<FakeExtendedCache*>(cache);
        if (adapter != nullptr && &adapter->getWrappedCache() == &plain) return adapter;
    }
    return nullptr;
}

// Whether the selector registered the cache itself, or a plain cache inside
// its adapter.
bool holds(const SimpleCacheSelector& sel, const Cache& cache) {
    for (const ExtendedCache* registered : sel.getCaches())
        if (registered == &cache) return true;
    return adapterOf(sel, cache) != nullptr;
}

// One eviction from cache; without `writes`, only of an entry that needs no
// write through the cache's connection.
long evictWorst(ExtendedCache& cache, bool writes) {
    return writes ? cache.removeWorst() : cache.removeWorstUnwritten();
}

} // namespace

// A configuration call's locks (lockConnectionAndTable) and stop window.
// stop() stops the cache; the window restarts it, or gives the lock back, on
// every path.
// For the analysis the window holds the table while it lives (the
// connection's lock is behind KeptConnection); which locks its destructor or
// restart gives back depends on the stop's outcome, a decision it cannot
// follow, so their bodies are not checked.
class ZORV_SCOPED_CAPABILITY CacheKeeper::StopWindow {
public:
    StopWindow(CacheKeeper& keeper, KeptConnection& conn) ZORV_ACQUIRE(keeper.lock) ZORV_NO_THREAD_SAFETY_ANALYSIS
        : conn(conn), table(keeper.lock) {
        keeper.lockConnectionAndTable(conn, true);
    }
    ~StopWindow() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS {
        if (connLocked && stopped) {
            try {
                conn.keptRestart(); // releases the connection's lock whatever happens
            } catch (const std::exception& exc) {
                LogWriter::logError(std::string("Restarting a cache after a failed configuration failed: ") +
                                    exc.what());
            } catch (...) {
                LogWriter::logError("Restarting a cache after a failed configuration failed");
            }
        } else if (connLocked) {
            conn.keptUnlock();
        }
        table.unlock();
    }
    StopWindow(const StopWindow&) = delete;
    StopWindow& operator=(const StopWindow&) = delete;

    // A failed stop leaves the cache bound; the window gives the lock back.
    void stop() {
        conn.keptCache().setConnection(nullptr);
        stopped = true;
    }
    void restart() ZORV_NO_THREAD_SAFETY_ANALYSIS {
        connLocked = false;
        conn.keptRestart();
    }

private:
    KeptConnection& conn;
    RWLock& table;
    bool connLocked = true;
    bool stopped = false;
};

// Gives the connection's lock (write mode) back on destruction, when taken.
struct CacheKeeper::ConnectionLock {
    ConnectionLock(KeptConnection& conn, bool taken) : conn(conn), taken(taken) {}
    ~ConnectionLock() {
        if (taken) conn.keptUnlock();
    }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

    KeptConnection& conn;
    const bool taken;
};

// Not checked: the connection's hold is decided at run time and reported in
// the result, which the analysis cannot tie to the lock.
bool CacheKeeper::lockConnectionAndTable(KeptConnection& conn, bool refuse) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        bool taken = true;
        if (refuse)
            conn.keptLockForStop();
        else
            taken = conn.keptLockUnlessWaitingForItself();
        if (!taken) {
            waitForTable();
            return false;
        }
        if (lock.tryWLock()) return true;
        conn.keptUnlock();
        waitForTable(); // until the pass or configuration under way ends
        // Kept when the connection is free at once: giving the table back
        // here would let the next pass take it again.
        if (conn.keptTryLock()) return true;
        lock.unlock();
    }
}

void CacheKeeper::waitForTable() {
    long passesBefore;
    {
        MutexGuard<CondVar> g(hub->changeCond);
        ++hub->tableWanted;
        passesBefore = hub->passes;
    }
    lock.wlock();
    MutexGuard<CondVar> g(hub->changeCond);
    --hub->tableWanted;
    if (hub->passes - passesBefore > hub->longestWait) hub->longestWait = hub->passes - passesBefore;
    hub->changeCond.broadcast(); // the maintainer may wait for no call to want the table
}

bool CacheKeeper::yielding() const { return hub->tableWanted.load(std::memory_order_relaxed) > 0; }

bool CacheKeeper::waitWhileTableWanted() {
    MutexGuard<CondVar> g(hub->changeCond);
    while (hub->tableWanted.load() > 0 && !hub->stopMntr) hub->changeCond.wait();
    return !hub->stopMntr;
}

long CacheKeeper::longestTableWait() const {
    MutexGuard<CondVar> g(hub->changeCond);
    return hub->longestWait;
}

CacheKeeper::CacheKeeper(long minValue, long maxCost, long costLimit, bool memCost, KeeperClock* clock)
    : hub(std::make_shared<Hub>(this, costLimit)), maxCost(maxCost), minValue(minValue), costLimit(costLimit),
      memCost(memCost), clock(clock != nullptr ? clock : &KeeperClock::system()),
      hookFailures(new RepeatedLog(LogWriter::WARNING)) {}

CacheKeeper::~CacheKeeper() {
    ZORV_FUNC_INVOKED;
    {
        // From here on reports do nothing; those already inside finish first.
        MutexGuard<CondVar> g(hub->changeCond);
        hub->keeper = nullptr;
        while (hub->pins > 0) hub->changeCond.wait();
    }
    stopMaintainer();
    MutexGuard<Mutex> life(lifecycleLock);
    MutexGuard<Mutex> passes(mntrLock);
    WriteGuard<RWLock> table(lock);
    for (auto& entry : ckMap) {
        try {
            ConnectionLock connLock(*entry.first, entry.first->keptLockUnlessWaitingForItself());
            retire(*entry.second, connLock.taken);
        } catch (const std::exception& exc) {
            LogWriter::logError(std::string("Cache keeper: releasing a connection failed: ") + exc.what());
        }
    }
    ckMap.clear();
    hookFailures->flush();
    ZORV_FUNC_ENDED;
}

// ---------------------------------------------------------------- configuration

ComposedCache* CacheKeeper::setCache(KeptConnection& conn, Cache* cache) {
    return setCacheInternal(conn, nullptr, cache);
}

ComposedCache* CacheKeeper::setCache(KeptConnection& conn, const Type& type, Cache* cache) {
    return setCacheInternal(conn, &type, cache);
}

ComposedCache* CacheKeeper::setStrategy(KeptConnection& conn, const Strategy& strat) {
    return setStrategyInternal(conn, nullptr, strat.getLoadWait(), strat.getLoadLocking(),
                               strat.getUpdatingStrategy(), strat.getReadingStrategy());
}

ComposedCache* CacheKeeper::setStrategy(KeptConnection& conn, const Type& type, const Strategy& strat) {
    return setStrategyInternal(conn, &type, strat.getLoadWait(), strat.getLoadLocking(),
                               strat.getUpdatingStrategy(), strat.getReadingStrategy());
}

ComposedCache* CacheKeeper::setStrategy(KeptConnection& conn, bool loadWait, bool loadLocking,
                                        UpdatingStrategy uStrat, ReadingStrategy rStrat) {
    return setStrategyInternal(conn, nullptr, loadWait, loadLocking, uStrat, rStrat);
}

ComposedCache* CacheKeeper::setStrategy(KeptConnection& conn, const Type& type, bool loadWait, bool loadLocking,
                                        UpdatingStrategy uStrat, ReadingStrategy rStrat) {
    return setStrategyInternal(conn, &type, loadWait, loadLocking, uStrat, rStrat);
}

ComposedCache& CacheKeeper::composedCacheOf(KeptConnection& conn) const {
    Cache& cache = conn.keptCache();
    if (typeid(cache) != typeid(ComposedCache)) ZORV_LOG_THROW(ZorvNotSupportedException(notComposed));
    return static_cast<ComposedCache&>(cache);
}

ComposedCache* CacheKeeper::setCacheInternal(KeptConnection& conn, const Type* type, Cache* cache) {
    ComposedCache& composed = composedCacheOf(conn);
    ExtendedCache* extended = dynamic_cast<ExtendedCache*>(cache);
    StopWindow window(*this, conn);
    if (extended != nullptr && !extended->isMultiThreaded() && mntrRunning)
        ZORV_LOG_THROW(ZorvNotSupportedException(singleThreaded));
    window.stop();
    // The stop released every cache of this connection: a cache still bound
    // is another connection's, and binding it here would fail only after it
    // was registered (owned by two selectors, this connection's cache left
    // unbound).
    if (cache != nullptr && cache->isConnectionSet()) ZORV_LOG_THROW(ZorvIncorrectUsageException(claimed));
    // Nor may it be another configured connection's: a closed connection's
    // caches are unbound, yet still its own.
    if (cache != nullptr && registeredElsewhere(conn, *cache)) ZORV_LOG_THROW(ZorvIncorrectUsageException(claimed));
    // Nor may anything else own it (a connection, this one included, a cached
    // database's prototype, another keeper's selector, one this keeper let
    // go of): taken, it had two owners and was deleted twice, and a
    // connection's own composed cache routed every call back into itself.
    if (cache != nullptr && ownedElsewhere(conn, *cache)) ZORV_LOG_THROW(ZorvIncorrectUsageException(claimed));
    CKRecord& rec = recordFor(conn, composed);
    ExtendedCache* old = rec.cacheSel->findCache(type);
    // A plain cache already registered (for this type or another) keeps its
    // one adapter: two adapters would each delete it.
    if (cache != nullptr && extended == nullptr) extended = adapterOf(*rec.cacheSel, *cache);
    if (old != nullptr && old != extended) {
        if (old->hasHeldEntries())
            ZORV_LOG_THROW(ZorvInvalidStateException(
                "The cache to be replaced still has held entries; give them back (rmLock) first"));
        // Its holders may have given objects back inside the stop window,
        // which could not be written then: written back before it goes.
        composed.writeBackAndRelease(*old, conn.keptInner());
    }
    // Not owning until registered: on failure the cache stays the caller's.
    std::unique_ptr<FakeExtendedCache> adapter;
    if (cache != nullptr && extended == nullptr) {
        adapter.reset(new FakeExtendedCache(cache, false));
        extended = adapter.get();
    }
    if (type != nullptr)
        rec.cacheSel->setCache(*type, extended, true);
    else
        rec.cacheSel->setCache(extended, true);
    if (adapter) adapter.release()->setOwnership(true);
    window.restart();
    return &composed;
}

ComposedCache* CacheKeeper::setStrategyInternal(KeptConnection& conn, const Type* type, bool loadWait,
                                                bool loadLocking, UpdatingStrategy uStrat, ReadingStrategy rStrat) {
    ComposedCache& composed = composedCacheOf(conn);
    StopWindow window(*this, conn);
    window.stop();
    CKRecord& rec = recordFor(conn, composed);
    if (type != nullptr)
        rec.stratSel->setStrategy(*type, loadWait, loadLocking, uStrat, rStrat);
    else
        rec.stratSel->setStrategy(loadWait, loadLocking, uStrat, rStrat);
    window.restart();
    return &composed;
}

bool CacheKeeper::registeredElsewhere(KeptConnection& conn, const Cache& cache) const {
    for (const auto& entry : ckMap)
        if (entry.first != &conn && holds(*entry.second->cacheSel, cache)) return true;
    return false;
}

bool CacheKeeper::ownedElsewhere(KeptConnection& conn, const Cache& cache) const {
    if (!cache.hasOwner()) return false;
    const auto known = ckMap.find(&conn);
    return known == ckMap.end() || !holds(*known->second->cacheSel, cache);
}

CacheKeeper::CKRecord& CacheKeeper::recordFor(KeptConnection& conn, ComposedCache& composed) {
    auto known = ckMap.find(&conn);
    if (known != ckMap.end()) return *known->second;
    // The connection's lock is held in write mode: its link cannot change.
    if (conn.keeperLink) {
        Hub& other = *conn.keeperLink->hub;
        MutexGuard<CondVar> g(other.changeCond);
        if (conn.keeperLink->registered)
            ZORV_LOG_THROW(ZorvInvalidStateException(
                "The connection's cache is configured by another cache keeper; release it there first"));
    }
    if (composed.hasHeldEntries())
        ZORV_LOG_THROW(ZorvInvalidStateException(
            "The connection's cache still has held entries; give them back (rmLock) before a cache keeper takes "
            "it over"));
    if (CacheSelector* oldSel = composed.getCacheSelector())
        for (ExtendedCache* cache : oldSel->getCaches()) composed.writeBackAndRelease(*cache, conn.keptInner());
    auto link = std::make_shared<Link>(hub);
    std::unique_ptr<SimpleCacheSelector> cacheSel(new SimpleCacheSelector());
    std::unique_ptr<SimpleStrategySelector> stratSel(new SimpleStrategySelector(
        link.get(), &CacheKeeper::wakeUpMntr, memCost ? &Strategy::memoryCost : &Strategy::constCost, link));
    std::unique_ptr<CKRecord> rec(new CKRecord{&composed, cacheSel.get(), stratSel.get(), link});
    auto slot = ckMap.emplace(&conn, nullptr).first;
    try {
        // Unbound inside the stop window, so the swap writes nothing back and
        // waits for no holder. On failure the composed cache deletes the new
        // selector and keeps its old one.
        composed.setCacheSelector(cacheSel.release());
    } catch (...) {
        ckMap.erase(slot);
        throw;
    }
    composed.setStrategySelector(stratSel.release());
    conn.keeperLink = link;
    slot->second = std::move(rec);
    return *slot->second;
}

void CacheKeeper::retire(CKRecord& rec, bool connLocked) {
    // The connection's threads read these strategies under its lock.
    if (connLocked)
        rec.stratSel->offline();
    else
        LogWriter::logWarning("Cache keeper: a connection released while the calling thread holds an entry that "
                              "other threads may wait for keeps its strategies; their reports go nowhere");
    MutexGuard<CondVar> g(hub->changeCond);
    rec.link->registered = false;
    hub->totalCost -= rec.link->cost;
    rec.link->cost = 0;
    hub->changeCond.broadcast(); // a destroyed connection may wait for this
}

void CacheKeeper::releaseConnection(KeptConnection& conn) { releaseConnection(conn, Retire::refusing); }

void CacheKeeper::releaseConnection(KeptConnection& conn, Retire how) {
    ZORV_FUNC_INVOKED;
    ConnectionLock connLock(conn, lockConnectionAndTable(conn, false));
    WriteGuard<RWLock> table(lock, adoptHold);
    auto it = ckMap.find(&conn);
    if (it == ckMap.end()) return;
    if (!connLock.taken && how == Retire::refusing) KeptConnection::refuseStopOfHolder();
    retire(*it->second, connLock.taken);
    ckMap.erase(it);
}

void CacheKeeper::connectionGone(const std::shared_ptr<Link>& link, KeptConnection& conn) {
    Hub& h = *link->hub;
    MutexGuard<CondVar> g(h.changeCond);
    for (;;) {
        if (!link->registered) return;
        if (h.keeper != nullptr) break;
        h.changeCond.wait(); // the keeper is being destroyed and retires this registration
    }
    CacheKeeper* keeper = h.keeper;
    ++h.pins;
    g.release();
    struct Unpin {
        Hub& h;
        ~Unpin() {
            MutexGuard<CondVar> again(h.changeCond);
            if (--h.pins == 0) h.changeCond.broadcast();
        }
    } unpin{h};
    keeper->releaseConnection(conn, Retire::regardless); // the record must not outlive the connection
}

bool CacheKeeper::isRegistered(KeptConnection& conn) {
    WriteGuard<RWLock> table(lock);
    return ckMap.count(&conn) != 0;
}

bool CacheKeeper::isTableTaken() {
    if (!lock.tryWLock()) return true;
    lock.unlock();
    return false;
}

long CacheKeeper::getTotalCost() const {
    MutexGuard<CondVar> g(hub->changeCond);
    return hub->totalCost;
}

// ---------------------------------------------------------------- reports and passes

void CacheKeeper::wakeUpMntr(void* instance, long costChange) {
    if (instance == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException(""));
    Link& link = *static_cast<Link*>(instance);
    Hub& h = *link.hub;
    // A use that changed no cost, while a change is marked and the total is
    // within the limit, does nothing at all: said without the lock, since
    // every hit and release of the caches the keeper serves reports so.
    if (costChange == 0 && h.change.load() && h.totalCost.load() <= h.costLimit) return;
    MutexGuard<CondVar> g(h.changeCond);
    if (!link.registered || h.keeper == nullptr) return;
    link.cost += costChange;
    h.totalCost += costChange;
    const bool marked = h.change;
    h.change = true;
    if (h.totalCost <= h.costLimit) {
        // A use that changed nothing wakes nobody when a pass is due anyway.
        if (costChange != 0 || !marked) h.changeCond.signal();
        return;
    }
    CacheKeeper* keeper = h.keeper;
    ++h.pins;
    g.release();
    struct Unpin {
        Hub& h;
        ~Unpin() {
            MutexGuard<CondVar> again(h.changeCond);
            --h.pins;
            // Wakes the maintainer (work it may have to take over) and a
            // destruction waiting for the pins.
            h.changeCond.broadcast();
        }
    } unpin{h};
    keeper->imposeCostLimit(keeper->costLimit, &link);
}

bool CacheKeeper::imposeCostLimit(long limit) { return imposeCostLimit(limit, nullptr); }

bool CacheKeeper::imposeCostLimit(long limit, const Link* reporter) {
    for (;;) {
        {
            MutexGuard<CondVar> g(hub->changeCond);
            if (hub->totalCost <= costLimit) return true;
        }
        long sleepTime = 0;
        bool success;
        if (reporter == nullptr) {
            waitWhileTableWanted();
            MutexGuard<Mutex> passes(mntrLock);
            success = maintainerStep(clock->now(), sleepTime, limit);
        } else {
            // A reporting thread may be inside a connection's cache (its lock
            // held for reading) or be the configuring thread itself: waiting
            // here could wait for ever. The holder, or the maintainer, goes on.
            if (yielding() || !mntrLock.tryLock()) return false;
            MutexGuard<Mutex> passes(mntrLock, adoptHold);
            if (!lock.tryWLock()) return false;
            WriteGuard<RWLock> table(lock, adoptHold);
            success = maintainerStep(clock->now(), sleepTime, limit, PassFrom::report, reporter);
        }
        if (!success) return false;
    }
}

bool CacheKeeper::setLimits(long newMinValue, long newMaxCost) {
    {
        MutexGuard<Mutex> passes(mntrLock);
        minValue = newMinValue;
        maxCost = newMaxCost;
    }
    return imposeCostLimit(newMaxCost);
}

bool CacheKeeper::maintainerStep(const TimeStamp& now, long& sleepTime, long limit) {
    WriteGuard<RWLock> table(lock);
    return maintainerStep(now, sleepTime, limit, PassFrom::caller);
}

bool CacheKeeper::maintainerStep(const TimeStamp& now, long& sleepTime, long limit, PassFrom from,
                                 const Link* reporter) {
    ZORV_FUNC_INVOKED;
    {
        MutexGuard<CondVar> g(hub->changeCond);
        hub->change = false;
    }
    CKRecord* worstRec = nullptr;
    ExtendedCache* worst = nullptr;
    bool worstWrites = true;
    long lowest = cacheValueMax;
    sleepTime = cacheValueMax;
    bool success = false;
    // Cut short for a call that waits for the table: the next pass comes at
    // once, after it.
    bool cutShort = false;
    for (auto& entry : ckMap) {
        CKRecord& rec = *entry.second;
        // The reporting thread may hold a lock (its connection's transaction)
        // that a write through another connection would wait for.
        const bool writes = from != PassFrom::report || rec.link.get() == reporter;
        for (ExtendedCache* cache : rec.cacheSel->getCaches()) {
            if (from == PassFrom::maintainerThread && !cache->isMultiThreaded()) continue;
            if (yielding()) {
                cutShort = true;
                break;
            }
            try {
                passOverCache(rec, *cache, now, sleepTime, success, writes);
                const long value = cache->getWorstValue(now);
                if (value < lowest) {
                    lowest = value;
                    worst = cache;
                    worstRec = &rec;
                    worstWrites = writes;
                }
            } catch (const std::exception& exc) {
                logHookFailure(now, exc.what());
            } catch (...) {
                logHookFailure(now, "unknown exception");
            }
        }
        if (cutShort) break;
    }
    if (cutShort || yielding()) {
        sleepTime = 0;
    } else if (worst != nullptr && getTotalCost() > limit) {
        try {
            const long change = evictWorst(*worst, worstWrites);
            if (change != 0) {
                count(*worstRec, change);
                success = true;
            }
        } catch (const std::exception& exc) {
            logHookFailure(now, exc.what());
        } catch (...) {
            logHookFailure(now, "unknown exception");
        }
    }
    MutexGuard<CondVar> g(hub->changeCond);
    ++hub->passes;
    return success;
}

void CacheKeeper::passOverCache(CKRecord& rec, ExtendedCache& cache, const TimeStamp& now, long& sleepTime,
                                bool& success, bool writes) {
    const long least = minValue;
    while (!yielding() && cache.getWorstValue(now) < least) {
        const long change = evictWorst(cache, writes);
        if (change == 0) break;
        count(rec, change);
        success = true;
    }
    // The background step writes (and deletes): left to a pass that may.
    // Only a pass from a report writes nothing, and it discards its sleep.
    if (!writes) return;
    // Capped, so one busy cache cannot starve the others; a cache cut short
    // gets the next pass at once.
    bool cutShort = false;
    for (int steps = 0;;) {
        long change = 0;
        bool worked;
        try {
            worked = cache.maintainerStep(change);
        } catch (...) {
            // A unit of the step may have changed the cost before a later
            // one failed (a background write dropped its entry, then a
            // delete failed): the step passed that change out all the same.
            if (change != 0) {
                count(rec, change);
                success = true;
            }
            // More may be queued behind the failure: tried again after a
            // back-off, not left for a change an idle connection never makes.
            if (failedStepBackOff < sleepTime) sleepTime = failedStepBackOff;
            throw;
        }
        if (!worked) break;
        count(rec, change);
        success = true;
        if (++steps == maxStepsPerCache || yielding()) {
            cutShort = true;
            break;
        }
    }
    const long sleep = cutShort ? 0 : cache.getSleepTime(now, least);
    if (sleep < sleepTime) sleepTime = sleep;
}

void CacheKeeper::logHookFailure(const TimeStamp& now, const char* what) {
    hookFailures->note(now.micros(),
                       std::string("Cache keeper: maintaining a cache failed, going on with the next: ") + what);
}

void CacheKeeper::count(CKRecord& rec, long change) {
    MutexGuard<CondVar> g(hub->changeCond);
    rec.link->cost += change;
    hub->totalCost += change;
}

// ---------------------------------------------------------------- the thread

void* CacheKeeper::maintainer(void* instance) {
    ZORV_FUNC_INVOKED;
    if (instance == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException(""));
    static_cast<CacheKeeper*>(instance)->runLoop();
    return nullptr;
}

void CacheKeeper::runLoop() {
    long sleepTime = 0;
    for (;;) {
        TimeStamp now;
        bool success = false;
        if (!waitWhileTableWanted()) return;
        try {
            MutexGuard<Mutex> passes(mntrLock);
            now = clock->now();
            WriteGuard<RWLock> table(lock);
            success = maintainerStep(now, sleepTime, maxCost.load(), PassFrom::maintainerThread);
        } catch (const std::exception& exc) {
            // Nothing escapes the thread; the next pass tries again.
            logHookFailure(now, exc.what());
        } catch (...) {
            logHookFailure(now, "unknown exception");
        }
        MutexGuard<CondVar> g(hub->changeCond);
        if (hub->stopMntr) return;
        // Above the hard limit the thread goes on like a reporting thread
        // would: reports that found the keeper busy left that work to it.
        if (hub->change || sleepTime <= 0 || (success && hub->totalCost > costLimit)) continue;
        const TimeStamp deadline = now + sleepTime;
        while (!hub->change && !hub->stopMntr)
            if (!clock->park(hub->changeCond, deadline)) break;
        if (hub->stopMntr) return;
    }
}

bool CacheKeeper::runMaintainer() {
    ZORV_FUNC_INVOKED;
    MutexGuard<Mutex> life(lifecycleLock);
    WriteGuard<RWLock> table(lock);
    if (mntrRunning) return false;
    for (auto& entry : ckMap)
        for (ExtendedCache* cache : entry.second->cacheSel->getCaches())
            if (!cache->isMultiThreaded()) ZORV_LOG_THROW(ZorvNotSupportedException(singleThreaded));
    {
        MutexGuard<CondVar> g(hub->changeCond);
        hub->stopMntr = false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    const int rc = pthread_create(&mntrId, &attr, &CacheKeeper::maintainer, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    mntrRunning = true;
    return true;
}

bool CacheKeeper::stopMaintainer() {
    ZORV_FUNC_INVOKED;
    // Held across the join: a second stop waits and then finds nothing to stop.
    MutexGuard<Mutex> life(lifecycleLock);
    {
        WriteGuard<RWLock> table(lock);
        if (!mntrRunning) return false;
        MutexGuard<CondVar> g(hub->changeCond);
        hub->stopMntr = true;
        hub->change = true;
        hub->changeCond.broadcast();
    }
    ZORV_DEBUGLOG("pthread_join");
    const bool joined = pthread_join(mntrId, nullptr) == 0;
    {
        WriteGuard<RWLock> table(lock);
        mntrRunning = false;
    }
    ZORV_FUNC_ENDED;
    return joined;
}

bool CacheKeeper::isMaintainerRunning() {
    MutexGuard<Mutex> life(lifecycleLock);
    return mntrRunning;
}

} // namespace zorv
