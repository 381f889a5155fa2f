// Builds the SQL texts of the mapping from classes' metadata, in a dialect
// that a subclass adjusts (identifier quoting, column types, sequences).
//
// Every text takes its values as '?' parameters; identifiers come from
// metadata and are always quoted; the one literal it writes (a class name in
// a view's filter) is escaped. Columns are always named.
//
// Schema shape (per id-based class C with table T):
// - T holds the columns of C's relational strategy, keyed by the class's key;
// - T_SV ("db.view.sv") joins C's table with its relational ancestors' on the
//   key and keeps the rows whose stored class is exactly C (every row, when
//   C's own table holds only C's objects);
// - T_PV ("db.view.pv") is the union of the _SV views of C and all its
//   descendants, so a load by object id through it finds an object stored
//   as a subclass. Both views name their columns by "db.viewColumn".
// Key-based classes get a table only.
//
// Thread-safe. Texts that depend only on a class's metadata (fixed once the
// library has started) are built once and kept (`remember`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorv/types/orMappingStrategy.h"
#include "zorvcommon/rwLock.h"

namespace zorv {

class Attribute;
class MetadataHolder;
class DbType;
class Type;

class SqlBuilder {
public:
    virtual ~SqlBuilder();

    virtual std::string quote(const std::string& identifier) const;
    virtual std::string literal(const std::string& text) const;
    // The declared type of an attribute's column: BIGINT for integers (and
    // persistent pointers, stored as object ids), floatingColumnType for
    // floating point, VARCHAR(n) for strings with "db.type.length", else TEXT.
    virtual std::string columnType(const Attribute& attribute) const;
    // The dialect's name of a double-precision column.
    virtual std::string floatingColumnType() const { return "DOUBLE PRECISION"; }
    // The declared type of the object-id column that alone keys a relational
    // table; columnType unless the dialect stores such keys better.
    virtual std::string oidKeyColumnType(const Attribute& attribute) const { return columnType(attribute); }
    // The statement that yields the next value of a named sequence.
    virtual std::string nextSequenceValue(const std::string& sequence) const = 0;
    // Creates the sequences; safe to run on a database that has them when
    // passed through createIfMissing (their first values are set only where
    // absent).
    virtual std::vector<std::string> createSequences() const = 0;
    virtual std::vector<std::string> dropSequences() const = 0;
    // Locking selects: "db.select.lock" asks a select by key to lock what it
    // reads, "db.select.nowait" besides asks it to fail rather than wait.
    enum LockMode { LOCK_NONE = 0, LOCK_WAIT = 1, LOCK_NOWAIT = 2 };
    static LockMode lockModeOf(const MetadataHolder& params);
    // What such a select appends to its text; empty for LOCK_NONE.
    virtual std::string lockClause(LockMode mode) const = 0;

    static std::string tableOf(const DbType& type);
    static std::string columnOf(const Attribute& attribute);
    static std::string viewColumnOf(const Attribute& attribute);
    static std::string svOf(const DbType& type);
    static std::string pvOf(const DbType& type);
    // The index on an attribute's column ("db.index") in `table`.
    static std::string indexNameOf(const std::string& table, const Attribute& attribute);

    // Row statements of a relational table.
    std::string insert(const ORMappingStrategy& s) const;
    std::string update(const ORMappingStrategy& s, const ORMappingStrategy::ColumnList& columns) const;
    // update(s, columns), kept per strategy and column set: updates that
    // write only the changed columns ask for the same few sets again and
    // again. Columns outside the strategy's list are kept by their text.
    // The reference stays valid as long as the builder.
    const std::string& keptUpdate(const ORMappingStrategy& s, const ORMappingStrategy::ColumnList& columns) const;
    std::string remove(const ORMappingStrategy& s) const;
    // What a delete of an id-based object's row in `table` adds to its WHERE
    // so that it takes the object's row in oidStore first: a locking load
    // takes that row before the class's rows, and a delete taking them in
    // the other order could deadlock with it. Empty here and where the
    // dialect locks no rows (and for oidStore itself).
    virtual std::string oidRowFirst(const DbType& type, const std::string& table) const {
        (void)type;
        (void)table;
        return std::string();
    }
    std::string select(const ORMappingStrategy& s) const;
    // Every persistent attribute of the class through its _PV view, by id
    // (the parameter `id`, a plain ? unless given).
    std::string viewSelect(const DbType& type, const char* id = "?") const;
    // The same, locking the object as `mode` asks; viewSelect and the lock
    // clause unless the dialect cannot lock through the view.
    virtual std::string lockedViewSelect(const DbType& type, LockMode mode) const;

    // The select of a query over one class (see MappingStatementsFeature):
    // the key columns (or, for a transient class, every stored attribute)
    // from the class's view, its joined tables, or a free from-text. With
    // `objects` (a simple query over a class that is not transient), the
    // key columns and then DbType::getRowAttributesAfterKey, as
    // getQueryObjectsStatement lays them out: through the view as viewSelect
    // reads them, or from the joined tables as the table loads read them.
    std::string query(const DbType& type, const MetadataHolder& params, bool objects = false) const;

