// What every SQL driver's cursor shares: its place in the connection's pool,
// the outputs it fills from a row, the dispatch of bound inputs to the
// driver's own input store, and closing.
//
// A driver's cursor derives from this and supplies only what its client
// library does: storing one input (null, UTF-8 text, a number), executing,
// fetching (handing each row to `deliverLocked`), going back to the prepared
// state (`resetLocked`) and letting go of its statement (`detachStatementLocked`).
//
// Binding: inputs and outputs by position from 1, numbered separately. A
// string longer than the holder's INT "db.type.length" (in characters, as
// the database counts them) is refused; an
// enhanced string without it is bound at its own length, and one holding a
// NUL character is refused (ZorvIncorrectUsageException), as an object's
// value is: its copy would end there. Wide strings travel as UTF-8. An
// output past the last result column is refused when bound, and outputs may
// be rebound between fetches. A NULL column leaves a plain output
// unchanged and sets an enhanced one null (never updateFromExternalized).
//
// Threads and ownership: the connection owns the cursor (through its Cursor).
// A cursor is used by one thread at a time, its owner; the connection may
// still reset or detach it from another thread (closeAllCursors, the
// connection closed), after which the cursor refuses use with
// ZorvInvalidStateException. So the pool fields and everything a driver
// touches of its statement or result are guarded by the connection's mutex;
// the bindings (`outputs`, the driver's inputs) and `columns` are owner state,
// touched by the owner thread only, with or without that mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "zorvdb/cursorImpl.h"
#include "zorvdb/outputLayout.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"
#include "zorvsql/cursorValues.h"

namespace zorv {

class Cursor;
class Mutex;
class SqlConnection;

class SqlCursor : public CursorImpl {
public:
    // Runs under the connection's mutex: only the connection destroys cursors.
    ~SqlCursor() override;
    SqlCursor(const SqlCursor&) = delete;
    SqlCursor& operator=(const SqlCursor&) = delete;

    void bindIn(int position, const void* value, const Type& type, const MetadataHolder& meta) final;
    void bindOut(int position, void* target, const Type& type, const MetadataHolder& meta) final;
    void bindEnhancedIn(int position, EnhancedTypeBase& value, const MetadataHolder& meta) final;
    // A driver may take it without the second call (its own setIntegerInput).
    void bindIntegerIn(int position, long value) override { setIntegerInput(position, value); }
    void bindEnhancedOut(int position, EnhancedTypeBase& value, const MetadataHolder& meta) final;
    // The whole layout in one step, with the checks bindOut makes.
    void bindOutputs(int first, const OutputLayout& layout, void* base) final;
    // The layout's outputs are bound in place (retargetLayout) when they
    // were bound at the same place last, as for every row of a query.
    bool fetchInto(bool forward, int first, const OutputLayout& layout, void* base) final;
    // A plain std::string value, a number or a NULL straight into the
    // driver's input store, with the length limit the column carries; every
    // other value as bindIn or bindEnhancedIn takes it.
    void bindInput(int position, const OutputLayout::Column& column, const void* base) final;
    // bindInput column by column, without a call through the base class
    // for each.
    void bindInputs(int first, const OutputLayout& layout, const void* base) final;
    // The owner's read needs no lock (see `affected`).
    long getAffectedRows() const final { return affected.load(std::memory_order_relaxed); }
    // Owner state only, like binding: no lock. Out of effect, not emptied:
    // a query binding a new object per row binds the same positions again,
    // and only their targets change.
    void unbindOutputsFrom(int position) final {
        if (boundEnd >= static_cast<size_t>(position)) boundEnd = static_cast<size_t>(position) - 1;
    }
    // Forgets the bindings and, when the statement was used, resets it.
    void close() final;

    const std::string& getStatement() const { return text; }

protected:
    // `statement` is the text the pool keeps the cursor under; `columns` the
    // result columns of its statement.
    SqlCursor(SqlConnection& connection, const std::string& statement, int columns);

    // A bound output: a plain target or an enhanced value, and the plain type
    // written (the enhanced value's inner type).
    struct Output {
        void* target = nullptr;
        EnhancedTypeBase* enhanced = nullptr;
        Type::DataTypeEnum dataType = Type::ZORV_TYPE_INVALID;
        const MetadataHolder* meta = nullptr; // names the value in errors (an attribute)
        OutputLayout::Exact exact = OutputLayout::Exact::NONE; // the enhanced value's exact class
        bool clean = false; // an enhanced value of a layout that fills clean (OutputLayout::fillsClean)
    };

