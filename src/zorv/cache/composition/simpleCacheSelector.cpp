/*
 * Maps types to cache records and answers lookups through routes that are worked out once from
 * that map. Every registration change goes through setCacheInternal, which forgets all routes. It
 * releases an owned cache before deleting it, or passes ownership to another record that still
 * names the same cache. clone and the destructor track the caches they have already met, so a
 * cache registered under several types is cloned or deleted only once.
 */
#include "zorv/cache/composition/simpleCacheSelector.h"

#include <memory>
#include <set>
#include <vector>

#include "zorv/cache/interface/extendedCache.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"

namespace zorv {

SimpleCacheSelector::SimpleCacheSelector() : lastIter(cacheMap.end()) {}

// Several types can share one owned cache, and the deleted set ensures it is released and deleted
// once. A failed release is logged rather than passed on, so the remaining caches are still freed.
SimpleCacheSelector::~SimpleCacheSelector() {
    std::set<ExtendedCache*> deleted;
    for (auto& entry : cacheMap) {
        ExtendedCache* cache = entry.second.cache;
        if (!entry.second.isMine || !deleted.insert(cache).second) continue;
        try {
            cache->setConnection(nullptr);
        } catch (const std::exception& exc) {
            LogWriter::logError(std::string("Releasing a cache of a destroyed selector failed: ") + exc.what());
        } catch (...) {
            LogWriter::logError("Releasing a cache of a destroyed selector failed");
        }
        delete cache;
    }
}

ExtendedCache* SimpleCacheSelector::firstCache() {
    lastIter = cacheMap.begin();
    return lastIter != cacheMap.end() ? lastIter->second.cache : nullptr;
}

ExtendedCache* SimpleCacheSelector::nextCache() {
    // Once a walk has ended, lastIter stays at end, so later calls keep answering null instead of
    // stepping past end.
    if (lastIter == cacheMap.end()) return nullptr;
    ++lastIter;
    return lastIter != cacheMap.end() ? lastIter->second.cache : nullptr;
}

inline SimpleCacheSelector::Route SimpleCacheSelector::routeOf(const Type& type) const {
    Route route;
    if (routes.find(&type, route)) return route;
    return workOutRoute(type);
}

// Example: type A has cache c1, and its child B has no entry while the null key maps to c2.
// ownCache(B) then gives c2, which differs from c1, so familyAlike is false.
ZORV_SLOW_PATH SimpleCacheSelector::Route SimpleCacheSelector::workOutRoute(const Type& type) const {
    Route route;
    route.cache = ownCache(type);
    // Every descendant counts, those without an entry of their own too: they
    // go to the cache for all other types, which need not be this type's. A
    // descendant with no cache at all has no entry to meet anywhere.
    route.familyAlike = true;
    // This is a depth-first walk over the children. The seen set keeps a type reached by two paths
    // from being checked twice, and the loop stops at the first mismatch.
    std::vector<const Type*> open(type.getChildren().begin(), type.getChildren().end());
    std::set<const Type*> seen;
    while (route.familyAlike && !open.empty()) {
        const Type* descendant = open.back();
        open.pop_back();
        if (!seen.insert(descendant).second) continue;
        ExtendedCache* theirs = ownCache(*descendant);
        if (theirs != nullptr && theirs != route.cache) route.familyAlike = false;
        open.insert(open.end(), descendant->getChildren().begin(), descendant->getChildren().end());
    }
    // routes is mutable, so a const lookup can remember its answer. The answer stays valid until
    // setCacheInternal forgets every route.
    routes.remember(&type, route);
    return route;
}

ExtendedCache* SimpleCacheSelector::selectCache(const PersIdentification& persId) {
    return routeOf(persId.getType()).cache;
}

bool SimpleCacheSelector::routesFamilyAlike(const Type& type) const { return routeOf(type).familyAlike; }

ExtendedCache* SimpleCacheSelector::ownCache(const Type& type) const {
    auto it = cacheMap.find(&type);
    // There is no lookup through parent types: a type without an entry of its own falls straight
    // to the null key.
    if (it == cacheMap.end()) it = cacheMap.find(nullptr);
    return it != cacheMap.end() ? it->second.cache : nullptr;
}

std::vector<ExtendedCache*> SimpleCacheSelector::getCaches() const {
    std::vector<ExtendedCache*> caches;
    // The result follows map order with duplicates dropped, so a cache under several keys appears
    // once, at its first key in pointer order.
    std::set<const ExtendedCache*> seen;
    for (const auto& entry : cacheMap)
        if (seen.insert(entry.second.cache).second) caches.push_back(entry.second.cache);
    return caches;
}

CacheSelector* SimpleCacheSelector::clone() const {
    std::unique_ptr<SimpleCacheSelector> copy(new SimpleCacheSelector());
    // A cache registered under several types gets one clone, shared the same way.
    std::map<const ExtendedCache*, ExtendedCache*> clones;
    for (const auto& entry : cacheMap) {
        auto known = clones.find(entry.second.cache);
        if (known != clones.end()) {
            // Every key that shares the cache records the clone as isMine; the destructor's
            // deleted set still deletes it only once.
            copy->cacheMap.emplace(entry.first, CacheRecord{known->second, true});
            continue;
        }
        // made owns the clone until its record is in the copy, so a throw from the type check or
        // from emplace deletes it. The unwound copy then releases and deletes the clones made so
        // far.
        std::unique_ptr<Cache> made(entry.second.cache->clone());
        ExtendedCache* cache = dynamic_cast<ExtendedCache*>(made.get());
        if (cache == nullptr)
            ZORV_LOG_THROW(ZorvInvalidStateException("The clone of an extended cache is not an extended cache"));
        copy->cacheMap.emplace(entry.first, CacheRecord{cache, true});
        made.release(); // the copy's record owns it now
        cache->setOwned(true);
        clones.emplace(entry.second.cache, cache);
    }
    return copy.release();
}

void SimpleCacheSelector::setCache(const Type& type, ExtendedCache* cache, bool isMine) {
    setCacheInternal(&type, cache, isMine);
}

void SimpleCacheSelector::setCache(ExtendedCache* cache, bool isMine) { setCacheInternal(nullptr, cache, isMine); }

ExtendedCache* SimpleCacheSelector::findCache(const Type* type) const {
    auto it = cacheMap.find(type);
    return it != cacheMap.end() ? it->second.cache : nullptr;
}

SimpleCacheSelector::CacheMap::iterator SimpleCacheSelector::findOther(const ExtendedCache* cache,
                                                                       CacheMap::iterator except) {
    for (auto it = cacheMap.begin(); it != cacheMap.end(); ++it)
        if (it != except && it->second.cache == cache) return it;
    return cacheMap.end();
}

bool SimpleCacheSelector::ownedByAnother(const ExtendedCache* cache, CacheMap::iterator except) {
    for (auto it = cacheMap.begin(); it != cacheMap.end(); ++it)
        if (it != except && it->second.cache == cache && it->second.isMine) return true;
    return false;
}

void SimpleCacheSelector::setCacheInternal(const Type* type, ExtendedCache* cache, bool isMine) {
    // Whatever happens below, the map may change: no route stays.
    routes.forget();
    auto it = cacheMap.find(type);
    if (it == cacheMap.end()) {
        // When nothing is registered and nothing is given, removing the type changes nothing.
        if (cache != nullptr) cacheMap.emplace(type, CacheRecord{cache, isMine});
        if (cache != nullptr && isMine) cache->setOwned(true);
        return;
    }
    const CacheRecord old = it->second;
    // When the same cache is registered again, only ownership changes. Dropping isMine clears the
    // owned mark only when no other record still owns the cache.
    if (old.cache == cache) {
        it->second.isMine = isMine;
        if (isMine)
            cache->setOwned(true);
        else if (old.isMine && !ownedByAnother(cache, it))
            cache->setOwned(false); // handed back to the caller
        return;
    }
    // Example: c is registered under A and B, both isMine. Replacing A's cache finds B still
    // naming c, so deleteOld is false.
    const bool deleteOld = old.isMine && findOther(old.cache, it) == cacheMap.end();
    // Released before anything changes: a failed release leaves the
    // registration as it was and the cache's contents with it.
    if (deleteOld) old.cache->setConnection(nullptr);
    if (cache != nullptr) {
        it->second = CacheRecord{cache, isMine};
        if (isMine) cache->setOwned(true);
    } else {
        // The shared walk must not keep an iterator that is about to be erased, so a walk under
        // way ends instead.
        if (lastIter == it) lastIter = cacheMap.end();
        cacheMap.erase(it);
    }
    // When the old cache is not deleted but was owned here, the other record naming it becomes its
    // owner, so exactly one record still deletes it.
    if (deleteOld)
        delete old.cache;
    else if (old.isMine)
        findOther(old.cache, cacheMap.end())->second.isMine = true; // another type keeps it alive
}

} // namespace zorv
