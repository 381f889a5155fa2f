// app/keeper.cpp: people kept between uses in an ARC cache, every other class
// in an LRU cache, all within the limits of a cache keeper.
#include <iostream>
#include <memory>

#include "person.h"

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "people.db";
    zorv::Zorv::init(zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    int exitCode = 0;
    try {
        auto* sqlite = new zorv::SqliteDatabase(path);
        {
            std::unique_ptr<zorv::Connection> schema(sqlite->getConnection("schema"));
            for (const std::string& statement : zorv::ScriptsGenerator::getDbCreateIfMissingScript(sqlite->getDriver()))
                schema->sqlNonQuery(statement);
        }
        // [keeper]
        zorv::CachedDatabase db(sqlite, new zorv::ComposedCache());
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("main"));
        conn->setAutoCommit(false);
        // Evicts what was unused for a minute (the minimum value, in
        // microseconds of age), above a total cost of 10000 (soft), and at
        // once above 20000 (hard); false: one object costs one, not its bytes.
        zorv::CacheKeeper keeper(-60000000, 10000, 20000, false);
        const zorv::Type& person = zorv::TypeDesc<app::Person>::getType();
        keeper.setCache(*conn, new zorv::LruCache<zorv::LruCacheHashMap>(zorv::cacheValueMin, 10000,
                                                                          zorv::Strategy::lazy)); // all other types
        keeper.setCache(*conn, person,
                        new zorv::ArcCache<zorv::ArcCacheMap>(zorv::cacheValueMin, 10000, zorv::Strategy::lazy));
        keeper.setStrategy(*conn, person, zorv::Strategy::eager); // written at once, read afresh
        keeper.runMaintainer(); // keeps the limits from a thread of its own
        // [keeper]

        zorv::DbPtr<app::Person> ann(new app::Person);
        {
            zorv::CachePtr<app::Person> p = ann.bePersistent(conn.get());
            p->name = std::string("Ann");
            p->age = 34;
        }
        conn->commit();
        zorv::DbPtr<app::Person> again(conn.get(), ann.getPersId().getOid()); // from the ARC cache
        std::cout << again.read()->name.get() << " is " << again.read()->age.get() << ", kept by the keeper\n";
        conn->commit();
    } catch (const zorv::ZorvException& e) {
        std::cerr << "error: " << e.what() << "\n";
        exitCode = 1;
    }
    zorv::Zorv::shutdown();
    return exitCode;
}