    // The driver's input store, owner thread only. Each checks the position.
    virtual void setNullInput(int position) = 0;
    virtual void setTextInput(int position, const char* utf8, size_t length) = 0;
    // `value` points at a plain number of `dataType`.
    virtual void setNumberInput(int position, const void* value, Type::DataTypeEnum dataType) = 0;
    // A long, stored as setNumberInput stores it (the default).
    virtual void setIntegerInput(int position, long value) { setNumberInput(position, &value, Type::ZORV_TYPE_LONG); }
    // Forgets the driver's inputs; true when the statement was bound or run
    // since it was last reset (so there is something to reset).
    virtual bool releaseInputs() = 0;
    // Back to the prepared state: result or rows forgotten. Mutex held.
    virtual void resetLocked() = 0;
    // execute and fetchNext with the mutex held (the public ones take it):
    // SqlConnection::selectOne runs a whole statement under one hold.
    // executeLocked's caller has found the connection usable under that
    // hold (execute itself, or the lending of the cursor) and need not again.
    virtual void executeLocked() = 0;
    virtual bool fetchNextLocked() = 0;
    // The statement is gone (its connection closed); mutex held. `detached`
    // is set afterwards.
    virtual void detachStatementLocked() = 0;
    // The result columns of the statement as the database counts them now,
    // asked before an output past `columns` is refused; mutex held. A
    // pooled statement may have been prepared before the schema changed
    // (a column added to the table a SELECT * reads) and learn of it only
    // when it runs again. The default keeps `columns`.
    virtual int recountColumnsLocked() { return columns; }

    // Writes the current row into the bound outputs: `fill(output, column)`
    // stores one column (0-based) and returns false for a NULL column.
    template <class Fill>
    void deliverLocked(Fill&& fill) {
        const size_t n = deliveredOutputs();
        for (size_t i = 0; i < n; ++i) {
            const Output& o = outputs[i];
            if (isBound(o)) columnDelivered(o, fill(o, static_cast<int>(i)));
        }
    }
    // How many leading entries of `outputs` a delivery looks at: those in
    // effect, within the row.
    size_t deliveredOutputs() const {
        return boundEnd < static_cast<size_t>(columns) ? boundEnd : static_cast<size_t>(columns);
    }
    // An entry within deliveredOutputs() without a target is a position
    // left unbound: its column is not read.
    static bool isBound(const Output& o) { return o.target != nullptr || o.enhanced != nullptr; }
    // Ends the delivery of one column into `o`; `filled` is false for a
    // NULL column. A NULL column leaves a plain target as it is; a value
    // read is taken over where it is stored (storeNumber, storeText). A
    // value filled clean is reset after all that.
    static void columnDelivered(const Output& o, bool filled) {
        if (!filled && o.enhanced != nullptr) o.enhanced->setNull(true);
        if (o.clean) o.enhanced->setDirty(false);
    }
    // Stores a number read for output `o` (its data type's T); an enhanced
    // value takes it as its buffer protocol would (filled buffer, then
    // updateFromExternalized).
    template <class T>
    static void storeNumber(const Output& o, T value) {
        if (o.enhanced == nullptr) {
            *static_cast<T*>(o.target) = value;
        } else if (typeid(*o.enhanced) == typeid(ENumber<T>)) {
            // Most often exactly an ENumber<T>: no buffer and no virtual calls.
            static_cast<ENumber<T>&>(*o.enhanced).assignFromDriver(value);
        } else {
            *static_cast<T*>(o.enhanced->externalizeEmptyBuffer(0)) = value;
            o.enhanced->updateFromExternalized();
        }
    }
    // Stores a text read (UTF-8, `length` bytes) for string output `o`.
    static void storeText(const Output& o, const char* utf8, size_t length);
    // The direct stores into an output of an exact class (Output::exact): a
    // column's integer, real or text as storeNumber and storeText would
    // store it, after the driver's own checks of the column's storage
    // class. False, with nothing stored, where the general path must decide
    // (another class, or a value out of the output's range, which that path
    // refuses). A value filled clean is left clean (no flag set and reset).
    static bool storeExactInteger(const Output& o, std::int64_t value) {
        switch (o.exact) {
        case OutputLayout::Exact::LONG: return assignExact<long>(o, value);
        case OutputLayout::Exact::ULONG: return assignExact<unsigned long>(o, value);
        case OutputLayout::Exact::INT: return assignExact<int>(o, value);
        case OutputLayout::Exact::DOUBLE: assignExactNumber<double>(o, static_cast<double>(value)); return true;
        default: return false;
        }
    }
    static bool storeExactReal(const Output& o, double value) {
        if (o.exact != OutputLayout::Exact::DOUBLE) return false;
        assignExactNumber<double>(o, value);
        return true;
    }
    static bool storeExactText(const Output& o, const char* utf8, size_t length) {
        if (o.exact != OutputLayout::Exact::STRING) return false;
        auto& s = static_cast<EStr<char>&>(*o.enhanced);
        if (o.clean)
            s.loadFromDriverExact(utf8, length);
        else
            s.assignFromDriverExact(utf8, length);
        return true;
    }

