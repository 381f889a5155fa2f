// Two application processes on one PostgreSQL server, each with a cached
// database of its own: this process and a forked child each run four
// tellers of the bank (bankTeller.h) on the same accounts at once, with
// rollbacks on purpose and injected failures. Two ways of keeping writers
// apart are run:
// - locking loads: a void cache loads every write hold with a row lock, so
//   a teller of the other process waits for the commit and reads its result;
// - stale-write refusal: an ARC cache keeps accounts between transactions
//   and loads without locks, so a cached balance the other process changed
//   is written back stale, refused, rolled back and retried.
// Afterwards the stored balances are those the committed transfers of both
// processes give, the total is conserved, and no id was handed out twice.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bankTeller.h"
#include "support/mappingFixture.h"
#include "support/testDatabase.h"
#include "support/watchdog.h"
#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"

using namespace zorv;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int transfersPerThread = 12;
#else
constexpr int transfersPerThread = 40;
#endif
constexpr int tellersPerProcess = 4;

struct Mode {
    const char* name;
    std::function<Cache*()> makeCache;
    bool lockingLoads; // otherwise the stale-write refusal keeps writers apart
};

// Names the mode in test names and messages.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// Runs this process's tellers (numbered from `first`) on `db`, each on a
// connection of its own, and waits for them.
void runTellers(CachedDatabase& db, Database& inner, const Mode& mode, int first, const std::vector<OidType>& ids,
                bank::Books& books) {
    std::vector<std::thread> pool;
    for (int n = first; n < first + tellersPerProcess; ++n)
        pool.emplace_back([&, n] {
            bank::runTeller(db, inner.getConnection("teller" + std::to_string(n)), mode.makeCache(), n,
                            transfersPerThread, ids, books);
        });
    for (auto& th : pool) th.join();
}

// The child's books as lines on its pipe: "T from to amount" per committed
// transfer, "I id" per new account, then "N injected refused stale rolledBack".
void writeBooks(FILE* out, bank::Books& books) {
    for (const bank::Transfer& tr : books.committed) std::fprintf(out, "T %d %d %d\n", tr.from, tr.to, tr.amount);
    for (const std::string& id : books.handedOut) std::fprintf(out, "I %s\n", id.c_str());
    std::fprintf(out, "N %ld %ld %ld %ld\n", books.injected.load(), books.refused.load(), books.stale.load(),
                 books.rolledBack.load());
    std::fflush(out);
}

// Adds the child's books (what writeBooks wrote) to `books`; false when the
// text is not whole.
bool readBooks(const std::string& text, bank::Books& books) {
    std::istringstream in(text);
    std::string kind;
    bool totals = false;
    while (in >> kind) {
        if (kind == "T") {
            bank::Transfer tr{};
            in >> tr.from >> tr.to >> tr.amount;
            books.committed.push_back(tr);
        } else if (kind == "I") {
            std::string id;
            in >> id;
            books.handedOut.insert(id);
        } else if (kind == "N") {
            long injected = 0, refused = 0, stale = 0, rolledBack = 0;
            in >> injected >> refused >> stale >> rolledBack;
            books.injected += injected;
            books.refused += refused;
            books.stale += stale;
            books.rolledBack += rolledBack;
            totals = true;
        } else {
            return false;
        }
        if (!in) return false;
    }
    return totals;
}

// The second application process: opens the same database afresh, says it
// is ready, runs its tellers and writes its books to `out`. Never returns.
[[noreturn]] void childProcess(const zorvtest::TestDatabase& server, const Mode& mode,
                               const std::vector<OidType>& ids, int out) {
    // Goes with the test process, and never outlives a hang of its own.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(120);
    FILE* pipe = fdopen(out, "w");
    try {
        Database* inner = server.openAgain();
        CachedDatabase db(inner, new VoidCache());
        std::fprintf(pipe, "ready\n");
        std::fflush(pipe);
        bank::Books books;
        runTellers(db, *inner, mode, tellersPerProcess, ids, books);
        writeBooks(pipe, books);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        _exit(3);
    }
    _exit(0);
}

class TwoProcessBank : public ::testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
};

} // namespace

TEST_P(TwoProcessBank, BothMoveMoneyAtOnceAndTheBooksMatchEveryCommittedTransfer) {
    SKIP_WITHOUT_DATABASE(true);
    const Mode& mode = GetParam();
    zorvtest::TestDatabase server(":memory:", true);
    {
        std::unique_ptr<Connection> schema(server.get().getConnection("schema"));
        zorvtest::runScript(*schema, ScriptsGenerator::getDbCreateScript(server.get().getDriver()));
    }
    Database* inner = server.openAgain();
    CachedDatabase db(inner, new VoidCache());
    const std::vector<OidType> ids = bank::openAccounts(db);

    // Forked while this process runs one thread only.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        childProcess(server, mode, ids, fds[1]);
    }
    close(fds[1]);
    zorvtest::Watchdog dog(120);
    FILE* fromChild = fdopen(fds[0], "r");
    char line[64] = {};
    const bool ready = std::fgets(line, sizeof line, fromChild) != nullptr && std::string(line) == "ready\n";

    bank::Books books;
    if (ready) runTellers(db, *inner, mode, 0, ids, books);
    const long ownCommits = static_cast<long>(books.committed.size());
    std::string rest;
    for (int c; (c = std::fgetc(fromChild)) != EOF;) rest += static_cast<char>(c);
    std::fclose(fromChild);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(ready) << "the second process never got ready";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process failed: status " << status;
    ASSERT_TRUE(readBooks(rest, books)) << "the second process's books are not whole:\n" << rest;

    EXPECT_GT(ownCommits, 0);
    EXPECT_GT(static_cast<long>(books.committed.size()), ownCommits) << "the second process committed nothing";
    std::unique_ptr<Connection> check(server.get().getConnection("check"));
    bank::expectBooksBalance(*check, ids, books.committed, books.handedOut);
    EXPECT_GT(books.injected.load(), 0) << "the injector never fired";
    if (mode.lockingLoads)
        EXPECT_EQ(books.stale.load(), 0) << "a write hold read a balance another writer was changing";
    else
        EXPECT_GT(books.stale.load(), 0) << "no stale write was ever refused: the processes never met";
    std::printf("%s: committed %zu (this process %ld), rolled back %ld, refused %ld (stale %ld), injected %ld\n",
                mode.name, books.committed.size(), ownCommits, books.rolledBack.load(), books.refused.load(),
                books.stale.load(), books.injected.load());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TwoProcessBank,
    ::testing::Values(Mode{"LockingLoads", [] { return static_cast<Cache*>(new VoidCache()); }, true},
                      Mode{"StaleWriteRefusal",
                           [] {
                               return static_cast<Cache*>(
                                   new ArcCache<ArcCacheHashMap>(cacheValueMin, 1000, Strategy::lazy));
                           },
                           false}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });
