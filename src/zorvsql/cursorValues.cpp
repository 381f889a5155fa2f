#include "zorvsql/cursorValues.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <locale.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/enhancedString.h"

namespace zorv {

namespace {

const std::string lengthKey = "db.type.length";

template <class C>
void fill(EnhancedTypeBase& value, const C* chars, size_t length) {
    // Most often exactly an EStr, known without searching the hierarchy.
    auto* s = typeid(value) == typeid(EStr<C>) ? static_cast<EStr<C>*>(&value) : dynamic_cast<EStr<C>*>(&value);
    if (s != nullptr) {
        s->assignFromDriver(chars, length);
        return;
    }
    C* buffer = static_cast<C*>(value.externalizeEmptyBuffer(static_cast<unsigned int>(length)));
    std::memcpy(buffer, chars, length * sizeof(C));
    buffer[length] = C();
    value.updateFromExternalized();
}

} // namespace

void CursorValues::refuseDataType(const char* what, int position, Type::DataTypeEnum dataType,
                                  const std::string& statement) {
    ZORV_LOG_THROW(ZorvNotSupportedException(std::string(what) + " " + std::to_string(position) +
                                             " has data type " + std::to_string(dataType) +
                                             ", which database columns cannot hold: " + statement));
}

void CursorValues::refuseInputRange(int position, const std::string& statement) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) +
                                               " is past the range of a double, which the database stores: " +
                                               statement));
}

void CursorValues::refuseOutOfRange(int column, const std::string& typeName, const std::string& statement,
                                    const MetadataHolder* meta) {
    const auto* attribute = dynamic_cast<const Attribute*>(meta);
    const std::string place = attribute != nullptr ? attribute->getMetaPlace() + ": column " : "Column ";
    ZORV_LOG_THROW(ZorvException(place + std::to_string(column) + " holds a value out of the range of " + typeName +
                                 ": " + statement));
}

void CursorValues::refuseUnreadable(int column, const std::string& statement, const MetadataHolder* meta) {
    const auto* attribute = dynamic_cast<const Attribute*>(meta);
    const std::string what = attribute != nullptr ? attribute->getMetaPlace() : "Output " + std::to_string(column);
    ZORV_LOG_THROW(ZorvException(what + ": the value stored in column " + std::to_string(column) +
                                 " cannot be read as a number: " + statement));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether s is a decimal number: a sign, digits with at most one point and
// at least one digit, then an exponent (e or E, a sign, digits).
bool isDecimalNumber(const char* s, const char* end) {
    if (s != end && (*s == '+' || *s == '-')) ++s;
    bool digits = false;
    while (s != end && isDigit(*s)) ++s, digits = true;
    if (s != end && *s == '.') {
        ++s;
        while (s != end && isDigit(*s)) ++s, digits = true;
    }
    if (!digits) return false;
    if (s != end && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s != end && (*s == '+' || *s == '-')) ++s;
        if (s == end || !isDigit(*s)) return false;
        while (s != end && isDigit(*s)) ++s;
    }
    return s == end;
}

// Whether the decimal number s (isDecimalNumber) is a whole number within
// 64 bits, then exactly in `integer`: its digits, their trailing zeros
// dropped, scaled by a power of ten no fraction is left by.
bool wholeDecimal(const char* s, const char* end, std::int64_t& integer) {
    const bool negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    std::string digits;
    long scale = 0; // of the last digit kept
    bool point = false;
    for (; s != end && (isDigit(*s) || *s == '.'); ++s) {
        if (*s == '.') {
            point = true;
        } else {
            if (!digits.empty() || *s != '0') digits += *s;
            if (point) --scale;
        }
    }
    if (s != end) { // the exponent, saturated: it only has to tell "far" apart
        ++s;
        const bool down = *s == '-';
        if (*s == '+' || *s == '-') ++s;
        long e = 0;
        for (; s != end; ++s) e = std::min(e * 10 + (*s - '0'), 100000L);
        scale += down ? -e : e;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back(), ++scale;
    if (digits.empty()) {
        integer = 0;
        return true;
    }
    if (scale < 0 || static_cast<long>(digits.size()) + scale > 19) return false;
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    for (long i = 0; i < scale; ++i) v *= 10; // 19 digits at most: no overflow
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    if (v > limit) return false;
    integer = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
}

} // namespace

