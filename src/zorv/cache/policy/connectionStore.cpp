/*
 * Forwards each entry-store operation to the identity's own database call on the connection its
 * cache holds at that moment, fetched anew on every call rather than kept, so a later rebinding
 * takes effect at once.
 */
#include "zorv/cache/policy/connectionStore.h"

#include "zorv/cache/interface/cache.h"
#include "zorv/persIdentification.h"

namespace zorv {

DatabaseObject* ConnectionStore::load(const PersIdentification& persId, bool wait, bool lock) {
    return persId.load(cache.getConnection(), wait, lock);
}

// The answer is the identity's own comparison of the cached object, made on the current
// connection.
bool ConnectionStore::versionMatches(const PersIdentification& persId, OidObject& cached) {
    return persId.versionMatches(cache.getConnection(), cached);
}

void ConnectionStore::insert(const PersIdentification& persId, DatabaseObject& object) {
    persId.insert(cache.getConnection(), object);
}

void ConnectionStore::update(const PersIdentification& persId, DatabaseObject& object) {
    persId.update(cache.getConnection(), object);
}

void ConnectionStore::remove(const PersIdentification& persId) {
    persId.remove(cache.getConnection());
}

} // namespace zorv
