// The exception family of the library.
//
// Every failure is reported by throwing one of these by value; callers catch
// by reference. ZorvException carries one message, returned by what(). The six
// subclasses add no data: they only tell the kind of failure apart. Copying a
// ZorvException from a subclass object yields a plain ZorvException (slicing):
// code that passes a failure on rethrows it (`throw;`) so the caller sees the
// kind it was thrown as.
//
// Thread-safety: values; no shared state.
#pragma once

#include <exception>
#include <string>

namespace zorv {

class ZorvException : public std::exception {
public:
    explicit ZorvException(const std::string& message);
    ZorvException(const ZorvException& other);
    ZorvException& operator=(const ZorvException& other);
    ~ZorvException() override;

    const char* what() const noexcept override;
    const std::string& getMessage() const noexcept { return message; }

private:
    std::string message;
};

// Something looked up is absent (a key, a type, a row, a cache entry).
class ZorvNotFoundException : public ZorvException {
public:
    explicit ZorvNotFoundException(const std::string& message);
    ~ZorvNotFoundException() override;
};

// An identity is already present.
class ZorvDuplicateKeyException : public ZorvException {
public:
    explicit ZorvDuplicateKeyException(const std::string& message = std::string());
    ~ZorvDuplicateKeyException() override;
};

// An operation is used in a way its contract forbids.
class ZorvIncorrectUsageException : public ZorvException {
public:
    explicit ZorvIncorrectUsageException(const std::string& message = std::string());
    ~ZorvIncorrectUsageException() override;
};

// An object's state forbids the operation.
class ZorvInvalidStateException : public ZorvException {
public:
    explicit ZorvInvalidStateException(const std::string& message);
    ~ZorvInvalidStateException() override;
};

// A configuration or operation the library refuses.
class ZorvNotSupportedException : public ZorvException {
public:
    explicit ZorvNotSupportedException(const std::string& message = std::string());
    ~ZorvNotSupportedException() override;
};

// A metadata value is missing or wrong. The place is a qualified type name,
// optionally followed by "." and an attribute name. what() reads
// "<message> (metadata '<key>' at <place>)".
class ZorvMetadataException : public ZorvException {
public:
    ZorvMetadataException(const std::string& key, const std::string& place, const std::string& message);
    ~ZorvMetadataException() override;

    const std::string& getKey() const noexcept { return key; }
    const std::string& getPlace() const noexcept { return place; }

private:
    std::string key;
    std::string place;
};

// For a handler that passes a failure on with what it was about: throws a
// new exception of the same class as the one being handled, whose message is
// context + ": " + its message (so a duplicate key stays a
// ZorvDuplicateKeyException). A ZorvMetadataException (its message names its
// place already), a class derived from the family outside this header, and
// exceptions outside the family pass on unchanged.
// Called outside a handler, it ends the process (std::terminate).
[[noreturn]] void rethrowWithContext(const std::string& context);

} // namespace zorv
