// Object identity on SQLite files: a key never moves, a stale write is
// refused, one object has one entry, equal identities hash alike, deletes
// through a base class leave no rows, and values the database cannot hold
// are refused with the class and attribute named.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "cachedConnectionFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using zorvtest::CachedConnections;
using zorvtest::queryColumn;
using app::Account;
using app::Employee;
using app::Intern;
using app::Person;
using app::Savings;

namespace {

using Strings = std::vector<std::string>;

// Key values of one value under one name.
template <class V>
KeyValues key(const char* name, V value) {
    KeyValues kv;
    kv.add(name, value);
    return kv;
}

KeyValues accountKey(const std::string& number) { return key("number", number); }

// Runs f, which must throw E; returns the message. Errors of a write-back
// reach the caller through the cache, so those tests ask for ZorvException.
template <class E, class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::string();
}

class Identity : public CachedConnections {
protected:
    void storeAccount(const std::string& number, double balance) {
        DbPtr<Account> p(new Account);
        p.write()->number = number; // the key is set before the object has an identity
        p.bePersistent(a.get())->balance = balance;
        a->commit();
    }
    Strings rows(const std::string& sql) {
        std::unique_ptr<Connection> raw(db->getInner().getConnection("rows"));
        return queryColumn(*raw, sql);
    }
};

} // namespace

TEST_F(Identity, AChangedKeyIsRefusedAndOverwritesNoOtherObject) {
    storeAccount("A1", 10);
    storeAccount("A2", 20);
    {
        DbPtr<Account> p(a.get(), accountKey("A1"));
        CachePtr<Account> h = p.write();
        h->number = std::string("A2");
        h->balance = 99;
        const std::string msg = messageOf<ZorvException>([&] { h.release(); });
        EXPECT_NE(msg.find("app::Account.number"), std::string::npos) << msg;
    }
    a->rollback();
    EXPECT_EQ(rows("SELECT number || '=' || balance FROM \"Account\" ORDER BY number"),
              (Strings{zorvtest::realText("A1=10.0"), zorvtest::realText("A2=20.0")}));

    const OidType first = storedPerson("first");
    const OidType second = storedPerson("second");
    {
        DbPtr<Person> p(a.get(), first);
        CachePtr<Person> h = p.write();
        h->oid = second;
        h->name = std::string("moved");
        const std::string msg = messageOf<ZorvException>([&] { h.release(); });
        EXPECT_NE(msg.find("app::Person.oid"), std::string::npos) << msg;
    }
    a->rollback();
    EXPECT_EQ(rows("SELECT name FROM \"Person\" ORDER BY \"OID\""), (Strings{"first", "second"}));
}

TEST_F(Identity, AStaleWriteIsRefusedAndChangesNothing) {
    zorvtest::Watchdog watchdog(30);
    const OidType id = storedPerson("p");
    const PersIdentification persId(TypeDesc<Person>::getType(), id, true);
    std::unique_ptr<Connection> c1(db->getInner().getConnection("c1")), c2(db->getInner().getConnection("c2"));
    std::unique_ptr<DatabaseObject> o1(persId.load(*c1, true, false)), o2(persId.load(*c2, true, false));
    auto& p1 = static_cast<Person&>(*o1);
    auto& p2 = static_cast<Person&>(*o2);
    p1.age = 31;
    persId.update(*c1, p1);

    const SerialIdType loaded = p2.serialId;
    p2.age = 32;
    const std::string msg = messageOf<ZorvInvalidStateException>([&] { persId.update(*c2, p2); });
    EXPECT_EQ(msg, "The object was changed by another connection. Oid=" + id.toString());
    EXPECT_EQ(p2.serialId.compare(loaded), 0) << "the refused writer keeps its stamp";
    EXPECT_EQ(rows("SELECT age FROM \"Person\""), Strings{"31"});

    // The writer that won goes on writing: it matches the stamp it wrote.
    p1.age = 33;
    persId.update(*c1, p1);
    EXPECT_EQ(rows("SELECT age FROM \"Person\""), Strings{"33"});
    EXPECT_TRUE(persId.versionMatches(*c1, p1));
    EXPECT_FALSE(persId.versionMatches(*c2, p2));
}

