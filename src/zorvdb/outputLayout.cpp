/*
 * Builds a row layout column by column: each add records a value's byte offset from the object
 * base, whether it is enhanced, the plain data type, an exact class and a length limit from the
 * metadata. Every add and setFillsClean draws a fresh process-wide stamp, which lets a cursor
 * recognise a layout state it already checked.
 */
#include "zorvdb/outputLayout.h"

#include <atomic>
#include <string>
#include <typeinfo>

#include "zorvcommon/metadataHolder.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/enhancedTypeBase.h"

namespace zorv {

OutputLayout::Exact OutputLayout::exactOf(const EnhancedTypeBase& value) {
    const std::type_info& t = typeid(value);
    // typeid compares the dynamic class exactly, so a class derived from ENumber<long> gets NONE
    // and takes the general path.
    if (t == typeid(ENumber<long>)) return Exact::LONG;
    if (t == typeid(ENumber<unsigned long>)) return Exact::ULONG;
    if (t == typeid(ENumber<int>)) return Exact::INT;
    if (t == typeid(ENumber<double>)) return Exact::DOUBLE;
    if (t == typeid(EStr<char>)) return Exact::STRING;
    return Exact::NONE;
}

void OutputLayout::add(const void* base, const void* value, const Type& type, const MetadataHolder& meta) {
    Column c;
    // A value 16 bytes past the object's start gives offset 16, which is added to any later base
    // address when binding.
    c.offset = static_cast<const char*>(value) - static_cast<const char*>(base);
    // The same test and the same inner type as addOutParam's binding; an
    // enhanced value's inner type is fixed by its class.
    c.enhanced = type.getDataTypeClass() == Type::ZORV_TYPECLASS_ENHANCED;
    c.dataType = c.enhanced ? static_cast<const EnhancedTypeBase*>(value)->getInnerType().getDataType()
                            : type.getDataType();
    c.exact = c.enhanced ? exactOf(*static_cast<const EnhancedTypeBase*>(value)) : Exact::NONE;
    c.type = &type;
    c.meta = &meta;
    c.lengthLimit = noLimit;
    if (const Metadata* m = meta.findMeta("db.type.length"))
        if (m->getType() == Metadata::INT) c.lengthLimit = m->getIntValue() >= 0 ? m->getIntValue() : badLimit;
    columns.push_back(c);
    restamp();
}

void OutputLayout::setFillsClean() {
    clean = true;
    if (!columns.empty()) restamp();
}

void OutputLayout::restamp() {
    static std::atomic<unsigned long long> stamps{0};
    // The +1 makes the first stamp 1, keeping 0 for an empty layout.
    stamp = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace zorv
