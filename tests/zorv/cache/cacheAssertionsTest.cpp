// Broken invariants of the policy caches end the process with the condition
// text of the check that found them, in every form; the checks that close
// clear and removeAll hold whenever nothing is held. The invariants are
// broken through a door only tests use, as a fault of the cache would break
// them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "accountFixture.h"
#include "hookedConnection.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

using namespace zorv;

namespace zorvtest {
namespace {

enum Form { ARC_ST, ARC_MT, LRU_ST, LRU_MT };

const char* formName(Form f) {
    static const char* const names[] = {"ArcCacheST", "ArcCache", "LruCacheST", "LruCache"};
    return names[f];
}

// The door: what a test may break in a cache.
class Door {
public:
    enum List { IDLE, DIRTY, EVICTED, DOOMED, ZOMBIE };
    virtual ~Door() = default;
    virtual PolicyCacheBase& cache() = 0;
    // A new entry that no index knows, in `state`, at the oldest end of a
    // list of the side (the idle and dirty lists of the last shard).
    virtual CacheItemBase& stray(List list, int side, CacheItemBase::State state) = 0;
    // One entry more counted as active on the side, or one unit more of
    // active cost, than the lists hold.
    virtual void countPhantom(int side) = 0;
    virtual void chargePhantom() = 0;
    // One ghost more counted on the side than its history holds (ARC).
    virtual void countGhost(int side) = 0;
    virtual void setState(const PersIdentification& id, CacheItemBase::State state) = 0;
    // Clears the dirty flag of the identity's object, held or not.
    virtual void cleanObject(const PersIdentification& id) = 0;
    // The identities in the order in which clear and removeAll visit them.
    virtual std::vector<PersIdentification> walkOrder() = 0;
};

template <class Cache>
class DoorTo : public Cache, public Door {
public:
    DoorTo(long maxCost, const Strategy& strat, const PersIdentification& strayId)
        : Cache(cacheValueMin, maxCost, strat), strayId(strayId) {}
    PolicyCacheBase& cache() override { return *this; }
    CacheItemBase& stray(List list, int side, CacheItemBase::State state) override {
        // The cache's own (it is freed with the pool's chunks, unfreed: the
        // process ends at the assertion).
        CacheItemBase* item = this->newItem(this->strategies.intern(this->getDefaultStrategy()), strayId).release();
        item->setState(state);
        item->releasedAt = 1; // released before anything else
        // An entry of the shard whose list it joins, and that shard's floor
        // says so, as for any entry joining an idle list.
        item->shard = static_cast<unsigned char>(this->shards.count() - 1);
        sentinel(list, side).addPrev(*item);
        this->shards.lowerSideFloor(item->shard, side, item->releasedAt);
        return *item;
    }
    void countPhantom(int side) override {
        auto& counter = this->shards[this->shards.count() - 1].activeCnt[side];
        counter.store(counter.load() + 1);
    }
    void chargePhantom() override {
        auto& cost = this->shards[this->shards.count() - 1].activeCost;
        cost.store(cost.load() + 1);
    }
    void countGhost(int side) override {
        if constexpr (std::is_base_of<ArcCacheBase, Cache>::value) ++this->histCnt[side];
    }
    void setState(const PersIdentification& id, CacheItemBase::State state) override {
        this->indexFind(id)->setState(state);
    }
    void cleanObject(const PersIdentification& id) override { this->indexFind(id)->objectPtr->setDirty(false); }
    std::vector<PersIdentification> walkOrder() override {
        std::vector<CacheItemBase*> entries;
        this->indexEntries(entries);
        std::vector<PersIdentification> order;
        for (CacheItemBase* item : entries) order.push_back(item->persId);
        return order;
    }

private:
    CacheListSentinel& sentinel(List list, int side) {
        auto& shard = this->shards[this->shards.count() - 1];
        switch (list) {
        case IDLE:
            return shard.cleanList[side];
        case DIRTY:
            return shard.dirtyList[side];
        case EVICTED:
            if constexpr (std::is_base_of<ArcCacheBase, Cache>::value) return this->histList[side];
            break;
        case DOOMED:
            return this->maintenance.doomedList();
        case ZOMBIE:
            return this->maintenance.zombieList();
        }
        throw std::logic_error("no such list in this cache");
    }
    PersIdentification strayId;
};

std::unique_ptr<Door> makeDoor(Form form, long maxCost, const Strategy& strat, const PersIdentification& strayId) {
    switch (form) {
    case ARC_ST:
        return std::unique_ptr<Door>(new DoorTo<ArcCacheST<ArcCacheMap>>(maxCost, strat, strayId));
    case ARC_MT:
        return std::unique_ptr<Door>(new DoorTo<ArcCache<ArcCacheHashMap>>(maxCost, strat, strayId));
    case LRU_ST:
        return std::unique_ptr<Door>(new DoorTo<LruCacheST<LruCacheHashMap>>(maxCost, strat, strayId));
    case LRU_MT:
        return std::unique_ptr<Door>(new DoorTo<LruCache<LruCacheMap>>(maxCost, strat, strayId));
    }
    return nullptr;
}

// Exactly the text, as a regular expression.
std::string literally(const std::string& text) {
    std::string re;
    for (char ch : text) {
        if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) re += '\\';
        re += ch;
    }
    return re;
}

// The whole ERROR line's end: "ASSERT failed: " and exactly the text.
std::string failedWith(const std::string& text) { return "ASSERT failed: " + literally(text) + "\n"; }

// Runs `breakAndRun` in a child process, which must end with the assertion's
// exit code and line.
#define EXPECT_ASSERTION(breakAndRun, text)                                                              \
    EXPECT_EXIT(                                                                                         \
        {                                                                                                \
            LogWriter::init(LogWriter::ERROR, 0, "");                                                    \
            breakAndRun;                                                                                 \
        },                                                                                               \
        ::testing::ExitedWithCode(255), failedWith(text))

class CacheAssertions : public AccountFixture, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        hooked.reset(new HookedConnection(*conn));
    }
    void TearDown() override {
        if (door) door->cache().setConnection(nullptr);
        door.reset();
        hooked.reset();
        AccountFixture::TearDown();
    }
    PolicyCacheBase& build(long maxCost, const Strategy& strat = Strategy::lazy) {
        if (door) door->cache().setConnection(nullptr);
        door = makeDoor(GetParam(), maxCost, strat, idOf("stray"));
        door->cache().setConnection(hooked.get());
        return door->cache();
    }
    bool isArc() const { return GetParam() == ARC_ST || GetParam() == ARC_MT; }
    bool isThreaded() const { return GetParam() == ARC_MT || GetParam() == LRU_MT; }

    // Every kind of entry, on fresh rows: loaded ones (some evicted: ghosts
    // or dropped entries), a dirty one, a new one, a pending delete.
    void populate() {
        PolicyCacheBase& c = door->cache();
        const std::string round = std::to_string(++rounds);
        ids.clear();
        for (const char* number : {"a", "b", "c", "d", "e", "f"}) ids.push_back(store(number + round, 1));
        for (const PersIdentification& id : ids) c.getCacheLock(id, true).rmLock();
        // Used again: the ARC frequency side.
        c.getCacheLock(ids[5], true).rmLock();
        CacheLock& dirty = c.getCacheLock(ids[4], false);
        addToBalance(dirty, 1);
        dirty.rmLock();
        enterNew(c, idOf("new" + round), "new" + round, 5).rmLock();
        c.dbDelete(ids[3]);
    }
    // What is left after a walk: entries in the index, and held entries'
    // cost (constant: 1 each).
    void expectLeft(long indexed, long held) {
        PolicyCacheBase& c = door->cache();
        EXPECT_EQ(indexed, c.indexedCount());
        EXPECT_EQ(0, c.getActiveCost());
        EXPECT_EQ(held, c.getLockedCost());
    }

    std::unique_ptr<HookedConnection> hooked;
    std::unique_ptr<Door> door;
    std::vector<PersIdentification> ids;
    int rounds = 0;
};

