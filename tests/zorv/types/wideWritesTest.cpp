// Updates of classes at the bounds of the per-class write plan: a table of
// exactly as many columns as a column mask holds (the object-id key and 63
// values) and one of a column more, and a class stored in exactly as many
// tables as a plan covers (16 levels of vertical mapping) and in one more.
// Whatever an update changes, the first, a middle and the last value of a
// table, the rows then hold every value as the object does. Through
// persistent pointers over a void cache, on each database. A process of its
// own, since its classes are its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/freshCachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

// Attribute names a00..a63, in lists of eight.
#define WW_EIGHT(X, p) X(p##0) X(p##1) X(p##2) X(p##3) X(p##4) X(p##5) X(p##6) X(p##7)
#define WW_63(X)                                                                                                   \
    WW_EIGHT(X, a0) WW_EIGHT(X, a1) WW_EIGHT(X, a2) WW_EIGHT(X, a3) WW_EIGHT(X, a4) WW_EIGHT(X, a5)             \
        WW_EIGHT(X, a6) X(a70) X(a71) X(a72) X(a73) X(a74) X(a75) X(a76)
#define WW_64(X) WW_63(X) X(a77)

#define WW_MEMBER(n) zorv::ENumber<int> n;
#define WW_ATTR1(n) META_ATTR1(n, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)

namespace ww {
// 63 values: with the object id, 64 columns.
class Wide64 : public zorv::OidObject {
public:
    WW_63(WW_MEMBER)
};
// 64 values: 65 columns.
class Wide65 : public zorv::OidObject {
public:
    WW_64(WW_MEMBER)
};
// Levels 1..17, each a table of its own with one value.
class L1 : public zorv::OidObject {
public:
    zorv::ENumber<int> v1;
};
#define WW_LEVEL(n, parent)                                                                                        \
    class L##n : public parent {                                                                                   \
    public:                                                                                                        \
        zorv::ENumber<int> v##n;                                                                                   \
    };
WW_LEVEL(2, L1)
WW_LEVEL(3, L2)
WW_LEVEL(4, L3)
WW_LEVEL(5, L4)
WW_LEVEL(6, L5)
WW_LEVEL(7, L6)
WW_LEVEL(8, L7)
WW_LEVEL(9, L8)
WW_LEVEL(10, L9)
WW_LEVEL(11, L10)
WW_LEVEL(12, L11)
WW_LEVEL(13, L12)
WW_LEVEL(14, L13)
WW_LEVEL(15, L14)
WW_LEVEL(16, L15)
WW_LEVEL(17, L16)
} // namespace ww

#define WW_ATTR2_64(n) META_ATTR2(ww::Wide64, n)
#define WW_ATTR2_65(n) META_ATTR2(ww::Wide65, n)

META_BLOCK1(ww::Wide64)
META_PARENT1(zorv::OidObject)
WW_63(WW_ATTR1)
META_BLOCK2(ww::Wide64)
WW_63(WW_ATTR2_64)
META_BLOCK3(ww::Wide64, Wide64, ww)
META_BLOCK4
META_REGISTER_TYPE(ww::Wide64)

META_BLOCK1(ww::Wide65)
META_PARENT1(zorv::OidObject)
WW_64(WW_ATTR1)
META_BLOCK2(ww::Wide65)
WW_64(WW_ATTR2_65)
META_BLOCK3(ww::Wide65, Wide65, ww)
META_BLOCK4
META_REGISTER_TYPE(ww::Wide65)

