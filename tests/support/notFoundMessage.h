// What a call that must find no object says, for tables of cases that
// compare messages: the message of the ZorvNotFoundException it raised, or,
// in angle brackets, what happened instead (another ZorvException, with its
// message; nothing thrown).
#pragma once

#include <functional>
#include <string>

#include "zorvcommon/exceptionBase.h"

namespace zorvtest {

inline std::string notFoundMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const zorv::ZorvNotFoundException& e) {
        return e.what();
    } catch (const zorv::ZorvException& e) {
        return std::string("<another ZorvException> ") + e.what();
    }
    return "<no ZorvNotFoundException>";
}

} // namespace zorvtest