TEST_F(Identity, TwoCachedConnectionsWritingOneObjectLoseNoUpdate) {
    zorvtest::Watchdog watchdog(30);
    const OidType id = storedPerson("p");
    // With auto-commit off b's write hold would keep the database's write
    // lock and a could not write at all; with it on, b's load keeps no lock.
    b->setAutoCommit(true);
    DbPtr<Person> pb(b.get(), id);
    CachePtr<Person> hb = pb.write(); // read before the other writer
    {
        DbPtr<Person> pa(a.get(), id);
        pa.write()->age = 40;
        a->commit();
    }
    hb->age = 50;
    const std::string msg = messageOf<ZorvException>([&] { hb.release(); });
    EXPECT_EQ(msg, "The object was changed by another connection. Oid=" + id.toString());
    b->rollback();
    EXPECT_EQ(rows("SELECT age FROM \"Person\""), Strings{"40"});
}

TEST_F(Identity, EqualIdentitiesHashAlikeInBothIndexKinds) {
    const Type& account = TypeDesc<Account>::getType();
    KeyValues minusZero, zero, nan;
    minusZero.add("balance", -0.0);
    zero.add("balance", 0.0);
    nan.add("balance", std::numeric_limits<double>::quiet_NaN());
    const PersIdentification m(account, minusZero), z(account, zero);
    EXPECT_EQ(m.compare(z), 0);
    EXPECT_EQ(std::hash<PersIdentification>()(m), std::hash<PersIdentification>()(z));
    const std::string msg =
        messageOf<ZorvIncorrectUsageException>([&] { PersIdentification bad(account, nan); (void)bad; });
    EXPECT_NE(msg.find("app::Account.balance"), std::string::npos) << msg;

    // One object reached through pointers of different classes.
    const PersIdentification asPerson(TypeDesc<Person>::getType(), OidType(7), true);
    const PersIdentification asIntern(TypeDesc<Intern>::getType(), OidType(7), false);
    const PersIdentification other(TypeDesc<Intern>::getType(), OidType(8), false);

    std::map<PersIdentification, int> ordered;
    std::unordered_map<PersIdentification, int> hashed;
    for (const PersIdentification* id : {&m, &z, &asPerson, &asIntern, &other}) {
        ++ordered[*id];
        ++hashed[*id];
    }
    ASSERT_EQ(ordered.size(), 3u);
    ASSERT_EQ(hashed.size(), ordered.size());
    for (const auto& kv : ordered) EXPECT_EQ(hashed.at(kv.first), kv.second);
}

