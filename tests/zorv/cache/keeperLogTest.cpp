// What the cache keeper writes to the log when the caches' background work
// fails: a failure that a caller receives (commit throws it) is no ERROR
// line of its own, and a background failure repeated many times is written
// once per interval of the keeper's clock, with the count of those left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "failingConnection.h"
#include "keeperFixture.h"
#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/lru/lruCache.h"
#include "zorv/cache/void/voidCache.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/repeatedLog.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const long lowest = cacheValueMin;
const char* const hookFailure = "Cache keeper: maintaining a cache failed";
const char* const leftOut = "more like it left out";

// WARNING and ERROR lines go to a file of their own while it lives; the
// writer's masks are put back afterwards.
class LogFile {
public:
    LogFile() {
        char name[] = "/tmp/zorvkeeperlogXXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path = name;
        if (LogWriter* w = LogWriter::getInstance()) {
            ttyMask = w->getTraceMaskTTY();
            fileMask = w->getTraceMask();
        }
        LogWriter::init(0, LogWriter::WARNING | LogWriter::ERROR, path);
    }
    ~LogFile() {
        LogWriter::init(ttyMask, fileMask, "");
        std::remove(path.c_str());
    }
    std::vector<std::string> lines(const std::string& part) const {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::string path;
    int ttyMask = 0;
    int fileMask = 0;
};

// A keeper whose passes run at a time the test chooses.
class TimedKeeper : public TestKeeper {
public:
    using TestKeeper::TestKeeper;
    bool passAt(long micros) {
        long sleep = 0;
        return CacheKeeper::maintainerStep(TimeStamp::fromMicros(micros), sleep, cacheValueMax);
    }
};

struct CacheForm {
    const char* name;
    ExtendedCache* (*make)();
};
void PrintTo(const CacheForm& form, std::ostream* os) { *os << form.name; }

class KeeperLog : public KeeperConnections, public ::testing::WithParamInterface<CacheForm> {};

} // namespace

// Connection b writes in the background over a change that a committed
// since b read the object: the keeper's write is refused as stale, and so is
// b's commit, which throws it to the caller. Neither is an ERROR line.
TEST_P(KeeperLog, AStaleWriteThatCommitReportsIsNoErrorLine) {
    TimedKeeper keeper(lowest, cacheValueMax, cacheValueMax, false, &clock);
    keeper.setCache(*a, new VoidCache());
    keeper.setCache(*b, GetParam().make());
    keeper.setStrategy(*b, Strategy::async);
    const OidType id = storedPerson("Ann");
    b->setAutoCommit(true);
    b->getCacheLock(PersIdentification(personType(), id, false), true).rmLock();
    {
        DbPtr<app::Person> onA(a.get(), id);
        onA.write()->age = 40;
        a->commit();
    }
    LogFile log;
    {
        CacheLock& lock = b->getCacheLock(PersIdentification(personType(), id, false), false);
        dynamic_cast<app::Person&>(lock.getObject()).age = 50;
        lock.rmLock();
    }
    keeper.passAt(1000000000L);
    EXPECT_THROW(b->commit(), ZorvInvalidStateException);
    EXPECT_EQ(1u, log.lines(hookFailure).size());
    EXPECT_TRUE(log.lines(" ERROR ").empty()) << log.lines(" ERROR ").front();
    b->removeAll();
}

