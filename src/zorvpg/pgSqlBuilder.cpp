/*
 * Writes the PostgreSQL forms of the builder's hooks: sequence scripts and draws, create
 * statements that tolerate existing objects, trigger-based cascade deletes, and locking loads,
 * deletes and updates that first lock the object's row in the object-id store.
 */
#include "zorvpg/pgSqlBuilder.h"

#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorvcommon/stringUtil.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {
const char* const sequences[] = {"oid", "serial"};

// E.g. "oid" gives ZORV_oid_SEQ; every use passes it through quote.
std::string sequenceOf(const std::string& name) { return "ZORV_" + name + "_SEQ"; }
} // namespace

std::string PgSqlBuilder::nextSequenceValue(const std::string& sequence) const {
    // nextval takes the sequence's name as text, so the quoted name is wrapped again as a literal.
    return "SELECT nextval(" + literal(quote(sequenceOf(sequence))) + ")";
}

std::string PgSqlBuilder::nextSequenceValues(const std::string& sequence) const {
    // The nextval call runs once per generated row: with ? bound to 50 the statement returns 50
    // rows, each a new value.
    return nextSequenceValue(sequence) + " FROM generate_series(1, ?)";
}

std::vector<std::string> PgSqlBuilder::createSequences() const {
    std::vector<std::string> script;
    for (const char* s : sequences) script.push_back("CREATE SEQUENCE " + quote(sequenceOf(s)));
    return script;
}

std::vector<std::string> PgSqlBuilder::dropSequences() const {
    std::vector<std::string> script;
    for (const char* s : sequences) script.push_back("DROP SEQUENCE IF EXISTS " + quote(sequenceOf(s)));
    return script;
}

// Only these exact leading keywords, with single spaces, are matched; e.g. CREATE SEQUENCE S
// becomes CREATE SEQUENCE IF NOT EXISTS S, and anything else takes the base rule.
std::string PgSqlBuilder::createIfMissing(const std::string& statement) const {
    const std::string sequence = "CREATE SEQUENCE ", view = "CREATE VIEW ";
    if (statement.compare(0, sequence.size(), sequence) == 0)
        return sequence + "IF NOT EXISTS " + statement.substr(sequence.size());
    if (statement.compare(0, view.size(), view) == 0) return "CREATE OR REPLACE VIEW " + statement.substr(view.size());
    const std::string trigger = "CREATE TRIGGER ";
    if (statement.compare(0, trigger.size(), trigger) == 0)
        return "CREATE OR REPLACE TRIGGER " + statement.substr(trigger.size());
    return SqlBuilder::createIfMissing(statement);
}

std::vector<std::string> PgSqlBuilder::dropCascadeDelete(const std::string& child, const std::string& parent) const {
    return {"DROP FUNCTION IF EXISTS " + quote(cascadeNameOf(child, parent)) + "()"};
}

std::vector<std::string> PgSqlBuilder::cascadeDelete(const std::string& child, const std::string& parent,
                                                     const std::string& match) const {
    const std::string name = quote(cascadeNameOf(child, parent));
    // The function and its trigger share one name; an AFTER row trigger's return value is ignored,
    // so RETURN OLD only completes the function.
    return {"CREATE OR REPLACE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM " +
                quote(child) + " WHERE " + match + "; RETURN OLD; END $$",
            "CREATE TRIGGER " + name + " AFTER DELETE ON " + quote(parent) + " FOR EACH ROW EXECUTE FUNCTION " + name +
                "()"};
}

std::string PgSqlBuilder::lockedViewSelect(const DbType& type, LockMode mode) const {
    if (mode == LOCK_NONE) return viewSelect(type);
    const Attribute& oidAttribute = TypeDesc<OidObject>::getType().getAttribute("oid");
    const std::string oid = quote(columnOf(oidAttribute));
    if (polymorphicMembers(type).size() == 1) {
        std::vector<std::string> cols;
        for (const Attribute* a : type.getAllPersistentAttributes()) cols.push_back("v." + quote(viewColumnOf(*a)));
        // E.g. attributes a and b give SELECT v.a, v.b FROM store o JOIN pv v ON v.id = o.id WHERE
        // o.id = ? FOR UPDATE, with one input.
        return "SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " + quote(oidStore()) + " o JOIN " +
               quote(pvOf(type)) + " v ON v." + quote(viewColumnOf(oidAttribute)) + " = o." + oid + " WHERE o." + oid +
               " = ?" + lockClause(mode);
    }
    // Both statements take the one input, the id: a text's parameters are
    // numbered through all its statements.
    return "SELECT " + oid + " FROM " + quote(oidStore()) + " WHERE " + oid + " = ?1" + lockClause(mode) + ";\n" +
           viewSelect(type, "?1");
}

std::string PgSqlBuilder::oidRowFirst(const DbType& type, const std::string& table) const {
    const std::string store = quote(oidStore());
    // table must be quoted as quote gives it: it is compared with the quoted store name and used
    // as the row's qualifier.
    if (!type.isOidManaged() || table == store) return std::string();
    const std::string oid = quote(columnOf(TypeDesc<OidObject>::getType().getAttribute("oid")));
    return " AND EXISTS (SELECT 1 FROM " + store + " o WHERE o." + oid + " = " + table + "." + oid + " FOR UPDATE)";
}

std::string PgSqlBuilder::claimingUpdate(const std::string& update) const {
    const std::string ofOidStore = "UPDATE " + quote(oidStore()) + " ";
    if (update.compare(0, ofOidStore.size(), ofOidStore) == 0) return std::string();
    // E.g. UPDATE t SET c = ? WHERE k = ? becomes WITH claim AS (claim RETURNING 1) UPDATE t SET c
    // = ? WHERE k = ? AND EXISTS (SELECT 1 FROM claim), so update must end in its WHERE condition.
    return "WITH claim AS (" + claimSerialId() + " RETURNING 1) " + update + " AND EXISTS (SELECT 1 FROM claim)";
}

std::string PgSqlBuilder::lockClause(LockMode mode) const {
    switch (mode) {
    case LOCK_WAIT: return " FOR UPDATE";
    case LOCK_NOWAIT: return " FOR UPDATE NOWAIT";
    default: return std::string();
    }
}

} // namespace zorv
