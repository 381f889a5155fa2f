/*
 * Specializes the generic SQL builder for SQLite. It narrows the rowid key type and keeps object
 * and serial ids in one two-column sequence table, advanced by UPDATE ... RETURNING. Locking
 * selects get a trailing comment marker, which lockModeOfText reads back from a statement's text.
 */
#include "zorvsqlite/sqliteSqlBuilder.h"

#include "zorvcommon/metadataHolder.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {
const char* const sequenceTable = "ZORV_SEQUENCE";
}

std::string SqliteSqlBuilder::oidKeyColumnType(const Attribute& a) const {
    const std::string declared = columnType(a);
    // Only an exact BIGINT is swapped: a VARCHAR(20) key passes through unchanged.
    return declared == "BIGINT" ? "INTEGER" : declared;
}

std::string SqliteSqlBuilder::nextSequenceValue(const std::string& sequence) const {
    // Adds one and returns the new value, so the first draw after createSequences yields 1 from
    // the stored 0.
    return "UPDATE " + quote(sequenceTable) + " SET " + quote("VALUE") + " = " + quote("VALUE") + " + 1 WHERE " +
           quote("NAME") + " = " + literal(sequence) + " RETURNING " + quote("VALUE");
}

std::string SqliteSqlBuilder::drawBlockStatement() {
    // Example: with VALUE at 10, a floor of 5 and a size of 100, VALUE becomes 110 and the block
    // is 11 to 110; with a floor of 500 it becomes 600, the block 501 to 600.
    return std::string("UPDATE \"") + sequenceTable + "\" SET \"VALUE\" = MAX(\"VALUE\", ?) + ? WHERE \"NAME\" = ? "
                                                    "RETURNING \"VALUE\"";
}

namespace {
const std::string lockMarkers[] = {"", " /* FOR UPDATE */", " /* FOR UPDATE NOWAIT */"};
}

std::string SqliteSqlBuilder::lockClause(LockMode mode) const { return lockMarkers[mode]; }

std::string SqliteSqlBuilder::withLock(const std::string& select, LockMode mode) { return select + lockMarkers[mode]; }

SqliteSqlBuilder::LockMode SqliteSqlBuilder::lockModeOfText(const std::string& text) {
    // LOCK_NONE's empty marker is skipped because every text ends with it; neither other marker is
    // a suffix of the other, so the order of the two checks cannot change the result.
    for (LockMode mode : {LOCK_WAIT, LOCK_NOWAIT}) {
        const std::string& m = lockMarkers[mode];
        if (text.size() >= m.size() && text.compare(text.size() - m.size(), m.size(), m) == 0) return mode;
    }
    return LOCK_NONE;
}

std::vector<std::string> SqliteSqlBuilder::createSequences() const {
    // Each row only where absent: running the script again keeps the values
    // already drawn.
    std::vector<std::string> script{"CREATE TABLE " + quote(sequenceTable) + " (" + quote("NAME") +
                                    " VARCHAR(32) NOT NULL PRIMARY KEY, " + quote("VALUE") + " BIGINT NOT NULL)"};
    for (const char* name : {"oid", "serial"})
        script.push_back("INSERT INTO " + quote(sequenceTable) + " (" + quote("NAME") + ", " + quote("VALUE") +
                         ") SELECT " + literal(name) + ", 0 WHERE NOT EXISTS (SELECT 1 FROM " + quote(sequenceTable) +
                         " WHERE " + quote("NAME") + " = " + literal(name) + ")");
    return script;
}

std::string SqliteSqlBuilder::objectStore(const DbType& type) const {
    return SqlBuilder::objectStore(type) + "_DATA";
}

// IS rather than = so that a NULL parameter matches a NULL column, where = would yield NULL and
// match nothing.
std::string SqliteSqlBuilder::sameValue(const std::string& column) const { return column + " IS ?"; }

std::vector<std::string> SqliteSqlBuilder::dropSequences() const {
    // IF EXISTS lets the drop run where the table is already gone.
    return {"DROP TABLE IF EXISTS " + quote(sequenceTable)};
}

} // namespace zorv
