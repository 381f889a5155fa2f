// Start of the type library.
//
// init creates (or reconfigures) the log writer, resolves the hierarchy of
// every registered type, runs the initializer, then every type's zorvInit
// hook, parents before children. A second init repeats all of it. Call it
// from one thread before other threads use the library.
#pragma once

#include <string>

namespace zorv {

class MetadataInitializer;

class ZorvMeta {
public:
    static void init(MetadataInitializer* initializer, int traceMaskTTY, int traceMask,
                     const std::string& logFileName);
    static void init(int traceMaskTTY, int traceMask, const std::string& logFileName);
};

} // namespace zorv