// The contract every cache index relies on, over identities of several
// classes and every kind: object ids (valid, of different declared classes),
// pending ones, keys of one shape and of others (another name, another value
// class, a value without an order key). `<` is a strict weak order, its
// equivalence is compare's 0, and equivalent identities hash alike.
TEST_F(Identity, IdentitiesOrderStrictlyWeaklyAndEqualOnesHashAlike) {
    const Type& account = TypeDesc<Account>::getType();
    const Type& savings = TypeDesc<Savings>::getType();
    KeyValues twoNames = accountKey("A");
    twoNames.add("branch", 3);
    std::vector<PersIdentification> ids = {
        PersIdentification(),
        PersIdentification(TypeDesc<Person>::getType(), OidType(7), true),
        PersIdentification(TypeDesc<Intern>::getType(), OidType(7), false),
        PersIdentification(TypeDesc<Intern>::getType(), OidType(8), false),
        PersIdentification(TypeDesc<Person>::getType(), key("oid", OidType(7))),
        PersIdentification(TypeDesc<Person>::getType()),
        PersIdentification(TypeDesc<Intern>::getType()),
        PersIdentification(account),
        PersIdentification(account),
        PersIdentification(account, accountKey("")),
        PersIdentification(account, accountKey("A")),
        PersIdentification(account, accountKey("A")),
        PersIdentification(account, accountKey(std::string("A\0", 2))),
        PersIdentification(account, accountKey("B")),
        PersIdentification(account, twoNames),
        PersIdentification(account, key("number", 5)),
        PersIdentification(account, key("balance", -0.0)),
        PersIdentification(account, key("balance", 0.0)),
        PersIdentification(account, key("balance", -1.0)),
        PersIdentification(account, key("number", std::wstring(L"A"))),
        PersIdentification(account, key("number", std::wstring(L"B"))),
        PersIdentification(savings, accountKey("A")),
        PersIdentification(savings, accountKey("B")),
        // Keys that share their first eight order-key bytes, or end there.
        PersIdentification(account, accountKey("ABCDEFGH")),
        PersIdentification(account, accountKey("ABCDEFGHIJ")),
        PersIdentification(account, accountKey("ABCDEFGHIK")),
        PersIdentification(account, accountKey(std::string("ABCDEFG\0", 8))),
        PersIdentification(account, accountKey(std::string("ABCDEFGH\0", 9))),
        // A valid identity whose object id is null.
        PersIdentification(TypeDesc<Person>::getType(), OidType(), false),
    };
    const size_t n = ids.size();
    // Keys of different value classes under one name refuse to compare;
    // the order is checked among the pairs that do compare.
    std::vector<std::vector<int>> cmp(n, std::vector<int>(n, 0));
    std::vector<std::vector<bool>> comparable(n, std::vector<bool>(n, true));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            try {
                cmp[i][j] = ids[i].compare(ids[j]);
                EXPECT_EQ(ids[i] < ids[j], cmp[i][j] < 0);
            } catch (const ZorvIncorrectUsageException&) {
                comparable[i][j] = false;
            }
        }
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(cmp[i][i], 0) << ids[i].toString();
        for (size_t j = 0; j < n; ++j) {
            EXPECT_EQ(comparable[i][j], comparable[j][i]);
            if (!comparable[i][j]) continue;
            EXPECT_EQ(cmp[i][j], -cmp[j][i]) << ids[i].toString() << " against " << ids[j].toString();
            if (cmp[i][j] == 0) {
                EXPECT_EQ(ids[i].hash(), ids[j].hash()) << ids[i].toString() << " equals " << ids[j].toString();
                EXPECT_EQ(ids[i].mixedHash(), ids[j].mixedHash()) << ids[i].toString();
            }
            for (size_t k = 0; k < n; ++k) {
                if (!comparable[j][k] || !comparable[i][k]) continue;
                // Transitive: of `<`, and of equivalence.
                if (cmp[i][j] < 0 && cmp[j][k] < 0) {
                    EXPECT_LT(cmp[i][k], 0) << i << " " << j << " " << k;
                }
                if (cmp[i][j] == 0 && cmp[j][k] == 0) {
                    EXPECT_EQ(cmp[i][k], 0) << i << " " << j << " " << k;
                }
            }
        }
    }
    // Spot checks of the documented order.
    EXPECT_EQ(cmp[1][2], 0) << "one object id, whatever the declared class";
    EXPECT_EQ(cmp[1][4], 0) << "an object id given as the key \"oid\"";
    EXPECT_EQ(cmp[7][8], 0) << "pending identities of one class are equal";
    EXPECT_EQ(cmp[10][11], 0);
    EXPECT_LT(cmp[9][10], 0);
    EXPECT_LT(cmp[10][12], 0) << "a text orders before its extensions";
    EXPECT_LT(cmp[12][13], 0);
    EXPECT_EQ(cmp[16][17], 0) << "-0.0 equals 0.0";
    EXPECT_LT(cmp[18][16], 0);
    EXPECT_LT(cmp[19][20], 0) << "keys without an order key compare the long way";
    EXPECT_LT(cmp[3][0], 0) << "valid object ids before everything else";
    EXPECT_LT(cmp[13][14], 0) << "fewer names first";
    EXPECT_NE(cmp[10][21], 0) << "the class sets keyed identities apart";
    EXPECT_FALSE(comparable[10][15]) << "a number against a text under one name";
    EXPECT_LT(cmp[23][13], 0);
    EXPECT_LT(cmp[26][23], 0) << "a NUL orders below every other character";
    EXPECT_LT(cmp[23][27], 0) << "a text orders before its extensions, also past eight bytes";
    EXPECT_LT(cmp[27][24], 0);
    EXPECT_LT(cmp[24][25], 0) << "keys differing only past their first eight bytes";
    EXPECT_LT(cmp[28][1], 0) << "a null object id before every other";

    // Both index kinds find the same equivalence classes.
    std::map<PersIdentification, int> ordered;
    std::unordered_map<PersIdentification, int> hashed;
    for (size_t i = 0; i < n; ++i) {
        if (i == 15 || i == 19 || i == 20) continue; // refuse to compare with the text "number" keys
        ++ordered[ids[i]];
        ++hashed[ids[i]];
    }
    ASSERT_EQ(hashed.size(), ordered.size());
    for (const auto& kv : ordered) EXPECT_EQ(hashed.at(kv.first), kv.second) << kv.first.toString();
}

