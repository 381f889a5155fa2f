// One persistent class as the database sees it.
//
// Built by the registry in two passes at start-up: init (metadata defaults,
// validation, mapping kind and strategy, relational parents) and postInit
// (inherited attributes and keys, the full stored-attribute list, the
// strategy's second pass). Afterwards read-only, shared by every thread.
//
// Writes, deletes and loads fan out over this class's strategy first, then
// each relational parent's, OidObject's table last.
//
// Orders every statement text and binder follows: persistentAttributes by
// attribute name; inheritedAttributes ancestor by ancestor (ancestors by
// descriptor address); keyAttributes by declaring class, then attribute name
// (stable across runs).
//
// Ownership: a DbType owns its strategy; it points at attribute descriptors
// of the type library and at other registry entries, which never move. It is
// not copyable: the registry creates its entries in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "zorv/keyValues.h"
#include "zorv/oidObject.h"
#include "zorvdb/outputLayout.h"

namespace zorv {

class Attribute;
class Connection;
class Cursor;
class DatabaseObject;
class MappingStrategy;
class ObjectMappingStrategy;
class ORMappingStrategy;
class PersIdentification;
class Type;

// Key attributes in a order stable across runs: by declaring class, then
// attribute name.
struct KeyAttributeOrder {
    bool operator()(const Attribute* a, const Attribute* b) const;
};

class DbType {
public:
    using KeyAttributes = std::set<const Attribute*, KeyAttributeOrder>;

    enum Mapping { MAPPING_HORIZONTAL = 0, MAPPING_VERTICAL = 1, MAPPING_FILTERED = 2, MAPPING_OBJECT = 3 };

    DbType();
    DbType(const DbType&) = delete;
    DbType& operator=(const DbType&) = delete;
    virtual ~DbType();

    void init(const Type& type);
    void postInit();

    const Type& getType() const { return *type; }
    Mapping getMappingType() const { return mapping; }
    MappingStrategy& getMappingStrategy() const { return *strategy; }
    const std::vector<DbType*>& getAllParents() const { return allParents; }
    const std::set<DbType*>& getAllParentsSet() const { return allParentsSet; }
    const std::vector<const Attribute*>& getPersistentAttributes() const { return persistentAttributes; }
    const std::vector<const Attribute*>& getInheritedAttributes() const { return inheritedAttributes; }
    const std::vector<const Attribute*>& getAllPersistentAttributes() const { return allPersistentAttributes; }
    // The attributes a query row holds after its key columns (see
    // MappingStatementsFeature::getQueryObjectsStatement): for a class keyed
    // by its object id alone, getAllPersistentAttributes without the id
    // (the row's key holds it); for any other class all of them.
    const std::vector<const Attribute*>& getRowAttributesAfterKey() const { return rowAttributesAfterKey; }
    // Keyed by its object id alone: a query row's key is the object's id,
    // which getRowAttributesAfterKey leaves out.
    bool isKeyedByOidAlone() const { return keyIsOid; }
    const KeyAttributes& getKeyAttributes() const { return keyAttributes; }
    bool isOidManaged() const { return oidManaged; }
    bool isInitialized() const { return initialized; }

    bool operator!=(const DbType& o) const { return type != o.type; }
    bool operator==(const DbType& o) const { return type == o.type; }
    bool operator<(const DbType& o) const { return type < o.type; }

