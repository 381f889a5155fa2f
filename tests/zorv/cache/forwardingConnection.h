// A connection that forwards everything to another one and lets a subclass
// look at each statement first (`before`), for counting or failing it: each
// statement a text runs (statementParts), or the whole text (`beforeText`).
#pragma once

#include <string>

#include "statementParts.h"
#include "zorvdb/connection.h"

namespace zorvtest {

class ForwardingConnection : public zorv::Connection {
public:
    explicit ForwardingConnection(zorv::Connection& inner) : inner(inner) {}

    zorv::Cursor* sql(const std::string& statement) override {
        beforeText(statement);
        return inner.sql(statement);
    }
    long sqlNonQuery(const std::string& statement) override {
        beforeText(statement);
        return inner.sqlNonQuery(statement);
    }
    void returnCursor(zorv::Cursor* cursor) override { inner.returnCursor(cursor); }
    void closeAllCursors() override { inner.closeAllCursors(); }
    void commit() override { inner.commit(); }
    void rollback() override { inner.rollback(); }
    void savepoint(const std::string& name) override { inner.savepoint(name); }
    void rollbackToSavepoint(const std::string& name) override { inner.rollbackToSavepoint(name); }
    void open() override { inner.open(); }
    void close() override { inner.close(); }
    void disconnect() override { inner.disconnect(); }
    void abort() override { inner.abort(); }
    void setAutoCommit(bool on) override { inner.setAutoCommit(on); }
    bool isOpened() override { return inner.isOpened(); }
    zorv::Connection& operator<<(const std::string& statement) override {
        sqlNonQuery(statement);
        return *this;
    }
    bool operator==(const zorv::Connection& other) const override { return &other == this; }
    bool operator!=(const zorv::Connection& other) const override { return &other != this; }
    zorv::Database& getDatabase() override { return inner.getDatabase(); }
    zorv::Driver& getDriver() override { return inner.getDriver(); }
    bool isAutoCommit() override { return inner.isAutoCommit(); }
    zorv::ConnectionImpl* getImplementation() override { return inner.getImplementation(); }
    zorv::Connection* getBasicConnection() override { return inner.getBasicConnection(); }
    unsigned long getTransactionsEndedByDatabase() const override { return inner.getTransactionsEndedByDatabase(); }

protected:
    // Runs before each text reaches the inner connection; may throw. By
    // default `before` for each statement the text runs.
    virtual void beforeText(const std::string& text) {
        for (const std::string& part : statementParts(text)) before(part);
    }
    // Runs before each statement reaches the inner connection; may throw.
    virtual void before(const std::string& statement) = 0;

private:
    zorv::Connection& inner;
};

} // namespace zorvtest