// An identity that learns its value after it was made (a new object's key
// or drawn object id), and its copies, order and hash by that value exactly
// as one made with it.
TEST_F(Identity, AnIdentityThatLearnsItsValueOrdersAsOneMadeWithIt) {
    std::unique_ptr<Connection> raw(db->getInner().getConnection("ids"));
    const Type& account = TypeDesc<Account>::getType();
    const PersIdentification a(account, accountKey("A")), b(account, accountKey("B"));
    const PersIdentification longA(account, accountKey("ABCDEFGHIJ"));
    PersIdentification pending(account);
    EXPECT_GT(pending.compare(b), 0) << "pending identities order after the valid ones of their class";
    Account object;
    object.number = "A";
    pending.initIdentity(*raw, object);
    EXPECT_EQ(pending.compare(a), 0);
    EXPECT_EQ(pending.hash(), a.hash());
    EXPECT_EQ(pending.mixedHash(), a.mixedHash()) << "a sharded cache finds it in the shard of its value";
    EXPECT_LT(pending.compare(b), 0);
    EXPECT_LT(pending.compare(longA), 0);
    PersIdentification assigned(account);
    assigned = pending;
    const PersIdentification copied(pending);
    EXPECT_EQ(assigned.compare(a), 0);
    EXPECT_EQ(copied.compare(a), 0);
    EXPECT_EQ(assigned.mixedHash(), a.mixedHash());
    EXPECT_EQ(copied.mixedHash(), a.mixedHash());
    EXPECT_LT(copied.compare(b), 0);

    const Type& person = TypeDesc<Person>::getType();
    PersIdentification drawn(person);
    Person somebody;
    drawn.initIdentity(*raw, somebody);
    const unsigned long id = drawn.getOid().get();
    const PersIdentification same(TypeDesc<Intern>::getType(), OidType(id), false);
    const PersIdentification next(person, OidType(id + 1), false);
    EXPECT_EQ(drawn.compare(same), 0) << "an object id orders alone, whatever the class";
    EXPECT_EQ(drawn.hash(), same.hash());
    EXPECT_EQ(drawn.mixedHash(), same.mixedHash());
    EXPECT_LT(drawn.compare(next), 0);
    EXPECT_LT(drawn.compare(a), 0) << "valid object ids before everything else";
    std::map<PersIdentification, int> ordered{{next, 1}, {a, 2}, {same, 3}, {b, 4}};
    EXPECT_EQ(ordered.at(drawn), 3);
    EXPECT_EQ(ordered.at(copied), 2);
}

// Text keys at the edges of the eight order-key bytes compare holds in the
// identity itself (a text of n characters has n + 3 of them): keys of 8 and
// 9 bytes, and long ones of 256, 264 and 300, each beside one differing only
// in its last character. Such keys of one class order exactly as their
// texts do, built with the key or learnt by a new object.
TEST_F(Identity, KeysAroundTheEightBytesAnIdentityHoldsOrderAsTheirTexts) {
    std::unique_ptr<Connection> raw(db->getInner().getConnection("edges"));
    const Type& account = TypeDesc<Account>::getType();
    std::vector<std::string> texts;
    for (size_t orderBytes : {8, 9, 256, 264, 300}) {
        const std::string same(orderBytes - 4, 'A');
        texts.push_back(same + 'a');
        texts.push_back(same + 'b');
    }
    texts.push_back("AAAAB"); // differs from the others within the eight bytes
    std::vector<PersIdentification> ids, learnt;
    for (const std::string& text : texts) {
        ids.emplace_back(account, accountKey(text));
        learnt.emplace_back(account);
        Account object;
        object.number = text;
        learnt.back().initIdentity(*raw, object);
    }
    const auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = 0; j < texts.size(); ++j) {
            SCOPED_TRACE(std::to_string(texts[i].size()) + " against " + std::to_string(texts[j].size()) +
                         " characters, " + texts[i].back() + " against " + texts[j].back());
            const int want = sign(texts[i].compare(texts[j]));
            EXPECT_EQ(ids[i].compare(ids[j]), want);
            EXPECT_EQ(learnt[i].compare(ids[j]), want);
            EXPECT_EQ(ids[i].compare(learnt[j]), want);
            if (want == 0) {
                EXPECT_EQ(ids[i].hash(), learnt[j].hash());
            }
        }
    std::map<PersIdentification, size_t> ordered;
    for (size_t i = 0; i < ids.size(); ++i) ordered.emplace(ids[i], i);
    EXPECT_EQ(ordered.size(), texts.size()) << "every text its own entry";
}

