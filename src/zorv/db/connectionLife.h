// Whether a cached connection still exists, as the pointers, handles and
// results that reach objects through it can tell after it was destroyed (a
// usage error: a connection must outlive them).
//
// Every cached connection takes a life when it is made and ends it first
// thing when it is destroyed. A Ticket, taken from a live connection, names
// the connection and the generation of its life; once that life ended,
// `require` raises ZorvIncorrectUsageException "Connection '<name>':
// <operation>: the connection was destroyed before ..." instead of reaching
// freed memory. A life's memory is never freed: a life that ended is reused
// by a later connection with a new generation, so a ticket of the old
// connection still refuses.
//
// Cost: asking a ticket is one atomic load and a compare, no
// read-modify-write; copying one copies three words. Taking and ending a
// life take a process-wide mutex (connections are made and destroyed
// rarely).
//
// Threads: any thread. `generation` is atomic; the names are guarded by the
// registry's mutex. A connection destroyed while another thread still uses
// it through a ticket is not caught reliably (the ticket may pass its check
// just before the end); the check is for use after the destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zorv {

class CachedConnection;

class ConnectionLife {
public:
    class Ticket {
    public:
        // No connection.
        Ticket() = default;
        // For a live connection (null: no connection).
        explicit Ticket(CachedConnection* connection);

        CachedConnection* get() const { return conn; }
        // The connection still exists (or none was given).
        bool alive() const {
            return life == nullptr || life->generation.load(std::memory_order_acquire) == generation;
        }
        // The connection; ZorvIncorrectUsageException once it was destroyed.
        CachedConnection& require(const char* operation) const {
            if (!alive()) life->refuse(generation, operation);
            return *conn;
        }

    private:
        CachedConnection* conn = nullptr;
        const ConnectionLife* life = nullptr;
        std::uint64_t generation = 0;
    };

    // A life for a connection being made, named `name` in messages.
    static ConnectionLife& begin(const std::string& name);
    // The connection goes: its tickets refuse from now on; the life is free
    // for a later connection.
    void end();

    // Lives are made by `begin` only (public for the registry's container).
    ConnectionLife() = default;
    ConnectionLife(const ConnectionLife&) = delete;
    ConnectionLife& operator=(const ConnectionLife&) = delete;

private:
    friend class ConnectionLifeRegistry;

    [[noreturn]] void refuse(std::uint64_t ticketGeneration, const char* operation) const;

    // The generation of the connection that has this life; 0 while none.
    std::atomic<std::uint64_t> generation{0};
    std::string name;                 // the connection's; guarded by the registry's mutex
    std::string endedName;            // the last connection that ended it; guarded likewise
    std::uint64_t endedGeneration = 0; // that connection's generation; guarded likewise
};

} // namespace zorv
