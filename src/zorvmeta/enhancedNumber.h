// ENumber<T>: an enhanced number (see enhancedTypeBase.h for null, dirty and
// the buffer protocol). The driver buffer is the member `copy`, so binding a
// number allocates nothing and always lends the same address.
//
// Provided for bool, char, signed char, unsigned char, short, unsigned
// short, int, unsigned int, long, unsigned long, float, double, long double
// and wchar_t. `toString` prints chars as the character itself, wchar_t as
// its code, bool as 1 or 0, floating values with six significant digits.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"

namespace zorv {

template <class T>
class ENumber : public EnhancedTypeBase {
public:
    ENumber() : value(), copy() {}
    ENumber(T v) : value(v), copy() { nullFlag = false; } // NOLINT(implicit): numbers read as numbers
    ENumber(const ENumber& other) : EnhancedTypeBase(other), value(other.value), copy() {}
    ~ENumber() override = default;

    Object* clone() const override { return new ENumber(*this); }

    // Null onto null changes nothing; otherwise takes other's null flag and,
    // when not null, its raw value; dirty when either changed.
    ENumber& operator=(const ENumber& other) {
        if (this == &other || (isNull() && other.isNull())) return *this;
        setNull(other.isNull());
        if (!isNull()) updateValue(other.value);
        return *this;
    }
    ENumber& operator=(T v) {
        resetNull();
        updateValue(v);
        return *this;
    }
    operator T() const { return value; } // NOLINT(implicit)
    ENumber& operator++() { return *this = static_cast<T>(value + 1); }
    ENumber operator++(int) { ENumber old(*this); ++*this; return old; }
    ENumber& operator--() { return *this = static_cast<T>(value - 1); }
    ENumber operator--(int) { ENumber old(*this); --*this; return old; }
    ENumber& operator+=(T v) { return *this = static_cast<T>(value + v); }
    ENumber& operator-=(T v) { return *this = static_cast<T>(value - v); }
    ENumber& operator*=(T v) { return *this = static_cast<T>(value * v); }
    ENumber& operator/=(T v) { return *this = static_cast<T>(value / v); }

    T get() const { return value; }

    std::string toString() const override {
        if (isNull()) return "null";
        std::ostringstream s;
        if constexpr (std::is_same<T, wchar_t>::value)
            s << static_cast<long>(value);
        else
            s << value;
        return s.str();
    }

    int compare(const Object& other) const override {
        const ENumber& o = sameTypeAs(*this, other, "Can't compare ENumber with type ");
        int n = compareNulls(o);
        if (n != 2) return n;
        if (value < o.value) return -1;
        if (o.value < value) return 1;
        return 0;
    }

    size_t hashValue() const override {
        if (isNull()) return nullHash;
        if constexpr (std::is_floating_point<T>::value) {
            // -0.0 equals 0.0 and must hash alike.
            return std::hash<T>()(value == T() ? T() : value);
        } else {
            return std::hash<T>()(value);
        }
    }
    bool holdsNaN() const override {
        if constexpr (std::is_floating_point<T>::value)
            return !isNull() && value != value;
        else
            return false;
    }

    unsigned char appendOrderKey(std::string& key) const override {
        // A derived class may order otherwise; a long double is wider than
        // the 64 bits encoded.
        if (std::is_same<T, long double>::value || typeid(*this) != typeid(ENumber)) return 0;
        if (isNull()) {
            key += '\0';
            return orderTag();
        }
        std::uint64_t bits;
        if constexpr (std::is_floating_point<T>::value) {
            if (value != value) return 0;
            const double d = value == T() ? 0.0 : static_cast<double>(value); // -0.0 equals 0.0
            std::memcpy(&bits, &d, sizeof bits);
            // Negative values reversed below the positive ones.
            bits = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t(1) << 63);
        } else if constexpr (std::is_signed<T>::value) {
            bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ (std::uint64_t(1) << 63);
        } else {
            bits = static_cast<std::uint64_t>(value);
        }
        key += '\1';
        appendOrderedBits(key, bits);
        return orderTag();
    }

    const Type& getType() const override { return TypeDesc<ENumber<T>>::getType(); }
    const Type& getTypeInternal() const override { return TypeDesc<ENumber<T>>::getType(); }
    virtual const Type& getTypeDesc() const { return TypeDesc<ENumber<T>>::getType(); }
    const Type& getInnerType() const override { return TypeDesc<T>::getType(); }

    void* externalizeCopy(unsigned int) override {
        copy = value;
        return &copy;
    }
    void* externalizeEmptyBuffer(unsigned int) override { return &copy; }
    // What a driver read, taken exactly as filling the buffer and
    // updateFromExternalized take it (not null; dirty when the null flag or
    // the raw value changed), without the buffer and the virtual calls. For
    // an object of exactly this class: a derived class may take a value
    // otherwise, so drivers ask for it through the buffer protocol.
    void assignFromDriver(T v) {
        const bool same = v == value; // a NaN differs from everything
        if (nullFlag || !same) EnhancedTypeBase::setDirty(true);
        nullFlag = false;
        if (!same) value = v;
    }
    // The same for a value being loaded: left clean, as assignFromDriver
    // followed by resetDirty leaves it (a loaded value is no change).
    void loadFromDriver(T v) {
        value = v;
        nullFlag = false;
        EnhancedTypeBase::setDirty(false);
    }
    unsigned int getBufferSize() const override { return sizeof(T); }
    // A filled buffer is a value from a row: never null afterwards.
    void updateFromExternalized() override {
        resetNull();
        updateValue(copy);
    }

    T value;
    T copy; // the driver buffer

private:
    // Each number class's own order-key tag (EStr<char> takes 20).
    static constexpr unsigned char orderTag() {
        using L = std::tuple<bool, char, signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                             unsigned long, float, double, long double, wchar_t>;
        return indexIn<L>(std::make_index_sequence<std::tuple_size<L>::value>()) + 1;
    }
    template <class L, size_t... I>
    static constexpr unsigned char indexIn(std::index_sequence<I...>) {
        unsigned char found = 0;
        ((found = std::is_same<T, typename std::tuple_element<I, L>::type>::value ? static_cast<unsigned char>(I)
                                                                                  : found),
         ...);
        return found;
    }

    // Stores v when it differs from the raw value (a NaN differs from
    // everything) and marks the value dirty and not null.
    bool updateValue(T v) {
        if (v == value) return false;
        resetNull();
        value = v;
        setDirty(true);
        return true;
    }
};

using EULong = ENumber<unsigned long>;

#define ZORV_FOR_EACH_NUMBER_TYPE(X)                                                                     \
    X(bool) X(char) X(signed char) X(unsigned char) X(short) X(unsigned short) X(int) X(unsigned int)    \
    X(long) X(unsigned long) X(float) X(double) X(long double) X(wchar_t)

#define ZORV_EXTERN_ENUMBER(T) extern template class ENumber<T>;
ZORV_FOR_EACH_NUMBER_TYPE(ZORV_EXTERN_ENUMBER)
#undef ZORV_EXTERN_ENUMBER

} // namespace zorv