const int recency = 0;
const int frequency = 1;

// One closing check: the invariant to break and the text it logs.
struct Closing {
    enum Break { COUNT, COST, LIST } what;
    Door::List list;
    int side;
    const char* text;
};

void breakInvariant(Door& door, const Closing& check) {
    switch (check.what) {
    case Closing::COUNT:
        door.countPhantom(check.side);
        break;
    case Closing::COST:
        door.chargePhantom();
        break;
    case Closing::LIST:
        door.stray(check.list, check.side, CacheItemBase::ST_BORN);
        break;
    }
}

// The closing checks of each form and walk, in their order.
const std::vector<Closing>& closingChecks(Form form, bool removedAll) {
    using C = Closing;
    static const std::vector<Closing> arcClearedST = {
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, recency, "rActiveList.prev == &rActiveList && rActiveList.next == &rActiveList"},
        {C::LIST, Door::IDLE, frequency, "fActiveList.prev == &fActiveList && fActiveList.next == &fActiveList"},
        {C::LIST, Door::EVICTED, recency, "rHistList.prev == &rHistList && rHistList.next == &rHistList"},
        {C::LIST, Door::EVICTED, frequency, "fHistList.prev == &fHistList && fHistList.next == &fHistList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
    };
    static const std::vector<Closing> arcClearedMT = {
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, recency, "rCleanList.prev == &rCleanList && rCleanList.next == &rCleanList"},
        {C::LIST, Door::IDLE, frequency, "fCleanList.prev == &fCleanList && fCleanList.next == &fCleanList"},
        {C::LIST, Door::EVICTED, recency, "rHistList.prev == &rHistList && rHistList.next == &rHistList"},
        {C::LIST, Door::EVICTED, frequency, "fHistList.prev == &fHistList && fHistList.next == &fHistList"},
        {C::LIST, Door::DIRTY, recency, "rDirtyList.prev == &rDirtyList && rDirtyList.next == &rDirtyList"},
        {C::LIST, Door::DIRTY, frequency, "fDirtyList.prev == &fDirtyList && fDirtyList.next == &fDirtyList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
    };
    static const std::vector<Closing> arcRemovedAllST = {
        {C::COUNT, Door::IDLE, recency, "rActiveCnt == 0 && rLockedCnt == 0"},
        {C::COUNT, Door::IDLE, frequency, "fActiveCnt == 0 && fLockedCnt == 0"},
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, recency, "rActiveList.prev == &rActiveList && rActiveList.next == & rActiveList"},
        {C::LIST, Door::IDLE, frequency, "fActiveList.prev == &fActiveList && fActiveList.next == & fActiveList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
    };
    static const std::vector<Closing> arcRemovedAllMT = {
        {C::COUNT, Door::IDLE, recency, "rActiveCnt == 0 && rLockedCnt == 0"},
        {C::COUNT, Door::IDLE, frequency, "fActiveCnt == 0 && fLockedCnt == 0"},
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, recency, "rCleanList.prev == &rCleanList && rCleanList.next == & rCleanList"},
        {C::LIST, Door::IDLE, frequency, "fCleanList.prev == &fCleanList && fCleanList.next == & fCleanList"},
        {C::LIST, Door::DIRTY, recency, "rDirtyList.prev == &rDirtyList && rDirtyList.next == & rDirtyList"},
        {C::LIST, Door::DIRTY, frequency, "fDirtyList.prev == &fDirtyList && fDirtyList.next == & fDirtyList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
    };
    static const std::vector<Closing> lruClearedST = {
        {C::COUNT, Door::IDLE, 0, "activeCnt == 0 && lockedCnt == 0"},
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, 0, "activeList.prev == &activeList && activeList.next == &activeList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
    };
    static const std::vector<Closing> lruClearedMT = {
        {C::COUNT, Door::IDLE, 0, "activeCnt == 0 && lockedCnt == 0"},
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, 0, "cleanList.prev == &cleanList && cleanList.next == &cleanList"},
        {C::LIST, Door::DIRTY, 0, "dirtyList.prev == &dirtyList && dirtyList.next == &dirtyList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
    };
    static const std::vector<Closing> lruRemovedAllST = {
        {C::COUNT, Door::IDLE, 0, "activeCnt == 0 && lockedCnt == 0"},
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, 0, "activeList.prev == &activeList && activeList.next == & activeList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
    };
    static const std::vector<Closing> lruRemovedAllMT = {
        {C::COUNT, Door::IDLE, 0, "activeCnt == 0 && lockedCnt == 0"},
        {C::COST, Door::IDLE, 0, "activeCost == 0 && lockedCost == 0"},
        {C::LIST, Door::IDLE, 0, "cleanList.prev == &cleanList && cleanList.next == & cleanList"},
        {C::LIST, Door::DIRTY, 0, "dirtyList.prev == &dirtyList && dirtyList.next == & dirtyList"},
        {C::LIST, Door::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
        {C::LIST, Door::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
    };
    switch (form) {
    case ARC_ST:
        return removedAll ? arcRemovedAllST : arcClearedST;
    case ARC_MT:
        return removedAll ? arcRemovedAllMT : arcClearedMT;
    case LRU_ST:
        return removedAll ? lruRemovedAllST : lruClearedST;
    case LRU_MT:
        break;
    }
    return removedAll ? lruRemovedAllMT : lruClearedMT;
}

// Check i broken together with every later one: check i is the one that
// logs, so each text is right and the checks run in their order.
TEST_P(CacheAssertions, EachClosingCheckOfClearAndRemoveAllLogsItsTextInItsOrder) {
    for (bool removedAll : {false, true}) {
        const std::vector<Closing>& checks = closingChecks(GetParam(), removedAll);
        for (size_t i = 0; i < checks.size(); ++i) {
            SCOPED_TRACE(std::string(removedAll ? "removeAll, " : "clear, ") + checks[i].text);
            PolicyCacheBase& c = build(3);
            populate();
            EXPECT_ASSERTION(
                {
                    for (size_t j = i; j < checks.size(); ++j) breakInvariant(*door, checks[j]);
                    if (removedAll)
                        c.removeAll();
                    else
                        c.clear();
                },
                checks[i].text);
        }
    }
}

// The same caches, unbroken, end their walks with every check holding,
// also when entries were held during the walk and given back afterwards.
TEST_P(CacheAssertions, ClosingChecksHoldWhenNothingIsHeld) {
    PolicyCacheBase& c = build(3);
    populate();
    c.clear();
    expectLeft(0, 0);

    populate();
    CacheLock& kept = c.getCacheLock(ids[0], false);
    addToBalance(kept, 1);
    c.clear(); // kept, counted as locked: no closing check
    expectLeft(1, 1);
    kept.rmLock();
    c.clear();
    expectLeft(0, 0);
    EXPECT_EQ(1, queryCount(*conn, "SELECT count(*) FROM \"Account\" WHERE number = 'a2' AND balance = 2"));

    populate();
    CacheLock& dropped = c.getCacheLock(ids[1], true);
    c.removeAll(); // out of the index, still held and counted
    expectLeft(0, 1);
    dropped.rmLock();
    expectLeft(0, 0);
    populate();
    c.removeAll();
    expectLeft(0, 0);
}

// A held entry that clear keeps may be given back while the walk writes the
// others (rmLock takes none of the cache's locks). The cache then holds it,
// idle, at the end of the walk: that is no broken invariant.
TEST_P(CacheAssertions, AnEntryKeptByClearAndGivenBackDuringTheWalkIsNoBrokenInvariant) {
    PolicyCacheBase& c = build(100);
    for (const char* number : {"a", "b", "c", "d", "e"}) c.getCacheLock(store(number, 1), true).rmLock();
    // The walk keeps the first entry it visits; the others are written.
    const std::vector<PersIdentification> order = door->walkOrder();
    CacheLock& kept = c.getCacheLock(order[0], false);
    for (size_t i = 1; i < order.size(); ++i) {
        CacheLock& lock = c.getCacheLock(order[i], false);
        addToBalance(lock, 1);
        lock.rmLock();
    }
    // Given back before the last write, once the walk has kept it.
    hooked->hookBefore("UPDATE", 4, [&kept] { kept.rmLock(); });
    c.clear();
    EXPECT_EQ(1, c.indexedCount());
    EXPECT_FALSE(c.hasHeldEntries());
    c.clear();
    expectLeft(0, 0);
}

// The single-threaded form never waits: an entry found busy between two
// calls is a broken invariant, whichever operation meets it.
// The multi-threaded form waits for busy entries instead.
class SingleThreadedCacheAssertions : public CacheAssertions {};

TEST_P(SingleThreadedCacheAssertions, FindingABusyEntryEndsTheProcess) {
    const std::string text = isArc() ? "item->state != ArcCacheItem::ST_BUSY" : "item->state != LruCacheItem::ST_BUSY";
    const std::vector<std::pair<const char*, std::function<void(PolicyCacheBase&, const PersIdentification&)>>>
        operations = {
            {"getCacheLock", [](PolicyCacheBase& c, const PersIdentification& id) { c.getCacheLock(id, true); }},
            {"makePersistent",
             [this](PolicyCacheBase& c, const PersIdentification& id) { enterNew(c, id, "a", 1); }},
            {"dbDelete", [](PolicyCacheBase& c, const PersIdentification& id) { c.dbDelete(id); }},
            {"updateDirty", [](PolicyCacheBase& c, const PersIdentification&) { c.updateDirty(); }},
            {"clear", [](PolicyCacheBase& c, const PersIdentification&) { c.clear(); }},
            {"removeAll", [](PolicyCacheBase& c, const PersIdentification&) { c.removeAll(); }},
        };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.first);
        PolicyCacheBase& c = build(100);
        const PersIdentification id = store("a", 1);
        // Held for writing once: updateDirty looks at it.
        c.getCacheLock(id, false).rmLock();
        EXPECT_ASSERTION(
            {
                door->setState(id, CacheItemBase::ST_BUSY);
                op.second(c, id);
            },
            text);
        runScript(*conn, {"DELETE FROM \"Account\""});
    }
}

