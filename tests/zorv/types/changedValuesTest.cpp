// What an update of a stored object writes, decided by its values' change
// states: a value without a dirty flag is written with every update of its
// table, a value that keeps a dirty state of its own is asked for it, and a
// changed value the database cannot hold is refused before anything is
// written, wherever its column lies. Through persistent pointers over a void
// cache, on each database. A process of its own, since its classes are its
// own.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/freshCachedDatabase.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

// Gauge : OidObject (vertical): ratio, label (at most 8 characters), plain
// (an int, no dirty flag). Dial : Gauge (vertical): n (7 when made, so a
// NULL column changes it), watched (declared as the number it derives from,
// keeps a dirty state of its own). Knob : Gauge
// (vertical): turns; a new knob is marked dirty as a whole. Meter : Gauge
// (vertical): level, set by the constructor, so a new meter's level is dirty.
namespace cv {
class Watched : public zorv::ENumber<int> {
public:
    using zorv::ENumber<int>::operator=;
    bool isDirty() const override {
        ++asked;
        return changed;
    }
    void setDirty(bool d) override {
        changed = d;
        zorv::ENumber<int>::setDirty(d);
    }
    bool changed = false;
    static inline int asked = 0; // isDirty's calls, of every watched value
};
class Gauge : public zorv::OidObject {
public:
    zorv::ENumber<double> ratio;
    zorv::EString label;
    int plain = 0;
};
class Dial : public Gauge {
public:
    zorv::ENumber<int> n = 7;
    Watched watched;
};
class Knob : public Gauge {
public:
    Knob() { setDirty(true); }
    zorv::ENumber<int> turns;
};
class Meter : public Gauge {
public:
    Meter() { level = 5; }
    zorv::ENumber<int> level;
};
} // namespace cv

