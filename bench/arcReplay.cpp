// Replays the shared traces (tests/zorv/cache/traces.h) at c = 1000,
// n = 200000, seed = 1 through a real ArcCacheST and a real LruCacheST over
// SQLite and prints their hits beside an LRU and Belady's optimum, both
// computed offline with the same capacity (the offline LRU must agree with
// the real one). Protocol: per id getCacheLock(id, true) then rmLock; a hit
// is a request that loaded nothing.
// Expected ARC hits: skew 79635, hotscan 158880, shifting 95741, loop 0.
// Expected LRU hits: skew 84953, hotscan 142421, shifting 144299, loop 0.
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorv/cache/traces.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/databaseObject.h"
#include "zorv/persIdentification.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvdb/connection.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace replay {
class Row : public zorv::DatabaseObject {
public:
    zorv::EString code;
};
} // namespace replay

META_BLOCK1(replay::Row)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(code, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(replay::Row)
META_ATTR2(replay::Row, code)
META_BLOCK3(replay::Row, Row, replay)
META_BLOCK4

META_REGISTER_TYPE(replay::Row)

namespace {

using namespace zorv;
using zorvtest::Trace;

class Lengths : public MetadataInitializer {
public:
    void initialize() override {
        const Type& t = TypeDesc<replay::Row>::getType();
        t.getAttribute("code")["db.type.length"].setIntValue(20);
        t.getAttribute("code").setFeature("db.primaryKey");
    }
};

// Replays ids through a fresh cache of capacity c over stored rows; a hit is
// a request that found its object resident (loaded nothing).
template <class Cache>
long replayHits(Connection& conn, const Trace& ids, long c) {
    std::map<uint64_t, PersIdentification> idOf;
    conn.setAutoCommit(false);
    for (uint64_t k : std::set<uint64_t>(ids.begin(), ids.end())) {
        replay::Row row;
        row.code = std::to_string(k);
        PersIdentification id(TypeDesc<replay::Row>::getType());
        id.initIdentity(conn, row);
        id.insert(conn, row);
        idOf.emplace(k, id);
    }
    conn.commit();
    Cache cache(cacheValueMin, c, Strategy::lazy);
    cache.setConnection(&conn);
    long hits = 0;
    for (uint64_t k : ids) {
        const PersIdentification& id = idOf.at(k);
        const bool resident = cache.stateOf(id) == CacheItemBase::ST_ADULT;
        cache.getCacheLock(id, true).rmLock();
        if (resident) ++hits;
    }
    cache.setConnection(nullptr);
    conn.sqlNonQuery("DELETE FROM Row");
    conn.commit();
    return hits;
}

long lruHits(const Trace& ids, size_t c) {
    std::list<uint64_t> order; // most recent first
    std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where;
    long hits = 0;
    for (uint64_t k : ids) {
        auto it = where.find(k);
        if (it != where.end()) {
            ++hits;
            order.erase(it->second);
        } else if (where.size() == c) {
            where.erase(order.back());
            order.pop_back();
        }
        order.push_front(k);
        where[k] = order.begin();
    }
    return hits;
}

long beladyHits(const Trace& ids, size_t c) {
    const size_t never = ids.size();
    std::vector<size_t> nextUse(ids.size());
    std::unordered_map<uint64_t, size_t> seen;
    for (size_t i = ids.size(); i-- > 0;) {
        auto it = seen.find(ids[i]);
        nextUse[i] = it == seen.end() ? never : it->second;
        seen[ids[i]] = i;
    }
    std::set<std::pair<size_t, uint64_t>> byNext; // (next use, id), farthest last
    std::unordered_map<uint64_t, size_t> nextOf;
    long hits = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t k = ids[i];
        auto it = nextOf.find(k);
        if (it != nextOf.end()) {
            ++hits;
            byNext.erase({it->second, k});
        } else if (nextOf.size() == c) {
            auto farthest = std::prev(byNext.end());
            nextOf.erase(farthest->second);
            byNext.erase(farthest);
        }
        nextOf[k] = nextUse[i];
        byNext.insert({nextUse[i], k});
    }
    return hits;
}

} // namespace

int main() {
    Lengths lengths;
    Zorv::init(&lengths, LogWriter::ERROR, 0, "");
    SqliteDatabase db(":memory:");
    std::unique_ptr<Connection> conn(db.getConnection("replay"));
    for (const std::string& s : ScriptsGenerator::getDbCreateScript(conn->getDriver())) conn->sqlNonQuery(s);
    const size_t n = 200000;
    const uint64_t c = 1000;
    std::printf("trace       requests     ARC hits  ratio  LruCacheST  ratio  offline LRU  ratio   Belady hits  ratio\n");
    int status = 0;
    for (const zorvtest::NamedTrace& t : zorvtest::allTraces(n, c, 1)) {
        const long arc = replayHits<ArcCacheST<ArcCacheMap>>(*conn, t.ids, static_cast<long>(c));
        const long lruCache = replayHits<LruCacheST<LruCacheMap>>(*conn, t.ids, static_cast<long>(c));
        const long lru = lruHits(t.ids, c);
        const long opt = beladyHits(t.ids, c);
        std::printf("%-10s %9zu %12ld  %.3f %11ld  %.3f %12ld  %.3f %12ld  %.3f\n", t.name.c_str(), t.ids.size(),
                    arc, double(arc) / n, lruCache, double(lruCache) / n, lru, double(lru) / n, opt,
                    double(opt) / n);
        if (lruCache != lru) {
            std::fprintf(stderr, "LruCacheST disagrees with the offline LRU on %s\n", t.name.c_str());
            status = 1;
        }
    }
    return status;
}