    // Inserts the object's rows, one statement per table (this class's
    // first, then its relational ancestors'); `written` counts the tables
    // done, for deleteInserted.
    void insertObject(Connection& conn, DatabaseObject& obj, size_t& written);
    // Deletes the rows that the first `written` tables got from a failed
    // insertObject (fresh rows, so nothing else goes): its undo where no
    // savepoint brackets it. In insertion order, so that a table's delete
    // cascade finds no row of a descendant left.
    void deleteInserted(Connection& conn, const DatabaseObject& obj, size_t written);
    // What an update of obj writes, found by findChanges: the tables (bit i
    // for the i-th table updateObject visits, this class's first: of the
    // write plan's tables where there is one, else of all; past the mask's
    // width every table counts as changed) and, with the class's write plan
    // (`plan`), each table's changed columns (a mask over its
    // ORMappingStrategy's mapped columns).
    struct WritePlan;
    static constexpr size_t planTables = 16; // a plan covers at most this many tables
    struct Changes {
        unsigned long tables = 0;
        const WritePlan* plan = nullptr;
        unsigned long columns[planTables];
    };
    // Refuses a changed value the database cannot hold (checkWritable with
    // changedOnly), and finds what an update of obj writes: for an object of
    // exactly this class, in one walk over the dirty flags of its values
    // (where they lie is found once per class, the write plan).
    void findChanges(const DatabaseObject& obj, Changes& changes) const;
    // Updates the rows named by the identity `id` (never by the object's
    // members). The OidObject table of an id-based object is left out, its
    // identity having stamped it with the guarded serial-id update, unless
    // the object's class is filtered into it (keeps columns there).
    // `changes` (from findChanges) leaves out the tables known to have no
    // change of obj, which would run no statement.
    void updateObject(Connection& conn, DatabaseObject& obj, const PersIdentification& id, const Changes& changes);
    // The tables updateObject would write for obj, as Changes::tables
    // (asking each table's strategy).
    unsigned long changedTables(const DatabaseObject& obj) const;
    static constexpr unsigned long allTables = ~0ul;
    // The statements a mask from changedTables stands for, counted up to 2.
    static int tablesIn(unsigned long tables) { return tables == 0 ? 0 : (tables & (tables - 1)) == 0 ? 1 : 2; }
    // Whether conn's driver has claiming updates at all (ORStatementsFeature::
    // offersClaimingUpdate); a driver that has none for any table is not
    // asked for one: its strategies would build the table's update only to
    // hear so.
    static bool offersClaimingUpdate(Connection& conn);
    // updateObject of an id-based object one table of which changed (the
    // one `changes` names), run with the claim of its serial id in one
    // statement where the driver has one (MappingStrategy::updateOneClaiming,
    // whose result it returns); claimNotOffered, with nothing run, unless
    // exactly one table changed. Asked only where offersClaimingUpdate.
    long updateObjectClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id, const OidType& oid,
                              const SerialIdType& expected, const SerialIdType& next, const Changes& changes);
    // Deletes the object's rows in this class's table and its relational
    // ancestors'. The schema removes the rows of the classes that extend
    // this one's rows with them (see getVerticalDescendants). When the
    // first table that can tell holds no row, the object is not stored (as
    // this class): ZorvNotFoundException, as a load of it raises, and no
    // later table is touched. Where deleteTellsItsObjects is false the
    // caller looks the stored class up first (PersIdentification does).
    void deleteDatabaseObject(Connection& conn, const KeyValues& keyVals);
    void deleteOidObject(Connection& conn, const OidType& oid);
    // Whether the first table this class's delete counts holds only objects
    // of this class and its subclasses, so that the delete alone tells an
    // object stored as another class (no row there): a relational table of
    // its own. Not so for a filtered class, whose rows lie among other
    // classes' in its ancestor's table, nor for an object type, whose
    // delete a driver may not count (see ObjectStatementsFeature::
    // deleteCounts; then OidObject's table, which holds every class's rows,
    // decides).
    bool deleteTellsItsObjects() const { return mapping != MAPPING_FILTERED && mapping != MAPPING_OBJECT; }
    // A new object owned by the caller; a missing row raises
    // ZorvNotFoundException and leaves no object behind. By key values its
    // values are left as filled (dirty); by object id it is clean, as a
    // load leaves it.
    DatabaseObject* loadDatabaseObject(Connection& conn, const KeyValues& keyVals, bool wait, bool lock);
    OidObject* loadOidObject(Connection& conn, const OidType& oid, bool wait, bool lock);
    // The object of the cursor's next row (stored attributes, own then
    // inherited), or null when there is none.
    DatabaseObject* loadDatabaseObject(Cursor& cursor);
    // Binds every stored attribute of `obj` (getAllPersistentAttributes
    // order) as the cursor's outputs from `first` on. For an object of
    // exactly this class the outputs are prepared once, from the first such
    // object, so a row binds in one cursor call without a lookup (an object
    // of the same C++ class as that first one is known without asking the
    // registry).
    void bindRowOutputs(Cursor& cursor, int first, DatabaseObject& obj) const;
    // bindRowOutputs for a load into `fresh`, a new object of this class:
    // true when the row leaves it as a load leaves it, clean (filled clean,
    // see OutputLayout::fillsClean, into an object made clean), so that it
    // needs no reset; false when it must be reset after the fetch.
    bool bindLoadedRow(Cursor& cursor, int first, DatabaseObject& fresh) const;
    // Whether a row of this class read into `fresh`, a new object of it,
    // leaves it as a load leaves it, clean: every stored value filled clean
    // (a query's row fills the object id apart, as clean) and the rest of
    // the object clean as made. Asked of the first object, for all (a class
    // makes its objects alike), and remembered: bindLoadedRow answers the
    // same. False for an object bound attribute by attribute.
    bool rowLeavesClean(const DatabaseObject& fresh) const;
    // The same for getRowAttributesAfterKey: a query row's object part.
    void bindRowOutputsAfterKey(Cursor& cursor, int first, DatabaseObject& obj) const;
    // What bindRowOutputsAfterKey binds for an object of exactly obj's C++
    // class, as one layout (its offsets from the object's Object part), so
    // that a caller binding a row per object can find it once; null when
    // such objects are bound attribute by attribute. Lives as long as this.
    const OutputLayout* rowLayoutAfterKey(const DatabaseObject& obj) const;
    // For an object of exactly this class just loaded: when the class holds
    // no stored pointer (asked once per class), its first lock need not walk
    // its attributes for pointers to give the connection.
    void markLoaded(DatabaseObject& obj) const;
    KeyValues getKeyValuesForObject(const DatabaseObject& obj) const;
    // Refuses, before anything is written, an object whose stored attributes
    // the database cannot hold as they are: a NaN number, a string holding a
    // NUL character (the driver would cut it short there) or a string longer
    // than its "db.type.length" (in characters, as the database counts
    // them). ZorvIncorrectUsageException naming the
    // object's class and the attribute. With changedOnly, values that are
    // not dirty (as read, or as last written) pass unchecked, unless the
    // object is marked dirty as a whole.
    void checkWritable(const DatabaseObject& obj, bool changedOnly = false) const;
    // The classes whose rows extend this class's rows (it is one of their
    // relational ancestors), in registry order. A driver's schema deletes
    // their rows with this class's row, so an object stored as a subclass
    // and deleted through its base class leaves no row behind.
    const std::vector<DbType*>& getVerticalDescendants() const { return verticalDescendants; }

