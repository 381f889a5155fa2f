#include "zorv/cache/interface/cache.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {
const char* const claimedMessage = "A connection is trying to claim cache that's already in use";
const char* const unboundMessage = "No connection is set. Call setConnection first.";
const char* const stillBoundMessage = "Destroying cache that is still in use";
const char* const reenteredMessage =
    "The cache was entered again by a thread already inside it (from a hook, cost function or strategy that the "
    "cache runs, such as a write of updateDirty or clear); the call would wait for itself";
} // namespace

Cache::Cache() : conn(nullptr) {}

Cache::~Cache() {
    // A concrete cache releases itself in its own destructor; reaching this
    // point bound means one did not, and there is nothing left to clear.
    if (isConnectionSet()) LogWriter::logError(stillBoundMessage);
}

void Cache::setConnection(Connection* newConn) {
    if (newConn == nullptr) {
        releaseClearing([this] { clear(); });
        return;
    }
    // Another thread may bind between a look and the binding: the exchange
    // tells which connection the rules below apply to.
    Connection* current = nullptr;
    if (conn.compare_exchange_strong(current, newConn, std::memory_order_acq_rel)) return;
    if (newConn != current) ZORV_LOG_THROW(ZorvIncorrectUsageException(claimedMessage));
}

void Cache::updateDirtyExceptFailed() { updateDirty(); }

void Cache::refuseReentry() { ZORV_LOG_THROW(ZorvIncorrectUsageException(reenteredMessage)); }

bool Cache::callingThreadHoldsEntry() const { return false; }
bool Cache::hasHeldEntries() const { return false; }
bool Cache::holdsLoaded(const PersIdentification&) { return false; }

Connection& Cache::getConnection() {
    Connection* current = conn.load(std::memory_order_acquire);
    if (current == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException(unboundMessage));
    return *current;
}

void Cache::releaseBeforeDestroy() noexcept {
    if (!isConnectionSet()) return;
    LogWriter::logError(stillBoundMessage);
    try {
        setConnection(nullptr);
    } catch (const std::exception& exc) {
        LogWriter::logError(std::string("Releasing a destroyed cache failed: ") + exc.what());
    } catch (...) {
        LogWriter::logError("Releasing a destroyed cache failed");
    }
    conn.store(nullptr, std::memory_order_release);
}

} // namespace zorv
