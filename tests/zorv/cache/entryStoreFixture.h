// The policy caches driven through their entry store alone: an in-memory
// store (no driver, no database, no connection) that keeps one number per
// object id and logs every operation the cache asks of it, and the four
// forms of both policies built on it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/policy/entryStore.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/oidObject.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/exceptionBase.h"

namespace seam {

// A stored object: one number.
class Note : public zorv::OidObject {
public:
    zorv::ENumber<int> value;
};

// Starts the library once per process with Note registered.
void startLibrary();

zorv::PersIdentification noteId(unsigned long oid);
unsigned long oidOf(const zorv::PersIdentification& persId);
int valueOf(zorv::CacheLock& lock);
void setValue(zorv::CacheLock& lock, int value);

// Rows by object id; writes of the ids in `failing` raise StoreFailure.
// Every call is logged ("load 3", "update 1", "remove 2", "insert 7"; a
// refused one with " failed"). Guarded by its own mutex.
class MemoryStore : public zorv::EntryStore {
public:
    struct StoreFailure : zorv::ZorvException {
        explicit StoreFailure(const std::string& what) : zorv::ZorvException(what) {}
    };

    zorv::DatabaseObject* load(const zorv::PersIdentification& persId, bool wait, bool lock) override;
    bool versionMatches(const zorv::PersIdentification& persId, zorv::OidObject& cached) override;
    void insert(const zorv::PersIdentification& persId, zorv::DatabaseObject& object) override;
    void update(const zorv::PersIdentification& persId, zorv::DatabaseObject& object) override;
    void remove(const zorv::PersIdentification& persId) override;

    void put(unsigned long oid, int value);
    void failWritesOf(unsigned long oid, bool fail);
    // The rows, and the log since the last take.
    std::map<unsigned long, int> rowsNow();
    std::vector<std::string> takeLog();
    long loads();

private:
    // Under m: logs the write and refuses it when its id is failing.
    void writing(const char* what, unsigned long oid);

    std::mutex m;
    std::map<unsigned long, int> rows;  // guarded by m
    std::set<unsigned long> failing;    // guarded by m
    std::vector<std::string> log;       // guarded by m
    long loadCount = 0;                 // guarded by m
};

enum class Form { ArcST, ArcMT, LruST, LruMT };
const char* formName(Form form);
bool threaded(Form form);
bool isArc(Form form);

// A policy cache of the form whose entries live in `store` (not owned: it
// must outlive the cache).
std::unique_ptr<zorv::PolicyCacheBase> makeOnStore(Form form, long maxCost, const zorv::Strategy& strat,
                                                   MemoryStore& store);

} // namespace seam
