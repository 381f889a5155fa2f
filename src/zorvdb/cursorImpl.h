// The driver side of a Cursor. Cursor checks positions and states and calls
// these in a valid order; an implementation only talks to its database.
// Positions count from 1, inputs and outputs separately.
#pragma once

#include "zorvdb/outputLayout.h"

namespace zorv {

class EnhancedTypeBase;
class MetadataHolder;
class Type;

class CursorImpl {
public:
    virtual ~CursorImpl();

    // A plain value (number or std::string, described by `type`), or NULL
    // when `value` is null.
    virtual void bindIn(int position, const void* value, const Type& type, const MetadataHolder& meta) = 0;
    virtual void bindOut(int position, void* target, const Type& type, const MetadataHolder& meta) = 0;
    virtual void bindEnhancedIn(int position, EnhancedTypeBase& value, const MetadataHolder& meta) = 0;
    // A whole number, never NULL: as bindIn of a long (the default), which
    // a driver may store without looking at a type.
    virtual void bindIntegerIn(int position, long value);
    virtual void bindEnhancedOut(int position, EnhancedTypeBase& value, const MetadataHolder& meta) = 0;
    // The outputs of `layout` from `first` on, into the object at `base`:
    // as bindOut and bindEnhancedOut column by column (the default), which a
    // driver may do in one step.
    virtual void bindOutputs(int first, const OutputLayout& layout, void* base);
    // The input at `position`: the value `column` describes inside the
    // object at `base`, as bindIn or bindEnhancedIn would take it (the
    // default), which a driver may do without asking the value what it is.
    virtual void bindInput(int position, const OutputLayout::Column& column, const void* base);
    // The inputs of `layout` from `first` on, from the object at `base`: as
    // bindInput column by column (the default), which a driver may do in one
    // step.
    virtual void bindInputs(int first, const OutputLayout& layout, const void* base);
    virtual void execute() = 0;
    virtual bool fetchNext() = 0;
    virtual bool fetchPrev() = 0;
    // bindOutputs, fetchNext or fetchPrev, then unbindOutputsFrom(first),
    // also when the fetch throws.
    virtual bool fetchInto(bool forward, int first, const OutputLayout& layout, void* base) = 0;
    // Forgets the outputs at `position` and after: their columns are
    // ignored from now on.
    virtual void unbindOutputsFrom(int position) = 0;
    // Fills the outputs bound now from the row the cursor stands on (the
    // row the last fetch delivered); false when it stands on none.
    virtual bool redeliver() = 0;
    // Rows inserted, updated or deleted by the last execute.
    virtual long getAffectedRows() const = 0;
    // Releases the statement; the implementation may be reused after it.
    virtual void close() = 0;
};

} // namespace zorv
