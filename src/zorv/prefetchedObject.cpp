#include "zorv/prefetchedObject.h"

#include "zorv/databaseObject.h"
#include "zorv/persIdentification.h"
#include "zorvdb/connection.h"
#include "zorvdb/writeUnitGate.h"

namespace zorv {

thread_local PrefetchedObject::Offer* PrefetchedObject::current = nullptr;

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

void PrefetchedObject::Offer::discard() {
    delete object;
    object = nullptr;
}

DatabaseObject* PrefetchedObject::takeFrom(Offer& offer, const PersIdentification& id, Connection& c,
                                           const DbType*& builtAs, bool& clean) {
    // Mostly the load asks for the very identity the offer was made for.
    if (offer.object == nullptr || &offer.conn != &c || (&offer.identity != &id && offer.identity.compare(id) != 0))
        return nullptr;
    if (changeStamp(c) != offer.stamp) {
        offer.discard(); // stale from now on
        return nullptr;
    }
    builtAs = offer.builtAs;
    clean = offer.clean;
    DatabaseObject* taken = offer.object;
    offer.object = nullptr;
    return taken;
}

} // namespace zorv
