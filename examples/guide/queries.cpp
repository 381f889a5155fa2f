// queries.cpp: queries and results; a query by a pointer attribute.
//   guide_queries [DATABASE]
#include <vector>

#include "database.h"
#include "library.h"

using namespace lib;

int main(int argc, char** argv) {
    LibraryMetadata metadata;
    zorv::Zorv::init(&metadata, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    try {
        zorv::Database* store = guide::openDatabase(argc > 1 ? argv[1] : ":memory:");
        guide::createSchema(*store);
        zorv::CachedDatabase db(store, new zorv::VoidCache());
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("main"));
        conn->setAutoCommit(false);
        std::vector<zorv::DbPtr<Book>> books;
        for (const char* title : {"Emma", "Dracula", "Ulysses"}) {
            books.emplace_back(title[0] == 'D' ? new Ebook : new Book);
            books.back().bePersistent(conn.get())->title = std::string(title);
        }
        for (int days : {7, 14}) {
            zorv::DbPtr<Loan> loan(new Loan);
            zorv::CachePtr<Loan> l = loan.bePersistent(conn.get());
            l->book = books[1]; // both loans are of Dracula
            l->memberCode = std::string("M-1");
            l->days = days;
        }
        conn->commit();

        // A condition and an order; values only at '?' placeholders.
        zorv::SimpleQuery byTitle("$lib::Book.title$ <> ?", "$lib::Book.title$");
        byTitle.addParam("Ulysses");
        zorv::Result<Book> rows(conn.get(), byTitle);
        std::string titles;
        for (bool row = rows.open(); row; row = rows.fetchNext())
            titles += rows.current().read()->title.get() + ";"; // a Book or an Ebook
        rows.close();
        guide::check(titles == "Dracula;Emma;", "books but Ulysses, by title: " + titles);

        // Over a subclass: its objects only.
        zorv::Result<Ebook> ebooks(conn.get(), zorv::SimpleQuery(), true); // true: read all keys at once
        ebooks.open();
        guide::check(ebooks.size() == 1 && ebooks.at(0).read()->title.get() == "Dracula", "one Ebook");
        ebooks.close();

        // By a pointer attribute: it is stored as the target's object id.
        zorv::SimpleQuery ofDracula("$lib::Loan.book$ = ? AND $lib::Loan.days$ > ?");
        ofDracula.addParam(books[1].getPersId().getOid()).addParam(10);
        zorv::Result<Loan> loans(conn.get(), ofDracula, true);
        loans.open();
        guide::check(loans.size() == 1 && loans.at(0).read()->days.get() == 14, "one long loan of Dracula");
        guide::check(loans.at(0).read()->book.read()->title.get() == "Dracula", "the loan's book resolves");
        loans.close();
        conn->commit();
    } catch (const zorv::ZorvException& e) {
        guide::check(false, std::string("unexpected error: ") + e.what());
    }
    zorv::Zorv::shutdown();
    return guide::mismatches == 0 ? 0 : 1;
}
