/*
 * Defines the out-of-line members of the exception family and rethrowWithContext. That function
 * rebuilds the exception being handled with a prefixed message and picks the class to throw from
 * the exception's exact dynamic type.
 */
#include "zorvcommon/exceptionBase.h"

#include <typeinfo>

namespace zorv {

ZorvException::ZorvException(const std::string& message) : message(message) {}
// The copy keeps the message, and that message is all the subclasses rely on.
ZorvException::ZorvException(const ZorvException& other) : std::exception(other), message(other.message) {}
ZorvException& ZorvException::operator=(const ZorvException& other) {
    std::exception::operator=(other);
    message = other.message;
    return *this;
}
ZorvException::~ZorvException() = default;
// The pointer stays valid only while this exception lives and its message is not reassigned.
const char* ZorvException::what() const noexcept { return message.c_str(); }

ZorvNotFoundException::ZorvNotFoundException(const std::string& m) : ZorvException(m) {}
ZorvNotFoundException::~ZorvNotFoundException() = default;
ZorvDuplicateKeyException::ZorvDuplicateKeyException(const std::string& m) : ZorvException(m) {}
ZorvDuplicateKeyException::~ZorvDuplicateKeyException() = default;
ZorvIncorrectUsageException::ZorvIncorrectUsageException(const std::string& m) : ZorvException(m) {}
ZorvIncorrectUsageException::~ZorvIncorrectUsageException() = default;
ZorvInvalidStateException::ZorvInvalidStateException(const std::string& m) : ZorvException(m) {}
ZorvInvalidStateException::~ZorvInvalidStateException() = default;
ZorvNotSupportedException::ZorvNotSupportedException(const std::string& m) : ZorvException(m) {}
ZorvNotSupportedException::~ZorvNotSupportedException() = default;

ZorvMetadataException::ZorvMetadataException(const std::string& key, const std::string& place,
                                             const std::string& message)
    : ZorvException(message + " (metadata '" + key + "' at " + place + ")"), key(key), place(place) {}
ZorvMetadataException::~ZorvMetadataException() = default;

void rethrowWithContext(const std::string& context) {
    try {
        // Rethrowing the current exception is the only way to inspect it here; exceptions outside
        // ZorvException are not caught and propagate unchanged.
        throw;
    } catch (const ZorvException& e) {
        // By the exact class: a copy of a base class would slice.
        const std::type_info& type = typeid(e);
        // For example, context "loading Order" and message "row missing" give "loading Order: row
        // missing".
        const std::string message = context + ": " + e.getMessage();
        if (type == typeid(ZorvException)) throw ZorvException(message);
        if (type == typeid(ZorvNotFoundException)) throw ZorvNotFoundException(message);
        if (type == typeid(ZorvDuplicateKeyException)) throw ZorvDuplicateKeyException(message);
        if (type == typeid(ZorvIncorrectUsageException)) throw ZorvIncorrectUsageException(message);
        if (type == typeid(ZorvInvalidStateException)) throw ZorvInvalidStateException(message);
        if (type == typeid(ZorvNotSupportedException)) throw ZorvNotSupportedException(message);
        throw; // a metadata failure, or a class of its own: unchanged
    }
}

} // namespace zorv