    // Object ids, serial ids and stored classes.
    std::string selectOidColumn(const std::string& attribute) const;
    // UPDATE of the serial id guarded by the expected one (see
    // MappingStatementsFeature::getClaimSerialIdStatement).
    std::string claimSerialId() const;
    // claimSerialId and `update` (a table's update by key) as one statement
    // (see ORStatementsFeature::getClaimingUpdateStatement); empty here and
    // where the dialect cannot.
    virtual std::string claimingUpdate(const std::string& update) const {
        (void)update;
        return std::string();
    }
    // False where claimingUpdate is empty for every update.
    virtual bool offersClaimingUpdate() const { return false; }
    // Where the object id, class name and serial id of every id-based object
    // are stored: OidObject's table, or its object type's store when
    // OidObject itself is mapped as an object type.
    std::string oidStore() const;
    // The table-like name that stores an object-mapped class's own columns
    // (the object type itself unless the dialect emulates object types).
    virtual std::string objectStore(const DbType& type) const;
    // "column = ?" that also holds when both sides are null.
    virtual std::string sameValue(const std::string& column) const;
    // `operand` written so that the planner uses no index for it, where the
    // dialect's planner goes by the form of the query rather than by
    // statistics of its own; unchanged here.
    virtual std::string unindexed(const std::string& operand) const { return operand; }

    // A key-based class's table deletes the rows of its subclasses' tables
    // with its own (cascadeDelete): those tables, of the class's vertically
    // mapped descendants that have one and take part in the scripts; and
    // the name of the trigger (and of its function) that does it.
    static std::vector<const DbType*> cascadeTargets(const DbType& type);
    static std::string cascadeNameOf(const std::string& child, const std::string& parent) {
        return child + "_CASCADE_" + parent;
    }

    // Schema groups of one class.
    std::vector<std::string> createTable(const DbType& type) const;
    std::vector<std::string> createSingleView(const DbType& type) const;
    std::vector<std::string> createPolymorphicView(const DbType& type) const;
    std::vector<std::string> dropTable(const DbType& type) const;
    std::vector<std::string> dropSingleView(const DbType& type) const;
    std::vector<std::string> dropPolymorphicView(const DbType& type) const;

    // A schema script as asked: when `params` carries the flag
    // ScriptsGenerator::ifMissingKey, every create statement in its
    // "if missing" form (createIfMissing); otherwise unchanged.
    std::vector<std::string> forScript(std::vector<std::string> script, const MetadataHolder& params) const;

    // The text kept for (owner, kind), built by `build` the first time. The
    // reference stays valid as long as the builder (kept texts never move).
    // `build` is any callable returning the text: called in place, nothing
    // wrapped or allocated on the way to a kept text.
    template <class Build>
    const std::string& remember(const void* owner, int kind, Build&& build) const {
        // Mostly in its home slot: found there inline (every statement asks).
        const KeptSlot& home = keptSlots[slotOf(owner, kind)];
        if (const std::string* text = home.text.load(std::memory_order_acquire))
            if (home.owner.load(std::memory_order_relaxed) == owner && home.kind.load(std::memory_order_relaxed) == kind)
                return *text;
        if (const std::string* kept = findKept(owner, kind)) return *kept;
        return keep(owner, kind, build());
    }

protected:
    // A CREATE TABLE/INDEX/VIEW/TRIGGER statement that does nothing when its
    // object exists ("CREATE TABLE IF NOT EXISTS ..."); other statements
    // unchanged. A dialect without the clause overrides it.
    virtual std::string createIfMissing(const std::string& statement) const;
    // The trigger that deletes the rows of `child` matching (`match`, over
    // OLD) a deleted row of `parent`.
    virtual std::vector<std::string> cascadeDelete(const std::string& child, const std::string& parent,
                                                   const std::string& match) const;
    // What dropping `parent`'s table leaves of that cascade; nothing here
    // (the trigger goes with the table).
    virtual std::vector<std::string> dropCascadeDelete(const std::string&, const std::string&) const { return {}; }
    // "k1" = ? AND "k2" = ? over the class's key, in key order.
    std::string keyCondition(const DbType& type, const std::string& alias = std::string()) const;
    // Whether the class has views (id-based and not excluded).
    static bool hasViews(const DbType& type);
    // The classes whose single-class views the class's polymorphic view
    // unites: the class and its descendants that have views.
    static std::vector<const DbType*> polymorphicMembers(const DbType& type);
    // Whether the class's own table holds only objects stored as the class:
    // it has a table of its own (not filtered into an ancestor's) and no
    // subclass whose rows could extend or share it.
    static bool holdsOnlyItsOwnRows(const DbType& type);

private:
    // remember's halves: the kept text or null; keeping `text` unless
    // another thread kept one first (then that one).
    const std::string* findKept(const void* owner, int kind) const;
    const std::string& keep(const void* owner, int kind, std::string text) const;

    // A kept text found without a lock: kept texts are never removed while
    // the builder lives, so each slot is filled once (owner and kind, then
    // the text, published last) and read as it is; an empty slot ends a
    // search. Filled under textsLock, up to half of them.
    struct KeptSlot {
        std::atomic<const void*> owner{nullptr};
        std::atomic<int> kind{0};
        std::atomic<const std::string*> text{nullptr};
    };
    static constexpr size_t keptSlotCount = 1024; // a power of two
    static size_t slotOf(const void* owner, int kind) {
        const auto bits = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(owner)) * 31u +
                          static_cast<unsigned long long>(kind);
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & (keptSlotCount - 1);
    }

    mutable RWLock textsLock; // guards texts, updateTexts, otherUpdateTexts, keptSlotsUsed, and writes to keptSlots
    mutable std::map<std::pair<const void*, int>, std::string> texts ZORV_GUARDED_BY(textsLock); // kept statement texts
    const std::unique_ptr<KeptSlot[]> keptSlots{new KeptSlot[keptSlotCount]};
    mutable size_t keptSlotsUsed ZORV_GUARDED_BY(textsLock) = 0;
    // Kept column-set updates: strategy, and the set as a bit per position
    // of its column list.
    mutable std::map<std::pair<const void*, unsigned long long>, std::string> updateTexts ZORV_GUARDED_BY(textsLock);
    // Column-set updates the mask cannot name, kept by their text.
    mutable std::set<std::string> otherUpdateTexts ZORV_GUARDED_BY(textsLock);
};

} // namespace zorv
