// Changes of objects already stored, over every kind of cache, on an SQLite
// file or a PostgreSQL schema: a pointer attribute assigned on a stored
// object is written like any other attribute; and a change a deferring
// cache still holds is seen by the connection's own queries and is written
// before a savepoint, so that rolling back to the savepoint keeps it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cachedConnectionFixture.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"

using namespace zorv;
using app::Person;
using app::Project;
using zorvtest::CachedConnections;

namespace {

struct CacheKind {
    const char* name;
    std::function<Cache*()> make;
};

void PrintTo(const CacheKind& kind, std::ostream* os) { *os << kind.name; }

std::string nameOf(const ::testing::TestParamInfo<CacheKind>& info) { return info.param.name; }

// Room enough that nothing is evicted: a change stays in the cache until
// something asks for it to be written.
const long room = 1L << 40;

// The caches that keep a released change until it must be written.
const CacheKind deferringKinds[] = {
    {"ArcLazy", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, room, Strategy::lazy); }},
    {"ArcSingleThreaded", [] { return new ArcCacheST<ArcCacheHashMap>(cacheValueMin, room, Strategy::lazy); }},
    {"LruLazy", [] { return new LruCache<LruCacheHashMap>(cacheValueMin, room, Strategy::lazy); }},
    {"LruSingleThreaded", [] { return new LruCacheST<LruCacheMap>(cacheValueMin, room, Strategy::lazy); }},
};

// Those and the ones that write a change when it is released.
const CacheKind everyKind[] = {
    {"Void", [] { return new VoidCache(); }},
    {"ArcEager", [] { return new ArcCache<ArcCacheHashMap>(cacheValueMin, room, Strategy::eager); }},
    {"ArcLazy", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, room, Strategy::lazy); }},
    {"LruEager", [] { return new LruCache<LruCacheMap>(cacheValueMin, room, Strategy::eager); }},
    {"LruLazy", [] { return new LruCache<LruCacheHashMap>(cacheValueMin, room, Strategy::lazy); }},
};

// Connections a and b work with the cache kind; what was committed is read
// through a connection of its own, with nothing cached.
class StoredChanges : public CachedConnections, public ::testing::WithParamInterface<CacheKind> {
protected:
    Cache* prototypeCache() override { return GetParam().make(); }

    // The committed object `id` as a connection opened now reads it.
    template <class T, class F>
    auto committed(const OidType& id, F&& get) {
        std::unique_ptr<CachedConnection> fresh(
            new CachedConnection(db->getInner().getConnection("fresh"), new VoidCache(), *db));
        return get(*DbPtr<T>(fresh.get(), id).read());
    }
};

class PointerAssignment : public StoredChanges {};
class DeferredChanges : public StoredChanges {};

// Names of the people whose age is `age`, as a query on `c` finds them.
std::vector<std::string> agedOn(CachedConnection& c, int age) {
    Result<Person> r(&c, SimpleQuery("$app::Person.age$ = ?", "$app::Person.name$").addParam(age));
    std::vector<std::string> names;
    for (bool row = r.open(); row; row = r.fetchNext()) names.push_back(r.current().read()->name.get());
    r.close();
    return names;
}

} // namespace

// The pointer's only change: no other attribute makes the object dirty, and
// it pointed at someone before, so no null flag changes either.
TEST_P(PointerAssignment, OnAStoredObjectIsWrittenAndCommitted) {
    const OidType ann = storedPerson("Ann");
    const OidType bob = storedPerson("Bob");
    DbPtr<Project> project(new Project);
    {
        CachePtr<Project> h = project.bePersistent(a.get());
        h->title = std::string("Apollo");
        h->lead = DbPtr<Person>(a.get(), ann);
    }
    a->commit();
    const OidType id = project.getPersId().getOid();

    {
        CachePtr<Project> h = DbPtr<Project>(a.get(), id).write();
        h->lead = DbPtr<Person>(a.get(), bob);
    }
    a->commit();
    EXPECT_EQ(committed<Project>(id, [](const Project& p) { return p.lead.getPersId().getOid().get(); }), bob.get())
        << "the new lead was never written";
}

// The query is the connection's own: it finds the object by the value the
// cache still holds, once, and no longer by the value stored before.
TEST_P(DeferredChanges, AQuerySeesTheConnectionsReleasedChange) {
    storedPerson("Ann");
    const OidType bob = storedPerson("Bob");
    DbPtr<Person>(a.get(), bob).write()->age = 77;
    EXPECT_EQ(agedOn(*a, 77), std::vector<std::string>{"Bob"});
    EXPECT_EQ(agedOn(*a, 30), std::vector<std::string>{"Ann"});
}

// What was changed before the savepoint is the savepoint's: rolling back to
// it undoes only what came after, and commit keeps the rest.
TEST_P(DeferredChanges, ASavepointKeepsTheChangesReleasedBeforeIt) {
    const OidType ann = storedPerson("Ann");
    DbPtr<Person> p(a.get(), ann);
    p.write()->age = 40;
    a->savepoint("before");
    p.write()->age = 50;
    a->rollbackToSavepoint("before");
    EXPECT_EQ(p.read()->age.get(), 40) << "the change made before the savepoint was lost";
    a->commit();
    EXPECT_EQ(committed<Person>(ann, [](const Person& q) { return q.age.get(); }), 40);
}

INSTANTIATE_TEST_SUITE_P(Caches, PointerAssignment, ::testing::ValuesIn(everyKind), nameOf);
INSTANTIATE_TEST_SUITE_P(Caches, DeferredChanges, ::testing::ValuesIn(deferringKinds), nameOf);
