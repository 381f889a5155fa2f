/*
 * Implements the relational mapping. A class is mapped either to its own table or, when filtered,
 * to no table, in which case it registers its columns with an ancestor's table. postInit builds
 * mappedAttributes; column i is insert input i+1 and bit i of the column masks. An update binds
 * only the assigned columns, using the full update or a column-list update from
 * ORStatementsFeature, then the key, optionally preceded by a serial-id claim. A lock-free list
 * caches, per dynamic class, where each column sits in the object (ClassColumns), so writes can
 * bind by offset. Classes whose values are found only by name bind by attribute instead.
 */
#include "zorv/types/orMappingStrategy.h"

#include <memory>
#include <utility>

#include "zorv/databaseObject.h"
#include "zorv/feature/orStatementsFeature.h"
#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvdb/driver.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {

const ORStatementsFeature& featureOf(Connection& conn) { return conn.getDriver().getFeature<ORStatementsFeature>(); }

} // namespace

ORMappingStrategy::ORMappingStrategy(DbType* dbType) : dbType(dbType) {}

// Entries are only ever pushed onto the list while the strategy lives. The destructor frees the
// whole chain.
ORMappingStrategy::~ORMappingStrategy() {
    const ClassColumns* c = classColumns.load(std::memory_order_acquire);
    while (c != nullptr) delete std::exchange(c, c->next);
}

// The cached entry is returned only when it binds by offset (fixed). nullptr tells callers to bind
// by attribute. The first lookup for a class publishes its entry.
const ORMappingStrategy::ClassColumns* ORMappingStrategy::columnsOf(const DatabaseObject& obj) const {
    const std::type_info& cls = typeid(obj);
    for (const ClassColumns* c = classColumns.load(std::memory_order_acquire); c != nullptr; c = c->next)
        if (*c->cls == cls) return c->fixed ? c : nullptr;
    const ClassColumns* published = publishColumns(obj);
    return published->fixed ? published : nullptr;
}

const ORMappingStrategy::ClassColumns* ORMappingStrategy::publishColumns(const DatabaseObject& obj) const {
    auto built = std::make_unique<ClassColumns>();
    built->cls = &typeid(obj);
    const Object* base = &obj;
    const Type& type = obj.getType();
    for (const Column& c : mappedAttributes) {
        // A filtered column that does not apply to this object's class gets -1. It is bound as
        // null and never counts as assigned.
        if (c.second == COLSOURCE_FILTERED && !applies(c, obj)) {
            built->at.push_back(-1);
            continue;
        }
        // A value found only by name may not sit at the same place in every
        // object: such classes keep binding by attribute (remembered, so
        // their writes do not look again).
        if (type.findAttributeOffset(obj, *c.first) == nullptr) {
            built->fixed = false;
            built->columns = OutputLayout();
            built->at.clear();
            break;
        }
        // at[i] is an index into columns that skips the -1 entries. For example, mapped columns
        // [a, b filtered and not applying, c] give at = [0, -1, 1] and two columns.
        built->at.push_back(static_cast<int>(built->columns.size()));
        built->columns.add(base, obj.getAttributeValue(*c.first).getValue(), c.first->getType(), *c.first);
    }
    // whole means every mapped column, inherited keys included, has a place, so insertOne can bind
    // everything in one addInParams call. The example above is not whole.
    built->whole = built->fixed && built->columns.size() == mappedAttributes.size();
    const ClassColumns* head = classColumns.load(std::memory_order_acquire);
    do {
        // Another thread may have published the same class meanwhile: its
        // columns are the same, and one entry per class is enough.
        for (const ClassColumns* c = head; c != nullptr; c = c->next)
            if (*c->cls == *built->cls) return c;
        built->next = head;
    } while (!classColumns.compare_exchange_weak(head, built.get(), std::memory_order_acq_rel));
    // The entry is released only once it is linked in; from then on the list owns it.
    return built.release();
}

