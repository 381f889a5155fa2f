#include "zorv/types/dbType.h"

#include <cmath>
#include <deque>
#include <memory>
#include <typeinfo>

#include "zorv/databaseObject.h"
#include "zorv/dbPtrBase.h"
#include "zorv/feature/orStatementsFeature.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorv/types/orMappingStrategy.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"
#include "zorvdb/driver.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {

void defaultString(const MetadataHolder& holder, const std::string& key, const std::string& value) {
    if (!holder.hasMeta(key, true, true)) holder[key].setStringValue(value);
}

std::string attributePlace(const Attribute& a) { return a.getOwner().getQualifiedName() + "." + a.getName(); }

} // namespace

bool KeyAttributeOrder::operator()(const Attribute* a, const Attribute* b) const {
    if (a == b) return false;
    const std::string oa = a->getOwner().getQualifiedName(), ob = b->getOwner().getQualifiedName();
    if (oa != ob) return oa < ob;
    return a->getNameRef() < b->getNameRef();
}

DbType::DbType() = default;
// Where an update of an object of one class finds what changed: each
// table it visits (as forEachUpdatedTable, less those without a table of
// their own) with the columns it may assign, and the enhanced values whose
// dirty flags decide, so that the changed tables and columns and the write
// checks come from one walk over those flags. Immutable once published.
struct DbType::WritePlan {
    const std::type_info* cls; // the class it was taken from (rowOffsets's)
    // Whether updates of such objects follow the plan: not when a table is
    // of an object type, has no column masks or no fixed columns in such
    // objects, or there are more than planTables tables.
    bool usable = true;
    struct Table {
        ORMappingStrategy* strategy;
        const ORMappingStrategy::ClassColumns* columns;
        unsigned long assignable; // every column an update may assign
        unsigned long flagless;   // those without a dirty flag, always written
    };
    std::vector<Table> tables;
    // An enhanced value: its dirty flag (read without a virtual call where
    // its class is known exactly, `exact`) sets `bit` in table `table`'s
    // columns (none when `table` is -1), and a dirty value takes the write
    // checks of allPersistentAttributes[checked] (none when -1). The checked
    // values come first, in checkWritable's order.
    struct Value {
        std::ptrdiff_t offset;
        OutputLayout::Exact exact;
        int table;
        unsigned long bit;
        long checked;
    };
    std::vector<Value> values;
};

DbType::~DbType() {
    delete rowOffsets.load(std::memory_order_relaxed);
    delete writePlan.load(std::memory_order_relaxed);
}

