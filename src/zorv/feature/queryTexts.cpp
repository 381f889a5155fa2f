/*
 * Memoises built query texts in at most capacity entries, searched linearly under one mutex; keep
 * leaves at most one entry per type, kind and shape.
 */
#include "zorv/feature/queryTexts.h"

#include "zorvcommon/lockGuard.h"

namespace zorv {

bool QueryTexts::find(const DbType& type, bool objects, const std::string& shape, unsigned long generation,
                      std::string& text) const {
    MutexGuard<Mutex> g(mutex);
    for (const Kept& k : kept) {
        // A text kept at another generation is a miss; the caller's later keep then overwrites
        // that same entry.
        if (k.type == &type && k.objects == objects && k.generation == generation && k.shape == shape) {
            text = k.text;
            return true;
        }
    }
    return false;
}

void QueryTexts::keep(const DbType& type, bool objects, const std::string& shape, unsigned long generation,
                      const std::string& text) {
    MutexGuard<Mutex> g(mutex);
    for (Kept& k : kept) {
        // Another thread built the same text meanwhile, or an older
        // generation's stands in its place.
        if (k.type == &type && k.objects == objects && k.shape == shape) {
            k.generation = generation;
            k.text = text;
            return;
        }
    }
    if (kept.size() < capacity) {
        kept.push_back(Kept{&type, objects, generation, shape, text});
        return;
    }
    // Once full, slots are replaced in turn: 0, 1, up to 31, then 0 again.
    kept[oldest] = Kept{&type, objects, generation, shape, text};
    oldest = (oldest + 1) % capacity;
}

} // namespace zorv
