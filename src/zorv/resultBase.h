// Runs a query over one class on a cached connection and walks its rows.
//
// For a persistent class each row yields the key values of one object
// (Result<T> turns them into pointers that load through the cache); for a
// class flagged "db.transient" the derived result builds an object from each
// row itself (loadCurrentObject).
//
// open writes the connection's dirty objects first (so the query sees them),
// binds the query's values as inputs 1..n and the key columns as outputs
// 1..k, executes and then either stands on the first row (row by row) or
// reads every key at once and gives the cursor back (preload). It tells
// whether there is a row. A result is opened once; close (or the destructor)
// gives the cursor back on every path.
//
// Whole rows: when the query and the driver offer it (Query::getObjectsSql)
// and the class can be instantiated, each row also carries every column a
// load reads, filled into a new object of the queried class (outputs k+1..;
// an object id the key holds is not read twice, but given to the object).
// The pointers of that row take it along (a PrefetchedObject), so that their
// first lock needs no statement when the connection's cache does not hold
// the object. A row stored as a descendant keeps only its stored class. A row
// whose object the cache serves from memory already (Cache::holdsLoaded) is
// not read beyond its keys: its pointers lock the cached object.
//
// Used after its connection was destroyed (a usage error) a result raises
// ZorvIncorrectUsageException (open, fetchNext, fetchPrev, close, its rows'
// pointers); its destructor logs that and forgets the cursor.
//
// A result belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zorv/db/connectionLife.h"
#include "zorv/keyValues.h"
#include "zorv/oidObject.h"

namespace zorv {

class CachedConnection;
class Cursor;
class DatabaseObject;
class DbPtrBase;
class PrefetchedObject;
class DbType;
class OutputLayout;
class Query;
class Type;

class ResultBase {
public:
    // A null conn raises ZorvIncorrectUsageException.
    ResultBase(CachedConnection* conn, const Query& query, bool preload, const Type& type);
    virtual ~ResultBase();
    ResultBase(const ResultBase&) = delete;
    ResultBase& operator=(const ResultBase&) = delete;

    // True when the result has a first row. A second open without close
    // raises ZorvInvalidStateException.
    bool open();
    bool fetchNext();
    bool fetchPrev();
    void close();
    bool isOpen() const { return opened; }
    bool isPreloaded() const { return preload; }

protected:
    // Transient classes: fetch the next row and build the current object.
    virtual bool loadCurrentObject(Cursor& cursor) = 0;

    // Gives a pointer built from the current row, or from the preloaded row
    // at index, what that row read of its object (nothing for rows of keys
    // alone).
    void attachCurrentRow(DbPtrBase& pointer) const;
    void attachRowAt(DbPtrBase& pointer, int index) const;

