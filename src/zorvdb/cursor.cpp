/*
 * Cursor checks its state and positions before each call, then hands the work to its CursorImpl;
 * CursorImpl's default column-by-column binding is also here. Inputs bind only while OPENED or
 * PREPARED, outputs until CLOSED, and fetches, refill and row counts work only once EXECUTED.
 * Positions below 1 are refused. Refusals are raised by separate functions, which keeps the checks
 * small. Enhanced types go to the enhanced bind calls and all other types to the plain ones.
 * execute moves the cursor to EXECUTED and close moves it to CLOSED.
 */
#include "zorvdb/cursor.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvcommon/trace.h"
#include "zorvdb/outputLayout.h"
#include "zorvdb/writeUnitGate.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeDesc.h"

namespace zorv {

CursorImpl::~CursorImpl() = default;

// Positions follow the layout's column order: with first 3 and two columns, they bind as outputs 3
// and 4, each at base plus its column's offset.
void CursorImpl::bindOutputs(int first, const OutputLayout& layout, void* base) {
    int position = first;
    for (const OutputLayout::Column& c : layout.getColumns()) {
        void* target = static_cast<char*>(base) + c.offset;
        if (c.enhanced)
            bindEnhancedOut(position++, *static_cast<EnhancedTypeBase*>(target), *c.meta);
        else
            bindOut(position++, target, *c.type, *c.meta);
    }
}

void CursorImpl::bindIntegerIn(int position, long value) {
    // Binds the address of the parameter copy with empty metadata, so the value needs to live only
    // for the bindIn call.
    bindIn(position, &value, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
}

void CursorImpl::bindInput(int position, const OutputLayout::Column& column, const void* base) {
    const void* value = static_cast<const char*>(base) + column.offset;
    if (column.enhanced)
        bindEnhancedIn(position, *static_cast<EnhancedTypeBase*>(const_cast<void*>(value)), *column.meta);
    else
        bindIn(position, value, *column.type, *column.meta);
}

void CursorImpl::bindInputs(int first, const OutputLayout& layout, const void* base) {
    int position = first;
    for (const OutputLayout::Column& c : layout.getColumns()) bindInput(position++, c, base);
}

Cursor::Cursor(std::unique_ptr<CursorImpl> impl, const void* owner) : impl(std::move(impl)), owner(owner) {}
Cursor::~Cursor() = default;

void Cursor::requireState(bool ok, const char* operation) const {
    if (!ok) refuseState(operation);
}

void Cursor::refuseState(const char* operation) const {
    // The message names the operation and the state's number, e.g. "Cursor::fetchNext in state 1"
    // for a cursor that was never executed.
    ZORV_LOG_THROW(ZorvInvalidStateException(std::string("Cursor::") + operation + " in state " +
                                             std::to_string(static_cast<int>(state))));
}

namespace {
[[noreturn]] void refusePosition() { ZORV_LOG_THROW(ZorvIncorrectUsageException("Cursor positions count from 1")); }
void requirePosition(int position) {
    if (position < 1) refusePosition();
}
bool isEnhanced(const Type& type) { return type.getDataTypeClass() == Type::ZORV_TYPECLASS_ENHANCED; }
} // namespace

void Cursor::addInParam(int position, const void* value, const Type& type, const MetadataHolder& meta) {
    requireState(state == OPENED || state == PREPARED, "addInParam");
    requirePosition(position);
    // The type class alone picks the enhanced path. Every other type goes to bindIn with the raw
    // address.
    if (isEnhanced(type))
        impl->bindEnhancedIn(position, *static_cast<EnhancedTypeBase*>(const_cast<void*>(value)), meta);
    else
        impl->bindIn(position, value, type, meta);
}

void Cursor::addInParam(int position, const OutputLayout::Column& column, const void* base) {
    requireState(state == OPENED || state == PREPARED, "addInParam");
    requirePosition(position);
    impl->bindInput(position, column, base);
}

void Cursor::addInParams(int first, const OutputLayout& layout, const void* base) {
    requireState(state == OPENED || state == PREPARED, "addInParams");
    requirePosition(first);
    impl->bindInputs(first, layout, base);
}

void Cursor::addNullInParam(int position, const Type& type, const MetadataHolder& meta) {
    requireState(state == OPENED || state == PREPARED, "addNullInParam");
    requirePosition(position);
    // A null value pointer is how bindIn is asked for NULL.
    impl->bindIn(position, nullptr, type, meta);
}

void Cursor::addOutParam(int position, void* target, const Type& type, const MetadataHolder& meta) {
    // Outputs may be rebound between fetches (one new object per row).
    requireState(state != CLOSED, "addOutParam");
    requirePosition(position);
    if (isEnhanced(type))
        impl->bindEnhancedOut(position, *static_cast<EnhancedTypeBase*>(target), meta);
    else
        impl->bindOut(position, target, type, meta);
}

void Cursor::addEnhancedInParam(int position, EnhancedTypeBase& value, const MetadataHolder& meta) {
    requireState(state == OPENED || state == PREPARED, "addEnhancedInParam");
    requirePosition(position);
    impl->bindEnhancedIn(position, value, meta);
}

void Cursor::refuseInParam(const char* operation) const {
    // The state is checked first so that a wrong state is reported ahead of a bad position. Both
    // refusals throw, so this never returns.
    if (state != OPENED && state != PREPARED) refuseState(operation);
    // The state allows binding: the position is what is refused.
    refusePosition();
}

void Cursor::addOutParams(int first, const OutputLayout& layout, void* base) {
    requireState(state != CLOSED, "addOutParams");
    requirePosition(first);
    impl->bindOutputs(first, layout, base);
}

void Cursor::addEnhancedOutParam(int position, EnhancedTypeBase& value, const MetadataHolder& meta) {
    requireState(state != CLOSED, "addEnhancedOutParam");
    requirePosition(position);
    impl->bindEnhancedOut(position, value, meta);
}

void Cursor::execute() {
    requireState(state == OPENED || state == PREPARED, "execute");
    if (turnsOf != nullptr) {
        // The gate's turn is held only around the driver's execute, not across the later fetches.
        WriteUnitGate::Turn turn(*turnsOf);
        impl->execute();
    } else {
        impl->execute();
    }
    // The state is reached only when execute returns. A throwing execute leaves the cursor OPENED
    // or PREPARED, still bindable.
    state = EXECUTED;
}

bool Cursor::fetchNext() {
    requireState(state == EXECUTED, "fetchNext");
    return impl->fetchNext();
}

bool Cursor::fetchPrev() {
    requireState(state == EXECUTED, "fetchPrev");
    return impl->fetchPrev();
}

bool Cursor::fetchInto(bool forward, int first, const OutputLayout& layout, void* base) {
    // Once per row of a query: the checks inline, their refusals out of the
    // way.
    if (state != EXECUTED) refuseState(forward ? "fetchNext" : "fetchPrev");
    if (first < 1) refusePosition();
    // Dropping the outputs again is left to the implementation's fetchInto.
    return impl->fetchInto(forward, first, layout, base);
}

void Cursor::dropOutParams(int position) {
    requireState(state != CLOSED, "dropOutParams");
    requirePosition(position);
    impl->unbindOutputsFrom(position);
}

bool Cursor::refill() {
    requireState(state == EXECUTED, "refill");
    return impl->redeliver();
}

long Cursor::getAffectedRows() const {
    requireState(state == EXECUTED, "getAffectedRows");
    return impl->getAffectedRows();
}

void Cursor::close() {
    // A second close does nothing.
    if (state == CLOSED) return;
    // The state is set before impl->close, so a throwing close still leaves the cursor CLOSED and
    // never closes the implementation twice.
    state = CLOSED;
    impl->close();
}

} // namespace zorv
