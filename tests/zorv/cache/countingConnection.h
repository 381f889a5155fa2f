// A connection that counts the statements run through it, by their first
// word ("SELECT", "INSERT", ...), and forwards everything to a real one.
// A text is counted once, as the statement the database runs: a text opening
// with WITH by its main statement (the last of statementParts), so a serial
// id's claim and a table's update run as one statement count as one UPDATE,
// where a connection that fails statements sees both parts.
// The counts are safe to read while other threads run statements.
#pragma once

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "forwardingConnection.h"
#include "support/testDatabase.h"

namespace zorvtest {

// The UPDATEs counted for one write of an id-based object that changes
// `tables` tables: the serial id's claim and each table's update; on
// PostgreSQL the claim and the update are one statement where one table,
// not the object-id table itself, is written.
inline int updatesOfWrite(int tables) { return tables == 1 && onPostgres() ? 1 : tables + 1; }

class CountingConnection : public ForwardingConnection {
public:
    explicit CountingConnection(zorv::Connection& inner) : ForwardingConnection(inner) {}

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

protected:
    void beforeText(const std::string& text) override { note(statementParts(text).back()); }
    void before(const std::string& statement) override { note(statement); }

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

    mutable std::mutex m;
    std::map<std::string, int> counts; // guarded by m
};

} // namespace zorvtest
