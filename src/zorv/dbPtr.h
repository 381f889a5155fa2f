// Typed persistent pointers and the handles that lock their objects.
//
// DbPtr<T> names an object of class T (or a subclass):
// - DbPtr<T>(new T) holds a new, transient object it owns; copies share it
//   (reference counted), and bePersistent refuses while copies exist;
//   bePersistent hands it to a connection's cache and returns its handle,
//   locked for writing;
// - DbPtr<T>(conn, keyValues) and DbPtr<T>(conn, oid) name stored objects;
//   an object id loads the stored class by default. With loadRealType false
//   the pointer skips that lookup (one statement the first time it is used)
//   and names class T: a cache miss then loads only T's part of the object,
//   a pointer of a subclass that later finds that entry is refused ("The
//   cached object is not a ..."), and where a composed cache keeps T and the
//   stored class in different caches the object gets an entry in each, whose
//   write-backs are then refused as stale against each other (its delete
//   still looks the class up where T has subclasses, is filtered or is an
//   object type);
// - as an attribute of a persistent class a DbPtr<T> is stored as its
//   target's object id (null when it names nothing).
// read() and write() lock the object through the connection's cache and
// return a CachePtr; a transient pointer hands out its own object. read()'s
// lock is one whose holder changes nothing (Cache::getConstLock): a change
// made through it by casting the const away may never be written.
//
// CachePtr<T> is a move-only handle: it holds one lock on a cached object
// (shared for CachePtr<const T>, for writing for CachePtr<T>) and gives it
// back when it goes out of scope. The connection reaches the object's own
// pointer attributes the first time the object is handed out.
//
// Both hold a ticket of their cached connection (ConnectionLife): used after
// that connection was destroyed they raise ZorvIncorrectUsageException
// instead of reaching freed memory, and a CachePtr that goes then gives
// nothing back (the lock went with the cache) and logs the refusal.
//
// Threads: a DbPtr belongs to one thread. A CachePtr may be passed to
// another thread, which then gives the lock back.
#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zorv/cache/interface/cacheLock.h"
#include "zorv/databaseObject.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/dbPtrBase.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/attribute.h"
#include "zorvcommon/trace.h"

namespace zorv {

template <class T>
class CachePtr {
public:
    using Object = typename std::remove_const<T>::type;

    CachePtr() = default;
    // A handle over a lock taken from a cache (through the connection of
    // `through`, when given: once that is destroyed the handle refuses use).
    CachePtr(CacheLock& taken, Object& locked, const ConnectionLife::Ticket& through = ConnectionLife::Ticket())
        : lock(&taken), object(&locked), connection(through) {}
    // A handle over a transient object, kept alive by `keep`.
    CachePtr(std::shared_ptr<void> owner, Object& transient) : keep(std::move(owner)), object(&transient) {}
    CachePtr(CachePtr&& o) noexcept
        : lock(o.lock), keep(std::move(o.keep)), object(o.object), connection(o.connection) {
        o.lock = nullptr;
        o.object = nullptr;
    }
    CachePtr& operator=(CachePtr&& o) noexcept {
        if (this != &o) {
            releaseLogged();
            lock = o.lock;
            keep = std::move(o.keep);
            object = o.object;
            connection = o.connection;
            o.lock = nullptr;
            o.object = nullptr;
        }
        return *this;
    }
    CachePtr(const CachePtr&) = delete;
    CachePtr& operator=(const CachePtr&) = delete;
    ~CachePtr() { releaseLogged(); }

    // ZorvIncorrectUsageException once the connection was destroyed (the
    // object went with its cache).
    T& operator*() const { return *live(); }
    T* operator->() const { return live(); }
    T* get() const { return live(); }
    explicit operator bool() const { return object != nullptr; }

    // Gives the lock back now. When the handle is destroyed or assigned
    // instead, a failure (a failed write-through) is logged as a WARNING and the cache
    // reports it again on its next write-back (commit); call release() to
    // see it at once.
    // Refused (ZorvIncorrectUsageException, the handle emptied) once the
    // connection was destroyed: the lock went with its cache.
    void release() {
        object = nullptr;
        keep.reset();
        if (lock != nullptr) {
            CacheLock* l = lock;
            lock = nullptr;
            connection.require("release");
            l->rmLock();
        }
    }

private:
    T* live() const {
        if (!connection.alive()) connection.require("use of a CachePtr");
        return object;
    }

    void releaseLogged() noexcept {
        try {
            release();
        } catch (const std::exception& e) {
            // The cache throws it again to the next write-back (commit).
            LogWriter::logWarning(std::string("Giving a cached object back failed: ") + e.what());
        }
    }