// Copies and assignments of identities of both kinds (object ids, keys
// short and long, keys compared the long way, pending and learnt ones) are
// whole and independent: a copy answers every question as its source did,
// keeps doing so once the source is gone or overwritten, and an identity
// assigned one of another kind keeps nothing of its former value.
TEST_F(Identity, CopiesOfEveryKindOfIdentityAreWholeAndIndependent) {
    std::unique_ptr<Connection> raw(db->getInner().getConnection("copies"));
    const Type& account = TypeDesc<Account>::getType();
    const Type& person = TypeDesc<Person>::getType();
    using Make = std::function<PersIdentification()>;
    const std::vector<std::pair<const char*, Make>> cases = {
        {"placeholder", [] { return PersIdentification(); }},
        {"object id", [&] { return PersIdentification(person, OidType(7), true); }},
        {"object id given as a key", [&] { return PersIdentification(person, key("oid", OidType(9))); }},
        {"null object id", [&] { return PersIdentification(person, OidType(), false); }},
        {"pending object id", [&] { return PersIdentification(person); }},
        {"pending key", [&] { return PersIdentification(account); }},
        {"short key", [&] { return PersIdentification(account, accountKey("A")); }},
        {"long key", [&] { return PersIdentification(account, accountKey("ABCDEFGHIJ")); }},
        {"key of two names", [&] {
             KeyValues kv = accountKey("A");
             kv.add("branch", 3);
             return PersIdentification(account, kv);
         }},
        {"key without order bytes", [&] { return PersIdentification(account, key("number", std::wstring(L"A"))); }},
        {"learnt key", [&] {
             PersIdentification id(account);
             Account object;
             object.number = "ABCDEFGHIK";
             id.initIdentity(*raw, object);
             return id;
         }},
    };
    // What an identity answers, as text; compare's answers are checked apart.
    auto answers = [](const PersIdentification& id) {
        return id.toString() + " kind " + std::to_string(id.getIDType()) + " valid " + std::to_string(id.isValid()) +
               " usable " + std::to_string(id.isUsable()) + " hash " + std::to_string(id.hash()) + " mixed " +
               std::to_string(id.mixedHash()) + " oid " + id.getOid().toString() + " key {" +
               id.getKeyValues().toString() + "} " + std::to_string(id.getKeyValues().size());
    };
    // compare's answer, or 2 for a pair that refuses to compare.
    auto order = [](const PersIdentification& x, const PersIdentification& y) {
        try {
            return x.compare(y);
        } catch (const ZorvIncorrectUsageException&) {
            return 2;
        }
    };
    auto sameAsFresh = [&](const PersIdentification& id, size_t i, const std::string& how) {
        SCOPED_TRACE(std::string(cases[i].first) + ", " + how);
        EXPECT_EQ(answers(id), answers(cases[i].second()));
        for (const auto& other : cases) {
            const PersIdentification fresh = other.second();
            EXPECT_EQ(order(id, fresh), order(cases[i].second(), fresh)) << "against " << other.first;
            EXPECT_EQ(order(fresh, id), order(fresh, cases[i].second())) << "against " << other.first;
        }
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto source = std::make_unique<PersIdentification>(cases[i].second());
        const PersIdentification copied(*source);
        std::vector<PersIdentification> assigned;
        for (const auto& target : cases) {
            assigned.push_back(target.second());
            assigned.back() = *source;
        }
        PersIdentification self = cases[i].second();
        self = *&self;
        sameAsFresh(self, i, "assigned to itself");
        // The source overwritten by another kind of identity, then gone.
        *source = cases[(i + 1) % cases.size()].second();
        source.reset();
        sameAsFresh(copied, i, "copied");
        for (size_t t = 0; t < assigned.size(); ++t) sameAsFresh(assigned[t], i, std::string("over ") + cases[t].first);
        // A copy of a copy, once the first is overwritten.
        PersIdentification again(assigned.front());
        assigned.front() = cases[1].second();
        sameAsFresh(again, i, "copied from a copy");
    }
}

TEST_F(Identity, PointersOfDifferentClassesShareOneEntry) {
    DbPtr<Intern> stored(new Intern);
    {
        CachePtr<Intern> h = stored.bePersistent(a.get());
        h->name = std::string("ann");
    }
    a->commit();
    const OidType id = stored.getPersId().getOid();

    DbPtr<Person> asPerson(b.get(), id);
    DbPtr<Employee> asEmployee(b.get(), id);
    DbPtr<Intern> asIntern(b.get(), id);
    CachePtr<const Person> r1 = asPerson.read();
    CachePtr<const Employee> r2 = asEmployee.read();
    CachePtr<const Intern> r3 = asIntern.read();
    EXPECT_EQ(static_cast<const Person*>(r2.get()), r1.get());
    EXPECT_EQ(static_cast<const Person*>(r3.get()), r1.get());
    EXPECT_EQ(asPerson.getPersId().getType(), TypeDesc<Intern>::getType()) << "the identity names the stored class";
}

