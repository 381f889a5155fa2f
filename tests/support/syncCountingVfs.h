// A SQLite VFS that counts the disk syncs of the files opened through it and
// otherwise hands every call to the VFS it wraps (the default one).
//
// While a SyncCountingVfs lives it is SQLite's default VFS, so databases
// opened meanwhile go through it; close them before it goes (it unregisters
// itself and gives the default back). One at a time per process. The counts
// are atomics: any thread may sync.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace zorvtest {

// The VFS and file callbacks are captureless lambdas, so they convert to SQLite's C function
// pointers; they reach this object only through the static `active`, which is why a second
// instance is refused.
class SyncCountingVfs {
public:
    // `active` is set only after `real` and the table are filled, because registering makes this
    // VFS the default at once. If registering fails, `active` is cleared so another instance can
    // still be built.
    SyncCountingVfs() {
        if (active != nullptr) throw std::logic_error("one SyncCountingVfs at a time");
        real = sqlite3_vfs_find(nullptr);
        if (real == nullptr) throw std::runtime_error("SQLite has no default VFS");
        std::memset(&vfs, 0, sizeof vfs);
        vfs.iVersion = 1; // the file methods below; the VFS's own calls go to `real`
        // SQLite allocates this many bytes for each open file: our File header, then the wrapped
        // VFS's own file. With 8-byte pointers the header is 8 bytes, so a wrapped size of N gives
        // 8 + N.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = "zorvtest-sync-counting";
        vfs.xOpen = &open;
        // Calls that concern the VFS itself rather than one file go straight to the wrapped VFS,
        // found through `active`.
        vfs.xDelete = [](sqlite3_vfs*, const char* n, int d) { return active->real->xDelete(active->real, n, d); };
        vfs.xAccess = [](sqlite3_vfs*, const char* n, int f, int* r) {
            return active->real->xAccess(active->real, n, f, r);
        };
        vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
            return active->real->xFullPathname(active->real, n, size, out);
        };
        vfs.xDlOpen = [](sqlite3_vfs*, const char* n) { return active->real->xDlOpen(active->real, n); };
        vfs.xDlError = [](sqlite3_vfs*, int n, char* m) { active->real->xDlError(active->real, n, m); };
        vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return active->real->xDlSym(active->real, h, s); };
        vfs.xDlClose = [](sqlite3_vfs*, void* h) { active->real->xDlClose(active->real, h); };
        vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) { return active->real->xRandomness(active->real, n, out); };
        vfs.xSleep = [](sqlite3_vfs*, int us) { return active->real->xSleep(active->real, us); };
        vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return active->real->xCurrentTime(active->real, t); };
        vfs.xGetLastError = [](sqlite3_vfs*, int n, char* m) { return active->real->xGetLastError(active->real, n, m); };
        active = this;
        // The second argument 1 makes this VFS SQLite's default, so databases opened later without
        // a VFS name use it.
        if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) {
            active = nullptr;
            throw std::runtime_error("registering the sync-counting VFS failed");
        }
    }
    // Registering `real` again with the flag 1 makes it the default again, since unregistering
    // ours does not choose the next default.
    ~SyncCountingVfs() {
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(real, 1);
        active = nullptr;
    }
    SyncCountingVfs(const SyncCountingVfs&) = delete;
    SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

    // Syncs of all files so far (database, journal, WAL).
    long syncs() const { return syncCount.load(); }

private:
    // Our file: the wrapped VFS's own file lies right behind it.
    struct File {
        sqlite3_file base;
        sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    // Valid because SQLite passes back the same buffer it allocated with szOsFile bytes for
    // open().
    static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner(); }

    // pMethods stays null until the wrapped open has set its own methods. When an open fails with
    // pMethods null, SQLite does not call xClose on the wrapper. The wrapped open's return code is
    // passed back unchanged.
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        File* file = reinterpret_cast<File*>(f);
        file->base.pMethods = nullptr;
        const int rc = active->real->xOpen(active->real, name, file->inner(), flags, outFlags);
        if (file->inner()->pMethods != nullptr) file->base.pMethods = &methods();
        return rc;
    }

    // One method table is shared by every wrapped file. It is built on first use by a
    // function-local static, so its initialisation is thread-safe. Version 3 lets SQLite make the
    // shared-memory calls used in WAL mode and the memory-map calls.
    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods m = [] {
            sqlite3_io_methods io;
            std::memset(&io, 0, sizeof io);
            io.iVersion = 3;
            io.xClose = [](sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); };
            io.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
                return in(f)->pMethods->xRead(in(f), b, n, o);
            };
            io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                return in(f)->pMethods->xWrite(in(f), b, n, o);
            };
            io.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return in(f)->pMethods->xTruncate(in(f), s); };
            // The sync is counted before it is forwarded, so a sync that fails is counted too.
            io.xSync = [](sqlite3_file* f, int flags) {
                active->syncCount.fetch_add(1);
                return in(f)->pMethods->xSync(in(f), flags);
            };
            io.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return in(f)->pMethods->xFileSize(in(f), s); };
            io.xLock = [](sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); };
            io.xUnlock = [](sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); };
            io.xCheckReservedLock = [](sqlite3_file* f, int* r) {
                return in(f)->pMethods->xCheckReservedLock(in(f), r);
            };
            io.xFileControl = [](sqlite3_file* f, int op, void* a) {
                return in(f)->pMethods->xFileControl(in(f), op, a);
            };
            io.xSectorSize = [](sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); };
            io.xDeviceCharacteristics = [](sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); };
            io.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
                return in(f)->pMethods->xShmMap(in(f), r, s, e, p);
            };
            io.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
                return in(f)->pMethods->xShmLock(in(f), o, n, fl);
            };
            io.xShmBarrier = [](sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); };
            io.xShmUnmap = [](sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); };
            io.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return in(f)->pMethods->xFetch(in(f), o, n, p);
            };
            io.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return in(f)->pMethods->xUnfetch(in(f), o, p);
            };
            return io;
        }();
        return m;
    }

    // The instance whose callbacks are live, or null when none exists.
    static inline SyncCountingVfs* active = nullptr;
    sqlite3_vfs vfs;
    sqlite3_vfs* real = nullptr;
    // Raised from whichever thread SQLite syncs on, and read by syncs().
    std::atomic<long> syncCount{0};
};

} // namespace zorvtest
