/*
 * Implements the shared behaviour of enhanced values. A null-flag change marks the value dirty,
 * and the default hash is taken from the text. It also builds the order-key byte encodings, takes
 * the memory cost from the type descriptor, and provides the null-first comparison and same-type
 * check that every compare starts with.
 */
#include "zorvmeta/enhancedTypeBase.h"

#include <functional>
#include <string>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"

namespace zorv {


void EnhancedTypeBase::setNull(bool n) {
    // The value turns dirty only when the flag actually flips, so setting a null value null again
    // leaves it clean.
    if (n != nullFlag) setDirty(true);
    nullFlag = n;
}

size_t EnhancedTypeBase::hashValue() const {
    return isNull() ? nullHash : std::hash<std::string>()(toString());
}

unsigned char EnhancedTypeBase::appendOrderKey(std::string&) const { return 0; }

void EnhancedTypeBase::appendOrderedBits(std::string& key, std::uint64_t bits) {
    // Bytes go out most significant first, so byte order equals numeric order; for example, 0x0102
    // appends six 00 bytes, then 01 and 02.
    for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>((bits >> shift) & 0xFFu);
}

void EnhancedTypeBase::appendOrderedText(std::string& key, const char* text, size_t length) {
    // NUL becomes 00 FF and the end 00 00: a shorter text (00 00) sorts
    // before any continuation (00 FF or a byte above 00), as compare does.
    for (size_t i = 0; i < length; ++i) {
        key += text[i];
        if (text[i] == '\0') key += '\xFF';
    }
    key.append(2, '\0');
}

// This is the type's fixed size; EStr overrides it to add its text capacity.
long EnhancedTypeBase::getMemCost() const { return getType().getSizeOf(this); }

int EnhancedTypeBase::compareNulls(const EnhancedTypeBase& other) const {
    const bool a = isNull(), b = other.isNull();
    if (a && b) return 0;
    if (a) return -1;
    if (b) return 1;
    // 2 lies outside -1..1, so callers test for it to fall through to comparing raw values.
    return 2;
}

void EnhancedTypeBase::requireSameType(const Object& other, const char* prefix) const {
    // Descriptors are compared by address, not by name.
    if (&getType() != &other.getType())
        ZORV_LOG_THROW(ZorvIncorrectUsageException(std::string(prefix) + other.getType().getQualifiedName()));
}

} // namespace zorv
