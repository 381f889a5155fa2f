// The PostgreSQL connection string: a password in it reaches no message and
// no log line, however the string is malformed and however the connection
// fails; and every connection carries the TCP keepalive and user timeout
// defaults, except where the string (or its service) sets its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "support/testDatabase.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"
#include "zorvpg/pgConnectionString.h"
#include "zorvpg/pgDatabase.h"

using namespace zorv;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Everything logged (every kind, TRACE included) while `f` runs, and what it
// threw (or "<nothing thrown>").
struct Outcome {
    std::string message, log;
};
Outcome runLogged(const std::function<void()>& f) {
    const std::string file = "/tmp/zorv_pg_conninfo_" + std::to_string(getpid()) + ".log";
    LogWriter::init(0, LogWriter::INFO_SQL | LogWriter::INFO | LogWriter::WARNING | LogWriter::ERROR |
                           LogWriter::TRACE | LogWriter::DEBUG,
                    file);
    Outcome out{"<nothing thrown>", ""};
    try {
        f();
    } catch (const std::exception& e) {
        out.message = e.what();
    }
    LogWriter::init(0, 0, "");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    out.log = text.str();
    std::remove(file.c_str());
    return out;
}

// The keys of the server named by ZORV_PG, as libpq reads them.
std::map<std::string, std::string> serverKeys() {
    std::map<std::string, std::string> keys;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(env("ZORV_PG").c_str(), &error);
    PQfreemem(error);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
        if (o->val != nullptr) keys[o->keyword] = o->val;
    PQconninfoFree(options);
    return keys;
}

// The server named by ZORV_PG as a postgresql:// URI, with `query` after "?".
std::string serverUri(const std::string& query) {
    auto keys = serverKeys();
    std::string uri = "postgresql://" + keys["user"];
    if (!keys["password"].empty()) uri += ":" + keys["password"];
    uri += "@" + keys["host"] + (keys["port"].empty() ? "" : ":" + keys["port"]) + "/" + keys["dbname"];
    return query.empty() ? uri : uri + "?" + query;
}

// The options of an open connection, as libpq holds them.
std::map<std::string, std::string> optionsOf(PgDatabase& db) {
    std::map<std::string, std::string> values;
    PGconn* conn = db.openHandle("options");
    PQconninfoOption* options = PQconninfo(conn);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
        values[o->keyword] = o->val != nullptr ? o->val : "";
    PQconninfoFree(options);
    PQfinish(conn);
    return values;
}

// Two halves that appear nowhere else, so that a piece of either shows.
const std::string first = "Kq7vBlue", second = "Zm9wGreen";

} // namespace

// libpq's parse messages quote the piece they stumble on; none of them may
// reach the exception or the log (the logged throw writes its text at
// TRACE), and neither may a piece of the password that libpq would read as
// a host or database name.
TEST(PgConnectionString, AMalformedStringShowsNoPartOfItsPassword) {
    const std::string pw = first + second;
    const std::string malformed[] = {
        // bad percent escapes
        "postgresql://app:" + first + "%zz" + second + "@db.example/shop",
        "postgresql://app:" + first + "%2" + second + "@db.example/shop",
        "postgresql://app:" + first + "%00" + second + "@db.example/shop",
        "postgresql://db.example/shop?password=" + first + "%zz" + second,
        // unterminated quotes
        "host=db.example password='" + first + " " + second,
        "host=db.example password='" + first + second + "\\",
        // a value holding a space, unquoted
        "host=db.example password=" + first + " " + second,
        "host=db.example " + pw,
        // unknown keys next to a password
        "host=db.example password=" + pw + " bogus=1",
        "host=db.example pasword=" + pw,
        "postgresql://app:" + pw + "@db.example/shop?bogus=1",
        "postgresql://db.example/shop?pasword=" + pw,
        // URI parameters that are not key=value
        "postgresql://db.example/shop?" + pw,
        "postgresql://db.example/shop?password=" + first + "=" + second,
        // bracketed hosts, whose message quotes the whole URI
        "postgresql://app:" + pw + "@[::1/shop",
        "postgresql://app:" + pw + "@[]/shop",
        "postgresql://app:" + pw + "@[::1]x/shop",
        // "@" and "/" in a URI's password: read as host, port and database name
        "postgresql://app:" + first + "@" + second + "@db.example/shop",
        "postgresql://app:" + first + "/" + second + "@db.example/shop",
        "postgresql://app:1234/" + second + "@db.example/shop",
    };
    for (const std::string& text : malformed) {
        SCOPED_TRACE(text);
        const Outcome out = runLogged([&] { PgDatabase db(text); });
        EXPECT_EQ(out.message.rfind("Unreadable PostgreSQL connection string: ", 0), 0u) << out.message;
        for (const std::string& piece : {first, second}) {
            EXPECT_EQ(out.message.find(piece), std::string::npos) << out.message;
            EXPECT_EQ(out.log.find(piece), std::string::npos) << out.log;
        }
    }
    // What is wrong is still told.
    EXPECT_EQ(runLogged([&] { PgDatabase db("postgresql://app:" + first + "%zz@db.example/shop"); }).message,
              "Unreadable PostgreSQL connection string: a bad percent escape (write \"%\" in a value as %25)");
    EXPECT_EQ(runLogged([&] { PgDatabase db("host=db.example password='" + pw); }).message,
              "Unreadable PostgreSQL connection string: a quoted value without its closing quote");
}

