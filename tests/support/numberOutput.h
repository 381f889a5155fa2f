// One number output of a test's choice bound to a cursor ("long", "int" or
// "double", at position 1), and what each fetch left in it as text, or the
// message of the ZorvException it raised: the drivers' tests compare how a
// stored value reads into a number.
#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvdb/cursor.h"
#include "zorvmeta/typeDesc.h"

namespace zorvtest {

class NumberOutput {
public:
    explicit NumberOutput(std::string type) : type(std::move(type)) {}

    void bind(zorv::Cursor& c) {
        const zorv::MetadataHolder& none = zorv::MetadataHolder::emptyMeta;
        if (type == "long") c.addOutParam(1, &l, zorv::TypeDesc<long>::getType(), none);
        if (type == "int") c.addOutParam(1, &n, zorv::TypeDesc<int>::getType(), none);
        if (type == "double") c.addOutParam(1, &d, zorv::TypeDesc<double>::getType(), none);
    }

    // Fetches the next row (the previous one when `forward` is false).
    std::string fetch(zorv::Cursor& c, bool forward = true) {
        try {
            if (!(forward ? c.fetchNext() : c.fetchPrev())) return "<no row>";
        } catch (const zorv::ZorvException& e) {
            return e.what();
        }
        std::ostringstream shown;
        if (type == "long") shown << l;
        if (type == "int") shown << n;
        if (type == "double") shown << d;
        return shown.str();
    }

private:
    const std::string type;
    long l = -1;
    int n = -1;
    double d = -1;
};

} // namespace zorvtest
