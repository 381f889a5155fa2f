// Object ids and serial ids on SQLite files: never handed out twice after a
// rollback or a crash, and drawn in blocks, so the common insert runs no
// sequence statement.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cachedConnectionFixture.h"
#include "support/syncCountingVfs.h"
#include "zorv/feature/idSequenceFeature.h"
#include "zorvdb/driver.h"
#include "zorvsqlite/sqliteDatabase.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using app::Person;
using zorvtest::CachedConnections;

namespace {

class IdSequences : public CachedConnections {
protected:
    // A new person on `c`, written when its handle goes; its object id.
    static unsigned long addPerson(CachedConnection& c, const std::string& name) {
        DbPtr<Person> p(new Person);
        {
            CachePtr<Person> h = p.bePersistent(&c);
            h->name = name;
            h->age = 1;
        }
        return p.getPersId().getOid().get();
    }
    static std::set<unsigned long> addPeople(CachedConnection& c, int n) {
        std::set<unsigned long> ids;
        for (int i = 0; i < n; ++i) ids.insert(addPerson(c, "p" + std::to_string(i)));
        return ids;
    }
    void setBlockSize(int size) { db->getDriver()["db.sequence.blockSize"].setIntValue(size); }
    void TearDown() override {
        db->getDriver()["db.sequence.blockSize"] = Metadata();
        CachedConnections::TearDown();
    }

