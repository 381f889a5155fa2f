// The persistent classes of the benchmarks at the application's API: a
// two-level class, Employee : Person : OidObject (one table each, joined on
// the key), with three attributes. The header registers their metadata, so
// a program includes it in one source file only.
#pragma once

#include "zorv/oidObject.h"
#include "zorvmeta/metaSupport.h"

namespace road {
class Person : public zorv::OidObject {
public:
    zorv::EString name;
    zorv::ENumber<int> age;
};
class Employee : public Person {
public:
    zorv::ENumber<double> salary;
};
} // namespace road

META_BLOCK1(road::Person)
META_PARENT1(zorv::OidObject)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(age, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(road::Person)
META_ATTR2(road::Person, name)
META_ATTR2(road::Person, age)
META_BLOCK3(road::Person, Person, road)
META_BLOCK4

META_BLOCK1(road::Employee)
META_PARENT1(road::Person)
META_ATTR1(salary, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(road::Employee)
META_ATTR2(road::Employee, salary)
META_BLOCK3(road::Employee, Employee, road)
META_BLOCK4

META_REGISTER_TYPE(road::Person)
META_REGISTER_TYPE(road::Employee)
