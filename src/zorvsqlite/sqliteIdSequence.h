// The SQLite driver's id sequences: each connection hands out object ids and
// serial ids from blocks it draws ahead (SqliteIdBlocks states what is
// promised and the window left).
#pragma once

#include "zorv/db/idSequenceFeature.h"

namespace zorv {

class SqliteIdSequence : public IdSequenceFeature {
public:
    // ZorvIncorrectUsageException when `conn` is not (and does not wrap) a
    // connection of an SqliteDatabase.
    unsigned long nextValue(Connection& conn, Sequence sequence) const override;
};

} // namespace zorv
