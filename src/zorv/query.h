// The base of queries over one persistent class.
//
// Query texts name classes and attributes between dollar signs; before the
// driver builds the statement, `substituteQuery` turns each reference into
// the table, view and column names of the class's mapping:
//   $app::Person$               the class's view ("db.view.pv"), or its
//                               table ("db.table") for key-based classes
//   $app::Person.name$          that, ".", and the column
//                               ("db.viewColumn" or "db.column")
//   $app::Person{key}.name$     the queried class's metadata under key as
//                               the head; "db.query.skip" drops the head
//                               when the queried class lacks it
//   $app::Person.name{key}$     the attribute's metadata under key
//   $$                          one dollar sign
// Names the schema scripts create (tables, views, columns, object types) are
// written as the scripts create them: quoted, case kept, so that databases
// that fold unquoted names find them. Metadata under other keys (aliases)
// and names that resolve to nothing are written as they are. An unknown
// class or a non-persistent class is left as written (without the dollar
// signs); a dollar sign without its partner disappears.
//
// Values never enter the text: a query holds its values (owned clones,
// added in order) and the result set binds them to the '?' placeholders of
// the condition or from-text as inputs 1..n.
//
// A query is a value: copies and clones own copies of the values.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"

namespace zorv {

class Driver;
class Type;

class Query {
public:
    static const std::string TYPE_DELIMITER; // "$"

    virtual std::string getSql(Driver& driver, const Type& type) const = 0;
    // The same query, its rows holding whole objects: the key columns first,
    // as getSql's, then the other columns a load of an object of the class
    // reads (MappingStatementsFeature::getQueryObjectsStatement). Empty when the
    // query or the driver offers no such select (this default).
    virtual std::string getObjectsSql(Driver& driver, const Type& type) const;
    virtual ~Query();
    virtual Query* clone() const = 0;

    // Adds the value of the next '?' placeholder (a clone is kept). A text
    // holding a NUL character is refused (ZorvIncorrectUsageException): the
    // database would compare it cut short there.
    Query& addParam(const EnhancedTypeBase& value);
    template <class T, class = typename std::enable_if<std::is_arithmetic<T>::value>::type>
    Query& addParam(T value) {
        return addParam(ENumber<T>(value));
    }
    Query& addParam(const char* value) { return addParam(EString(value)); }
    Query& addParam(const std::string& value) { return addParam(EString(value)); }

    const std::vector<std::unique_ptr<EnhancedTypeBase>>& getParams() const { return params; }

protected:
    Query() = default;
    Query(const Query& other);
    Query& operator=(const Query&) = delete;

    std::string substituteQuery(std::string query, const Type& type, bool useSV) const;

private:
    std::string substituteReference(const std::string& reference, const Type& queried, bool useSV) const;

    std::vector<std::unique_ptr<EnhancedTypeBase>> params; // owned, in placeholder order
};

} // namespace zorv