// A connection that fails: libpq's message may quote the password (here as
// the user name too); the message is left out then, never the host.
TEST(PgConnectionString, AFailedConnectionShowsNoPassword) {
    SKIP_WITHOUT_DATABASE(true);
    auto keys = serverKeys();
    const std::string at = "host=" + keys["host"] + (keys["port"].empty() ? "" : " port=" + keys["port"]) +
                           " dbname=" + keys["dbname"] + " connect_timeout=10";
    const std::string pw = first + second;
    const std::string failing[] = {
        at + " user=" + keys["user"] + " password=" + pw, // refused login
        at + " user=" + pw + " password=" + pw,           // the user name is the password
        "host=127.0.0.1 port=1 dbname=shop user=app password=" + pw + " connect_timeout=10", // nobody listens
        at + " user=" + keys["user"] + " password=" + pw + " sslmode=require", // the server has no TLS
    };
    for (const std::string& text : failing) {
        SCOPED_TRACE(text);
        PgDatabase db(text);
        const Outcome out = runLogged([&] { delete db.getConnection("login"); });
        EXPECT_NE(out.message, "<nothing thrown>");
        EXPECT_NE(out.message.find(db.describe() + " failed: "), std::string::npos) << out.message;
        for (const std::string& piece : {first, second}) {
            EXPECT_EQ(out.message.find(piece), std::string::npos) << out.message;
            EXPECT_EQ(out.log.find(piece), std::string::npos) << out.log;
        }
    }
}

// The defaults reach libpq on a live connection; a key the string sets keeps
// its value, in either form of the string, and a service's settings stand.
TEST(PgConnectionString, ConnectionsCarryTcpDefaultsUnlessTheStringSetsThem) {
    SKIP_WITHOUT_DATABASE(true);
    const std::map<std::string, std::string> defaults{{"keepalives", "1"},
                                                      {"keepalives_idle", "60"},
                                                      {"keepalives_interval", "10"},
                                                      {"keepalives_count", "6"},
                                                      {"tcp_user_timeout", "120000"}};
    std::map<std::string, std::string> listed(PgConnectionString::tcpDefaults().begin(),
                                              PgConnectionString::tcpDefaults().end());
    EXPECT_EQ(listed, defaults);

    struct Case {
        const char* name;
        std::string conninfo;
        std::map<std::string, std::string> own; // the keys the string sets
    } cases[] = {
        {"key=value, nothing set", env("ZORV_PG"), {}},
        {"URI, nothing set", serverUri(""), {}},
        {"key=value, some set",
         env("ZORV_PG") + " keepalives_idle=77 tcp_user_timeout=5000",
         {{"keepalives_idle", "77"}, {"tcp_user_timeout", "5000"}}},
        {"URI, some set",
         serverUri("keepalives_count=2&keepalives=0"),
         {{"keepalives_count", "2"}, {"keepalives", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgDatabase db(c.conninfo);
        const auto options = optionsOf(db);
        for (const auto& d : defaults) {
            const auto own = c.own.find(d.first);
            EXPECT_EQ(options.at(d.first), own != c.own.end() ? own->second : d.second) << d.first;
        }
    }

    // A service's own keepalive settings are not overridden.
    auto keys = serverKeys();
    const std::string file = "/tmp/zorv_pg_service_" + std::to_string(getpid()) + ".conf";
    {
        std::ofstream out(file);
        out << "[zorvtest]\nhost=" << keys["host"] << "\nport=" << keys["port"] << "\ndbname=" << keys["dbname"]
            << "\nkeepalives_idle=33\n";
    }
    setenv("PGSERVICEFILE", file.c_str(), 1);
    {
        PgDatabase db("service=zorvtest user=" + keys["user"] + " password=" + keys["password"]);
        EXPECT_EQ(optionsOf(db).at("keepalives_idle"), "33");
    }
    unsetenv("PGSERVICEFILE");
    std::remove(file.c_str());
}
