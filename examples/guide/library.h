// library.h: the lending library's classes.
#pragma once

#include "zorvsqlite/zorvSqlite.h"

namespace lib {

// Identified by a generated object id.
class Author : public zorv::OidObject {
public:
    zorv::EString name;
};

class Book : public zorv::OidObject {
public:
    zorv::EString title;
    zorv::ENumber<int> year;
    zorv::DbPtr<Author> author; // stored as the author's object id
    zorv::EString isbn;         // added in version 2 (see schema.cpp)
};

// A subclass: its own table holds what it adds (vertical mapping).
class Ebook : public Book {
public:
    zorv::ENumber<double> megabytes;
};

// Identified by its key attribute, the member code.
class Member : public zorv::DatabaseObject {
public:
    zorv::EString code;
    zorv::EString name;
};

class Loan : public zorv::OidObject {
public:
    zorv::DbPtr<Book> book;    // a Book or an Ebook
    zorv::EString memberCode;  // a Member's key (pointers reach id-based classes only)
    zorv::ENumber<int> days;
};

// The metadata of the classes above; run by Zorv::init.
class LibraryMetadata : public zorv::MetadataInitializer {
public:
    void initialize() override;
};

} // namespace lib
