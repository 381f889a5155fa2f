// The PostgreSQL dialect of the SQL builder.
//
// Integers are BIGINT, floating point DOUBLE PRECISION, strings VARCHAR(n)
// with "db.type.length", else TEXT. Object ids and serial ids come from the
// sequences ZORV_OID_SEQ and ZORV_SERIAL_SEQ: they live outside
// transactions, so a rolled-back transaction never hands an id out twice and
// concurrent writers never wait for each other to get one. A locking select
// by key ends in FOR UPDATE, or FOR UPDATE NOWAIT when it must not wait.
// The create script's "if missing" form keeps the sequences' values.
#pragma once

#include "zorvsql/sqlBuilder.h"

namespace zorv {

class PgSqlBuilder : public SqlBuilder {
public:
    // The longest name the server keeps whole, in bytes (NAMEDATALEN - 1);
    // it cuts longer ones short.
    static constexpr size_t longestName = 63;

    std::string nextSequenceValue(const std::string& sequence) const override;
    // The next ? values of a named sequence, one row each (a block of ids
    // in one round trip; see PgIdSequence).
    std::string nextSequenceValues(const std::string& sequence) const;
    std::vector<std::string> createSequences() const override;
    std::vector<std::string> dropSequences() const override;
    std::string lockClause(LockMode mode) const override;
    // Every write of an object writes its row in the object-id table (its
    // serial id), so that row is the object's lock, taken first. A select
    // that waited for a lock reads the rows it locked as the lock's holder
    // left them, but the rows it did not lock as they were when it started.
    // Where the class's _PV view is one class's single-class view (a join),
    // the load is one statement: the object-id row joined with the view, the
    // whole locked (the object-id row first, in the order of FROM), so every
    // row is read afresh. PostgreSQL takes no row locks through a view that
    // unites others: there the load is two statements in one text (see
    // PgConnection), the first locking the object-id row, the second reading
    // the view afresh.
    std::string lockedViewSelect(const DbType& type, LockMode mode) const override;
    // The claim in a data-modifying WITH, the update changing its row only
    // when the claim returned one: one round trip, one statement, atomic as
    // any. Not for an update of the object-id table itself (a statement
    // cannot change one row twice).
    std::string claimingUpdate(const std::string& update) const override;
    // The object's row in oidStore locked by the delete's condition, before
    // the delete takes the row it deletes.
    std::string oidRowFirst(const DbType& type, const std::string& table) const override;
    bool offersClaimingUpdate() const override { return true; }

protected:
    // Sequences take IF NOT EXISTS too; a view is created or replaced by the
    // same definition (PostgreSQL has no CREATE VIEW IF NOT EXISTS).
    std::string createIfMissing(const std::string& statement) const override;
    // A trigger function and its trigger; the function is created or
    // replaced, since dropping the table leaves it behind.
    std::vector<std::string> cascadeDelete(const std::string& child, const std::string& parent,
                                           const std::string& match) const override;
    // The trigger function, which outlives the table and its trigger.
    std::vector<std::string> dropCascadeDelete(const std::string& child, const std::string& parent) const override;
};

} // namespace zorv
