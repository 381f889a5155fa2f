/*
 * Starts the library: it sets up logging, links and checks the registered hierarchy, runs the
 * optional initializer, then calls each type's zorvInit parents first. The shorter init passes no
 * initializer.
 */
#include "zorvmeta/zorvMeta.h"

#include "zorvcommon/logWriter.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

MetadataInitializer::~MetadataInitializer() = default;

void ZorvMeta::init(MetadataInitializer* initializer, int traceMaskTTY, int traceMask,
                    const std::string& logFileName) {
    LogWriter::init(traceMaskTTY, traceMask, logFileName);
    TypeManager& tm = TypeManager::getInstance();
    tm.resolveHierarchy();
    if (initializer != nullptr) initializer->initialize();
    for (const Type* t : tm.allTypesInOrder()) const_cast<Type*>(t)->zorvInit();
}

void ZorvMeta::init(int traceMaskTTY, int traceMask, const std::string& logFileName) {
    init(nullptr, traceMaskTTY, traceMask, logFileName);
}

} // namespace zorv