void ORMappingStrategy::bindColumn(Cursor& cur, int pos, DatabaseObject& obj, const ClassColumns* cols,
                                   size_t i) const {
    const Column& c = mappedAttributes[i];
    // With no layout, binding goes by attribute, and a filtered column that does not apply is
    // bound as null. In both paths every position gets a value.
    if (cols == nullptr) {
        if (c.second == COLSOURCE_FILTERED && !applies(c, obj))
            cur.addNullInParam(pos, c.first->getType(), MetadataHolder::emptyMeta);
        else
            bindIn(cur, pos, obj, *c.first);
        return;
    }
    const int at = cols->at[i];
    if (at < 0)
        cur.addNullInParam(pos, c.first->getType(), MetadataHolder::emptyMeta);
    else
        cur.addInParam(pos, cols->columns.getColumns()[static_cast<size_t>(at)], static_cast<Object*>(&obj));
}

// Gives the same answer as the static isAssigned, but reads through the cached layout instead of
// looking the attribute up.
bool ORMappingStrategy::isAssigned(const ClassColumns* cols, size_t i, const DatabaseObject& obj) const {
    const Column& c = mappedAttributes[i];
    if (cols == nullptr) return isAssigned(c, obj);
    const int at = cols->at[i];
    if (c.second == COLSOURCE_INHERITEDPK || at < 0) return false;
    const OutputLayout::Column& place = cols->columns.getColumns()[static_cast<size_t>(at)];
    // When the object is marked dirty as a whole, or the value has no dirty flag of its own, the
    // column counts as changed. Otherwise the value's own flag, found at its offset from the
    // object, decides.
    if (obj.isMarkedDirty() || !place.enhanced) return true;
    const char* base = reinterpret_cast<const char*>(static_cast<const Object*>(&obj));
    return reinterpret_cast<const EnhancedTypeBase*>(base + place.offset)->isDirty();
}

const Type& ORMappingStrategy::getType() const { return dbType->getType(); }

void ORMappingStrategy::init() {
    // init clears hasFilteredColumns. Filtered children register with this strategy only after it,
    // from their own init.
    hasFilteredColumns = false;
    const Type& t = getType();
    const std::string place = t.getQualifiedName();
    if (dbType->getMappingType() == DbType::MAPPING_FILTERED) {
        if (!dbType->isOidManaged())
            ZORV_LOG_THROW(ZorvMetadataException("db.mapping.type", place,
                                                 "Filtered mapping is unsupported for non oid-managed types"));
        if (!t.hasMeta("db.mapping.insertto", true, true))
            ZORV_LOG_THROW(ZorvMetadataException("db.mapping.insertto", place, "Metadata expected for filtered mapping"));
        const std::string target = t.getMeta("db.mapping.insertto", true, true).getStringValue();
        try {
            // The target is taken with its init, so the target's reset of hasFilteredColumns
            // happens before this type registers with it below.
            insertToType = &DbTypeManager::getDbTypeWithInit(TypeManager::getType(target));
        } catch (ZorvNotFoundException& e) {
            ZORV_LOG_CAUGHT_AS(ZorvNotFoundException& e);
            (void)e;
            ZORV_LOG_THROW(ZorvMetadataException("db.mapping.insertto", place,
                                                 "No such database type found: \"" + target + "\""));
        }
        const Type& targetType = insertToType->getType();
        // The target must be a proper ancestor. Neither the type itself nor a type outside its
        // ancestry is accepted.
        if (!t.isTypeOf(targetType) || t == targetType)
            ZORV_LOG_THROW(ZorvMetadataException("db.mapping.insertto", place,
                                                 "Insert to type \"" + target + "\" is not ancestor of this type"));
        if (insertToType->getMappingType() == DbType::MAPPING_FILTERED ||
            insertToType->getMappingType() == DbType::MAPPING_OBJECT)
            ZORV_LOG_THROW(ZorvMetadataException("db.mapping.insertto", place,
                                                 "Insert to type \"" + target +
                                                     "\" can't have filtered or object mapping"));
        // Registers this type so that the target's postInit appends its attributes as filtered
        // columns. A type with no persistent attributes registers nothing.
        if (!dbType->getPersistentAttributes().empty())
            static_cast<ORMappingStrategy&>(insertToType->getMappingStrategy()).addFilteredType(*dbType);
        if (dbType->getAllParentsSet().count(insertToType) == 0)
            ZORV_LOG_THROW(ZorvMetadataException(
                "db.mapping.insertto", place,
                "The target type can't be ancestor of horizontally mapped type. All paths in the type hierarchy "
                "from this type to the type specified by insertto metadata contain a horizontally mapped type."));
    }
    // Only filtered types have no table. insert, update, delete and load all return early without
    // one.
    hasTable = dbType->getMappingType() != DbType::MAPPING_FILTERED;
}

