#include "zorvmeta/type.h"

#include <memory>

#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/object.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

Type::Type() = default;
Type::~Type() {
    delete slots.load(std::memory_order_relaxed);
    delete qualifiedName.load(std::memory_order_relaxed);
}

const std::string& Type::buildQualifiedNameRef() const {
    std::string* known = nullptr;
    std::unique_ptr<std::string> built(new std::string(getQualifiedName()));
    // Another thread may have published first; its text is the same.
    if (!qualifiedName.compare_exchange_strong(known, built.get(), std::memory_order_acq_rel)) return *known;
    return *built.release();
}

namespace {
// The first binding of a name wins: the class's own attributes, then its
// parents' in declared order, each with its ancestors, as getAttributeAll
// looks, so a name declared twice up the hierarchy binds the nearer one.
// (allParents is ordered by address, which says nothing about nearness.)
void fillNearestFirst(const Type& type, const Object& sample, std::map<std::string, AttributeValue>& values) {
    type.fillAttributeValues(sample, values);
    for (const Type* p : type.getParents()) fillNearestFirst(*p, sample, values);
}
} // namespace

const Type::SlotTables& Type::slotTables(const Object& sample) const {
    SlotTables* known = slots.load(std::memory_order_acquire);
    if (known != nullptr) return *known;
    std::map<std::string, AttributeValue> values;
    fillNearestFirst(*this, sample, values);
    std::unique_ptr<SlotTables> built(new SlotTables());
    const char* base = reinterpret_cast<const char*>(&sample);
    for (const auto& kv : values) {
        const std::ptrdiff_t offset = static_cast<const char*>(kv.second.getValue()) - base;
        built->byName.emplace(kv.first, AttributeSlot{&kv.second.getAttribute(), offset});
        built->byAttribute.emplace(&kv.second.getAttribute(), offset);
    }
    built->inOrder.reserve(built->byName.size());
    for (const auto& kv : built->byName) {
        const Type& t = kv.second.attribute->getType();
        const bool enhanced = t.getDataTypeClass() == ZORV_TYPECLASS_ENHANCED;
        built->inOrder.push_back(NamedSlot{&kv.first, kv.second, enhanced});
        if (!enhanced) continue;
        // The member's own class decides, not the declared one: a member of
        // a derived class may keep its dirty state otherwise.
        const auto& value = *reinterpret_cast<const EnhancedTypeBase*>(base + kv.second.offset);
        if (t.flagDirtyClass != nullptr && typeid(value) == *t.flagDirtyClass)
            built->dirtyStates.flags.push_back(reinterpret_cast<const char*>(static_cast<const Object*>(&value)) - base);
        else
            built->dirtyStates.others.push_back(kv.second.offset);
    }
    SlotTables* expected = nullptr;
    // Another thread may have published first; its tables are identical.
    if (!slots.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *expected;
    return *built.release();
}

void Type::forgetSlotTables() {
    SlotTables* known = slots.exchange(nullptr, std::memory_order_acq_rel);
    if (known != nullptr) retiredSlots.emplace_back(known);
}

const Type::AttributeSlots& Type::getAttributeSlots(const Object& sample) const { return slotTables(sample).byName; }

const std::vector<Type::NamedSlot>& Type::getAttributeSlotList(const Object& sample) const {
    return slotTables(sample).inOrder;
}

const std::ptrdiff_t* Type::findAttributeOffset(const Object& sample, const Attribute& a) const {
    const auto& byAttribute = slotTables(sample).byAttribute;
    auto it = byAttribute.find(&a);
    return it != byAttribute.end() ? &it->second : nullptr;
}

Object* Type::knownAs(Object* o, const Type& t) {
    // A new object: nothing is kept in its word yet.
    if (o != nullptr) o->described.store(reinterpret_cast<std::uintptr_t>(&t), std::memory_order_relaxed);
    return o;
}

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