    // The current row's keys; ZorvInvalidStateException "The result stands
    // on no row" unless the last move (open, fetchNext or fetchPrev of a
    // result that is not preloaded) found one.
    KeyValues getCurrentKey() const;
    // The preloaded key at index (from 0); ZorvIncorrectUsageException outside.
    KeyValues getKeyAt(int index) const;
    // The same two without a copy, valid until the result moves on.
    // (Inline: every row's pointer asks.)
    const KeyValues& currentKey() const {
        if (isTransient || !onRow) refuseCurrentKey();
        return fetchedKey;
    }
    const KeyValues& keyAt(int index) const;
    // Whether the last move (open, fetchNext or fetchPrev of a result that
    // is not preloaded) found a row, of keys or a transient object.
    bool standsOnRow() const { return onRow; }
    // The object id that a row's keys hold, for a class identified by one;
    // null for a key-based class. A pointer built from the id alone skips
    // building and copying key values on every access.
    const OidType* oidOf(const KeyValues& key) const {
        // The current row's keys are the values bound at open: the answer
        // for them was found once.
        return &key == &fetchedKey ? fetchedOid : findOid(key);
    }
    int getKeyCount() const { return static_cast<int>(keys.size()); }
    const Query& getQuery() const { return *query; }
    CachedConnection* getConnection() const { return &connection.require("a result's row"); }
    // The same connection's ticket, found alive, for a pointer to copy.
    const ConnectionLife::Ticket& getConnectionTicket() const {
        connection.require("a result's row");
        return connection;
    }
    const Type& getQueriedType() const { return type; }
    const DbType& getQueriedDbType() const { return dbType; }
    bool isTransientClass() const { return isTransient; }

private:
    void returnCursor();
    // currentKey's refusals: a transient class has no keys
    // (ZorvNotSupportedException), and a result on no row none to give.
    [[noreturn]] void refuseCurrentKey() const;
    void requireNotTransient() const;
    // The statement text: whole rows when offered (and rowsHoldObjects set),
    // else keys alone.
    std::string statementText();
    // A new object of the queried class; null when it cannot be built.
    std::unique_ptr<DatabaseObject> newRowObject() const;
    // Moves the cursor (forward or back); for whole rows whose object the
    // cache does not hold already, reads the row into a fresh object, kept
    // in `currentRow`.
    bool fetchRow(bool forward);
    // fetchRow where the cache never serves a row's object from memory
    // (Cache::answersHoldsLoaded): the row's fresh object is bound before
    // the move, so that one delivery fills keys and object.
    bool fetchWholeRow(bool forward);
    // Moves the cursor with rowObject bound to the columns after the keys,
    // for this move alone.
    bool fetchIntoRowObject(bool forward);
    // The output position of the first column after the keys.
    int firstObjectOutput() const { return objectOutput; }
    // Whether the connection's cache serves the current row's object from
    // memory (Cache::holdsLoaded), so that building it would be wasted.
    bool cachedAlready() const;
    // Binds a fresh object to the columns after the keys, fills it from the
    // current row and unbinds it again; keeps it as keepRow does.
    void readRowObject();
    // Makes the row just fetched into rowObject currentRow, as the pointers
    // take it along; currentRow is empty before (letGoOfCurrentRow).
    void keepRow();
    // Drops currentRow before a move, keeping it as spareRow when the
    // result holds its only share.
    void letGoOfCurrentRow();
    // Drops every row read so far: keys and their objects.
    void forgetRows();
    // oidOf, looked up in the key's values.
    const OidType* findOid(const KeyValues& key) const;

    CachedConnection* conn;             // not owned
    // conn's ticket, asked at each public call: after the connection was
    // destroyed (a usage error) the result refuses use
    // (ZorvIncorrectUsageException), and closing it just forgets its cursor,
    // which went with the connection.
    ConnectionLife::Ticket connection;
    std::unique_ptr<const Query> query; // owned clone
    bool isTransient;
    bool preload;
    const Type& type;
    const DbType& dbType;
    const int objectOutput; // see firstObjectOutput
    Cursor* cur = nullptr; // the connection's, while the result holds it
    KeyValues fetchedKey;  // the current row's keys; owns the bound values
    const OidType* fetchedOid = nullptr; // oidOf(fetchedKey), found when they are bound
    std::vector<KeyValues> keys;
    bool opened = false;
    bool onRow = false; // the last move found a row, whose keys fetchedKey holds

    // Whole rows (see above).
    bool rowsHoldObjects = false;
    std::string queriedName;                   // the queried class's qualified name
    bool rowsNameTheirClass = false;           // row objects are OidObjects (a class name)
    bool rowsHoldPointers = true;              // row objects hold stored pointer attributes
    bool askCache = true;                      // ask the cache row by row (cachedAlready)
    const OutputLayout* rowLayout = nullptr;   // the row objects' columns after the keys (DbType's)
    bool rowsLoadedClean = false;              // row objects are filled clean: no reset when loaded
    std::unique_ptr<DatabaseObject> rowObject; // the row object readRowObject fills
    unsigned long executedAt = 0;              // the connection's change stamp before execute
    std::shared_ptr<PrefetchedObject> currentRow;
    std::shared_ptr<PrefetchedObject> spareRow; // a row nobody else holds, for keepRow to renew
    std::vector<std::shared_ptr<PrefetchedObject>> rows; // preloaded, beside keys
};

} // namespace zorv
