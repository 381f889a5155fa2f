// The statement texts of recent query shapes, kept by a driver's mapping
// statements feature so that a query run again (the same class, condition
// and order, whatever its values) is not substituted and built anew.
//
// A shape is the query's own text as its class states it (SimpleQuery: the
// condition and the order); a text is kept with the class's DbType, whether
// its rows hold whole objects, and the type registry's generation
// (TypeManager::registrations) it was built at: a class registered later may
// turn a reference the text left as written into names, so a text of an
// older generation is never given out. Metadata no longer changes after
// start-up, and DbTypes live as long as the process, so nothing else can make
// a kept text stale. At most `capacity` texts are kept; a new one takes the
// place of the oldest.
//
// Thread-safe: every call takes the memo's mutex.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class DbType;

class QueryTexts {
public:
    static constexpr std::size_t capacity = 32;

    // Copies the kept text of the shape into `text`; false when none is
    // kept for this generation.
    bool find(const DbType& type, bool objects, const std::string& shape, unsigned long generation,
              std::string& text) const;
    // Keeps `text` for the shape (replacing the oldest text when full).
    void keep(const DbType& type, bool objects, const std::string& shape, unsigned long generation,
              const std::string& text);

private:
    struct Kept {
        const DbType* type;
        bool objects;
        unsigned long generation;
        std::string shape;
        std::string text;
    };

    mutable Mutex mutex;
    std::vector<Kept> kept ZORV_GUARDED_BY(mutex);
    std::size_t oldest ZORV_GUARDED_BY(mutex) = 0; // the entry a new text replaces once full
};

} // namespace zorv