void ORMappingStrategy::addFilteredType(DbType& filtered) {
    // filteredTypes is a set, so registering the same type twice adds it once.
    filteredTypes.insert(&filtered);
    hasFilteredColumns = true;
    ZORV_DEBUGLOG("[filteredTypes]: " + getType().getQualifiedName() + " += " +
                  filtered.getType().getQualifiedName());
}

void ORMappingStrategy::appendColumns(const std::vector<const Attribute*>& attrs, ColSource source,
                                      const char* logPrefix) {
    for (const Attribute* a : attrs) {
        ZORV_DEBUGLOG(logPrefix + a->getName());
        mappedAttributes.emplace_back(a, source);
    }
}

void ORMappingStrategy::postInit() {
    const Type& t = getType();
    ZORV_DEBUGLOG("[class]: " + t.getQualifiedName());
    // A filtered type keeps no columns of its own.
    if (!hasTable) return;
    // Column order: own persistent attributes, then inherited ones (horizontal mapping only), then
    // filtered types' attributes, then keys declared elsewhere. Positions and mask bits follow
    // this order.
    appendColumns(dbType->getPersistentAttributes(), COLSOURCE_ATTR, "[mappedAttributes - persistent]: ");
    const auto& keys = dbType->getKeyAttributes();
    if (dbType->getMappingType() == DbType::MAPPING_HORIZONTAL) {
        std::vector<const Attribute*> inherited;
        for (const Attribute* a : dbType->getInheritedAttributes())
            if (keys.count(a) == 0 && !a->getOwner().is<OidObject>()) inherited.push_back(a);
        appendColumns(inherited, COLSOURCE_INHERITED, "[mappedAttributes - inherited]: ");
    }
    if (hasFilteredColumns)
        for (const DbType* f : filteredTypes)
            appendColumns(f->getPersistentAttributes(), COLSOURCE_FILTERED, "[mappedAttributes - filtered]: ");
    std::vector<const Attribute*> inheritedKeys;
    // Keys declared by other classes come last. They are never assigned in an update, but an
    // insert binds them and a load reads them.
    for (const Attribute* a : keys)
        if (a->getOwner() != t) inheritedKeys.push_back(a);
    appendColumns(inheritedKeys, COLSOURCE_INHERITEDPK, "[mappedAttributes - inheritedpk]: ");
    inheritedKeyColumns = everyColumn = 0;
    // The masks are built only where hasColumnMasks holds; otherwise both stay 0 and updates build
    // lists. For example, with four columns whose last is an inherited key, everyColumn is 0b1111
    // and inheritedKeyColumns is 0b1000.
    if (hasColumnMasks())
        for (size_t i = 0; i < mappedAttributes.size(); ++i) {
            everyColumn |= 1ul << i;
            if (mappedAttributes[i].second == COLSOURCE_INHERITEDPK) inheritedKeyColumns |= 1ul << i;
        }
}

