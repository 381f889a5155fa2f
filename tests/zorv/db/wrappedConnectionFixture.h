// A cached connection (void cache, auto-commit off) on a fresh test database
// with the shared fixture's schema, going through a wrapper of the real
// connection (named "real") that a subclass supplies: a statement counter,
// a recorder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/freshCachedDatabase.h"
#include "support/mappingFixture.h"

namespace zorvtest {

class WrappedConnection : public FreshCachedDatabase {
protected:
    static void SetUpTestSuite() { startLibrary(); }

    void SetUp() override {
        FreshCachedDatabase::SetUp();
        if (setUpFailed()) return;
        useCache(new zorv::VoidCache());
    }

    // The wrapper the cached connection goes through (it takes it over).
    virtual zorv::Connection* wrap(zorv::Connection& realConnection) = 0;

    // From now on the connection keeps its objects in `cache` (owned), over
    // a new wrapper.
    void useCache(zorv::Cache* cache) {
        conn.reset();
        conn.reset(new zorv::CachedConnection(wrap(*real), cache, *db));
        conn->setAutoCommit(false);
    }

};

} // namespace zorvtest