    CacheLock* lock = nullptr;  // one hold on a cached entry, or
    std::shared_ptr<void> keep; // a share of a transient object
    T* object = nullptr;
    ConnectionLife::Ticket connection; // the lock's; none for a transient object
};

template <class T>
class Result;

template <class T>
class DbPtr : public DbPtrBase {
public:
    // A null pointer.
    DbPtr() : DbPtrBase(TypeDesc<T>::getType()) {}
    // Holds a new object; its identity is built with the object's own class
    // so that a subclass keeps all its columns.
    explicit DbPtr(T* newObject) : DbPtr(std::unique_ptr<T>(newObject)) {}
    DbPtr(CachedConnection* connection, const KeyValues& keyValues)
        : DbPtrBase(TypeDesc<T>::getType(), connection, keyValues) {}
    DbPtr(CachedConnection* connection, const OidType& id, bool loadRealType = true)
        : DbPtrBase(TypeDesc<T>::getType(), connection, id, loadRealType) {}
    DbPtr(const DbPtr& other) : DbPtrBase(other), held(other.held) {}
    DbPtr& operator=(const DbPtr& other) {
        if (this != &other) {
            replaceWith(other);
            held = other.held;
        }
        return *this;
    }
    ~DbPtr() override = default;

    // A copy naming the same object (a transient object stays shared).
    Object* clone() const override { return new DbPtr(*this); }

    // Hands the new object to c's cache; the handle holds it for writing.
    CachePtr<T> bePersistent(CachedConnection* c) {
        T* object = held ? held->object.get() : nullptr;
        CacheLock& lock = DbPtrBase::bePersistent(c);
        return CachePtr<T>(lock, *object, getTicket());
    }
    CachePtr<T> bePersistent(CachedConnection& c) { return bePersistent(&c); }

    CachePtr<const T> read() const { return lockObject<const T>(true); }
    CachePtr<T> write() const { return lockObject<T>(false); }

protected:
    bool isObjectPtrNull() const override { return !held || !held->object; }
    bool isObjectPtrUnique() override { return held.use_count() == 1; }
    DatabaseObject& getObject() override { return *held->object; }
    // Without deleteObject the object lives on (the cache owns it now);
    // with it, this pointer drops its share (copies keep theirs).
    void setObjectPtrNull(bool deleteObject) override {
        if (!deleteObject && held) (void)held->object.release();
        held.reset();
    }

private:
    template <class>
    friend class Result;
    // A query's row: its class's DbType is the result's, known already.
    DbPtr(const DbType& queried, const ConnectionLife::Ticket& connection, const OidType& id)
        : DbPtrBase(queried, connection, id, true) {}

    // Owns the object from the first moment, so a failure while building the
    // identity leaks nothing.
    explicit DbPtr(std::unique_ptr<T> newObject)
        : DbPtrBase(newObject->getType()), held(std::make_shared<Holder>()) {
        held->object = std::move(newObject);
        nullFlag = false;
        callOnZorvCreate(held->object.get());
    }

    // A transient object and the pointers that share it.
    struct Holder {
        std::unique_ptr<T> object;
    };

    template <class U>
    CachePtr<U> lockObject(bool rdonly) const {
        if (!isPersistent()) {
            if (isObjectPtrNull()) ZORV_LOG_THROW(ZorvInvalidStateException("Object is not set"));
            return CachePtr<U>(held, *held->object);
        }
        // A handle to a const object changes nothing (the cache need not
        // look for changes it made).
        CacheLock& lock = lockEntry(rdonly, rdonly && std::is_const<U>::value);
        T* object = downcast(lock.getObject());
        if (object == nullptr) {
            lock.rmLock();
            ZORV_LOG_THROW(ZorvInvalidStateException("The cached object is not a " +
                                                     TypeDesc<T>::getType().getQualifiedName()));
        }
        propagateConnectionToAttributes(*object);
        return CachePtr<U>(lock, *object, getTicket());
    }

    // The cached object as a T, or null. An object of class T itself (the
    // common case) needs no walk of the class hierarchy; a T that derives
    // from DatabaseObject virtually always takes the walk.
    static T* downcast(DatabaseObject& cached) {
        if constexpr (DowncastsStatically<T>::value)
            if (typeid(cached) == typeid(T)) return static_cast<T*>(&cached);
        return dynamic_cast<T*>(&cached);
    }
    template <class U, class = void>
    struct DowncastsStatically : std::false_type {};
    template <class U>
    struct DowncastsStatically<U, std::void_t<decltype(static_cast<U*>(std::declval<DatabaseObject*>()))>>
        : std::true_type {};

    std::shared_ptr<Holder> held; // the transient object, shared by copies
};

// A pointer attribute is described by the pointer descriptor.
template <class T>
class TypeDesc<DbPtr<T>> {
public:
    static const Type& getType() { return TypeDesc<DbPtrBase>::getType(); }
};

// ... and points at T, which Zorv::init checks.
template <class T>
struct AttributeTarget<DbPtr<T>> {
    static constexpr Attribute::TypeGetter getter = &TypeDesc<T>::getType;
};

} // namespace zorv
