// The base of every persistent class.
//
// A DatabaseObject is identified by its key attributes (those with
// "db.primaryKey"), unless it is an OidObject, identified by a generated
// object id. Subclasses may override onCreate, which runs once when a new
// object is handed to the library (onZorvCreate).
//
// Threads: an object is guarded by whoever holds it (a cache entry's lock).
#pragma once

#include <atomic>

#include "zorvmeta/object.h"
#include "zorvmeta/typeDesc.h"

namespace zorv {

class DbPtrBase;
class Type;

class DatabaseObject : public Object {
public:
    DatabaseObject();
    DatabaseObject(const DatabaseObject& other);
    DatabaseObject& operator=(const DatabaseObject& other);
    ~DatabaseObject() override;

    bool isDatabaseObject() const override { return true; }
    virtual void onCreate() {}
    virtual bool isOidObject() const { return false; }

    // Runs the creation hooks of a new object (OidObject also records its
    // class name).
    virtual void runOnZorvCreate() { onZorvCreate(); }

protected:
    void onZorvCreate() { onCreate(); }

private:
    friend class DbPtrBase;
    friend class TypeDesc<DatabaseObject>;
    static void zorvInit(Type&) {}

    // Set once the object's pointer attributes have been given their
    // connection after a load; readers holding shared locks may race to do
    // it, so it is published atomically (see DbPtrBase).
    std::atomic<bool> initializedAfterLoad{false};
};

} // namespace zorv
