// A database driver: a metadata holder that carries the driver's statement
// features as POINTER values under "db.driver.feature." + feature name.
// The driver owns its features; callers borrow them for one operation.
//
// Features are asked for on every statement, so the ones registered with
// setFeature are also kept in a table indexed by a number drawn once per
// feature interface: getFeature finds them without building the key or
// searching the metadata. The table is filled while the driver is built and
// only read afterwards (any thread). A feature placed under its key by other
// means is still found through the metadata.
#pragma once

#include <string>
#include <vector>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvcommon/trace.h"

namespace zorv {

class Driver : public MetadataHolder {
public:
    Driver();
    // A driver's features and texts are its own: never copied.
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() override;

    // A number no other driver of the process has, before or after (drawn
    // when built, never given again), unlike its address: a caller may
    // keep what it learnt of this driver (a kept text) under it and know,
    // by a driver's serial alone, whether that driver is the one.
    unsigned long long getSerial() const { return serial; }

    // The dialect's name ("sqlite", ...).
    virtual std::string getName() const = 0;
    std::string getMetaPlace() const override { return "driver " + getName(); }

    // The feature object of interface T (T::getName() is its feature name).
    // A driver without it raises ZorvNotSupportedException.
    template <class T>
    T& getFeature() const {
        T* feature = findFeature<T>();
        if (feature == nullptr)
            ZORV_LOG_THROW(ZorvNotSupportedException("Driver " + getName() + " has no feature " + T::getName()));
        return *feature;
    }
    // The feature object of interface T, or null when the driver has none.
    template <class T>
    T* findFeature() const {
        const size_t slot = featureSlot<T>();
        if (slot < features.size() && features[slot] != nullptr) return static_cast<T*>(features[slot]);
        const Metadata* m = findMeta("db.driver.feature." + T::getName());
        return m != nullptr ? static_cast<T*>(m->getPointerValue()) : nullptr;
    }

protected:
    // Registers `feature` under its interface's name; call while the driver
    // is being built.
    template <class T>
    void setFeature(T* feature) {
        (*this)["db.driver.feature." + T::getName()].setPointerValue(feature);
        const size_t slot = featureSlot<T>();
        if (features.size() <= slot) features.resize(slot + 1, nullptr);
        features[slot] = feature;
    }

private:
    // The table index of feature interface T, drawn on first use.
    template <class T>
    static size_t featureSlot() {
        static const size_t slot = nextFeatureSlot();
        return slot;
    }
    static size_t nextFeatureSlot();

    const unsigned long long serial; // see getSerial
    std::vector<void*> features; // by featureSlot; written only by setFeature
};

} // namespace zorv