void DbType::init(const Type& t) {
    ZORV_FUNC_INVOKED;
    if (initialized) return;
    ZORV_DEBUGLOG("[class]: " + t.getQualifiedName());
    initialized = true;
    type = &t;
    oidManaged = t.isTypeOf<OidObject>();

    // Class defaults.
    defaultString(t, "db.table", t.getName());
    const std::string table = t.getMeta("db.table", true, true).getStringValue();
    defaultString(t, "db.view.sv", table + "_SV");
    defaultString(t, "db.view.pv", table + "_PV");

    // Own attributes, by name.
    for (const auto& kv : t.getAttributes()) {
        const Attribute& a = kv.second;
        if (a.hasFeature("db.transient")) continue;
        defaultString(a, "db.column", a.getName());
        defaultString(a, "db.viewColumn", table + "_" + a.getMeta("db.column", true, true).getStringValue());
        if ((a.getType().is<EStr<char>>() || a.getType().is<EStr<wchar_t>>()) &&
            !a.hasMeta("db.type.length", true, true))
            ZORV_LOG_THROW(ZorvMetadataException("db.type.length", attributePlace(a),
                                                 "Metadata expected for the string attribute"));
        // A length of another kind reads as no limit to the checks and as a
        // length of 0 to the schema scripts.
        if (a.hasMeta("db.type.length", true, true) &&
            a.getMeta("db.type.length", true, true).getType() != Metadata::INT)
            ZORV_LOG_THROW(ZorvMetadataException("db.type.length", attributePlace(a),
                                                 "A whole number of characters expected"));
        ZORV_DEBUGLOG("[persistentAttributes]: " + a.getName());
        persistentAttributes.push_back(&a);
        if (a.hasMeta("db.primaryKey", true, true)) {
            if (a.getType().getDataTypeClass() != Type::ZORV_TYPECLASS_ENHANCED)
                ZORV_LOG_THROW(ZorvMetadataException("db.primaryKey", attributePlace(a),
                                                     "Attribute marked as primary key must be of an enhanced type"));
            // A pointer has no value of its own to build a key buffer from.
            if (&a.getType() == &TypeDesc<DbPtrBase>::getType())
                ZORV_LOG_THROW(ZorvMetadataException("db.primaryKey", t.getQualifiedName() + "." + a.getName(),
                                                     "A persistent pointer cannot be a key attribute"));
            keyAttributes.insert(&a);
        }
        // A pointer is stored as its target's object id: a target named by
        // key values has none, which would otherwise surface only at the
        // first write of such a pointer.
        const Type* target = a.getTarget();
        if (target != nullptr && !target->isTypeOf<OidObject>())
            ZORV_LOG_THROW(ZorvMetadataException("db.primaryKey", attributePlace(a),
                                                 "A persistent pointer can only point to a class identified by an "
                                                 "object id, not to " + target->getQualifiedName()));
    }

    // Mapping kind.
    const std::string kind = t.getMeta("db.mapping.type", true, true).getStringValue();
    if (kind == "horizontal" || kind == "vertical" || kind == "filtered") {
        mapping = kind == "horizontal" ? MAPPING_HORIZONTAL : kind == "vertical" ? MAPPING_VERTICAL : MAPPING_FILTERED;
        strategy.reset(new ORMappingStrategy(this));
    } else if (kind == "object") {
        mapping = MAPPING_OBJECT;
        strategy.reset(new ObjectMappingStrategy(this));
        defaultString(t, "db.type", "t" + t.getName());
    } else {
        ZORV_LOG_THROW(ZorvMetadataException("db.mapping.type", t.getQualifiedName(), "Incorrect value"));
    }

    collectRelationalParents();

    // OidObject's table comes last for every id-based class.
    DbType& oidType = DbTypeManager::getDbTypeWithInit(TypeDesc<OidObject>::getType());
    if (oidManaged && !t.is<OidObject>() && oidType.mapping != MAPPING_OBJECT) {
        ZORV_DEBUGLOG("[allParents]: " + oidType.getType().getQualifiedName());
        allParents.push_back(&oidType);
        allParentsSet.insert(&oidType);
    }

    if (!allParents.empty() && !keyAttributes.empty())
        ZORV_LOG_THROW(ZorvMetadataException(
            "db.primaryKey", t.getQualifiedName() + "." + (*keyAttributes.begin())->getName(),
            "Can't specify db.primaryKey. Primary keys are inherited from the top parent. "
            "(OidObject even does not need to specify the primary key)"));

    strategy->init();
    ZORV_DEBUGLOG("[end class]: " + t.getQualifiedName());
    ZORV_FUNC_ENDED;
}

// Breadth first from the class: horizontally mapped classes hide their
// parents; filtered and object-mapped ancestors are walked through but are
// never relational parents themselves.
void DbType::collectRelationalParents() {
    std::deque<const Type*> queue{type};
    while (!queue.empty()) {
        const Type* current = queue.front();
        queue.pop_front();
        DbType& currentDb = DbTypeManager::getDbTypeWithInit(*current);
        if (currentDb.mapping == MAPPING_HORIZONTAL) continue;
        for (const Type* parent : current->getParents()) {
            if (!parent->isTypeOf<DatabaseObject>() || parent->is<OidObject>() || parent->is<DatabaseObject>())
                continue;
            DbType& parentDb = DbTypeManager::getDbTypeWithInit(*parent);
            if (parentDb.mapping != MAPPING_FILTERED && parentDb.mapping != MAPPING_OBJECT) {
                ZORV_DEBUGLOG("[allParents]: " + parent->getQualifiedName());
                if (allParentsSet.insert(&parentDb).second) allParents.push_back(&parentDb);
            }
            queue.push_back(parent);
        }
    }
}

