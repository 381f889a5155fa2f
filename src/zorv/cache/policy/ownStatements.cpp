/*
 * Wraps an entry store so that each call is passed on while a frame on the calling thread's stack
 * names the cache and identity it serves. Frames chain through a thread-local pointer, innermost
 * first: a constructor pushes, a destructor pops, and `running` walks the chain.
 */
#include "zorv/cache/policy/ownStatements.h"

#include <utility>

#include "zorv/persIdentification.h"

namespace zorv {

__thread OwnStatements::Frame* OwnStatements::innermost = nullptr;

OwnStatements::Frame::Frame(const void* owner, const PersIdentification& id)
    : cache(owner), persId(id), outer(innermost) {
    innermost = this;
}

// Restores the outer frame. Frames are locals, so they end in reverse order and the chain stays
// whole.
OwnStatements::Frame::~Frame() { innermost = outer; }

OwnStatements::OwnStatements(const void* owner, std::unique_ptr<EntryStore> store)
    : cache(owner), inner(std::move(store)) {}

DatabaseObject* OwnStatements::load(const PersIdentification& persId, bool wait, bool lock) {
    // Lives until the inner call returns or throws, so the mark covers the whole statement.
    const Frame frame(cache, persId);
    return inner->load(persId, wait, lock);
}

bool OwnStatements::versionMatches(const PersIdentification& persId, OidObject& cached) {
    const Frame frame(cache, persId);
    return inner->versionMatches(persId, cached);
}

void OwnStatements::insert(const PersIdentification& persId, DatabaseObject& object) {
    const Frame frame(cache, persId);
    inner->insert(persId, object);
}

void OwnStatements::update(const PersIdentification& persId, DatabaseObject& object) {
    const Frame frame(cache, persId);
    inner->update(persId, object);
}

void OwnStatements::remove(const PersIdentification& persId) {
    const Frame frame(cache, persId);
    inner->remove(persId);
}

bool OwnStatements::running(const void* owner, const PersIdentification& persId) {
    // The owner is compared too: a statement of another cache for the same identity does not
    // count.
    for (const Frame* f = innermost; f != nullptr; f = f->outer)
        if (f->cache == owner && f->persId == persId) return true;
    return false;
}

} // namespace zorv
