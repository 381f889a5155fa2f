// objects.cpp: store, load, change and delete objects; keys, pointers and a
// subclass.   guide_objects [DATABASE]
#include "database.h"
#include "library.h"

using namespace lib;

int main(int argc, char** argv) {
    LibraryMetadata metadata;
    zorv::Zorv::init(&metadata, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    try {
        zorv::Database* store = guide::openDatabase(argc > 1 ? argv[1] : ":memory:");
        guide::createSchema(*store);
        zorv::CachedDatabase db(store, new zorv::VoidCache()); // takes both over
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("main"));
        conn->setAutoCommit(false);

        // Store: a new object becomes persistent through a connection.
        zorv::DbPtr<Author> tolkien(new Author);
        tolkien.bePersistent(conn.get())->name = std::string("J. R. R. Tolkien");
        zorv::DbPtr<Book> hobbit(new Ebook); // a Book pointer at an Ebook
        {
            zorv::CachePtr<Book> b = hobbit.bePersistent(conn.get()); // locked for writing
            b->title = std::string("The Hobbit");
            b->year = 1937;
            b->author = tolkien; // a pointer attribute
            dynamic_cast<Ebook&>(*b).megabytes = 1.5;
        } // written back (at the latest) on commit
        zorv::DbPtr<Member> ann(new Member);
        {
            zorv::CachePtr<Member> m = ann.write(); // not persistent yet: the pointer's own object
            m->code = std::string("M-1");           // the key: set it before bePersistent
            m->name = std::string("Ann");
        }
        ann.bePersistent(conn.get());
        conn->commit();
        const zorv::OidType hobbitId = hobbit.getPersId().getOid();

        // Load by object id: the object comes back as the class it was stored as.
        zorv::DbPtr<Book> book(conn.get(), hobbitId);
        {
            zorv::CachePtr<const Book> b = book.read(); // locked for reading
            guide::check(dynamic_cast<const Ebook*>(b.get()) != nullptr, "the book is an " + b->className.get());
            guide::check(b->author.read()->name.get() == "J. R. R. Tolkien", "its author pointer resolves");
        }
        // Load by key values: exactly the class's key attributes.
        zorv::KeyValues key;
        key.add("code", "M-1");
        zorv::DbPtr<Member> member(conn.get(), key);
        guide::check(member.read()->name.get() == "Ann", "the member is found by code");

        // Change: write() locks for writing; the change is stored on commit.
        member.write()->name = std::string("Ann Smith");
        const unsigned long serial = book.read()->serialId.get();
        book.write()->year = 1951;
        conn->commit();
        guide::check(book.read()->serialId.get() != serial, "an update renews the serial id");

        // Delete: from the database (and the cache) at the latest on commit.
        zorv::DbPtr<Book>(conn.get(), hobbitId).dbDelete();
        member.dbDelete();
        conn->commit();
        try {
            zorv::DbPtr<Book>(conn.get(), hobbitId).read();
            guide::check(false, "a deleted book is gone");
        } catch (const zorv::ZorvNotFoundException&) {
            guide::check(true, "a deleted book is gone");
        }
        conn->commit();
    } catch (const zorv::ZorvException& e) {
        guide::check(false, std::string("unexpected error: ") + e.what());
    }
    zorv::Zorv::shutdown();
    return guide::mismatches == 0 ? 0 : 1;
}
