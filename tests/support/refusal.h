// What a call refused, as one text a table of cases compares: the exact
// class of the exception it raised and its message, "<class>: <message>"
// (a subclass never passes for its base), or "" when it raised none.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "zorvcommon/exceptionBase.h"

namespace zorvtest {

// The exception's own class by name: the family's members plainly, any
// other by its mangled name.
inline std::string kindOf(const std::exception& e) {
    const std::type_info& t = typeid(e);
    if (t == typeid(zorv::ZorvException)) return "ZorvException";
    if (t == typeid(zorv::ZorvNotFoundException)) return "ZorvNotFoundException";
    if (t == typeid(zorv::ZorvDuplicateKeyException)) return "ZorvDuplicateKeyException";
    if (t == typeid(zorv::ZorvIncorrectUsageException)) return "ZorvIncorrectUsageException";
    if (t == typeid(zorv::ZorvInvalidStateException)) return "ZorvInvalidStateException";
    if (t == typeid(zorv::ZorvNotSupportedException)) return "ZorvNotSupportedException";
    if (t == typeid(zorv::ZorvMetadataException)) return "ZorvMetadataException";
    return t.name();
}

template <class F>
std::string refusalOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return kindOf(e) + ": " + e.what();
    }
    return "";
}

} // namespace zorvtest
