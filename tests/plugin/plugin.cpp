// A plugin that links the library, as an application's loadable module
// would: its host (pluginLoadTest.cpp) links none of the library and loads
// it with dlopen after it started, with a thread of its own already running.
// The library's thread variables of the initial-exec model (lock tokens,
// cache thread numbers and read holds) must then still load, and give every
// thread, also one started before the load, a variable of its own.
//
// Each function answers 0, or 1 with what went wrong in `error`.
#include <cstdio>
#include <memory>
#include <string>

#include "zorvcommon/mutex.h"
#include "zorvsqlite/zorvSqlite.h"

namespace plug {

class Note : public zorv::OidObject {
public:
    zorv::EString text;
    zorv::ENumber<int> count;

private:
    ZORV_META_FRIEND(plug::Note)
    static void zorvInit(zorv::Type& type) { type.getAttribute("text")["db.type.length"].setIntValue(40); }
};

} // namespace plug

META_BLOCK1(plug::Note)
META_PARENT1(zorv::OidObject)
META_ATTR1(text, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(count, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(plug::Note)
META_ATTR2(plug::Note, text)
META_ATTR2(plug::Note, count)
META_BLOCK3(plug::Note, Note, plug)
META_INIT(plug::Note)
META_BLOCK4
META_REGISTER_TYPE(plug::Note)

namespace {

void refuseSelfWait() { throw std::runtime_error("self wait"); }

struct State {
    std::unique_ptr<zorv::CachedDatabase> db;
    std::unique_ptr<zorv::CachedConnection> conn;
    zorv::Mutex shared{false, refuseSelfWait};
};
State* state = nullptr;

int fail(char* error, size_t size, const std::string& what) {
    std::snprintf(error, size, "%s", what.c_str());
    return 1;
}

} // namespace

// Starts the library on an SQLite database in memory, with an ARC cache for
// every class (its holds use the thread variables).
extern "C" __attribute__((visibility("default"))) int zorvPluginStart(char* error, size_t size) {
    try {
        zorv::Zorv::init(zorv::LogWriter::ERROR, 0, "");
        state = new State;
        auto* sqlite = new zorv::SqliteDatabase(":memory:");
        {
            std::unique_ptr<zorv::Connection> schema(sqlite->getConnection("schema"));
            for (const std::string& s : zorv::ScriptsGenerator::getDbCreateIfMissingScript(sqlite->getDriver()))
                schema->sqlNonQuery(s);
        }
        state->db.reset(new zorv::CachedDatabase(
            sqlite, new zorv::ArcCache<zorv::ArcCacheMap>(zorv::cacheValueMin, 1000, zorv::Strategy::lazy)));
        state->conn.reset(state->db->getCachedConnection("plugin"));
        return 0;
    } catch (const std::exception& e) {
        return fail(error, size, std::string("start: ") + e.what());
    }
}

// On the calling thread: an owner-checked lock knows this thread as its
// holder (and refuses its second lock), and objects are stored, read and
// changed through the cache. `round` tells the calls apart.
extern "C" __attribute__((visibility("default"))) int zorvPluginWork(int round, char* error, size_t size) {
    try {
        zorv::Mutex own(false, refuseSelfWait);
        own.lock();
        if (!own.heldByCallingThread()) return fail(error, size, "a lock taken is not held by its thread");
        bool refused = false;
        try {
            own.lock();
        } catch (const std::runtime_error&) {
            refused = true;
        }
        own.unlock();
        if (!refused) return fail(error, size, "a thread's second lock was not refused");
        if (own.heldByCallingThread()) return fail(error, size, "a lock given back is still held");

        zorv::CachedConnection* c = state->conn.get();
        zorv::DbPtr<plug::Note> note(new plug::Note);
        {
            zorv::CachePtr<plug::Note> p = note.bePersistent(c);
            p->text = "round " + std::to_string(round);
            p->count = round;
        }
        c->commit();
        zorv::DbPtr<plug::Note> again(c, note.getPersId().getOid());
        {
            zorv::CachePtr<plug::Note> p = again.write();
            p->count = p->count.get() + 1;
        }
        c->commit();
        if (again.read()->count.get() != round + 1 || again.read()->text.get() != "round " + std::to_string(round))
            return fail(error, size, "the note read back differs");
        return 0;
    } catch (const std::exception& e) {
        return fail(error, size, std::string("work: ") + e.what());
    }
}

// The shared owner-checked lock: taken, asked about, given back, each on
// the calling thread.
extern "C" __attribute__((visibility("default"))) void zorvPluginLockShared() { state->shared.lock(); }
extern "C" __attribute__((visibility("default"))) int zorvPluginSharedHeldHere() {
    return state->shared.heldByCallingThread() ? 1 : 0;
}
extern "C" __attribute__((visibility("default"))) void zorvPluginUnlockShared() { state->shared.unlock(); }

extern "C" __attribute__((visibility("default"))) void zorvPluginStop() {
    if (state != nullptr) {
        state->conn.reset();
        state->db.reset();
        delete state;
        state = nullptr;
    }
    zorv::Zorv::shutdown();
}