    ORMappingStrategy& getORMappingStrategy() const;
    ObjectMappingStrategy& getObjectMappingStrategy() const;

private:
    // A new default object of this class; ZorvNotSupportedException when the
    // class cannot be instantiated.
    DatabaseObject* newObject() const;
    struct RowLayout;
    // The layout of obj's members when obj is of exactly this class (taken
    // from it on first use), else null: look its members up by attribute.
    const RowLayout* layoutOf(const DatabaseObject& obj) const;
    // Takes the offsets from obj, of exactly this class, and publishes
    // them unless another thread was first; the published layout.
    const RowLayout* publishRowLayout(const DatabaseObject& obj) const;
    // Binds `attributes` of obj as the outputs from `first` on: the
    // `prepared` layout of them when there is one, else each by lookup.
    static void bindOutputs(Cursor& cursor, int first, DatabaseObject& obj,
                            const std::vector<const Attribute*>& attributes, const OutputLayout* prepared);
    // checkWritable's checks of allPersistentAttributes[i], whose enhanced
    // value lies at `member`; `whole`: a clean value is checked too.
    void checkWritableValue(const DatabaseObject& obj, size_t i, const void* member, bool whole) const;
    void collectRelationalParents();
    // deleteDatabaseObject's and deleteOidObject's work, by `key`.
    template <class Key>
    void deleteByKey(Connection& conn, const Key& key);
    // Calls visit(strategy) for this class's table and its ancestors' that
    // updateObject writes, in its order, while visit returns true.
    template <class Visit>
    void forEachUpdatedTable(Visit visit) const;
    // Sets claimOnlyParent.
    void findClaimOnlyParent();
    // The write plan of obj's class when obj is of exactly this class and
    // its updates can follow one, else null.
    const WritePlan* writePlanOf(const DatabaseObject& obj) const;
    // Builds the plan from obj (`layout` its class's) and publishes it
    // unless another thread was first; the published plan.
    const WritePlan* publishWritePlan(const DatabaseObject& obj, const RowLayout& layout) const;

