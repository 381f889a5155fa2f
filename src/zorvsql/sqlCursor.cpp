/*
 * Binds a cursor's inputs and outputs by position and closes or detaches it. Inputs go to the
 * driver's input store as NULL, UTF-8 text or a plain number, with length and NUL checks on
 * strings. Outputs live in the `outputs` table, where only the first `boundEnd` entries are in
 * effect. A layout bound again at the same first position keeps its entries, and only its targets
 * are rewritten, once per row. Column counts are checked against `columns` and recounted under the
 * connection's mutex before an output is refused.
 */
#include "zorvsql/sqlCursor.h"

#include <cstring>
#include <typeinfo>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"
#include "zorvdb/outputLayout.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/enhancedString.h"
#include "zorvsql/sqlConnection.h"

namespace zorv {

SqlCursor::SqlCursor(SqlConnection& connection, const std::string& statement, int columns)
    : connection(connection), text(statement), columns(columns) {}

SqlCursor::~SqlCursor() = default;

Mutex& SqlCursor::connectionMutex() const { return connection.mutex; }

// Always throws; the wording follows `detached`, which only detachLocked sets, so any other
// refusal reads as use of a closed cursor.
void SqlCursor::refuseUse(const char* operation) const {
    ZORV_LOG_THROW(ZorvInvalidStateException(std::string("Cursor::") + operation +
                                             (detached ? " after its connection was closed: "
                                                       : " on a closed cursor: ") +
                                             text));
}

// A null `value` binds NULL whatever the type. A wide string is length-checked in wide characters
// before its UTF-8 conversion, so the limit never counts UTF-8 bytes. Every non-string type hands
// the pointer on to setNumberInput unchanged.
void SqlCursor::bindIn(int position, const void* value, const Type& type, const MetadataHolder& meta) {
    if (value == nullptr) return setNullInput(position);
    switch (type.getDataType()) {
    case Type::ZORV_TYPE_STRING: {
        const auto& s = *static_cast<const std::string*>(value);
        CursorValues::checkLength(s.data(), s.size(), meta);
        return setTextInput(position, s.data(), s.size());
    }
    case Type::ZORV_TYPE_WSTRING: {
        const auto& w = *static_cast<const std::wstring*>(value);
        CursorValues::checkLength(w, meta);
        const std::string utf8 = meta::toUtf8(w);
        return setTextInput(position, utf8.data(), utf8.size());
    }
    default: return setNumberInput(position, value, type.getDataType());
    }
}

// The typeid test is exact, so a class derived from ENumber<T> returns false and goes down the
// general path of bindEnhancedIn.
template <class T>
bool SqlCursor::bindExactNumber(int position, const EnhancedTypeBase& value, Type::DataTypeEnum dataType) {
    if (typeid(value) != typeid(ENumber<T>)) return false;
    const T v = static_cast<const ENumber<T>&>(value).get();
    setNumberInput(position, &v, dataType);
    return true;
}

// A null value binds NULL before its class is looked at. Exact numbers are tried before the NUL
// check, which only matters for strings.
void SqlCursor::bindEnhancedIn(int position, EnhancedTypeBase& value, const MetadataHolder& meta) {
    if (value.isNull()) return setNullInput(position);
    // The ids and serial ids a write binds, and the usual numbers, read as
    // what they are: no question to the value (its type, a copy) on the way.
    if (bindExactNumber<unsigned long>(position, value, Type::ZORV_TYPE_ULONG) ||
        bindExactNumber<long>(position, value, Type::ZORV_TYPE_LONG) ||
        bindExactNumber<int>(position, value, Type::ZORV_TYPE_INT) ||
        bindExactNumber<double>(position, value, Type::ZORV_TYPE_DOUBLE))
        return;
    // The copy a string is read from ends at its first NUL: the shorter text
    // would be stored.
    if (value.holdsNul()) refuseNul(position, meta);
    const Type::DataTypeEnum dataType = value.getInnerType().getDataType();
    // The buffer is sized by CursorValues::bufferLength for the inner data type. Strings below are
    // measured with strlen, which is why a value holding a NUL was refused above.
    void* buffer = value.externalizeCopy(CursorValues::bufferLength(value, dataType, meta));
    switch (dataType) {
    case Type::ZORV_TYPE_STRING: {
        const auto* s = static_cast<const char*>(buffer);
        const size_t n = std::strlen(s);
        CursorValues::checkLength(s, n, meta);
        return setTextInput(position, s, n);
    }
    case Type::ZORV_TYPE_WSTRING: {
        const std::wstring w(static_cast<const wchar_t*>(buffer));
        CursorValues::checkLength(w, meta);
        const std::string utf8 = meta::toUtf8(w);
        return setTextInput(position, utf8.data(), utf8.size());
    }
    default: return setNumberInput(position, buffer, dataType);
    }
}

// `at` is the column's value inside the object at `base`. Plain columns, and columns whose limit
// is badLimit, take the base class path.
void SqlCursor::bindInput(int position, const OutputLayout::Column& column, const void* base) {
    const void* at = static_cast<const char*>(base) + column.offset;
    if (!column.enhanced || column.lengthLimit == OutputLayout::badLimit) return CursorImpl::bindInput(position, column, base);
    auto& value = *static_cast<EnhancedTypeBase*>(const_cast<void*>(at));
    if (value.isNull()) return setNullInput(position);
    // A value of an exact class is read as that class: no question to the
    // value (externalizeCopy) on the way.
    switch (column.exact) {
    // The casts rely on `column.exact`, recorded for the layout, naming the value's real class; no
    // typeid check is made here.
    case OutputLayout::Exact::LONG: return bindNumber(position, static_cast<const ENumber<long>&>(value).get(), column);
    case OutputLayout::Exact::ULONG:
        return bindNumber(position, static_cast<const ENumber<unsigned long>&>(value).get(), column);
    case OutputLayout::Exact::INT: return bindNumber(position, static_cast<const ENumber<int>&>(value).get(), column);
    case OutputLayout::Exact::DOUBLE:
        return bindNumber(position, static_cast<const ENumber<double>&>(value).get(), column);
    case OutputLayout::Exact::STRING: return bindString(position, static_cast<const EStr<char>&>(value).get(), column);
    case OutputLayout::Exact::NONE: break;
    }
    // A STRING column whose value is not exactly an EStr<char>, and any other string type, falls
    // back to the base class. The remaining numbers come from externalizeCopy(0).
    if (column.dataType == Type::ZORV_TYPE_STRING) {
        if (typeid(value) != typeid(EStr<char>)) return CursorImpl::bindInput(position, column, base);
        return bindString(position, static_cast<const EStr<char>&>(value).get(), column);
    }
    if (CursorValues::isString(column.dataType)) return CursorImpl::bindInput(position, column, base);
    setNumberInput(position, value.externalizeCopy(0), column.dataType);
}

// A value holding "ab\0c" has size 4 but strlen 2, so it is refused. A negative lengthLimit skips
// the length check.
void SqlCursor::bindString(int position, const std::string& s, const OutputLayout::Column& column) {
    // Refused as bindEnhancedIn refuses it: the copied buffer ends at a NUL.
    const size_t n = std::strlen(s.c_str());
    if (n != s.size()) refuseNul(position, *column.meta);
    if (column.lengthLimit >= 0) meta::checkLength(s.c_str(), n, static_cast<size_t>(column.lengthLimit));
    setTextInput(position, s.c_str(), n);
}

void SqlCursor::refuseNul(int position, const MetadataHolder& meta) const {
    // As an object's or a query's value is refused.
    const auto* attribute = dynamic_cast<const Attribute*>(&meta);
    // The error names the attribute's place when `meta` is an Attribute, else "Input" and the
    // position.
    const std::string place = attribute != nullptr ? attribute->getMetaPlace() : "Input " + std::to_string(position);
    ZORV_LOG_THROW(
        ZorvIncorrectUsageException(place + " holds a NUL character, which the database cannot store: " + text));
}

// Inputs take consecutive positions from `first`, in the layout's column order.
void SqlCursor::bindInputs(int first, const OutputLayout& layout, const void* base) {
    int position = first;
    for (const OutputLayout::Column& c : layout.getColumns()) bindInput(position++, c, base);
}

// Within `columns` nothing is asked. Past it, the driver recounts; the mutex is taken only when
// this thread does not already hold it (bindingUnderLock). For example, with columns 3 and
// position 5, a recount of 5 accepts the output and a recount of 3 refuses it.
void SqlCursor::requireColumn(int position) {
    if (position <= columns) return;
    if (bindingUnderLock) {
        columns = recountColumnsLocked();
    } else {
        MutexGuard<Mutex> g(connection.mutex);
        columns = recountColumnsLocked();
    }
    if (position > columns) refusePastColumns(position);
}

void SqlCursor::refusePastColumns(int position) const {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("Output " + std::to_string(position) + " is past the " +
                                               std::to_string(columns) + " result columns: " + text));
}

