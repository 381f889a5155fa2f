// Every kind of mapping two levels deep below its first persistent class,
// end to end through persistent pointers and results over a void cache: an
// object of each class is stored, read back through each of its ancestors,
// found by a query over each of them, changed at every level and deleted,
// and every table it spans holds exactly what it should at each step; a
// write refused at its last table leaves every table as it was. A process
// of its own, since its classes are its own.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/freshCachedDatabase.h"
#include "support/testDatabase.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/orMappingStrategy.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

// Object ids:
//   Base : OidObject   vertical    a, s
//   Mid : Base         vertical    b
//   Leaf : Mid         vertical    c
//   FMid : Mid         filtered into Mid   f
//   FLeaf : FMid       filtered into Mid   g
//   HMid : Base        horizontal  h
//   HLeaf : HMid       horizontal  i
//   VLeaf : HMid       vertical    j
//   OBase : OidObject  object      p
//   OMid : OBase       object      q
//   OLeaf : OMid       object      r
//   Tag : OidObject    filtered into OidObject   t
//   TagSub : Tag       vertical    u
// Keys (k):
//   KBase              vertical    k, x
//   KMid : KBase       vertical    y
//   KLeaf : KMid       vertical    z
//   KHLeaf : KMid      horizontal  w
namespace deep {
class Base : public zorv::OidObject {
public:
    zorv::ENumber<int> a;
    zorv::EString s;
};
class Mid : public Base {
public:
    zorv::ENumber<int> b;
};
class Leaf : public Mid {
public:
    zorv::ENumber<int> c;
};
class FMid : public Mid {
public:
    zorv::ENumber<int> f;
};
class FLeaf : public FMid {
public:
    zorv::ENumber<int> g;
};
class HMid : public Base {
public:
    zorv::ENumber<int> h;
};
class HLeaf : public HMid {
public:
    zorv::ENumber<int> i;
};
class VLeaf : public HMid {
public:
    zorv::ENumber<int> j;
};
class OBase : public zorv::OidObject {
public:
    zorv::ENumber<int> p;
};
class OMid : public OBase {
public:
    zorv::ENumber<int> q;
};
class OLeaf : public OMid {
public:
    zorv::ENumber<int> r;
};
class Tag : public zorv::OidObject {
public:
    zorv::ENumber<int> t;
};
class TagSub : public Tag {
public:
    zorv::ENumber<int> u;
};
class KBase : public zorv::DatabaseObject {
public:
    zorv::EString k;
    zorv::ENumber<int> x;
};
class KMid : public KBase {
public:
    zorv::ENumber<int> y;
};
class KLeaf : public KMid {
public:
    zorv::ENumber<int> z;
};
class KHLeaf : public KMid {
public:
    zorv::ENumber<int> w;
};
} // namespace deep

#define DEEP_CLASS_1(cls, parent, attr)                                                                              \
    META_BLOCK1(deep::cls)                                                                                           \
    META_PARENT1(parent)                                                                                             \
    META_ATTR1(attr, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)                                        \
    META_BLOCK2(deep::cls)                                                                                           \
    META_ATTR2(deep::cls, attr)                                                                                      \
    META_BLOCK3(deep::cls, cls, deep)                                                                                \
    META_BLOCK4                                                                                                      \
    META_REGISTER_TYPE(deep::cls)

