#include "zorvmeta/type.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

Type::Type() = default;
Type::~Type() = default;

void Type::fillAttributeValues(const Object&, std::map<std::string, AttributeValue>&) const {}
Object* Type::copyObjectInstance(const Object&) const { return nullptr; }

const Attribute& Type::getAttribute(const std::string& name) const {
    auto it = attributes.find(name);
    if (it == attributes.end())
        ZORV_LOG_THROW(ZorvNotFoundException("No attribute '" + name + "' in " + getQualifiedName()));
    return it->second;
}

const Attribute* Type::findAttributeAll(const std::string& name) const {
    auto it = attributes.find(name);
    if (it != attributes.end()) return &it->second;
    for (const Type* p : parents)
        if (const Attribute* a = p->findAttributeAll(name)) return a;
    return nullptr;
}

const Attribute& Type::getAttributeAll(const std::string& name) const {
    const Attribute* a = findAttributeAll(name);
    if (a == nullptr)
        ZORV_LOG_THROW(ZorvNotFoundException("No attribute '" + name + "' in " + getQualifiedName() +
                                             " or its ancestors"));
    return *a;
}

bool Type::hasAttributeAll(const std::string& name) const { return findAttributeAll(name) != nullptr; }

} // namespace zorv