// With boundEnd 1 and first 4, indices 1 and 2 (positions 2 and 3) are emptied so stale targets
// are not delivered. Positions first..last are left for the caller to fill. boundEnd is only
// raised here, never lowered.
SqlCursor::Output* SqlCursor::outputsFor(int first, int last) {
    requireColumn(last);
    const auto end = static_cast<size_t>(last);
    if (outputs.size() < end) outputs.resize(end);
    // Positions skipped on the way are unbound: no earlier binding may show.
    for (size_t i = boundEnd; i + 1 < static_cast<size_t>(first); ++i) outputs[i] = Output();
    if (boundEnd < end) boundEnd = end;
    return &outputs[static_cast<size_t>(first) - 1];
}

void SqlCursor::bindOutput(int position, void* target, EnhancedTypeBase* enhanced, Type::DataTypeEnum dataType,
                           const MetadataHolder& meta, OutputLayout::Exact exact) {
    CursorValues::requireBindable("Output", position, dataType, text);
    // The single entry is set field by field below, including `clean`. Because a single output is
    // never filled clean, its value's dirty flag is not reset.
    Output& o = *outputsFor(position, position);
    layoutInPlace = 0; // the entry may be one of that layout's
    o.target = target;
    o.enhanced = enhanced;
    o.dataType = dataType;
    o.meta = &meta;
    o.exact = exact;
    o.clean = false;
}

