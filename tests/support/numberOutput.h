// One number output of a test's choice bound to a cursor ("long", "ulong",
// "int", "double" or "float", at position 1), and what each fetch left in it as text, or the
// class and message of the exception it raised ("<class>: <message>", see
// refusal.h): the drivers' tests compare how a stored value reads into a
// number.
#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvdb/cursor.h"
#include "zorvmeta/typeDesc.h"
#include "support/refusal.h"

namespace zorvtest {

class NumberOutput {
public:
    explicit NumberOutput(std::string type) : type(std::move(type)) {}

    void bind(zorv::Cursor& c) {
        const zorv::MetadataHolder& none = zorv::MetadataHolder::emptyMeta;
        if (type == "long") c.addOutParam(1, &l, zorv::TypeDesc<long>::getType(), none);
        if (type == "ulong") c.addOutParam(1, &u, zorv::TypeDesc<unsigned long>::getType(), none);
        if (type == "int") c.addOutParam(1, &n, zorv::TypeDesc<int>::getType(), none);
        if (type == "double") c.addOutParam(1, &d, zorv::TypeDesc<double>::getType(), none);
        if (type == "float") c.addOutParam(1, &f, zorv::TypeDesc<float>::getType(), none);
    }

    // Fetches the next row (the previous one when `forward` is false).
    std::string fetch(zorv::Cursor& c, bool forward = true) {
        bool found = false;
        const std::string refused = refusalOf([&] { found = forward ? c.fetchNext() : c.fetchPrev(); });
        if (!refused.empty()) return refused;
        if (!found) return "<no row>";
        std::ostringstream shown;
        if (type == "long") shown << l;
        if (type == "ulong") shown << u;
        if (type == "int") shown << n;
        if (type == "double") shown << d;
        if (type == "float") shown << f;
        return shown.str();
    }

private:
    const std::string type;
    long l = -1;
    unsigned long u = 1;
    int n = -1;
    double d = -1;
    float f = -1;
};

// Whether a fetch's text is `expected`: a value exactly; a refusal
// ("<class>: <message>") when it starts with the expected class and message.
inline bool readsAs(const std::string& got, const std::string& expected) {
    return expected.rfind("Zorv", 0) == 0 ? got.rfind(expected, 0) == 0 : got == expected;
}

} // namespace zorvtest
