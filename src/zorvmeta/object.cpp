/*
 * Gives each described object its descriptor and its attribute bindings, and walks those bindings
 * for dirty state, text, size and comparison. A binding's address is the object's address plus an
 * offset from the descriptor's per-class slot tables, so no map is needed except in
 * getAttributeValues. The atomic word `described` is shared by getTypeInternal and
 * getAttributeValues and moves only forward, by compare-and-swap: null, then a descriptor, then a
 * Described block holding the map and that descriptor. The walks read enhanced attributes only;
 * other attributes are skipped or printed as "?".
 */
#include "zorvmeta/object.h"

#include <memory>
#include <typeinfo>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {
// An enhanced attribute's binding points at its EnhancedTypeBase part.
EnhancedTypeBase* enhancedOf(const AttributeValue& v) {
    // Only enhanced attributes yield a pointer; callers treat every other type class as having no
    // value to print, size, compare or clean.
    if (v.getAttribute().getType().getDataTypeClass() != Type::ZORV_TYPECLASS_ENHANCED) return nullptr;
    return static_cast<EnhancedTypeBase*>(v.getValue());
}

AttributeValue bind(const Object& o, const Type::AttributeSlot& slot) {
    // The slot offset is taken from the Object part, so `o` must be of exactly the class whose
    // tables gave the slot.
    return AttributeValue(*slot.attribute, reinterpret_cast<const char*>(&o) + slot.offset);
}
} // namespace

// Calls f(name, binding) for every attribute, in name order, without
// building the object's own map.
template <class F>
void Object::forEachAttribute(F f) const {
    for (const Type::NamedSlot& s : getType().getAttributeSlotList(*this)) f(*s.name, bind(*this, s.slot));
}

// The source's `described` word is not copied: its map binds the source's members, and the target
// keeps its own descriptor or map.
Object& Object::operator=(const Object& other) {
    dirty = other.dirty;
    return *this;
}


const std::map<std::string, AttributeValue>& Object::getAttributeValues() const {
    std::uintptr_t w = described.load(std::memory_order_acquire);
    if ((w & builtMap) != 0) return reinterpret_cast<Described*>(w & ~builtMap)->map;
    // Built without a lock; if another thread publishes first, this copy is freed by the
    // unique_ptr on return.
    std::unique_ptr<Described> built(new Described());
    forEachAttribute([&](const std::string& name, const AttributeValue& v) { built->map.emplace(name, v); });
    w = described.load(std::memory_order_acquire);
    for (;;) {
        // Another thread may have published first; its map is identical.
        if ((w & builtMap) != 0) return reinterpret_cast<Described*>(w & ~builtMap)->map;
        // The descriptor found so far moves into the map's block.
        built->type.store(reinterpret_cast<const Type*>(w), std::memory_order_relaxed);
        // The low bit marks a Described, so its block must be at least two-aligned: a block at
        // 0x2000 is stored as 0x2001 and read back by masking that bit. A failed exchange reloads
        // `w`, and the loop carries over any descriptor published meanwhile.
        if (described.compare_exchange_weak(w, reinterpret_cast<std::uintptr_t>(built.get()) | builtMap,
                                            std::memory_order_acq_rel, std::memory_order_acquire))
            return built.release()->map;
    }
}

AttributeValue Object::getAttributeValue(const std::string& name) const {
    const Type::AttributeSlots& slots = getType().getAttributeSlots(*this);
    auto it = slots.find(name);
    if (it == slots.end())
        ZORV_LOG_THROW(ZorvNotFoundException("No attribute '" + name + "' in " + getType().getQualifiedName()));
    return bind(*this, it->second);
}

AttributeValue Object::getAttributeValue(const Attribute& a) const {
    if (const std::ptrdiff_t* offset = getType().findAttributeOffset(*this, a))
        return AttributeValue(a, reinterpret_cast<const char*>(this) + *offset);
    // Reached when `a` is hidden by a nearer attribute of the same name or is not bound in this
    // class; the name lookup then binds what that name binds, or throws.
    return getAttributeValue(a.getNameRef());
}