// A pointer that skipped the stored class's lookup loads only its own
// class's part; a subclass's pointer meeting that entry is refused and gives
// its hold back.
TEST_F(Identity, ASubclassPointerMeetingOnlyItsBaseClassesPartIsRefused) {
    zorvtest::Watchdog watchdog(30);
    DbPtr<Intern> stored(new Intern);
    stored.bePersistent(a.get())->name = std::string("ann");
    a->commit();
    const OidType id = stored.getPersId().getOid();

    DbPtr<Person> declaredOnly(b.get(), id, false);
    CachePtr<const Person> part = declaredOnly.read();
    EXPECT_EQ(typeid(*part), typeid(Person));
    DbPtr<Intern> asIntern(b.get(), id);
    EXPECT_EQ(messageOf<ZorvInvalidStateException>([&] { asIntern.read(); }),
              "The cached object is not a app::Intern");
    part.release();
    // Nothing is held any more: a writer gets the object.
    CachePtr<Person> w = declaredOnly.write();
    EXPECT_EQ(w->name.get(), "ann");
}

// Whichever classes have caches of their own, pointers of the base class,
// of the class in between and of the stored class meet in the one entry of
// the cache the stored class is routed to: also where the stored class has
// none of its own and goes to the cache for all other types, while its base
// class has one. Where the stored class has no cache at all, a base class's
// pointer still reaches the object through its own class's cache.
TEST_F(Identity, PointersOfDifferentClassesMeetInTheStoredClassesCache) {
    DbPtr<Intern> stored(new Intern);
    stored.bePersistent(a.get())->name = std::string("ann");
    a->commit();
    const OidType id = stored.getPersId().getOid();

    const struct {
        const char* layout;
        std::vector<const Type*> own; // classes with a cache of their own, beside the one for all others
    } layouts[] = {
        {"the stored class's own", {&TypeDesc<Intern>::getType()}},
        {"the base class's own, the stored class's for all others", {&TypeDesc<Person>::getType()}},
        {"the class in between's own", {&TypeDesc<Employee>::getType()}},
        {"every class its own", {&TypeDesc<Person>::getType(), &TypeDesc<Employee>::getType(),
                                 &TypeDesc<Intern>::getType()}},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.layout);
        auto* selector = new SimpleCacheSelector();
        for (const Type* t : l.own) selector->setCache(*t, new FakeExtendedCache(new VoidCache(), true), true);
        selector->setCache(new FakeExtendedCache(new VoidCache(), true), true);
        CachedDatabase composed(testDb->openAgain(),
                                new ComposedCache(selector, new SimpleStrategySelector(nullptr, nullptr, nullptr)));
        std::unique_ptr<CachedConnection> c(composed.getCachedConnection("c"));
        // Held while the others look: a void cache keeps only held objects.
        CachePtr<const Person> held = DbPtr<Person>(c.get(), id).read();
        EXPECT_EQ(static_cast<const Person*>(DbPtr<Employee>(c.get(), id).read().get()), held.get());
        EXPECT_EQ(static_cast<const Person*>(DbPtr<Intern>(c.get(), id).read().get()), held.get());
    }
    auto* alone = new SimpleCacheSelector();
    alone->setCache(TypeDesc<Person>::getType(), new FakeExtendedCache(new VoidCache(), true), true);
    CachedDatabase personsOnly(testDb->openAgain(),
                               new ComposedCache(alone, new SimpleStrategySelector(nullptr, nullptr, nullptr)));
    std::unique_ptr<CachedConnection> c(personsOnly.getCachedConnection("c"));
    EXPECT_EQ(DbPtr<Person>(c.get(), id).read()->name.get(), "ann");
}

