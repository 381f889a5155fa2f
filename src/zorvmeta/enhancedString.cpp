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
    out.reserve(w.size());
    for (wchar_t wc : w) {
        // The value's own bits: a negative wchar_t is no character either.
        const unsigned long c = static_cast<std::make_unsigned<wchar_t>::type>(wc);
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

void throwTooLong(size_t length, unsigned int maxLength) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("String of length " + std::to_string(length) +
                                               " exceeds the maximal length " + std::to_string(maxLength)));
}

} // namespace meta
} // namespace zorv
