// The run-time descriptor of one class or value type.
//
// A descriptor names its type (name, namespace), creates instances, lists
// the attributes it declares and binds them to the members of one object
// (`fillAttributeValues`). Its parents are given as type information at
// construction; the registry resolves them to descriptors, and fills the
// children and all ancestors, when the type library starts (ZorvMeta::init).
// Descriptors are compared by identity and ordered by address.
//
// Ownership and threads: each descriptor is one static object living until
// the process ends. Its hierarchy and metadata are written while the library
// starts and only read afterwards; no locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <typeinfo>
#include <vector>

#include "zorvcommon/metadataHolder.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/attributeValue.h"
#include "zorvmeta/typeDesc.h"

namespace zorv {

class Object;
class TypeManager;

class Type : public MetadataHolder {
public:
    enum DataTypeClassEnum {
        ZORV_TYPECLASS_SIMPLE = 0,
        ZORV_TYPECLASS_STRING = 1,
        ZORV_TYPECLASS_COMPLEX = 2,
        ZORV_TYPECLASS_ENHANCED = 3,
        ZORV_TYPECLASS_REF = 4
    };
    enum DataTypeEnum {
        ZORV_TYPE_INVALID = 0, ZORV_TYPE_BOOL = 1, ZORV_TYPE_CHAR = 2, ZORV_TYPE_UCHAR = 3, ZORV_TYPE_SCHAR = 4,
        ZORV_TYPE_SHORT = 5, ZORV_TYPE_USHORT = 6, ZORV_TYPE_INT = 7, ZORV_TYPE_UINT = 8, ZORV_TYPE_LONG = 9,
        ZORV_TYPE_ULONG = 10, ZORV_TYPE_FLOAT = 11, ZORV_TYPE_DOUBLE = 12, ZORV_TYPE_LONGDOUBLE = 13,
        ZORV_TYPE_WCHART = 14, ZORV_TYPE_STRING = 15, ZORV_TYPE_WSTRING = 16, ZORV_TYPE_REF = 17,
        ZORV_TYPE_COMPLEX = 18, ZORV_TYPE_EINT = 19, ZORV_TYPE_EUINT = 20, ZORV_TYPE_ECHAR = 21,
        ZORV_TYPE_EUCHAR = 22, ZORV_TYPE_ESCHAR = 23, ZORV_TYPE_ESHORT = 24, ZORV_TYPE_EUSHORT = 25,
        ZORV_TYPE_ELONG = 26, ZORV_TYPE_EULONG = 27, ZORV_TYPE_EFLOAT = 28, ZORV_TYPE_EDOUBLE = 29,
        ZORV_TYPE_ELDOUBLE = 30, ZORV_TYPE_EWCHART = 31, ZORV_TYPE_EBOOL = 32, ZORV_TYPE_ESTRING = 33,
        ZORV_TYPE_EWSTRING = 34
    };

    Type();
    Type(const Type&) = delete;
    Type& operator=(const Type&) = delete;
    ~Type() override;

    virtual const std::string getName() const = 0;
    virtual const std::string getNamespace() const = 0;
    virtual int getSizeOf(const void* object) const = 0;
    virtual bool isBuiltIn() const = 0;
    // A new default value of the type, owned by the caller (null when the
    // type cannot be built this way).
    virtual void* newInstance() const = 0;
    // A new default object of exactly this class, owned by the caller and
    // deletable through Object's virtual destructor; null for non-objects.
    virtual Object* newObjectInstance() const = 0;
    virtual DataTypeClassEnum getDataTypeClass() const = 0;
    virtual DataTypeEnum getDataType() const = 0;
    // Binds every attribute this descriptor declares to its member in `o`.
    virtual void fillAttributeValues(const Object& o, std::map<std::string, AttributeValue>& out) const;
    // A copy of `o` (an object of exactly this class), or null when the class
    // cannot be copied.
    virtual Object* copyObjectInstance(const Object& o) const;

    bool operator==(const Type& o) const { return this == &o; }
    bool operator!=(const Type& o) const { return this != &o; }
    bool operator<(const Type& o) const { return this < &o; }

    // Namespace, "::" and name; the separator is there even for an empty
    // namespace ("::int").
    std::string getQualifiedName() const { return getNamespace() + "::" + getName(); }
    // The same text, built once and kept for the type's life. Inline once
    // built: every load of an object by id compares its class name.
    const std::string& getQualifiedNameRef() const {
        if (const std::string* known = qualifiedName.load(std::memory_order_acquire)) return *known;
        return buildQualifiedNameRef();
    }
    std::string getMetaPlace() const override { return getQualifiedName(); }

    const std::vector<const Type*>& getParents() const { return parents; }
    const std::vector<const Type*>& getChildren() const { return children; }
    const std::set<const Type*>& getAllParents() const { return allParents; }
    const std::map<std::string, Attribute>& getAttributes() const { return attributes; }

    // An attribute this type declares; ZorvNotFoundException otherwise.
    const Attribute& getAttribute(const std::string& name) const;
    // An attribute of this type or of any ancestor (nearest first).
    const Attribute& getAttributeAll(const std::string& name) const;
    bool hasAttributeAll(const std::string& name) const;
    // True for the type itself and every descendant of `t`.
    bool isTypeOf(const Type& t) const { return this == &t || allParents.count(&t) != 0; }

