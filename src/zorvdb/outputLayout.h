// The outputs of one kind of row, prepared once: for each result column in
// turn, where its value lies in the object that receives the row (an offset
// from the object's base address), whether that value is enhanced (bound
// through its buffer protocol), the plain data type written and the
// metadata that names it. Cursor::addOutParams binds a whole row through it
// in one call, without asking each value and type what it is (an exact class
// among them is known too, see Exact); a column also
// serves as an input (Cursor::addInParam with a column), where its string
// length limit, read from the metadata once, spares a lookup per value.
//
// Built once (for example per persistent class) and read-only afterwards:
// any number of threads may bind through it at once.
#pragma once

#include <cstddef>
#include <vector>

#include "zorvmeta/type.h"

namespace zorv {

class MetadataHolder;

class EnhancedTypeBase;

class OutputLayout {
public:
    // What an enhanced value is exactly, when it is one of the classes that
    // most columns fill: a driver stores a column's value into those
    // directly, without the dispatch on the data type and the class test
    // every other value takes. Found from the value's class, which a member
    // of a class keeps for life.
    enum class Exact : unsigned char { NONE, LONG, ULONG, INT, DOUBLE, STRING };
    static Exact exactOf(const EnhancedTypeBase& value);

    struct Column {
        std::ptrdiff_t offset;       // from the base address given when binding
        bool enhanced;               // an EnhancedTypeBase, else a plain value
        Type::DataTypeEnum dataType; // the plain type written (an enhanced value's inner type)
        const Type* type;            // the value's own type
        const MetadataHolder* meta;  // names the value in errors; string lengths
        // The meta's "db.type.length" when it is a usable limit (>= 0);
        // noLimit when it has none, badLimit when it is not usable (an input
        // then takes the checking path, which says why).
        long lengthLimit;
        Exact exact; // NONE for a plain value
    };
    static constexpr long noLimit = -1;
    static constexpr long badLimit = -2;

    // Adds the next column: `value`, a value of `type` inside the object
    // whose base address is `base`, as Cursor::addOutParam would bind it.
    void add(const void* base, const void* value, const Type& type, const MetadataHolder& meta);

    const std::vector<Column>& getColumns() const { return columns; }
    size_t size() const { return columns.size(); }
    // Names these columns: no other layout of the process, and no earlier
    // or later state of this one, has the same stamp (a copy shares it, as
    // it shares the columns). A cursor checks a layout's columns once and
    // knows it again by its stamp.
    unsigned long long getStamp() const { return stamp; }

    // Whether a row read through the layout leaves its enhanced values
    // clean (a loaded object's values are no change): as if each were reset
    // (setDirty(false)) after the fill. Off by default.
    bool fillsClean() const { return clean; }
    // Turns it on: a new state, with a stamp of its own.
    void setFillsClean();

private:
    std::vector<Column> columns;
    unsigned long long stamp = 0; // 0 while empty
    bool clean = false;

    // A stamp no layout had before.
    void restamp();
};

} // namespace zorv