void DbType::postInit() {
    ZORV_FUNC_INVOKED;
    // Keys from an ancestor; null when the class declares its own.
    const DbType* keySource = nullptr;
    for (const Type* ancestor : type->getAllParents()) {
        if (!ancestor->isTypeOf<DatabaseObject>() || ancestor->is<DatabaseObject>()) continue;
        DbType& a = DbTypeManager::getDbType(*ancestor);
        inheritedAttributes.insert(inheritedAttributes.end(), a.persistentAttributes.begin(),
                                   a.persistentAttributes.end());
        if (a.keyAttributes.empty()) continue;
        if (keyAttributes.empty()) {
            keyAttributes = a.keyAttributes;
            keySource = &a;
        } else if (keyAttributes != a.keyAttributes && keySource != nullptr) {
            // Two ancestors with different keys: no single key identifies
            // the class's objects.
            std::string first = keySource->getType().getQualifiedName(), second = ancestor->getQualifiedName();
            if (second < first) std::swap(first, second);
            ZORV_LOG_THROW(ZorvMetadataException("db.primaryKey", type->getQualifiedName(),
                                                 "Ancestors " + first + " and " + second + " declare different keys"));
        }
    }
    if (keyAttributes.empty() && !oidManaged && !type->hasFeature("db.transient"))
        ZORV_LOG_THROW(ZorvMetadataException("db.primaryKey", type->getQualifiedName(),
                                             "At least one-column primary key expected in the top-level "
                                             "non-oid based type."));
    allPersistentAttributes = persistentAttributes;
    allPersistentAttributes.insert(allPersistentAttributes.end(), inheritedAttributes.begin(),
                                   inheritedAttributes.end());
    // A class keyed by its object id alone: a query row holds the id once,
    // as its key, so the object's other attributes follow it.
    const Attribute& oid = TypeDesc<OidObject>::getType().getAttribute("oid");
    keyIsOid = oidManaged && keyAttributes.size() == 1 && *keyAttributes.begin() == &oid;
    rowAttributesAfterKey.clear();
    for (const Attribute* a : allPersistentAttributes)
        if (!keyIsOid || a != &oid) rowAttributesAfterKey.push_back(a);
    lengthLimits.clear();
    for (const Attribute* a : allPersistentAttributes) {
        long limit = -1;
        if (a->hasMeta("db.type.length", true, true)) {
            const Metadata& lengthMeta = a->getMeta("db.type.length", true, true);
            if (lengthMeta.getType() == Metadata::INT) limit = lengthMeta.getIntValue();
        }
        lengthLimits.push_back(limit);
    }
    ZORV_DEBUGLOG("[class]: " + type->getQualifiedName());
    for (const Attribute* a : inheritedAttributes) ZORV_DEBUGLOG("[inheritedAttributes]: " + a->getName());
    for (const Attribute* a : keyAttributes) ZORV_DEBUGLOG("[keyAttributes]: " + a->getName());
    for (const Attribute* a : allPersistentAttributes) ZORV_DEBUGLOG("[allPersistentAttributes]: " + a->getName());
    for (auto& kv : DbTypeManager::getDbTypesMap()) {
        DbType& other = const_cast<DbType&>(kv.second);
        if (other.allParentsSet.count(this) != 0) verticalDescendants.push_back(&other);
    }
    findClaimOnlyParent();
    strategy->postInit();
}

void DbType::insertObject(Connection& conn, DatabaseObject& obj, size_t& written) {
    ZORV_FUNC_INVOKED;
    written = 0;
    strategy->insertOne(conn, obj);
    written = 1;
    for (DbType* p : allParents) {
        p->strategy->insertOne(conn, obj);
        ++written;
    }
    ZORV_FUNC_ENDED;
}

void DbType::deleteInserted(Connection& conn, const DatabaseObject& obj, size_t written) {
    ZORV_FUNC_INVOKED;
    auto strategyAt = [this](size_t i) -> MappingStrategy& {
        return i == 0 ? *strategy : *allParents[i - 1]->strategy;
    };
    if (obj.isOidObject()) {
        const OidType& oid = static_cast<const OidObject&>(obj).oid;
        for (size_t i = 0; i < written; ++i) strategyAt(i).deleteOne(conn, oid);
    } else {
        const KeyValues key = getKeyValuesForObject(obj);
        for (size_t i = 0; i < written; ++i) strategyAt(i).deleteOne(conn, key);
    }
    ZORV_FUNC_ENDED;
}