    // Where each attribute (own or inherited) lives inside an object of
    // exactly this class, as an offset from the object's Object part: the
    // same for every object of the class, so it is found once, from the
    // first object asked for, and shared (published atomically). Found
    // before the library starts, it holds only the attributes of the class
    // itself (its parents are not known yet): each start finds it anew.
    struct AttributeSlot {
        const Attribute* attribute;
        std::ptrdiff_t offset;
    };
    using AttributeSlots = std::map<std::string, AttributeSlot>;
    const AttributeSlots& getAttributeSlots(const Object& sample) const;
    // The same slots in the same (name) order, as a flat list for walks over
    // every attribute: `name` points at the key in getAttributeSlots, and
    // `enhanced` tells an enhanced value (type class ZORV_TYPECLASS_ENHANCED)
    // without asking the attribute's type.
    struct NamedSlot {
        const std::string* name;
        AttributeSlot slot;
        bool enhanced;
    };
    const std::vector<NamedSlot>& getAttributeSlotList(const Object& sample) const;
    // The enhanced attributes of an object of exactly this class, for the
    // walks over their dirty states: `flags` holds the offsets of the Object
    // parts of those whose class keeps its dirty state in Object's flag alone
    // (see flagDirtyClass), read and written there without a virtual call;
    // `others` the offsets of the rest, asked through isDirty and setDirty.
    // Each in name order.
    struct DirtyStates {
        std::vector<std::ptrdiff_t> flags;
        std::vector<std::ptrdiff_t> others;
    };
    const DirtyStates& getDirtyStates(const Object& sample) const {
        // Inline once built: every load and every release of a cached
        // object walks them.
        if (const SlotTables* known = slots.load(std::memory_order_acquire)) return known->dirtyStates;
        return slotTables(sample).dirtyStates;
    }
    // The offset of attribute `a` (by identity, not by name) in an object of
    // exactly this class, from the same table; null when `a` is not bound
    // there (not this class's or an ancestor's, or hidden by an attribute
    // of the same name nearer the class).
    const std::ptrdiff_t* findAttributeOffset(const Object& sample, const Attribute& a) const;

    template <class T> bool is() const { return this == &TypeDesc<T>::getType(); }
    template <class T> bool isNot() const { return !is<T>(); }
    template <class T> bool isTypeOf() const { return isTypeOf(TypeDesc<T>::getType()); }

    // A record a later layer keeps per class (the persistence mapping of a
    // class, opaque here), attached once that layer's registry is built and
    // never changed after: every persistent pointer asks for it, so it is
    // found here by one load rather than by a lookup. Null until attached.
    void* getLayerRecord() const { return layerRecord.load(std::memory_order_acquire); }
    void attachLayerRecord(void* record) const { layerRecord.store(record, std::memory_order_release); }

protected:
    friend class TypeManager;
    friend class ZorvMeta;
    // For newObjectInstance: `o` (may be null) is an object of exactly the
    // class `t` describes; its getType answers `t` without the registry.
    static Object* knownAs(Object* o, const Type& t);
    // Adds this type's own metadata; runs once per start of the type
    // library, after the metadata initializer and after every ancestor's.
    virtual void zorvInit() {}

    std::vector<const std::type_info*> parentsTypeInfo; // direct parents, in declared order
    std::map<std::string, Attribute> attributes;        // declared attributes by name
    // The class this descriptor describes when it is an enhanced value class
    // that keeps its dirty state in Object's flag alone (isDirty and setDirty
    // are EnhancedTypeBase's); else null. A member whose dynamic class is
    // exactly this one gets a flagDirty slot.
    const std::type_info* flagDirtyClass = nullptr;

private:
    const Attribute* findAttributeAll(const std::string& name) const;

    // The slots by name and the same offsets by attribute, built together.
    struct SlotTables {
        AttributeSlots byName;
        std::vector<NamedSlot> inOrder; // byName's entries, in its order
        DirtyStates dirtyStates;
        std::unordered_map<const Attribute*, std::ptrdiff_t> byAttribute;
    };
    const SlotTables& slotTables(const Object& sample) const;
    // Called by the registry as it resolves the hierarchy anew: the tables
    // found so far are retired (kept, not freed, for a caller that may still
    // read them) and found again on next use.
    void forgetSlotTables();
    mutable std::atomic<SlotTables*> slots{nullptr}; // owned, built on first use
    std::vector<std::unique_ptr<SlotTables>> retiredSlots; // written by the registry's resolve alone
    mutable std::atomic<std::string*> qualifiedName{nullptr}; // owned, built on first use
    // getQualifiedNameRef's first use: builds and publishes the text.
    const std::string& buildQualifiedNameRef() const;
    mutable std::atomic<void*> layerRecord{nullptr};          // not owned, see getLayerRecord

    // Filled by the registry when the library starts.
    std::vector<const Type*> parents;
    std::vector<const Type*> children;
    std::set<const Type*> allParents;
};

} // namespace zorv
