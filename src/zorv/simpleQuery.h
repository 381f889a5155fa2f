// A query over the objects of one class: all of them, or those meeting a
// condition, optionally in an order. Both texts may name classes and
// attributes between dollar signs and take values at '?' placeholders.
#pragma once

#include <string>

#include "zorv/query.h"
#include "zorvcommon/metadataHolder.h"

namespace zorv {

class SimpleQuery : public Query {
public:
    // All objects of the class.
    SimpleQuery();
    // The objects meeting `condition` (all of them when it is empty), in the
    // order of `sort` (none when empty).
    explicit SimpleQuery(std::string condition, std::string sort = std::string());
    SimpleQuery(const SimpleQuery& other);
    ~SimpleQuery() override;

    std::string getSql(Driver& driver, const Type& type) const override;
    std::string getObjectsSql(Driver& driver, const Type& type) const override;
    Query* clone() const override { return new SimpleQuery(*this); }

    // The shape the driver keeps a query's texts under (QueryTexts): the
    // condition and the order, which the values never enter (no condition
    // means all objects). Two queries share a shape only when both texts
    // are the same.
    static std::string shapeOf(const std::string& condition, const std::string& sort);

private:
    // getSql (objects false) or getObjectsSql, kept by the driver's feature
    // per shape (QueryTexts).
    std::string statement(Driver& driver, const Type& type, bool objects) const;
    // The query parameters the driver builds both selects from.
    MetadataHolder parameters(const Type& type) const;

    std::string query;
    bool all;
    std::string sort;
};

} // namespace zorv
