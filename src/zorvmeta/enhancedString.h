// EStr<T>: an enhanced string of char (EString) or wchar_t (see
// enhancedTypeBase.h for null, dirty and the buffer protocol).
//
// Assigning a string always marks the value dirty and not null. The driver
// buffer is allocated anew by each externalize call and owned by the value.
// A value longer than the length a driver asks for is refused
// (ZorvIncorrectUsageException), never cut. `toString` of a wide string is
// its UTF-8 text, with U+FFFD for a value that is no character.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace meta {
// The UTF-8 form of wide text, as it goes to a database. A value that is no
// Unicode character (a surrogate, or beyond U+10FFFF) has none: it is
// refused (ZorvIncorrectUsageException naming it), never written as bytes
// no reader takes back for the same text.
std::string toUtf8(const std::wstring& w);
// The same for a message or a log line: such a value shows as U+FFFD, so
// building the text never fails.
std::string toUtf8ForDisplay(const std::wstring& w);
// Reads the character of UTF-8 text that starts at p (before end) into c
// and moves p past it. A byte that starts no whole sequence is read alone,
// as one character, and false is returned.
inline bool nextUtf8(const unsigned char*& p, const unsigned char* end, unsigned long& c) {
    c = *p++;
    const int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (more == 0) return true;
    if (more < 0 || end - p < more) return false;
    c &= 0x3Fu >> more;
    for (int i = 0; i < more; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
        c = (c << 6) | (p[i] & 0x3F);
    }
    p += more;
    return true;
}
// The characters of UTF-8 text, as a database counts a VARCHAR's length; a
// byte that starts no whole sequence counts as one.
size_t utf8Length(const char* s, size_t n);
// Refuses (throwTooLong) text longer than maxLength characters: UTF-8 text
// counted as utf8Length, which is asked only when it has more bytes than
// that.
void checkLength(const char* utf8, size_t n, size_t maxLength);
void checkLength(const std::wstring& w, size_t maxLength);
// ZorvIncorrectUsageException: a string of `length` characters is longer
// than maxLength.
[[noreturn]] void throwTooLong(size_t length, size_t maxLength);
} // namespace meta

template <class T>
class EStr : public EnhancedTypeBase {
public:
    using String = std::basic_string<T>;

    EStr() = default;
    EStr(const String& v) : value(v) { nullFlag = false; } // NOLINT(implicit)
    EStr(const T* v) : value(v) { nullFlag = false; }      // NOLINT(implicit)
    EStr(const EStr& other) : EnhancedTypeBase(other), value(other.value) {}
    ~EStr() override = default;

    Object* clone() const override { return new EStr(*this); }

    EStr& operator=(const String& v) {
        value = v;
        setDirty(true);
        resetNull();
        return *this;
    }
    EStr& operator=(const T* v) { return *this = String(v); }
    // Takes over other's null flag and text; dirty when either changed.
    EStr& operator=(const EStr& other) {
        if (this == &other) return *this;
        setNull(other.isNull());
        if (value != other.value) {
            value = other.value;
            setDirty(true);
        }
        return *this;
    }
    operator String() const { return value; } // NOLINT(implicit)
    EStr operator+(const EStr& o) const { return EStr(value + o.value); }
    EStr operator+(const T* o) const { return EStr(value + o); }
    int operator==(const EStr& o) const { return compare(o) == 0; }
    int operator!=(const EStr& o) const { return compare(o) != 0; }

    const String& get() const { return value; }

    // What a driver read, set without the buffer: the same as filling
    // externalizeEmptyBuffer and calling updateFromExternalized (the text up
    // to its first NUL character, dirty, not null), minus an allocation per
    // value read.
    void assignFromDriver(const T* chars, size_t length) {
        assignText(chars, length);
        setDirty(true);
        resetNull();
    }
    // The same for an object of exactly this class, whose flags no derived
    // class watches: set without the virtual calls (as ENumber's).
    void assignFromDriverExact(const T* chars, size_t length) {
        assignText(chars, length);
        EnhancedTypeBase::setDirty(true);
        nullFlag = false;
    }
    // assignFromDriverExact for a value being loaded: left clean, as a
    // reset after it leaves it.
    void loadFromDriverExact(const T* chars, size_t length) {
        assignText(chars, length);
        EnhancedTypeBase::setDirty(false);
        nullFlag = false;
    }

