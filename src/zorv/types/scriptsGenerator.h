// The scripts that create and drop the schema of every persistent class,
// built from the driver's statements in a fixed order (id-based classes in
// topological order, parents first; key-based classes after them). Classes
// flagged "scripts.exclude" or "db.transient" are left out. One statement per
// element, in running order. Needs the library started; no state, no locks.
#pragma once

#include <string>
#include <vector>

namespace zorv {

class Driver;
class Type;

class ScriptsGenerator {
public:
    // Whether a class is left out of the schema ("scripts.exclude" or
    // "db.transient").
    static bool isExcluded(const Type& type);
    static std::vector<std::string> getDbCreateScript(const Driver& driver);
    static std::vector<std::string> getDbDropScript(const Driver& driver);
};

} // namespace zorv
