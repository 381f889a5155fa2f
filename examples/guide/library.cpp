// library.cpp: describes the classes to the library, and their metadata.
#include "library.h"

// Each class's block is followed at once by its registration. Ebook names lib::Book as its parent
// and lists only megabytes, the attribute it adds. Member's parent is zorv::DatabaseObject, while
// the others derive from OidObject.
META_BLOCK1(lib::Author)
META_PARENT1(zorv::OidObject)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(lib::Author)
META_ATTR2(lib::Author, name)
META_BLOCK3(lib::Author, Author, lib)
META_BLOCK4
META_REGISTER_TYPE(lib::Author)

META_BLOCK1(lib::Book)
META_PARENT1(zorv::OidObject)
META_ATTR1(title, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(year, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(author, zorv::DbPtr<lib::Author>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(isbn, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(lib::Book)
META_ATTR2(lib::Book, title)
META_ATTR2(lib::Book, year)
META_ATTR2(lib::Book, author)
META_ATTR2(lib::Book, isbn)
META_BLOCK3(lib::Book, Book, lib)
META_BLOCK4
META_REGISTER_TYPE(lib::Book)

META_BLOCK1(lib::Ebook)
META_PARENT1(lib::Book)
META_ATTR1(megabytes, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(lib::Ebook)
META_ATTR2(lib::Ebook, megabytes)
META_BLOCK3(lib::Ebook, Ebook, lib)
META_BLOCK4
META_REGISTER_TYPE(lib::Ebook)

META_BLOCK1(lib::Member)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(code, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(lib::Member)
META_ATTR2(lib::Member, code)
META_ATTR2(lib::Member, name)
META_BLOCK3(lib::Member, Member, lib)
META_BLOCK4
META_REGISTER_TYPE(lib::Member)

META_BLOCK1(lib::Loan)
META_PARENT1(zorv::OidObject)
META_ATTR1(book, zorv::DbPtr<lib::Book>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(memberCode, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(days, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(lib::Loan)
META_ATTR2(lib::Loan, book)
META_ATTR2(lib::Loan, memberCode)
META_ATTR2(lib::Loan, days)
META_BLOCK3(lib::Loan, Loan, lib)
META_BLOCK4
META_REGISTER_TYPE(lib::Loan)

void lib::LibraryMetadata::initialize() {
    using zorv::TypeDesc;
    // The guide programs pass LibraryMetadata to Zorv::init. Version1 in schema.cpp calls this
    // method first and then marks isbn transient, so every setting here also holds for version 1.
    TypeDesc<Author>::getType().getAttribute("name")["db.type.length"].setIntValue(80);
    const zorv::Type& book = TypeDesc<Book>::getType();
    book.getAttribute("title")["db.type.length"].setIntValue(120);
    // This length must stay the same as the VARCHAR(20) that schema.cpp's migration adds by hand.
    // Otherwise the hand-made column and the metadata would disagree.
    book.getAttribute("isbn")["db.type.length"].setIntValue(20);
    const zorv::Type& member = TypeDesc<Member>::getType();
    member.getAttribute("code")["db.type.length"].setIntValue(12);
    // objects.cpp and transactions.cpp load members through KeyValues with "code". Storing a
    // second member with code M-1 is refused with ZorvDuplicateKeyException.
    member.getAttribute("code").setFeature("db.primaryKey"); // the key
    member.getAttribute("name")["db.type.length"].setIntValue(80);
    const zorv::Type& loan = TypeDesc<Loan>::getType();
    // This is 12, the same as Member.code. Loan stores the member's key as a string, not as a
    // pointer.
    loan.getAttribute("memberCode")["db.type.length"].setIntValue(12);
    // queries.cpp selects loans with a condition on $lib::Loan.book$, the attribute this index
    // covers.
    loan.getAttribute("book")["db.index"].setStringValue("book"); // index Loan_book
}
