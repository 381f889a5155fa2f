// A database driver: a metadata holder that carries the driver's statement
// features as POINTER values under "db.driver.feature." + feature name.
// The driver owns its features; callers borrow them for one operation.
#pragma once

#include <string>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvcommon/trace.h"

namespace zorv {

class Driver : public MetadataHolder {
public:
    ~Driver() override;

    // The dialect's name ("sqlite", ...).
    virtual std::string getName() const = 0;
    std::string getMetaPlace() const override { return "driver " + getName(); }

    // The feature object of interface T (T::getName() is its feature name).
    // A driver without it raises ZorvNotSupportedException.
    template <class T>
    T& getFeature() const {
        const std::string key = "db.driver.feature." + T::getName();
        void* p = hasMeta(key, true, true) ? getMeta(key, true, true).getPointerValue() : nullptr;
        if (p == nullptr)
            ZORV_LOG_THROW(ZorvNotSupportedException("Driver " + getName() + " has no feature " + T::getName()));
        return *static_cast<T*>(p);
    }

protected:
    // Registers `feature` under its interface's name.
    template <class T>
    void setFeature(T* feature) {
        (*this)["db.driver.feature." + T::getName()].setPointerValue(feature);
    }
};

} // namespace zorv
