// Out-of-line anchors of the database library's interfaces.
#include "zorvdb/connection.h"
#include "zorvdb/database.h"
#include "zorvdb/driver.h"

namespace zorv {

Connection::Connection() = default;
Connection::~Connection() = default;
Database::Database() = default;
Database::~Database() = default;
Driver::~Driver() = default;

} // namespace zorv
