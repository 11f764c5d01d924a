// Per-user named mutexes and the system-wide log lock on Linux, realised as flock(2) on
// lock files: the kernel releases a lock when its owner dies, like an abandoned mutex.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

struct NamedMutex {
    int fd;
};

struct LogLock {
    int fd = -1;
    bool held = false;    // this record holds the file lock
    bool stalled = false; // a wait ran out: until the lock is seen free, nobody waits for it
};

namespace posix {

// Per-user runtime objects live in the user's runtime folder, private to the user. A folder
// that another user made first (in the shared temporary folder) is never used: whoever owns
// it could end or instruct the user's programs.
std::string runtimeFolder(std::string* error) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (xdg && *xdg) {
        dir = std::string(xdg) + "/velanto";
    } else {
        makeDirectories(driveTmpDir(), 0777);
        dir = driveTmpDir() + "/velanto-" + std::to_string(geteuid());
    }
    return privateDirectory(dir, error) ? dir : std::string();
}

std::string runtimeObjectPath(const std::string& name, const char* suffix) {
    const std::string dir = runtimeFolder();
    if (dir.empty()) return std::string();
    std::string safe = name;
    for (char& c : safe)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return dir + "/" + safe + suffix;
}

} // namespace posix

namespace {

int flockRetrying(int fd, int operation) {
    int rc;
    while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return rc;
}

// Serialises the threads of this process: flock on one shared descriptor does not.
std::mutex& logThreads() {
    static std::mutex mutex;
    return mutex;
}

LogLock gLogLock;

} // namespace

NamedMutex* acquireNamedMutex(const std::string& name, std::uint32_t timeoutMs,
                              MutexOutcome* outcome) {
    if (outcome) *outcome = MutexOutcome::Failed;
    const std::string path = posix::runtimeObjectPath(name, ".lock");
    return path.empty() ? nullptr : acquireFileLock(path, timeoutMs, outcome);
}

NamedMutex* acquireFileLock(const std::string& path, std::uint32_t timeoutMs,
                            MutexOutcome* outcome) {
    MutexOutcome ignored;
    MutexOutcome& result = outcome ? *outcome : ignored;
    result = MutexOutcome::Failed;
    // Each acquisition has its own descriptor, so two threads contend as on Windows.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    result = MutexOutcome::Busy;

    bool acquired = false;
    int lastError = 0;
    if (timeoutMs == kWaitForever) {
        acquired = flockRetrying(fd, LOCK_EX) == 0;
        lastError = errno;
    } else {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
                acquired = true;
                break;
            }
            lastError = errno;
            if (lastError != EWOULDBLOCK) break;
            auto now = Clock::now();
            if (now >= deadline) break;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
        }
    }
    if (!acquired) {
        if (lastError != EWOULDBLOCK) result = MutexOutcome::Failed;
        close(fd);
        return nullptr;
    }
    result = MutexOutcome::Acquired;
    return new NamedMutex{fd};
}

void releaseNamedMutex(NamedMutex* mutex) {
    if (!mutex) return;
    flockRetrying(mutex->fd, LOCK_UN);
    close(mutex->fd);
    delete mutex;
}

namespace {

// Every user's programs write the same log, so the lock file lies in a folder every user may
// write, and root runs the worker: nothing there is followed or created through a link, and
// only a file this process created is opened up to everyone. A read-only descriptor is enough
// for flock.
int openSharedLockFile(const std::string& path) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666); // against the umask; failure only keeps other users unserialised
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = open(path.c_str(), flags);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            close(fd);
            return -1;
        }
        if (errno != ENOENT) return -1; // a link, or not ours to open
    }
    return -1;
}

// Anyone can hold the shared lock for as long as they like; a record waits for it this long
// and then goes out without it (it is one appended write, so it stays a whole line).
constexpr auto kLogLockWait = std::chrono::seconds(1);

bool lockBefore(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

// The lock object is process-wide and never freed, so a writer racing a reopen never
// touches freed memory; its descriptor changes only under the thread mutex.
LogLock* openLogLock() {
    std::lock_guard<std::mutex> guard(logThreads());
    if (gLogLock.fd < 0) {
        posix::makeDirectories(driveTmpDir(), 0777);
        const int fd = openSharedLockFile(driveTmpDir() + "/.ZmLog.lock");
        if (fd < 0) return nullptr;
        gLogLock.fd = fd;
        gLogLock.stalled = false;
    }
    return &gLogLock;
}

void closeLogLock(LogLock* lock) {
    if (!lock) return;
    std::lock_guard<std::mutex> guard(logThreads());
    if (lock->fd >= 0) close(lock->fd);
    lock->fd = -1;
}

void acquireLogLock(LogLock* lock) {
    logThreads().lock();
    if (!lock || lock->fd < 0) return;
    const auto now = std::chrono::steady_clock::now();
    lock->held = lockBefore(lock->fd, lock->stalled ? now : now + kLogLockWait);
    lock->stalled = !lock->held;
}

void releaseLogLock(LogLock* lock) {
    if (lock && lock->fd >= 0 && lock->held) flockRetrying(lock->fd, LOCK_UN);
    if (lock) lock->held = false;
    logThreads().unlock();
}

} // namespace platform