// The entries the maintainer step and eviction take from the lists must be
// in the state their list stands for.
TEST_P(CacheAssertions, AnEntryTakenFromAListInTheWrongStateEndsTheProcess) {
    const bool arc = isArc();
    struct Case {
        const char* what;
        Door::List list;
        CacheItemBase::State state;
        bool evict; // else a maintainer step
        std::string text;
    };
    std::vector<Case> cases = {
        {"dropped entry not dropped", Door::ZOMBIE, CacheItemBase::ST_ADULT, false,
         arc ? "item->state == ArcCacheItem::ST_ZOMBIE" : "item->state == LruCacheItem::ST_ZOMBIE"},
        {"dropped entry not in the index", Door::ZOMBIE, CacheItemBase::ST_ZOMBIE, false, "iter != cont.end()"},
        {"doomed entry not doomed", Door::DOOMED, CacheItemBase::ST_ZOMBIE, false,
         arc ? "item.state == ArcCacheItem::ST_DOOMED" : "item.state == LruCacheItem::ST_DOOMED"},
        {"victim neither new nor written", Door::IDLE, CacheItemBase::ST_DOOMED, true,
         arc ? "item->state == ArcCacheItem::ST_BORN" : "item->state == LruCacheItem::ST_BORN"},
    };
    if (isThreaded())
        cases.push_back({"dirty entry neither new nor written", Door::DIRTY, CacheItemBase::ST_ZOMBIE, false,
                         arc ? "oldState == ArcCacheItem::ST_BORN || oldState == ArcCacheItem::ST_ADULT"
                             : "oldState == LruCacheItem::ST_BORN || oldState == LruCacheItem::ST_ADULT"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PolicyCacheBase& c = build(100);
        EXPECT_ASSERTION(
            {
                door->stray(k.list, 0, k.state);
                long change = 0;
                if (k.evict)
                    c.removeWorst();
                else
                    c.maintainerStep(change);
            },
            k.text);
    }
}

// Every busy phase takes its entry off the idle lists first. A busy entry
// found there as the victim is refused, traced as thrown, and left as it was:
// the next eviction refuses it again.
TEST_P(CacheAssertions, ABusyVictimIsRefusedAsIncorrectBehaviorOfTheMaintainer) {
    PolicyCacheBase& c = build(100);
    const std::string message = "Incorrect behavior of maintainer";
    // Exit codes of the child: 7 when both refusals are as they should be.
    EXPECT_EXIT(
        {
            LogWriter::init(LogWriter::TRACE, 0, "");
            CacheItemBase& busy = door->stray(Door::IDLE, 0, CacheItemBase::ST_BUSY);
            int refused = 0;
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    c.removeWorst();
                } catch (const ZorvIncorrectUsageException& e) {
                    if (e.what() == message && busy.getState() == CacheItemBase::ST_BUSY && busy.isLinked() &&
                        c.getActiveCost() == 0)
                        ++refused;
                } catch (...) {
                }
            }
            std::_Exit(refused == 2 ? 7 : 1);
        },
        ::testing::ExitedWithCode(7),
        literally("Throwing exception: ZorvIncorrectUsageException(\"" + message + "\") what: " + message + "\n"));
}

