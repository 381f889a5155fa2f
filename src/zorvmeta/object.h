// The base of every described object: persistent objects and enhanced values.
//
// An object knows its descriptor (`getType`, from its dynamic type through
// the registry) and binds its attributes by name (`getAttributeValue`), the
// own and the inherited ones. Bindings come from the class's table of
// attribute offsets (Type::getAttributeSlots), so binding allocates nothing
// (and binding by the attribute descriptor compares no name);
// `getAttributeValues` builds the object's own map only when asked. It is dirty when its own flag is set or any of
// its bound enhanced attributes is dirty; `setDirty(false)` and `resetDirty`
// clear both.
//
// That map is built on first use and published atomically, so concurrent
// readers of one object never race on it; copying an object never copies it
// (it points into the source). The descriptor found once is kept the same
// way, in the same word as the map (every value of every object pays for
// that word, and values seldom need either). Everything else about an
// object is guarded by whoever owns it (for cached objects, the entry lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "zorvmeta/attributeValue.h"

namespace zorv {

class Type;

class Object {
public:
    // Inline, as the destructor: every attribute of an object is one.
    Object() = default;
    Object(const Object& other) : dirty(other.dirty) {}
    Object& operator=(const Object& other);
    virtual ~Object() {
        const std::uintptr_t w = described.load(std::memory_order_relaxed);
        if ((w & builtMap) != 0) delete reinterpret_cast<Described*>(w & ~builtMap);
    }

    // "<qualified type name>{attr=value, ...}" over the bound attributes.
    virtual std::string toString() const;
    // Approximate bytes held: the object's size plus what its enhanced
    // attributes hold on the heap.
    virtual long getMemCost() const;
    virtual bool isDirty() const;
    // The object's own flag alone (setDirty(true)): the whole object counts
    // as changed, whatever its attributes' flags say.
    bool isMarkedDirty() const { return dirty; }
    virtual void resetDirty();
    virtual void setDirty(bool dirty);
    // Compares the bound enhanced attributes in name order; objects of
    // different types cannot be compared (ZorvIncorrectUsageException).
    virtual int compare(const Object& other) const;
    virtual const Type& getType() const;
    virtual bool isDatabaseObject() const { return false; }
    // A copy made by the class's copy constructor, owned by the caller.
    virtual Object* clone() const;
    virtual const Type& getTypeInternal() const;

    bool operator==(const Object& other) const { return compare(other) == 0; }
    bool operator!=(const Object& other) const { return compare(other) != 0; }

    const std::map<std::string, AttributeValue>& getAttributeValues() const;
    // The binding of an own or inherited attribute; ZorvNotFoundException
    // when the class has no such attribute.
    AttributeValue getAttributeValue(const std::string& name) const;
    // The binding of attribute `a` itself, found by its identity in the
    // class's offset table (no name compared); an attribute hidden there by
    // one of the same name falls back to the lookup by name, as above.
    AttributeValue getAttributeValue(const Attribute& a) const;

private:
    // A descriptor making a new object of exactly its class tells it its
    // type, which saves the registry lookup of its first getType.
    friend class Type;

    template <class F>
    void forEachAttribute(F f) const;

    using ValueMap = std::map<std::string, AttributeValue>;
    // The attribute map, with the descriptor once known (null until then).
    struct Described {
        std::atomic<const Type*> type{nullptr};
        ValueMap map;
    };
    // Set in `described` when it holds a Described (owned), not a Type.
    static constexpr std::uintptr_t builtMap = 1;
    // Null; the dynamic type's descriptor; or, once the map is built, its
    // Described with builtMap set. Only ever moves forward (null to a
    // descriptor, either to a map), each step by compare-and-swap.
    mutable std::atomic<std::uintptr_t> described{0};

protected:
    // The object's own dirty flag. Last: a derived class's first small
    // member (a value's null flag, an entity's load flag) then takes the
    // padding after it instead of a word of its own.
    bool dirty = false;
};

} // namespace zorv
