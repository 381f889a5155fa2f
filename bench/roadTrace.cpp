// The statements zorv runs, read from the library's own SQL log: the log
// goes to a file of its own while the work runs, with the bound values
// shown, and its lines of one connection are read back.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "roadBackend.h"
#include "zorvcommon/logWriter.h"

namespace road {

namespace {

// The values of a line's " -- values: " list, split at the commas outside
// quotes.
std::vector<std::string> valuesOf(const std::string& list) {
    std::vector<std::string> values;
    std::string value;
    bool quoted = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const char ch = list[i];
        if (ch == '\'') quoted = !quoted; // a doubled quote toggles twice
        if (!quoted && ch == ',' && i + 1 < list.size() && list[i + 1] == ' ') {
            values.push_back(value);
            value.clear();
            ++i;
            continue;
        }
        value += ch;
    }
    if (!list.empty()) values.push_back(value);
    return values;
}

bool endsOrOpensTransaction(const std::string& text) {
    for (const char* word : {"BEGIN", "COMMIT", "ROLLBACK", "END"}) {
        const std::string w = word;
        if (text.compare(0, w.size(), w) == 0 && (text.size() == w.size() || text[w.size()] == ' ')) return true;
    }
    return false;
}

} // namespace

std::vector<TracedRun> traceStatements(const std::string& connection, const std::function<void()>& work) {
    const std::string file = "/tmp/zorv-road-trace-" + std::to_string(::getpid()) + ".log";
    std::remove(file.c_str());
    zorv::LogWriter::init(zorv::LogWriter::ERROR, zorv::LogWriter::INFO_SQL, file);
    zorv::LogWriter::setSqlValuesShown(true);
    const auto restore = [] {
        zorv::LogWriter::setSqlValuesShown(false);
        zorv::LogWriter::init(zorv::LogWriter::ERROR, 0, "");
    };
    try {
        work();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    // A line of its own starts with its time stamp, "YYYY-MM-DD "; a text of
    // several lines goes on over the lines after it.
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const bool stamped = line.size() > 11 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' &&
                             line[7] == '-' && line[10] == ' ';
        if (stamped || lines.empty())
            lines.push_back(line);
        else
            lines.back() += "\n" + line;
    }
    std::remove(file.c_str());
    const std::string runs = "Connection '" + connection + "' runs: ", valuesMark = " -- values: ";
    std::vector<TracedRun> traced;
    for (const std::string& line : lines) {
        const size_t at = line.find(runs);
        if (at == std::string::npos) continue;
        TracedRun r;
        r.text = line.substr(at + runs.size());
        const size_t values = r.text.rfind(valuesMark);
        if (values != std::string::npos) {
            r.values = valuesOf(r.text.substr(values + valuesMark.size()));
            r.text.erase(values);
        }
        if (!endsOrOpensTransaction(r.text)) traced.push_back(r);
    }
    return traced;
}

} // namespace road
