/*
 * Tests the metadata library end to end: small class hierarchies are described with the META_
 * macros and registered, then the library is started once for the suite with an initializer that
 * writes metadata onto test::Derived before its hook runs. The tests check type lookup by name and
 * by type information, the parent-before-child order, and how objects bind their attributes to
 * members. They also cover dirty tracking through those bindings, attributes hidden by a nearer
 * one of the same name, an object made before the library started, and the parsing of type
 * references. The registry in TypeManager and Derived::seenByHook are shared by all tests, and
 * every TEST_F relies on SetUpTestSuite having called ZorvMeta::init first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvmeta/typeManager.h"
#include "zorvmeta/zorvMeta.h"

namespace test {

// Parent described at the META_BLOCK1(test::Base) block below; its two attributes are inherited by
// Derived and looked up through it.
class Base : public zorv::Object {
public:
    zorv::EString name;
    zorv::ENumber<int> count;
};

class Derived : public Base {
    // zorvInit is private, and META_INIT(test::Derived) names it, so the metadata code needs the
    // access this declaration grants.
    ZORV_META_FRIEND(test::Derived)
public:
    zorv::ENumber<double> weight;
    // Defined out of class below; it is written once, when the hook runs during ZorvMeta::init.
    static std::string seenByHook; // what the hook read from the initializer

private:
    // The "<absent>" default shows whether the initializer's key was already set when the hook
    // ran; InitializerMetadataIsVisibleToHooks expects "init", so the initializer must run before
    // the hooks.
    static void zorvInit(zorv::Type& t) {
        seenByHook = t.getString("test.fromInitializer", "<absent>");
        t["test.fromHook"].setStringValue("hooked");
    }
};
std::string Derived::seenByHook;

// A hierarchy of its own, whose child declares a member of the same name as
// one of its parent's.
class Named : public zorv::Object {
public:
    zorv::EString name;
    zorv::ENumber<int> count;
};
class Shadowing : public Named {
public:
    // A long member named like Named::count; both members exist in a Shadowing object, and binding
    // by name must pick this nearer one.
    zorv::ENumber<long> count;
};

// A number that keeps a dirty state of its own beside Object's flag, and a
// class holding one declared as the plain number it derives from: the
// object's dirty walks must still ask it.
class Watched : public zorv::ENumber<int> {
public:
    // Reports only its own flag, ignoring the flag kept by the base number, so an object's dirty
    // check reaches the change only by calling this override.
    bool isDirty() const override { return changed; }
    // Counts each call so the tests can prove that an object's resetDirty and setDirty reach this
    // value exactly once each; it forwards to the base so both flags agree.
    void setDirty(bool d) override {
        changed = d;
        ++setCalls;
        zorv::ENumber<int>::setDirty(d);
    }
    bool changed = false;
    int setCalls = 0;
};
class Watching : public zorv::Object {
public:
    zorv::ENumber<int> plain;
    // Its descriptor declares it as ENumber<int>, so the object's walks see only the base type and
    // must dispatch through the virtual methods.
    Watched watched;
};

// Three generations where the middle one hides an attribute of the first;
// two such chains, whose descriptors are registered in opposite orders.
template <int N>
class Bottom : public zorv::Object {
public:
    zorv::ENumber<int> level;
    zorv::EString tag;
};
template <int N>
class Hiding : public Bottom<N> {
public:
    // Hides Bottom<N>::level with another type; a Leaf<N> then holds two members named level, and
    // the nearer one (this) is the one bound by name.
    zorv::ENumber<long> level;
};
template <int N>
class Leaf : public Hiding<N> {
public:
    zorv::ENumber<int> extra;
};

// A class whose constructor clears the dirty flags of the defaults it sets,
// and one of its objects made while the program loads, before the library
// starts (below).
class Preset : public Named {
public:
    // The assignments mark name and count dirty; the reset afterwards has to reach the inherited
    // members, which needs the inherited attributes bound.
    Preset() {
        name = "preset";
        count = 1;
        resetDirty(); // defaults are no change
    }
    zorv::ENumber<int> own;
};

} // namespace test

// Expands the three descriptor blocks for one N, with ## pasting the number into each short name
// (Bottom1, Hiding1, and so on) so the two chains get distinct names.
#define TEST_LAYERED_CHAIN(N)                                                                            \
    META_BLOCK1(test::Bottom<N>)                                                                         \
    META_PARENT1(zorv::Object)                                                                           \
    META_ATTR1(level, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)                            \
    META_ATTR1(tag, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)                                   \
    META_BLOCK2(test::Bottom<N>)                                                                         \
    META_ATTR2(test::Bottom<N>, level)                                                                   \
    META_ATTR2(test::Bottom<N>, tag)                                                                     \
    META_BLOCK3(test::Bottom<N>, Bottom##N, test)                                                        \
    META_BLOCK4                                                                                          \
    META_BLOCK1(test::Hiding<N>)                                                                         \
    META_PARENT1(test::Bottom<N>)                                                                        \
    META_ATTR1(level, zorv::ENumber<long>, zorv::Attribute::VISIBILITY_PUBLIC)                           \
    META_BLOCK2(test::Hiding<N>)                                                                         \
    META_ATTR2(test::Hiding<N>, level)                                                                   \
    META_BLOCK3(test::Hiding<N>, Hiding##N, test)                                                        \
    META_BLOCK4                                                                                          \
    META_BLOCK1(test::Leaf<N>)                                                                           \
    META_PARENT1(test::Hiding<N>)                                                                        \
    META_ATTR1(extra, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)                            \
    META_BLOCK2(test::Leaf<N>)                                                                           \
    META_ATTR2(test::Leaf<N>, extra)                                                                     \
    META_BLOCK3(test::Leaf<N>, Leaf##N, test)                                                            \
    META_BLOCK4
// Two identical chains, kept apart only so they can be registered in different orders.
TEST_LAYERED_CHAIN(1)
TEST_LAYERED_CHAIN(2)
#undef TEST_LAYERED_CHAIN

META_REGISTER_TYPE(test::Bottom<1>);
// Chain 1 goes from parent to child, while chain 2 below goes from child to parent; binding must
// come out the same either way.
META_REGISTER_TYPE(test::Hiding<1>);
META_REGISTER_TYPE(test::Leaf<1>);
META_REGISTER_TYPE(test::Leaf<2>);
META_REGISTER_TYPE(test::Hiding<2>);
META_REGISTER_TYPE(test::Bottom<2>);

// META_BLOCK1 opens the description and names the parent; META_ATTR1 declares each attribute's
// type and visibility; META_BLOCK2 then binds those attributes to members through META_ATTR2.
// META_BLOCK3 supplies the short name and namespace that make up the qualified name, and
// META_BLOCK4 closes the description.
META_BLOCK1(test::Base);
META_PARENT1(zorv::Object);
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC);
META_ATTR1(count, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC);
META_BLOCK2(test::Base);
META_ATTR2(test::Base, name);
META_ATTR2(test::Base, count);
META_BLOCK3(test::Base, Base, test);
META_BLOCK4;

// Like Base, but with META_INIT, which registers Derived's private zorvInit as the type's hook.
META_BLOCK1(test::Derived)
META_PARENT1(test::Base)
META_ATTR1(weight, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(test::Derived)
META_ATTR2(test::Derived, weight)
META_BLOCK3(test::Derived, Derived, test)
META_INIT(test::Derived)
META_BLOCK4

META_BLOCK1(test::Named)
META_PARENT1(zorv::Object)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(count, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(test::Named)
META_ATTR2(test::Named, name)
META_ATTR2(test::Named, count)
META_BLOCK3(test::Named, Named, test)
META_BLOCK4

META_BLOCK1(test::Shadowing)
META_PARENT1(test::Named)
META_ATTR1(count, zorv::ENumber<long>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(test::Shadowing)
META_ATTR2(test::Shadowing, count)
META_BLOCK3(test::Shadowing, Shadowing, test)
META_BLOCK4

META_BLOCK1(test::Watching)
META_PARENT1(zorv::Object)
META_ATTR1(plain, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(watched, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(test::Watching)
META_ATTR2(test::Watching, plain)
META_ATTR2(test::Watching, watched)
META_BLOCK3(test::Watching, Watching, test)
META_BLOCK4

META_BLOCK1(test::Preset)
META_PARENT1(test::Named)
META_ATTR1(own, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(test::Preset)
META_ATTR2(test::Preset, own)
META_BLOCK3(test::Preset, Preset, test)
META_BLOCK4

META_REGISTER_TYPE(test::Base);
// Every class described above must also be registered before it can be found by name or by type
// information.
META_REGISTER_TYPE(test::Derived);
META_REGISTER_TYPE(test::Named);
META_REGISTER_TYPE(test::Shadowing);
META_REGISTER_TYPE(test::Watching);
META_REGISTER_TYPE(test::Preset);

namespace test {
// Made before the library starts, when the class's parents are not known yet.
const Preset prototype;
} // namespace test

using namespace zorv;

namespace {

// Runs inside ZorvMeta::init; getType returns a const Type, so the const_cast is what lets
// metadata be written onto the registered Derived type.
class Initializer : public MetadataInitializer {
public:
    void initialize() override {
        const_cast<Type&>(TypeManager::getType("test::Derived"))["test.fromInitializer"].setStringValue("init");
    }
};

class MetaTest : public ::testing::Test {
protected:
    // Runs once before the first TEST_F of this suite, so all of them share one started library;
    // the ParseType test does not use this fixture.
    static void SetUpTestSuite() {
        Initializer init;
        // Only ERROR and WARNING messages are combined into the log mask here.
        ZorvMeta::init(&init, LogWriter::ERROR | LogWriter::WARNING, 0, "");
    }
};

} // namespace

TEST_F(MetaTest, HierarchyIsResolvedAndOrdered) {
    const Type& base = TypeDesc<test::Base>::getType();
    const Type& derived = TypeDesc<test::Derived>::getType();
    EXPECT_EQ(&TypeManager::getType("test::Derived"), &derived);
    EXPECT_EQ(&TypeManager::getTypeByTypeInfo(&typeid(test::Derived)), &derived);
    ASSERT_EQ(derived.getParents().size(), 1u);
    EXPECT_EQ(derived.getParents()[0], &base);
    ASSERT_EQ(base.getChildren().size(), 1u);
    EXPECT_EQ(base.getChildren()[0], &derived);
    EXPECT_TRUE(derived.isTypeOf(base));
    EXPECT_FALSE(base.isTypeOf(derived));
    EXPECT_TRUE(derived.isTypeOf<Object>());
    EXPECT_TRUE(derived.is<test::Derived>());
    EXPECT_TRUE(derived.isNot<test::Base>());

    std::vector<const Type*> order;
    // Fills order from base downwards with each parent ahead of its children, which gives exactly
    // base and then derived.
    TypeManager::topologicalSort(base, order);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], &base);
    EXPECT_EQ(order[1], &derived);

    EXPECT_EQ(derived.getQualifiedName(), "test::Derived");
    // A built-in type has an empty namespace, so its qualified name starts with "::".
    EXPECT_EQ(TypeDesc<int>::getType().getQualifiedName(), "::int");
    EXPECT_THROW(TypeManager::getType("test::Nothing"), ZorvNotFoundException);
}

TEST_F(MetaTest, AttributesBindToMembersAndTrackDirt) {
    const Type& derived = TypeDesc<test::Derived>::getType();
    EXPECT_EQ(&derived.getAttributeAll("name").getOwner(), &TypeDesc<test::Base>::getType());
    EXPECT_TRUE(derived.hasAttributeAll("weight"));
    EXPECT_FALSE(derived.hasAttributeAll("nothing"));
    // getAttribute sees only the type's own attributes, while getAttributeAll also searches the
    // parents; name belongs to Base.
    EXPECT_THROW(derived.getAttribute("name"), ZorvNotFoundException); // not its own
    EXPECT_EQ(derived.getAttributeAll("name").getMetaPlace(), "test::Base.name");

    test::Derived d;
    EXPECT_EQ(d.getAttributeValue("name").getValue(), static_cast<void*>(&d.name));
    EXPECT_EQ(d.getAttributeValue("weight").getValue(), static_cast<void*>(&d.weight));
    // Two inherited values and one own: name, count and weight.
    EXPECT_EQ(d.getAttributeValues().size(), 3u);
    EXPECT_THROW(d.getAttributeValue("nothing"), ZorvNotFoundException);
    EXPECT_EQ(&d.getType(), &derived);

    EXPECT_FALSE(d.isDirty());
    // An assignment marks the member dirty, and the object's dirty check asks each bound member.
    d.count = 5;
    EXPECT_TRUE(d.isDirty());
    d.resetDirty();
    EXPECT_FALSE(d.isDirty());
    EXPECT_FALSE(d.count.isDirty());
    d.setDirty(true);
    EXPECT_TRUE(d.isDirty());
    d.setDirty(false);
    EXPECT_FALSE(d.isDirty());

    // Each attribute, own or inherited, makes the object dirty alone.
    const std::vector<std::pair<const char*, std::function<void(test::Derived&)>>> changes = {
        {"name", [](test::Derived& o) { o.name = "x"; }},
        {"count", [](test::Derived& o) { o.count = 6; }},
        {"weight", [](test::Derived& o) { o.weight = 1.5; }},
    };
    for (const auto& change : changes) {
        test::Derived o;
        change.second(o);
        EXPECT_TRUE(o.isDirty()) << change.first;
        o.resetDirty();
        EXPECT_FALSE(o.isDirty()) << change.first;
    }

    // A copy binds to its own members.
    test::Derived c(d);
    EXPECT_EQ(c.getAttributeValue("count").getValue(), static_cast<void*>(&c.count));
    std::unique_ptr<Object> cl(d.clone());
    EXPECT_EQ(&cl->getType(), &derived);
    EXPECT_EQ(static_cast<test::Derived&>(*cl).count.get(), 5);
    // The clone holds count 5 like d, so the two compare equal and the text shows count=5.
    EXPECT_EQ(d.compare(*cl), 0);
    EXPECT_NE(d.toString().find("count=5"), std::string::npos) << d.toString();
}

TEST_F(MetaTest, AValueWithADirtyStateOfItsOwnIsAskedEvenWhenDeclaredAsABuiltInNumber) {
    test::Watching w;
    EXPECT_FALSE(w.isDirty());
    w.watched.changed = true; // Object's flag of the value stays clear
    EXPECT_TRUE(w.isDirty());
    // The reset reaches watched through its setDirty, which clears changed and counts one call.
    w.resetDirty();
    EXPECT_FALSE(w.watched.changed);
    EXPECT_EQ(w.watched.setCalls, 1);
    EXPECT_FALSE(w.isDirty());

    w.plain = 3;
    EXPECT_TRUE(w.isDirty());
    // setDirty(false) walks the members too, which is the second counted call.
    w.setDirty(false);
    EXPECT_FALSE(w.plain.isDirty());
    EXPECT_FALSE(w.isDirty());
    EXPECT_EQ(w.watched.setCalls, 2);
}

TEST_F(MetaTest, BindingByTheAttributeItselfFindsTheSameMemberAsByName) {
    const Type& base = TypeDesc<test::Base>::getType();
    const Type& derived = TypeDesc<test::Derived>::getType();
    const Type& named = TypeDesc<test::Named>::getType();
    const Type& shadowing = TypeDesc<test::Shadowing>::getType();
    test::Derived d;
    test::Shadowing s;
    struct Case {
        const Object& object;
        const Attribute& attribute;
        const void* member; // null: the object binds no such attribute
    };
    // Attributes come from different levels of the hierarchy, including one the object's type does
    // not have at all.
    const Case cases[] = {
        {d, base.getAttribute("name"), &d.name},
        {d, base.getAttribute("count"), &d.count},
        {d, derived.getAttribute("weight"), &d.weight},
        {s, shadowing.getAttribute("count"), &s.count},
        // Hidden by the nearer attribute of the same name: bound as by name.
        {s, named.getAttribute("count"), &s.count},
        {s, named.getAttribute("name"), &s.name},
        {s, derived.getAttribute("weight"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object.getType().getQualifiedName() + " " + c.attribute.getMetaPlace());
        if (c.member == nullptr) {
            // Shadowing does not descend from Derived, so the weight attribute has no member in s
            // and the lookup throws.
            EXPECT_THROW(c.object.getAttributeValue(c.attribute), ZorvNotFoundException);
            continue;
        }
        const AttributeValue byAttribute = c.object.getAttributeValue(c.attribute);
        const AttributeValue byName = c.object.getAttributeValue(c.attribute.getName());
        EXPECT_EQ(byAttribute.getValue(), c.member);
        EXPECT_EQ(byAttribute.getValue(), byName.getValue());
    }
    // A copy binds to its own members through the shared table.
    test::Derived copy(d);
    // The same Attribute object, bound through a different object, gives that object's member.
    EXPECT_EQ(copy.getAttributeValue(derived.getAttribute("weight")).getValue(), static_cast<void*>(&copy.weight));
}

// An attribute hidden two generations up: the object binds the nearer one,
// the one getAttributeAll finds, whatever the order of the descriptors.
template <int N>
void expectTheNearerAttributeBound() {
    const Type& bottom = TypeDesc<test::Bottom<N>>::getType();
    const Type& hiding = TypeDesc<test::Hiding<N>>::getType();
    test::Leaf<N> leaf;
    const Type& type = leaf.getType();
    SCOPED_TRACE(type.getQualifiedName());
    // Hiding's level is the nearer one, so getAttributeAll must report Hiding as its owner.
    ASSERT_EQ(&type.getAttributeAll("level").getOwner(), &hiding);
    struct Case {
        const char* name;
        const void* member;
        const Attribute& attribute;
    };
    const Case cases[] = {
        {"level", &static_cast<test::Hiding<N>&>(leaf).level, hiding.getAttribute("level")},
        {"tag", &leaf.tag, bottom.getAttribute("tag")},
        {"extra", &leaf.extra, type.getAttribute("extra")},
    };
    // Each attribute is checked three ways (by name, by the Attribute object, and through the map
    // from getAttributeValues), and all three must give the same member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AttributeValue byName = leaf.getAttributeValue(c.name);
        EXPECT_EQ(byName.getValue(), c.member);
        EXPECT_EQ(&byName.getAttribute(), &c.attribute);
        EXPECT_EQ(leaf.getAttributeValue(c.attribute).getValue(), c.member);
        EXPECT_EQ(leaf.getAttributeValues().at(c.name).getValue(), c.member);
    }
    // The hidden one binds as by name.
    EXPECT_EQ(leaf.getAttributeValue(bottom.getAttribute("level")).getValue(), cases[0].member);
}

TEST_F(MetaTest, AnAttributeHiddenFurtherUpBindsTheNearerOne) {
    // Chain 1 was registered parent first and chain 2 child first, so the two calls cover both
    // orders.
    expectTheNearerAttributeBound<1>();
    expectTheNearerAttributeBound<2>();
}

// An object looked at before the library starts (test::prototype, whose
// constructor cleared its flags) binds only what its class declares itself:
// the parents are not known yet. Once the library has started, every object
// of the class binds its inherited attributes too: their changes count, the
// constructor's reset reaches them, and they are found by name.
TEST_F(MetaTest, AClassLookedAtBeforeTheLibraryStartsBindsItsInheritedAttributesOnceItHasStarted) {
    // Made after start, so the constructor's reset reaches the inherited name and count and leaves
    // nothing dirty.
    test::Preset p;
    EXPECT_FALSE(p.name.isDirty());
    EXPECT_FALSE(p.isDirty());
    p.count = 7;
    EXPECT_TRUE(p.isDirty());
    ASSERT_NO_THROW(p.getAttributeValue("name"));
    // Binding by name returns the member through its EnhancedTypeBase base, hence the cast before
    // comparing pointers.
    EXPECT_EQ(p.getAttributeValue("name").getValue(), static_cast<EnhancedTypeBase*>(&p.name));
    EXPECT_EQ(p.getAttributeValue(TypeDesc<test::Named>::getType().getAttribute("count")).getValue(),
              static_cast<EnhancedTypeBase*>(&p.count));
    // The text holds inherited and own attributes alike, and the unset own shows as null.
    EXPECT_EQ(p.toString(), "test::Preset{count=7, name=preset, own=null}");
}

TEST_F(MetaTest, InitializerMetadataIsVisibleToHooks) {
    // "init" shows the hook ran after the initializer had set the key.
    EXPECT_EQ(test::Derived::seenByHook, "init");
    EXPECT_EQ(TypeDesc<test::Derived>::getType().getMeta("test.fromHook").getStringValue(), "hooked");
}

// The grammar covered is type{typeMeta}.attr{attrMeta}, where every part after the type is
// optional and missing parts come back empty.
TEST(ParseType, SplitsReferences) {
    struct Case {
        std::string text, type, typeMeta, attr, attrMeta;
    } cases[] = {
        {"test::Derived{db.query.skip}.name{db.column}", "test::Derived", "db.query.skip", "name", "db.column"},
        {"app::Person", "app::Person", "", "", ""},
        {"app::Person.name", "app::Person", "", "name", ""},
        {"app::Person{db.table}", "app::Person", "db.table", "", ""},
        {"Person.name{db.viewColumn}", "Person", "", "name", "db.viewColumn"},
    };
    for (const auto& c : cases) {
        std::string t, tm, a, am;
        TypeManager::parseType(c.text, t, tm, a, am);
        EXPECT_EQ(t, c.type) << c.text;
        EXPECT_EQ(tm, c.typeMeta) << c.text;
        EXPECT_EQ(a, c.attr) << c.text;
        EXPECT_EQ(am, c.attrMeta) << c.text;
    }
    // An empty text, a missing type, an unclosed or empty brace, a trailing dot, and text after a
    // closing brace are each refused.
    for (const char* bad : {"", ".name", "app::P{db.x", "app::P{}", "app::P.", "app::P.name{x}y", "app::P}x"}) {
        std::string t, tm, a, am;
        EXPECT_THROW(TypeManager::parseType(bad, t, tm, a, am), ZorvIncorrectUsageException) << bad;
    }
}

TEST_F(MetaTest, ALookupByTypeInformationSeesARegistrationMadeAfterIt) {
    // Lookups by type information are remembered per thread; a later
    // registration of that type information must still be seen.
    const Type& base = TypeDesc<test::Base>::getType();
    const Type& derived = TypeDesc<test::Derived>::getType();
    EXPECT_EQ(&TypeManager::getTypeByTypeInfo(&typeid(test::Derived)), &derived);
    // Under the base's own name, so that no new name stays behind.
    TypeManager::registerType(&base, "test::Base", &typeid(test::Derived));
    const Type& seen = TypeManager::getTypeByTypeInfo(&typeid(test::Derived));
    TypeManager::registerType(&derived, &typeid(test::Derived)); // as it was
    // The lookup made after re-registration returned the new mapping, not the remembered one.
    EXPECT_EQ(&seen, &base);
    EXPECT_EQ(&TypeManager::getTypeByTypeInfo(&typeid(test::Derived)), &derived);
    EXPECT_EQ(&TypeManager::getTypeByTypeInfo(&typeid(test::Base)), &base);
}
