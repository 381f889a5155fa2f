/*
 * Starts the layers in a set order: the type library, then two metadata settings, then the
 * database library, and last the mapping registry, which is built once the others are up.
 */
#include "zorv/zorv.h"

#include "zorv/dbPtrBase.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvdb/zorvDb.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/type.h"
#include "zorvmeta/zorvMeta.h"

namespace zorv {

void Zorv::init(MetadataInitializer* initializer, int traceMaskTTY, int traceMask, const std::string& logFileName) {
    // A null initializer selects ZorvMeta's own form without one, and the other overload relies on
    // this.
    if (initializer != nullptr)
        ZorvMeta::init(initializer, traceMaskTTY, traceMask, logFileName);
    else
        ZorvMeta::init(traceMaskTTY, traceMask, logFileName);
    const MetadataHolder& defaults = MetadataHolder::getDefaultsMeta();
    // The default is written only when the key is absent, so a value set earlier, for example by
    // the initializer, is kept.
    if (!defaults.hasMeta("db.mapping.type", true, true)) defaults["db.mapping.type"].setStringValue("vertical");
    TypeDesc<DbPtrBase>::getType()["zorv.enhancedType.innerType"].setPointerValue(
        const_cast<Type*>(&TypeDesc<ENumber<unsigned long>>::getType()));
    // The database library gets LogWriter's defaults, not the trace masks and file name this call
    // received.
    ZorvDb::init(false, LogWriter::defaultTraceMaskTTY, LogWriter::defaultTraceMask, LogWriter::defaultFileName);
    DbTypeManager::init();
}

void Zorv::init(int traceMaskTTY, int traceMask, const std::string& logFileName) {
    init(nullptr, traceMaskTTY, traceMask, logFileName);
}

void Zorv::shutdown() { ZorvDb::shutdown(true); }

} // namespace zorv
