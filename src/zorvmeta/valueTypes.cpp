// Descriptors of the value types and of Object, registered at load time.
#include <string>

#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/typeRegistrar.h"
#include "zorvmeta/valueTypeDesc.h"

namespace zorv {

namespace {

// The descriptor of the root Object class: built in, complex, in namespace "zorv", and
// instantiable both as raw memory and as an Object.
class ObjectTypeDesc : public Type {
public:
    const std::string getName() const override { return "Object"; }
    const std::string getNamespace() const override { return "zorv"; }
    int getSizeOf(const void*) const override { return sizeof(Object); }
    bool isBuiltIn() const override { return true; }
    void* newInstance() const override { return new Object(); }
    Object* newObjectInstance() const override { return new Object(); }
    DataTypeClassEnum getDataTypeClass() const override { return ZORV_TYPECLASS_COMPLEX; }
    DataTypeEnum getDataType() const override { return ZORV_TYPE_COMPLEX; }
};

} // namespace

// This explicit specialisation is the single definition of TypeDesc<Object>::getType; the
// registrar below calls it through TypeRegistrar<Object>.
template <>
const Type& TypeDesc<Object>::getType() {
    static ObjectTypeDesc d;
    return d;
}

// Each expansion defines TypeDesc<T>::getType as a function-local static ValueTypeDesc, built on
// first call. DT and DC name enumerators inside Type.
#define ZORV_VALUE_DESC(T, NAME, NS, DT, DC)                                                             \
    template <>                                                                                          \
    const Type& TypeDesc<T>::getType() {                                                                 \
        static ValueTypeDesc<T> d(NAME, NS, Type::DT, Type::DC);                                         \
        return d;                                                                                        \
    }

// Each number type yields two descriptors: plain T in the empty namespace with class SIMPLE, and
// ENumber<T> in "zorv" with class ENHANCED. NAME is joined by literal concatenation, so "int"
// gives "ENumber<int>".
#define ZORV_NUMBER_DESCS(T, NAME, DT, EDT)                                                              \
    ZORV_VALUE_DESC(T, NAME, "", DT, ZORV_TYPECLASS_SIMPLE)                                              \
    ZORV_VALUE_DESC(ENumber<T>, "ENumber<" NAME ">", "zorv", EDT, ZORV_TYPECLASS_ENHANCED)

// Every type given a registrar below needs its getType defined here, otherwise the link fails.
ZORV_NUMBER_DESCS(bool, "bool", ZORV_TYPE_BOOL, ZORV_TYPE_EBOOL)
ZORV_NUMBER_DESCS(char, "char", ZORV_TYPE_CHAR, ZORV_TYPE_ECHAR)
ZORV_NUMBER_DESCS(unsigned char, "unsigned char", ZORV_TYPE_UCHAR, ZORV_TYPE_EUCHAR)
ZORV_NUMBER_DESCS(signed char, "signed char", ZORV_TYPE_SCHAR, ZORV_TYPE_ESCHAR)
ZORV_NUMBER_DESCS(short, "short", ZORV_TYPE_SHORT, ZORV_TYPE_ESHORT)
ZORV_NUMBER_DESCS(unsigned short, "unsigned short", ZORV_TYPE_USHORT, ZORV_TYPE_EUSHORT)
ZORV_NUMBER_DESCS(int, "int", ZORV_TYPE_INT, ZORV_TYPE_EINT)
ZORV_NUMBER_DESCS(unsigned int, "unsigned int", ZORV_TYPE_UINT, ZORV_TYPE_EUINT)
ZORV_NUMBER_DESCS(long, "long", ZORV_TYPE_LONG, ZORV_TYPE_ELONG)
ZORV_NUMBER_DESCS(unsigned long, "unsigned long", ZORV_TYPE_ULONG, ZORV_TYPE_EULONG)
ZORV_NUMBER_DESCS(float, "float", ZORV_TYPE_FLOAT, ZORV_TYPE_EFLOAT)
ZORV_NUMBER_DESCS(double, "double", ZORV_TYPE_DOUBLE, ZORV_TYPE_EDOUBLE)
ZORV_NUMBER_DESCS(long double, "long double", ZORV_TYPE_LONGDOUBLE, ZORV_TYPE_ELDOUBLE)
ZORV_NUMBER_DESCS(wchar_t, "wchar_t", ZORV_TYPE_WCHART, ZORV_TYPE_EWCHART)
ZORV_VALUE_DESC(std::string, "string", "std", ZORV_TYPE_STRING, ZORV_TYPECLASS_STRING)
ZORV_VALUE_DESC(std::wstring, "wstring", "std", ZORV_TYPE_WSTRING, ZORV_TYPECLASS_STRING)
ZORV_VALUE_DESC(EStr<char>, "EStr<char>", "zorv", ZORV_TYPE_ESTRING, ZORV_TYPECLASS_ENHANCED)
ZORV_VALUE_DESC(EStr<wchar_t>, "EStr<wchar_t>", "zorv", ZORV_TYPE_EWSTRING, ZORV_TYPECLASS_ENHANCED)

namespace {
// The trailing comma chains each expansion into one comma expression that continues into the
// string registrars. Each TypeRegistrar temporary registers in its constructor and is then
// destroyed.
#define ZORV_REGISTER_NUMBER(T) TypeRegistrar<T>(), TypeRegistrar<ENumber<T>>(),
// A namespace-scope object, so its constructor performs the registrations during this unit's
// static initialisation.
struct RegisterValueTypes {
    RegisterValueTypes() {
        // Registration order does not matter, since parents are linked later by resolveHierarchy.
        TypeRegistrar<Object>();
        ZORV_FOR_EACH_NUMBER_TYPE(ZORV_REGISTER_NUMBER)
        TypeRegistrar<std::string>(), TypeRegistrar<std::wstring>(), TypeRegistrar<EStr<char>>(),
            TypeRegistrar<EStr<wchar_t>>();
    }
} registerValueTypes;
} // namespace

} // namespace zorv
