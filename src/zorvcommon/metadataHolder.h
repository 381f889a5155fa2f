// A bag of metadata entries by key.
//
// Lookup (`getMeta`, `hasMeta`) searches the holder's own map, then the
// global defaults (`getDefaultsMeta`). Parent types are deliberately not
// searched: a subclass must not inherit its parent's "db.table". A miss in
// `getMeta` throws ZorvMetadataException naming the key and `getMetaPlace()`
// and inserts nothing; only `operator[]` inserts (a NOTHING entry).
//
// Thread-safety: holders are written during start-up (type registration,
// initializers, descriptor hooks) and only read afterwards; no lock. A
// parameter bag handed to a driver is local to one call.
#pragma once

#include <map>
#include <string>

#include "zorvcommon/metadata.h"

namespace zorv {

class MetadataHolder {
public:
    MetadataHolder() = default;
    MetadataHolder(const MetadataHolder&) = default;
    MetadataHolder& operator=(const MetadataHolder&) = default;
    virtual ~MetadataHolder();

    // searchParents is accepted for callers' sake; holders have no parents to
    // search. searchDefaults extends the search to the global defaults.
    virtual Metadata& getMeta(const std::string& key, bool searchParents = true, bool searchDefaults = true) const;
    virtual bool hasMeta(const std::string& key, bool searchParents = true, bool searchDefaults = true) const;
    // Where this holder sits, for error messages (a type's qualified name,
    // "Type.attribute", "defaults").
    virtual std::string getMetaPlace() const;

    // The entry in this holder's own map, inserted as NOTHING when absent.
    Metadata& operator[](const std::string& key) const { return meta[key]; }
    void setFeature(const std::string& key) const { (*this)[key].setBoolValue(true); }
    // True only for a BOOL entry whose value is true.
    bool hasFeature(const std::string& key) const;
    // The STRING value under key, or `fallback` when the search finds none.
    std::string getString(const std::string& key, const std::string& fallback) const;
    // The entry the search finds (own map, then the defaults when
    // `searchDefaults`), or null: one search where hasMeta and getMeta take two.
    const Metadata* findMeta(const std::string& key, bool searchDefaults = true) const {
        return find(key, searchDefaults);
    }
    // Whether this holder's own map holds the key.
    bool hasOwnMeta(const std::string& key) const { return meta.count(key) != 0; }
    const std::map<std::string, Metadata>& getOwnMeta() const { return meta; }

    bool operator==(const MetadataHolder& other) const { return this == &other; }
    bool operator!=(const MetadataHolder& other) const { return this != &other; }

    static MetadataHolder& getDefaultsMeta();
    static const MetadataHolder emptyMeta;

private:
    const Metadata* find(const std::string& key, bool searchDefaults) const;

    mutable std::map<std::string, Metadata> meta;
};

} // namespace zorv
