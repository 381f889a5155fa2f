// Access to the one descriptor of a class or value type.
//
// `TypeDesc<T>::getType()` returns the descriptor of T. It is declared here
// for every T and defined exactly once: in the library for the value types
// and the library's own classes, and by META_REGISTER_TYPE (metaSupport.h) in
// the source unit of an application class. Any unit may therefore ask for a
// descriptor without seeing how it is built. Each definition builds its
// descriptor on first use (a function-local static, safe when several
// threads ask first at once), so descriptors are usable from static
// initialisers of other units.
#pragma once

namespace zorv {

class Type;

template <class T>
class TypeDesc {
public:
    static const Type& getType();
};

} // namespace zorv
