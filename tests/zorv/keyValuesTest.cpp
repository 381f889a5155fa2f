#include <gtest/gtest.h>

#include "zorv/keyValues.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;

TEST(KeyValues, FirstValueWinsAndCopiesAreDeep) {
    KeyValues kv;
    kv.add("a", 1);
    kv.add("a", 2);
    EXPECT_EQ(kv.size(), 1);
    EXPECT_EQ(static_cast<ENumber<int>&>(kv.get("a")).get(), 1);

    auto* mine = new ENumber<int>(5);
    EXPECT_FALSE(kv.addNoCopy("a", mine)); // still the caller's
    delete mine;
    auto* taken = new ENumber<int>(6);
    EXPECT_TRUE(kv.addNoCopy("b", taken));

    KeyValues* source = new KeyValues(kv);
    KeyValues copy(*source);
    delete source;
    EXPECT_EQ(copy.toString(), "a: 1, b: 6, ");
    EXPECT_FALSE(copy.get("a").isDirty());
    try {
        copy.get("zz");
        FAIL();
    } catch (const ZorvNotFoundException& e) {
        EXPECT_STREQ(e.what(), "KeyValues does not contain key zz");
    }
    KeyValues nul;
    nul.add("n", ENumber<int>());
    EXPECT_EQ(nul.toString(), "n: null, ");
}

TEST(KeyValues, OrderBySizeThenNamesThenValues) {
    auto one = [](const char* name, int v) {
        KeyValues k;
        k.add(name, v);
        return k;
    };
    KeyValues two;
    two.add("a", 0);
    two.add("b", 0);
    struct Case {
        KeyValues left, right;
        int expected;
    } cases[] = {
        {one("z", 99), two, -1},       // fewer names first, whatever the contents
        {one("a", 9), one("b", 1), -1}, // then names
        {one("a", 1), one("a", 2), -1}, // then values
        {one("a", 2), one("a", 2), 0},
        {KeyValues(), KeyValues(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left.compare(c.right), c.expected);
        EXPECT_EQ(c.right.compare(c.left), -c.expected);
    }
    KeyValues longKey;
    longKey.add("a", 1L);
    EXPECT_THROW(one("a", 1).compare(longKey), ZorvIncorrectUsageException);
}
