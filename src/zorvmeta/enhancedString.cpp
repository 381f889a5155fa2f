/*
 * Instantiates both EStr classes once and implements the text helpers they use. One UTF-8 encoder
 * serves two policies for values that are no Unicode character: throwing for text bound for a
 * database, and substituting U+FFFD for display. It also provides a character counter that treats
 * a stray byte as one character, and length checks that refuse over-long text rather than cutting
 * it.
 */
#include "zorvmeta/enhancedString.h"

#include <cstdio>
#include <type_traits>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

template class EStr<char>;
template class EStr<wchar_t>;

namespace meta {

namespace {

// Appends the UTF-8 form of w; a value that is no Unicode character goes to
// `invalid`, which appends what stands for it or throws.
template <class Invalid>
std::string encodeUtf8(const std::wstring& w, Invalid invalid) {
    std::string out;
    // One byte per wide character is the least the result needs; longer encodings grow the string
    // as they append.
    out.reserve(w.size());
    for (wchar_t wc : w) {
        // The value's own bits: a negative wchar_t is no character either.
        const unsigned long c = static_cast<std::make_unsigned<wchar_t>::type>(wc);
        // A character below 0x80 takes one byte; for example U+00E9 takes the two-byte branch and
        // gives 0xC0|3 = C3 and 0x80|0x29 = A9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            invalid(out, c);
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            invalid(out, c);
        }
    }
    return out;
}

} // namespace

std::string toUtf8(const std::wstring& w) {
    return encodeUtf8(w, [](std::string&, unsigned long c) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04lX", c);
        ZORV_LOG_THROW(ZorvIncorrectUsageException(std::string("Wide text holds ") + code +
                                                   ", which is no Unicode character and has no UTF-8 form"));
    });
}

std::string toUtf8ForDisplay(const std::wstring& w) {
    return encodeUtf8(w, [](std::string& out, unsigned long) { out += "\xEF\xBF\xBD"; }); // U+FFFD
}

size_t utf8Length(const char* s, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* const end = p + n;
    size_t length = 0;
    unsigned long c = 0;
    // Each call consumes one whole sequence or one stray byte and never reads past end, so every
    // pass counts one character.
    for (; p < end; ++length) nextUtf8(p, end, c);
    return length;
}

void checkLength(const char* utf8, size_t n, size_t maxLength) {
    // A character takes one byte at least: no count needed within the limit.
    if (n <= maxLength) return;
    // For example, six bytes holding three two-byte characters pass a maxLength of 3, although the
    // byte count exceeds it.
    const size_t length = utf8Length(utf8, n);
    if (length > maxLength) throwTooLong(length, maxLength);
}

void checkLength(const std::wstring& w, size_t maxLength) {
    // Each wchar_t counts as one character, so no decoding is needed.
    if (w.size() > maxLength) throwTooLong(w.size(), maxLength);
}

// The length is reported in characters as the caller counted them, not in bytes.
void throwTooLong(size_t length, size_t maxLength) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("String of length " + std::to_string(length) +
                                               " exceeds the maximal length " + std::to_string(maxLength)));
}

} // namespace meta
} // namespace zorv
