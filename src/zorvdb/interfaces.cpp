// Out-of-line anchors of the database library's interfaces.
#include <atomic>

#include "zorvdb/connection.h"
#include "zorvdb/database.h"
#include "zorvdb/driver.h"

namespace zorv {

Connection::Connection() = default;
Connection::~Connection() = default;
Database::Database() = default;
Database::~Database() = default;
Driver::~Driver() = default;

size_t Driver::nextFeatureSlot() {
    static std::atomic<size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace zorv