TEST_F(Identity, DeletingThroughTheBaseClassLeavesNoRowOfTheSubclass) {
    DbPtr<Savings> s(new Savings);
    s.write()->number = std::string("S1");
    s.bePersistent(a.get())->rate = 0.5;
    a->commit();
    DbPtr<Account> base(a.get(), accountKey("S1"));
    {
        CachePtr<const Account> h = base.read();
        EXPECT_EQ(&h->getType(), &TypeDesc<Account>::getType()) << "loading through the base class gives the base";
    }
    base.dbDelete();
    a->commit();
    EXPECT_EQ(count("Account"), 0);
    EXPECT_EQ(count("Savings"), 0);

    // An object-id pointer that skips the class lookup names only the base
    // class, yet the deletion still takes the subclass's row.
    DbPtr<Employee> e(new Employee);
    e.bePersistent(a.get())->salary = 1.0;
    a->commit();
    DbPtr<Person> asPerson(a.get(), e.getPersId().getOid(), false);
    asPerson.dbDelete();
    a->commit();
    EXPECT_EQ(count("Person"), 0);
    EXPECT_EQ(count("Employee"), 0);
}

// A pointer of a class the object is not stored as finds no object, with or
// without the stored class's lookup: its delete raises ZorvNotFoundException
// naming the stored class, and takes none of the rows the object shares with
// that class (a filtered class's table is its ancestor's), nor does its read.
TEST_F(Identity, DeletingThroughAClassTheObjectIsNotStoredAsDeletesNothing) {
    const OidType person = storedPerson("pat");
    DbPtr<Employee> e(new Employee);
    e.bePersistent(a.get())->salary = 2.0;
    a->commit();
    const OidType employee = e.getPersId().getOid();
    const std::string tables[] = {"OidObject", "Person", "Employee"};
    const auto rowsNow = [&] {
        std::vector<long> n;
        for (const std::string& t : tables) n.push_back(count(t));
        return n;
    };
    const std::vector<long> before = rowsNow();
    const struct {
        const char* name;
        std::function<DbPtrBase*()> make;
        std::string says;
    } cases[] = {
        {"a filtered class, its table's class stored", [&] { return new DbPtr<app::Vip>(a.get(), person, false); },
         "Object " + person.toString() + " is stored as app::Person, not as a app::Vip"},
        {"looked up", [&] { return new DbPtr<app::Vip>(a.get(), person); },
         "Object " + person.toString() + " is stored as app::Person, not as a app::Vip"},
        {"a filtered class, a sibling stored", [&] { return new DbPtr<app::Vip>(a.get(), employee, false); },
         "Object " + employee.toString() + " is stored as app::Employee, not as a app::Vip"},
        {"a filtered class below a vertical one", [&] { return new DbPtr<Intern>(a.get(), employee, false); },
         "Object " + employee.toString() + " is stored as app::Employee, not as a app::Intern"},
        {"looked up", [&] { return new DbPtr<Intern>(a.get(), employee); },
         "Object " + employee.toString() + " is stored as app::Employee, not as a app::Intern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DbPtrBase> p(c.make());
        EXPECT_EQ(messageOf<ZorvNotFoundException>([&] { p->dbDelete(); }), c.says);
        EXPECT_TRUE(p->isPersistent()) << "a refused delete leaves the pointer as it was";
        a->commit();
        EXPECT_EQ(rowsNow(), before) << "nothing deleted";
    }
    EXPECT_THROW(DbPtr<app::Vip>(a.get(), person, false).read(), ZorvNotFoundException);
    EXPECT_THROW(DbPtr<Intern>(a.get(), employee).read(), ZorvNotFoundException);
    a->rollback();
    // The objects are whole: each reads back as stored.
    EXPECT_EQ(DbPtr<Person>(b.get(), person).read()->name.get(), "pat");
    EXPECT_EQ(DbPtr<Employee>(b.get(), employee).read()->salary.get(), 2.0);
}

TEST_F(Identity, ValuesTheDatabaseCannotHoldAreRefusedNamingClassAndAttribute) {
    DbPtr<Employee> e(new Employee);
    {
        CachePtr<Employee> h = e.bePersistent(a.get());
        h->salary = std::numeric_limits<double>::quiet_NaN();
        const std::string msg = messageOf<ZorvException>([&] { h.release(); });
        EXPECT_NE(msg.find("app::Employee.salary"), std::string::npos) << msg;
    }
    a->rollback();
    EXPECT_EQ(count("OidObject"), 0);

    DbPtr<Person> p(new Person);
    ::testing::internal::CaptureStderr();
    {
        CachePtr<Person> h = p.bePersistent(a.get());
        h->name = std::string(60, 'x');
        const std::string msg = messageOf<ZorvException>([&] { h.release(); });
        EXPECT_NE(msg.find("app::Person.name"), std::string::npos) << msg;
        EXPECT_NE(msg.find("60"), std::string::npos) << msg;
    }
    a->rollback();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("shouldn't happen"), std::string::npos) << log;
    EXPECT_EQ(count("Person"), 0);
}

