/*
 * Wraps the default SQLite VFS in a copy of itself that differs only in name, per-file size and
 * xOpen. Each file opened through it is a CFile header followed by the real file, and one static
 * method table forwards every call to that real file through RealOf. The shared state is the
 * static Instance pointer, which xWrite reads to see DiskFull, and a per-thread counter that xSync
 * bumps for "-wal" files. Registration only affects later opens, so construct it before the
 * connections it should see.
 */
#pragma once

// A file system layer for SQLite in tests: every call goes to the real one,
// but writes can be made to fail as on a full disk, and the syncs of the
// write-ahead log made by the calling thread are counted. Registered as the
// default while an instance lives; one at a time.
#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace vornique::test {

class CFaultVfs {
public:
    // Copying *m_real keeps the real VFS's other entry points. szOsFile grows by sizeof(CFile), so
    // SQLite allocates the header and the real file in one block.
    CFaultVfs() {
        m_real = sqlite3_vfs_find(nullptr);
        m_vfs = *m_real;
        m_vfs.zName = "vornique-fault";
        m_vfs.szOsFile = static_cast<int>(sizeof(CFile)) + m_real->szOsFile;
        m_vfs.pAppData = this;
        m_vfs.xOpen = &Open;
        Instance() = this;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    // The real VFS is made the default again before this one is removed, so later opens go
    // straight to it.
    ~CFaultVfs() {
        sqlite3_vfs_register(m_real, 1);
        sqlite3_vfs_unregister(&m_vfs);
        Instance() = nullptr;
    }
    CFaultVfs(const CFaultVfs&) = delete;
    CFaultVfs& operator=(const CFaultVfs&) = delete;

    // While true, every write fails with SQLITE_FULL.
    std::atomic<bool> DiskFull{false};
    // Syncs of a "-wal" file made by the calling thread.
    static int& WalSyncsOfThisThread() {
        // The count is per thread, so syncs made by other threads never reach a test reading its
        // own count. Tests zero it before the call they measure.
        thread_local int count = 0;
        return count;
    }

private:
    // Base comes first, so the sqlite3_file pointer SQLite passes can be cast to CFile. The real
    // file starts right after the header, at this + 1.
    struct CFile {
        sqlite3_file Base;
        bool Wal;
        sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    // The io methods receive only the file, not the VFS, so xWrite finds the live instance here.
    // The pointer is null once the instance is destroyed.
    static CFaultVfs*& Instance() {
        static CFaultVfs* instance = nullptr;
        return instance;
    }
    static sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<CFile*>(f)->Real(); }

    // The header is zeroed first. If the real open fails, pMethods stays null and SQLite makes no
    // further calls on the file.
    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<CFaultVfs*>(vfs->pAppData);
        auto* f = reinterpret_cast<CFile*>(file);
        std::memset(f, 0, sizeof(CFile));
        const int rc = self->m_real->xOpen(self->m_real, name, f->Real(), flags, outFlags);
        if (rc != SQLITE_OK) return rc;
        const std::size_t length = name ? std::strlen(name) : 0;
        // A name like "x.db-wal" is marked. A null name gives length 0 and is not marked.
        f->Wal = length > 4 && std::strcmp(name + length - 4, "-wal") == 0;
        f->Base.pMethods = &Methods();
        return SQLITE_OK;
    }

    // Built once and shared by every wrapped file. Version 3 includes the shared-memory and fetch
    // entries that write-ahead logging uses.
    static const sqlite3_io_methods& Methods() {
        static const sqlite3_io_methods methods = [] {
            sqlite3_io_methods m{};
            m.iVersion = 3;
            m.xClose = [](sqlite3_file* f) {
                const int rc = RealOf(f)->pMethods->xClose(RealOf(f));
                f->pMethods = nullptr;
                return rc;
            };
            m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
                return RealOf(f)->pMethods->xRead(RealOf(f), p, n, o);
            };
            m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
                // SQLITE_FULL is returned before the real file is touched, so no part of the write
                // lands. The null check lets files that outlive the instance write normally.
                if (Instance() != nullptr && Instance()->DiskFull.load()) return SQLITE_FULL;
                return RealOf(f)->pMethods->xWrite(RealOf(f), p, n, o);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return RealOf(f)->pMethods->xTruncate(RealOf(f), n); };
            m.xSync = [](sqlite3_file* f, int flags) {
                if (reinterpret_cast<CFile*>(f)->Wal) ++WalSyncsOfThisThread();
                return RealOf(f)->pMethods->xSync(RealOf(f), flags);
            };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return RealOf(f)->pMethods->xFileSize(RealOf(f), n); };
            m.xLock = [](sqlite3_file* f, int l) { return RealOf(f)->pMethods->xLock(RealOf(f), l); };
            m.xUnlock = [](sqlite3_file* f, int l) { return RealOf(f)->pMethods->xUnlock(RealOf(f), l); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
                return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), r);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* a) {
                return RealOf(f)->pMethods->xFileControl(RealOf(f), op, a);
            };
            m.xSectorSize = [](sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) {
                return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f));
            };
            m.xShmMap = [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
                return RealOf(f)->pMethods->xShmMap(RealOf(f), i, s, e, p);
            };
            m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
                return RealOf(f)->pMethods->xShmLock(RealOf(f), o, n, fl);
            };
            m.xShmBarrier = [](sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int d) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), d); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return RealOf(f)->pMethods->xFetch(RealOf(f), o, n, p);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return RealOf(f)->pMethods->xUnfetch(RealOf(f), o, p);
            };
            return m;
        }();
        return methods;
    }

    sqlite3_vfs* m_real = nullptr;
    // SQLite holds a pointer to this while it is registered, so the object must stay where it is.
    sqlite3_vfs m_vfs{};
};

}  // namespace vornique::test
