#include "zorvpg/pgConnectionString.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include <libpq-fe.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {

const char* const unreadable = "Unreadable PostgreSQL connection string: ";

[[noreturn]] void refuse(const std::string& what) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException(unreadable + what));
}

// What libpq's parse message says is wrong, in words that quote nothing:
// libpq's own message quotes the offending piece of the string, which may be
// the password.
std::string problemOf(const char* libpqMessage) {
    if (libpqMessage == nullptr) return "out of memory while reading it";
    const std::string m = libpqMessage;
    const auto has = [&m](const char* part) { return m.find(part) != std::string::npos; };
    if (has("percent-encoded")) return "a bad percent escape (write \"%\" in a value as %25)";
    if (has("unterminated quoted string")) return "a quoted value without its closing quote";
    if (has("missing \"=\"")) return "a word that is not key=value (quote a value holding spaces with ')";
    if (has("invalid connection option")) return "an unknown key";
    if (has("key/value separator")) return "a URI parameter that is not one key=value";
    if (has("invalid URI query parameter")) return "an unknown key among the URI's parameters";
    if (has("IPv6")) return "a bracketed host address that is empty or not closed";
    if (has("unexpected character")) return "an unexpected character after a URI's host";
    if (has("out of memory")) return "out of memory while reading it";
    return "libpq cannot read it";
}

// libpq reads a URI's user name and password up to the first "@" or "/":
// one more "@" before the parameters means an unescaped "@" or "/" in them,
// and libpq would take the rest for host, port or database name.
bool misreadUri(const std::string& text) {
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        const size_t n = std::strlen(scheme);
        if (text.compare(0, n, scheme) != 0) continue;
        const size_t query = text.find('?', n);
        const std::string beforeQuery = text.substr(n, query == std::string::npos ? std::string::npos : query - n);
        const size_t stop = beforeQuery.find_first_of("@/");
        return stop != std::string::npos && beforeQuery.find('@', stop + 1) != std::string::npos;
    }
    return false;
}

// The keys libpq in use knows.
const std::set<std::string>& knownKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k;
        if (PQconninfoOption* options = PQconndefaults()) {
            for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) k.insert(o->keyword);
            PQconninfoFree(options);
        }
        return k;
    }();
    return keys;
}

} // namespace

const std::vector<std::pair<std::string, std::string>>& PgConnectionString::tcpDefaults() {
    static const std::vector<std::pair<std::string, std::string>> defaults{
        {"keepalives", "1"},          {"keepalives_idle", "60"}, {"keepalives_interval", "10"},
        {"keepalives_count", "6"},    {"tcp_user_timeout", "120000"}};
    return defaults;
}

PgConnectionString::PgConnectionString(const std::string& conninfo) : text(conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (options == nullptr) {
        const std::string problem = problemOf(error);
        PQfreemem(error);
        refuse(problem);
    }
    if (misreadUri(text)) {
        PQconninfoFree(options);
        refuse("an \"@\" libpq would read as part of the host or database name (write \"@\" and \"/\" in a URI's "
               "user name or password as %40 and %2F)");
    }
    // Only the keys the string sets have values here: no defaults, no
    // environment, no service file.
    std::set<std::string> set;
    std::string host, dbname, user;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || o->val[0] == '\0') continue;
        const std::string key = o->keyword;
        set.insert(key);
        if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
        else if (key == "dbname") dbname = o->val;
        else if (key == "user") user = o->val;
        else if (key == "password") password = o->val;
    }
    PQconninfoFree(options);
    // libpq's defaults: the local socket, a database named as the user.
    if (host.empty()) host = "localhost";
    if (dbname.empty()) dbname = user.empty() ? "(default)" : user;
    description = "database " + dbname + " on host " + host;

    const char* service = std::getenv("PGSERVICE");
    if (set.count("service") != 0 || (service != nullptr && service[0] != '\0')) return;
    for (const auto& d : tcpDefaults())
        if (set.count(d.first) == 0 && knownKeys().count(d.first) != 0) added.push_back(d);
}

pg_conn* PgConnectionString::connect() const {
    // The string stands first as the one expanded "dbname"; a key repeated
    // later would win, so only the keys it leaves unset follow it.
    std::vector<const char*> keys{"dbname"}, values{text.c_str()};
    for (const auto& d : added) {
        keys.push_back(d.first.c_str());
        values.push_back(d.second.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    return PQconnectdbParams(keys.data(), values.data(), 1);
}

std::string PgConnectionString::failureOf(const pg_conn* conn) const {
    std::string m = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    if (!password.empty() && m.find(password) != std::string::npos)
        return "libpq's message is left out, since it quotes part of the connection string";
    return m;
}

} // namespace zorv
