// A small persistent domain on SQLite, shared by the library's tests.
//
//   app::Person : OidObject      vertical; age ENumber<int>, name EString(50)
//   app::Employee : Person       vertical; salary ENumber<double>
//   app::Intern : Employee       filtered into app::Employee; school EString(40)
//   app::Vip : Person            filtered into app::Person; level ENumber<int>
//   app::Contractor : Person     horizontal; rate ENumber<double>
//   app::Account                 key-based (number EString(20) key), vertical; balance
//   app::Savings : Account       vertical; rate
//   app::Checking : Account      horizontal; overdraft
//   app::Shape : OidObject       object type; color EString(10)
//   app::Circle : Shape          object type; radius ENumber<double>
//   app::Thing : OidObject       object type, no attributes of its own
//   app::Gadget : Thing          object type; size ENumber<int>
//   app::Project : OidObject     vertical; title EString(40), lead DbPtr<Person>
//   app::Assignment              transient (rows of free queries); person, project
//                                EString(50)
//
// MappingTest starts the library once per process and gives every test a
// fresh database with the schema created: an in-memory SQLite one, or a
// schema of its own on PostgreSQL (testDatabase.h). A subclass's SetUp
// returns at once when the base skipped (IsSkipped()).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorvdb/connection.h"
#include "support/testDatabase.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace app {

class Person : public zorv::OidObject {
public:
    Person() { built.fetch_add(1, std::memory_order_relaxed); }
    Person(const Person& other) = default;

    zorv::ENumber<int> age;
    zorv::EString name;

    // Objects of Person and its subclasses built new (not copied) so far:
    // for tests of how many objects an operation builds.
    static std::atomic<long> built;
};

class Employee : public Person {
public:
    zorv::ENumber<double> salary;
};

class Intern : public Employee {
public:
    zorv::EString school;
};

class Vip : public Person {
public:
    zorv::ENumber<int> level;
};

class Contractor : public Person {
public:
    zorv::ENumber<double> rate;
};

class Account : public zorv::DatabaseObject {
public:
    ~Account() override;

    zorv::EString number;
    zorv::ENumber<double> balance;

    // Run (then emptied) by the next Account the calling thread destroys:
    // for tests of a cache whose objects' destructors call it. Must not throw.
    static thread_local std::function<void()> onDestroyed;
};

class Savings : public Account {
public:
    zorv::ENumber<double> rate;
};

class Checking : public Account {
public:
    zorv::ENumber<double> overdraft;
};

class Shape : public zorv::OidObject {
public:
    zorv::EString color;
};

class Circle : public Shape {
public:
    zorv::ENumber<double> radius;
};

class Thing : public zorv::OidObject {};

class Gadget : public Thing {
public:
    zorv::ENumber<int> size;
};

class Project : public zorv::OidObject {
public:
    zorv::EString title;
    zorv::DbPtr<Person> lead;
};

class Assignment : public zorv::DatabaseObject {
public:
    zorv::EString person;
    zorv::EString project;
};

} // namespace app

namespace zorvtest {

// Starts the library (once per process) with the fixture's metadata.
void startLibrary();

// Runs every statement of a script.
void runScript(zorv::Connection& conn, const std::vector<std::string>& script);

// One text column of one row per row of the result of plain SQL.
std::vector<std::string> queryColumn(zorv::Connection& conn, const std::string& sql);
long queryCount(zorv::Connection& conn, const std::string& sql);

// The columns of a table in declared order, from the database's catalog.
std::vector<std::string> tableColumns(zorv::Connection& conn, const std::string& table);
// Every table, view, index and sequence of the schema as "kind name", sorted.
std::vector<std::string> schemaListing(zorv::Connection& conn);
// How many tables, views, sequences and functions the schema holds (on
// SQLite: every object it lists).
long schemaObjects(zorv::Connection& conn);
// A whole REAL as the database prints it: SQLite's "10.0" is "10" on PostgreSQL.
std::string realText(const std::string& sqliteText);

// A trigger `name` on `table` (its name as the schema writes it) that
// refuses each row's `event` (INSERT, UPDATE or DELETE) with `message` while
// `condition` holds (an SQL expression; NEW names the row of an insert or
// update), written in the dialect of the database the process runs on.
void createRefusingTrigger(zorv::Connection& conn, const std::string& name, const std::string& event,
                           const std::string& table, const std::string& condition, const std::string& message);
void dropRefusingTrigger(zorv::Connection& conn, const std::string& name, const std::string& table);

class MappingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startLibrary(); }
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TestDatabase> testDb; // on the database the process runs on
    zorv::Database* db = nullptr;         // testDb's
    std::unique_ptr<zorv::Connection> conn;
};

} // namespace zorvtest