bool ORMappingStrategy::applies(const Column& column, const DatabaseObject& obj) {
    // A filtered column applies to objects of its owning class or of any class derived from it.
    return obj.getType().isTypeOf(column.first->getOwner());
}

bool ORMappingStrategy::isAssigned(const Column& column, const DatabaseObject& obj) {
    return column.second != COLSOURCE_INHERITEDPK && (column.second != COLSOURCE_FILTERED || applies(column, obj)) &&
           changed(obj, *column.first);
}

bool ORMappingStrategy::writesOnUpdate(const DatabaseObject& obj) const {
    if (!hasTable) return false;
    // cols may be nullptr, and isAssigned then answers by attribute.
    const ClassColumns* cols = columnsOf(obj);
    for (size_t i = 0; i < mappedAttributes.size(); ++i)
        if (isAssigned(cols, i, obj)) return true;
    return false;
}

void ORMappingStrategy::insertOne(Connection& conn, DatabaseObject& obj) {
    ZORV_FUNC_INVOKED;
    if (!hasTable) return;
    // A table keyed by the object id may give a missing id a new value of
    // its own (SQLite's rowid): an object without its id is refused here.
    if (obj.isOidObject() && static_cast<OidObject&>(obj).oid.isNull())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("An object of " + obj.getType().getQualifiedName() +
                                                   " is inserted before it has an object id"));
    const ClassColumns* cols = columnsOf(obj);
    conn.executeOne(featureOf(conn).getInsertStatement(*this, MetadataHolder::emptyMeta, true), [&](Cursor& cur) {
        // A whole layout binds every column from input 1 in one call. Otherwise column i is bound
        // at input i+1, one column at a time.
        if (cols != nullptr && cols->whole) return cur.addInParams(1, cols->columns, static_cast<Object*>(&obj));
        for (size_t i = 0; i < mappedAttributes.size(); ++i) bindColumn(cur, static_cast<int>(i) + 1, obj, cols, i);
    });
    ZORV_FUNC_ENDED;
}

// Found by a call of its own: in a shared library every use of a
// thread-local inside a function is a call to find it again.
__attribute__((noinline)) ORMappingStrategy::UpdateLists& ORMappingStrategy::updateLists() {
    thread_local UpdateLists lists;
    return lists;
}

void ORMappingStrategy::updateOne(Connection& conn, DatabaseObject& obj, const PersIdentification& id) {
    // A statement that changed 0 rows means the row named by id was not found.
    if (runUpdate(conn, obj, id, nullptr) == 0)
        ZORV_LOG_THROW(ZorvNotFoundException("No such object found. " + getType().getQualifiedName() +
                                             ": the update changed no row"));
}

void ORMappingStrategy::updateColumns(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                      const ClassColumns* cols, unsigned long assigned) {
    // Works like updateOne, except that the caller supplies the layout and the assigned mask
    // instead of having them computed here.
    if (runColumns(conn, obj, id, nullptr, cols, assigned) == 0)
        ZORV_LOG_THROW(ZorvNotFoundException("No such object found. " + getType().getQualifiedName() +
                                             ": the update changed no row"));
}

long ORMappingStrategy::updateOneClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                          const OidType& oid, const SerialIdType& expected, const SerialIdType& next) {
    const Claim claim{expected, next, oid};
    return claimedRows(conn, runUpdate(conn, obj, id, &claim), oid, next);
}

long ORMappingStrategy::updateColumnsClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                              const ClassColumns* cols, unsigned long assigned, const OidType& oid,
                                              const SerialIdType& expected, const SerialIdType& next) {
    const Claim claim{expected, next, oid};
    return claimedRows(conn, runColumns(conn, obj, id, &claim, cols, assigned), oid, next);
}

