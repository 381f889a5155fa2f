// Start and end of the library.
//
// Zorv::init, once, before anything else and before other threads use the
// library: starts the type library (log writer, type hierarchy, the
// initializer, every type's zorvInit hook), sets the global default
// "db.mapping.type" to "vertical" unless present, makes persistent pointers
// stored as object ids, starts the database library and builds the mapping
// registry (which validates every persistent class: a class with wrong
// metadata fails here with ZorvMetadataException naming it).
// Zorv::shutdown ends the database library; the registry, descriptors and
// log writer live until the process ends.
#pragma once

#include <string>

namespace zorv {

class MetadataInitializer;

class Zorv {
public:
    static void init(MetadataInitializer* initializer, int traceMaskTTY, int traceMask,
                     const std::string& logFileName);
    static void init(int traceMaskTTY, int traceMask, const std::string& logFileName);
    static void shutdown();
};

} // namespace zorv
