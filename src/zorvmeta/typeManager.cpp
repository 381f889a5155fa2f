/*
 * Keeps the process-wide registry of type descriptors, keyed both by qualified name and by
 * std::type_index, behind one reader-writer lock. Registration runs from static initialisers and
 * only records name clashes. resolveHierarchy, run later, reports those clashes and links each
 * descriptor to its parents, children and ancestors. Lookups by type information go through a
 * per-thread memo, which a generation counter bumped on every registration invalidates. The
 * ordering helpers put each type after all its parents, and parseTypeInst splits a reference text
 * into its four parts.
 */
#include "zorvmeta/typeManager.h"

#include <algorithm>
#include <set>

#include <cxxabi.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {
// When demangling fails, the raw compiler name is used instead; free on a null pointer does
// nothing, so the failure path needs no separate branch.
std::string demangle(const std::type_info* info) {
    int status = 0;
    char* d = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    std::string r = (status == 0 && d != nullptr) ? d : info->name();
    free(d);
    return r;
}
} // namespace

// A function-local static is built on first call, so registrars running in other units' static
// initialisers can reach it whatever the initialisation order.
TypeManager& TypeManager::getInstance() {
    static TypeManager inst;
    return inst;
}

void TypeManager::registerTypeInst(const Type* type, const std::type_info* info) {
    registerTypeInst(type, type->getQualifiedName(), info);
}

void TypeManager::registerTypeInst(const Type* type, const std::string& name, const std::type_info* info) {
    WriteGuard<RWLock> g(lock);
    auto it = types.find(name);
    // Registering the same descriptor again under the same name is accepted and just rewrites both
    // maps.
    if (it != types.end() && it->second != type) {
        // Runs from static initialisers, where throwing would end the
        // process; the clash is reported when the library starts.
        conflicts.push_back(name);
        return;
    }
    types[name] = type;
    // A descriptor registered under several names keeps one entry here, the last registration.
    typeInfoToType[std::type_index(*info)] = type;
    // It is bumped only after both maps have changed, so a memo taken before this point fails its
    // generation check.
    typeInfoGeneration.fetch_add(1, std::memory_order_release);
}

const Type& TypeManager::getTypeInst(const std::string& name) {
    {
        ReadGuard<RWLock> g(lock);
        auto it = types.find(name);
        if (it != types.end()) return *it->second;
    }
    ZORV_LOG_THROW(ZorvNotFoundException("Type not registered: " + name));
}

bool TypeManager::hasTypeInst(const std::string& name) {
    ReadGuard<RWLock> g(lock);
    return types.count(name) != 0;
}

const Type& TypeManager::getTypeByTypeInfoInst(const std::type_info* info) {
    // Objects are mostly made in runs of one class (a query's rows, a
    // cache's loads): each thread remembers its last answer, good while no
    // registration changed the table since.
    struct Memo {
        const TypeManager* manager = nullptr;
        const std::type_info* info = nullptr;
        const Type* type = nullptr;
        unsigned long generation = 0;
    };
    thread_local Memo memo;
    const unsigned long generation = typeInfoGeneration.load(std::memory_order_acquire);
    // All three fields must match. The raw info pointer is compared rather than a type_index, so
    // the same type reached through another type_info object takes the locked path.
    if (memo.info == info && memo.manager == this && memo.generation == generation) return *memo.type;
    {
        ReadGuard<RWLock> g(lock);
        auto it = typeInfoToType.find(std::type_index(*info));
        if (it != typeInfoToType.end()) {
            // The generation is read again under the lock, where no registration can run, so the
            // memo carries the number of the table it was found in.
            memo = Memo{this, info, it->second, typeInfoGeneration.load(std::memory_order_relaxed)};
            return *it->second;
        }
    }
    ZORV_LOG_THROW(ZorvNotFoundException("Type not registered: " + demangle(info)));
}

// The map is returned as a copy, so callers iterate it without holding the lock.
std::map<std::string, const Type*> TypeManager::getTypesMapInst() {
    ReadGuard<RWLock> g(lock);
    return types;
}

