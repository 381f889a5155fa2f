// The binding of one attribute to its member inside one object. For an
// enhanced attribute the address is that of its EnhancedTypeBase part, which
// is the member's own address (enhanced values derive singly from it).
// A plain value, copied freely; valid while the object lives.
#pragma once

namespace zorv {

class Attribute;

class AttributeValue {
public:
    AttributeValue() = default;
    AttributeValue(const Attribute& of, const void* at) : attribute(&of), value(const_cast<void*>(at)) {}

    const Attribute& getAttribute() const { return *attribute; }
    void* getValue() const { return value; }

    bool operator==(const AttributeValue& o) const { return attribute == o.attribute && value == o.value; }
    bool operator!=(const AttributeValue& o) const { return !(*this == o); }
    bool operator<(const AttributeValue& o) const {
        return attribute != o.attribute ? attribute < o.attribute : value < o.value;
    }

private:
    const Attribute* attribute = nullptr;
    void* value = nullptr;
};

} // namespace zorv
