// app/person.cpp: describes app::Person to the library, at global scope.
#include "person.h"

META_BLOCK1(app::Person)
META_PARENT1(zorv::OidObject)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(age, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Person)
META_ATTR2(app::Person, name)
META_ATTR2(app::Person, age)
META_BLOCK3(app::Person, Person, app)
META_INIT(app::Person)
META_BLOCK4
META_REGISTER_TYPE(app::Person)