template <class Visit>
void DbType::forEachUpdatedTable(Visit visit) const {
    if (!visit(*strategy)) return;
    for (DbType* p : allParents)
        if (p != claimOnlyParent && !visit(*p->strategy)) return;
}

void DbType::findClaimOnlyParent() {
    claimOnlyParent = nullptr;
    for (DbType* p : allParents) {
        if (!p->type->is<OidObject>()) continue;
        // OidObject's table takes only the serial id, which the identity
        // claims, unless a class filtered into it keeps its columns there:
        // then an object of that class has changes of its own to write there.
        bool filteredHere = false;
        if (p->mapping != MAPPING_OBJECT)
            for (const DbType* f : p->getORMappingStrategy().getFilteredTypes())
                filteredHere = filteredHere || type->isTypeOf(f->getType());
        if (!filteredHere) claimOnlyParent = p;
    }
}

void DbType::updateObject(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                          const Changes& changes) {
    ZORV_FUNC_INVOKED;
    if (const WritePlan* plan = changes.plan) {
        for (size_t t = 0; t < plan->tables.size(); ++t)
            if (changes.columns[t] != 0) {
                const WritePlan::Table& table = plan->tables[t];
                table.strategy->updateColumns(conn, obj, id, table.columns, changes.columns[t]);
            }
        ZORV_FUNC_ENDED;
        return;
    }
    unsigned long bit = 1;
    forEachUpdatedTable([&](MappingStrategy& s) {
        // Past the mask's width every table is asked.
        if (bit == 0 || (changes.tables & bit) != 0) s.updateOne(conn, obj, id);
        bit <<= 1;
        return true;
    });
    ZORV_FUNC_ENDED;
}

bool DbType::offersClaimingUpdate(Connection& conn) {
    const ORStatementsFeature* statements = conn.getDriver().findFeature<ORStatementsFeature>();
    return statements != nullptr && statements->offersClaimingUpdate();
}

long DbType::updateObjectClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                  const OidType& oid, const SerialIdType& expected, const SerialIdType& next,
                                  const Changes& changes) {
    if (tablesIn(changes.tables) != 1) return MappingStrategy::claimNotOffered;
    // The one changed table's place in updateObject's order.
    const size_t changed = static_cast<size_t>(__builtin_ctzl(changes.tables));
    if (const WritePlan* plan = changes.plan) {
        const WritePlan::Table& table = plan->tables[changed];
        return table.strategy->updateColumnsClaiming(conn, obj, id, table.columns, changes.columns[changed], oid,
                                                     expected, next);
    }
    MappingStrategy* table = nullptr;
    size_t place = 0;
    forEachUpdatedTable([&](MappingStrategy& s) {
        if (place++ != changed) return true;
        table = &s;
        return false;
    });
    return table->updateOneClaiming(conn, obj, id, oid, expected, next);
}

unsigned long DbType::changedTables(const DatabaseObject& obj) const {
    unsigned long tables = 0, bit = 1;
    forEachUpdatedTable([&](MappingStrategy& s) {
        if (bit == 0) {
            tables = allTables; // more tables than bits: the rest count as changed
            return false;
        }
        if (s.writesOnUpdate(obj)) tables |= bit;
        bit <<= 1;
        return true;
    });
    return tables;
}

