// The base of enhanced values: attribute values that know whether they are
// null and whether they changed since they were last written, and lend a
// database driver a buffer to bind them through.
//
// Null and dirty:
// - a default value is null and clean; a value built from a raw value, a
//   copy or a clone is clean;
// - any change of the null flag marks the value dirty, and so does any
//   change of its raw value;
// - a value filled from a row (`updateFromExternalized`) is not null, even
//   when the raw value equals the current one; a NULL column reaches the
//   value as `setNull(true)`.
// Values of different types never compare; a null value orders before every
// non-null value, two null values are equal, so `compare` agrees with
// `toString` ("null").
//
// Buffer protocol (for drivers): `externalizeCopy(n)` returns a buffer that
// holds the current value; `externalizeEmptyBuffer(n)` one that can receive
// a value, taken over by `updateFromExternalized`. `getBufferSize` is the
// buffer's size in bytes and `getInnerType` the plain type held in it. A
// buffer stays valid until the next externalize call on the value or its
// destruction.
//
// Threads: none. A value belongs to one object, guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "zorvmeta/object.h"

namespace zorv {

class EnhancedTypeBase : public Object {
public:
    EnhancedTypeBase() = default;
    EnhancedTypeBase(const EnhancedTypeBase& other) : Object(), nullFlag(other.nullFlag) {}
    EnhancedTypeBase& operator=(const EnhancedTypeBase&) = delete;
    ~EnhancedTypeBase() override = default;

    bool isDirty() const override { return dirty; }
    void setDirty(bool d) override { dirty = d; }
    void resetDirty() override { setDirty(false); }
    long getMemCost() const override;

    virtual void setNull(bool n);
    virtual bool isNull() const { return nullFlag; }
    virtual void resetNull() { setNull(false); }

    virtual void* externalizeCopy(unsigned int maxLength) = 0;
    virtual void* externalizeEmptyBuffer(unsigned int maxLength) = 0;
    virtual void updateFromExternalized() = 0;
    virtual unsigned int getBufferSize() const = 0;
    virtual const Type& getInnerType() const = 0;

    // A hash that agrees with `compare`: values that compare equal hash
    // alike. Computed from the raw value, never from its text. The default
    // (for enhanced types of an application) hashes `toString`.
    virtual size_t hashValue() const;
    // Whether the value is a floating NaN, which compares equal to every
    // number and so can neither be a key nor be stored unchanged.
    virtual bool holdsNaN() const { return false; }
    // Whether the value is a text holding a NUL character: the buffer a
    // driver reads a text from ends at its first NUL, so such a value would
    // reach the database cut short there.
    virtual bool holdsNul() const { return false; }

    // Order keys, for keys that are compared many times (an identity in an
    // ordered cache index): appends to `key` bytes that, among values of
    // this very class, order byte-wise (unsigned, a prefix first) as
    // `compare` orders the values, and are equal exactly when the values
    // are equal; returns the class's tag (1..255, one per class). Returns 0
    // and appends nothing when the value has no such bytes (the default; a
    // class derived from a built-in value, which may order otherwise; a NaN).
    virtual unsigned char appendOrderKey(std::string& key) const;
    // Order-key bytes of a plain value: eight bytes, most significant first.
    static void appendOrderedBits(std::string& key, std::uint64_t bits);
    // Order-key bytes of a text: its bytes with NUL escaped, then a
    // terminator below every byte, so a text orders before its extensions.
    static void appendOrderedText(std::string& key, const char* text, size_t length);

protected:
    // The hash of every null value.
    static constexpr size_t nullHash = 0x5bd1e995u;

    // Orders null before non-null; 2 when both are non-null and the caller
    // must compare raw values.
    int compareNulls(const EnhancedTypeBase& other) const;
    // Throws ZorvIncorrectUsageException "<prefix><other's qualified name>"
    // unless other has this value's very type.
    void requireSameType(const Object& other, const char* prefix) const;
    // other as the class V of self, refused as requireSameType does. Values
    // of one C++ class (the common case: identities comparing their keys in
    // a cache index) are told by their type_info alone, without the virtual
    // type lookups and the dynamic_cast of the general check.
    template <class V>
    static const V& sameTypeAs(const V& self, const Object& other, const char* prefix) {
        if (typeid(other) == typeid(self)) return static_cast<const V&>(other);
        self.requireSameType(other, prefix);
        return dynamic_cast<const V&>(other);
    }

    bool nullFlag = true;
};

} // namespace zorv
