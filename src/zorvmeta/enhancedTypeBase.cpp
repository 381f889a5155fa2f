#include "zorvmeta/enhancedTypeBase.h"

#include <functional>
#include <string>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"

namespace zorv {

EnhancedTypeBase::~EnhancedTypeBase() = default;

void EnhancedTypeBase::setNull(bool n) {
    if (n != nullFlag) setDirty(true);
    nullFlag = n;
}

size_t EnhancedTypeBase::hashValue() const {
    return isNull() ? nullHash : std::hash<std::string>()(toString());
}

long EnhancedTypeBase::getMemCost() const { return getType().getSizeOf(this); }

int EnhancedTypeBase::compareNulls(const EnhancedTypeBase& other) const {
    const bool a = isNull(), b = other.isNull();
    if (a && b) return 0;
    if (a) return -1;
    if (b) return 1;
    return 2;
}

void EnhancedTypeBase::requireSameType(const Object& other, const char* prefix) const {
    if (&getType() != &other.getType())
        ZORV_LOG_THROW(ZorvIncorrectUsageException(std::string(prefix) + other.getType().getQualifiedName()));
}

} // namespace zorv
