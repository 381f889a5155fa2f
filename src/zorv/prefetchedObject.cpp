#include "zorv/prefetchedObject.h"

#include "zorv/databaseObject.h"
#include "zorv/persIdentification.h"
#include "zorvdb/connection.h"
#include "zorvdb/writeUnitGate.h"

namespace zorv {

namespace {
// The innermost offer of the calling thread's current cache call.
// Asked by every load: a slot in the initial block spares the call that
// reaches a shared library's thread-local variable otherwise.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local PrefetchedObject::Offer* currentOffer = nullptr;
} // namespace

PrefetchedObject::PrefetchedObject(std::unique_ptr<DatabaseObject> obj, const DbType* stored, Connection& c,
                                   unsigned long readStamp, bool readClean)
    : object(obj.release()), storedClass(stored), conn(c), stamp(readStamp), clean(readClean) {}

PrefetchedObject::~PrefetchedObject() { delete object.load(std::memory_order_acquire); }

void PrefetchedObject::renew(std::unique_ptr<DatabaseObject> obj, const DbType* stored, unsigned long readStamp,
                             bool readClean) {
    // The exchange also orders this after the last taking of the old object
    // on another thread (a copy's first lock there).
    delete object.exchange(obj.release(), std::memory_order_acq_rel);
    storedClass.store(stored, std::memory_order_relaxed);
    stamp.store(readStamp, std::memory_order_relaxed);
    clean.store(readClean, std::memory_order_relaxed);
}

unsigned long PrefetchedObject::changeStamp(Connection& c) {
    // Asked by every row a query offers: the basic connection found once
    // for both counts.
    Connection* basic = c.getBasicConnection();
    Connection& b = basic != nullptr ? *basic : c;
    // Both counts only grow, so their sum moves whenever either does.
    return b.getWriteUnitGate().changeCount() + b.getTransactionsEndedByDatabase();
}

PrefetchedObject::Offer::Offer(PrefetchedObject& row, const PersIdentification& id, Connection& c)
    : object(row.object.exchange(nullptr, std::memory_order_acq_rel)),
      builtAs(row.storedClass.load(std::memory_order_relaxed)), clean(row.clean.load(std::memory_order_relaxed)),
      identity(id), conn(c),
      stamp(row.stamp.load(std::memory_order_relaxed)), outer(currentOffer) {
    // An object read on another connection is no answer for this one.
    if (&row.conn != &c) object.reset();
    currentOffer = this;
}

PrefetchedObject::Offer::~Offer() { currentOffer = outer; }

DatabaseObject* PrefetchedObject::takeOffered(const PersIdentification& id, Connection& c, const DbType*& builtAs,
                                              bool& clean) {
    Offer* offer = currentOffer;
    // Mostly the load asks for the very identity the offer was made for.
    if (offer == nullptr || !offer->object || &offer->conn != &c ||
        (&offer->identity != &id && offer->identity.compare(id) != 0))
        return nullptr;
    if (changeStamp(c) != offer->stamp) {
        offer->object.reset(); // stale from now on
        return nullptr;
    }
    builtAs = offer->builtAs;
    clean = offer->clean;
    return offer->object.release();
}

} // namespace zorv
