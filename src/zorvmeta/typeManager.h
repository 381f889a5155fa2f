// The registry of descriptors, by qualified name and by type information.
//
// Descriptors register themselves while the program loads (TypeRegistrar,
// META_REGISTER_TYPE). `resolveHierarchy`, run by ZorvMeta::init, turns each
// descriptor's parent type information into descriptors and fills children
// and ancestors; a parent that was never registered, or two descriptors under
// one name, fail there.
//
// Thread-safety: registration and look-ups take the registry's lock, so a
// late registration (a library loaded later) cannot tear a look-up. The
// returned descriptors are never removed.
//
// Reference grammar (`parseType`), used by query texts:
//   reference := type [ "{" typeMeta "}" ] [ "." attribute [ "{" attributeMeta "}" ] ]
// `type` is a qualified class name ("app::Person"); the two metadata parts
// are metadata keys ("db.query.skip", "db.column"). Example:
//   test::Derived{db.query.skip}.name{db.column}
//     -> type "test::Derived", typeMeta "db.query.skip",
//        attribute "name", attributeMeta "db.column".
// Missing parts come back empty; a malformed reference (empty type, a brace
// that is not closed, text after a closing brace that is not ".") raises
// ZorvIncorrectUsageException.
#pragma once

#include <map>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <atomic>

#include "zorvcommon/rwLock.h"

namespace zorv {

class Type;

class TypeManager {
public:
    static TypeManager& getInstance();

    static void registerType(const Type* type, const std::type_info* info) {
        getInstance().registerTypeInst(type, info);
    }
    static void registerType(const Type* type, const std::string& name, const std::type_info* info) {
        getInstance().registerTypeInst(type, name, info);
    }
    static const Type& getType(const std::string& name) { return getInstance().getTypeInst(name); }
    static bool hasType(const std::string& name) { return getInstance().hasTypeInst(name); }
    // Moves on every registration: a text built from the registry's names
    // (a query's references) at an older value may read differently now.
    static unsigned long registrations() {
        return getInstance().typeInfoGeneration.load(std::memory_order_acquire);
    }
    static const Type& getTypeByTypeInfo(const std::type_info* info) {
        return getInstance().getTypeByTypeInfoInst(info);
    }
    static std::map<std::string, const Type*> getTypesMap() { return getInstance().getTypesMapInst(); }
    static void parseType(std::string text, std::string& type, std::string& typeMeta, std::string& attribute,
                          std::string& attributeMeta) {
        getInstance().parseTypeInst(text, type, typeMeta, attribute, attributeMeta);
    }
    static void topologicalSort(const Type& root, std::vector<const Type*>& out) {
        getInstance().topologicalSortInst(root, out);
    }

    void registerTypeInst(const Type* type, const std::type_info* info);
    void registerTypeInst(const Type* type, const std::string& name, const std::type_info* info);
    const Type& getTypeInst(const std::string& name);
    bool hasTypeInst(const std::string& name);
    const Type& getTypeByTypeInfoInst(const std::type_info* info);
    std::map<std::string, const Type*> getTypesMapInst();
    void parseTypeInst(const std::string& text, std::string& type, std::string& typeMeta, std::string& attribute,
                       std::string& attributeMeta);
    // The root and every type derived from it, each after all its parents;
    // among types that are ready together, by qualified name.
    void topologicalSortInst(const Type& root, std::vector<const Type*>& out);
    // Every registered type, each after all its parents.
    std::vector<const Type*> allTypesInOrder();

    // Resolves parents, children and ancestors of every registered type.
    void resolveHierarchy();

private:
    TypeManager() = default;
    void sortLocked(const std::vector<const Type*>& members, std::vector<const Type*>& out) ZORV_REQUIRES_SHARED(lock);

    RWLock lock;                                             // guards the three members below
    std::map<std::string, const Type*> types ZORV_GUARDED_BY(lock);              // by qualified name
    std::map<std::type_index, const Type*> typeInfoToType ZORV_GUARDED_BY(lock); // by type information
    std::vector<std::string> conflicts ZORV_GUARDED_BY(lock); // names registered twice, reported at resolve
    // Moves on every change of typeInfoToType (under the write lock), so a
    // thread's memo of its last lookup by type information is known stale.
    std::atomic<unsigned long> typeInfoGeneration{1};
};

} // namespace zorv
