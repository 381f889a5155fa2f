// transactions.cpp: commit, rollback, savepoints and errors.
//   guide_transactions [DATABASE]
#include "database.h"
#include "library.h"

using namespace lib;

namespace {
zorv::DbPtr<Member> newMember(const std::string& code, const std::string& name) {
    zorv::DbPtr<Member> m(new Member);
    m.write()->code = code;
    m.write()->name = name;
    return m;
}
} // namespace

int main(int argc, char** argv) {
    LibraryMetadata metadata;
    zorv::Zorv::init(&metadata, zorv::LogWriter::ERROR, 0, "");
    try {
        zorv::Database* store = guide::openDatabase(argc > 1 ? argv[1] : ":memory:");
        guide::createSchema(*store);
        zorv::CachedDatabase db(store, new zorv::VoidCache());
        std::unique_ptr<zorv::CachedConnection> conn(db.getCachedConnection("main"));
        conn->setAutoCommit(false); // on (the default): every write is a transaction of its own
        newMember("M-1", "Ann").bePersistent(conn.get());
        conn->commit();

        // A rollback drops the transaction's changes, in the database and in the cache.
        zorv::KeyValues key;
        key.add("code", "M-1");
        zorv::DbPtr<Member>(conn.get(), key).write()->name = std::string("Bob");
        conn->rollback();
        guide::check(zorv::DbPtr<Member>(conn.get(), key).read()->name.get() == "Ann", "the rollback undid it");

        // A savepoint: undo part of a transaction.
        newMember("M-2", "Cleo").bePersistent(conn.get());
        conn->savepoint("beforeDan");
        newMember("M-3", "Dan").bePersistent(conn.get());
        conn->rollbackToSavepoint("beforeDan");
        conn->commit();
        zorv::Result<Member> all(conn.get(), zorv::SimpleQuery(), true);
        all.open();
        guide::check(all.size() == 2, "Ann and Cleo are stored, Dan is not");
        all.close();

        // Errors are ZorvExceptions of a kind; a failed write stays pending.
        zorv::CachePtr<Member> eve = newMember("M-1", "Eve").bePersistent(conn.get()); // a key that is taken
        try {
            eve.release(); // a void cache writes as the lock goes back: see its error at once
            guide::check(false, "a taken key is refused");
        } catch (const zorv::ZorvDuplicateKeyException& e) {
            guide::check(true, std::string("a taken key is refused: ") + e.what());
            conn->rollback(); // drops the pending write (commit() would try it again)
        }
        guide::check(zorv::DbPtr<Member>(conn.get(), key).read()->name.get() == "Ann", "M-1 is still Ann");
        conn->commit();
    } catch (const zorv::ZorvException& e) {
        guide::check(false, std::string("unexpected error: ") + e.what());
    }
    zorv::Zorv::shutdown();
    return guide::mismatches == 0 ? 0 : 1;
}
