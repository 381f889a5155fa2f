/*
 * Looks up metadata by key in a holder's own map and then, when asked, in one process-wide
 * defaults holder. getMeta throws when neither map has the key, while hasMeta, hasFeature and
 * getString test first and fall back instead.
 */
#include "zorvcommon/metadataHolder.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

const MetadataHolder MetadataHolder::emptyMeta;

MetadataHolder::~MetadataHolder() = default;

MetadataHolder& MetadataHolder::getDefaultsMeta() {
    // Built on the first call and shared by every holder as the defaults.
    static MetadataHolder defaults;
    return defaults;
}

const Metadata* MetadataHolder::find(const std::string& key, bool searchDefaults) const {
    auto it = meta.find(key);
    if (it != meta.end()) return &it->second;
    if (searchDefaults) {
        const MetadataHolder& d = getDefaultsMeta();
        // When the defaults holder itself is searched, its map was already checked above, so the
        // second lookup is skipped.
        if (&d != this) {
            auto dit = d.meta.find(key);
            if (dit != d.meta.end()) return &dit->second;
        }
    }
    return nullptr;
}

Metadata& MetadataHolder::getMeta(const std::string& key, bool, bool searchDefaults) const {
    const Metadata* m = find(key, searchDefaults);
    if (m == nullptr) ZORV_LOG_THROW(ZorvMetadataException(key, getMetaPlace(), "Metadata not found"));
    return const_cast<Metadata&>(*m);
}

bool MetadataHolder::hasMeta(const std::string& key, bool, bool searchDefaults) const {
    return find(key, searchDefaults) != nullptr;
}

// The place named in the not-found exception: "defaults" only for the object getDefaultsMeta
// returns.
std::string MetadataHolder::getMetaPlace() const { return this == &getDefaultsMeta() ? "defaults" : "holder"; }

bool MetadataHolder::hasFeature(const std::string& key) const {
    if (!hasMeta(key, true, true)) return false;
    const Metadata& m = getMeta(key, true, true);
    // A key that exists but is not a BOOL is no feature: an INT 1 gives false.
    return m.type == Metadata::BOOL && m.getBoolValue();
}

std::string MetadataHolder::getString(const std::string& key, const std::string& fallback) const {
    if (!hasMeta(key, true, true)) return fallback;
    // A found INT entry throws here instead of giving the fallback.
    return getMeta(key, true, true).getStringValue();
}

} // namespace zorv
