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
// A result belongs to one thread.
#pragma once

#include <memory>
#include <vector>

#include "zorv/keyValues.h"

namespace zorv {

class CachedConnection;
class Cursor;
class DbType;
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

    KeyValues getCurrentKey() const;
    // The preloaded key at index (from 0); ZorvIncorrectUsageException outside.
    KeyValues getKeyAt(int index) const;
    int getKeyCount() const { return static_cast<int>(keys.size()); }
    const Query& getQuery() const { return *query; }
    CachedConnection* getConnection() const { return conn; }
    const Type& getQueriedType() const { return type; }
    bool isTransientClass() const { return isTransient; }

private:
    void returnCursor();
    void requireNotTransient() const;

    CachedConnection* conn;             // not owned
    std::unique_ptr<const Query> query; // owned clone
    bool isTransient;
    bool preload;
    const Type& type;
    const DbType& dbType;
    Cursor* cur = nullptr; // the connection's, while the result holds it
    KeyValues fetchedKey;  // the current row's keys; owns the bound values
    std::vector<KeyValues> keys;
    bool opened = false;
};

} // namespace zorv
