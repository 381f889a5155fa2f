// A connection that counts the statements run through it, by their first
// word ("SELECT", "INSERT", ...), and forwards everything to a real one.
// The counts are safe to read while other threads run statements.
#pragma once

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "zorvdb/connection.h"

namespace zorvtest {

class CountingConnection : public zorv::Connection {
public:
    explicit CountingConnection(zorv::Connection& inner) : inner(inner) {}

    // Statements run whose first word is keyword (upper case).
    int count(const std::string& keyword) const {
        std::lock_guard<std::mutex> l(m);
        auto it = counts.find(keyword);
        return it != counts.end() ? it->second : 0;
    }
    int total() const {
        std::lock_guard<std::mutex> l(m);
        int sum = 0;
        for (const auto& kv : counts) sum += kv.second;
        return sum;
    }
    void reset() {
        std::lock_guard<std::mutex> l(m);
        counts.clear();
    }
    // The data statements counted since the last reset, as "SELECT=1
    // UPDATE=2" (empty when none ran); resets the counts.
    std::string takeSummary() {
        std::lock_guard<std::mutex> l(m);
        std::string out;
        for (const char* k : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
            auto it = counts.find(k);
            if (it != counts.end() && it->second > 0)
                out += std::string(out.empty() ? "" : " ") + k + "=" + std::to_string(it->second);
        }
        counts.clear();
        return out;
    }

    zorv::Cursor* sql(const std::string& statement) override {
        note(statement);
        return inner.sql(statement);
    }
    long sqlNonQuery(const std::string& statement) override {
        note(statement);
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

private:
    void note(const std::string& statement) {
        std::string word;
        for (char c : statement) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (word.empty()) continue;
                break;
            }
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::lock_guard<std::mutex> l(m);
        ++counts[word];
    }

    zorv::Connection& inner;
    mutable std::mutex m;
    std::map<std::string, int> counts; // guarded by m
};

} // namespace zorvtest