long ORMappingStrategy::claimedRows(Connection& conn, long changed, const OidType& oid,
                                    const SerialIdType& next) const {
    // noStatement means nothing ran, not even a claim, so the caller receives claimNotOffered and
    // has to claim separately.
    if (changed == noStatement) return claimNotOffered;
    if (changed != 0) return changed;
    // The claim or the row's update found nothing: the stored serial id
    // tells which (and a row gone from the object-id table raises).
    if (DbTypeManager::getSerialId(conn, oid).get() == next.get())
        ZORV_LOG_THROW(ZorvNotFoundException("No such object found. " + getType().getQualifiedName() +
                                             ": the update changed no row"));
    return 0;
}

unsigned long ORMappingStrategy::assignableColumns(const ClassColumns& cols) const {
    unsigned long all = 0;
    // For example, with at = [0, -1, 1, 2] and column 3 an inherited key, the result is 0b0011.
    for (size_t i = 0; i < mappedAttributes.size(); ++i)
        if (mappedAttributes[i].second != COLSOURCE_INHERITEDPK && cols.at[i] >= 0) all |= 1ul << i;
    return all;
}

template <class BindAssigned>
long ORMappingStrategy::runStatement(Connection& conn, const ORStatementsFeature& f, const std::string& update,
                                     const PersIdentification& id, const Claim* claim, BindAssigned bindAssigned) {
    // The claiming text is derived from the update text. An empty result means the driver has no
    // combined form, and nothing runs.
    const std::string& text = claim != nullptr ? f.getClaimingUpdateStatement(update) : update;
    if (text.empty()) return claimNotOffered;
    return conn.executeOne(Connection::KeptText{text}, [&](Cursor& cur) {
        int pos = 1;
        // The claim takes inputs 1 to 3, so the assigned columns start at input 4.
        if (claim != nullptr) {
            // As DbTypeManager::claimSerialId binds them.
            bindId(cur, pos++, claim->next);
            bindId(cur, pos++, claim->oid);
            bindId(cur, pos++, claim->expected);
        }
        pos = bindAssigned(cur, pos);
        // The key follows the last assigned column.
        mapKeyAttributes(&cur, pos, id);
    });
}

long ORMappingStrategy::runColumns(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                   const Claim* claim, const ClassColumns* cols, unsigned long assigned) {
    if (assigned == 0) return noStatement; // nothing of this table changed (or a table of keys alone)
    const ORStatementsFeature& f = featureOf(conn);
    const std::string* update;
    // When the assigned columns plus the inherited keys cover every column, the full update
    // statement is used instead of a column list.
    if ((assigned | inheritedKeyColumns) == everyColumn) {
        update = &f.getUpdateStatement(*this, MetadataHolder::emptyMeta, true);
    } else {
        // The column-list statement takes the inherited keys too. Kept per
        // thread and refilled: a list built anew costs allocations per write.
        ColumnList& columns = updateLists().columns;
        columns.clear();
        // m &= m - 1 clears the lowest set bit, and __builtin_ctzl gives its index, so columns are
        // listed in mappedAttributes order. For example, assigned 0b0101 with inheritedKeyColumns
        // 0b1000 lists columns 0, 2 and 3.
        for (unsigned long m = assigned | inheritedKeyColumns; m != 0; m &= m - 1)
            columns.push_back(mappedAttributes[static_cast<size_t>(__builtin_ctzl(m))]);
        update = &f.getUpdateColsStatement(*this, columns, MetadataHolder::emptyMeta, true);
    }
    return runStatement(conn, f, *update, id, claim, [&](Cursor& cur, int pos) {
        // Only the assigned bits are bound here, in the same ascending order. The key binding in
        // runStatement follows them.
        for (unsigned long m = assigned; m != 0; m &= m - 1)
            bindColumn(cur, pos++, obj, cols, static_cast<size_t>(__builtin_ctzl(m)));
        return pos;
    });
}

