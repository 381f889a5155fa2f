// The statements a thread is running for a policy cache's entries. The
// cache's store (policy/entryStore.h) is wrapped in one of these, which
// passes every call on and, while the call runs, marks on the calling
// thread the cache and the identity it is for.
//
// Why: a statement runs with none of the cache's locks held, its entry busy
// or its last release under way, and whatever the statement calls back (a
// hook, an object's conversion) may call the cache again on the same
// thread. A call that would wait for that entry waits for its own caller
// further up the stack, which nobody else can end: the cache asks
// `running` on its way to such a wait (never on a hit) and refuses the call
// instead (Cache::refuseReentry). A cache never runs two statements for one
// entry at once, so a mark of the entry's identity in the same cache says
// that the calling thread is the one the wait is for.
//
// Thread-safety: the marks are the calling thread's own (a chain of frames
// on its stack, innermost first); the inner store guards its own state.
// Ownership: owns the inner store.
#pragma once

#include <memory>

#include "zorv/cache/policy/entryStore.h"
#include "zorv/cache/strategy/strategy.h"

namespace zorv {

class OwnStatements : public EntryStore {
public:
    // `cache` names the cache in the marks; never dereferenced.
    OwnStatements(const void* cache, std::unique_ptr<EntryStore> inner);

    DatabaseObject* load(const PersIdentification& persId, bool wait, bool lock) override;
    bool versionMatches(const PersIdentification& persId, OidObject& cached) override;
    void insert(const PersIdentification& persId, DatabaseObject& object) override;
    void update(const PersIdentification& persId, DatabaseObject& object) override;
    void remove(const PersIdentification& persId) override;

    // Whether the calling thread is inside a statement of `cache` for the
    // identity `persId`.
    static bool running(const void* cache, const PersIdentification& persId);

    // One statement under way on this thread, from its call to its return.
    // The cache marks with one as well a call of its user's code it makes
    // with the entry busy (a strategy's cost function measuring a loaded
    // object): a call back from there waits for its own caller just the same.
    class Frame {
    public:
        Frame(const void* cache, const PersIdentification& persId);
        ~Frame();
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        const void* const cache;
        const PersIdentification& persId;
        Frame* const outer;
    };

    // A load's questions to its strategy (a subclass's overrides are user
    // code), asked with the entry busy and marked as the load's statement
    // is; asked once, so that the answers are not asked again under a lock.
    struct LoadAnswers {
        LoadAnswers(const void* cache, const PersIdentification& persId, const Strategy& strat)
            : LoadAnswers(Frame(cache, persId), strat) {}
        const bool wait;
        const bool locking;

    private:
        // The frame lives until this constructor is done.
        LoadAnswers(const Frame&, const Strategy& strat) : wait(strat.getLoadWait()), locking(strat.getLoadLocking()) {}
    };

private:
    const void* const cache;
    const std::unique_ptr<EntryStore> inner;
    // The calling thread's innermost frame, null outside every statement.
    static __thread Frame* innermost;
};

} // namespace zorv