META_BLOCK1(cv::Gauge)
META_PARENT1(zorv::OidObject)
META_ATTR1(ratio, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(label, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(plain, int, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(cv::Gauge)
META_ATTR2(cv::Gauge, ratio)
META_ATTR2(cv::Gauge, label)
META_ATTR2(cv::Gauge, plain)
META_BLOCK3(cv::Gauge, Gauge, cv)
META_BLOCK4
META_REGISTER_TYPE(cv::Gauge)

META_BLOCK1(cv::Dial)
META_PARENT1(cv::Gauge)
META_ATTR1(n, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(watched, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(cv::Dial)
META_ATTR2(cv::Dial, n)
META_ATTR2(cv::Dial, watched)
META_BLOCK3(cv::Dial, Dial, cv)
META_BLOCK4
META_REGISTER_TYPE(cv::Dial)

META_BLOCK1(cv::Knob)
META_PARENT1(cv::Gauge)
META_ATTR1(turns, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(cv::Knob)
META_ATTR2(cv::Knob, turns)
META_BLOCK3(cv::Knob, Knob, cv)
META_BLOCK4
META_REGISTER_TYPE(cv::Knob)

META_BLOCK1(cv::Meter)
META_PARENT1(cv::Gauge)
META_ATTR1(level, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(cv::Meter)
META_ATTR2(cv::Meter, level)
META_BLOCK3(cv::Meter, Meter, cv)
META_BLOCK4
META_REGISTER_TYPE(cv::Meter)

using namespace zorv;

namespace {

class ChangedMetadata : public MetadataInitializer {
public:
    void initialize() override {
        TypeDesc<cv::Gauge>::getType().getAttribute("label")["db.type.length"].setIntValue(8);
    }
};

class ChangedValues : public zorvtest::FreshCachedDatabase {
protected:
    static void SetUpTestSuite() {
        ChangedMetadata init;
        startWith(init);
    }
    void SetUp() override {
        FreshCachedDatabase::SetUp();
        if (setUpFailed()) return;
        connectCounted();
    }

    // A committed object of T, its ratio 0.5 and the rest as `set` leaves
    // it; the statements it took are forgotten.
    template <class T, class Set>
    OidType stored(Set set) {
        DbPtr<T> p(new T);
        {
            CachePtr<T> o = p.bePersistent(conn.get());
            o->ratio = 0.5;
            set(*o);
        }
        conn->commit();
        counting->reset();
        return p.getPersId().getOid();
    }
    // A dial; with `nulls`, its label and n are left NULL.
    OidType storedDial(bool nulls = false) {
        return stored<cv::Dial>([nulls](cv::Dial& d) {
            if (!nulls) d.label = std::string("first");
            d.plain = 1;
            if (nulls)
                d.n.setNull(true);
            else
                d.n = 10;
            d.watched = 20;
        });
    }
    OidType storedKnob() {
        return stored<cv::Knob>([](cv::Knob& k) { k.turns = 3; });
    }
    OidType storedMeter() {
        return stored<cv::Meter>([](cv::Meter& m) { m.level = 9; });
    }

    // loadCleanAndSetRatio through a pointer to T: by id, or (`byQuery`)
    // the pointer of id's row of a query over T, read first (the load takes
    // the row's object, which must be as clean).
    template <class T>
    int loadCleanAndSetRatio(const OidType& id, bool reload, const std::string& stored, bool byQuery) {
        if (!byQuery) return loadCleanAndSetRatio(DbPtr<T>(conn.get(), id), id, reload, stored);
        Result<T> r(conn.get(), SimpleQuery());
        int selects = -1;
        for (bool row = r.open(); row; row = r.fetchNext()) {
            if (r.current().getPersId().getOid().get() != id.get()) continue;
            counting->reset();
            expectCleanAsStored(*r.current().read(), id, stored);
            EXPECT_EQ(counting->count("SELECT"), 0) << "the load read the row again instead of taking the query's";
            selects = loadCleanAndSetRatio(r.current(), id, reload, stored);
        }
        r.close();
        EXPECT_GE(selects, 0) << "the query gave no row of the object";
        return selects;
    }

    // Loads the object of `id` for writing through `p` (after a read
    // through the same pointer with `reload`), expects it clean and as
    // stored (its class named `stored`), and sets its ratio to 0.75; the
    // selects of that load.
    template <class T>
    int loadCleanAndSetRatio(DbPtr<T> p, const OidType& id, bool reload, const std::string& stored) {
        if (reload) {
            EXPECT_EQ(p.read()->ratio.get(), 0.5);
        }
        counting->reset();
        CachePtr<T> w = p.write();
        const int selects = counting->count("SELECT");
        expectCleanAsStored(*w, id, stored);
        w->ratio = 0.75;
        return selects;
    }
    static void expectCleanAsStored(const cv::Gauge& g, const OidType& id, const std::string& stored) {
        EXPECT_FALSE(g.isDirty()) << g.toString();
        EXPECT_FALSE(g.isMarkedDirty());
        EXPECT_EQ(g.oid.get(), id.get());
        EXPECT_EQ(g.className.get(), stored);
        EXPECT_EQ(g.ratio.get(), 0.5);
    }

    // The stored row of the dial, read beside the cache: "ratio label plain
    // n watched".
    std::string row(const OidType& id) {
        std::string out;
        CursorGuard cur(*real, "SELECT \"Gauge\".\"ratio\", \"Gauge\".\"label\", \"Gauge\".\"plain\", \"Dial\".\"n\", "
                               "\"Dial\".\"watched\" FROM \"Gauge\" JOIN \"Dial\" ON \"Gauge\".\"OID\" = "
                               "\"Dial\".\"OID\" WHERE \"Gauge\".\"OID\" = " +
                                   std::to_string(id.get()));
        ENumber<double> ratio;
        EString label;
        ENumber<long> plain, n, watched;
        cur->addOutParam(1, &ratio, TypeDesc<ENumber<double>>::getType(), MetadataHolder::emptyMeta);
        cur->addOutParam(2, &label, TypeDesc<EString>::getType(), MetadataHolder::emptyMeta);
        cur->addOutParam(3, &plain, TypeDesc<ENumber<long>>::getType(), MetadataHolder::emptyMeta);
        cur->addOutParam(4, &n, TypeDesc<ENumber<long>>::getType(), MetadataHolder::emptyMeta);
        cur->addOutParam(5, &watched, TypeDesc<ENumber<long>>::getType(), MetadataHolder::emptyMeta);
        cur->execute();
        if (cur->fetchNext()) {
            char r[32];
            std::snprintf(r, sizeof r, "%g", ratio.get());
            out = std::string(r) + " " + label.get() + " " + std::to_string(plain.get()) + " " +
                  std::to_string(n.get()) + " " + std::to_string(watched.get());
        }
        cur.finish();
        return out;
    }
};

// A plain member has no dirty flag: it counts as changed, and goes with
// every update of its table (never on its own: the object is written when a
// flagged value changed).
TEST_F(ChangedValues, AValueWithoutADirtyFlagIsWrittenWithEveryUpdateOfItsTable) {
    const OidType id = storedDial();
    {
        CachePtr<cv::Dial> d = DbPtr<cv::Dial>(conn.get(), id).write();
        d->plain = 2;
        d->n = 11; // the other table's value
    }
    conn->commit();
    EXPECT_EQ(row(id), "0.5 first 2 11 20") << "both tables written, the plain value with its own";
    {
        CachePtr<cv::Dial> d = DbPtr<cv::Dial>(conn.get(), id).write();
        d->plain = 3;
        d->ratio = 0.25;
    }
    conn->commit();
    EXPECT_EQ(row(id), "0.25 first 3 11 20");
}

// A value whose class keeps a dirty state of its own is asked for it, not
// for Object's flag, which it may leave clear.
TEST_F(ChangedValues, AValueKeepingItsOwnDirtyStateIsAskedWhetherItChanged) {
    const OidType id = storedDial();
    {
        CachePtr<cv::Dial> d = DbPtr<cv::Dial>(conn.get(), id).write();
        d->watched = 21;
        d->watched.ENumber<int>::setDirty(false); // Object's flag alone cleared
        ASSERT_TRUE(d->watched.isDirty());
    }
    conn->commit();
    EXPECT_EQ(row(id), "0.5 first 1 10 21");
}

// A handle to a const object (read) changes nothing: the object it gives
// back is not asked for changes, while one given back by write is, and its
// change is written; a read after it sees the change.
TEST_F(ChangedValues, AnObjectGivenBackByAReadHandleIsNotAskedForChanges) {
    const OidType id = storedDial();
    const DbPtr<cv::Dial> p(conn.get(), id);
    cv::Watched::asked = 0;
    {
        CachePtr<const cv::Dial> d = p.read();
        EXPECT_EQ(d->watched.get(), 20);
    }
    EXPECT_EQ(cv::Watched::asked, 0) << "the release of a read handle asked for changes";
    EXPECT_EQ(counting->count("UPDATE"), 0);
    {
        CachePtr<cv::Dial> d = p.write();
        d->watched = 21;
    }
    EXPECT_GT(cv::Watched::asked, 0) << "the release of a write handle looks for changes";
    EXPECT_GT(counting->count("UPDATE"), 0);
    EXPECT_EQ(p.read()->watched.get(), 21);
    conn->commit();
    EXPECT_EQ(row(id), "0.5 first 1 10 21");
}

// A query's rows give their pointers the objects they read, filled as a
// load leaves them: clean, whatever fills a value (a value keeping a dirty
// state of its own included), so a write of one asks for changes and finds
// only those made through it.
TEST_F(ChangedValues, AQuerysRowObjectsAreCleanAndAWriteFindsOnlyItsChange) {
    std::vector<OidType> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(storedDial());
    Result<cv::Dial> r(conn.get(), SimpleQuery());
    int rows = 0;
    for (bool row = r.open(); row; row = r.fetchNext(), ++rows) {
        CachePtr<const cv::Dial> d = r.current().read();
        EXPECT_FALSE(d->isDirty());
        EXPECT_FALSE(d->watched.changed) << "the value keeping its own dirty state was left dirty";
        EXPECT_FALSE(d->ratio.isDirty());
        EXPECT_FALSE(d->label.isDirty());
        EXPECT_FALSE(d->n.isDirty());
        EXPECT_FALSE(d->oid.isDirty());
        EXPECT_EQ(d->watched.get(), 20);
        EXPECT_EQ(d->label.get(), "first");
    }
    r.close();
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(counting->count("SELECT"), 1) << "the rows' objects were read again instead of taken from the query";
    EXPECT_EQ(counting->count("UPDATE"), 0);
    {
        CachePtr<cv::Dial> d = DbPtr<cv::Dial>(conn.get(), ids[1]).write();
        d->watched = 22;
    }
    conn->commit();
    EXPECT_EQ(row(ids[1]), "0.5 first 1 10 22");
    EXPECT_EQ(row(ids[0]), "0.5 first 1 10 20");
}

// A load leaves its object clean, as read, whichever way it went, so a
// write of it stores its one change alone: one table's update, the other
// values as they were. The first load of an id (its stored class learnt
// from the row), a load of an id whose class is known, a row with NULL
// columns, an object stored as a descendant of the class asked for (read
// again through its own class's view), a class whose new objects are
// marked dirty as a whole, and one whose constructor sets a stored value
// (no change once the row fills it); by id, or taking a query's row.
TEST_F(ChangedValues, ALoadedObjectIsCleanAndAWriteStoresOnlyItsChange) {
    ASSERT_TRUE(cv::Meter().level.isDirty()) << "a new meter's level is no longer dirty: the cases below prove nothing";
    enum Stored { DIAL, DIAL_WITH_NULLS, KNOB, METER };
    const struct Case {
        const char* what;
        Stored stored;
        bool asBase; // through a pointer to Gauge
        bool reload;
        const char* row; // the dial's row after the write
    } cases[] = {
        {"first load", DIAL, false, false, "0.75 first 1 10 20"},
        {"reload", DIAL, false, true, "0.75 first 1 10 20"},
        {"NULL columns", DIAL_WITH_NULLS, false, false, "0.75  1 0 20"},
        {"NULL columns, reload", DIAL_WITH_NULLS, false, true, "0.75  1 0 20"},
        {"a descendant, first load", DIAL, true, false, "0.75 first 1 10 20"},
        {"a descendant, reload", DIAL, true, true, "0.75 first 1 10 20"},
        {"a class made dirty", KNOB, false, false, ""},
        {"a class made dirty, as a descendant", KNOB, true, false, ""},
        {"a class setting a stored value", METER, false, false, ""},
    };
    int descendantSelects[2] = {0, 0}; // a descendant's load, first and reload
    // Each by id and through a query's row; a query over the base class
    // gives a descendant's row no object, so by id alone.
    for (const Case& c : cases) {
        for (bool byQuery : {false, true}) {
            if (byQuery && c.asBase) continue;
            SCOPED_TRACE(std::string(c.what) + (byQuery ? ", a query's row" : ""));
            const OidType id = c.stored == KNOB    ? storedKnob()
                               : c.stored == METER ? storedMeter()
                                                   : storedDial(c.stored == DIAL_WITH_NULLS);
            const std::string stored = c.stored == KNOB ? "cv::Knob" : c.stored == METER ? "cv::Meter" : "cv::Dial";
            int selects = 0;
            if (c.asBase)
                selects = loadCleanAndSetRatio<cv::Gauge>(id, c.reload, stored, byQuery);
            else if (c.stored == KNOB)
                selects = loadCleanAndSetRatio<cv::Knob>(id, c.reload, stored, byQuery);
            else if (c.stored == METER)
                selects = loadCleanAndSetRatio<cv::Meter>(id, c.reload, stored, byQuery);
            else
                selects = loadCleanAndSetRatio<cv::Dial>(id, c.reload, stored, byQuery);
            if (c.asBase && c.stored == DIAL) descendantSelects[c.reload ? 1 : 0] = selects;
            EXPECT_EQ(counting->count("UPDATE"), zorvtest::updatesOfWrite(1)) << "a table without a change was written";
            conn->commit();
            if (c.stored == KNOB) {
                const CachePtr<const cv::Knob> k = DbPtr<cv::Knob>(conn.get(), id).read();
                EXPECT_EQ(k->ratio.get(), 0.75);
                EXPECT_EQ(k->turns.get(), 3);
            } else if (c.stored == METER) {
                const CachePtr<const cv::Meter> m = DbPtr<cv::Meter>(conn.get(), id).read();
                EXPECT_EQ(m->ratio.get(), 0.75);
                EXPECT_EQ(m->level.get(), 9);
            } else {
                EXPECT_EQ(row(id), c.row);
            }
            if (c.stored == DIAL_WITH_NULLS) {
                const CachePtr<const cv::Dial> d = DbPtr<cv::Dial>(conn.get(), id).read();
                EXPECT_TRUE(d->label.isNull());
                EXPECT_TRUE(d->n.isNull());
            }
        }
    }
    EXPECT_GT(descendantSelects[0], descendantSelects[1]) << "the descendant's first load read its own class's view";
}

// A changed value the database cannot hold is refused naming the class and
// the attribute, before any statement of the write, alone or beside a
// change of the other table; the rows stay as they were.
TEST_F(ChangedValues, AChangedValueTheDatabaseCannotHoldIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(cv::Dial&)> change;
        const char* names;
    } cases[] = {
        {"a NaN", [](cv::Dial& d) { d.ratio = std::numeric_limits<double>::quiet_NaN(); }, "cv::Dial.ratio"},
        {"a NaN beside a change of the other table",
         [](cv::Dial& d) {
             d.n = 12;
             d.ratio = std::numeric_limits<double>::quiet_NaN();
         },
         "cv::Dial.ratio"},
        {"a text too long", [](cv::Dial& d) { d.label = std::string("ninechars"); }, "cv::Dial.label"},
        {"a text holding a NUL",
         [](cv::Dial& d) {
             d.n = 12;
             d.label = std::string("a\0b", 3);
         },
         "cv::Dial.label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OidType id = storedDial();
        std::string message;
        {
            CachePtr<cv::Dial> d = DbPtr<cv::Dial>(conn.get(), id).write();
            c.change(*d);
            try {
                d.release();
            } catch (const ZorvIncorrectUsageException& e) {
                message = e.getMessage();
            }
        }
        EXPECT_NE(message.find(c.names), std::string::npos) << message;
        EXPECT_EQ(counting->count("UPDATE"), 0) << "no statement of the write ran";
        conn->rollback();
        EXPECT_EQ(row(id), "0.5 first 1 10 20");
    }
}

} // namespace
