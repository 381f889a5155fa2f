// Object ids of two connections of one process on one database (an SQLite
// file or a PostgreSQL schema): ids drawn inside a transaction that rolls
// back are handed out by neither connection again, whichever inserts next.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cachedConnectionFixture.h"
#include "zorvdb/driver.h"

using namespace zorv;
using app::Person;
using zorvtest::CachedConnections;

namespace {

class RolledBackIds : public CachedConnections {
protected:
    // Blocks far smaller than a transaction's inserts: most ids of one are
    // drawn inside it.
    void SetUp() override {
        CachedConnections::SetUp();
        if (IsSkipped()) return;
        db->getDriver()["db.sequence.blockSize"].setIntValue(4);
    }
    void TearDown() override {
        if (db) db->getDriver()["db.sequence.blockSize"] = Metadata();
        CachedConnections::TearDown();
    }

    // Inserts `n` people on `c`, noting who got each object id; a failure
    // names an id handed out twice.
    void addPeople(CachedConnection& c, const std::string& who, int n) {
        for (int i = 0; i < n; ++i) {
            DbPtr<Person> p(new Person);
            {
                CachePtr<Person> h = p.bePersistent(&c);
                h->name = who + std::to_string(i);
                h->age = 1;
            }
            const unsigned long id = p.getPersId().getOid().get();
            const auto taken = owners.emplace(id, who + std::to_string(i));
            EXPECT_TRUE(taken.second) << "id " << id << " of " << who << i << " was " << taken.first->second << "'s";
        }
    }

    std::map<unsigned long, std::string> owners; // every id handed out, and to whom
};

} // namespace

TEST_F(RolledBackIds, NeitherConnectionHandsOutAnIdOfARolledBackTransactionAgain) {
    addPeople(*a, "a-rolledBack", 10);
    a->rollback();
    addPeople(*b, "b", 10);
    b->commit();
    addPeople(*a, "a", 10);
    a->commit();
    EXPECT_EQ(count("Person"), 20);
    EXPECT_EQ(count("OidObject"), 20);
}
