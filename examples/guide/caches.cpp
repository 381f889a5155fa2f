// caches.cpp: per-type caches under a cache keeper, used by two threads.
//   guide_caches [DATABASE]
#include <thread>
#include <vector>

#include "database.h"
#include "library.h"

using namespace lib;

namespace {
// One thread's work on its own connection: read every book three times.
void reader(zorv::CachedConnection& conn, const std::vector<zorv::OidType>& ids, int& wrong) {
    for (int round = 0; round < 3; ++round)
        for (const zorv::OidType& id : ids)
            if (zorv::DbPtr<Book>(&conn, id).read()->title.get() != "Book " + id.toString()) ++wrong;
    conn.commit();
}
} // namespace

int main(int argc, char** argv) {
    LibraryMetadata metadata;
    zorv::Zorv::init(&metadata, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    try {
        zorv::Database* store = guide::openDatabase(argc > 1 ? argv[1] : ":memory:");
        guide::createSchema(*store);
        // A composed cache: each connection gets its own, which the keeper fills.
        zorv::CachedDatabase db(store, new zorv::ComposedCache());
        std::vector<std::unique_ptr<zorv::CachedConnection>> conns;
        for (const char* name : {"first", "second"}) {
            conns.emplace_back(db.getCachedConnection(name));
            conns.back()->setAutoCommit(false);
        }
        // Entries idle for over a minute go; above 40 objects in all the
        // maintainer evicts the worst; above 60 the thread that adds one does.
        zorv::CacheKeeper keeper(-60000000L, 40, 60, false); // false: every object costs 1
        std::vector<zorv::ArcCache<zorv::ArcCacheHashMap>*> bookCaches;
        for (auto& conn : conns) {
            // Each cache's own limits apply too: no minimum value, at most 1000.
            auto* books = new zorv::ArcCache<zorv::ArcCacheHashMap>(zorv::cacheValueMin, 1000, zorv::Strategy::lazy);
            // A cache serves the classes it is set for, exactly: not their subclasses.
            keeper.setCache(*conn, zorv::TypeDesc<Book>::getType(), books);
            keeper.setCache(*conn, zorv::TypeDesc<Ebook>::getType(), books); // the same cache
            bookCaches.push_back(books);
            keeper.setCache(*conn, zorv::TypeDesc<Member>::getType(),
                            new zorv::LruCache<zorv::LruCacheHashMap>(zorv::cacheValueMin, 1000, zorv::Strategy::lazy));
            keeper.setCache(*conn, new zorv::VoidCache()); // every other class
            // The keeper's strategies are the ones that count (lazy unless set):
            // members are written at once and read again on every use.
            keeper.setStrategy(*conn, zorv::TypeDesc<Member>::getType(), zorv::Strategy::eager);
        }
        keeper.runMaintainer();

        std::vector<zorv::OidType> ids;
        for (int i = 0; i < 30; ++i) {
            zorv::DbPtr<Book> book(i % 3 == 0 ? new Ebook : new Book);
            zorv::CachePtr<Book> b = book.bePersistent(conns[0].get());
            b->title = "Book " + b->oid.toString();
            ids.push_back(b->oid);
        }
        conns[0]->commit();
        guide::check(keeper.getTotalCost() == 30, "the keeper counts 30 books: " +
                                                      std::to_string(keeper.getTotalCost()));

        int wrong[2] = {0, 0};
        std::thread one(reader, std::ref(*conns[0]), std::cref(ids), std::ref(wrong[0]));
        std::thread two(reader, std::ref(*conns[1]), std::cref(ids), std::ref(wrong[1]));
        one.join();
        two.join();
        guide::check(wrong[0] + wrong[1] == 0, "both threads read every title right");
        keeper.stopMaintainer();
        // What the caches hold: the keeper's total is the sum of their costs.
        const long total = keeper.getTotalCost();
        long held = 0;
        for (auto* cache : bookCaches) held += cache->getTotalCost();
        guide::check(total == held && total > 0, "the keeper's total " + std::to_string(total) +
                                                     " is what the book caches hold: " + std::to_string(held));
        const auto arc = bookCaches[1]->counters(); // the ARC policy's own figures
        guide::check(arc.rActiveCnt + arc.fActiveCnt == bookCaches[1]->getTotalCost(), "one per idle book");
        conns[0]->rollback(); // a rollback empties the connection's caches
        guide::check(bookCaches[0]->getTotalCost() == 0, "nothing is left after a rollback");
    } catch (const zorv::ZorvException& e) {
        guide::check(false, std::string("unexpected error: ") + e.what());
    }
    zorv::Zorv::shutdown();
    return guide::mismatches == 0 ? 0 : 1;
}
