// The key of an object identified by key attributes: attribute name ->
// owned enhanced value, in name order.
//
// Adding stores a clone; the first value under a name wins and a later one
// leaves nothing behind. addNoCopy takes the given value over only when the
// name is new (otherwise the caller keeps it). Copies clone every value, so
// two KeyValues never share one.
//
// Order (compare): fewer names first; then names pair by pair; then the
// values under equal names (values of different types refuse to compare).
// Threads: none; guarded by whatever guards the owner.
#pragma once

#include <map>
#include <string>

#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"

namespace zorv {

class KeyValues {
public:
    using Map = std::map<std::string, EnhancedTypeBase*>;
    using const_iterator = Map::const_iterator;

    KeyValues() = default;
    // Inline for the empty case: an object-id identity copies and destroys
    // key values on every load through a cache.
    KeyValues(const KeyValues& other) {
        if (!other.values.empty()) copyFrom(other);
    }
    KeyValues(KeyValues&& other) noexcept : values(std::move(other.values)) { other.values.clear(); }
    KeyValues& operator=(const KeyValues& other);
    KeyValues& operator=(KeyValues&& other) noexcept;
    virtual ~KeyValues() {
        if (!values.empty()) clear();
    }

    void add(std::string name, const EnhancedTypeBase* value);
    void add(std::string name, const EnhancedTypeBase& value) { add(std::move(name), &value); }
    // Takes `value` over when the name is new; returns whether it did.
    bool addNoCopy(std::string name, EnhancedTypeBase* value);

    template <class T, class = typename std::enable_if<std::is_arithmetic<T>::value>::type>
    void add(std::string name, T value) {
        add(std::move(name), ENumber<T>(value));
    }
    void add(std::string name, const char* value) { add(std::move(name), EString(value)); }
    void add(std::string name, const std::string& value) { add(std::move(name), EString(value)); }
    void add(std::string name, const wchar_t* value) { add(std::move(name), EStr<wchar_t>(value)); }
    void add(std::string name, const std::wstring& value) { add(std::move(name), EStr<wchar_t>(value)); }

    // The value under name; ZorvNotFoundException
    // "KeyValues does not contain key <name>" when absent.
    EnhancedTypeBase& get(const std::string& name) const;
    bool contains(const std::string& name) const { return values.count(name) != 0; }
    int size() const { return static_cast<int>(values.size()); }
    const_iterator begin() const { return values.begin(); }
    const_iterator end() const { return values.end(); }
    // "a: 1, b: x, " (each pair followed by ", "); empty for no pairs.
    std::string toString() const;

    void clear();

    int compare(const KeyValues& other) const;
    // Agrees with compare: equal key values hash alike (the values' own
    // hashes in name order, no text formatted).
    size_t hash() const;
    // Order keys, for key values compared many times (an identity in an
    // ordered cache index). The shape names the key's structure: its names
    // and the classes of their values, interned, so that key values of one
    // shape have the same pointer. Among key values of one shape, the value
    // bytes compare (std::string::compare) as compare orders the key values,
    // and are equal exactly when the key values are. False (and nothing
    // set) when a value has no order key (EnhancedTypeBase::appendOrderKey).
    // Key values of different shapes differ in names or value classes (or
    // scope): only compare can order them (or refuse values of different
    // types). Key values given different scopes (an identity gives its
    // class) never share a shape, so one shape pointer tells both.
    bool orderKey(const std::string*& shape, std::string& valueBytes, const void* scope = nullptr) const;
    // The name of a value that is NaN, or null when there is none.
    const std::string* findNaN() const { return findHolding(&EnhancedTypeBase::holdsNaN); }
    // The name of a text value holding a NUL character, or null.
    const std::string* findNul() const { return findHolding(&EnhancedTypeBase::holdsNul); }
    bool operator==(const KeyValues& o) const { return compare(o) == 0; }
    bool operator!=(const KeyValues& o) const { return compare(o) != 0; }
    bool operator<(const KeyValues& o) const { return compare(o) < 0; }

private:
    // The name of the first value, in name order, for which `holds` is true;
    // null when there is none.
    const std::string* findHolding(bool (EnhancedTypeBase::*holds)() const) const;
    // Adds clones of other's values to these (none yet); leaves none behind
    // when a clone fails.
    void copyFrom(const KeyValues& other);

    Map values; // owned values
};

} // namespace zorv