// A text reaches the database up to its first NUL character: a value or a
// key holding one is refused, never stored or looked up cut short. (Such a
// value was stored cut short and reported written; a pointer naming the key
// "A\0B" read the row of "A" under an entry of its own, beside the one of
// "A\0C" and of "A": one object, three entries.)
TEST_F(Identity, TextsWithANulCharacterAreRefusedNeverStoredOrLookedUpCutShort) {
    const std::string cut("A\0B", 3);
    DbPtr<Person> p(new Person);
    {
        CachePtr<Person> h = p.bePersistent(a.get());
        h->name = cut;
        const std::string msg = messageOf<ZorvException>([&] { h.release(); });
        EXPECT_NE(msg.find("app::Person.name"), std::string::npos) << msg;
    }
    a->rollback();
    EXPECT_EQ(count("Person"), 0);
    const OidType id = storedPerson("whole");
    {
        CachePtr<Person> h = DbPtr<Person>(a.get(), id).write();
        h->name = cut;
        const std::string msg = messageOf<ZorvException>([&] { h.release(); });
        EXPECT_NE(msg.find("app::Person.name"), std::string::npos) << msg;
    }
    a->rollback();
    EXPECT_EQ(rows("SELECT name FROM \"Person\""), Strings{"whole"});

    DbPtr<Account> k(new Account);
    k.write()->number = cut;
    EXPECT_NE(messageOf<ZorvIncorrectUsageException>([&] { k.bePersistent(a.get()); }).find("app::Account.number"),
              std::string::npos);
    EXPECT_FALSE(k.isPersistent());
    storeAccount("A", 10);
    EXPECT_THROW(DbPtr<Account>(b.get(), accountKey(cut)), ZorvIncorrectUsageException);
    EXPECT_EQ(rows("SELECT number FROM \"Account\""), Strings{"A"});
}

// Key values name an object only with exactly its class's key attributes,
// each of the attribute's own type. (With another name beside the key they
// made a second entry for the object, so two writers held it at once; a
// value of another type failed the write and stayed in the cache, where
// every lookup of the right key then failed comparing with it.)
TEST_F(Identity, KeyValuesOtherThanTheClasssKeyAreRefused) {
    storeAccount("5", 10);
    KeyValues extra = accountKey("5");
    extra.add("balance", 10.0);
    KeyValues number;
    number.add("number", 5);
    KeyValues none;
    none.add("balance", 10.0);
    KeyValues longId;
    longId.add("oid", 5L);
    struct Case {
        const char* what;
        std::function<void()> name;
        std::string message;
    } cases[] = {
        {"a name beside the key", [&] { DbPtr<Account>(b.get(), extra); },
         "The key values of app::Account name balance, which is no key attribute of it"},
        {"a value of another type", [&] { DbPtr<Account>(b.get(), number); },
         "The key values of app::Account hold a zorv::ENumber<int> as number, not a zorv::EStr<char>"},
        {"no key", [&] { DbPtr<Account>(b.get(), none); },
         "The key values of app::Account lack its key attribute number"},
        {"an id of another type", [&] { DbPtr<Person>(b.get(), longId); },
         "The key values of app::Person hold a zorv::ENumber<long> as oid, not a zorv::ENumber<unsigned long>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(messageOf<ZorvIncorrectUsageException>(c.name), c.message);
    }
    // The right key is served and written as ever.
    DbPtr<Account>(b.get(), accountKey("5")).write()->balance = 11;
    b->commit();
    EXPECT_EQ(rows("SELECT balance FROM \"Account\""), Strings{zorvtest::realText("11.0")});
}

TEST_F(Identity, AStoredValueOfTheWrongTypeIsAnErrorNamingClassAndAttribute) {
    const OidType id = storedPerson("p");
    {
        std::unique_ptr<Connection> raw(db->getInner().getConnection("raw"));
        // SQLite keeps any value in any column; PostgreSQL's BIGINT column
        // takes a number no int holds.
        raw->sqlNonQuery(zorvtest::onPostgres() ? "UPDATE \"Person\" SET age = 1099511627776"
                                                : "UPDATE Person SET age = 'old'");
    }
    DbPtr<Person> p(b.get(), id);
    const std::string msg = messageOf<ZorvException>([&] { p.read(); });
    EXPECT_NE(msg.find("app::Person.age"), std::string::npos) << msg;
}

