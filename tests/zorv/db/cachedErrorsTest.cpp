// What callers of cached connections are told when something is wrong: the
// cached database refuses transactions of its own, null connections are
// usage errors, and errors keep their kind through the caches. On an SQLite
// file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "cachedConnectionFixture.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using app::Account;
using app::Person;
using zorvtest::CachedConnections;

namespace {

// The exception a call raises; an empty pointer when it raises none.
std::unique_ptr<ZorvException> raised(const std::function<void()>& call, const std::type_info*& type) {
    type = nullptr;
    try {
        call();
    } catch (const ZorvException& e) {
        type = &typeid(e);
        return std::unique_ptr<ZorvException>(new ZorvException(e));
    }
    return nullptr;
}

} // namespace

TEST_F(CachedConnections, CachedDatabaseRefusesCommitAndRollbackAndTheConnectionsTransactionLivesOn) {
    DbPtr<Person> p(new Person);
    p.write()->name = std::string("Pending");
    p.bePersistent(a.get()); // written on release, inside a's open transaction
    EXPECT_THROW(db->commit(), ZorvNotSupportedException);
    EXPECT_THROW(db->rollback(), ZorvNotSupportedException);
    EXPECT_EQ(count("Person"), 0) << "nothing was committed behind the connection's back";
    a->commit();
    EXPECT_EQ(count("Person"), 1) << "nor rolled back";
}

TEST_F(CachedConnections, NullConnectionsAreUsageErrors) {
    const OidType id = storedPerson("Ann");
    KeyValues key;
    key.add("number", EString("A-1"));
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"bePersistent", [] { DbPtr<Person>(new Person).bePersistent(nullptr); }},
        {"pointer by object id", [&] { DbPtr<Person> p(nullptr, id); }},
        {"pointer by key values", [&] { DbPtr<Account> p(nullptr, key); }},
        {"result", [] { Result<Person> r(nullptr, SimpleQuery()); }},
    };
    for (const Case& c : cases) {
        const std::type_info* type = nullptr;
        std::unique_ptr<ZorvException> e = raised(c.call, type);
        ASSERT_TRUE(e) << c.what << " accepted a null connection";
        EXPECT_EQ(*type, typeid(ZorvIncorrectUsageException)) << c.what;
        EXPECT_NE(std::string(e->what()).find("null"), std::string::npos) << c.what << ": " << e->what();
    }
    // The pointer that was refused keeps its object.
    DbPtr<Person> kept(new Person);
    EXPECT_THROW(kept.bePersistent(nullptr), ZorvIncorrectUsageException);
    EXPECT_FALSE(kept.isPersistent());
    EXPECT_TRUE(kept.read());
}

TEST_F(CachedConnections, ErrorsKeepTheirKindAndMessageThroughTheCache) {
    const OidType missing(424242);
    const std::type_info* type = nullptr;

    // The same load without a cache tells what the caller must see.
    std::unique_ptr<ZorvException> direct =
        raised([&] { DbTypeManager::getType(*a->getInner(), missing); }, type);
    ASSERT_TRUE(direct);
    ASSERT_EQ(*type, typeid(ZorvNotFoundException));
    std::unique_ptr<ZorvException> cached = raised([&] { DbPtr<Person>(a.get(), missing).read(); }, type);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*type, typeid(ZorvNotFoundException)) << "a missing object stays a not-found error";
    EXPECT_STREQ(cached->what(), direct->what());

    // A clash of keys written back on release stays a duplicate-key error.
    DbPtr<Account> first(new Account);
    first.write()->number = std::string("A-1");
    first.bePersistent(a.get());
    a->commit();
    DbPtr<Account> onB(new Account);
    onB.write()->number = std::string("A-1");
    CachePtr<Account> h = onB.bePersistent(b.get());
    std::unique_ptr<ZorvException> clash = raised([&] { h.release(); }, type);
    ASSERT_TRUE(clash);
    EXPECT_EQ(*type, typeid(ZorvDuplicateKeyException));
    b->rollback();
}
