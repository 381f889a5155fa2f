#include "zorv/keyValues.h"

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

void KeyValues::copyFrom(const KeyValues& other) {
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
    // Values only: equal key values have equal names anyway, and the keys
    // of one class share theirs, so hashing names would only cost time.
    size_t h = values.size();
    for (const auto& kv : values) h = h * 1000003u ^ kv.second->hashValue();
    return h;
}

const std::string* KeyValues::findHolding(bool (EnhancedTypeBase::*holds)() const) const {
    for (const auto& kv : values)
        if ((kv.second->*holds)()) return &kv.first;
    return nullptr;
}

namespace {
// Shapes live as long as the process: identities hold them by pointer, and
// the few shapes there are (about one per class) cost little.
const std::string* internShape(const std::string& shape) {
    // Most identities a thread builds are of the shape it built last.
    thread_local const std::string* last = nullptr;
    if (last != nullptr && *last == shape) return last;
    static std::mutex lock;
    static std::unordered_set<std::string>* shapes = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> guard(lock);
    last = &*shapes->insert(shape).first;
    return last;
}
} // namespace

bool KeyValues::orderKey(const std::string*& shape, std::string& valueBytes, const void* scope) const {
    // The shape: the scope's address, then each name (escaped and ended as
    // a text), then its value's class tag.
    std::string names(reinterpret_cast<const char*>(&scope), sizeof scope);
    std::string bytes;
    for (const auto& kv : values) {
        EnhancedTypeBase::appendOrderedText(names, kv.first.data(), kv.first.size());
        const unsigned char tag = kv.second->appendOrderKey(bytes);
        if (tag == 0) return false;
        names += static_cast<char>(tag);
    }
    shape = internShape(names);
    valueBytes = std::move(bytes);
    return true;
}

int KeyValues::compare(const KeyValues& other) const {
    if (values.size() < other.values.size()) return -1;
    if (values.size() > other.values.size()) return 1;
    auto a = values.begin();
    auto b = other.values.begin();
    for (; a != values.end(); ++a, ++b) {
        int c = a->first.compare(b->first);
        if (c != 0) return c < 0 ? -1 : 1;
        c = a->second->compare(*b->second);
        if (c != 0) return c;
    }
    return 0;
}

} // namespace zorv