void SqlCursor::bindOut(int position, void* target, const Type& type, const MetadataHolder& meta) {
    bindOutput(position, target, nullptr, type.getDataType(), meta, OutputLayout::Exact::NONE);
}

void SqlCursor::bindEnhancedOut(int position, EnhancedTypeBase& value, const MetadataHolder& meta) {
    // exactOf records the value's class, so delivery can use the direct stores (storeExactInteger
    // and the others).
    bindOutput(position, nullptr, &value, value.getInnerType().getDataType(), meta, OutputLayout::exactOf(value));
}

void SqlCursor::bindOutputs(int first, const OutputLayout& layout, void* base) {
    const auto& all = layout.getColumns();
    // An empty layout changes nothing, not even boundEnd.
    if (all.empty()) return;
    // A query binds the same layout at the same place for every row.
    if (retargetLayout(first, layout, base)) return;
    const int last = first + static_cast<int>(all.size()) - 1;
    // A layout's columns are checked once.
    if (layout.getStamp() != bindableLayout) {
        requireColumn(last);
        for (size_t i = 0; i < all.size(); ++i)
            CursorValues::requireBindable("Output", first + static_cast<int>(i), all[i].dataType, text);
        bindableLayout = layout.getStamp();
    }
    Output* o = outputsFor(first, last);
    // Only enhanced columns can be clean, since columnDelivered resets the dirty flag through
    // `enhanced`.
    const bool clean = layout.fillsClean();
    // Remembered so that the next bind of this layout at `first` can retarget instead of
    // rebinding.
    layoutInPlace = layout.getStamp();
    layoutFirst = first;
    layoutBase = base;
    for (size_t i = 0; i < all.size(); ++i, ++o) {
        const OutputLayout::Column& c = all[i];
        void* target = static_cast<char*>(base) + c.offset;
        // Each entry gets either `target` or `enhanced`, the other left null; isBound and the
        // stores tell the two apart that way.
        o->target = c.enhanced ? nullptr : target;
        o->enhanced = c.enhanced ? static_cast<EnhancedTypeBase*>(target) : nullptr;
        o->dataType = c.dataType;
        o->meta = c.meta;
        o->exact = c.exact;
        o->clean = clean && c.enhanced;
    }
}

bool SqlCursor::fetchInto(bool forward, int first, const OutputLayout& layout, void* base) {
    // The object's outputs go again however the fetch ends.
    struct Unbind {
        SqlCursor& cursor;
        const int from;
        // The destructor runs on return and on a throwing fetch alike. It takes the object's
        // outputs out of effect while keeping their entries for the next row's retarget.
        ~Unbind() { cursor.unbindOutputsFrom(from); }
    } unbind{*this, first};
    // If the layout is not already in place, the full bind runs, which fills the entries and
    // records the layout for the next row.
    if (!retargetLayout(first, layout, base)) bindOutputs(first, layout, base);
    return forward ? fetchNext() : fetchPrev();
}

void SqlCursor::storeText(const Output& o, const char* utf8, size_t length) {
    // Only ZORV_TYPE_STRING keeps the bytes as they are; any other string output is converted from
    // UTF-8 to a wide string.
    if (o.dataType == Type::ZORV_TYPE_STRING) {
        if (o.enhanced != nullptr)
            CursorValues::fillEnhanced(*o.enhanced, utf8, length);
        else
            static_cast<std::string*>(o.target)->assign(utf8, length);
        return;
    }
    std::wstring w = CursorValues::fromUtf8(utf8, length);
    if (o.enhanced != nullptr)
        CursorValues::fillEnhanced(*o.enhanced, w.data(), w.size());
    else
        *static_cast<std::wstring*>(o.target) = std::move(w);
}

bool SqlCursor::releaseBindings() {
    // The list keeps its storage (and a layout's entries) for the next use.
    boundEnd = 0;
    return releaseInputs();
}

// The bindings are owner state, released without the mutex. The statement is reset under the mutex
// only when releaseInputs reports it was bound or run.
void SqlCursor::close() {
    // Nothing bound or run since the last reset: nothing to undo.
    if (!releaseBindings()) return;
    MutexGuard<Mutex> g(connection.mutex);
    resetLocked();
}

void SqlCursor::detachLocked() {
    // The statement is reset before it is let go. `detached` is set afterwards, so later calls are
    // refused with the closed-connection wording. Clearing idleSlot drops the pool list pointer.
    resetLocked();
    detachStatementLocked();
    detached = true;
    idleSlot = nullptr;
}

} // namespace zorv
