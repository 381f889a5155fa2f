#include "zorv/keyValues.h"

#include <functional>
#include <memory>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

KeyValues::KeyValues(const KeyValues& other) {
    try {
        for (const auto& kv : other.values) add(kv.first, kv.second);
    } catch (...) {
        clear(); // the clones made so far
        throw;
    }
}

KeyValues& KeyValues::operator=(const KeyValues& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& kv : other.values) add(kv.first, kv.second);
    return *this;
}

KeyValues& KeyValues::operator=(KeyValues&& other) noexcept {
    if (this == &other) return *this;
    clear();
    values = std::move(other.values);
    other.values.clear();
    return *this;
}

KeyValues::~KeyValues() { clear(); }

void KeyValues::add(std::string name, const EnhancedTypeBase* value) {
    if (values.count(name) != 0) return;
    std::unique_ptr<EnhancedTypeBase> copy(static_cast<EnhancedTypeBase*>(value->clone()));
    if (!copy) ZORV_LOG_THROW(ZorvIncorrectUsageException("Key value '" + name + "' cannot be copied"));
    values.emplace(std::move(name), copy.get());
    copy.release();
}

bool KeyValues::addNoCopy(std::string name, EnhancedTypeBase* value) {
    return values.emplace(std::move(name), value).second;
}

EnhancedTypeBase& KeyValues::get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) ZORV_LOG_THROW(ZorvNotFoundException("KeyValues does not contain key " + name));
    return *it->second;
}

std::string KeyValues::toString() const {
    std::string s;
    for (const auto& kv : values) s += kv.first + ": " + kv.second->toString() + ", ";
    return s;
}

void KeyValues::clear() {
    // Every value is owned, null or not: deleting them all leaks nothing.
    for (auto& kv : values) delete kv.second;
    values.clear();
}

size_t KeyValues::hash() const {
    size_t h = values.size();
    for (const auto& kv : values)
        h = h * 1000003u ^ (std::hash<std::string>()(kv.first) * 31u + kv.second->hashValue());
    return h;
}

const std::string* KeyValues::findNaN() const {
    for (const auto& kv : values)
        if (kv.second->holdsNaN()) return &kv.first;
    return nullptr;
}

int KeyValues::compare(const KeyValues& other) const {
    if (values.size() < other.values.size()) return -1;
    if (values.size() > other.values.size()) return 1;
    auto a = values.begin();
    auto b = other.values.begin();
    for (; a != values.end(); ++a, ++b) {
        if (a->first < b->first) return -1;
        if (b->first < a->first) return 1;
        int c = a->second->compare(*b->second);
        if (c != 0) return c;
    }
    return 0;
}

} // namespace zorv
