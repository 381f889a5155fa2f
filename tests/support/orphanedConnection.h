// Checks shared by the drivers' tests of a database destroyed before its
// connections: what the destruction logs, and how such a connection refuses
// use afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"

namespace zorvtest {

// The log lines (WARNING and ERROR) written to `logFile` while `f` runs.
inline std::string logOf(const std::string& logFile, const std::function<void()>& f) {
    zorv::LogWriter::init(0, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, logFile);
    f();
    zorv::LogWriter::init(0, 0, "");
    std::ifstream in(logFile);
    std::stringstream log;
    log << in.rdbuf();
    return log.str();
}

// Every operation that needs the database raises ZorvIncorrectUsageException
// naming it as `databaseName`; the harmless ones still work.
inline void expectOrphaned(zorv::Connection& c, const std::string& databaseName) {
    const std::function<void()> uses[] = {
        [&] { c.sql("SELECT 1"); },
        [&] { c.sqlNonQuery("SELECT 1"); },
        [&] { c.commit(); },
        [&] { c.rollback(); },
        [&] { c.savepoint("sp"); },
        [&] { c.setAutoCommit(true); },
        [&] { c.open(); },
        [&] { c.getDatabase(); },
        [&] { c.getDriver(); },
    };
    for (const auto& use : uses) {
        try {
            use();
            ADD_FAILURE() << "no exception";
        } catch (const zorv::ZorvIncorrectUsageException& e) {
            EXPECT_NE(e.getMessage().find("its database " + databaseName + " was destroyed"), std::string::npos)
                << e.getMessage();
        }
    }
    EXPECT_FALSE(c.isOpened());
    EXPECT_NO_THROW(c.close());
    EXPECT_NO_THROW(c.abort());
}

} // namespace zorvtest
