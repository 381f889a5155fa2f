// Registers T's descriptor with the registry when constructed; one static
// registrar per class, in the class's source unit.
#pragma once

#include <typeinfo>

#include "zorvmeta/typeDesc.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

template <class T>
class TypeRegistrar {
public:
    TypeRegistrar() { TypeManager::registerType(&TypeDesc<T>::getType(), &typeid(T)); }
};

} // namespace zorv
