#include "zorvcommon/exceptionBase.h"

namespace zorv {

ZorvException::ZorvException(const std::string& message) : message(message) {}
ZorvException::ZorvException(const ZorvException& other) : std::exception(other), message(other.message) {}
ZorvException& ZorvException::operator=(const ZorvException& other) {
    std::exception::operator=(other);
    message = other.message;
    return *this;
}
ZorvException::~ZorvException() = default;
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

} // namespace zorv