// Every background write fails (an injected failure of every INSERT): one
// failure per pass, a pass a second for 50 seconds. The keeper writes the
// first failure, one line per 10 seconds after it with the count of those
// left out, and the count still left out when it is destroyed; no ERROR.
TEST_P(KeeperLog, ABackgroundFailureRepeatedManyTimesIsWrittenOncePerIntervalWithItsCount) {
    std::unique_ptr<Connection> plain(db->getInner().getConnection("failing"));
    auto* failing = new FailingConnection(*plain); // owned by c
    std::unique_ptr<CachedConnection> c(new CachedConnection(failing, new ComposedCache(), *db));
    const int passes = 50;
    const long second = 1000000L;
    const long start = 1000000000L;
    LogFile log;
    {
        TimedKeeper keeper(lowest, cacheValueMax, cacheValueMax, false, &clock);
        keeper.setCache(*c, GetParam().make());
        keeper.setStrategy(*c, Strategy::async);
        for (int n = 0; n < passes; ++n) {
            DbPtr<app::Person> p(new app::Person);
            CachePtr<app::Person> h = p.bePersistent(c.get());
            h->name = std::string("never stored");
        }
        failing->failStarting("INSERT", passes * 10);
        for (int n = 0; n < passes; ++n) keeper.passAt(start + n * second);
        EXPECT_EQ(passes, failing->failures());
        c->removeAll();
        c.reset();
    }
    const std::vector<std::string> lines = log.lines(hookFailure);
    // At 0, 10, 20, 30 and 40 s, and the rest at the keeper's end.
    ASSERT_EQ(6u, lines.size());
    long told = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find(" (");
        if (i == 0) {
            EXPECT_EQ(std::string::npos, lines[i].find(leftOut)) << lines[i];
            continue;
        }
        ASSERT_NE(std::string::npos, lines[i].find(leftOut)) << lines[i];
        told += std::stol(lines[i].substr(at + 2));
    }
    EXPECT_EQ(passes, static_cast<long>(lines.size()) - 1 + told) << "every failure written or counted";
    EXPECT_TRUE(log.lines(" ERROR ").empty()) << log.lines(" ERROR ").front();
}

// Without a keeper a cache over its own limit evicts at the end of each
// operation; when every eviction's write fails (an injected failure of every
// INSERT), each operation's end fails to impose the limit. That is written
// once per interval for all caches, not once per operation.
TEST_P(KeeperLog, AnEvictionFailingAtTheEndOfEveryOperationIsNotWrittenForEach) {
    std::unique_ptr<Connection> plain(db->getInner().getConnection("failing"));
    auto* failing = new FailingConnection(*plain); // owned by c
    std::unique_ptr<CachedConnection> c(new CachedConnection(failing, new ComposedCache(), *db));
    const int objects = 50;
    LogFile log;
    {
        TestKeeper keeper(lowest, cacheValueMax, cacheValueMax, false, &clock);
        ExtendedCache* cache = GetParam().make();
        cache->setLimits(lowest, 1);
        keeper.setCache(*c, cache);
        keeper.setStrategy(*c, Strategy::lazy);
        keeper.releaseConnection(*c); // the cache imposes its own limits now
        failing->failStarting("INSERT", objects * 10);
        for (int n = 0; n < objects; ++n) {
            DbPtr<app::Person> p(new app::Person);
            CachePtr<app::Person> h = p.bePersistent(c.get());
            h->name = std::string("never stored");
        }
        EXPECT_GE(failing->failures(), objects - 1);
        c->removeAll();
        c.reset();
    }
    // One at the first failure; a second only when the run crossed an
    // interval, none when an earlier test wrote one within it.
    EXPECT_LE(log.lines("Cache limits not imposed").size(), 2u);
    EXPECT_TRUE(log.lines(" ERROR ").empty()) << log.lines(" ERROR ").front();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KeeperLog,
    ::testing::Values(CacheForm{"Arc",
                                [] {
                                    return static_cast<ExtendedCache*>(
                                        new ArcCache<ArcCacheMap>(lowest, cacheValueMax, Strategy::lazy));
                                }},
                      CacheForm{"Lru",
                                [] {
                                    return static_cast<ExtendedCache*>(
                                        new LruCache<LruCacheHashMap>(lowest, cacheValueMax, Strategy::lazy));
                                }}),
    [](const ::testing::TestParamInfo<CacheForm>& info) { return std::string(info.param.name); });
