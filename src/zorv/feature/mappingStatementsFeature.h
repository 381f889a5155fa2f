// Statements that belong to no single class's rows: object ids, serial ids,
// stored class names, the schema scripts and query selects.
#pragma once

#include <string>
#include <vector>

#include "zorv/feature/feature.h"
#include "zorv/feature/queryTexts.h"

namespace zorv {

class DbType;
class MetadataHolder;

class MappingStatementsFeature : public Feature {
public:
    // The feature's name on a driver ("db.driver.feature." + name).
    static const std::string& getName();

    // The single statements below come by reference to text the feature
    // keeps, valid as long as the feature (its driver).
    // Input 1: the object id; output 1: the stored class name. One row.
    virtual const std::string& getSelectTypeStatement(const MetadataHolder& params, bool flag) const = 0;
    // Input 1: the object id; output 1: the stored serial id. One row.
    virtual const std::string& getSelectSerialIdStatement(const MetadataHolder& params, bool flag) const = 0;
    // Output 1: a new object id. One row.
    virtual const std::string& getNextOidStatement(const MetadataHolder& params, bool flag) const = 0;
    // Output 1: a new serial id. One row.
    virtual const std::string& getNextSerialIdStatement(const MetadataHolder& params, bool flag) const = 0;
    // Inputs 1: the new serial id, 2: the object id, 3: the serial id the
    // writer last saw (a null one matches a null stored stamp). Stores the
    // new stamp only in the row whose stamp is still the one expected, so
    // that the affected-row count (0 or 1) tells a stale writer.
    virtual const std::string& getClaimSerialIdStatement(const MetadataHolder& params, bool flag) const = 0;

    // Schema scripts: one statement per element, in running order.
    virtual std::vector<std::string> getCreateScriptHead(const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getCreateScriptTail(const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getDropScriptHead(const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getDropScriptTail(const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getCreateTypeScript1(const DbType& type, const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getCreateTypeScript2(const DbType& type, const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getCreateTypeScript3(const DbType& type, const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getDropTypeScript1(const DbType& type, const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getDropTypeScript2(const DbType& type, const MetadataHolder& params) const = 0;
    virtual std::vector<std::string> getDropTypeScript3(const DbType& type, const MetadataHolder& params) const = 0;

    // The select of a query over one class: "db.query.predef.all" or
    // "db.query.where", optionally "db.query.orderBy"; or "db.query.from",
    // "db.query.colPrefix", "db.query.useViewCols".
    virtual std::string getQueryStatement(const DbType& type, const MetadataHolder& params) const = 0;
    // The select of a simple query (the parameters of getQueryStatement)
    // whose rows hold whole objects: outputs 1..k the key columns in key
    // order, as getQueryStatement's; then, from k + 1, the class's
    // attributes in DbType::getRowAttributesAfterKey order (every
    // persistent attribute, but the object id of a class keyed by it only
    // once, as the key), read as a load of one object of the class reads
    // them (through the class's view for id-based classes, so the stored
    // class name and the serial id come with each row). Empty when the
    // driver offers none (this default): queries then read the keys only.
    virtual std::string getQueryObjectsStatement(const DbType& type, const MetadataHolder& params) const;

    // The texts of recent query shapes this driver's queries ran (see
    // QueryTexts); thread-safe.
    QueryTexts& getQueryTexts() const { return queryTexts; }

private:
    mutable QueryTexts queryTexts;
};

} // namespace zorv