// Only an ARC cache remembers evicted identities.
class ArcCacheAssertions : public CacheAssertions {};

TEST_P(ArcCacheAssertions, AGhostToForgetThatIsNotInTheIndexEndsTheProcess) {
    for (int side : {recency, frequency}) {
        PolicyCacheBase& c = build(100);
        EXPECT_ASSERTION(
            {
                door->stray(Door::EVICTED, side, CacheItemBase::ST_HIST);
                door->countGhost(side);
                c.removeWorst(); // trims the histories, with nothing to evict
            },
            "iter != cont.end()");
    }
}

// updateDirty leaves no pending delete and no dropped entry behind.
TEST_P(CacheAssertions, UpdateDirtyEndsWithItsTwoListChecks) {
    const struct {
        std::vector<Door::List> lists;
        const char* text;
    } cases[] = {
        {{Door::DOOMED, Door::ZOMBIE}, "doomedList.next == &doomedList && doomedList.prev == &doomedList"},
        {{Door::ZOMBIE}, "zombieList.next == &zombieList && zombieList.prev == &zombieList"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        PolicyCacheBase& c = build(100);
        EXPECT_ASSERTION(
            {
                // An entry of a state updateDirty leaves where it is.
                for (Door::List list : k.lists) door->stray(list, 0, CacheItemBase::ST_HIST);
                c.updateDirty();
            },
            k.text);
    }
}

// A new entry is owed to the database: each release marks its object dirty
// again, whatever its holder did to the flag, so updateDirty finds it clean
// only when something else cleared it.
TEST_P(CacheAssertions, UpdateDirtyFindingANewObjectCleanEndsTheProcess) {
    PolicyCacheBase& c = build(100);
    const PersIdentification id = idOf("new");
    CacheLock& lock = enterNew(c, id, "new", 1);
    lock.getObject().setDirty(false);
    lock.rmLock();
    EXPECT_ASSERTION(
        {
            door->cleanObject(id);
            c.updateDirty();
        },
        "item->getObject().isDirty()");
    c.updateDirty();
    EXPECT_EQ(1, queryCount(*conn, "SELECT count(*) FROM \"Account\" WHERE number = 'new'"));
}

// A release under immediate updating writes an entry that must be in the
// database already; a new one under such a strategy was inserted at once
// unless its strategy locks on load.
TEST_P(CacheAssertions, AReleaseThatWritesAtOnceChecksTheEntrysState) {
    const Strategy immediate(true, false, USImmed, RSCache, nullptr, nullptr, &Strategy::constCost);
    const struct {
        CacheItemBase::State state;
        std::string text;
    } cases[] = {
        {CacheItemBase::ST_DOOMED,
         isArc() ? "item.state == ArcCacheItem::ST_ADULT" : "item.state == LruCacheItem::ST_ADULT"},
        {CacheItemBase::ST_BORN, "item.strat.getLoadLocking()"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        PolicyCacheBase& c = build(100, immediate);
        const PersIdentification id = store("a", 1);
        CacheLock& lock = c.getCacheLock(id, false);
        addToBalance(lock, 1);
        EXPECT_ASSERTION(
            {
                door->setState(id, k.state);
                lock.rmLock();
            },
            k.text);
        lock.rmLock();
        runScript(*conn, {"DELETE FROM \"Account\""});
    }
}

TEST_P(CacheAssertions, AnEntryLinkedOnOneSideOnlyEndsTheProcessWhenUnlinked) {
    build(100);
    EXPECT_ASSERTION(
        {
            CacheItemBase& item = door->stray(Door::ZOMBIE, 0, CacheItemBase::ST_ZOMBIE);
            item.prev = nullptr;
            item.remove();
        },
        "(prev == NULL) == (next == NULL)");
}

// An entry names its list by the code its cache gave the list: a list of no
// cache has none, and an entry linked into it could not find it again.
TEST_P(CacheAssertions, AnEntryLinkedIntoAListOfNoCacheEndsTheProcess) {
    build(100);
    EXPECT_ASSERTION(
        {
            CacheItemBase& item = door->stray(Door::ZOMBIE, 0, CacheItemBase::ST_ZOMBIE);
            item.remove();
            CacheListSentinel ofNoCache;
            ofNoCache.addNext(item);
        },
        "code != 0");
}

// A ghost hit adapts the target by the ghosts of both sides: the ghost's own
// side counts it.
TEST(ArcCacheGhostHit, WithNoGhostCountedOnItsSideEndsTheProcess) {
    EXPECT_ASSERTION(ArcCacheBase::adaptedTarget(0.5, true, 1, 0, 1), "fHistCnt > 0");
    EXPECT_ASSERTION(ArcCacheBase::adaptedTarget(0.5, false, 0, 1, 1), "rHistCnt > 0");
}

std::string nameOf(const ::testing::TestParamInfo<Form>& info) { return formName(info.param); }

INSTANTIATE_TEST_SUITE_P(Forms, CacheAssertions, ::testing::Values(ARC_ST, ARC_MT, LRU_ST, LRU_MT), nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, SingleThreadedCacheAssertions, ::testing::Values(ARC_ST, LRU_ST), nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, ArcCacheAssertions, ::testing::Values(ARC_ST, ARC_MT), nameOf);

} // namespace
} // namespace zorvtest
