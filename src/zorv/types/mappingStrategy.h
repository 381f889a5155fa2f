// How one persistent class's rows are written, read and deleted.
//
// A DbType owns exactly one strategy (relational or object-type). A strategy
// composes no SQL: every operation asks the connection's driver for the
// statement text, opens a cursor, binds by position (from 1, inputs and
// outputs apart), executes and gives the cursor back, on every path.
//
// Key order: the key binders walk DbType::getKeyAttributes in set order;
// every driver text places its key placeholders in that order.
//
// Threads: set up once at start-up (init, postInit), read-only afterwards,
// but for the view select texts viewLoadAll keeps per driver (read and
// written without a lock, see KeptDriverTexts).
#pragma once

#include <string>

#include "zorv/oidObject.h"
#include "zorv/types/keptDriverTexts.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/metadataHolder.h"

namespace zorv {

class Connection;
class Cursor;
class DatabaseObject;
class DbType;
class Attribute;
class KeyValues;
class PersIdentification;
class Type;

class MappingStrategy {
public:
    MappingStrategy() = default;
    MappingStrategy(const MappingStrategy&) = default;
    virtual ~MappingStrategy();

    virtual void init() = 0;
    virtual void postInit() = 0;
    // Reads this strategy's columns of the row keyed by keyVals into obj.
    // A missing row raises ZorvNotFoundException.
    virtual void loadOne(Connection& conn, DatabaseObject* obj, const KeyValues& keyVals, bool wait, bool lock) = 0;
    // A new object of exactly this class with all its persistent attributes,
    // read by object id in one select through the class's view, clean (as a
    // load leaves it); ZorvNotFoundException "No such object found.
    // Oid=<id>" without a row. The text goes as a kept text
    // (Connection::KeptText): the driver's statement feature keeps it.
    OidObject* viewLoadAll(Connection& conn, const OidType& oid, bool wait, bool lock);
    // Writes this strategy's changed columns (see `changed`) of the row named
    // by the identity `id` (its object id or key values, never the object's
    // members, so a changed key member cannot redirect the write); a table
    // none of whose columns changed gets no statement. ZorvNotFoundException
    // when a statement changed no row. Dirty flags are left as they are: the
    // caller clears them once the whole object is written.
    virtual void updateOne(Connection& conn, DatabaseObject& obj, const PersIdentification& id) = 0;
    // Whether updateOne would run a statement for obj.
    virtual bool writesOnUpdate(const DatabaseObject& obj) const = 0;
    // updateOne of an id-based object together with the claim of its serial
    // id (`next` over `expected`, as DbTypeManager::claimSerialId) in one
    // statement, where the driver has one: the rows it changed, 0 when the
    // claim failed (the row changed no column then either). A row the claim
    // found but the update did not raises updateOne's ZorvNotFoundException,
    // and a row gone from the object-id table ZorvNotFoundException as a load
    // would. claimNotOffered, with nothing run, where the driver runs the
    // claim as a statement of its own (or nothing of this strategy changed).
    static constexpr long claimNotOffered = -2;
    virtual long updateOneClaiming(Connection& conn, DatabaseObject& obj, const PersIdentification& id,
                                   const OidType& oid, const SerialIdType& expected, const SerialIdType& next) {
        (void)conn, (void)obj, (void)id, (void)oid, (void)expected, (void)next;
        return claimNotOffered;
    }
    // Deletes this strategy's row of the object: the rows the statement
    // deleted, or notCounted where the strategy cannot tell (no table of its
    // own; a delete through an object type whose driver deletes out of the
    // count's sight). DbType decides from these whether the object was
    // there.
    static constexpr long notCounted = -1;
    virtual long deleteOne(Connection& conn, const OidType& oid) = 0;
    virtual long deleteOne(Connection& conn, const KeyValues& keyVals) = 0;
    virtual void insertOne(Connection& conn, DatabaseObject& obj) = 0;
    virtual DbType& getDbType() const = 0;
    virtual const Type& getType() const = 0;

    // The parameters of a select by key: "db.select.lock" when it locks,
    // "db.select.nowait" when it does not wait. Shared and never written
    // after it is built, like MetadataHolder::emptyMeta; they live as long
    // as the process.
    static const MetadataHolder& selectOptions(bool wait, bool lock);
    // Whether `params` is one of selectOptions' bags (the same object), and
    // then its wait and lock flags: a driver reads those without looking
    // the keys up on every select.
    static bool decodeSelectOptions(const MetadataHolder& params, bool& wait, bool& lock);
    // ZorvNotFoundException for a load or delete that found no row of the
    // object: "No such object found. Oid=<id>" for an object id (also as
    // key values), else the class and the key values.
    [[noreturn]] void throwNotFound(const KeyValues& keyVals) const;
    [[noreturn]] void throwNotFound(const OidType& oid) const;

    // Binds an object id or serial id as input `pos`: one in the INTEGER
    // range goes in as the number it is; any other (null, too large) takes
    // the checks of the general path.
    static void bindId(Cursor& cur, int pos, const ENumber<unsigned long>& id);

protected:
    // Bind the key as inputs from startIndex: the object's key members, the
    // identity's key values, or one object id (as OidObject's "oid").
    void mapKeyAttributes(Cursor* cur, int startIndex, DatabaseObject& obj) const;
    void mapKeyAttributes(Cursor* cur, int startIndex, const KeyValues& keyVals) const;
    void mapKeyAttributes(Cursor* cur, int startIndex, const OidType& oid) const;
    // The key an identity names: an object id identity of a class managed
    // by object id binds its id as it is, any other its stored key values.
    void mapKeyAttributes(Cursor* cur, int startIndex, const PersIdentification& id) const;

    // Binds the object's member of attribute `a` as input or output `pos`.
    static void bindIn(Cursor& cur, int pos, DatabaseObject& obj, const Attribute& a);
    static void bindOut(Cursor& cur, int pos, DatabaseObject& obj, const Attribute& a);
    // Whether an update writes the object's value of `a`: the object is
    // marked dirty as a whole, or the value's own dirty flag is set (a value
    // without such a flag always counts as changed).
    static bool changed(const DatabaseObject& obj, const Attribute& a);

    // Runs a statement whose only inputs are one object's key values, or its
    // object id, and that reads nothing (the deletes); the rows it changed.
    long executeByKey(Connection& conn, const std::string& text, const KeyValues& keyVals) const;
    long executeByKey(Connection& conn, const std::string& text, const OidType& oid) const;

private:
    // The driver's text of viewLoadAll's select with `options` (one of
    // selectOptions' bags), kept by its statement feature.
    virtual const std::string& findViewSelect(Connection& conn, const MetadataHolder& options) const = 0;
    // viewLoadAll's text when viewSelects has none for the driver of serial
    // `driver` in `slot`: found and kept there. Out of line, so that a load
    // that finds its text saves no registers for this.
    ZORV_SLOW_PATH const std::string& keepViewSelect(Connection& conn, unsigned long long driver, size_t slot,
                                                     bool wait, bool lock);

    // findViewSelect's answers by select options (selectOptions' order),
    // each for the driver that asked last: most processes use one driver,
    // whose text is then found without asking its feature.
    KeptDriverTexts viewSelects;
};

} // namespace zorv
