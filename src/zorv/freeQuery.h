// A query over the objects of one class from a free from-text (tables,
// views and joins, with references between dollar signs and '?'
// placeholders). The driver selects the class's columns, each prefixed with
// `prefix` when one is given (a plain SQL identifier, checked), named by
// their view column names when useViewColumns is set.
#pragma once

#include <string>

#include "zorv/query.h"

namespace zorv {

class FreeQuery : public Query {
public:
    // ZorvIncorrectUsageException when prefix is neither empty nor a plain
    // identifier.
    FreeQuery(std::string from, const std::string& prefix, bool useViewColumns);
    FreeQuery(const FreeQuery& other);
    ~FreeQuery() override;

    std::string getSql(Driver& driver, const Type& type) const override;
    Query* clone() const override { return new FreeQuery(*this); }

private:
    std::string query;
    std::string prefix;
    bool useViewColumns;
};

} // namespace zorv
