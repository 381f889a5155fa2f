// A void cache bound to a counting connection over a fresh test database with the schema of the shared fixture, and helpers over its
// key-based accounts (app::Account, key: number).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "accountFixture.h"
#include "countingConnection.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/persIdentification.h"

namespace zorvtest {

class VoidCacheFixture : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        counting.reset(new CountingConnection(*conn));
        cache.reset(new zorv::VoidCache());
        cache->setConnection(counting.get());
    }
    void TearDown() override {
        if (cache) cache->setConnection(nullptr);
        cache.reset();
        counting.reset();
        AccountFixture::TearDown();
    }

    // A new account made persistent in the cache; the caller holds it.
    zorv::CacheLock& enterNew(const zorv::PersIdentification& id, const std::string& number, double balance) {
        return AccountFixture::enterNew(*cache, id, number, balance);
    }
    // The statements counted since the last call, as "SELECT=1 UPDATE=2".
    std::string ran() { return counting->takeSummary(); }

    std::unique_ptr<CountingConnection> counting;
    std::unique_ptr<zorv::VoidCache> cache;
};

} // namespace zorvtest
