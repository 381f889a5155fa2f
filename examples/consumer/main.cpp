// A program built against an installed zorv (see CMakeLists.txt, or with
// pkg-config: c++ -std=c++17 main.cpp $(pkg-config --cflags --libs zorv-sqlite)).
// Stores a note in a database in memory, reads it back, and says so.
// Built with the PostgreSQL driver (CONSUMER_WITH_PG, as CMakeLists.txt does
// when the installed zorv has zorv::pg; with pkg-config, zorv-pg as well),
// it also connects to the server that the environment's ZORV_PG (a libpq
// connection string) names, if any.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "zorvsqlite/zorvSqlite.h"
#ifdef CONSUMER_WITH_PG
#include "zorvpg/zorvPg.h"
#endif

namespace notes {

class Note : public zorv::OidObject {
public:
    zorv::EString text;
};

} // namespace notes

META_BLOCK1(notes::Note)
META_PARENT1(zorv::OidObject)
META_ATTR1(text, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(notes::Note)
META_ATTR2(notes::Note, text)
META_BLOCK3(notes::Note, Note, notes)
META_BLOCK4
META_REGISTER_TYPE(notes::Note)

namespace {

class NotesMetadata : public zorv::MetadataInitializer {
public:
    void initialize() override {
        zorv::TypeDesc<notes::Note>::getType().getAttribute("text")["db.type.length"].setIntValue(200);
    }
};

#ifdef CONSUMER_WITH_PG
// Connects and runs a statement; says where, never with the connection
// string itself (it may hold a password).
bool reachServer(const char* conninfo) {
    zorv::PgDatabase server(conninfo);
    std::unique_ptr<zorv::Connection> conn(server.getConnection("consumer"));
    conn->sqlNonQuery("SELECT 1");
    std::cout << "consumer: reached " << server.describe() << "\n";
    return true;
}
#endif

} // namespace

int main() {
    NotesMetadata metadata;
    zorv::Zorv::init(&metadata, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    int exitCode = 1;
    try {
        auto* sqlite = new zorv::SqliteDatabase(":memory:");
        {
            std::unique_ptr<zorv::Connection> schema(sqlite->getConnection("schema"));
            for (const std::string& s : zorv::ScriptsGenerator::getDbCreateScript(sqlite->getDriver()))
                schema->sqlNonQuery(s);
        }
        zorv::CachedDatabase db(sqlite, new zorv::VoidCache());
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("notes"));
        zorv::DbPtr<notes::Note> note(new notes::Note);
        note.bePersistent(conn.get())->text = std::string("built against the installed zorv");
        zorv::DbPtr<notes::Note> again(conn.get(), note.getPersId().getOid());
        std::cout << "consumer: " << again.read()->text.get() << "\n";
        exitCode = again.read()->text.get() == "built against the installed zorv" ? 0 : 1;
#ifdef CONSUMER_WITH_PG
        const char* conninfo = std::getenv("ZORV_PG");
        if (conninfo != nullptr && *conninfo != '\0' && !reachServer(conninfo)) exitCode = 1;
#endif
    } catch (const zorv::ZorvException& e) {
        std::cerr << "consumer: " << e.what() << "\n";
    }
    zorv::Zorv::shutdown();
    return exitCode;
}
