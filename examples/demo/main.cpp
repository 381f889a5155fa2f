// The zorv demo: a small shop stored in an embedded SQLite file, or on a
// PostgreSQL server.
//
//   demo [--db PATH | --pg CONNINFO]
//
// Starts the library, makes whatever part of the schema is missing, and
// walks through the life of a few objects on two cached connections: create
// and commit, load on the other connection (a VIP comes back as its real
// class, an order's customer pointer resolves), update (the serial id
// changes), roll back an uncommitted change, query with bound values, delete;
// then two worker threads, each on a connection of its own whose products a
// cache keeper keeps in an LRU cache, make, read and delete products of their
// own while the keeper's maintainer thread keeps both caches within its
// limits; and shut down. Prints a transcript; exits non-zero on any mismatch.
//
// Without --db the demo works in a fresh file of its own in the temporary
// directory and removes it at the end. With --db PATH it keeps its objects in
// PATH: it creates only what is missing, never drops or deletes anything it
// did not make in this run, and reports what earlier runs left there.
// With --pg CONNINFO (a libpq connection string: "host=... dbname=...
// user=...", the password best left to PGPASSWORD or ~/.pgpass) it does the
// same in that database on the server (in the schema its search_path
// names); it tells the host and database name only, never the string.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "shop.h"
#include "zorv/cache/composition/cacheKeeper.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvpg/pgDatabase.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using shop::Customer;
using shop::Order;
using shop::Product;
using shop::VipCustomer;

namespace {

int mismatches = 0;

void step(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }

template <class A, class B>
void expectEqual(const std::string& what, const A& actual, const B& expected) {
    const bool ok = actual == expected;
    if (!ok) ++mismatches;
    std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
}

void expectTrue(const std::string& what, bool ok) { expectEqual(what, ok, true); }

class ShopMetadata : public MetadataInitializer {
public:
    void initialize() override { shop::describeMetadata(); }
};

void runScript(Connection& conn, const std::vector<std::string>& script) {
    for (const std::string& statement : script) conn.sqlNonQuery(statement);
}

// A fresh, empty file of this run's own (mkstemp: a unique name, created
// exclusively, readable by this user only), removed with SQLite's side files
// when the demo ends.
class ScratchDatabase {
public:
    ScratchDatabase() {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zorv-demo-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("cannot create a database file in " + pattern);
        close(fd);
        path = name.data();
    }
    ~ScratchDatabase() {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    const std::string& getPath() const { return path; }

private:
    std::string path;
};

template <class T> int countOf(CachedConnection& conn) {
    Result<T> all(&conn, SimpleQuery(), true);
    all.open();
    const int n = all.size();
    all.close();
    return n;
}

void reportContents(CachedConnection& conn, const std::string& when) {
    std::printf("  %s: %d customers, %d products, %d orders\n", when.c_str(), countOf<Customer>(conn),
                countOf<Product>(conn), countOf<Order>(conn));
}

// The product stored under `code`, made now only when no earlier run left it.
DbPtr<Product> productWithCode(CachedConnection& conn, const std::string& code, const std::string& title,
                               double price) {
    Result<Product> found(&conn, SimpleQuery("$shop::Product.code$ = ?").addParam(code));
    if (found.open()) {
        DbPtr<Product> earlier = found.current();
        found.close();
        std::printf("  product %s is there from an earlier run\n", code.c_str());
        return earlier;
    }
    found.close();
    DbPtr<Product> made(new Product);
    {
        CachePtr<Product> p = made.write();
        p->code = code;
        p->title = title;
        p->price = price;
    }
    // A key-identified object takes its key when it becomes persistent.
    made.bePersistent(&conn);
    return made;
}

// What one worker thread did on its connection.
struct WorkerReport {
    std::string name;
    int made = 0;
    int reads = 0;
    int wrongReads = 0;
    int deleted = 0;
    long highestTotal = 0; // the keeper's total cost, looked at after each round
    std::string error;     // what stopped it, if anything did
};

const int workerProducts = 20;
const int workerRounds = 50;

// A worker's products: the connection's name, a number, and a price equal to
// the number.
std::string workerCode(const std::string& name, int i) { return name + "-" + std::to_string(i); }

KeyValues productKey(const std::string& code) {
    KeyValues key;
    key.add("code", code);
    return key;
}

// Makes products of its own (each written when made: immediate updating),
// reads them and the shop's two products round after round, then deletes
// its own. Runs on its own thread and its own connection (auto-commit on).
void work(CachedConnection& conn, const CacheKeeper& keeper, WorkerReport& report) {
    try {
        for (int i = 1; i <= workerProducts; ++i) {
            DbPtr<Product> made(new Product);
            {
                CachePtr<Product> p = made.write();
                p->code = workerCode(report.name, i);
                p->title = std::string("Sample");
                p->price = i;
            }
            made.bePersistent(&conn);
            ++report.made;
        }
        const std::pair<const char*, double> shared[] = {{"P-1", 25.0}, {"P-2", 4.5}};
        for (int round = 0; round < workerRounds; ++round) {
            for (const auto& s : shared) {
                if (DbPtr<Product>(&conn, productKey(s.first)).read()->price.get() != s.second) ++report.wrongReads;
                ++report.reads;
            }
            for (int i = 1; i <= workerProducts; ++i) {
                const DbPtr<Product> p(&conn, productKey(workerCode(report.name, i)));
                if (p.read()->price.get() != i) ++report.wrongReads;
                ++report.reads;
            }
            report.highestTotal = std::max(report.highestTotal, keeper.getTotalCost());
        }
        for (int i = 1; i <= workerProducts; ++i) {
            DbPtr<Product>(&conn, productKey(workerCode(report.name, i))).dbDelete();
            ++report.deleted;
        }
    } catch (const std::exception& e) {
        report.error = e.what();
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string chosenPath, conninfo;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--db" || arg == "--pg") && i + 1 < argc && argv[i + 1][0] != '\0' && chosenPath.empty() &&
            conninfo.empty()) {
            (arg == "--db" ? chosenPath : conninfo) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--db PATH | --pg CONNINFO]\n", argv[0]);
            return 2;
        }
    }