long ORMappingStrategy::runUpdate(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                  const Claim* claim) {
    if (!hasTable) return noStatement;
    const ClassColumns* cols = columnsOf(obj);
    // This path runs when the mask fits; the list path below handles larger tables.
    if (hasColumnMasks()) {
        unsigned long assigned = 0;
        for (size_t i = 0; i < mappedAttributes.size(); ++i)
            if (isAssigned(cols, i, obj)) assigned |= 1ul << i;
        return runColumns(conn, obj, id, claim, cols, assigned);
    }
    // Too many columns for a mask. The assigned columns: the changed ones
    // among all but the inherited keys and the filtered columns of other
    // classes. `columns` is the same list with the inherited keys kept, as
    // the column-list statement takes it. Kept per thread and refilled: two
    // lists built anew cost four allocations per table written. `assigned`
    // holds indexes into mappedAttributes.
    UpdateLists& lists = updateLists();
    std::vector<size_t>& assigned = lists.assigned;
    ColumnList& columns = lists.columns;
    assigned.clear();
    columns.clear();
    bool everyOne = true;
    for (size_t i = 0; i < mappedAttributes.size(); ++i) {
        const Column& c = mappedAttributes[i];
        // Inherited keys are listed but not bound as assigned, matching the mask path.
        if (c.second == COLSOURCE_INHERITEDPK) {
            columns.push_back(c);
        } else if (isAssigned(cols, i, obj)) {
            assigned.push_back(i);
            columns.push_back(c);
        } else {
            // Any non-key column left out rules out the full update statement.
            everyOne = false;
        }
    }
    if (assigned.empty()) return noStatement;
    const ORStatementsFeature& f = featureOf(conn);
    const std::string& update = everyOne ? f.getUpdateStatement(*this, MetadataHolder::emptyMeta, true)
                                         : f.getUpdateColsStatement(*this, columns, MetadataHolder::emptyMeta, true);
    return runStatement(conn, f, update, id, claim, [&](Cursor& cur, int pos) {
        for (size_t i : assigned) bindColumn(cur, pos++, obj, cols, i);
        return pos;
    });
}

long ORMappingStrategy::deleteOne(Connection& conn, const KeyValues& keyVals) {
    ZORV_FUNC_INVOKED;
    // A filtered type has no row of its own to count.
    if (!hasTable) return notCounted;
    const long deleted =
        executeByKey(conn, featureOf(conn).getDeleteStatement(*this, MetadataHolder::emptyMeta, true), keyVals);
    ZORV_FUNC_ENDED;
    return deleted;
}

long ORMappingStrategy::deleteOne(Connection& conn, const OidType& oid) {
    ZORV_FUNC_INVOKED;
    if (!hasTable) return notCounted;
    const long deleted =
        executeByKey(conn, featureOf(conn).getDeleteStatement(*this, MetadataHolder::emptyMeta, true), oid);
    ZORV_FUNC_ENDED;
    return deleted;
}

void ORMappingStrategy::loadOne(Connection& conn, DatabaseObject* obj, const KeyValues& keyVals, bool wait,
                                bool lock) {
    // Without a table nothing is read, and the object's members stay as they were.
    if (!hasTable) return;
    const std::string& text = featureOf(conn).getSelectStatement(*this, selectOptions(wait, lock), true);
    const bool found = conn.selectOne(text, [&](Cursor& cur) {
        mapKeyAttributes(&cur, 1, keyVals);
        int pos = 1;
        for (const Column& c : mappedAttributes) {
            // pos advances for skipped filtered columns too, so every later column keeps its place
            // in the select list. Inherited keys are read back as well.
            if (c.second != COLSOURCE_FILTERED || applies(c, *obj)) bindOut(cur, pos, *obj, *c.first);
            ++pos;
        }
    });
    // selectOne reports whether a row came back. A missing row raises with the key values.
    if (!found) throwNotFound(keyVals);
}

const std::string& ORMappingStrategy::findViewSelect(Connection& conn, const MetadataHolder& options) const {
    return featureOf(conn).getViewSelectStatement(*this, options, true);
}

} // namespace zorv