    std::string toString() const override {
        if (isNull()) return "null";
        if constexpr (std::is_same<T, char>::value)
            return value;
        else
            return meta::toUtf8ForDisplay(value);
    }

    size_t hashValue() const override {
        return isNull() ? nullHash : std::hash<String>()(value);
    }
    bool holdsNul() const override { return !isNull() && value.find(T()) != String::npos; }

    int compare(const Object& other) const override {
        const EStr& o = sameTypeAs(*this, other, "Can't compare EString with type ");
        int n = compareNulls(o);
        if (n != 2) return n;
        int c = value.compare(o.value);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    unsigned char appendOrderKey(std::string& key) const override {
        // Wide strings have none; a derived class may order otherwise.
        if constexpr (std::is_same<T, char>::value) {
            if (typeid(*this) != typeid(EStr)) return 0;
            if (isNull()) {
                key += '\0';
            } else {
                key += '\1';
                appendOrderedText(key, value.data(), value.size());
            }
            return 20;
        } else {
            (void)key;
            return 0;
        }
    }

    long getMemCost() const override { return static_cast<long>(sizeof(*this) + value.capacity() * sizeof(T)); }

    const Type& getType() const override { return TypeDesc<EStr<T>>::getType(); }
    const Type& getTypeInternal() const override { return TypeDesc<EStr<T>>::getType(); }
    virtual const Type& getTypeDesc() const { return TypeDesc<EStr<T>>::getType(); }
    const Type& getInnerType() const override { return TypeDesc<String>::getType(); }

    void* externalizeCopy(unsigned int maxLength) override {
        if (value.size() > maxLength) meta::throwTooLong(value.size(), maxLength);
        allocate(maxLength);
        value.copy(copy.get(), value.size());
        copy[value.size()] = T();
        return copy.get();
    }
    void* externalizeEmptyBuffer(unsigned int maxLength) override {
        allocate(maxLength);
        copy[0] = T();
        return copy.get();
    }
    unsigned int getBufferSize() const override {
        return copy ? static_cast<unsigned int>((bufferLen + 1) * sizeof(T)) : 0;
    }
    void updateFromExternalized() override {
        value.assign(copy.get());
        setDirty(true);
        resetNull();
    }

    String value;

private:
    // The length of a text's first `length` characters up to the first NUL.
    // The traits' find is memchr for char: a long text is scanned at memory
    // speed. Most column texts are a few bytes, where the call's set-up costs
    // more than the scan: a char text of 4 to 16 bytes is tested as two
    // overlapping words, which have a zero byte exactly when the text has a
    // NUL (then found by the call).
    static size_t textLength(const T* chars, size_t length) {
        if constexpr (std::is_same<T, char>::value) {
            if (length >= 8 && length <= 16) {
                std::uint64_t head, tail;
                std::memcpy(&head, chars, 8);
                std::memcpy(&tail, chars + length - 8, 8);
                if (!hasZeroByte(head) && !hasZeroByte(tail)) return length;
            } else if (length >= 4 && length < 8) {
                std::uint32_t head, tail;
                std::memcpy(&head, chars, 4);
                std::memcpy(&tail, chars + length - 4, 4);
                if (!hasZeroByte(head) && !hasZeroByte(tail)) return length;
            }
        }
        const T* nul = std::char_traits<T>::find(chars, length, T());
        return nul != nullptr ? static_cast<size_t>(nul - chars) : length;
    }
    template <typename Word> static bool hasZeroByte(Word w) {
        constexpr Word ones = static_cast<Word>(~Word(0)) / 0xff; // 0x0101...
        return ((w - ones) & ~w & (ones << 7)) != 0;
    }

    // The text up to its first NUL.
    void assignText(const T* chars, size_t length) {
        const size_t n = textLength(chars, length);
        // A fresh object's value is empty: an append skips assign's checks
        // for a text that overlaps its own.
        if (value.empty())
            value.append(chars, n);
        else
            value.assign(chars, n);
    }

    void allocate(unsigned int maxLength) {
        copy.reset(new T[maxLength + 1]);
        bufferLen = maxLength;
    }

    std::unique_ptr<T[]> copy; // the driver buffer, bufferLen + 1 characters
    unsigned int bufferLen = 0;
};

using EString = EStr<char>;
using EWString = EStr<wchar_t>;

extern template class EStr<char>;
extern template class EStr<wchar_t>;

} // namespace zorv
