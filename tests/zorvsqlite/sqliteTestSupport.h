// Helpers for the SQLite driver tests: a temporary folder for file
// databases and short ways to read one value back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zorvcommon/metadataHolder.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/type.h"

namespace zorvtest {

// A fresh folder under the system's temporary folder, removed with what it
// holds (database, -wal and -shm files) when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvsqliteXXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

// The single integer a query returns (its first column of its first row).
inline long queryLong(zorv::Connection& c, const std::string& sql) {
    zorv::CursorGuard cur(c, sql);
    long v = -1;
    cur->addOutParam(1, &v, zorv::TypeDesc<long>::getType(), zorv::MetadataHolder::emptyMeta);
    cur->execute();
    cur->fetchNext();
    cur.finish();
    return v;
}

// Runs an insert `statement` taking (id, name).
inline void insertIdName(zorv::Connection& c, const std::string& statement, long id, const std::string& name) {
    zorv::CursorGuard cur(c, statement);
    cur->addInParam(1, &id, zorv::TypeDesc<long>::getType(), zorv::MetadataHolder::emptyMeta);
    cur->addInParam(2, &name, zorv::TypeDesc<std::string>::getType(), zorv::MetadataHolder::emptyMeta);
    cur->execute();
    cur.finish();
}

// Whether `table` exists.
inline bool hasTable(zorv::Connection& c, const std::string& table) {
    return queryLong(c, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" + table + "'") == 1;
}

} // namespace zorvtest
