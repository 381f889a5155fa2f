// The column vocabulary the relational mapping and its row statements share:
// a mapped column is an attribute and where its column comes from. The
// mapping (ORMappingStrategy) derives from it, so its names read as the
// mapping's own (ORMappingStrategy::ColumnList); the statement features take
// the same lists without knowing the mapping's class.
#pragma once

#include <utility>
#include <vector>

namespace zorv {

class Attribute;

struct ORColumns {
    enum ColSource { COLSOURCE_ATTR = 0, COLSOURCE_INHERITEDPK = 1, COLSOURCE_INHERITED = 2, COLSOURCE_FILTERED = 3 };
    using Column = std::pair<const Attribute*, ColSource>;
    using ColumnList = std::vector<Column>;
};

} // namespace zorv
