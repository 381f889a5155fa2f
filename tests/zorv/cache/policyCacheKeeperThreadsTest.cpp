// A multi-threaded policy cache that a cache keeper configures, with the
// keeper's maintainer thread running and limits so small that it evicts and
// writes in the background all the time: eight threads look accounts up
// through the cached connection (shared hot ones, read and write), make
// their own persistent, delete them, commit and roll back, with one
// statement in a hundred failing. Run under ThreadSanitizer; a watchdog ends
// a deadlock. Commits and rollbacks take a gate exclusively, the other
// operations share it (the keeper's thread takes no part in it), so the
// model of what was committed is exact: at the end the database equals it,
// and the keeper's total equals what the cache holds, 0 once it is emptied.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorv/db/cachedConnectionFixture.h"
#include "accountModel.h"
#include "failingConnection.h"
#include "support/watchdog.h"
#include "traces.h"
#include "zorv/cache/composition/cacheKeeper.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using namespace zorvtest;

namespace {

struct PolicyKind {
    const char* name;
    std::function<ExtendedCache*()> make;
};

// The name, not the bytes, in test listings and failures.
void PrintTo(const PolicyKind& kind, std::ostream* os) { *os << kind.name; }

const int workerCount = 8;
const int opsPerWorker = 150;
const int hotCount = 8;
const int ownCount = 4;

class PolicyCacheUnderKeeper : public CachedConnections, public ::testing::WithParamInterface<PolicyKind> {
protected:
    void SetUp() override {
        CachedConnections::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        plain.reset(db->getInner().getConnection("c"));
        for (int i = 0; i < hotCount; ++i) {
            std::unique_ptr<app::Account> a(newAccount(hotName(i)));
            PersIdentification id = idOf(hotName(i));
            id.insert(*plain, *a);
            hot.push_back(id);
            model.setCommitted(hotName(i), 0);
        }
        plain->commit();
    }
    void TearDown() override {
        if (c) c->rollback();
        c.reset();
        plain.reset();
        CachedConnections::TearDown();
    }
    static std::string hotName(int i) { return "H" + std::to_string(i); }
    static std::string ownName(int t, int i) { return "T" + std::to_string(t) + "_" + std::to_string(i); }
    static app::Account* newAccount(const std::string& number, double balance = 0) {
        auto* a = new app::Account();
        a->number = number;
        a->balance = balance;
        return a;
    }
    PersIdentification idOf(const std::string& number) {
        std::unique_ptr<app::Account> probe(newAccount(number));
        PersIdentification id(TypeDesc<app::Account>::getType());
        id.initIdentity(*plain, *probe);
        return id;
    }
    void commit() {
        std::unique_lock<std::shared_mutex> g(model.gate);
        for (;;) {
            try {
                c->commit();
                break;
            } catch (const ZorvException&) {
            }
        }
        model.commitDone();
    }
    void rollback() {
        std::unique_lock<std::shared_mutex> g(model.gate);
        c->rollback();
        model.rollbackDone();
    }
    void work(int t) {
        Rng rng(500 + t);
        std::vector<PersIdentification> own;
        for (int i = 0; i < ownCount; ++i) own.push_back(idOf(ownName(t, i)));
        for (int op = 0; op < opsPerWorker; ++op) {
            const uint64_t kind = rng.below(100);
            if (kind < 3) {
                commit();
                continue;
            }
            if (kind < 5) {
                rollback();
                continue;
            }
            std::shared_lock<std::shared_mutex> g(model.gate);
            try {
                const int h = static_cast<int>(rng.below(hotCount));
                if (kind < 45) {
                    c->getCacheLock(hot[h], true).rmLock();
                } else if (kind < 70) {
                    model.addOne(*c, hot[h], hotName(h));
                } else {
                    const int i = static_cast<int>(rng.below(ownCount));
                    model.ownAccountOp(*c, rng, own[i], ownName(t, i));
                }
            } catch (const ZorvDuplicateKeyException&) {
                ADD_FAILURE() << "the model says the identity is free";
            } catch (const ZorvException&) {
                // An injected failure: the operation did not happen.
            }
        }
    }
    // "number=balance" of every row, and of the committed model, in number
    // order.
    std::vector<std::string> rows() {
        std::unique_ptr<Connection> check(db->getInner().getConnection("check"));
        return queryColumn(*check,
                           "SELECT number || '=' || CAST(balance AS INTEGER) FROM \"Account\" ORDER BY number");
    }
    std::vector<std::string> committedRows() {
        std::vector<std::string> out;
        for (const auto& kv : model.committedBalances()) out.push_back(kv.first + "=" + std::to_string(static_cast<long>(kv.second)));
        return out;
    }

    std::unique_ptr<Connection> plain;
    std::unique_ptr<CachedConnection> c;
    std::vector<PersIdentification> hot;
    AccountModel model;
};

} // namespace

TEST_P(PolicyCacheUnderKeeper, ManyThreadsAndTheKeepersThreadKeepTheDatabaseAndTheKeepersTotalRight) {
    Watchdog dog(300);
    for (UpdatingStrategy uStrat : {USAsync, USImmed, USDeferred}) {
        SCOPED_TRACE(uStrat);
        FailingConnection* failing = new FailingConnection(*plain); // owned by c
        c.reset(new CachedConnection(failing, new ComposedCache(), *db));
        c->setAutoCommit(false);
        // Limits below the hot entries alone (the cache's own too): the
        // keeper's passes and the operations' ends evict all the time.
        CacheKeeper keeper(cacheValueMin, 3, 5, false);
        ExtendedCache* cache = GetParam().make();
        keeper.setCache(*c, TypeDesc<app::Account>::getType(), cache);
        keeper.setStrategy(*c, TypeDesc<app::Account>::getType(), true, false, uStrat, RSCache);
        ASSERT_TRUE(keeper.runMaintainer());
        failing->failEvery(1, 11);
        std::vector<std::thread> workers;
        for (int t = 0; t < workerCount; ++t) workers.emplace_back([this, t] { work(t); });
        for (std::thread& w : workers) w.join();
        failing->failEvery(0, 0);
        commit();
        EXPECT_TRUE(keeper.stopMaintainer());
        EXPECT_GT(failing->failures(), 0);
        EXPECT_FALSE(c->getCache().hasHeldEntries());
        EXPECT_EQ(cache->getActiveCost() + cache->getLockedCost(), keeper.getTotalCost());
        c->removeAll();
        EXPECT_EQ(0, keeper.getTotalCost());
        EXPECT_EQ(committedRows(), rows());
        c.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PolicyCacheUnderKeeper,
    ::testing::Values(PolicyKind{"ArcCacheMap",
                                 [] { return new ArcCache<ArcCacheMap>(cacheValueMin, 4, Strategy::lazy); }},
                      PolicyKind{"ArcCacheHashMap",
                                 [] {
                                     return new ArcCache<ArcCacheHashMap>(cacheValueMin, 4, Strategy::lazy);
                                 }},
                      PolicyKind{"LruCacheMap",
                                 [] { return new LruCache<LruCacheMap>(cacheValueMin, 4, Strategy::lazy); }},
                      PolicyKind{"LruCacheHashMap",
                                 [] {
                                     return new LruCache<LruCacheHashMap>(cacheValueMin, 4, Strategy::lazy);
                                 }}),
    [](const ::testing::TestParamInfo<PolicyKind>& info) { return std::string(info.param.name); });
