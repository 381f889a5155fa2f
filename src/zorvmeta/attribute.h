// One declared attribute of a class: its name, the descriptor of its value
// type, its visibility and the descriptor that declares it. An attribute is a
// metadata holder ("db.column", "db.primaryKey", ...).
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

    Attribute(const std::string& name, const Type& type, AttributeVisibility visibility, const Type& owner);
    Attribute(const Attribute& other);
    Attribute& operator=(const Attribute&) = delete;
    ~Attribute() override;

    std::string getName() const { return name; }
    const std::string& getNameRef() const { return name; }
    const Type& getType() const { return type; }
    const Type& getOwner() const { return owner; }
    AttributeVisibility getVisibility() const { return visibility; }

    // "<owner's qualified name>.<name>"
    std::string getMetaPlace() const override;

private:
    const Type& type;
    const std::string name;
    const AttributeVisibility visibility;
    const Type& owner;
};

} // namespace zorv
