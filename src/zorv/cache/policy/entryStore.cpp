/*
 * Writes an object through insert or update, then marks it clean.
 */
#include "zorv/cache/policy/entryStore.h"

#include "zorv/databaseObject.h"

namespace zorv {

EntryStore::~EntryStore() = default;

void EntryStore::write(const PersIdentification& persId, DatabaseObject& object, bool isNew) {
    if (isNew)
        insert(persId, object);
    else
        update(persId, object);
    // Skipped when insert or update raises, so the object stays dirty.
    object.setDirty(false);
}

} // namespace zorv
