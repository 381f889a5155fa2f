// The plan of a statement, for tests of how the mapping's statements are
// run: one line per element. SQLite's EXPLAIN QUERY PLAN lists the loops
// outermost first; PostgreSQL's EXPLAIN gives its plan tree line by line.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "zorvcommon/metadataHolder.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/type.h"

namespace zorvtest {

// The plan lines the database gives for `sql`, its parameters null.
inline std::vector<std::string> queryPlan(zorv::Connection& conn, const std::string& sql, bool postgres = false) {
    std::vector<std::string> out;
    zorv::EString detail;
    zorv::CursorGuard cur(conn, (postgres ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + sql);
    const long parameters = std::count(sql.begin(), sql.end(), '?');
    for (int i = 1; i <= parameters; ++i)
        cur->addNullInParam(i, zorv::TypeDesc<long>::getType(), zorv::MetadataHolder::emptyMeta);
    cur->addEnhancedOutParam(postgres ? 1 : 4, detail, zorv::MetadataHolder::emptyMeta);
    cur->execute();
    while (cur->fetchNext()) out.push_back(detail.get());
    return out;
}

inline bool anyLine(const std::vector<std::string>& plan, const std::string& part) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The plan as one text, for failure messages.
inline std::string shown(const std::vector<std::string>& plan) {
    std::string all;
    for (const std::string& line : plan) all += line + "\n";
    return all;
}

} // namespace zorvtest
