// A persistent object identified by an object id drawn from the database.
//
// Its attributes: `oid` (the object id), `className` (the qualified name of
// the stored class) and `serialId` (a version stamp renewed on every
// update). By default they map to table "OidObject", columns "OID",
// "CLASSNAME" and "SERIALID"; an application may choose other names before
// the library starts, but `oid` is always the primary key.
#pragma once

#include "zorv/databaseObject.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"

namespace zorv {

using OidType = ENumber<unsigned long>;
using SerialIdType = ENumber<unsigned long>;

class OidObject : public DatabaseObject {
public:
    OidObject();
    OidObject(const OidObject& other);
    OidObject& operator=(const OidObject& other);
    ~OidObject() override;

    void onCreate() override {}
    bool isDatabaseObject() const override { return true; }
    bool isOidObject() const override { return true; }
    void runOnZorvCreate() override { onZorvCreate(); }

    OidType oid;
    EString className;
    SerialIdType serialId;

protected:
    // Records the object's own qualified class name, then runs onCreate.
    void onZorvCreate();

private:
    friend class TypeDesc<OidObject>;
    static void zorvInit(Type& type);
};

} // namespace zorv
