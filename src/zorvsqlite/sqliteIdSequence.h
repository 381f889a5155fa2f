// The SQLite driver's id sequences: each connection hands out object ids and
// serial ids from blocks it draws ahead (SqliteIdBlocks states what is
// promised and the window left).
#pragma once

#include "zorv/feature/idSequenceFeature.h"

namespace zorv {

class SqliteConnection;

class SqliteIdSequence : public IdSequenceFeature {
public:
    // ZorvIncorrectUsageException when `conn` is not (and does not wrap) a
    // connection of an SqliteDatabase.
    unsigned long nextValue(Connection& conn, Sequence sequence) const override;
    // Both from the connection's blocks under one hold of it.
    void nextValues(Connection& conn, unsigned long& objectId, unsigned long& serialId) const override;
    // Both from the connection's blocks when neither needs a draw.
    bool nextValuesAtHand(Connection& conn, unsigned long& objectId, unsigned long& serialId) const override;
    // From the blocks of the cursor's connection, under the hold its binder
    // runs under (or one of its own where the binder runs without).
    bool drawsWhileBinding() const override { return true; }
    // ZorvIncorrectUsageException for a cursor of another driver.
    unsigned long nextValueWhileBinding(Cursor& cursor, Sequence sequence) const override;

private:
    static SqliteConnection& sqliteOf(Connection& conn);
};

} // namespace zorv
