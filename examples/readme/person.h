// app/person.h
#pragma once

#include "zorvsqlite/zorvSqlite.h"

namespace app {

class Person : public zorv::OidObject {
public:
    zorv::EString name;
    zorv::ENumber<int> age;

private:
    ZORV_META_FRIEND(app::Person)
    // Runs when the library starts: the class's metadata.
    static void zorvInit(zorv::Type& type) {
        type.getAttribute("name")["db.type.length"].setIntValue(60); // strings need a length
    }
};

} // namespace app
