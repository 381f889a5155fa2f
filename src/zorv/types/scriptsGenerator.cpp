/*
 * Builds the create and drop scripts by asking the driver's MappingStatementsFeature for each
 * class's statements, group by group, and joining the results into one list of statements.
 * Id-based classes come in the order TypeManager::topologicalSort gives from OidObject. The create
 * script runs groups 1 and 2 in that order and group 3 reversed. The drop script runs group 3 in
 * that order and groups 2 and 1 reversed. Key-based classes get only group 1, after the id-based
 * ones. Every group skips excluded classes, and nothing is kept between calls.
 */
#include "zorv/types/scriptsGenerator.h"

#include <algorithm>

#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/oidObject.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvdb/driver.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {

using Script = std::vector<std::string>;
using Group = Script (MappingStatementsFeature::*)(const DbType&, const MetadataHolder&) const;

// Both scripts call this and walk the same order forwards and backwards, so the create and drop
// sides line up.
std::vector<const Type*> idBasedInOrder() {
    std::vector<const Type*> order;
    TypeManager::topologicalSort(TypeDesc<OidObject>::getType(), order);
    return order;
}

void append(Script& script, const Script& part) { script.insert(script.end(), part.begin(), part.end()); }

// One loop serves every group: `group` picks the feature's member to call, and the iterator type
// lets the same loop run over rbegin/rend for the reversed groups.
template <class It>
void appendGroup(Script& script, const MappingStatementsFeature& f, Group group, It first, It last,
                 const MetadataHolder& params = MetadataHolder::emptyMeta) {
    for (It it = first; it != last; ++it)
        if (!ScriptsGenerator::isExcluded(**it)) append(script, (f.*group)(DbTypeManager::getDbType(**it), params));
}

void appendKeyBased(Script& script, const MappingStatementsFeature& f, Group group,
                    const MetadataHolder& params = MetadataHolder::emptyMeta) {
    // The key-based classes are the registered DbTypes whose Type does not descend from OidObject,
    // taken in the map's own iteration order.
    for (const auto& kv : DbTypeManager::getDbTypesMap())
        if (!kv.first->isTypeOf<OidObject>() && !ScriptsGenerator::isExcluded(*kv.first))
            append(script, (f.*group)(kv.second, params));
}

// Both forms of the create script: they differ only in the holder the
// driver is given.
Script createScript(const Driver& driver, const MetadataHolder& params) {
    const auto& f = driver.getFeature<MappingStatementsFeature>();
    const std::vector<const Type*> order = idBasedInOrder();
    Script script;
    append(script, f.getCreateScriptHead(params));
    appendGroup(script, f, &MappingStatementsFeature::getCreateTypeScript1, order.begin(), order.end(), params);
    appendGroup(script, f, &MappingStatementsFeature::getCreateTypeScript2, order.begin(), order.end(), params);
    // Group 3 runs reversed, so a descendant's part-3 statements come before its ancestor's, while
    // groups 1 and 2 run ancestors first.
    appendGroup(script, f, &MappingStatementsFeature::getCreateTypeScript3, order.rbegin(), order.rend(), params);
    // Key-based classes get only group 1, after every id-based group.
    appendKeyBased(script, f, &MappingStatementsFeature::getCreateTypeScript1, params);
    append(script, f.getCreateScriptTail(params));
    return script;
}

} // namespace

bool ScriptsGenerator::isExcluded(const Type& t) {
    return t.hasFeature("scripts.exclude") || t.hasFeature("db.transient");
}

const std::string ScriptsGenerator::ifMissingKey = "db.script.ifMissing";

std::vector<std::string> ScriptsGenerator::getDbCreateScript(const Driver& driver) {
    return createScript(driver, MetadataHolder::emptyMeta);
}

std::vector<std::string> ScriptsGenerator::getDbCreateIfMissingScript(const Driver& driver) {
    MetadataHolder params;
    // Only the flag's presence matters here. The plain script passes emptyMeta, so the driver sees
    // no flag and writes its plain statements.
    params.setFeature(ifMissingKey);
    return createScript(driver, params);
}

std::vector<std::string> ScriptsGenerator::getDbDropScript(const Driver& driver) {
    const auto& f = driver.getFeature<MappingStatementsFeature>();
    const std::vector<const Type*> order = idBasedInOrder();
    Script script;
    append(script, f.getDropScriptHead(MetadataHolder::emptyMeta));
    // Group 3 goes first and runs in the same order that creation ran group 1, undoing the last
    // create steps before the tables of groups 2 and 1.
    appendGroup(script, f, &MappingStatementsFeature::getDropTypeScript3, order.begin(), order.end());
    appendGroup(script, f, &MappingStatementsFeature::getDropTypeScript2, order.rbegin(), order.rend());
    appendGroup(script, f, &MappingStatementsFeature::getDropTypeScript1, order.rbegin(), order.rend());
    appendKeyBased(script, f, &MappingStatementsFeature::getDropTypeScript1);
    append(script, f.getDropScriptTail(MetadataHolder::emptyMeta));
    return script;
}

} // namespace zorv
