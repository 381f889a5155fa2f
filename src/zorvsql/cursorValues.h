// Value conversions every SQL driver's cursor needs, whatever its client
// library: which plain data types a column can hold, string length limits
// from "db.type.length", enhanced-value buffers and UTF-8.
//
// Stateless and thread-safe.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "zorvmeta/type.h"
#include "zorvmeta/typeDesc.h"

namespace zorv {

class EnhancedTypeBase;
class MetadataHolder;

class CursorValues {
public:
    // Calls f with a value of the plain number type `dataType` names; false
    // for any other type.
    template <class F>
    static bool withNumberType(Type::DataTypeEnum dataType, F&& f) {
        switch (dataType) {
        case Type::ZORV_TYPE_BOOL: f(bool()); return true;
        case Type::ZORV_TYPE_CHAR: f(char()); return true;
        case Type::ZORV_TYPE_UCHAR: f(static_cast<unsigned char>(0)); return true;
        case Type::ZORV_TYPE_SCHAR: f(static_cast<signed char>(0)); return true;
        case Type::ZORV_TYPE_SHORT: f(short()); return true;
        case Type::ZORV_TYPE_USHORT: f(static_cast<unsigned short>(0)); return true;
        case Type::ZORV_TYPE_INT: f(int()); return true;
        case Type::ZORV_TYPE_UINT: f(0u); return true;
        case Type::ZORV_TYPE_LONG: f(0L); return true;
        case Type::ZORV_TYPE_ULONG: f(0UL); return true;
        case Type::ZORV_TYPE_FLOAT: f(0.0f); return true;
        case Type::ZORV_TYPE_DOUBLE: f(0.0); return true;
        case Type::ZORV_TYPE_LONGDOUBLE: f(0.0L); return true;
        case Type::ZORV_TYPE_WCHART: f(wchar_t()); return true;
        default: return false;
        }
    }

    // The double a floating-point input goes to the database as. A long
    // double past the double range has none (it would be stored as an
    // infinity): ZorvIncorrectUsageException, as for a NaN.
    template <class T>
    static double inputReal(T v, int position, const std::string& statement) {
        const auto d = static_cast<double>(v);
        if (std::isinf(d) && !std::isinf(v)) refuseInputRange(position, statement);
        return d;
    }
    [[noreturn]] static void refuseInputRange(int position, const std::string& statement);

    static bool isString(Type::DataTypeEnum dataType) {
        return dataType == Type::ZORV_TYPE_STRING || dataType == Type::ZORV_TYPE_WSTRING;
    }

    // Whether a 64-bit integer fits T.
    template <class T>
    static bool fitsInteger(std::int64_t v) {
        if constexpr (std::is_unsigned<T>::value)
            return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
        else
            return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    }

    // Whether a real is a whole number within 64 bits, then in `i`: no
    // fraction, NaN or value past the range is cut or saturated into one.
    static bool wholeInteger(double d, std::int64_t& i) {
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
        i = static_cast<std::int64_t>(d);
        return true;
    }

    // ZorvNotSupportedException: a value of `dataType` cannot be bound.
    [[noreturn]] static void refuseDataType(const char* what, int position, Type::DataTypeEnum dataType,
                                            const std::string& statement);
    // Whether a double fits the floating-point output T: NaN and the
    // infinities are values of every such type, and a finite value is kept
    // when it rounds to T's largest at most (a smaller one rounds towards 0,
    // which is rounding); past that T would hold an infinity in its place.
    template <class T>
    static bool fitsReal(double d) {
        using L = std::numeric_limits<T>;
        if constexpr (L::max_exponent >= std::numeric_limits<double>::max_exponent) {
            (void)d;
            return true;
        } else {
            // Half a unit past T's largest: from there on a value rounds up.
            const double overflow = std::ldexp(1.0, L::max_exponent) - std::ldexp(1.0, L::max_exponent - L::digits - 1);
            return !(std::fabs(d) >= overflow) || std::isinf(d);
        }
    }

