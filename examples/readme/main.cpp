// app/main.cpp: store, load and query people in a SQLite file.
#include <cstdio>
#include <iostream>
#include <memory>

#include "person.h"

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "people.db";
    zorv::Zorv::init(zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    int exitCode = 0;
    try {
        auto* sqlite = new zorv::SqliteDatabase(path); // or ":memory:"
        {   // Makes only what is missing of the schema: safe on every start.
            std::unique_ptr<zorv::Connection> schema(sqlite->getConnection("schema"));
            for (const std::string& statement : zorv::ScriptsGenerator::getDbCreateIfMissingScript(sqlite->getDriver()))
                schema->sqlNonQuery(statement);
        }
        zorv::CachedDatabase db(sqlite, new zorv::VoidCache()); // takes both over
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("main"));
        conn->setAutoCommit(false);

        zorv::DbPtr<app::Person> ann(new app::Person);
        {
            zorv::CachePtr<app::Person> p = ann.bePersistent(conn.get()); // locked for writing
            p->name = std::string("Ann");
            p->age = 34;
        } // written when the lock is given back
        conn->commit();

        zorv::DbPtr<app::Person> again(conn.get(), ann.getPersId().getOid()); // loads the stored class
        std::cout << again.read()->name.get() << " is " << again.read()->age.get() << "\n";

        zorv::SimpleQuery q("$app::Person.age$ > ? AND $app::Person.name$ <> ?", "$app::Person.name$");
        q.addParam(30).addParam("Bob");
        zorv::Result<app::Person> rows(conn.get(), q);
        for (bool row = rows.open(); row; row = rows.fetchNext())
            std::cout << rows.current().read()->name.get() << "\n"; // loads through the cache
        rows.close();
        conn->commit();
    } catch (const zorv::ZorvException& e) {
        std::cerr << "error: " << e.what() << "\n";
        exitCode = 1;
    }
    zorv::Zorv::shutdown();
    return exitCode;
}
