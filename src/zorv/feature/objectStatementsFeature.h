// The statements of the object-type mapping. Each receives the calling
// strategy, whose accessors describe the object type.
//
// Texts are returned by reference to text the feature keeps; a reference
// stays valid as long as the feature, that is its driver.
#pragma once

#include <string>

#include "zorv/feature/feature.h"

namespace zorv {

class MetadataHolder;
class ObjectMappingStrategy;

class ObjectStatementsFeature : public Feature {
public:
    // The feature's name on a driver ("db.driver.feature." + name).
    static const std::string& getName();

    // Input 1: the object id; outputs: every persistent attribute. One row.
    // Every load by object id reads through it, locking loads included:
    // params carry "db.select.lock" and "db.select.nowait".
    virtual const std::string& getViewSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                               bool flag) const = 0;
    // Inputs: the keys; outputs: the mapped attributes. One row.
    virtual const std::string& getSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // Inputs 1..k: the keys; then the mapped attributes.
    virtual const std::string& getInsertStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // Inputs: the mapped attributes, then the keys.
    virtual const std::string& getUpdateStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // Inputs: the keys from 1, or the object id as input 1.
    virtual const std::string& getDeleteStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // Whether the delete statement's count of rows tells whether the object
    // was there (1) or not (0), so that a delete of an object already gone
    // is noticed.
    virtual bool deleteCounts(const ObjectMappingStrategy& s) const {
        (void)s;
        return true;
    }
};

} // namespace zorv
