// One declared attribute of a class: its name, the descriptor of its value
// type, its visibility and the descriptor that declares it. An attribute is a
// metadata holder ("db.column", "db.primaryKey", ...).
//
// A pointer attribute also knows the class it points at (getTarget): every
// pointer shares one value descriptor, so the declared class comes from the
// member's C++ type, through AttributeTarget (specialised by the pointer
// template), as the function that gives its descriptor. It is called only
// when asked, since descriptors that point at each other (or at themselves)
// are still being built while their attributes are declared.
//
// Attributes live inside their owner's descriptor for the life of the process.
#pragma once

#include <string>

#include "zorvcommon/metadataHolder.h"

namespace zorv {

class Type;

class Attribute : public MetadataHolder {
public:
    enum AttributeVisibility { VISIBILITY_PUBLIC = 0, VISIBILITY_PROTECTED = 1, VISIBILITY_PRIVATE = 2 };
    typedef const Type& (*TypeGetter)();

    // target: the descriptor of the class a pointer attribute points at;
    // null for every other attribute.
    Attribute(const std::string& name, const Type& type, AttributeVisibility visibility, const Type& owner,
              TypeGetter target = nullptr);
    Attribute(const Attribute& other);
    Attribute& operator=(const Attribute&) = delete;
    ~Attribute() override;

    std::string getName() const { return name; }
    const std::string& getNameRef() const { return name; }
    const Type& getType() const { return type; }
    const Type& getOwner() const { return owner; }
    AttributeVisibility getVisibility() const { return visibility; }
    // The class a pointer attribute points at; null for other attributes.
    const Type* getTarget() const { return target == nullptr ? nullptr : &target(); }

    // "<owner's qualified name>.<name>"
    std::string getMetaPlace() const override;

private:
    const Type& type;
    const std::string name;
    const AttributeVisibility visibility;
    const Type& owner;
    const TypeGetter target;
};

// The class an attribute of member type M points at: none, unless a pointer
// template specialises this (as DbPtr<T> does, with T).
template <class M>
struct AttributeTarget {
    static constexpr Attribute::TypeGetter getter = nullptr;
};

} // namespace zorv