CursorValues::TextNumber CursorValues::readTextNumber(const char* text, size_t length, std::int64_t& integer,
                                                      double& real) {
    if (text == nullptr || length == 0) return TextNumber::NONE;
    // A copy ends where the value ends: a driver's kept texts may run on.
    const std::string s(text, length);
    const char* const end = s.c_str() + s.size();
    const char* start = s.c_str();
    while (start != end && std::isspace(static_cast<unsigned char>(*start))) ++start;
    if (!isDecimalNumber(start, end)) return TextNumber::NONE;
    char* stop = nullptr;
    errno = 0;
    const long long i = std::strtoll(start, &stop, 10);
    if (stop == end && errno == 0) {
        integer = i;
        return TextNumber::INTEGER;
    }
    errno = 0;
    const double d = readReal(start, &stop);
    // Out of range below is rounding to 0 (or a subnormal): kept.
    if (errno == ERANGE && std::isinf(d)) return TextNumber::TOO_LARGE;
    real = d;
    // A whole number written with a point or an exponent is read by its
    // digits: its double may be another integer past 2^53.
    return wholeDecimal(start, end, integer) ? TextNumber::WHOLE : TextNumber::REAL;
}

std::string CursorValues::realText(double d) {
    char buffer[32];
    std::to_chars_result written{};
    for (int precision = 15; precision <= 17; ++precision) {
        written = std::to_chars(buffer, buffer + sizeof buffer - 1, d, std::chars_format::general, precision);
        *written.ptr = '\0';
        if (readReal(buffer, nullptr) == d) break;
    }
    return std::string(buffer, written.ptr);
}

namespace {
// The C locale, for reading numbers in the databases' form; made once.
locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}
} // namespace

double CursorValues::readReal(const char* text, char** end) { return strtod_l(text, end, cLocale()); }

float CursorValues::readFloat(const char* text, char** end) { return strtof_l(text, end, cLocale()); }

void CursorValues::requireBindable(const char* what, int position, Type::DataTypeEnum dataType,
                                   const std::string& statement) {
    if (!isString(dataType) && !withNumberType(dataType, [](auto) {}))
        refuseDataType(what, position, dataType, statement);
}

long CursorValues::lengthLimit(const MetadataHolder& meta) {
    const Metadata* m = meta.findMeta(lengthKey);
    if (m == nullptr || m->getType() != Metadata::INT) return -1;
    if (m->getIntValue() < 0)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Metadata " + lengthKey + " must not be negative"));
    return m->getIntValue();
}

void CursorValues::checkLength(const char* utf8, size_t n, const MetadataHolder& meta) {
    const long limit = lengthLimit(meta);
    if (limit >= 0) meta::checkLength(utf8, n, static_cast<size_t>(limit));
}

void CursorValues::checkLength(const std::wstring& w, const MetadataHolder& meta) {
    const long limit = lengthLimit(meta);
    if (limit >= 0) meta::checkLength(w, static_cast<size_t>(limit));
}

unsigned int CursorValues::bufferLength(EnhancedTypeBase& value, Type::DataTypeEnum dataType,
                                        const MetadataHolder& meta) {
    if (!isString(dataType)) return 0;
    // A string's own length when it is one; the caller counts the
    // characters of the copy against the limit.
    if (auto* s = dynamic_cast<EStr<char>*>(&value)) return static_cast<unsigned int>(s->get().size());
    if (auto* w = dynamic_cast<EStr<wchar_t>*>(&value)) return static_cast<unsigned int>(w->get().size());
    // Another class fills a buffer of the limit's characters, each of up
    // to 4 bytes in UTF-8.
    const long limit = lengthLimit(meta);
    if (limit >= 0) return static_cast<unsigned int>(dataType == Type::ZORV_TYPE_STRING ? limit * 4 : limit);
    ZORV_LOG_THROW(ZorvIncorrectUsageException("A string value of type " + value.getType().getQualifiedName() +
                                               " needs the metadata " + lengthKey));
}

std::wstring CursorValues::fromUtf8(const char* s, size_t n) {
    std::wstring out;
    out.reserve(n);
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* const end = p + n;
    unsigned long c = 0;
    while (p < end) {
        const unsigned char* const start = p;
        const bool whole = meta::nextUtf8(p, end, c);
        // A whole sequence may still be no character: an overlong form (C0
        // 80 would be a NUL), an encoded surrogate, a value past U+10FFFF.
        const long bytes = p - start;
        const unsigned long least = bytes == 2 ? 0x80 : bytes == 3 ? 0x800 : bytes == 4 ? 0x10000 : 0;
        const bool character = whole && c >= least && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        out += character ? static_cast<wchar_t>(c) : L'\xFFFD';
    }
    return out;
}

void CursorValues::fillEnhanced(EnhancedTypeBase& value, const char* chars, size_t length) {
    fill(value, chars, length);
}

void CursorValues::fillEnhanced(EnhancedTypeBase& value, const wchar_t* chars, size_t length) {
    fill(value, chars, length);
}

} // namespace zorv