META_BLOCK1(deep::Base)
META_PARENT1(zorv::OidObject)
META_ATTR1(a, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(s, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(deep::Base)
META_ATTR2(deep::Base, a)
META_ATTR2(deep::Base, s)
META_BLOCK3(deep::Base, Base, deep)
META_BLOCK4
META_REGISTER_TYPE(deep::Base)

META_BLOCK1(deep::KBase)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(k, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(x, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(deep::KBase)
META_ATTR2(deep::KBase, k)
META_ATTR2(deep::KBase, x)
META_BLOCK3(deep::KBase, KBase, deep)
META_BLOCK4
META_REGISTER_TYPE(deep::KBase)

DEEP_CLASS_1(Tag, zorv::OidObject, t)
DEEP_CLASS_1(TagSub, deep::Tag, u)
DEEP_CLASS_1(Mid, deep::Base, b)
DEEP_CLASS_1(Leaf, deep::Mid, c)
DEEP_CLASS_1(FMid, deep::Mid, f)
DEEP_CLASS_1(FLeaf, deep::FMid, g)
DEEP_CLASS_1(HMid, deep::Base, h)
DEEP_CLASS_1(HLeaf, deep::HMid, i)
DEEP_CLASS_1(VLeaf, deep::HMid, j)
DEEP_CLASS_1(OBase, zorv::OidObject, p)
DEEP_CLASS_1(OMid, deep::OBase, q)
DEEP_CLASS_1(OLeaf, deep::OMid, r)
DEEP_CLASS_1(KMid, deep::KBase, y)
DEEP_CLASS_1(KLeaf, deep::KMid, z)
DEEP_CLASS_1(KHLeaf, deep::KMid, w)

using namespace zorv;

namespace {

using Values = std::map<std::string, std::string>;
using Tables = std::map<std::string, long>;

class DeepMetadata : public MetadataInitializer {
public:
    void initialize() override {
        auto mapping = [](const Type& t, const char* kind) { t["db.mapping.type"].setStringValue(kind); };
        auto filtered = [&](const Type& t, const char* into) {
            mapping(t, "filtered");
            t["db.mapping.insertto"].setStringValue(into);
        };
        TypeDesc<deep::Base>::getType().getAttribute("s")["db.type.length"].setIntValue(20);
        filtered(TypeDesc<deep::FMid>::getType(), "deep::Mid");
        filtered(TypeDesc<deep::FLeaf>::getType(), "deep::Mid");
        filtered(TypeDesc<deep::Tag>::getType(), "zorv::OidObject");
        for (const Type* t : {&TypeDesc<deep::HMid>::getType(), &TypeDesc<deep::HLeaf>::getType(),
                              &TypeDesc<deep::KHLeaf>::getType()})
            mapping(*t, "horizontal");
        for (const Type* t : {&TypeDesc<deep::OBase>::getType(), &TypeDesc<deep::OMid>::getType(),
                              &TypeDesc<deep::OLeaf>::getType()})
            mapping(*t, "object");
        const Attribute& k = TypeDesc<deep::KBase>::getType().getAttribute("k");
        k["db.type.length"].setIntValue(10);
        k.setFeature("db.primaryKey");
    }
};

// The stored values of an object's own and inherited attributes but the
// object id and serial id (which the library sets), by attribute name.
Values storedValues(const DatabaseObject& obj) {
    Values out;
    for (const Attribute* a : DbTypeManager::getDbType(obj.getType()).getAllPersistentAttributes()) {
        if (a->getName() == "oid" || a->getName() == "serialId") continue;
        const auto* v = static_cast<const EnhancedTypeBase*>(obj.getAttributeValue(*a).getValue());
        out[a->getName()] = v->isNull() ? "NULL" : v->toString();
    }
    return out;
}

// Gives each int attribute of obj a value of its own: `seed` plus the
// attribute's place by name.
void fillInts(DatabaseObject& obj, int seed) {
    int place = 0;
    for (const auto& kv : obj.getAttributeValues()) {
        if (!kv.second.getAttribute().getType().is<ENumber<int>>()) continue;
        *static_cast<ENumber<int>*>(static_cast<EnhancedTypeBase*>(kv.second.getValue())) = seed + place++;
    }
}

// What a pointer or a query found: the class of the object and its values.
using Found = std::pair<std::string, Values>;
Found found(const DatabaseObject& obj) { return {obj.getType().getQualifiedName(), storedValues(obj)}; }

class DeepMapping : public zorvtest::FreshCachedDatabase {
protected:
    static void SetUpTestSuite() {
        DeepMetadata init;
        startWith(init);
    }
    void SetUp() override {
        FreshCachedDatabase::SetUp();
        if (setUpFailed()) return;
        connectCounted();
        check.reset(db->getCachedConnection("check"));
    }
    void TearDown() override {
        check.reset();
        FreshCachedDatabase::TearDown();
    }

    // The rows of every table (or object type's store) of the domain and
    // OidObject's, by table, where there are any; read beside the cache.
    Tables rowsByTable() {
        Tables out;
        for (const auto& kv : DbTypeManager::getDbTypesMap()) {
            const DbType& t = kv.second;
            std::string table;
            if (t.getMappingType() == DbType::MAPPING_OBJECT)
                table = t.getType().getMeta("db.type", true, true).getStringValue() +
                        (zorvtest::onPostgres() ? "" : "_DATA");
            else if (t.getORMappingStrategy().hasDbTable())
                table = t.getType().getMeta("db.table", true, true).getStringValue();
            if (table.empty()) continue;
            // On PostgreSQL an object type's table shows its subtypes' rows.
            const std::string from = (zorvtest::onPostgres() && t.getMappingType() == DbType::MAPPING_OBJECT)
                                         ? "ONLY \"" + table + "\""
                                         : "\"" + table + "\"";
            long n = -1;
            CursorGuard cur(*check, "SELECT count(*) FROM " + from);
            cur->addOutParam(1, &n, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
            cur->execute();
            cur->fetchNext();
            cur.finish();
            if (n != 0) out[table] = n;
        }
        return out;
    }

    // A new object of T, every int attribute filled from `seed` (and `more`
    // done to it) before it is stored.
    template <class T>
    DbPtr<T> store(int seed, const std::function<void(T&)>& more = nullptr) {
        DbPtr<T> p(new T);
        {
            CachePtr<T> transient = p.write();
            fillInts(*transient, seed);
            if (more) more(*transient); // a key before the object has its identity
        }
        p.bePersistent(conn.get()).release();
        return p;
    }
    template <class T>
    OidType storeId(int seed) {
        return store<T>(seed, [](T& o) {
                   if constexpr (std::is_base_of<deep::Base, T>::value) o.s = std::string("text");
               })
            .read()
            ->oid;
    }

    // The object of the id, read afresh beside the writing connection.
    Found stored(const OidType& id) { return found(*DbPtr<OidObject>(check.get(), id).read()); }

    // What a pointer of class A finds for the object `id` names, and a query
    // over A whose condition names it.
    template <class A>
    Found readThrough(const OidType& id) {
        return found(*DbPtr<A>(conn.get(), id).read());
    }
    template <class A>
    Found queryThrough(const std::string& keyColumn, const EnhancedTypeBase& key) {
        const std::string cls = TypeDesc<A>::getType().getQualifiedName();
        Result<A> r(conn.get(), SimpleQuery("$" + cls + "." + keyColumn + "$ = ?").addParam(key));
        if (!r.open()) return {"none", {}};
        const Found first = found(*r.current().read());
        if (r.fetchNext()) return {"more than one", {}};
        return first;
    }
    // Every object a query over A finds, in id order, walked row by row
    // (forward, then back) and preloaded: each read through its row's
    // pointer, which must name the object read.
    template <class A>
    std::vector<Found> queryAll(bool preload) {
        Result<A> r(conn.get(), SimpleQuery("", "$" + TypeDesc<A>::getType().getQualifiedName() + ".oid$"), preload);
        std::vector<Found> out;
        auto take = [&](const DbPtr<A>& p) {
            CachePtr<const A> h = p.read();
            EXPECT_EQ(h->oid.get(), p.getPersId().getOid().get());
            out.push_back(found(*h));
        };
        if (preload) {
            r.open();
            for (int i = 0; i < r.size(); ++i) take(r.at(i));
            return out;
        }
        for (bool row = r.open(); row; row = r.fetchNext()) take(r.current());
        const std::vector<Found> forward = out;
        out.clear();
        while (r.fetchPrev()) take(r.current());
        EXPECT_EQ(std::vector<Found>(out.rbegin(), out.rend()), forward);
        return forward;
    }

    // A trigger that refuses each row's `event` on `table` while
    // `condition` holds (an SQL expression over NEW), or drops it again.
    void refuse(const std::string& table, const std::string& event, const std::string& condition = "1 = 1") {
        if (!zorvtest::onPostgres()) {
            conn->sqlNonQuery("CREATE TRIGGER trap BEFORE " + event + " ON \"" + table + "\" WHEN " + condition +
                              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
            return;
        }
        conn->sqlNonQuery("CREATE OR REPLACE FUNCTION trap() RETURNS trigger LANGUAGE plpgsql AS $b$ BEGIN IF " +
                          condition + " THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $b$");
        conn->sqlNonQuery("CREATE TRIGGER trap BEFORE " + event + " ON \"" + table +
                          "\" FOR EACH ROW EXECUTE FUNCTION trap()");
    }
    void allow(const std::string& table) {
        conn->sqlNonQuery(zorvtest::onPostgres() ? "DROP TRIGGER trap ON \"" + table + "\"" : "DROP TRIGGER trap");
    }

    std::unique_ptr<CachedConnection> check; // reads what is stored
};

} // namespace

TEST_F(DeepMapping, ObjectIdClassesRoundTripThroughEveryAncestor) {
    // Each class, stored and then read through the pointers and queries of
    // itself and each ancestor: each gives the stored class with every value.
    using Reader = std::function<Found(const OidType&)>;
    auto through = [this](auto tag) {
        using A = decltype(tag);
        return std::vector<Reader>{[this](const OidType& id) { return readThrough<A>(id); },
                                   [this](const OidType& id) { return queryThrough<A>("oid", id); }};
    };
    auto all = [](std::initializer_list<std::vector<Reader>> parts) {
        std::vector<Reader> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::function<OidType(int)> store;
        std::vector<Reader> readers;
        Tables tables;
        std::function<void(const OidType&)> deleteThroughFirstClass; // skipping the class lookup
    };
    auto deleteAsBase = [this](const OidType& id) { DbPtr<deep::Base>(conn.get(), id, false).dbDelete(); };
    const Case cases[] = {
        {"deep::Leaf", [&](int seed) { return storeId<deep::Leaf>(seed); },
         all({through(deep::Base()), through(deep::Mid()), through(deep::Leaf())}),
         {{"OidObject", 1}, {"Base", 1}, {"Mid", 1}, {"Leaf", 1}}, deleteAsBase},
        {"deep::FLeaf", [&](int seed) { return storeId<deep::FLeaf>(seed); },
         all({through(deep::Base()), through(deep::Mid()), through(deep::FMid()), through(deep::FLeaf())}),
         {{"OidObject", 1}, {"Base", 1}, {"Mid", 1}}, deleteAsBase},
        {"deep::HLeaf", [&](int seed) { return storeId<deep::HLeaf>(seed); },
         all({through(deep::Base()), through(deep::HMid()), through(deep::HLeaf())}), {{"OidObject", 1}, {"HLeaf", 1}},
         deleteAsBase},
        {"deep::VLeaf", [&](int seed) { return storeId<deep::VLeaf>(seed); },
         all({through(deep::Base()), through(deep::HMid()), through(deep::VLeaf())}),
         {{"OidObject", 1}, {"HMid", 1}, {"VLeaf", 1}}, deleteAsBase},
        {"deep::OLeaf", [&](int seed) { return storeId<deep::OLeaf>(seed); },
         all({through(deep::OBase()), through(deep::OMid()), through(deep::OLeaf())}),
         // SQLite keeps each object type's own attributes in a table of its
         // own; PostgreSQL the whole object in its class's table.
         zorvtest::onPostgres() ? Tables{{"OidObject", 1}, {"tOLeaf", 1}}
                                : Tables{{"OidObject", 1}, {"tOBase_DATA", 1}, {"tOMid_DATA", 1}, {"tOLeaf_DATA", 1}},
         [this](const OidType& id) { DbPtr<deep::OBase>(conn.get(), id, false).dbDelete(); }},
        {"deep::TagSub", [&](int seed) { return storeId<deep::TagSub>(seed); },
         all({through(deep::Tag()), through(deep::TagSub())}), {{"OidObject", 1}, {"TagSub", 1}},
         [this](const OidType& id) { DbPtr<deep::Tag>(conn.get(), id, false).dbDelete(); }},
    };
    int seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed += 100;
        const OidType id = c.store(seed);
        EXPECT_EQ(rowsByTable(), c.tables);
        const Found first = stored(id);
        ASSERT_EQ(first.first, c.name);
        for (size_t i = 0; i < c.readers.size(); ++i) EXPECT_EQ(c.readers[i](id), first) << i;

        // Every level changes; a pointer of the most general class writes it.
        fillInts(*DbPtr<OidObject>(conn.get(), id).write(), seed + 50);
        const Found changed = stored(id);
        EXPECT_NE(changed, first);
        for (size_t i = 0; i < c.readers.size(); ++i) EXPECT_EQ(c.readers[i](id), changed) << i;
        EXPECT_EQ(rowsByTable(), c.tables);

        c.deleteThroughFirstClass(id);
        EXPECT_EQ(rowsByTable(), Tables{});
        EXPECT_THROW(DbPtr<OidObject>(conn.get(), id).read(), ZorvNotFoundException);
    }
}

TEST_F(DeepMapping, KeyIdentifiedClassesRoundTripThroughEveryAncestor) {
    auto key = [](const std::string& k) {
        KeyValues kv;
        kv.add("k", k);
        return kv;
    };
    auto keyed = [](const char* k) { return [k](deep::KBase& o) { o.k = std::string(k); }; };
    store<deep::KLeaf>(10, keyed("leaf"));
    store<deep::KHLeaf>(20, keyed("hleaf"));
    EXPECT_EQ(rowsByTable(), (Tables{{"KBase", 1}, {"KMid", 1}, {"KLeaf", 1}, {"KHLeaf", 1}}));

    auto read = [&](auto tag, const std::string& k) {
        using A = decltype(tag);
        return found(*DbPtr<A>(conn.get(), key(k)).read());
    };
    const EString leafKey(std::string("leaf")), hleafKey(std::string("hleaf"));
    const Found leaf("deep::KLeaf", {{"k", "leaf"}, {"x", "10"}, {"y", "11"}, {"z", "12"}});
    const Found hleaf("deep::KHLeaf", {{"k", "hleaf"}, {"w", "20"}, {"x", "21"}, {"y", "22"}});
    // Through a base class the base class's part comes back.
    const Found leafAsMid("deep::KMid", {{"k", "leaf"}, {"x", "10"}, {"y", "11"}});
    EXPECT_EQ(read(deep::KLeaf(), "leaf"), leaf);
    EXPECT_EQ(queryThrough<deep::KLeaf>("k", leafKey), leaf);
    EXPECT_EQ(read(deep::KMid(), "leaf"), leafAsMid);
    EXPECT_EQ(queryThrough<deep::KMid>("k", leafKey), leafAsMid);
    EXPECT_EQ(read(deep::KBase(), "leaf"), Found("deep::KBase", {{"k", "leaf"}, {"x", "10"}}));
    EXPECT_EQ(read(deep::KHLeaf(), "hleaf"), hleaf);
    EXPECT_EQ(queryThrough<deep::KHLeaf>("k", hleafKey), hleaf);

    fillInts(*DbPtr<deep::KLeaf>(conn.get(), key("leaf")).write(), 60);
    fillInts(*DbPtr<deep::KHLeaf>(conn.get(), key("hleaf")).write(), 70);
    EXPECT_EQ(read(deep::KLeaf(), "leaf"), Found("deep::KLeaf", {{"k", "leaf"}, {"x", "60"}, {"y", "61"}, {"z", "62"}}));
    EXPECT_EQ(read(deep::KHLeaf(), "hleaf"),
              Found("deep::KHLeaf", {{"k", "hleaf"}, {"w", "70"}, {"x", "71"}, {"y", "72"}}));

    // Through the first class the rows of every class below it go too.
    DbPtr<deep::KBase>(conn.get(), key("leaf")).dbDelete();
    DbPtr<deep::KHLeaf>(conn.get(), key("hleaf")).dbDelete();
    EXPECT_EQ(rowsByTable(), Tables{});
    EXPECT_THROW(read(deep::KLeaf(), "leaf"), ZorvNotFoundException);
}

TEST_F(DeepMapping, AQueryOverEachClassFindsExactlyItsObjectsWithTheirValues) {
    std::vector<OidType> ids = {storeId<deep::Base>(100),  storeId<deep::Mid>(200),   storeId<deep::Leaf>(300),
                                storeId<deep::FMid>(400),  storeId<deep::FLeaf>(500), storeId<deep::HMid>(600),
                                storeId<deep::HLeaf>(700), storeId<deep::VLeaf>(800)};
    std::vector<Found> objects;
    for (const OidType& id : ids) objects.push_back(stored(id));
    // The objects stored as the classes at these places of `ids`.
    auto of = [&](std::initializer_list<size_t> places) {
        std::vector<Found> out;
        for (size_t i : places) out.push_back(objects[i]);
        return out;
    };
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload);
        EXPECT_EQ(queryAll<deep::Base>(preload), of({0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(queryAll<deep::Mid>(preload), of({1, 2, 3, 4}));
        EXPECT_EQ(queryAll<deep::Leaf>(preload), of({2}));
        EXPECT_EQ(queryAll<deep::FMid>(preload), of({3, 4}));
        EXPECT_EQ(queryAll<deep::FLeaf>(preload), of({4}));
        EXPECT_EQ(queryAll<deep::HMid>(preload), of({5, 6, 7}));
        EXPECT_EQ(queryAll<deep::HLeaf>(preload), of({6}));
        EXPECT_EQ(queryAll<deep::VLeaf>(preload), of({7}));
    }
}

TEST_F(DeepMapping, AWriteRefusedAtItsLastTableLeavesEveryTableAsBefore) {
    // Inserts: the last table an object's insert writes refuses it.
    auto keyed = [](deep::KBase& k) { k.k = std::string("a"); };
    for (bool autoCommit : {true, false}) {
        SCOPED_TRACE(autoCommit);
        conn->setAutoCommit(autoCommit);
        refuse("OidObject", "INSERT");
        EXPECT_THROW(store<deep::Leaf>(1), ZorvException);
        EXPECT_THROW(store<deep::FLeaf>(1), ZorvException);
        EXPECT_THROW(store<deep::VLeaf>(1), ZorvException);
        EXPECT_THROW(store<deep::OLeaf>(1), ZorvException);
        EXPECT_THROW(store<deep::TagSub>(1), ZorvException);
        allow("OidObject");
        refuse("KBase", "INSERT");
        EXPECT_THROW(store<deep::KLeaf>(1, keyed), ZorvException);
        allow("KBase");
        conn->rollback(); // the refused objects the cache keeps to try again
        conn->setAutoCommit(true);
        EXPECT_EQ(rowsByTable(), Tables{});
    }

    // Updates: every level changes, and the last table written refuses.
    const OidType leaf = storeId<deep::Leaf>(10), vleaf = storeId<deep::VLeaf>(20), oleaf = storeId<deep::OLeaf>(30),
                  tagSub = storeId<deep::TagSub>(40);
    store<deep::KLeaf>(50, keyed);
    KeyValues key;
    key.add("k", "a");
    struct Update {
        const OidType* id; // null: the key-identified object
        std::string table;
    } updates[] = {{&leaf, "Base"},
                   {&vleaf, "HMid"},
                   {&oleaf, zorvtest::onPostgres() ? "tOLeaf" : "tOBase_DATA"},
                   {&tagSub, "OidObject"},
                   {nullptr, "KBase"}};
    auto storedObject = [&](const OidType* id) {
        return id != nullptr ? stored(*id) : found(*DbPtr<deep::KLeaf>(check.get(), key).read());
    };
    for (bool autoCommit : {true, false}) {
        for (const Update& u : updates) {
            SCOPED_TRACE(u.table + (autoCommit ? ", auto-commit" : ", in a transaction"));
            const Found before = storedObject(u.id);
            conn->setAutoCommit(autoCommit);
            // OidObject's table takes the serial id's claim first: only the
            // write of the changed columns is refused there.
            refuse(u.table, "UPDATE", u.table == "OidObject" ? "NEW.\"t\" = 500" : "1 = 1");
            if (u.id != nullptr) {
                CachePtr<OidObject> w = DbPtr<OidObject>(conn.get(), *u.id).write();
                fillInts(*w, 500);
                EXPECT_THROW(w.release(), ZorvException);
            } else {
                CachePtr<deep::KLeaf> w = DbPtr<deep::KLeaf>(conn.get(), key).write();
                fillInts(*w, 500);
                EXPECT_THROW(w.release(), ZorvException);
            }
            allow(u.table);
            conn->rollback();
            conn->setAutoCommit(true);
            EXPECT_EQ(storedObject(u.id), before);
        }
    }
}

// A class whose columns lie in the object-id table (filtered into it) has
// its changes written there: the table is not only the serial id's, which
// the identity claims on its own. (An update of such a column was dropped
// and reported written.) A change elsewhere does not write it again.
TEST_F(DeepMapping, AClassFilteredIntoTheObjectIdTableHasItsChangesWrittenThere) {
    const OidType tag = storeId<deep::Tag>(7), sub = storeId<deep::TagSub>(20);
    EXPECT_EQ(stored(tag), Found("deep::Tag", {{"className", "deep::Tag"}, {"t", "7"}}));
    EXPECT_EQ(stored(sub), Found("deep::TagSub", {{"className", "deep::TagSub"}, {"t", "20"}, {"u", "21"}}));
    counting->reset();
    const std::string oneTable = "SELECT=1 UPDATE=" + std::to_string(zorvtest::updatesOfWrite(1));
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string statements; // beside the load
        Found after;
    } cases[] = {
        {"its own column", [&] { DbPtr<deep::Tag>(conn.get(), tag).write()->t = 8; }, "SELECT=1 UPDATE=2",
         Found("deep::Tag", {{"className", "deep::Tag"}, {"t", "8"}})},
        {"an inherited column", [&] { DbPtr<deep::TagSub>(conn.get(), sub).write()->t = 30; }, "SELECT=1 UPDATE=2",
         Found("deep::TagSub", {{"className", "deep::TagSub"}, {"t", "30"}, {"u", "21"}})},
        {"a column of its own table alone", [&] { DbPtr<deep::TagSub>(conn.get(), sub).write()->u = 31; },
         oneTable, Found("deep::TagSub", {{"className", "deep::TagSub"}, {"t", "30"}, {"u", "31"}})},
        {"both", [&] { fillInts(*DbPtr<deep::TagSub>(conn.get(), sub).write(), 40); }, "SELECT=1 UPDATE=3",
         Found("deep::TagSub", {{"className", "deep::TagSub"}, {"t", "40"}, {"u", "41"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // The claim of the serial id, then each table holding a change; the
        // claim is not folded into an update of the object-id table itself.
        EXPECT_EQ(counting->takeSummary(), c.statements);
        EXPECT_EQ(stored(c.after.first == "deep::Tag" ? tag : sub), c.after);
    }
}
