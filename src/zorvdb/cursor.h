// A statement on one connection: bind inputs and outputs by position (from
// 1, inputs and outputs counted separately), execute, fetch, close.
//
// States: OPENED (handed out by Connection::sql, binding allowed) ->
// EXECUTED (after execute; fetchNext/fetchPrev fill the outputs) -> CLOSED
// (after close). The connection owns the cursor: give it back with
// Connection::returnCursor after close. A cursor is used by one thread at a
// time.
//
// Binding rules:
// - addInParam/addOutParam take the address of a value and its Type. An
//   enhanced value (type class ZORV_TYPECLASS_ENHANCED) is bound through its
//   buffer protocol; so is a value whose Type carries
//   "zorv.enhancedType.innerType" (a persistent pointer, stored as the object
//   id of that inner type). Plain numbers and std::string bind directly.
// - addEnhancedInParam/addEnhancedOutParam bind an enhanced value itself.
// - String lengths come from the holder's "db.type.length", in characters (of
//   UTF-8 text, as the database counts them); a longer value is refused,
//   never cut. So is an enhanced string holding a NUL character.
// - A NULL column sets an enhanced output null (never updateFromExternalized).
// - Result columns without a bound output are ignored.
#pragma once

#include <memory>

#include "zorvdb/cursorImpl.h"

namespace zorv {

class Connection;
class EnhancedTypeBase;
class MetadataHolder;
class Type;

class Cursor {
public:
    enum State { CLOSED = 0, OPENED = 1, PREPARED = 2, EXECUTED = 3 };

    // `owner` identifies the connection that made the cursor (its
    // returnCursor checks it without a type test); null for none.
    explicit Cursor(std::unique_ptr<CursorImpl> impl, const void* owner = nullptr);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    void addInParam(int position, const void* value, const Type& type, const MetadataHolder& meta);
    void addNullInParam(int position, const Type& type, const MetadataHolder& meta);
    void addOutParam(int position, void* target, const Type& type, const MetadataHolder& meta);
    void addEnhancedInParam(int position, EnhancedTypeBase& value, const MetadataHolder& meta);
    // A whole number as input `position`: what addInParam does for a long
    // (no metadata), for keys bound on every load and write; inline.
    void addIntegerInParam(int position, long value) {
        if ((state == OPENED || state == PREPARED) && position >= 1) return impl->bindIntegerIn(position, value);
        refuseInParam("addIntegerInParam");
    }
    void addEnhancedOutParam(int position, EnhancedTypeBase& value, const MetadataHolder& meta);
    // Binds every column of `layout` as the outputs from `first` on, into
    // the object at `base`: what addOutParam does for each of them.
    void addOutParams(int first, const OutputLayout& layout, void* base);
    // Binds the value `column` describes inside the object at `base` as the
    // input at `position`: what addInParam does with its address, type and
    // metadata.
    void addInParam(int position, const OutputLayout::Column& column, const void* base);
    // Binds every column of `layout` as the inputs from `first` on, from the
    // object at `base`: what addInParam does for each of them, with the
    // state and the position checked once.
    void addInParams(int first, const OutputLayout& layout, const void* base);

    void execute();
    bool fetchNext();
    bool fetchPrev();
    // fetchNext (or, with `forward` false, fetchPrev) with `layout` bound as
    // the outputs from `first` on, into the object at `base`, for this one
    // fetch: those outputs are dropped again (dropOutParams(first)) whether
    // the fetch succeeds or throws, so that no later fetch writes into the
    // object. For a caller that reads each row into a fresh object.
    bool fetchInto(bool forward, int first, const OutputLayout& layout, void* base);
    // Outputs from `position` on are forgotten (their columns ignored), so a
    // caller can read a row's first columns, decide, and only then bind the
    // rest and refill.
    void dropOutParams(int position);
    // Fills the outputs bound now from the row the last fetch delivered,
    // without moving; false when the cursor stands on no row.
    bool refill();
    long getAffectedRows() const;
    void close();

    bool isOpened() const { return state != CLOSED; }
    State getState() const { return state; }
    // Reopens a closed cursor for a new use by its connection (it runs in
    // no one's turns again).
    void reopen() {
        state = OPENED;
        turnsOf = nullptr;
    }
    // An application's statement: each execute takes a turn of `conn`'s
    // write-unit gate (WriteUnitGate::Turn), as an application statement run
    // whole does, so it never lands inside another thread's object write and
    // counts as a change of what the connection read before. Until reopen.
    void runInTurnsOf(Connection& conn) { turnsOf = &conn; }
    // For its connection, which closed the implementation itself (see
    // Connection::closeAndReturnCursor).
    void markClosed() { state = CLOSED; }
    CursorImpl* getImplementation() { return impl.get(); }
    const void* getOwner() const { return owner; }

private:
    void requireState(bool ok, const char* operation) const;
    // The refusal of binding an input now: the state, else the position.
    [[noreturn]] void refuseInParam(const char* operation) const;
    [[noreturn]] void refuseState(const char* operation) const;

    State state = OPENED;
    std::unique_ptr<CursorImpl> impl;
    const void* const owner;
    Connection* turnsOf = nullptr; // see runInTurnsOf
};

} // namespace zorv