    // The refusals of a value already stored that its output cannot take.
    // Bad data rather than a misuse of a call: a plain ZorvException, as
    // for any other failure of the database, naming the column and, when
    // the output was bound with an attribute as its metadata, the class and
    // the attribute ("<class>.<attribute>: ..."); never the value.
    //
    // A number past the range of the output's type `typeName` (300 into
    // unsigned char, 1e300 into float).
    [[noreturn]] static void refuseOutOfRange(int column, const std::string& typeName, const std::string& statement,
                                              const MetadataHolder* meta = nullptr);
    // A stored real as the floating-point output T: refused as out of T's
    // range when T would hold an infinity in its place (fitsReal), or when
    // it came from a text past a double's range (`pastDoubleRange`).
    template <class T>
    static T realOutput(double d, bool pastDoubleRange, int column, const std::string& statement,
                        const MetadataHolder* meta) {
        if (pastDoubleRange || !fitsReal<T>(d))
            refuseOutOfRange(column, TypeDesc<T>::getType().getName(), statement, meta);
        return static_cast<T>(d);
    }
    // No number the output can take: a text that is not wholly a decimal
    // number, a blob, a fraction or a real past the 64-bit range into an
    // integer output.
    [[noreturn]] static void refuseUnreadable(int column, const std::string& statement,
                                              const MetadataHolder* meta = nullptr);
    // What a stored text holds as a number, read whole: a decimal integer
    // within 64 bits (INTEGER, in `integer`), else a decimal floating-point
    // number (REAL, in `real`), or one past the range of a double
    // (TOO_LARGE); NONE for an empty text or one holding anything else. A
    // floating-point one that is a whole number within 64 bits ("2.0",
    // "1e3") is WHOLE: its double in `real`, its exact value in `integer`;
    // a REAL one is therefore no integer, whatever its double.
    // Decimal only, as the databases read a text as a number: no "nan",
    // "inf" or hexadecimal, which a C library would read but a database
    // reads as 0 or refuses. Leading white space is allowed.
    enum class TextNumber { INTEGER, REAL, WHOLE, NONE, TOO_LARGE };
    static TextNumber readTextNumber(const char* text, size_t length, std::int64_t& integer, double& real);
    // A real as the databases write one, whatever the process's locale (a
    // decimal comma is no number to them): the shortest text of 15 to 17
    // significant digits that reads back as the same double.
    static std::string realText(double d);
    // strtod in the databases' form alike, whatever the process's locale.
    static double readReal(const char* text, char** end);
    // strtof alike: a single-precision column's text read as the float it
    // stands for (through a double it may round otherwise).
    static float readFloat(const char* text, char** end);
    // Refuses (refuseDataType) a type that is neither a number nor a string.
    static void requireBindable(const char* what, int position, Type::DataTypeEnum dataType,
                                const std::string& statement);

    // The holder's INT "db.type.length", or -1 when it has none.
    static long lengthLimit(const MetadataHolder& meta);
    // Refuses a string longer than the holder's length limit, in characters
    // as the database counts them (meta::checkLength).
    static void checkLength(const char* utf8, size_t n, const MetadataHolder& meta);
    static void checkLength(const std::wstring& w, const MetadataHolder& meta);
    // The buffer length to ask an enhanced string for: an EStr's own
    // length, else room for the length limit's characters; numbers need
    // none. The copy is then checked with checkLength.
    static unsigned int bufferLength(EnhancedTypeBase& value, Type::DataTypeEnum dataType,
                                     const MetadataHolder& meta);

    // UTF-8 to wide characters; a malformed sequence becomes U+FFFD.
    static std::wstring fromUtf8(const char* s, size_t n);
    // Sets an enhanced string to `length` characters as read: a plain EStr
    // directly, any other through its buffer (filled, then taken over).
    static void fillEnhanced(EnhancedTypeBase& value, const char* chars, size_t length);
    static void fillEnhanced(EnhancedTypeBase& value, const wchar_t* chars, size_t length);
};

} // namespace zorv
