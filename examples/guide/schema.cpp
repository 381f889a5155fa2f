// schema.cpp: a class gains an attribute; the column is added by hand.
//   guide_schema 1 DATABASE   version 1 of the application: Book has no isbn
//   guide_schema 2 DATABASE   version 2 on the same database: adds it
#include <string>

#include "database.h"
#include "library.h"

using namespace lib;

namespace {
// Version 1 did not store Book.isbn.
class Version1 : public LibraryMetadata {
    void initialize() override {
        LibraryMetadata::initialize();
        zorv::TypeDesc<Book>::getType().getAttribute("isbn").setFeature("db.transient");
    }
};

zorv::DbPtr<Book> storeBook(zorv::CachedConnection& conn, const std::string& title, const std::string& isbn) {
    zorv::DbPtr<Book> book(new Book);
    zorv::CachePtr<Book> b = book.bePersistent(conn);
    b->title = title;
    b->isbn = isbn;
    b.release(); // a void cache writes now: a failure is thrown here
    return book;
}

// Version 2's migration, run once before the create-if-missing script: the
// new column in the table of the class that declares it, and the views that
// list that table's columns dropped (the single-class views of Book and its
// subclasses, and the polymorphic views over them: of the class, its
// subclasses and its ancestors). The script then makes them again, with the
// column.
void addIsbn(zorv::Database& db) {
    std::unique_ptr<zorv::Connection> conn(db.getConnection("migration"));
    conn->sqlNonQuery("ALTER TABLE \"Book\" ADD COLUMN \"isbn\" VARCHAR(20)");
    for (const char* view : {"OidObject_PV", "Book_PV", "Ebook_PV", "Book_SV", "Ebook_SV"})
        conn->sqlNonQuery(std::string("DROP VIEW IF EXISTS \"") + view + "\"");
}
} // namespace

int main(int argc, char** argv) {
    const bool version1 = argc > 1 && std::string(argv[1]) == "1";
    Version1 oldMetadata;
    LibraryMetadata newMetadata;
    zorv::Zorv::init(version1 ? &oldMetadata : &newMetadata, zorv::LogWriter::ERROR, 0, "");
    try {
        zorv::Database* store = guide::openDatabase(argc > 2 ? argv[2] : ":memory:", version1);
        zorv::CachedDatabase db(store, new zorv::VoidCache());
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("main"));
        conn->setAutoCommit(false);
        if (version1) {
            guide::createSchema(*store);
            storeBook(*conn, "Emma", "");
            conn->commit();
        } else {
            try { // without the migration
                guide::createSchema(*store); // PostgreSQL fails here: "column t0.isbn does not exist"
                storeBook(*conn, "Dracula", "978-0-14-143984-6"); // SQLite: "table Book has no column named isbn"
                guide::check(false, "the old table is refused");
            } catch (const zorv::ZorvException& e) {
                guide::check(true, std::string("the old table is refused: ") + e.what());
                conn->rollback();
            }
            addIsbn(*store);
            guide::createSchema(*store);
            storeBook(*conn, "Dracula", "978-0-14-143984-6");
            conn->commit();
            zorv::Result<Book> rows(conn.get(), zorv::SimpleQuery("", "$lib::Book.title$"), true);
            rows.open();
            guide::check(rows.size() == 2 && rows.at(0).read()->isbn.get() == "978-0-14-143984-6" &&
                             rows.at(1).read()->isbn.get().empty(),
                         "Dracula has its isbn, Emma (stored by version 1) an empty one");
            rows.close();
            conn->commit();
        }
    } catch (const zorv::ZorvException& e) {
        guide::check(false, std::string("unexpected error: ") + e.what());
    }
    zorv::Zorv::shutdown();
    return guide::mismatches == 0 ? 0 : 1;
}
