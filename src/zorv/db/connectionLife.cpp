#include "zorv/db/connectionLife.h"

#include <deque>

#include "zorv/db/cachedConnection.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/trace.h"

namespace zorv {

// Every life ever made, and those free for reuse (the oldest first, so a
// life keeps the name of its last connection as long as it can).
class ConnectionLifeRegistry {
public:
    static ConnectionLifeRegistry& get() {
        // Never destroyed: a ticket may be asked while the process exits.
        static ConnectionLifeRegistry* registry = new ConnectionLifeRegistry;
        return *registry;
    }

    Mutex mutex;
    std::deque<ConnectionLife> lives;   // guarded by mutex; elements never move
    std::deque<ConnectionLife*> free;   // guarded by mutex
    std::uint64_t lastGeneration = 0;   // guarded by mutex
};

ConnectionLife::Ticket::Ticket(CachedConnection* connection) : conn(connection) {
    if (connection == nullptr) return;
    life = &connection->getLife();
    generation = life->generation.load(std::memory_order_acquire);
}

ConnectionLife& ConnectionLife::begin(const std::string& name) {
    ConnectionLifeRegistry& r = ConnectionLifeRegistry::get();
    MutexGuard<Mutex> g(r.mutex);
    ConnectionLife* life;
    if (r.free.empty()) {
        r.lives.emplace_back();
        life = &r.lives.back();
    } else {
        life = r.free.front();
        r.free.pop_front();
    }
    life->name = name;
    life->generation.store(++r.lastGeneration, std::memory_order_release);
    return *life;
}

void ConnectionLife::end() {
    ConnectionLifeRegistry& r = ConnectionLifeRegistry::get();
    MutexGuard<Mutex> g(r.mutex);
    endedName = name;
    endedGeneration = generation.load(std::memory_order_relaxed);
    generation.store(0, std::memory_order_release);
    r.free.push_back(this);
}

void ConnectionLife::refuse(std::uint64_t ticketGeneration, const char* operation) const {
    std::string who = "A connection";
    {
        ConnectionLifeRegistry& r = ConnectionLifeRegistry::get();
        MutexGuard<Mutex> g(r.mutex);
        if (endedGeneration == ticketGeneration && !endedName.empty()) who = "Connection '" + endedName + "'";
    }
    ZORV_LOG_THROW(ZorvIncorrectUsageException(who + ": " + operation +
                                               ": the connection was destroyed before the pointer, handle or "
                                               "result that uses it (a connection must outlive them)"));
}

} // namespace zorv
