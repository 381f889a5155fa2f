// The names the SQL builder gives what the schema scripts create, checked
// against a dialect's longest identifier.
//
// A server that cuts longer names short (PostgreSQL keeps 63 bytes) would
// make two of them one ("relation ... already exists", a table's two views
// being the first to meet) or a name other than the metadata says. Every
// name of every class that takes part in the scripts is checked: its table,
// its views, the columns of both, its indexes, its cascade triggers (and
// their functions) and its object type. The first name too long raises
// ZorvMetadataException naming the metadata key that sets it and the class
// (or attribute) it belongs to. Classes left out of the scripts are not
// checked: their tables are the application's, named as it chose.
//
// Reads the mapping registry only: call it once the registry is built.
#pragma once

#include <cstddef>
#include <string>

namespace zorv {

class SqlBuilder;

class SqlNameCheck {
public:
    // `dialect` names the database in the message ("PostgreSQL").
    static void check(const SqlBuilder& sql, size_t longestName, const std::string& dialect);
};

} // namespace zorv
