// A program built against an installed zorv (see CMakeLists.txt, or with
// pkg-config: c++ -std=c++17 main.cpp $(pkg-config --cflags --libs zorv)).
// Stores a note in a database in memory, reads it back, and says so.
#include <iostream>
#include <memory>

#include "zorvsqlite/zorvSqlite.h"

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
    } catch (const zorv::ZorvException& e) {
        std::cerr << "consumer: " << e.what() << "\n";
    }
    zorv::Zorv::shutdown();
    return exitCode;
}
