// The SQLite dialect of the SQL builder.
//
// Integers are declared BIGINT, except the object-id column that alone keys
// a relational table: INTEGER, so it is the table's rowid and a row is found
// without a separate key index. A rowid column turns an inserted NULL into
// a new id instead of refusing it; the mapping never inserts an object
// without its id (it refuses to), and user keys stay BIGINT, so a NULL key
// is still refused there. Object ids and serial ids come from the table
// ZORV_SEQUENCE, advanced with UPDATE ... RETURNING, one value at a time or a
// block at a time (see SqliteIdBlocks).
#pragma once

#include "zorvsql/sqlBuilder.h"

namespace zorv {

class SqliteSqlBuilder : public SqlBuilder {
public:
    std::string floatingColumnType() const override { return "DOUBLE"; }
    std::string oidKeyColumnType(const Attribute& attribute) const override;
    std::string nextSequenceValue(const std::string& sequence) const override;
    std::vector<std::string> createSequences() const override;
    std::vector<std::string> dropSequences() const override;
    // Draws a block: input 1 the value to lift the sequence to first, input 2
    // the block size, input 3 the sequence's name; output 1 the block's last
    // value.
    static std::string drawBlockStatement();
    std::string sameValue(const std::string& column) const override;
    // A unary plus: SQLite keeps no statistics unless asked (ANALYZE), so
    // the form of a query decides its plan.
    std::string unindexed(const std::string& operand) const override { return "+" + operand; }
    // The data table behind an emulated object type.
    std::string objectStore(const DbType& type) const override;

    // Locking selects. SQLite locks the whole database, not rows: a select
    // asked to lock ("db.select.lock", and "db.select.nowait" not to wait)
    // ends with the comment /* FOR UPDATE */ or /* FOR UPDATE NOWAIT */, and
    // the connection takes the write lock before it runs a text that ends so.
    std::string lockClause(LockMode mode) const override;
    static std::string withLock(const std::string& select, LockMode mode);
    static LockMode lockModeOfText(const std::string& text);
};

} // namespace zorv