void DbType::findChanges(const DatabaseObject& obj, Changes& changes) const {
    const WritePlan* plan = writePlanOf(obj);
    changes.plan = plan;
    if (plan == nullptr) {
        checkWritable(obj, true);
        changes.tables = changedTables(obj);
        return;
    }
    const bool whole = obj.isMarkedDirty();
    const size_t tables = plan->tables.size();
    for (size_t t = 0; t < tables; ++t)
        changes.columns[t] = whole ? plan->tables[t].assignable : plan->tables[t].flagless;
    const char* base = reinterpret_cast<const char*>(static_cast<const Object*>(&obj));
    for (const WritePlan::Value& v : plan->values) {
        const auto* value = reinterpret_cast<const EnhancedTypeBase*>(base + v.offset);
        if (!whole && !(v.exact != OutputLayout::Exact::NONE ? value->isMarkedDirty() : value->isDirty())) continue;
        // A number that is no NaN passes: asked here, without the calls.
        if (v.checked >= 0 && (v.exact != OutputLayout::Exact::DOUBLE ||
                               std::isnan(static_cast<const ENumber<double>*>(value)->get())))
            checkWritableValue(obj, static_cast<size_t>(v.checked), value, true);
        if (v.table >= 0) changes.columns[v.table] |= v.bit;
    }
    changes.tables = 0;
    for (size_t t = 0; t < tables; ++t)
        if (changes.columns[t] != 0) changes.tables |= 1ul << t;
}

const DbType::WritePlan* DbType::writePlanOf(const DatabaseObject& obj) const {
    const WritePlan* plan = writePlan.load(std::memory_order_acquire);
    // Mostly an object of the class the plan was taken from.
    if (plan == nullptr || typeid(obj) != *plan->cls) {
        const RowLayout* layout = layoutOf(obj);
        if (layout == nullptr) return nullptr;
        if (plan == nullptr) plan = publishWritePlan(obj, *layout);
    }
    return plan->usable ? plan : nullptr;
}

