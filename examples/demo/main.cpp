// The zorv demo: a small shop stored in an embedded SQLite file.
//
//   demo [--db PATH]
//
// Starts the library, creates the schema, and walks through the life of a
// few objects on two cached connections: create and commit, load on the
// other connection (a VIP comes back as its real class, an order's customer
// pointer resolves), update (the serial id changes), roll back an uncommitted
// change, query with bound values, delete, and shut down. Prints a transcript; exits non-zero on any
// mismatch.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shop.h"
#include "zorv/cache/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metadataInitializer.h"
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

std::string defaultPath() { return (std::filesystem::temp_directory_path() / "zorv-demo.db").string(); }

} // namespace

int main(int argc, char** argv) {
    std::string path = defaultPath();
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--db" && i + 1 < argc) {
            path = argv[++i];
            chosen = true;
        } else {
            std::fprintf(stderr, "usage: %s [--db PATH]\n", argv[0]);
            return 2;
        }
    }
    if (!chosen)
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

    try {
        step("Start the library and create the schema in " + path);
        ShopMetadata metadata;
        Zorv::init(&metadata, LogWriter::WARNING | LogWriter::ERROR, 0, "");
        auto* sqlite = new SqliteDatabase(path);
        {
            std::unique_ptr<Connection> schema(sqlite->getConnection("schema"));
            runScript(*schema, ScriptsGenerator::getDbDropScript(sqlite->getDriver()));
            const auto create = ScriptsGenerator::getDbCreateScript(sqlite->getDriver());
            runScript(*schema, create);
            std::printf("  %zu schema statements run\n", create.size());
        }

        step("Open two cached connections over a void-cache prototype");
        CachedDatabase db(sqlite, new VoidCache());
        std::unique_ptr<CachedConnection> alice(db.getCachedConnection("alice"));
        std::unique_ptr<CachedConnection> bob(db.getCachedConnection("bob"));
        alice->setAutoCommit(false);
        bob->setAutoCommit(false);
        expectTrue("each connection has a cache of its own", &alice->getCache() != &bob->getCache());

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
        DbPtr<Product> teapot(new Product);
        {
            CachePtr<Product> p = teapot.bePersistent(alice.get());
            p->code = std::string("P-1");
            p->title = std::string("Teapot");
            p->price = 25.0;
        }
        // A key-identified object takes its key when it becomes persistent.
        DbPtr<Product> cup(new Product);
        cup.write()->code = std::string("P-2");
        cup.write()->title = std::string("Cup");
        cup.write()->price = 4.5;
        cup.bePersistent(alice.get());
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
            expectEqual("customers in Bergen: " + std::to_string(found.size()), found,
                        std::vector<std::string>{"Ann"});
            Result<Customer> everyone(bob.get(), SimpleQuery("", "$shop::Customer.name$"), true);
            everyone.open();
            std::string classes;
            for (int i = 0; i < everyone.size(); ++i)
                classes += (i ? ", " : "") + everyone.at(i).read()->className.get();
            everyone.close();
            expectEqual("all customers, by name: " + classes, classes,
                        std::string("shop::Customer, shop::VipCustomer"));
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

        step("Shut down");
        alice.reset();
        bob.reset();
    } catch (const std::exception& e) {
        std::printf("FAIL unexpected error: %s\n", e.what());
        ++mismatches;
    }
    Zorv::shutdown();
    std::printf("\n%s\n", mismatches == 0 ? "demo finished: all checks passed" : "demo finished with mismatches");
    return mismatches == 0 ? 0 : 1;
}