    template <class T>
    static bool assignExact(const Output& o, std::int64_t value) {
        if (!CursorValues::fitsInteger<T>(value)) return false;
        assignExactNumber<T>(o, static_cast<T>(value));
        return true;
    }
    template <class T>
    static void assignExactNumber(const Output& o, T value) {
        auto& n = static_cast<ENumber<T>&>(*o.enhanced);
        if (o.clean)
            n.loadFromDriver(value);
        else
            n.assignFromDriver(value);
    }

    // The connection's mutex, which guards the statement and the pool fields.
    Mutex& connectionMutex() const;
    // ZorvInvalidStateException: detached, or not executed.
    [[noreturn]] void refuseUse(const char* operation) const;
    // ZorvIncorrectUsageException: output `position` is past the result
    // columns.
    [[noreturn]] void refusePastColumns(int position) const;

    SqlConnection& connection;
    const std::string text;

    // Owner state.
    // By output position - 1. Only the first `boundEnd` are in effect; the
    // entries after them are left as they were (never read), so that
    // forgetting outputs costs nothing and a layout bound again at the same
    // place only sets its targets.
    std::vector<Output> outputs;
    size_t boundEnd = 0;
    int columns;                 // result columns of the statement
    // The binder of SqlConnection::selectOne or executeOne runs: this
    // thread holds the connection's mutex already.
    bool bindingUnderLock = false;
    unsigned long long bindableLayout = 0; // stamp of the last layout whose columns were checked
    // The layout whose columns the entries from position `layoutFirst` on
    // hold, targets aside (0: none).
    unsigned long long layoutInPlace = 0;
    int layoutFirst = 0;
    // The object those entries' targets point into. A query's row objects
    // are made and freed one after another, so the next row's object is
    // often where the last one was: its entries are then right as they are.
    const void* layoutBase = nullptr;

    // Guarded by the connection's mutex.
    bool detached = false;                    // the statement is gone with its connection's handle
    bool lent = true;                         // handed out, not yet given back
    // Its statement no longer fits the database (the driver found it so):
    // let go, not kept, when given back.
    bool spent = false;
    std::vector<Cursor*>* idleSlot = nullptr; // the pool's list for this text, once known
    // Rows changed by the last execute: written under the connection's
    // mutex (execute, resets), read by the owner without it.
    std::atomic<long> affected{0};

private:
    friend class SqlConnection;

    // bindEnhancedIn of a value that is exactly an ENumber<T> (`dataType`
    // being T's): its number straight to setNumberInput; false, with
    // nothing bound, for any other class.
    template <class T>
    bool bindExactNumber(int position, const EnhancedTypeBase& value, Type::DataTypeEnum dataType);
    // bindInput's value of an exact class, read from the value itself.
    template <class T>
    void bindNumber(int position, T value, const OutputLayout::Column& column) {
        setNumberInput(position, &value, column.dataType);
    }
    void bindString(int position, const std::string& value, const OutputLayout::Column& column);
    // ZorvIncorrectUsageException: an enhanced string bound as input
    // `position` holds a NUL character (its copy would end there). Names
    // the attribute when `meta` is one.
    [[noreturn]] void refuseNul(int position, const MetadataHolder& meta) const;

    // bindOutputs for a layout bound at the same place last (its entries
    // are in place, only the targets change); false, with nothing changed,
    // for any other. Once per row of a query: inline.
    bool retargetLayout(int first, const OutputLayout& layout, void* base) {
        const auto& all = layout.getColumns();
        const size_t last = static_cast<size_t>(first) - 1 + all.size();
        // Its entries hold all but the targets already, and outputsFor's
        // work is done when nothing before them is out of effect. (An empty
        // layout, stamp 0, is never in place.)
        if (layoutInPlace == 0 || layout.getStamp() != layoutInPlace || first != layoutFirst ||
            last > static_cast<size_t>(columns) || boundEnd + 1 < static_cast<size_t>(first))
            return false;
        if (boundEnd < last) boundEnd = last;
        if (base == layoutBase) return true;
        layoutBase = base;
        Output* o = outputs.data() + (first - 1);
        for (const OutputLayout::Column& c : all) {
            void* target = static_cast<char*>(base) + c.offset;
            if (c.enhanced)
                o->enhanced = static_cast<EnhancedTypeBase*>(target);
            else
                o->target = target;
            ++o;
        }
        return true;
    }
    // Owner thread: forgets outputs and inputs; releaseInputs' answer.
    bool releaseBindings();
    // The entries of positions first..last, in effect from now on; refuses
    // a position past the result columns. Entries before `first` that were
    // not in effect are emptied.
    Output* outputsFor(int first, int last);
    // ZorvIncorrectUsageException for an output past the result columns,
    // counted again first (recountColumnsLocked) when it seems to be.
    void requireColumn(int position);
    void bindOutput(int position, void* target, EnhancedTypeBase* enhanced, Type::DataTypeEnum dataType,
                    const MetadataHolder& meta, OutputLayout::Exact exact);
    // Mutex held: resetLocked, then detachStatementLocked; refuses use after.
    void detachLocked();
};

} // namespace zorv
