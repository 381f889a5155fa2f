/*
 * Attribute constructors copy the name, visibility and target getter and refer to the value and
 * owner descriptors; the meta place joins owner and name.
 */
#include "zorvmeta/attribute.h"

#include "zorvmeta/type.h"

namespace zorv {

Attribute::Attribute(const std::string& name, const Type& type, AttributeVisibility visibility, const Type& owner,
                     TypeGetter target)
    : type(type), name(name), visibility(visibility), owner(owner), target(target) {}

// The copy copies the MetadataHolder base, so the attribute's metadata comes along, while the type
// and owner references stay shared.
Attribute::Attribute(const Attribute& other)
    : MetadataHolder(other), type(other.type), name(other.name), visibility(other.visibility), owner(other.owner),
      target(other.target) {}

Attribute::~Attribute() = default;

// An owner qualified as "ns::Person" and the name "age" give "ns::Person.age".
std::string Attribute::getMetaPlace() const { return owner.getQualifiedName() + "." + name; }

} // namespace zorv
