/*
 * Implements the bank helpers the header declares: Vault's metadata, the failure injector, account
 * opening, the teller loop and the final check of the books. A teller wraps its raw connection in
 * a FailingConnection and that in a CachedConnection, then runs each transfer as one transaction,
 * retried up to 200 times. Tellers share one Books: committed transfers and new ids go in under
 * its mutex, counters are atomic. expectBooksBalance replays the committed transfers on a model
 * that starts every account at initialBalance and compares it with the stored rows.
 */
#include "bankTeller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/mappingFixture.h"
#include "zorv/db/cachedConnection.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/metaSupport.h"

// Registers bank::Vault as an OidObject subclass with one public integer attribute, balance.
META_BLOCK1(bank::Vault)
META_PARENT1(zorv::OidObject)
META_ATTR1(balance, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(bank::Vault)
META_ATTR2(bank::Vault, balance)
META_BLOCK3(bank::Vault, Vault, bank)
META_BLOCK4
META_REGISTER_TYPE(bank::Vault)

using namespace zorv;

namespace bank {

void FailingConnection::maybeFail() {
    bool fail;
    {
        std::lock_guard<std::mutex> l(m);
        // The generator is shared by every thread calling this connection, so the draw happens
        // under m; a draw of 0 out of 0..99 gives one failure in a hundred.
        fail = std::uniform_int_distribution<int>(0, 99)(random) == 0;
    }
    if (!fail) return;
    ++injected;
    throw ZorvException("injected failure");
}

std::vector<OidType> openAccounts(CachedDatabase& db) {
    std::unique_ptr<CachedConnection> setup(db.getCachedConnection("setup"));
    // Auto-commit off, so the single commit below stores all accounts together.
    setup->setAutoCommit(false);
    std::vector<OidType> ids;
    for (int i = 0; i < accounts; ++i) {
        DbPtr<Vault> v(new Vault);
        CachePtr<Vault> h = v.bePersistent(setup.get());
        h->balance = initialBalance;
        ids.push_back(v.getPersId().getOid());
    }
    setup->commit();
    return ids;
}

namespace {

void move(CachedConnection& conn, const OidType& id, int amount) {
    CachePtr<Vault> v = DbPtr<Vault>(&conn, id).write();
    // The new balance is the read value plus amount, so a debit passes a negative amount.
    v->balance = v->balance.get() + amount;
}

} // namespace

void runTeller(CachedDatabase& db, Connection* raw, Cache* cache, int n, int transfers, const std::vector<OidType>& ids,
               Books& books) {
    // The seed 1000 + n differs per teller, so each teller's injected failures fall differently.
    auto* failing = new FailingConnection(raw, 1000u + n);
    std::unique_ptr<CachedConnection> conn(new CachedConnection(failing, cache, db));
    std::mt19937 random(static_cast<unsigned>(n));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int t = 0; t < transfers; ++t) {
        Transfer tr{pick(0, accounts - 1), 0, pick(1, 50)};
        // Redraws until the accounts differ.
        do tr.to = pick(0, accounts - 1); while (tr.to == tr.from);
        const bool abandon = pick(0, 9) == 0; // this one rolls back on purpose
        // A transfer still refused after 200 attempts is dropped and never enters the books.
        for (int attempt = 0; attempt < 200; ++attempt) {
            try {
                conn->setAutoCommit(false);
                // The lower-numbered account is written first: for from 7 to 2, account 2 is
                // credited before 7 is debited.
                if (tr.from < tr.to) {
                    move(*conn, ids[tr.from], -tr.amount);
                    move(*conn, ids[tr.to], tr.amount);
                } else {
                    move(*conn, ids[tr.to], tr.amount);
                    move(*conn, ids[tr.from], -tr.amount);
                }
                // A new, empty account now and then: its id must be new.
                if (pick(0, 3) == 0) {
                    DbPtr<Vault> fresh(new Vault);
                    CachePtr<Vault> h = fresh.bePersistent(conn.get());
                    {
                        std::lock_guard<std::mutex> l(books.m);
                        // Recorded before commit, so ids from attempts later rolled back are
                        // checked for uniqueness too.
                        books.handedOut.insert(fresh.getPersId().getOid().toString());
                    }
                    h->balance = 0;
                }
                // abandon is drawn once per transfer, so a retry abandons as well.
                if (abandon) {
                    conn->rollback();
                    ++books.rolledBack;
                    break;
                }
                conn->commit();
                // Recorded only after commit returned, matching what the database holds.
                std::lock_guard<std::mutex> l(books.m);
                books.committed.push_back(tr);
                break;
            } catch (const ZorvException& e) {
                ++books.refused;
                if (dynamic_cast<const ZorvInvalidStateException*>(&e) != nullptr) ++books.stale;
                try {
                    conn->rollback();
                } catch (const ZorvException&) {
                    // an injected failure inside rollback's own statements
                }
            }
        }
    }
    books.injected += failing->getInjected();
}

std::vector<long> storedBalances(Connection& conn, const std::vector<OidType>& ids) {
    std::vector<long> out;
    for (const OidType& id : ids)
        out.push_back(
            std::stol(zorvtest::queryColumn(conn, "SELECT balance FROM \"Vault\" WHERE \"OID\" = " + id.toString())[0]));
    return out;
}

void expectBooksBalance(Connection& conn, const std::vector<OidType>& ids, const std::vector<Transfer>& committed,
                        const std::multiset<std::string>& handedOut) {
    // For {from 3, to 5, amount 20}, expected[3] drops to 980 and expected[5] rises to 1020.
    std::vector<long> expected(ids.size(), initialBalance);
    for (const Transfer& tr : committed) {
        expected[tr.from] -= tr.amount;
        expected[tr.to] += tr.amount;
    }
    const std::vector<long> stored = storedBalances(conn, ids);
    long total = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        total += stored[i];
        EXPECT_EQ(stored[i], expected[i]) << "account " << i << " after " << committed.size()
                                          << " committed transfers";
    }
    // Checked apart from the model, so lost or created money shows even if the model were off.
    EXPECT_EQ(total, long(ids.size()) * initialBalance) << "money was made or lost";
    // A count above one means some id was handed out twice.
    for (const std::string& id : handedOut) EXPECT_EQ(handedOut.count(id), 1u) << "id " << id << " handed out twice";
    EXPECT_GT(committed.size(), 0u);
}

} // namespace bank