void TypeManager::resolveHierarchy() {
    WriteGuard<RWLock> g(lock);
    if (!conflicts.empty())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Two different types registered under the name " +
                                                   conflicts.front()));
    // Clearing first makes a second init rebuild the links instead of appending duplicates.
    for (auto& kv : types) {
        Type* t = const_cast<Type*>(kv.second);
        t->parents.clear();
        t->children.clear();
        t->allParents.clear();
        // Found from an object before the parents were known, they would
        // leave out every inherited attribute for good.
        t->forgetSlotTables();
    }
    for (auto& kv : types) {
        Type* t = const_cast<Type*>(kv.second);
        for (const std::type_info* pi : t->parentsTypeInfo) {
            auto it = typeInfoToType.find(std::type_index(*pi));
            if (it == typeInfoToType.end())
                ZORV_LOG_THROW(ZorvNotFoundException("Parent " + demangle(pi) + " of " + kv.first +
                                                     " is not a registered type"));
            Type* p = const_cast<Type*>(it->second);
            t->parents.push_back(p);
            p->children.push_back(t);
        }
    }
    // Ancestors by walking parents; a cycle would be a broken declaration.
    for (auto& kv : types) {
        Type* t = const_cast<Type*>(kv.second);
        std::vector<const Type*> stack(t->parents.begin(), t->parents.end());
        while (!stack.empty()) {
            const Type* p = stack.back();
            stack.pop_back();
            if (p == t)
                ZORV_LOG_THROW(ZorvIncorrectUsageException("Type " + kv.first + " derives from itself"));
            // The set stops a shared ancestor from being walked twice. For example, if D derives
            // from B and C and both derive from A, A is inserted once and its parents are pushed
            // once.
            if (t->allParents.insert(p).second) stack.insert(stack.end(), p->parents.begin(), p->parents.end());
        }
    }
}

// The sort works in passes over the members in name order, emitting each pending type whose
// parents are all no longer pending. Parents outside members never block. For example, with A
// deriving from Z: pass one skips A and emits Z, and pass two emits A, giving Z, A.
void TypeManager::sortLocked(const std::vector<const Type*>& members, std::vector<const Type*>& out) {
    std::set<const Type*> pending(members.begin(), members.end());
    std::vector<const Type*> byName(members);
    std::sort(byName.begin(), byName.end(),
              [](const Type* a, const Type* b) { return a->getQualifiedName() < b->getQualifiedName(); });
    while (!pending.empty()) {
        bool progressed = false;
        for (const Type* t : byName) {
            if (!pending.count(t)) continue;
            bool ready = std::none_of(t->getParents().begin(), t->getParents().end(),
                                      [&](const Type* p) { return pending.count(p) != 0; });
            if (!ready) continue;
            out.push_back(t);
            pending.erase(t);
            progressed = true;
        }
        // A pass that emits nothing means a parent cycle among the pending members, which
        // resolveHierarchy has already rejected.
        ZORV_ASSERT(progressed);
    }
}

void TypeManager::topologicalSortInst(const Type& root, std::vector<const Type*>& out) {
    ReadGuard<RWLock> g(lock);
    std::vector<const Type*> members;
    for (auto& kv : types)
        if (kv.second->isTypeOf(root)) members.push_back(kv.second);
    // Appending the root if it is missing guarantees that the erase below finds it.
    if (std::find(members.begin(), members.end(), &root) == members.end()) members.push_back(&root);
    // The root first: every member descends from it.
    out.push_back(&root);
    members.erase(std::find(members.begin(), members.end(), &root));
    std::vector<const Type*> rest;
    // With the root no longer a member it is never pending, so its direct children are ready in
    // the first pass.
    sortLocked(members, rest);
    out.insert(out.end(), rest.begin(), rest.end());
}

std::vector<const Type*> TypeManager::allTypesInOrder() {
    ReadGuard<RWLock> g(lock);
    std::vector<const Type*> members;
    for (auto& kv : types) members.push_back(kv.second);
    std::vector<const Type*> out;
    sortLocked(members, out);
    return out;
}

// Traces: "a.b{c}" gives type "a", attribute "b" and attributeMeta "c". "a{x}y", "a}", "a{b",
// "a{}" and "a." are each malformed.
void TypeManager::parseTypeInst(const std::string& text, std::string& type, std::string& typeMeta,
                                std::string& attribute, std::string& attributeMeta) {
    type.clear();
    typeMeta.clear();
    attribute.clear();
    attributeMeta.clear();
    // Each call throws, so any malformed() ends the parse.
    auto malformed = [&text]() { ZORV_LOG_THROW(ZorvIncorrectUsageException("Malformed type reference: '" + text + "'")); };
    size_t i = 0;
    const size_t n = text.size();
    // The type name runs to the first '{' or '.'.
    while (i < n && text[i] != '{' && text[i] != '.' && text[i] != '}') type += text[i++];
    if (type.empty()) malformed();
    auto readMeta = [&](std::string& into) {
        // On entry i points at the opening brace.
        ++i; // '{'
        while (i < n && text[i] != '}') {
            if (text[i] == '{') malformed();
            into += text[i++];
        }
        if (i >= n || into.empty()) malformed();
        ++i; // '}'
    };
    if (i < n && text[i] == '{') readMeta(typeMeta);
    // Anything after the type and its metadata must begin an attribute.
    if (i < n) {
        if (text[i] != '.') malformed();
        ++i;
        while (i < n && text[i] != '{' && text[i] != '.' && text[i] != '}') attribute += text[i++];
        if (attribute.empty()) malformed();
        if (i < n && text[i] == '{') readMeta(attributeMeta);
        if (i < n) malformed();
    }
}

} // namespace zorv