const Type& Object::getTypeInternal() const {
    std::uintptr_t w = described.load(std::memory_order_acquire);
    if (w != 0 && (w & builtMap) == 0) return *reinterpret_cast<const Type*>(w);
    if (w != 0)
        if (const Type* t = reinterpret_cast<Described*>(w & ~builtMap)->type.load(std::memory_order_acquire))
            return *t;
    // Neither the word nor the map block holds a descriptor yet, so the registry is asked by the
    // dynamic type.
    const Type* t = &TypeManager::getTypeByTypeInfo(&typeid(*this));
    // Kept in the word while it is empty, else in the map's block; a thread
    // that kept it first kept the same descriptor.
    if (w == 0 && described.compare_exchange_strong(w, reinterpret_cast<std::uintptr_t>(t), std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
        return *t;
    // The map was published meanwhile, or was already there without a descriptor, so the
    // descriptor goes into its block. If another thread stored a descriptor instead, it is the
    // same one.
    if ((w & builtMap) != 0) reinterpret_cast<Described*>(w & ~builtMap)->type.store(t, std::memory_order_release);
    return *t;
}

const Type& Object::getType() const { return getTypeInternal(); }

// Most values keep their dirty state in Object's flag: read and cleared
// there, a release's change check and a load's reset cost a few
// instructions per attribute instead of a walk over every slot.
bool Object::isDirty() const {
    // A set own flag answers at once, without building the slot tables.
    if (dirty) return true;
    const Type::DirtyStates& states = getType().getDirtyStates(*this);
    const char* self = reinterpret_cast<const char*>(this);
    for (std::ptrdiff_t offset : states.flags)
        if (reinterpret_cast<const Object*>(self + offset)->dirty) return true;
    for (std::ptrdiff_t offset : states.others)
        if (reinterpret_cast<const EnhancedTypeBase*>(self + offset)->isDirty()) return true;
    return false;
}

void Object::setDirty(bool d) {
    dirty = d;
    // Marking dirty touches only the own flag; clearing also clears every enhanced attribute.
    if (d) return;
    const Type::DirtyStates& states = getType().getDirtyStates(*this);
    char* self = reinterpret_cast<char*>(this);
    for (std::ptrdiff_t offset : states.flags) reinterpret_cast<Object*>(self + offset)->dirty = false;
    for (std::ptrdiff_t offset : states.others) reinterpret_cast<EnhancedTypeBase*>(self + offset)->setDirty(false);
}

void Object::resetDirty() { setDirty(false); }

std::string Object::toString() const {
    std::string s = getType().getQualifiedName() + "{";
    bool first = true;
    forEachAttribute([&](const std::string& name, const AttributeValue& v) {
        if (!first) s += ", ";
        first = false;
        const EnhancedTypeBase* e = enhancedOf(v);
        // For a class app::Foo with enhanced `a` and plain `b`, the text reads "app::Foo{a=<a's
        // text>, b=?}".
        s += name + "=" + (e != nullptr ? e->toString() : std::string("?"));
    });
    return s + "}";
}

long Object::getMemCost() const {
    long cost = getType().getSizeOf(this);
    forEachAttribute([&](const std::string&, const AttributeValue& v) {
        // The value's own size is already inside this object's size, so only what it holds beyond
        // that is added: a 64-byte object with a value costing 40, of which 32 is its size, gives
        // 72.
        if (const EnhancedTypeBase* e = enhancedOf(v)) cost += e->getMemCost() - e->getType().getSizeOf(e);
    });
    return cost;
}

int Object::compare(const Object& other) const {
    // Descriptors compare by identity, so two classes of the same name still differ.
    if (&getType() != &other.getType())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Can't compare " + getType().getQualifiedName() + " with type " +
                                                   other.getType().getQualifiedName()));
    // Same class, so the same slots: walk them side by side.
    for (const auto& kv : getType().getAttributeSlots(*this)) {
        const EnhancedTypeBase* a = enhancedOf(bind(*this, kv.second));
        if (a == nullptr) continue;
        // The other object has the same class, so this slot is enhanced there too and enhancedOf
        // is not null. The first unequal attribute in name order decides.
        int c = a->compare(*enhancedOf(bind(other, kv.second)));
        if (c != 0) return c;
    }
    return 0;
}

Object* Object::clone() const {
    Object* copy = getType().copyObjectInstance(*this);
    // The default copyObjectInstance returns null, so a descriptor that does not override it makes
    // this throw.
    if (copy == nullptr)
        ZORV_LOG_THROW(ZorvNotSupportedException("Objects of " + getType().getQualifiedName() +
                                                 " cannot be copied"));
    return copy;
}

} // namespace zorv
