// Database work of a policy cache's busy phase whose failure must undo a
// step before it passes on: the busy phase ended where a failed load,
// insert or delete leaves its entry (PolicyCacheBase::workOrEnd), or what a
// delete at once took away put back (Deletes).
//
// Guarantees: `undo` runs exactly when `work` throws, before the exception
// passes on with its own type (a ZorvException is traced as caught and
// rethrown). Neither runs under a lock this takes: it takes none.
#pragma once

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

template <class Work, class Undo>
void undoOnFailure(Work work, Undo undo) {
    try {
        work();
    }
    catch (ZorvException& exc) {
        ZORV_LOG_CAUGHT_AS(ZorvException& exc);
        undo();
        ZORV_LOG_RETHROW(exc);
    }
    catch (...) {
        undo();
        throw;
    }
}

} // namespace zorv
