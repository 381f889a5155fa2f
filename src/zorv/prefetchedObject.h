// An object a query built from its own row, waiting for the first lock taken
// through the pointer that the row yields.
//
// A query over a class can read every column that a load of one of its
// objects reads. The cache then needs no statement for a row whose object it
// does not hold: while the pointer's first lock runs, its object is offered
// (Offer) to the load the cache runs on a miss, and PersIdentification::load
// takes it instead of reading (takeOffered). A hit serves the cached object,
// as without a query, and the row's object is dropped.
//
// The offer is taken only when all of these hold, else the load reads as it
// always does:
// - the load does not lock (a locking load must lock what it reads);
// - it loads the identity and connection the offer was made for;
// - nothing changed on the connection since the row was read: no write, no
//   application statement, no end of a transaction (WriteUnitGate's change
//   count) and no transaction the database ended by itself.
//
// Rows of an object stored as a descendant of the queried class lack the
// descendant's columns: such a row keeps no object, only its stored class,
// so that the load reads that class's view at once (one statement instead
// of two).
//
// Ownership and threads: shared (shared_ptr) by the result and the pointers
// copied from the row; the object is taken at most once, by the first lock,
// hit or miss (an atomic exchange, so copies on other threads are safe);
// whatever is not taken is freed with the last share. An offer lives on the
// stack of the thread that locks and is seen only by that thread's loads.
#pragma once

#include <atomic>
#include <memory>

namespace zorv {

class Connection;
class DatabaseObject;
class DbType;
class PersIdentification;

class PrefetchedObject {
public:
    // `object` (may be null) and `storedClass` (may be null when unknown)
    // as read on `conn`, whose change stamp was `stamp` before the read. An
    // object is of exactly its stored class, when that is given. `clean`:
    // the object is as a load leaves it, no flag set (see
    // OutputLayout::fillsClean), so a load need not reset it.
    PrefetchedObject(std::unique_ptr<DatabaseObject> object, const DbType* storedClass, Connection& conn,
                     unsigned long stamp, bool clean);
    ~PrefetchedObject();
    PrefetchedObject(const PrefetchedObject&) = delete;
    PrefetchedObject& operator=(const PrefetchedObject&) = delete;

    // Moves whenever something that can make a row read on conn stale
    // happens on it (see above).
    static unsigned long changeStamp(Connection& conn);

    // The class the row's object is stored as; null when unknown.
    const DbType* getStoredClass() const { return storedClass.load(std::memory_order_relaxed); }

    // Takes the next row read on the same connection in, as the
    // constructor would. Only for the holder of the only share (use_count
    // 1): a result moving row by row keeps one instance instead of
    // allocating one per row. Copies given up on other threads may still
    // have read the fields just before: they are atomics for that.
    void renew(std::unique_ptr<DatabaseObject> object, const DbType* storedClass, unsigned long stamp, bool clean);
    // Whether the row was read on `c`.
    bool readOn(const Connection& c) const { return &conn == &c; }

    // For one cache call on the calling thread: offers the row's object to a
    // load of `identity` on `conn`. The object leaves the row at once; what
    // no load took is freed when the offer ends. Offers nest (the inner one
    // is seen while it lives).
    class Offer {
    public:
        // Inline, as is the end: one is made and ended on every first lock
        // of a row's pointer.
        Offer(PrefetchedObject& row, const PersIdentification& id, Connection& c)
            : object(row.object.exchange(nullptr, std::memory_order_acq_rel)),
              builtAs(row.storedClass.load(std::memory_order_relaxed)), clean(row.clean.load(std::memory_order_relaxed)),
              identity(id), conn(c), stamp(row.stamp.load(std::memory_order_relaxed)), outer(current) {
            // An object read on another connection is no answer for this one.
            if (&row.conn != &c) discard();
            current = this;
        }
        ~Offer() {
            current = outer;
            if (object != nullptr) discard();
        }
        Offer(const Offer&) = delete;
        Offer& operator=(const Offer&) = delete;

    private:
        friend class PrefetchedObject;
        // Frees the object no load took.
        void discard();

        DatabaseObject* object; // owned; null once taken or discarded
        const DbType* builtAs;  // the object's class, when known
        bool clean;             // the object needs no reset
        const PersIdentification& identity;
        Connection& conn;
        unsigned long stamp;
        Offer* outer; // the offer this one hides, restored when it ends
    };

    // The object offered to a load of `identity` on `conn` that does not
    // lock, owned by the caller from now on; null when there is none or it
    // may be stale. `builtAs` is set to its exact class (null when unknown),
    // `clean` to whether it is as a load leaves it (else it needs a reset).
    // Inline where no offer stands (every load outside a row's first lock).
    static DatabaseObject* takeOffered(const PersIdentification& identity, Connection& conn, const DbType*& builtAs,
                                       bool& clean) {
        Offer* offer = current;
        return offer == nullptr ? nullptr : takeFrom(*offer, identity, conn, builtAs, clean);
    }

private:
    // takeOffered from the thread's current offer.
    static DatabaseObject* takeFrom(Offer& offer, const PersIdentification& identity, Connection& conn,
                                    const DbType*& builtAs, bool& clean);

    // The innermost offer of the calling thread's current cache call, asked
    // by every load: a slot in the initial block spares the call that
    // reaches a shared library's thread-local variable otherwise.
#if defined(__GNUC__)
    __attribute__((tls_model("initial-exec")))
#endif
    static thread_local Offer* current;

    std::atomic<DatabaseObject*> object; // owned; null once taken
    std::atomic<const DbType*> storedClass; // set when made or renewed
    Connection& conn;                       // the inner connection it was read on
    std::atomic<unsigned long> stamp;       // as storedClass
    std::atomic<bool> clean;                // as storedClass
};

} // namespace zorv
