// Macros that describe a class to the type library.
//
// Used at global scope, in the class's source unit, with fully qualified
// class names; each use may be followed by a semicolon:
//
//   META_BLOCK1(app::Person)                      // opens TypeDesc<app::Person>
//   META_PARENT1(zorv::OidObject)                 // one per direct parent
//   META_ATTR1(age, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
//   META_BLOCK2(app::Person)
//   META_ATTR2(app::Person, age)                  // binds the member `age`
//   META_BLOCK3(app::Person, Person, app)         // class name, namespace
//   META_INIT(app::Person)                        // only with a static zorvInit
//   META_BLOCK4
//   META_REGISTER_TYPE(app::Person)               // defines getType, registers
//
// A class that keeps attributes private or declares a private
//   static void zorvInit(zorv::Type& type);
// (which adds the class's metadata when the library starts) puts
// ZORV_META_FRIEND(app::Person) in its class body.
//
// META_REGISTER_TYPE may be used for several classes in one source unit. A
// unit that uses TypeDesc<X>::getType() before META_BLOCK1(X) in the same
// unit is ill-formed; other units may use it freely.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "zorvcommon/codePlacement.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/attributeValue.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/object.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeDesc.h"
#include "zorvmeta/typeRegistrar.h"

namespace zorv {
namespace meta {

// The address a binding keeps: an enhanced member is bound through its
// EnhancedTypeBase part, anything else by its own address.
template <class M>
void* memberAddress(const M* member) {
    if constexpr (std::is_base_of<EnhancedTypeBase, M>::value)
        return const_cast<EnhancedTypeBase*>(static_cast<const EnhancedTypeBase*>(member));
    else
        return const_cast<M*>(member);
}

template <class Q>
Q* newInstanceOf() {
    if constexpr (!std::is_abstract<Q>::value && std::is_default_constructible<Q>::value)
        return new Q();
    else
        return nullptr;
}

template <class Q>
Object* copyInstanceOf(const Object& o) {
    if constexpr (!std::is_abstract<Q>::value && std::is_copy_constructible<Q>::value)
        return new Q(dynamic_cast<const Q&>(o));
    else
        return nullptr;
}

// The descriptor a getType returns. Its build (every attribute's
// registration) runs once, out of line: inlined into getType it would make
// every call save and restore the registers the build uses.
template <class Desc>
struct BuiltOnce {
    ZORV_SLOW_PATH BuiltOnce() {}
    Desc desc;
};

} // namespace meta
} // namespace zorv

#define ZORV_META_CONCAT_(a, b) a##b
#define ZORV_META_CONCAT(a, b) ZORV_META_CONCAT_(a, b)

#define ZORV_META_FRIEND(qualifiedClassName) friend class ::zorv::TypeDesc<qualifiedClassName>;

#define META_BLOCK1(qualifiedClassName)                                                                  \
    namespace zorv {                                                                                     \
    template <>                                                                                          \
    class TypeDesc<qualifiedClassName> : public ::zorv::Type {                                           \
    public:                                                                                              \
        static const ::zorv::Type& getType();                                                            \
        TypeDesc() {

#define META_PARENT1(type) parentsTypeInfo.push_back(&typeid(type));

#define META_ATTR1(name, type, visibility)                                                               \
    attributes.emplace(#name, ::zorv::Attribute(#name, ::zorv::TypeDesc<type>::getType(), visibility, *this, \
                                                ::zorv::AttributeTarget<type>::getter));

#define META_BLOCK2(qualifiedClassName)                                                                  \
    }                                                                                                    \
    void fillAttributeValues(const ::zorv::Object& zorvObject_,                                          \
                             std::map<std::string, ::zorv::AttributeValue>& zorvOut_) const override {   \
        const qualifiedClassName& zorvSelf_ = dynamic_cast<const qualifiedClassName&>(zorvObject_);      \
        (void)zorvSelf_;                                                                                 \
        (void)zorvOut_;

#define META_ATTR2(qualifiedClassName, name)                                                             \
    zorvOut_.emplace(#name, ::zorv::AttributeValue(attributes.at(#name),                                 \
                                                   ::zorv::meta::memberAddress(&zorvSelf_.name)));

#define META_BLOCK3(qualifiedClassName, className, nameSpace)                                            \
    }                                                                                                    \
    ~TypeDesc() override {}                                                                              \
    const std::string getName() const override { return #className; }                                   \
    const std::string getNamespace() const override { return #nameSpace; }                              \
    int getSizeOf(const void*) const override { return static_cast<int>(sizeof(qualifiedClassName)); }   \
    bool isBuiltIn() const override { return false; }                                                    \
    void* newInstance() const override { return ::zorv::meta::newInstanceOf<qualifiedClassName>(); }     \
    ::zorv::Object* newObjectInstance() const override {                                                 \
        return knownAs(::zorv::meta::newInstanceOf<qualifiedClassName>(), *this);                       \
    }                                                                                                    \
    ::zorv::Object* copyObjectInstance(const ::zorv::Object& zorvObject_) const override {               \
        return ::zorv::meta::copyInstanceOf<qualifiedClassName>(zorvObject_);                            \
    }                                                                                                    \
    DataTypeClassEnum getDataTypeClass() const override { return ZORV_TYPECLASS_COMPLEX; }               \
    DataTypeEnum getDataType() const override { return ZORV_TYPE_COMPLEX; }

#define META_INIT(qualifiedClassName)                                                                    \
protected:                                                                                               \
    void zorvInit() override { qualifiedClassName::zorvInit(*this); }                                    \
                                                                                                         \
public:

#define META_BLOCK4                                                                                      \
    };                                                                                                   \
    }

#define META_REGISTER_TYPE(qualifiedClassName)                                                           \
    const ::zorv::Type& zorv::TypeDesc<qualifiedClassName>::getType() {                                  \
        static ::zorv::meta::BuiltOnce<::zorv::TypeDesc<qualifiedClassName>> zorvInstance_;              \
        return zorvInstance_.desc;                                                                       \
    }                                                                                                    \
    static ::zorv::TypeRegistrar<qualifiedClassName> ZORV_META_CONCAT(zorvTypeRegistrar_, __COUNTER__);