    Mapping mapping = MAPPING_VERTICAL;
    const Type* type = nullptr;
    bool initialized = false;
    std::vector<DbType*> allParents;
    std::set<DbType*> allParentsSet;
    std::vector<const Attribute*> persistentAttributes;
    std::vector<const Attribute*> inheritedAttributes;
    std::vector<const Attribute*> allPersistentAttributes;
    std::vector<const Attribute*> rowAttributesAfterKey; // see getRowAttributesAfterKey
    bool keyIsOid = false;                               // see isKeyedByOidAlone
    // The INT "db.type.length" of each of allPersistentAttributes, -1 where
    // there is none; read once, since metadata no longer changes after
    // start-up.
    std::vector<long> lengthLimits;
    KeyAttributes keyAttributes;
    std::vector<DbType*> verticalDescendants;
    // OidObject's DbType when it is a relational parent whose table holds
    // nothing an update of this class's objects writes (the identity claims
    // the serial id itself), else null: forEachUpdatedTable passes it over.
    const DbType* claimOnlyParent = nullptr;
    bool oidManaged = false;
    std::unique_ptr<MappingStrategy> strategy;
    // The outputs of allPersistentAttributes in an object of exactly this
    // class, prepared once, and the C++ class they were taken from: every
    // object of that class has them, and is of this class (the registry
    // finds a class's descriptor by its C++ class). Built on first use,
    // published atomically, owned.
    struct RowLayout {
        const std::type_info* cls;
        OutputLayout outputs; // from the object's Object part
        OutputLayout afterKey; // the same for rowAttributesAfterKey
        // The positions in allPersistentAttributes of the enhanced values a
        // write must check (see checkWritable): those whose value could be
        // NaN, hold a NUL or exceed a length limit. A plain integer without
        // a limit can be none of these, so its virtual checks are skipped.
        std::vector<size_t> writeChecked;
    };
    mutable std::atomic<RowLayout*> rowOffsets{nullptr};
    // The write plan of the class rowOffsets was taken from, built on its
    // first update, published atomically, owned; never changed once
    // published (see dbType.cpp's WritePlan).
    mutable std::atomic<WritePlan*> writePlan{nullptr};
    // Whether the class holds stored pointers: -1 not asked yet, else 1 or
    // 0; the same for every object of the class.
    mutable std::atomic<int> holdsPointers{-1};
    // Whether a new object of the class is clean as made, apart from the
    // values a row fills clean (see rowLeavesClean): -1 not asked yet, else
    // 1 or 0.
    mutable std::atomic<int> makesClean{-1};
};

} // namespace zorv
