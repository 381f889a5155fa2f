#include "zorvmeta/enhancedString.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

template class EStr<char>;
template class EStr<wchar_t>;

namespace meta {

std::string toUtf8(const std::wstring& w) {
    std::string out;
    for (wchar_t wc : w) {
        auto c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void throwTooLong(size_t length, unsigned int maxLength) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("String of length " + std::to_string(length) +
                                               " exceeds the maximal length " + std::to_string(maxLength)));
}

} // namespace meta
} // namespace zorv
