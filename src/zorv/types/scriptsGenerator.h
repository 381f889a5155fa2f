// The scripts that create and drop the schema of every persistent class,
// built from the driver's statements in a fixed order (id-based classes in
// topological order, parents first; key-based classes after them). Classes
// flagged "scripts.exclude" or "db.transient" are left out. One statement per
// element, in running order. Needs the library started; no state, no locks.
//
// The create script comes in two forms: the plain one fails on a database
// that already has the schema; the "if missing" one (getDbCreateIfMissingScript)
// makes what is missing, so an application may run it on every start. It
// never drops or changes a table or its rows: a class whose columns changed
// needs its own migration. On SQLite it leaves every existing view, index and
// trigger as it is; on PostgreSQL it replaces the views, trigger functions
// and triggers each time (CREATE OR REPLACE), so after a class gained a
// column the script itself fails until the column is added by hand.
#pragma once

#include <string>
#include <vector>

namespace zorv {

class Driver;
class Type;

class ScriptsGenerator {
public:
    // The flag ("db.script.ifMissing") that asks a driver's create statements
    // for their "if missing" form.
    static const std::string ifMissingKey;

    // Whether a class is left out of the schema ("scripts.exclude" or
    // "db.transient").
    static bool isExcluded(const Type& type);
    static std::vector<std::string> getDbCreateScript(const Driver& driver);
    // The create script with every statement in its "if missing" form: the
    // parameter holder given to the driver carries the flag `ifMissingKey`.
    static std::vector<std::string> getDbCreateIfMissingScript(const Driver& driver);
    static std::vector<std::string> getDbDropScript(const Driver& driver);
};

} // namespace zorv
