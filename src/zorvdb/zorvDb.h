// Start and end of the database library.
//
// init: when the log writer does not exist yet, creates it with the given
// masks and file (when the type library already started it, the flag
// `reconfigureLog` decides whether the masks are applied again); it then
// marks the library started. shutdown: marks it stopped; `force` is accepted
// for callers' sake. Databases and connections stay usable objects owned by
// the application; drivers need no global state.
#pragma once

#include <string>

namespace zorv {

class ZorvDb {
public:
    static void init(bool reconfigureLog, int traceMaskTTY, int traceMask, const std::string& logFileName);
    static void shutdown(bool force);
    static bool isStarted();
};

} // namespace zorv