    std::unique_ptr<ScratchDatabase> scratch;
    try {
        ShopMetadata metadata;
        Zorv::init(&metadata, LogWriter::WARNING | LogWriter::ERROR, 0, "");
        Database* store = nullptr; // owned by the cached database below
        std::string path;          // where the objects are kept, as the transcript may tell
        if (!conninfo.empty()) {
            auto* server = new PgDatabase(conninfo);
            store = server;
            path = server->describe();
        } else {
            if (chosenPath.empty()) scratch = std::make_unique<ScratchDatabase>();
            path = scratch ? scratch->getPath() : chosenPath;
            store = new SqliteDatabase(path);
        }
        step("Start the library and make what is missing of the schema in " + path);
        {
            std::unique_ptr<Connection> schema(store->getConnection("schema"));
            const auto create = ScriptsGenerator::getDbCreateIfMissingScript(store->getDriver());
            runScript(*schema, create);
            std::printf("  %zu schema statements run (each makes only what is missing)\n", create.size());
        }

        step("Open two cached connections: customers in an ARC cache, the rest in a void cache");
        // Each connection gets a clone of this composed cache: its own ARC
        // cache for customers (kept between uses, written back on commit)
        // and its own void cache for every other type.
        auto* caches = new SimpleCacheSelector();
        caches->setCache(TypeDesc<Customer>::getType(), new ArcCache<ArcCacheHashMap>(cacheValueMin, 1000, Strategy::lazy),
                         true);
        caches->setCache(new FakeExtendedCache(new VoidCache(), true), true);
        // Changes are written back on commit; a customer is read again from
        // the database each time it is taken up, so the other connection's
        // committed changes are seen.
        const Strategy readAgain(true, false, USDeferred, RSDatabase, nullptr, nullptr, &Strategy::constCost);
        CachedDatabase db(store, new ComposedCache(caches, new StrategySelector(readAgain)));
        std::unique_ptr<CachedConnection> alice(db.getCachedConnection("alice"));
        std::unique_ptr<CachedConnection> bob(db.getCachedConnection("bob"));
        alice->setAutoCommit(false);
        bob->setAutoCommit(false);
        expectTrue("each connection has a cache of its own", &alice->getCache() != &bob->getCache());
        reportContents(*alice, "left by earlier runs");
        const int customersBefore = countOf<Customer>(*alice);
        int inBergenBefore = 0;
        {
            Result<Customer> inBergen(alice.get(), SimpleQuery("$shop::Customer.city$ = ?").addParam("Bergen"), true);
            inBergen.open();
            inBergenBefore = inBergen.size();
            inBergen.close();
        }
        alice->commit();

        step("Create customers, a product and an order on alice, then commit");
        DbPtr<Customer> ann(new Customer);
        {
            CachePtr<Customer> c = ann.bePersistent(alice.get());
            c->name = std::string("Ann");
            c->city = std::string("Oslo");
        }
        DbPtr<Customer> vip(new VipCustomer);
        {
            CachePtr<Customer> c = vip.bePersistent(alice.get());
            auto& v = dynamic_cast<VipCustomer&>(*c);
            v.name = std::string("Bob");
            v.city = std::string("Lyon");
            v.discount = 0.1;
        }
        DbPtr<Product> teapot = productWithCode(*alice, "P-1", "Teapot", 25.0);
        DbPtr<Product> cup = productWithCode(*alice, "P-2", "Cup", 4.5);
        DbPtr<Order> order(new Order);
        {
            CachePtr<Order> o = order.bePersistent(alice.get());
            o->customer = vip;
            o->productCode = std::string("P-1");
            o->quantity = 2;
            o->total = 45.0;
        }
        alice->commit();
        const OidType annId = ann.getPersId().getOid(), vipId = vip.getPersId().getOid(),
                      orderId = order.getPersId().getOid();
        std::printf("  Ann oid=%s, Bob oid=%s, order oid=%s\n", annId.toString().c_str(), vipId.toString().c_str(),
                    orderId.toString().c_str());

        step("Load them on bob");
        DbPtr<Customer> bobsVip(bob.get(), vipId);
        {
            CachePtr<const Customer> c = bobsVip.read();
            const auto* v = dynamic_cast<const VipCustomer*>(c.get());
            expectTrue("the VIP comes back as " + c->className.get(), v != nullptr);
            expectEqual("its discount is 0.1", v != nullptr ? v->discount.get() : 0.0, 0.1);
        }
        DbPtr<Order> bobsOrder(bob.get(), orderId);
        {
            CachePtr<const Order> o = bobsOrder.read();
            CachePtr<const Customer> c = o->customer.read();
            expectEqual("the order's customer pointer resolves to " + c->name.get(), c->name.get(),
                        std::string("Bob"));
            expectEqual("the order holds 2 items", o->quantity.get(), 2);
        }
        KeyValues teapotKey;
        teapotKey.add("code", "P-1");
        DbPtr<Product> bobsTeapot(bob.get(), teapotKey);
        expectEqual("the product found by its key is the Teapot", bobsTeapot.read()->title.get(),
                    std::string("Teapot"));
        bob->commit();

        step("Update Ann on alice: her serial id changes");
        DbPtr<Customer> alicesAnn(alice.get(), annId);
        const unsigned long serialBefore = alicesAnn.read()->serialId.get();
        alicesAnn.write()->city = std::string("Bergen");
        alice->commit();
        DbPtr<Customer> bobsAnn(bob.get(), annId);
        {
            CachePtr<const Customer> c = bobsAnn.read();
            expectEqual("bob sees Ann in " + c->city.get(), c->city.get(), std::string("Bergen"));
            expectTrue("serial id " + std::to_string(serialBefore) + " -> " + c->serialId.toString(),
                       c->serialId.get() != serialBefore);
        }
        bob->commit();

        step("Roll back an uncommitted change on bob");
        bobsAnn.write()->city = std::string("Paris");
        bob->rollback();
        expectEqual("Ann is still in " + bobsAnn.read()->city.get(), bobsAnn.read()->city.get(),
                    std::string("Bergen"));
        bob->commit();

        step("Query: customers by city, and every customer as its real class");
        {
            Result<Customer> inBergen(bob.get(), SimpleQuery("$shop::Customer.city$ = ?").addParam("Bergen"));
            std::vector<std::string> found;
            for (bool row = inBergen.open(); row; row = inBergen.fetchNext())
                found.push_back(inBergen.current().read()->name.get());
            inBergen.close();
            expectEqual("customers in Bergen: " + std::to_string(inBergenBefore) + " from earlier runs and Ann",
                        static_cast<int>(found.size()), inBergenBefore + 1);
            expectTrue("every one of them is Ann",
                       std::count(found.begin(), found.end(), std::string("Ann")) == static_cast<long>(found.size()));
            Result<Customer> everyone(bob.get(), SimpleQuery("", "$shop::Customer.name$"), true);
            everyone.open();
            std::string classes;
            bool bobIsVip = true;
            for (int i = 0; i < everyone.size(); ++i) {
                CachePtr<const Customer> c = everyone.at(i).read();
                classes += (i ? ", " : "") + c->className.get();
                if (c->name.get() == "Bob") bobIsVip = bobIsVip && c->className.get() == "shop::VipCustomer";
            }
            expectEqual("all customers, by name: " + classes, everyone.size(), customersBefore + 2);
            expectTrue("every Bob comes back as a shop::VipCustomer", bobIsVip);
            everyone.close();
            Result<Product> cheap(bob.get(), SimpleQuery("$shop::Product.price$ < ?", "$shop::Product.price$")
                                                 .addParam(10.0));
            expectTrue("a product under 10 is found by its key", cheap.open() && cheap.current().read()->title.get() == "Cup");
            cheap.close();
        }
        bob->commit();

        step("Delete the order on alice");
        DbPtr<Order> alicesOrder(alice.get(), orderId);
        alicesOrder.dbDelete();
        alice->commit();
        try {
            bobsOrder.read();
            expectTrue("the order is gone", false);
        } catch (const ZorvException& e) {
            expectTrue(std::string("the order is gone: ") + e.what(), true);
        }
        bob->commit();

        step("Two worker threads on connections of their own: products in LRU caches under a cache keeper");
        {
            const int productsBefore = countOf<Product>(*bob);
            bob->commit();
            // One keeper for both connections: at most 16 objects held
            // between them (it evicts the least recently released above
            // that), and a reporting thread helps out above 32.
            const long keeperMaxCost = 16;
            CacheKeeper keeper(cacheValueMin, keeperMaxCost, 2 * keeperMaxCost, false);
            std::unique_ptr<CachedConnection> carol(db.getCachedConnection("carol"));
            std::unique_ptr<CachedConnection> dave(db.getCachedConnection("dave"));
            std::vector<LruCacheBase*> lru;
            for (CachedConnection* conn : {carol.get(), dave.get()}) {
                auto* products = new LruCache<LruCacheHashMap>(cacheValueMin, 1000, Strategy::lazy);
                keeper.setCache(*conn, TypeDesc<Product>::getType(), products);
                lru.push_back(products);
                keeper.setCache(*conn, new VoidCache());
                // Products are written as soon as they are made or changed,
                // and served from the cache while resident.
                keeper.setStrategy(*conn, TypeDesc<Product>::getType(), true, false, USImmed, RSCache);
                keeper.setStrategy(*conn, true, false, USImmed, RSDatabase);
            }
            expectTrue("the keeper's maintainer thread starts", keeper.runMaintainer());
            WorkerReport carols, daves;
            carols.name = "carol";
            daves.name = "dave";
            std::thread first(work, std::ref(*carol), std::cref(keeper), std::ref(carols));
            std::thread second(work, std::ref(*dave), std::cref(keeper), std::ref(daves));
            first.join();
            second.join();
            for (const WorkerReport* r : {&carols, &daves}) {
                std::printf("  %s: made %d products, read products %d times, deleted %d; the keeper's total "
                            "cost after its rounds reached %ld at most%s%s\n",
                            r->name.c_str(), r->made, r->reads, r->deleted, r->highestTotal,
                            r->error.empty() ? "" : "; stopped by: ", r->error.c_str());
                expectTrue(r->name + " did all its work",
                           r->error.empty() && r->made == workerProducts && r->deleted == workerProducts &&
                               r->reads == workerRounds * (workerProducts + 2));
                expectEqual(r->name + " read every price right", r->wrongReads, 0);
            }
            expectTrue("the keeper's maintainer thread stops", keeper.stopMaintainer());
            long resident = 0;
            for (LruCacheBase* cache : lru) {
                const LruCacheBase::Counters c = cache->counters();
                resident += c.activeCost + c.lockedCost;
            }
            std::printf("  keeper: maxCost %ld (evicts in the background), costLimit %ld (reporting threads help); "
                        "total cost now %ld; products resident: carol %ld, dave %ld\n",
                        keeperMaxCost, 2 * keeperMaxCost, keeper.getTotalCost(), lru[0]->counters().activeCnt,
                        lru[1]->counters().activeCnt);
            expectEqual("the keeper's total is what the two LRU caches hold", keeper.getTotalCost(), resident);
            keeper.releaseConnection(*carol);
            keeper.releaseConnection(*dave);
            expectEqual("the workers left no product behind", countOf<Product>(*bob), productsBefore);
            bob->commit();
        }

        step("Shut down");
        reportContents(*bob, "left in " + path);
        bob->commit();
        alice.reset();
        bob.reset();
    } catch (const std::exception& e) {
        std::printf("FAIL unexpected error: %s\n", e.what());
        ++mismatches;
    }
    Zorv::shutdown();
    scratch.reset();
    std::printf("\n%s\n", mismatches == 0 ? "demo finished: all checks passed" : "demo finished with mismatches");
    return mismatches == 0 ? 0 : 1;
}
