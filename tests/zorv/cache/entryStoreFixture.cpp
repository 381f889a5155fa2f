/*
 * Builds the policy caches on an in-memory store and gives tests the helpers they read and write
 * notes with. Note is described to the metadata layer by the META macros, and startLibrary starts
 * the library with an initializer that adds nothing more. Each cache gets its own StoreView, which
 * forwards every call to a MemoryStore the test keeps. The cache owns the view, so freeing the
 * cache never frees the test's store. MemoryStore guards its rows, failing ids, log and load count
 * with one mutex, and logs each call before it answers.
 */
#include "entryStoreFixture.h"

#include <utility>

#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

// Describes Note to the metadata layer: its parent, OidObject, and its one public attribute,
// value.
META_BLOCK1(seam::Note)
META_PARENT1(zorv::OidObject)
META_ATTR1(value, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(seam::Note)
META_ATTR2(seam::Note, value)
META_BLOCK3(seam::Note, Note, seam)
META_BLOCK4

META_REGISTER_TYPE(seam::Note)

using namespace zorv;

namespace seam {

namespace {

class NoMetadata : public MetadataInitializer {
public:
    // Registers nothing here, since Note's description comes from the META macros above.
    void initialize() override {}
};

// The cache's store: forwards to the test's, which outlives the cache.
class StoreView : public EntryStore {
public:
    explicit StoreView(EntryStore& viewed) : to(viewed) {}
    DatabaseObject* load(const PersIdentification& persId, bool wait, bool lock) override {
        return to.load(persId, wait, lock);
    }
    bool versionMatches(const PersIdentification& persId, OidObject& cached) override {
        return to.versionMatches(persId, cached);
    }
    void insert(const PersIdentification& persId, DatabaseObject& object) override { to.insert(persId, object); }
    void update(const PersIdentification& persId, DatabaseObject& object) override { to.update(persId, object); }
    void remove(const PersIdentification& persId) override { to.remove(persId); }

private:
    EntryStore& to;
};

template <class Cache>
class OnStore : public Cache {
public:
    // Every cache gets cacheValueMin as its minimum; only maxCost and the strategy vary.
    OnStore(long maxCost, const Strategy& strat, EntryStore& store) : Cache(cacheValueMin, maxCost, strat) {
        this->useStore(std::unique_ptr<EntryStore>(new StoreView(store)));
    }
};

// The cast is to a reference, so an object that is not a Note throws std::bad_cast.
int valueOfObject(DatabaseObject& object) { return dynamic_cast<Note&>(object).value; }

} // namespace

void startLibrary() {
    // Zorv::init runs on the first call only; later calls return at once.
    static bool started = false;
    if (started) return;
    started = true;
    NoMetadata init;
    Zorv::init(&init, LogWriter::ERROR, 0, "");
}

PersIdentification noteId(unsigned long oid) {
    return PersIdentification(TypeDesc<Note>::getType(), OidType(oid), false);
}

unsigned long oidOf(const PersIdentification& persId) { return persId.getOid().get(); }

int valueOf(CacheLock& lock) { return valueOfObject(lock.getObject()); }

void setValue(CacheLock& lock, int value) { dynamic_cast<Note&>(lock.getObject()).value = value; }

// Each call makes a fresh Note holding the row's value, and the caller owns it. It is marked clean
// because it matches its row. The wait and lock flags are ignored. A missing id is still logged
// and counted before ZorvNotFoundException is thrown.
DatabaseObject* MemoryStore::load(const PersIdentification& persId, bool, bool) {
    const unsigned long oid = oidOf(persId);
    std::lock_guard<std::mutex> l(m);
    log.push_back("load " + std::to_string(oid));
    ++loadCount;
    auto row = rows.find(oid);
    if (row == rows.end()) throw ZorvNotFoundException("no row " + std::to_string(oid));
    std::unique_ptr<Note> note(new Note);
    note->value = row->second;
    note->setDirty(false);
    return note.release();
}

// Answers true every time, so a cached copy is never judged stale; the call is only logged.
bool MemoryStore::versionMatches(const PersIdentification& persId, OidObject&) {
    std::lock_guard<std::mutex> l(m);
    log.push_back("version " + std::to_string(oidOf(persId)));
    return true;
}

void MemoryStore::insert(const PersIdentification& persId, DatabaseObject& object) {
    const unsigned long oid = oidOf(persId);
    std::lock_guard<std::mutex> l(m);
    writing("insert ", oid);
    rows[oid] = valueOfObject(object);
}

void MemoryStore::update(const PersIdentification& persId, DatabaseObject& object) {
    const unsigned long oid = oidOf(persId);
    std::lock_guard<std::mutex> l(m);
    writing("update ", oid);
    rows[oid] = valueOfObject(object);
}

void MemoryStore::remove(const PersIdentification& persId) {
    const unsigned long oid = oidOf(persId);
    std::lock_guard<std::mutex> l(m);
    writing("remove ", oid);
    rows.erase(oid);
}

// The attempt is logged either way. For a failing id, for example, "update 4 failed" is logged and
// the throw comes before the caller changes the row.
void MemoryStore::writing(const char* what, unsigned long oid) {
    const std::string entry = what + std::to_string(oid);
    if (failing.count(oid) != 0) {
        log.push_back(entry + " failed");
        throw StoreFailure("refused: " + entry);
    }
    log.push_back(entry);
}

void MemoryStore::put(unsigned long oid, int value) {
    std::lock_guard<std::mutex> l(m);
    rows[oid] = value;
}

void MemoryStore::failWritesOf(unsigned long oid, bool fail) {
    std::lock_guard<std::mutex> l(m);
    if (fail)
        failing.insert(oid);
    else
        failing.erase(oid);
}

std::map<unsigned long, int> MemoryStore::rowsNow() {
    std::lock_guard<std::mutex> l(m);
    return rows;
}

// The swap leaves the log empty, so each take returns only the entries made since the previous
// take.
std::vector<std::string> MemoryStore::takeLog() {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> taken;
    taken.swap(log);
    return taken;
}

long MemoryStore::loads() {
    std::lock_guard<std::mutex> l(m);
    return loadCount;
}

const char* formName(Form form) {
    switch (form) {
    case Form::ArcST: return "ArcST";
    case Form::ArcMT: return "ArcMT";
    case Form::LruST: return "LruST";
    case Form::LruMT: return "LruMT";
    }
    return "?";
}

bool threaded(Form form) { return form == Form::ArcMT || form == Form::LruMT; }

bool isArc(Form form) { return form == Form::ArcST || form == Form::ArcMT; }

// ArcST and LruMT get ordered maps, while ArcMT and LruST get hashed ones.
std::unique_ptr<PolicyCacheBase> makeOnStore(Form form, long maxCost, const Strategy& strat, MemoryStore& store) {
    // Each policy in an ordered and a hashed index, so both walks are met.
    switch (form) {
    case Form::ArcST: return std::unique_ptr<PolicyCacheBase>(new OnStore<ArcCacheST<ArcCacheMap>>(maxCost, strat, store));
    case Form::ArcMT: return std::unique_ptr<PolicyCacheBase>(new OnStore<ArcCache<ArcCacheHashMap>>(maxCost, strat, store));
    case Form::LruST: return std::unique_ptr<PolicyCacheBase>(new OnStore<LruCacheST<LruCacheHashMap>>(maxCost, strat, store));
    case Form::LruMT: return std::unique_ptr<PolicyCacheBase>(new OnStore<LruCache<LruCacheMap>>(maxCost, strat, store));
    }
    // Reached only with a value outside the enum's four.
    return nullptr;
}

} // namespace seam
