// The relational mapping of one class: horizontal, vertical or filtered.
//
// - vertical: the class's table holds its own attributes, the columns of
//   filtered descendants that insert into it, and its inherited keys;
// - horizontal: also the inherited non-key attributes (not OidObject's);
// - filtered: no table of its own; its attributes are columns of the
//   ancestor named by "db.mapping.insertto".
//
// The column list (getMappedAttributes) is the order of every statement text
// the driver builds for this table and of every binding here.
//
// Every operation closes and gives back its cursor on every path. Loads of a
// missing row and updates that change no row raise ZorvNotFoundException;
// deletes report the rows they deleted (a class without a table cannot
// tell), and DbType raises it for an object whose first table held no row.
//
// Writes bind their columns through where each lies in objects of the
// written object's class (ClassColumns, built on the first write of an
// object of that class and kept), not through a lookup per column. An
// update whose changed columns its caller found already (DbType's write
// plan) takes them as a mask (updateColumns).
//
// Threads: set up at start-up, read-only afterwards, but for the list of
// ClassColumns, which only grows (published with a compare-and-swap, never
// changed once published): any number of threads may write at once.
#pragma once

#include <atomic>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zorv/feature/orColumns.h"
#include "zorv/types/mappingStrategy.h"
#include "zorvdb/outputLayout.h"

namespace zorv {

class Attribute;
class ORStatementsFeature;

class ORMappingStrategy : public MappingStrategy, public ORColumns {
public:
    explicit ORMappingStrategy(DbType* dbType);
    ~ORMappingStrategy() override;

    void init() override;
    void postInit() override;
    void loadOne(Connection& conn, DatabaseObject* obj, const KeyValues& keyVals, bool wait, bool lock) override;
    void updateOne(Connection& conn, DatabaseObject& obj, const PersIdentification& id) override;
    bool writesOnUpdate(const DatabaseObject& obj) const override;
    long updateOneClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id, const OidType& oid,
                           const SerialIdType& expected, const SerialIdType& next) override;
    long deleteOne(Connection& conn, const OidType& oid) override;
    long deleteOne(Connection& conn, const KeyValues& keyVals) override;
    void insertOne(Connection& conn, DatabaseObject& obj) override;
    DbType& getDbType() const override { return *dbType; }
    const Type& getType() const override;

    const ColumnList& getMappedAttributes() const { return mappedAttributes; }
    bool hasDbTable() const { return hasTable; }
    DbType* getInsertToType() const { return insertToType; }
    const std::set<const DbType*>& getFilteredTypes() const { return filteredTypes; }
    bool hasFilteredCols() const { return hasFilteredColumns; }

    // Where the mapped columns lie in objects of one class: `at[i]` is the
    // index in `columns` of mappedAttributes[i], or -1 for a filtered column
    // of a class the object is not (bound as NULL). `fixed` is false (and
    // the rest empty) for a class whose columns have no fixed place; `whole`
    // is true when `columns` is every mapped column in order (no NULL among
    // them), so that an insert binds them all in one call. Immutable once
    // published.
    struct ClassColumns {
        const std::type_info* cls;
        bool fixed = true;
        bool whole = false;
        OutputLayout columns;
        std::vector<int> at;
        const ClassColumns* next;
    };
    // The columns of obj's class, built and published on first use; null
    // when a column has no fixed place in such objects (the writes then bind
    // by attribute).
    const ClassColumns* columnsOf(const DatabaseObject& obj) const;
    // Column masks: bit i stands for mappedAttributes[i]. Only a table of at
    // most maskColumns columns has them (hasColumnMasks).
    static constexpr size_t maskColumns = 64;
    bool hasColumnMasks() const { return hasTable && mappedAttributes.size() <= maskColumns; }
    // The columns an update may assign in objects of cols' class: all but
    // the inherited keys and the filtered columns of other classes.
    unsigned long assignableColumns(const ClassColumns& cols) const;
    // updateOne of the columns `assigned` (a mask, a subset of
    // assignableColumns) of an object of cols' class, none when it is 0: the
    // caller found them changed (see DbType::findChanges).
    void updateColumns(Connection& conn, DatabaseObject& obj, const PersIdentification& id, const ClassColumns* cols,
                       unsigned long assigned);
    // The same with the serial id's claim, as updateOneClaiming.
    long updateColumnsClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                               const ClassColumns* cols, unsigned long assigned, const OidType& oid,
                               const SerialIdType& expected, const SerialIdType& next);

private:
    const std::string& findViewSelect(Connection& conn, const MetadataHolder& options) const override;
    // updateOne's lists, kept per thread and refilled.
    struct UpdateLists {
        std::vector<size_t> assigned; // indexes into mappedAttributes
        ColumnList columns;
    };
    static UpdateLists& updateLists();
    // The serial id's claim that runUpdate runs in the same statement.
    struct Claim {
        const SerialIdType& expected;
        const SerialIdType& next;
        const OidType& oid;
    };
    // updateOne's statement, with `claim` when given: the rows it changed;
    // noStatement when nothing of the table changed, claimNotOffered when
    // the driver has no claiming update.
    static constexpr long noStatement = -3;
    long runUpdate(Connection& conn, DatabaseObject& obj, const PersIdentification& id, const Claim* claim);
    // runUpdate of the columns `assigned` (a mask) through `cols`.
    long runColumns(Connection& conn, DatabaseObject& obj, const PersIdentification& id, const Claim* claim,
                    const ClassColumns* cols, unsigned long assigned);
    // runUpdate's statement `update` (without the claim), binding the claim's
    // inputs, then bindAssigned(cursor, first position) the assigned columns,
    // then the key.
    template <class BindAssigned>
    long runStatement(Connection& conn, const ORStatementsFeature& f, const std::string& update,
                      const PersIdentification& id, const Claim* claim, BindAssigned bindAssigned);
    // updateOneClaiming's answer from the rows its statement changed.
    long claimedRows(Connection& conn, long changed, const OidType& oid, const SerialIdType& next) const;
    // Builds and publishes the entry of obj's class (fixed or not); returns
    // the published one.
    const ClassColumns* publishColumns(const DatabaseObject& obj) const;
    // Binds mappedAttributes[i] of obj as the input at `pos`.
    void bindColumn(Cursor& cur, int pos, DatabaseObject& obj, const ClassColumns* cols, size_t i) const;
    // isAssigned, reading the value through `cols` where it can.
    bool isAssigned(const ClassColumns* cols, size_t i, const DatabaseObject& obj) const;
    void addFilteredType(DbType& filtered);
    // A filtered column belongs to the object when the object's class is the
    // declaring class or one of its descendants.
    static bool applies(const Column& column, const DatabaseObject& obj);
    // Whether an update assigns the column: a changed column of the object's
    // own, never an inherited key.
    static bool isAssigned(const Column& column, const DatabaseObject& obj);
    void appendColumns(const std::vector<const Attribute*>& attrs, ColSource source, const char* logPrefix);

    DbType* dbType;
    ColumnList mappedAttributes;
    std::set<const DbType*> filteredTypes;
    bool hasFilteredColumns = false;
    bool hasTable = true;
    // With column masks: the inherited keys, and every mapped column.
    unsigned long inheritedKeyColumns = 0, everyColumn = 0;
    DbType* insertToType = nullptr;
    // Newest first; deleted with the strategy.
    mutable std::atomic<const ClassColumns*> classColumns{nullptr};
};

} // namespace zorv