#define WW_LEVEL_META(n, parent)                                                                                   \
    META_BLOCK1(ww::L##n)                                                                                          \
    META_PARENT1(parent)                                                                                           \
    META_ATTR1(v##n, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)                                       \
    META_BLOCK2(ww::L##n)                                                                                          \
    META_ATTR2(ww::L##n, v##n)                                                                                     \
    META_BLOCK3(ww::L##n, L##n, ww)                                                                                \
    META_BLOCK4                                                                                                    \
    META_REGISTER_TYPE(ww::L##n)
WW_LEVEL_META(1, zorv::OidObject)
WW_LEVEL_META(2, ww::L1)
WW_LEVEL_META(3, ww::L2)
WW_LEVEL_META(4, ww::L3)
WW_LEVEL_META(5, ww::L4)
WW_LEVEL_META(6, ww::L5)
WW_LEVEL_META(7, ww::L6)
WW_LEVEL_META(8, ww::L7)
WW_LEVEL_META(9, ww::L8)
WW_LEVEL_META(10, ww::L9)
WW_LEVEL_META(11, ww::L10)
WW_LEVEL_META(12, ww::L11)
WW_LEVEL_META(13, ww::L12)
WW_LEVEL_META(14, ww::L13)
WW_LEVEL_META(15, ww::L14)
WW_LEVEL_META(16, ww::L15)
WW_LEVEL_META(17, ww::L16)

using namespace zorv;

namespace {

class NoMetadata : public MetadataInitializer {
public:
    void initialize() override {}
};

class WideWrites : public zorvtest::FreshCachedDatabase {
protected:
    static void SetUpTestSuite() {
        NoMetadata init;
        startWith(init);
    }
    void SetUp() override {
        FreshCachedDatabase::SetUp();
        if (setUpFailed()) return;
        connectCounted();
    }

    // The values of T, in a fixed order, to set and to read.
    template <class T>
    using Values = std::vector<ENumber<int> T::*>;

    // Stores an object with values 1..n, then, in turn, each change of
    // `changes` (places in `values`, each given a new number), and after
    // each compares every value read back with what the object was given.
    template <class T>
    void writeAndReadBack(const Values<T>& values, const std::vector<std::vector<size_t>>& changes) {
        std::vector<int> expected(values.size());
        for (size_t i = 0; i < values.size(); ++i) expected[i] = static_cast<int>(i) + 1;
        DbPtr<T> p(new T);
        {
            CachePtr<T> o = p.bePersistent(conn.get());
            for (size_t i = 0; i < values.size(); ++i) (*o).*values[i] = expected[i];
        }
        conn->commit();
        const OidType id = p.getPersId().getOid();
        int next = 1000;
        for (const std::vector<size_t>& change : changes) {
            {
                CachePtr<T> o = DbPtr<T>(conn.get(), id).write();
                for (size_t at : change) {
                    expected[at] = ++next;
                    (*o).*values[at] = expected[at];
                }
            }
            conn->commit();
            CachePtr<const T> o = DbPtr<T>(conn.get(), id).read(); // loaded afresh: the cache keeps nothing
            for (size_t i = 0; i < values.size(); ++i) {
                SCOPED_TRACE("value " + std::to_string(i) + " after changing " + std::to_string(change.front()));
                EXPECT_EQ(((*o).*values[i]).get(), expected[i]);
            }
        }
    }

    // The changes tried on a table of n values: the last, the first, a
    // middle one, the first and last together, all.
    static std::vector<std::vector<size_t>> changesOf(size_t n) {
        std::vector<size_t> all;
        for (size_t i = 0; i < n; ++i) all.push_back(i);
        return {{n - 1}, {0}, {n / 2}, {0, n - 1}, all};
    }
};

#define WW_VALUE_64(n) &ww::Wide64::n,
#define WW_VALUE_65(n) &ww::Wide65::n,

TEST_F(WideWrites, ATableOfAsManyColumnsAsAMaskHoldsAndOneOfAColumnMore) {
    {
        SCOPED_TRACE("64 columns");
        const Values<ww::Wide64> values{WW_63(WW_VALUE_64)};
        ASSERT_EQ(values.size(), 63u);
        writeAndReadBack(values, changesOf(values.size()));
    }
    {
        SCOPED_TRACE("65 columns");
        const Values<ww::Wide65> values{WW_64(WW_VALUE_65)};
        ASSERT_EQ(values.size(), 64u);
        writeAndReadBack(values, changesOf(values.size()));
    }
}

TEST_F(WideWrites, AClassInAsManyTablesAsAPlanCoversAndInOneMore) {
    {
        SCOPED_TRACE("16 tables");
        const Values<ww::L16> values{&ww::L16::v1,  &ww::L16::v2,  &ww::L16::v3,  &ww::L16::v4,
                                     &ww::L16::v5,  &ww::L16::v6,  &ww::L16::v7,  &ww::L16::v8,
                                     &ww::L16::v9,  &ww::L16::v10, &ww::L16::v11, &ww::L16::v12,
                                     &ww::L16::v13, &ww::L16::v14, &ww::L16::v15, &ww::L16::v16};
        writeAndReadBack(values, changesOf(values.size()));
    }
    {
        SCOPED_TRACE("17 tables");
        const Values<ww::L17> values{&ww::L17::v1,  &ww::L17::v2,  &ww::L17::v3,  &ww::L17::v4,  &ww::L17::v5,
                                     &ww::L17::v6,  &ww::L17::v7,  &ww::L17::v8,  &ww::L17::v9,  &ww::L17::v10,
                                     &ww::L17::v11, &ww::L17::v12, &ww::L17::v13, &ww::L17::v14, &ww::L17::v15,
                                     &ww::L17::v16, &ww::L17::v17};
        writeAndReadBack(values, changesOf(values.size()));
    }
}

} // namespace
