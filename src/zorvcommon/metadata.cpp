/*
 * Reads a tagged Metadata value: its text for any kind, the string member behind a type check, and
 * equality between two values.
 */
#include "zorvcommon/metadata.h"

#include <sstream>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

std::string Metadata::getStringValue() const {
    if (type == INT) ZORV_LOG_THROW(ZorvIncorrectUsageException("Wrong type of metadata"));
    return stringValue;
}

std::string Metadata::toString() const {
    switch (type) {
    case INT: return std::to_string(intValue);
    case STRING: return stringValue;
    case BOOL: return boolValue ? "true" : "false";
    case POINTER: {
        std::ostringstream s;
        // The pointer's value as the stream writes addresses, which is usually hexadecimal;
        // nothing is read through it.
        s << pointerValue;
        return s.str();
    }
    case NOTHING: return std::string();
    }
    return std::string();
}

bool Metadata::operator==(const Metadata& o) const {
    if (type != o.type) return false;
    // Only the member matching the shared type is compared, so members left over from earlier
    // kinds never make two equal values differ.
    switch (type) {
    case INT: return intValue == o.intValue;
    case STRING: return stringValue == o.stringValue;
    case BOOL: return boolValue == o.boolValue;
    case POINTER: return pointerValue == o.pointerValue;
    case NOTHING: return true;
    }
    return false;
}

} // namespace zorv
