// The descriptor of a value type: a plain number or string, or an enhanced
// value. It has no parents and no attributes; enhanced values report the
// class ZORV_TYPECLASS_ENHANCED. One static object per type (valueTypes.cpp).
#pragma once

#include <string>
#include <type_traits>

#include "zorvmeta/object.h"
#include "zorvmeta/type.h"

namespace zorv {

template <class T>
class ValueTypeDesc : public Type {
public:
    ValueTypeDesc(const char* typeName, const char* nameSpace, DataTypeEnum data, DataTypeClassEnum dataClass)
        : name(typeName), ns(nameSpace), dataType(data), typeClass(dataClass) {}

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
