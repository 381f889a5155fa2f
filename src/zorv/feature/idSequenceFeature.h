// Object ids and serial ids handed out by the driver itself, for drivers
// that can do better than one sequence statement per id.
//
// Promise of every implementation: a value is never handed out twice for one
// database, whatever rolls back or crashes in between (gaps are allowed);
// the header of each implementation states any window it leaves. A driver
// without this feature hands out ids with the statements of
// MappingStatementsFeature (getNextOidStatement, getNextSerialIdStatement).
//
// Threads: any thread, for the connection it passes; the implementation
// serialises with the connection's other work.
#pragma once

#include <string>

#include "zorv/feature/feature.h"

namespace zorv {

class Connection;
class Cursor;
class Driver;

class IdSequenceFeature : public Feature {
public:
    enum Sequence { OBJECT_ID = 0, SERIAL_ID = 1 };

    // The feature's name on a driver ("db.driver.feature." + name).
    static const std::string& getName();

    // A new value of `sequence` for work on `conn` (a connection of the
    // driver's own, or one wrapping it).
    virtual unsigned long nextValue(Connection& conn, Sequence sequence) const = 0;
    // A new object id and a new serial id at once, as two nextValue calls
    // would give them (the default), which a driver may do in one step.
    virtual void nextValues(Connection& conn, unsigned long& objectId, unsigned long& serialId) const;
    // Both ids as nextValues gives them, but only from what the driver holds
    // for `conn` already, without a statement; false, taking nothing, when
    // either needs one (the default). A statement drawing ids must not land
    // inside another thread's write, so a caller takes the connection's turn
    // (WriteUnitGate::Turn) for nextValues, but needs none for this.
    virtual bool nextValuesAtHand(Connection& conn, unsigned long& objectId, unsigned long& serialId) const;
    // Whether nextValueWhileBinding may be asked: a driver whose draw can
    // share the hold its connection binds a statement under saves taking
    // the connection once more per write. False by default.
    virtual bool drawsWhileBinding() const { return false; }
    // A new value of `sequence`, as nextValue gives it, for the statement
    // `cursor` (a cursor of the connection the value is for) is being bound
    // for: from a binder of Connection::selectOne or executeOne, which may
    // not call the connection itself. Only where drawsWhileBinding; the
    // default refuses (ZorvNotSupportedException).
    virtual unsigned long nextValueWhileBinding(Cursor& cursor, Sequence sequence) const;

    // How many values a driver draws at once: the driver's (or global)
    // metadata "db.sequence.blockSize", an INT of at least 1, else 100.
    // ZorvIncorrectUsageException when it is set to anything else.
    static int blockSize(const Driver& driver);
};

} // namespace zorv
