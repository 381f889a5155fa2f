#include "zorvdb/outputLayout.h"

#include <atomic>

#include "zorvcommon/metadataHolder.h"
#include "zorvmeta/enhancedTypeBase.h"

namespace zorv {

void OutputLayout::add(const void* base, const void* value, const Type& type, const MetadataHolder& meta) {
    Column c;
    c.offset = static_cast<const char*>(value) - static_cast<const char*>(base);
    // The same test and the same inner type as addOutParam's binding; an
    // enhanced value's inner type is fixed by its class.
    c.enhanced = type.getDataTypeClass() == Type::ZORV_TYPECLASS_ENHANCED;
    c.dataType = c.enhanced ? static_cast<const EnhancedTypeBase*>(value)->getInnerType().getDataType()
                            : type.getDataType();
    c.type = &type;
    c.meta = &meta;
    c.lengthLimit = noLimit;
    if (const Metadata* m = meta.findMeta("db.type.length"))
        if (m->getType() == Metadata::INT) c.lengthLimit = m->getIntValue() >= 0 ? m->getIntValue() : badLimit;
    columns.push_back(c);
    static std::atomic<unsigned long long> stamps{0};
    stamp = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace zorv