    static void expectDisjoint(const std::set<unsigned long>& before, const std::set<unsigned long>& after) {
        for (unsigned long id : after) EXPECT_EQ(before.count(id), 0u) << "id " << id << " handed out twice";
    }
};

TEST_F(IdSequences, NoIdIsHandedOutTwiceAfterARollback) {
    // Blocks of 4 and transactions of 10: most of a transaction's ids come
    // from blocks drawn inside it, which its rollback takes out of the table.
    setBlockSize(4);
    std::set<unsigned long> seen;
    for (int round = 0; round < 3; ++round) {
        const std::set<unsigned long> rolledBack = addPeople(*a, 10);
        a->rollback();
        expectDisjoint(seen, rolledBack);
        seen.insert(rolledBack.begin(), rolledBack.end());
        // The same connection, another connection, and another database
        // object on the same file all stay clear of them.
        std::unique_ptr<CachedDatabase> again(new CachedDatabase(new SqliteDatabase(path), new VoidCache()));
        std::unique_ptr<CachedConnection> c(again->getCachedConnection("c"));
        for (CachedConnection* conn : {a.get(), b.get(), c.get()}) {
            const std::set<unsigned long> later = addPeople(*conn, 3);
            conn->commit();
            expectDisjoint(seen, later);
            seen.insert(later.begin(), later.end());
        }
    }
    EXPECT_EQ(count("Person"), 27);
}

TEST_F(IdSequences, SerialIdsOfARolledBackUpdateAreNotHandedOutAgain) {
    setBlockSize(2);
    const OidType ann = storedPerson("Ann");
    auto storedSerial = [&] { return DbPtr<Person>(a.get(), ann).read()->serialId.get(); };
    std::set<unsigned long> rolledBack;
    std::set<unsigned long> committed;
    for (int i = 0; i < 5; ++i) {
        DbPtr<Person>(a.get(), ann).write()->age = 99; // written through, then rolled back
        rolledBack.insert(storedSerial());
        a->rollback();
        DbPtr<Person>(a.get(), ann).write()->age = 40 + i;
        a->commit();
        committed.insert(storedSerial());
    }
    EXPECT_EQ(committed.size(), 5u);
    expectDisjoint(rolledBack, committed);
}

TEST_F(IdSequences, TheCommonInsertRunsNoSequenceStatement) {
    std::unique_ptr<Connection> raw(db->getInner().getConnection("raw"));
    *raw << "CREATE TABLE draws(n INTEGER)";
    *raw << "CREATE TRIGGER counted AFTER UPDATE ON ZORV_SEQUENCE BEGIN INSERT INTO draws VALUES(1); END";
    for (int round = 0; round < 25; ++round) {
        addPeople(*a, 10);
        a->commit();
    }
    EXPECT_EQ(count("Person"), 250);
    // 250 object ids and 250 serial ids in blocks of 100: a few draws each,
    // never one per insert.
    EXPECT_LE(zorvtest::queryCount(*raw, "SELECT count(*) FROM draws"), 10);
}

// A connection whose transactions use more ids than a block draws larger
// blocks (up to 16 of the setting), so it stops drawing inside them; another
// connection still draws blocks of the setting, and no id is handed out
// twice.
TEST_F(IdSequences, AConnectionWhoseTransactionsOutgrowTheirBlocksDrawsLargerOnes) {
    setBlockSize(4);
    std::unique_ptr<Connection> raw(db->getInner().getConnection("raw"));
    *raw << "CREATE TABLE draws(n INTEGER)";
    *raw << "CREATE TRIGGER counted AFTER UPDATE ON ZORV_SEQUENCE BEGIN INSERT INTO draws VALUES(1); END";
    const auto draws = [&] { return zorvtest::queryCount(*raw, "SELECT count(*) FROM draws"); };
    const auto storedOid = [&] {
        return zorvtest::queryCount(*raw, "SELECT \"VALUE\" FROM ZORV_SEQUENCE WHERE \"NAME\" = 'oid'");
    };

    std::set<unsigned long> seen = addPeople(*a, 100);
    a->commit();
    // Blocks of 4 throughout would be 25 draws per sequence; growing, 4 to
    // 64 covers 100 ids in 5 each (and one more for the first block).
    const long firstRound = draws();
    EXPECT_LE(firstRound, 2 * 6);
    // Never more than 16 blocks of the setting on hand.
    EXPECT_LT(storedOid() - static_cast<long>(*seen.rbegin()), 16 * 4 + 1);

    const std::set<unsigned long> second = addPeople(*a, 60);
    a->commit();
    expectDisjoint(seen, second);
    seen.insert(second.begin(), second.end());
    EXPECT_LE(draws() - firstRound, 2 * 2) << "blocks of 64: a top-up, at most one draw inside";

    // Another connection starts from the setting.
    const long before = storedOid();
    const unsigned long other = addPerson(*b, "other");
    b->commit();
    EXPECT_EQ(seen.count(other), 0u);
    EXPECT_EQ(storedOid() - before, 4);
    EXPECT_EQ(count("Person"), 161);
}

TEST_F(IdSequences, IdsOfAProcessKilledInItsTransactionAreNotHandedOutAgain) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes its ids, tells them, and dies before its commit.
        close(report[0]);
        CachedDatabase own(new SqliteDatabase(path), new VoidCache());
        std::unique_ptr<CachedConnection> c(own.getCachedConnection("child"));
        c->setAutoCommit(false);
        for (unsigned long id : addPeople(*c, 5)) {
            if (write(report[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(2);
        }
        raise(SIGKILL);
        _exit(3);
    }
    close(report[1]);
    std::set<unsigned long> childIds;
    unsigned long id = 0;
    while (read(report[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) childIds.insert(id);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
    ASSERT_EQ(childIds.size(), 5u);

    EXPECT_EQ(count("Person"), 0); // nothing of the child's transaction stayed
    const std::set<unsigned long> later = addPeople(*a, 5);
    a->commit();
    expectDisjoint(childIds, later);
}

TEST_F(IdSequences, DrawsThatCommitAloneInAWalFileWaitForNoDiskSync) {
    // A lazy cache draws the ids of new objects before their transaction
    // begins, each block in a commit of its own: none of those may wait for
    // the disk, while the application's commits still do, at the level the
    // application chose.
    const std::string file = path + "-syncs.db";
    for (const char* s : {"", "-wal", "-shm"}) std::remove((file + s).c_str());
    {
        zorvtest::SyncCountingVfs vfs;
        SqliteDatabase own(file);
        own.getDriver()["db.sequence.blockSize"].setIntValue(1);
        std::unique_ptr<Connection> conn(own.getConnection("draws"));
        zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateScript(own.getDriver()));
        const IdSequenceFeature& ids = own.getDriver().getFeature<IdSequenceFeature>();
        auto drawAlone = [&](int n) {
            const long before = vfs.syncs();
            std::set<unsigned long> drawn;
            for (int i = 0; i < n; ++i) {
                drawn.insert(ids.nextValue(*conn, IdSequenceFeature::OBJECT_ID));
                drawn.insert(ids.nextValue(*conn, IdSequenceFeature::SERIAL_ID) + 1000000);
            }
            EXPECT_EQ(drawn.size(), static_cast<size_t>(2 * n));
            return vfs.syncs() - before;
        };
        for (const char* level : {"FULL", "EXTRA"}) {
            SCOPED_TRACE(level);
            *conn << std::string("PRAGMA synchronous=") + level;
            const long levelNumber = zorvtest::queryCount(*conn, "PRAGMA synchronous");
            EXPECT_EQ(drawAlone(20), 0); // 40 blocks, each committed on its own
            EXPECT_EQ(zorvtest::queryCount(*conn, "PRAGMA synchronous"), levelNumber);
            conn->setAutoCommit(false);
            const long before = vfs.syncs();
            *conn << "CREATE TABLE IF NOT EXISTS written(n INTEGER)";
            *conn << "INSERT INTO written VALUES(1)";
            conn->commit();
            EXPECT_GE(vfs.syncs() - before, 1); // the application's commit waits for the disk
            conn->setAutoCommit(true);
        }
    }
    for (const char* s : {"", "-wal", "-shm"}) std::remove((file + s).c_str());
}

// Both ids of a new object drawn at once continue each sequence exactly as
// single draws do, across block boundaries, and never hand a value out
// twice.
TEST_F(IdSequences, BothIdsAtOnceContinueEachSequenceAsSingleDrawsDo) {
    setBlockSize(3);
    std::unique_ptr<Connection> conn(db->getInner().getConnection("ids"));
    const IdSequenceFeature& ids = db->getDriver().getFeature<IdSequenceFeature>();
    std::vector<unsigned long> objectIds, serialIds;
    for (int i = 0; i < 8; ++i) {
        if (i % 3 == 1) {
            objectIds.push_back(ids.nextValue(*conn, IdSequenceFeature::OBJECT_ID));
            serialIds.push_back(ids.nextValue(*conn, IdSequenceFeature::SERIAL_ID));
        } else {
            unsigned long objectId = 0, serialId = 0;
            ids.nextValues(*conn, objectId, serialId);
            objectIds.push_back(objectId);
            serialIds.push_back(serialId);
        }
    }
    for (const auto* drawn : {&objectIds, &serialIds})
        for (size_t i = 1; i < drawn->size(); ++i) EXPECT_EQ((*drawn)[i], (*drawn)[i - 1] + 1) << i;
    const unsigned long id = addPerson(*a, "next");
    EXPECT_GT(id, objectIds.back());
}

// Ids at hand come only from blocks already drawn: both at once or neither,
// so a sequence with values left loses none when the other has to draw, and
// the sequences continue as plain draws would.
TEST_F(IdSequences, IdsAtHandAreBothTakenFromDrawnBlocksOrNeither) {
    setBlockSize(2);
    std::unique_ptr<Connection> conn(db->getInner().getConnection("ids"));
    const IdSequenceFeature& ids = db->getDriver().getFeature<IdSequenceFeature>();
    unsigned long objectId = 7, serialId = 7;
    EXPECT_FALSE(ids.nextValuesAtHand(*conn, objectId, serialId)) << "nothing drawn yet";
    EXPECT_EQ(objectId, 7u);
    EXPECT_EQ(serialId, 7u);

    unsigned long firstObject = 0, firstSerial = 0;
    ids.nextValues(*conn, firstObject, firstSerial); // draws a block of each
    ASSERT_TRUE(ids.nextValuesAtHand(*conn, objectId, serialId));
    EXPECT_EQ(objectId, firstObject + 1);
    EXPECT_EQ(serialId, firstSerial + 1);
    EXPECT_FALSE(ids.nextValuesAtHand(*conn, objectId, serialId)) << "both blocks are used up";

    // Only the object ids have a value left: nothing is taken.
    const unsigned long drawnObject = ids.nextValue(*conn, IdSequenceFeature::OBJECT_ID);
    EXPECT_FALSE(ids.nextValuesAtHand(*conn, objectId, serialId));
    EXPECT_EQ(ids.nextValue(*conn, IdSequenceFeature::OBJECT_ID), drawnObject + 1);
    EXPECT_EQ(ids.nextValue(*conn, IdSequenceFeature::SERIAL_ID), firstSerial + 2);

    // A closed connection is refused, as a draw is.
    conn->close();
    EXPECT_THROW(ids.nextValuesAtHand(*conn, objectId, serialId), ZorvInvalidStateException);
}

TEST_F(IdSequences, ABlockSizeBelowOneIsRefused) {
    setBlockSize(0);
    DbPtr<Person> p(new Person);
    EXPECT_THROW(p.bePersistent(a.get()), ZorvIncorrectUsageException);
}

} // namespace
