// OidObject itself mapped as an object type: the whole hierarchy of
// id-based classes is stored through object types, end to end, on an SQLite
// file or a PostgreSQL schema. A process of its own: the mapping of
// OidObject is fixed at start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "zorv/oidObject.h"
#include "zorv/persIdentification.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "support/notFoundMessage.h"
#include "support/testDatabase.h"
#include "zorv/cache/hookedConnection.h"

namespace om {
class Note : public zorv::OidObject {
public:
    zorv::EString text;
};
class Memo : public Note {
public:
    zorv::ENumber<int> priority;
};
class Task : public zorv::OidObject {
public:
    zorv::ENumber<int> hours;
};
} // namespace om

META_BLOCK1(om::Note)
META_PARENT1(zorv::OidObject)
META_ATTR1(text, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(om::Note)
META_ATTR2(om::Note, text)
META_BLOCK3(om::Note, Note, om)
META_BLOCK4
META_REGISTER_TYPE(om::Note)

META_BLOCK1(om::Memo)
META_PARENT1(om::Note)
META_ATTR1(priority, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(om::Memo)
META_ATTR2(om::Memo, priority)
META_BLOCK3(om::Memo, Memo, om)
META_BLOCK4
META_REGISTER_TYPE(om::Memo)

META_BLOCK1(om::Task)
META_PARENT1(zorv::OidObject)
META_ATTR1(hours, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(om::Task)
META_ATTR2(om::Task, hours)
META_BLOCK3(om::Task, Task, om)
META_BLOCK4
META_REGISTER_TYPE(om::Task)

using namespace zorv;

namespace {

long countRows(Connection& conn, const std::string& table) {
    long n = -1;
    CursorGuard cur(conn, "SELECT count(*) FROM " + table);
    cur->addOutParam(1, &n, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
    cur->execute();
    cur->fetchNext();
    cur.finish();
    return n;
}

// The table holding the rows of object type `type`: SQLite keeps them in a
// data table beside the type; on PostgreSQL the type is the table, and a
// parent's table shows its subclasses' rows too.
std::string dataTable(const std::string& type) {
    return "\"" + type + (zorvtest::onPostgres() ? "" : "_DATA") + "\"";
}

class ObjectTypes : public MetadataInitializer {
public:
    void initialize() override {
        for (const Type* t : {&TypeDesc<OidObject>::getType(), &TypeDesc<om::Note>::getType(),
                              &TypeDesc<om::Memo>::getType(), &TypeDesc<om::Task>::getType()})
            (*t)["db.mapping.type"].setStringValue("object");
        TypeDesc<om::Note>::getType().getAttribute("text")["db.type.length"].setIntValue(40);
    }
};

class ObjectMappedOidObject : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ObjectTypes init;
        Zorv::init(&init, LogWriter::WARNING | LogWriter::ERROR, 0, "");
    }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        path = ::testing::TempDir() + "zorv_object_oid_" + std::to_string(::getpid()) + ".db";
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
        db.reset(new zorvtest::TestDatabase(path));
        conn.reset(db->get().getConnection("c"));
        for (const std::string& st : ScriptsGenerator::getDbCreateScript(db->get().getDriver()))
            conn->sqlNonQuery(st);
    }
    void TearDown() override {
        conn.reset();
        db.reset();
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
    }
    // Stores `memo` ("call ann", priority 2) on conn through `id`, a new
    // identity of om::Memo.
    void storeMemo(om::Memo& memo, PersIdentification& id) {
        memo.text = std::string("call ann");
        memo.priority = 2;
        id.initIdentity(*conn, memo);
        id.insert(*conn, memo);
    }

    std::string path;
    std::unique_ptr<zorvtest::TestDatabase> db;
    std::unique_ptr<Connection> conn;
};

} // namespace

TEST_F(ObjectMappedOidObject, CreateInsertLoadUpdateDelete) {
    om::Memo memo;
    PersIdentification pending(TypeDesc<om::Memo>::getType());
    storeMemo(memo, pending);
    const OidType id = memo.oid;

    // Through the base class: the stored class comes back.
    const PersIdentification asNote(TypeDesc<om::Note>::getType(), id, true);
    std::unique_ptr<DatabaseObject> loaded(asNote.load(*conn, true, false));
    auto* m = dynamic_cast<om::Memo*>(loaded.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text.get(), "call ann");
    EXPECT_EQ(m->priority.get(), 2);
    EXPECT_EQ(m->className.get(), "om::Memo");

    m->priority = 5;
    asNote.update(*conn, *m);
    EXPECT_TRUE(asNote.versionMatches(*conn, *m));
    std::unique_ptr<DatabaseObject> again(asNote.load(*conn, true, false));
    EXPECT_EQ(static_cast<om::Memo&>(*again).priority.get(), 5);

    // A stale copy is refused here too.
    memo.priority = 9;
    EXPECT_THROW(asNote.update(*conn, memo), ZorvInvalidStateException);

    EXPECT_EQ(countRows(*conn, dataTable("tOidObject")), 1);
    EXPECT_EQ(countRows(*conn, dataTable("tMemo")), 1);
    asNote.remove(*conn);
    EXPECT_THROW(asNote.load(*conn, true, false), ZorvNotFoundException);
    EXPECT_EQ(countRows(*conn, dataTable("tOidObject")), 0);
    EXPECT_EQ(countRows(*conn, dataTable("tMemo")), 0);
}

// Through a class an object is not stored as (a sibling, or a subclass of its
// class) no object is found: the delete raises ZorvNotFoundException naming
// the stored class, as the load does, and deletes nothing, with or without
// the stored class's lookup; so does the delete of an id no object has.
TEST_F(ObjectMappedOidObject, DeletingThroughAClassTheObjectIsNotStoredAsFindsNothing) {
    const auto store = [&](OidObject& o, const Type& type) {
        PersIdentification id(type);
        id.initIdentity(*conn, o);
        id.insert(*conn, o);
        return OidType(o.oid);
    };
    om::Memo memo;
    memo.text = std::string("call ann");
    memo.priority = 2;
    const OidType memoId = store(memo, TypeDesc<om::Memo>::getType());
    om::Note note;
    note.text = std::string("buy milk");
    const OidType noteId = store(note, TypeDesc<om::Note>::getType());
    const OidType missing(noteId.get() + 1000);
    const auto storedAs = [](const OidType& id, const char* stored, const char* declared) {
        return "Object " + id.toString() + " is stored as " + stored + ", not as a " + declared;
    };
    const struct {
        const char* name;
        PersIdentification id;
        std::string says;
    } cases[] = {
        {"a sibling", {TypeDesc<om::Task>::getType(), memoId, false}, storedAs(memoId, "om::Memo", "om::Task")},
        {"a sibling, looked up", {TypeDesc<om::Task>::getType(), memoId, true},
         storedAs(memoId, "om::Memo", "om::Task")},
        {"a subclass of the stored class", {TypeDesc<om::Memo>::getType(), noteId, false},
         storedAs(noteId, "om::Note", "om::Memo")},
        {"a missing object", {TypeDesc<om::Task>::getType(), missing, false},
         "No such object found. Oid=" + missing.toString()},
    };
    const std::string tables[] = {dataTable("tOidObject"), dataTable("tNote"), dataTable("tMemo"),
                                  dataTable("tTask")};
    // Read back through a connection of its own: what the database holds.
    const auto rows = [&] {
        std::unique_ptr<Connection> fresh(db->get().getConnection("fresh"));
        std::vector<long> n;
        for (const std::string& t : tables) n.push_back(countRows(*fresh, t));
        return n;
    };
    const std::vector<long> before = rows();
    EXPECT_EQ(before, (std::vector<long>{2, 2, 1, 0}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string loadSays =
            zorvtest::notFoundMessage([&] { std::unique_ptr<DatabaseObject> o(c.id.load(*conn, true, false)); });
        EXPECT_EQ(loadSays.find('<'), std::string::npos) << loadSays;
        EXPECT_EQ(zorvtest::notFoundMessage([&] { c.id.remove(*conn); }), c.says);
        EXPECT_EQ(rows(), before) << "nothing deleted";
    }
}

// Two connections delete one object at once: the one whose delete finds the
// object gone raises ZorvNotFoundException, as for a class mapped to tables,
// and deletes nothing else. The other connection's delete commits before the
// delete of an identity that knows the stored class, or between the lookup of
// the stored class and the delete (PostgreSQL: on SQLite the write's
// transaction holds the database's write lock from before the lookup).
TEST_F(ObjectMappedOidObject, ADeleteThatFindsTheObjectGoneRaisesNotFound) {
    om::Memo other;
    other.text = std::string("call bob");
    other.priority = 3;
    PersIdentification otherId(TypeDesc<om::Memo>::getType());
    otherId.initIdentity(*conn, other);
    otherId.insert(*conn, other);
    const std::string tables[] = {dataTable("tOidObject"), dataTable("tNote"), dataTable("tMemo")};
    const auto rows = [&] {
        std::unique_ptr<Connection> fresh(db->get().getConnection("fresh"));
        std::vector<long> n;
        for (const std::string& t : tables) n.push_back(countRows(*fresh, t));
        return n;
    };
    const struct {
        const char* name;
        const Type& type;
        bool betweenLookupAndDelete;
    } cases[] = {
        {"the stored class known", TypeDesc<om::Memo>::getType(), false},
        {"looked up through its class", TypeDesc<om::Memo>::getType(), true},
        {"looked up through an ancestor", TypeDesc<om::Note>::getType(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.betweenLookupAndDelete && !zorvtest::onPostgres()) continue;
        om::Memo memo;
        PersIdentification stored(TypeDesc<om::Memo>::getType());
        storeMemo(memo, stored);
        const OidType id(memo.oid);
        ASSERT_EQ(rows(), (std::vector<long>{2, 2, 2}));

        std::unique_ptr<Connection> second(db->get().getConnection("second"));
        const auto deleteInSecond = [&] {
            PersIdentification(TypeDesc<om::Memo>::getType(), id, false).remove(*second);
            second->commit();
        };
        std::string says;
        if (c.betweenLookupAndDelete) {
            zorvtest::HookedConnection hooked(*conn);
            bool raced = false;
            hooked.hookBefore("DELETE", 1, [&] {
                deleteInSecond();
                raced = true;
            });
            says = zorvtest::notFoundMessage([&] { PersIdentification(c.type, id, true).remove(hooked); });
            EXPECT_TRUE(raced);
        } else {
            deleteInSecond();
            says = zorvtest::notFoundMessage([&] { stored.remove(*conn); });
        }
        EXPECT_EQ(says, "No such object found. Oid=" + id.toString());
        conn->commit();
        EXPECT_EQ(rows(), (std::vector<long>{1, 1, 1})) << "the other object stays";
    }
}

// A locking load locks the object here too, the object-id row being the
// object type's own: while one connection holds it, another's locking load
// that does not wait is refused, through the object's class or an ancestor;
// once the first commits, it takes the lock and reads what was committed.
TEST_F(ObjectMappedOidObject, ALockingLoadLocksTheObject) {
    om::Memo memo;
    PersIdentification stored(TypeDesc<om::Memo>::getType());
    storeMemo(memo, stored);
    std::unique_ptr<Connection> second(db->get().getConnection("second"));
    conn->setAutoCommit(false);
    second->setAutoCommit(false);
    for (const Type* through : {&TypeDesc<om::Memo>::getType(), &TypeDesc<om::Note>::getType()}) {
        SCOPED_TRACE(through->getQualifiedName());
        const PersIdentification id(*through, memo.oid, true);
        std::unique_ptr<DatabaseObject> held(id.load(*conn, true, true));
        std::string refused = "<nothing thrown>";
        try {
            delete id.load(*second, false, true);
        } catch (const ZorvException& e) {
            refused = e.getMessage();
        }
        second->rollback();
        EXPECT_NE(refused.find("lock"), std::string::npos) << refused;
        static_cast<om::Memo&>(*held).priority += 1;
        id.update(*conn, *held);
        conn->commit();
        std::unique_ptr<DatabaseObject> now(id.load(*second, false, true));
        EXPECT_EQ(static_cast<om::Memo&>(*now).priority.get(), static_cast<om::Memo&>(*held).priority.get());
        second->rollback();
    }
}
