#include "zorvmeta/object.h"

#include <memory>
#include <typeinfo>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {
// An enhanced attribute's binding points at its EnhancedTypeBase part.
EnhancedTypeBase* enhancedOf(const AttributeValue& v) {
    if (v.getAttribute().getType().getDataTypeClass() != Type::ZORV_TYPECLASS_ENHANCED) return nullptr;
    return static_cast<EnhancedTypeBase*>(v.getValue());
}
} // namespace

Object::Object() = default;

Object::Object(const Object& other) : dirty(other.dirty) {}

Object& Object::operator=(const Object& other) {
    dirty = other.dirty;
    return *this;
}

Object::~Object() { delete attributeValues.load(std::memory_order_relaxed); }

const std::map<std::string, AttributeValue>& Object::getAttributeValues() const {
    ValueMap* m = attributeValues.load(std::memory_order_acquire);
    if (m != nullptr) return *m;
    std::unique_ptr<ValueMap> built(new ValueMap());
    const Type& t = getType();
    t.fillAttributeValues(*this, *built);
    for (const Type* p : t.getAllParents()) p->fillAttributeValues(*this, *built);
    ValueMap* expected = nullptr;
    // Another thread may have published first; its map is identical.
    if (!attributeValues.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *expected;
    return *built.release();
}

AttributeValue Object::getAttributeValue(const std::string& name) const {
    const ValueMap& m = getAttributeValues();
    auto it = m.find(name);
    if (it == m.end())
        ZORV_LOG_THROW(ZorvNotFoundException("No attribute '" + name + "' in " + getType().getQualifiedName()));
    return it->second;
}

const Type& Object::getTypeInternal() const {
    const Type* t = typeCache.load(std::memory_order_acquire);
    if (t == nullptr) {
        t = &TypeManager::getTypeByTypeInfo(&typeid(*this));
        typeCache.store(t, std::memory_order_release);
    }
    return *t;
}

const Type& Object::getType() const { return getTypeInternal(); }

bool Object::isDirty() const {
    if (dirty) return true;
    for (const auto& kv : getAttributeValues())
        if (const EnhancedTypeBase* e = enhancedOf(kv.second))
            if (e->isDirty()) return true;
    return false;
}

void Object::setDirty(bool d) {
    dirty = d;
    if (d) return;
    for (const auto& kv : getAttributeValues())
        if (EnhancedTypeBase* e = enhancedOf(kv.second)) e->setDirty(false);
}

void Object::resetDirty() { setDirty(false); }

std::string Object::toString() const {
    std::string s = getType().getQualifiedName() + "{";
    bool first = true;
    for (const auto& kv : getAttributeValues()) {
        if (!first) s += ", ";
        first = false;
        s += kv.first + "=";
        if (const EnhancedTypeBase* e = enhancedOf(kv.second))
            s += e->toString();
        else
            s += "?";
    }
    return s + "}";
}

long Object::getMemCost() const {
    long cost = getType().getSizeOf(this);
    for (const auto& kv : getAttributeValues())
        if (const EnhancedTypeBase* e = enhancedOf(kv.second))
            cost += e->getMemCost() - e->getType().getSizeOf(e);
    return cost;
}

int Object::compare(const Object& other) const {
    if (&getType() != &other.getType())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Can't compare " + getType().getQualifiedName() + " with type " +
                                                   other.getType().getQualifiedName()));
    const ValueMap& mine = getAttributeValues();
    const ValueMap& theirs = other.getAttributeValues();
    for (const auto& kv : mine) {
        const EnhancedTypeBase* a = enhancedOf(kv.second);
        if (a == nullptr) continue;
        const EnhancedTypeBase* b = enhancedOf(theirs.at(kv.first));
        int c = a->compare(*b);
        if (c != 0) return c;
    }
    return 0;
}

Object* Object::clone() const {
    Object* copy = getType().copyObjectInstance(*this);
    if (copy == nullptr)
        ZORV_LOG_THROW(ZorvNotSupportedException("Objects of " + getType().getQualifiedName() +
                                                 " cannot be copied"));
    return copy;
}

} // namespace zorv
