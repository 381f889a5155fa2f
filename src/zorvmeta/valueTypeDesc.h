// The descriptor of a value type: a plain number or string, or an enhanced
// value. It has no parents and no attributes; enhanced values report the
// class ZORV_TYPECLASS_ENHANCED. One static object per type (valueTypes.cpp).
#pragma once

#include <string>
#include <type_traits>

#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/object.h"
#include "zorvmeta/type.h"

namespace zorv {

// Whether T is an enhanced value class whose dirty state is Object's flag
// alone: it declares neither isDirty nor setDirty of its own (a member
// pointer to one it inherits names the class that declares it).
template <class T, bool = std::is_base_of<EnhancedTypeBase, T>::value>
struct KeepsDirtyInFlag : std::false_type {};
template <class T>
struct KeepsDirtyInFlag<T, true>
    : std::integral_constant<bool, std::is_same<decltype(&T::isDirty), bool (EnhancedTypeBase::*)() const>::value &&
                                       std::is_same<decltype(&T::setDirty), void (EnhancedTypeBase::*)(bool)>::value> {};

template <class T>
class ValueTypeDesc : public Type {
public:
    ValueTypeDesc(const char* typeName, const char* nameSpace, DataTypeEnum data, DataTypeClassEnum dataClass)
        : name(typeName), ns(nameSpace), dataType(data), typeClass(dataClass) {
        if (KeepsDirtyInFlag<T>::value) flagDirtyClass = &typeid(T);
    }

    const std::string getName() const override { return name; }
    const std::string getNamespace() const override { return ns; }
    int getSizeOf(const void*) const override { return static_cast<int>(sizeof(T)); }
    bool isBuiltIn() const override { return true; }
    void* newInstance() const override { return new T(); }
    Object* newObjectInstance() const override {
        if constexpr (std::is_base_of<Object, T>::value)
            return new T();
        else
            return nullptr;
    }
    Object* copyObjectInstance(const Object& o) const override {
        if constexpr (std::is_base_of<Object, T>::value)
            return new T(dynamic_cast<const T&>(o));
        else
            return nullptr;
    }
    DataTypeClassEnum getDataTypeClass() const override { return typeClass; }
    DataTypeEnum getDataType() const override { return dataType; }

private:
    const char* name;
    const char* ns;
    DataTypeEnum dataType;
    DataTypeClassEnum typeClass;
};

} // namespace zorv
