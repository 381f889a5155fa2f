// The typed result of a query over class T.
//
//   Result<app::Person> r(conn, SimpleQuery("$app::Person.age$ > ?").addParam(30));
//   for (bool row = r.open(); row; row = r.fetchNext()) use(r.current());
//
// For a persistent T each row gives a DbPtr<T> that loads through the
// connection's cache (object ids load the stored class, so a query over a
// base class yields objects of their real classes). Where the row holds the
// whole object (see ResultBase), the pointer's first lock takes it from the
// row when the cache misses, with no statement of its own. For a transient T (a
// class flagged "db.transient") each row gives an object built from the row,
// owned by the result until the next row.
#pragma once

#include <memory>

#include "zorv/dbPtr.h"
#include "zorv/persIdentification.h"
#include "zorv/resultBase.h"

namespace zorv {

template <class T>
class Result : public ResultBase {
public:
    Result(CachedConnection* connectionUsed, const Query& select, bool preloadKeys = false)
        : ResultBase(connectionUsed, select, preloadKeys, TypeDesc<T>::getType()) {}
    ~Result() override = default;

    // Persistent classes: the pointer of the current row (refused when the
    // result stands on none), or of a preloaded row by index.
    DbPtr<T> current() const {
        DbPtr<T> pointer = pointerTo(currentKey());
        attachCurrentRow(pointer);
        return pointer;
    }
    DbPtr<T> at(int index) const {
        DbPtr<T> pointer = pointerTo(keyAt(index));
        attachRowAt(pointer, index);
        return pointer;
    }
    int size() const { return getKeyCount(); }

    // Transient classes: the object of the current row, refused as current()
    // refuses when the result stands on none (before open, past the last
    // row, after close): the object kept from the row it stood on last is
    // no row's any more.
    T& object() const {
        if (!row || !standsOnRow()) ZORV_LOG_THROW(ZorvInvalidStateException("The result stands on no row"));
        return *row;
    }

protected:
    bool loadCurrentObject(Cursor& cursor) override {
        PersIdentification identity(getQueriedType());
        row.reset(static_cast<T*>(identity.load(cursor)));
        return row != nullptr;
    }

private:
    // A pointer to the object a row's keys name: by its object id (the
    // stored class looked up) or by its key values.
    DbPtr<T> pointerTo(const KeyValues& key) const {
        if (const OidType* oid = oidOf(key)) return DbPtr<T>(getQueriedDbType(), getConnectionTicket(), *oid);
        return DbPtr<T>(getConnection(), key);
    }

    std::unique_ptr<T> row; // the current transient object
};

} // namespace zorv