const DbType::WritePlan* DbType::publishWritePlan(const DatabaseObject& obj, const RowLayout& layout) const {
    auto built = std::make_unique<WritePlan>();
    built->cls = layout.cls;
    const auto& checkedColumns = layout.outputs.getColumns();
    for (size_t i : layout.writeChecked) {
        const OutputLayout::Column& c = checkedColumns[i];
        built->values.push_back({c.offset, c.exact, -1, 0, static_cast<long>(i)});
    }
    forEachUpdatedTable([&](MappingStrategy& s) {
        if (s.getDbType().mapping == MAPPING_OBJECT) return built->usable = false;
        auto& table = static_cast<ORMappingStrategy&>(s);
        if (!table.hasDbTable()) return true; // a filtered class's: nothing to write there
        const ORMappingStrategy::ClassColumns* cols = table.columnsOf(obj);
        if (!table.hasColumnMasks() || cols == nullptr || built->tables.size() == planTables)
            return built->usable = false;
        const int index = static_cast<int>(built->tables.size());
        WritePlan::Table t{&table, cols, table.assignableColumns(*cols), 0};
        for (unsigned long m = t.assignable; m != 0; m &= m - 1) {
            const unsigned long bit = m & -m;
            const size_t at = static_cast<size_t>(cols->at[static_cast<size_t>(__builtin_ctzl(m))]);
            const OutputLayout::Column& c = cols->columns.getColumns()[at];
            if (!c.enhanced) {
                t.flagless |= bit;
                continue;
            }
            // A checked value of no table yet takes the column, else the
            // column is a value of its own.
            WritePlan::Value* shared = nullptr;
            for (WritePlan::Value& v : built->values)
                if (v.offset == c.offset && v.table < 0) shared = &v;
            if (shared == nullptr) {
                built->values.push_back({c.offset, c.exact, -1, 0, -1});
                shared = &built->values.back();
            }
            shared->table = index;
            shared->bit = bit;
        }
        built->tables.push_back(t);
        return true;
    });
    WritePlan* expected = nullptr;
    // Another thread may have published first; its plan is the same.
    if (writePlan.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return built.release();
    return expected;
}

template <class Key>
void DbType::deleteByKey(Connection& conn, const Key& key) {
    // The first table that counts decides: this class's own, or the first
    // ancestor's for a class without one. No cascade has run before its
    // delete (a later table may find its row taken by an earlier one's), and
    // an object of a class without a row in that table is refused before
    // any of its rows goes.
    bool decided = false;
    const auto deleteIn = [&](MappingStrategy& s) {
        const long rows = s.deleteOne(conn, key);
        if (decided || rows == MappingStrategy::notCounted) return;
        decided = true;
        if (rows == 0) strategy->throwNotFound(key);
    };
    deleteIn(*strategy);
    for (DbType* p : allParents) deleteIn(*p->strategy);
}

void DbType::deleteDatabaseObject(Connection& conn, const KeyValues& keyVals) {
    ZORV_FUNC_INVOKED;
    deleteByKey(conn, keyVals);
    ZORV_FUNC_ENDED;
}

void DbType::deleteOidObject(Connection& conn, const OidType& oid) {
    ZORV_FUNC_INVOKED;
    deleteByKey(conn, oid);
    ZORV_FUNC_ENDED;
}

DatabaseObject* DbType::newObject() const {
    Object* o = type->newObjectInstance();
    auto* d = dynamic_cast<DatabaseObject*>(o);
    if (d == nullptr) {
        delete o;
        ZORV_LOG_THROW(ZorvNotSupportedException("Objects of " + type->getQualifiedName() +
                                                 " cannot be instantiated"));
    }
    return d;
}

DatabaseObject* DbType::loadDatabaseObject(Connection& conn, const KeyValues& keyVals, bool wait, bool lock) {
    ZORV_FUNC_INVOKED;
    std::unique_ptr<DatabaseObject> obj(newObject());
    strategy->loadOne(conn, obj.get(), keyVals, wait, lock);
    for (DbType* p : allParents) p->strategy->loadOne(conn, obj.get(), keyVals, wait, lock);
    return obj.release();
}

OidObject* DbType::loadOidObject(Connection& conn, const OidType& oid, bool wait, bool lock) {
    ZORV_FUNC_INVOKED;
    // One statement through the class's view, locking or not: the driver
    // gets the select options and locks as its database allows.
    return strategy->viewLoadAll(conn, oid, wait, lock);
}

DatabaseObject* DbType::loadDatabaseObject(Cursor& cursor) {
    ZORV_FUNC_INVOKED;
    std::unique_ptr<DatabaseObject> obj(newObject());
    bindRowOutputs(cursor, 1, *obj);
    if (!cursor.fetchNext()) return nullptr;
    return obj.release();
}

void DbType::bindRowOutputs(Cursor& cursor, int first, DatabaseObject& obj) const {
    const RowLayout* layout = layoutOf(obj);
    bindOutputs(cursor, first, obj, allPersistentAttributes, layout ? &layout->outputs : nullptr);
}

namespace {

// Whether `fresh` is clean apart from the values `filled` fills clean: its
// own flag and every enhanced value the layout leaves alone (a filled value
// ends clean whatever it was, so it is not asked).
bool cleanBeside(const DatabaseObject& fresh, const OutputLayout& filled) {
    if (fresh.isMarkedDirty()) return false;
    const auto fills = [&](std::ptrdiff_t offset) {
        for (const OutputLayout::Column& c : filled.getColumns())
            if (c.enhanced && c.offset == offset) return true;
        return false;
    };
    const Object& self = fresh;
    const char* base = reinterpret_cast<const char*>(&self);
    const Type::DirtyStates& states = self.getType().getDirtyStates(self);
    for (std::ptrdiff_t offset : states.flags)
        if (!fills(offset) && reinterpret_cast<const Object*>(base + offset)->isMarkedDirty()) return false;
    for (std::ptrdiff_t offset : states.others)
        if (!fills(offset) && reinterpret_cast<const EnhancedTypeBase*>(base + offset)->isDirty()) return false;
    return true;
}

} // namespace

namespace {

// rowLeavesClean's answer for `fresh`, read through `outputs`, remembered in
// `memo` (see makesClean). Here rather than a member, so that both callers
// take it inline.
bool leftClean(std::atomic<int>& memo, const DatabaseObject& fresh, const OutputLayout& outputs) {
    if (!outputs.fillsClean()) return false;
    int clean = memo.load(std::memory_order_relaxed);
    if (clean < 0) {
        clean = cleanBeside(fresh, outputs) ? 1 : 0;
        memo.store(clean, std::memory_order_relaxed);
    }
    return clean == 1;
}

} // namespace

bool DbType::bindLoadedRow(Cursor& cursor, int first, DatabaseObject& fresh) const {
    const RowLayout* layout = layoutOf(fresh);
    bindOutputs(cursor, first, fresh, allPersistentAttributes, layout ? &layout->outputs : nullptr);
    return layout != nullptr && leftClean(makesClean, fresh, layout->outputs);
}

bool DbType::rowLeavesClean(const DatabaseObject& fresh) const {
    const RowLayout* layout = layoutOf(fresh);
    return layout != nullptr && leftClean(makesClean, fresh, layout->outputs);
}

void DbType::bindRowOutputsAfterKey(Cursor& cursor, int first, DatabaseObject& obj) const {
    bindOutputs(cursor, first, obj, rowAttributesAfterKey, rowLayoutAfterKey(obj));
}

const OutputLayout* DbType::rowLayoutAfterKey(const DatabaseObject& obj) const {
    const RowLayout* layout = layoutOf(obj);
    return layout ? &layout->afterKey : nullptr;
}

void DbType::bindOutputs(Cursor& cursor, int first, DatabaseObject& obj,
                         const std::vector<const Attribute*>& attributes, const OutputLayout* prepared) {
    if (prepared != nullptr) {
        cursor.addOutParams(first, *prepared, static_cast<Object*>(&obj));
        return;
    }
    int pos = first;
    for (const Attribute* a : attributes)
        cursor.addOutParam(pos++, obj.getAttributeValue(*a).getValue(), a->getType(), *a);
}

namespace {

// Whether a stored value of this plain type can fail a write's checks when
// it has no length limit: integers and truth values hold neither NaN nor a
// length.
bool mayFailWriteChecks(Type::DataTypeEnum dataType) {
    switch (dataType) {
    case Type::ZORV_TYPE_BOOL:
    case Type::ZORV_TYPE_CHAR:
    case Type::ZORV_TYPE_UCHAR:
    case Type::ZORV_TYPE_SCHAR:
    case Type::ZORV_TYPE_SHORT:
    case Type::ZORV_TYPE_USHORT:
    case Type::ZORV_TYPE_INT:
    case Type::ZORV_TYPE_UINT:
    case Type::ZORV_TYPE_LONG:
    case Type::ZORV_TYPE_ULONG:
        return false;
    default:
        return true;
    }
}

} // namespace

void DbType::markLoaded(DatabaseObject& obj) const {
    int holds = holdsPointers.load(std::memory_order_relaxed);
    if (holds < 0) {
        holds = DbPtrBase::holdsStoredPointers(obj) ? 1 : 0;
        holdsPointers.store(holds, std::memory_order_relaxed);
    }
    if (holds == 0) DbPtrBase::needsNoConnectionWalk(obj);
}

const DbType::RowLayout* DbType::layoutOf(const DatabaseObject& obj) const {
    const RowLayout* layout = rowOffsets.load(std::memory_order_acquire);
    if (layout != nullptr && typeid(obj) == *layout->cls) return layout;
    if (&obj.getType() != type) return nullptr;
    return layout != nullptr ? layout : publishRowLayout(obj);
}

const DbType::RowLayout* DbType::publishRowLayout(const DatabaseObject& obj) const {
    auto built = std::make_unique<RowLayout>();
    built->cls = &typeid(obj);
    const Object* base = &obj;
    for (const Attribute* a : allPersistentAttributes)
        built->outputs.add(base, obj.getAttributeValue(*a).getValue(), a->getType(), *a);
    if (!keyIsOid) {
        built->afterKey = built->outputs;
    } else {
        for (const Attribute* a : rowAttributesAfterKey)
            built->afterKey.add(base, obj.getAttributeValue(*a).getValue(), a->getType(), *a);
    }
    // Rows are read into fresh objects that a load takes as loaded, clean
    // (a load's through outputs, a query's through afterKey): filled clean,
    // they need no reset afterwards.
    built->outputs.setFillsClean();
    built->afterKey.setFillsClean();
    const auto& columns = built->outputs.getColumns();
    for (size_t i = 0; i < allPersistentAttributes.size(); ++i)
        if (allPersistentAttributes[i]->getType().getDataTypeClass() == Type::ZORV_TYPECLASS_ENHANCED &&
            (lengthLimits[i] >= 0 || mayFailWriteChecks(columns[i].dataType)))
            built->writeChecked.push_back(i);
    RowLayout* expected = nullptr;
    // Another thread may have published first; its offsets are the same.
    if (rowOffsets.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return built.release();
    return expected;
}

KeyValues DbType::getKeyValuesForObject(const DatabaseObject& obj) const {
    ZORV_FUNC_INVOKED;
    KeyValues kv;
    for (const Attribute* a : keyAttributes) {
        AttributeValue v = obj.getAttributeValue(*a);
        kv.add(a->getName(), static_cast<const EnhancedTypeBase*>(v.getValue()));
    }
    return kv;
}

void DbType::checkWritableValue(const DatabaseObject& obj, size_t i, const void* member, bool whole) const {
    const auto* value = static_cast<const EnhancedTypeBase*>(member);
    if (value == nullptr || value->isNull() || (!whole && !value->isDirty())) return;
    const Attribute* a = allPersistentAttributes[i];
    if (value->holdsNaN())
        ZORV_LOG_THROW(ZorvIncorrectUsageException(obj.getType().getQualifiedName() + "." + a->getName() +
                                                   " is NaN, which the database cannot store"));
    // The driver reads a text up to its first NUL: the rest would be lost.
    if (value->holdsNul())
        ZORV_LOG_THROW(ZorvIncorrectUsageException(obj.getType().getQualifiedName() + "." + a->getName() +
                                                   " holds a NUL character, which the database cannot store"));
    const long limit = lengthLimits[i];
    if (limit < 0) return;
    // Characters, as the database counts them: UTF-8 text counted only when
    // it has more bytes than the limit.
    size_t length = 0;
    // Most often exactly an EStr, known without searching the hierarchy.
    const EStr<char>* s = typeid(*value) == typeid(EStr<char>) ? static_cast<const EStr<char>*>(value)
                                                                 : dynamic_cast<const EStr<char>*>(value);
    if (s != nullptr) {
        length = s->get().size();
        if (length > static_cast<size_t>(limit)) length = meta::utf8Length(s->get().data(), length);
    } else if (const auto* w = dynamic_cast<const EStr<wchar_t>*>(value)) {
        length = w->get().size();
    } else {
        return;
    }
    if (length > static_cast<size_t>(limit))
        ZORV_LOG_THROW(ZorvIncorrectUsageException(obj.getType().getQualifiedName() + "." + a->getName() +
                                                   ": string of length " + std::to_string(length) +
                                                   " exceeds its db.type.length " + std::to_string(limit)));
}

void DbType::checkWritable(const DatabaseObject& obj, bool changedOnly) const {
    const bool whole = !changedOnly || obj.isMarkedDirty();
    const char* base = reinterpret_cast<const char*>(static_cast<const Object*>(&obj));
    if (const RowLayout* layout = layoutOf(obj)) {
        const auto& columns = layout->outputs.getColumns();
        for (size_t i : layout->writeChecked) {
            const void* member = base + columns[i].offset;
            // Mostly one value changed: the others are passed over here.
            if (!whole && !static_cast<const EnhancedTypeBase*>(member)->isDirty()) continue;
            checkWritableValue(obj, i, member, whole);
        }
        return;
    }
    for (size_t i = 0; i < allPersistentAttributes.size(); ++i) {
        const Attribute* a = allPersistentAttributes[i];
        if (a->getType().getDataTypeClass() != Type::ZORV_TYPECLASS_ENHANCED) continue;
        checkWritableValue(obj, i, obj.getAttributeValue(*a).getValue(), whole);
    }
}

ORMappingStrategy& DbType::getORMappingStrategy() const {
    if (mapping == MAPPING_OBJECT)
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            "Can't return ORMappingStrategy for class with db.mapping.type == 'object'"));
    return static_cast<ORMappingStrategy&>(*strategy);
}

} // namespace zorv

namespace zorv {

ObjectMappingStrategy& DbType::getObjectMappingStrategy() const {
    if (mapping != MAPPING_OBJECT)
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            "Can't return ObjectMappingStrategy for class with db.mapping.type != 'object'"));
    return static_cast<ObjectMappingStrategy&>(*strategy);
}

} // namespace zorv
