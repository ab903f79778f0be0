// A SQLite VFS for tests that stands for a law file on a network mount that
// stops answering: while stalled, every file open or read blocks in the
// "file system" until released, out of reach of SQLite's progress handler.
// It becomes the default VFS while a `StalledMountScope` lives, and passes
// every call through while not stalled.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qm::law_db::testing {

class StallingVfs {
public:
    static constexpr const char* kName = "qm-stalling";

    // Registered once for the process; never destroyed.
    static StallingVfs& instance() {
        static StallingVfs* vfs = new StallingVfs();
        return *vfs;
    }
    // Connections opened from now on go through this VFS (or again through
    // the system's own).
    void make_default(bool on) { sqlite3_vfs_register(on ? &vfs_ : root_, 1); }

    void stall_reads(bool on) { set(reads_, on); }
    void stall_opens(bool on) { set(opens_, on); }
    // Lets every blocked call go on and stops stalling.
    void release() {
        std::lock_guard lock(mutex_);
        reads_ = opens_ = false;
        changed_.notify_all();
    }
    // Waits until no call is blocked any more.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blocked_ == 0; });
    }
    // Waits until some call is blocked.
    void wait_blocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blocked_ > 0; });
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    StallingVfs() {
        root_ = sqlite3_vfs_find(nullptr);
        vfs_ = *root_;
        vfs_.pNext = nullptr;
        vfs_.zName = kName;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + root_->szOsFile;
        vfs_.xOpen = &open_file;
        methods_.iVersion = 2;
        methods_.xClose = [](sqlite3_file* f) {
            auto* real = real_of(f);
            return real->pMethods->xClose(real);
        };
        methods_.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
            instance().gate(instance().reads_);
            auto* real = real_of(f);
            return real->pMethods->xRead(real, buf, n, at);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
            return real_of(f)->pMethods->xWrite(real_of(f), buf, n, at);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); };
        methods_.xSync = [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); };
        methods_.xLock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); };
        methods_.xUnlock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
        };
        methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
        methods_.xShmUnmap = [](sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); };
        sqlite3_vfs_register(&vfs_, 0);
    }

    static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        auto& self = instance();
        self.gate(self.opens_);
        auto* file = reinterpret_cast<File*>(f);
        std::memset(file, 0, sizeof(File));
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        const int rc = self.root_->xOpen(self.root_, name, file->real, flags, out_flags);
        file->base.pMethods = file->real->pMethods ? &self.methods_ : nullptr;
        return rc;
    }

    void set(bool& flag, bool on) {
        std::lock_guard lock(mutex_);
        flag = on;
        changed_.notify_all();
    }
    void gate(const bool& flag) {
        std::unique_lock lock(mutex_);
        if (!flag) return;
        ++blocked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !flag; });
        --blocked_;
        changed_.notify_all();
    }

    sqlite3_vfs* root_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reads_ = false;
    bool opens_ = false;
    int blocked_ = 0;
};

// Files opened while it lives go through the stalling VFS; at its end
// nothing is stalled any more and the system's VFS is the default again.
class StalledMountScope {
public:
    StalledMountScope() { StallingVfs::instance().make_default(true); }
    ~StalledMountScope() {
        StallingVfs::instance().release();
        StallingVfs::instance().make_default(false);
    }
    StallingVfs* operator->() { return &StallingVfs::instance(); }
};

}  // namespace qm::law_db::testing
