// The lines the library logs while a piece of a test runs, caught in a file
// of their own, for tests that check what was reported rather than raised
// (a destructor's failure, a release that could not write back).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "zorvcommon/logWriter.h"

namespace zorvtest {

// The lines logged, with the given masks (LogWriter::ERROR, ...), to a file
// of its own while f runs; the log writer is set back to the terminal mask
// it had.
inline std::string logged(int fileMask, const std::function<void()>& f) {
    char path[] = "/tmp/zorvlogXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    close(fd);
    const int ttyMask = zorv::LogWriter::getInstance()->getTraceMaskTTY();
    zorv::LogWriter::init(ttyMask, fileMask, path);
    try {
        f();
    } catch (...) {
        zorv::LogWriter::init(ttyMask, 0, "");
        std::remove(path);
        throw;
    }
    zorv::LogWriter::init(ttyMask, 0, "");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    return text.str();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace zorvtest
