// Files confined to a private folder, on Linux: every step from the folder down is an openat
// relative to the descriptor of the step before, with O_NOFOLLOW, so a symbolic link or a
// folder renamed in meanwhile cannot lead the walk out of the folder.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The components of a full path, without empty and "." ones; false for a relative path, a
// ".." component, a trailing separator (it names a folder) or a NUL inside.
bool splitFullPath(const std::string& path, std::vector<std::string>& out) {
    out.clear();
    if (path.empty() || path[0] != '/' || path.back() == '/' ||
        path.find('\0') != std::string::npos)
        return false;
    std::size_t at = 1;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") return false;
        if (!part.empty() && part != ".") out.push_back(part);
        at = end + 1;
    }
    return true;
}

// A trailing separator would make lstat and O_NOFOLLOW follow a link in the last place.
std::string withoutTrailingSeparators(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// The components of path below folder; false when path does not lie strictly below it.
bool componentsBelow(const std::string& folder, const std::string& path,
                     std::vector<std::string>& below) {
    std::vector<std::string> base;
    if (!splitFullPath(withoutTrailingSeparators(folder), base) || !splitFullPath(path, below))
        return false;
    if (below.size() <= base.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (below[i] != base[i]) return false;
    below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(base.size()));
    return true;
}

bool isPrivateFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The folder itself may sit below symbolic links of the user's own setting (a linked home);
// only its last component must not be one. What lstat saw is what was opened.
int openPrivateFolder(const std::string& given) {
    const std::string folder = withoutTrailingSeparators(given);
    struct stat seen, opened;
    if (lstat(folder.c_str(), &seen) != 0 || !isPrivateFolder(seen)) return -1;
    Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || !isPrivateFolder(opened) ||
        opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return -1;
    return fd.release();
}

// Walks from the folder to the one holding the file (creating missing ones when asked) and
// answers its descriptor and the file's name; -1 when the path may not be reached.
int openParentInside(const std::string& folder, const std::string& path, bool create,
                     std::string& name) {
    std::vector<std::string> below;
    if (!componentsBelow(folder, path, below)) return -1;
    Descriptor dir(openPrivateFolder(folder));
    if (dir.get() < 0) return -1;
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
        const char* part = below[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(dir.get(), part, flags);
        if (next < 0 && errno == ENOENT && create &&
            (mkdirat(dir.get(), part, 0700) == 0 || errno == EEXIST))
            next = openat(dir.get(), part, flags);
        struct stat st;
        if (next < 0 || fstat(next, &st) != 0 || !isPrivateFolder(st)) {
            if (next >= 0) close(next);
            return -1;
        }
        dir.reset(next);
    }
    name = below.back();
    return dir.release();
}

} // namespace

bool makePrivateFolder(const std::string& given) {
    const std::string folder = withoutTrailingSeparators(given);
    struct stat st;
    if (folder.empty() || folder[0] != '/') return false;
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || !posix::makeDirectories(folder, 0700)) return false;
        if (lstat(folder.c_str(), &st) != 0) return false;
    }
    return isPrivateFolder(st);
}

bool isPathInsideFolder(const std::string& folder, const std::string& path) {
    std::vector<std::string> below;
    return componentsBelow(folder, path, below);
}

bool readConfinedFile(const std::string& folder, const std::string& path, std::string& bytes) {
    bytes.clear();
    std::string name;
    Descriptor dir(openParentInside(folder, path, false, name));
    if (dir.get() < 0) return false;
    // Without blocking, so a FIFO planted in the folder cannot hold the caller.
    Descriptor fd(
        openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !posix::isOwnSingleFile(st)) return false;
    return posix::readToEnd(fd.get(), UINT64_MAX, bytes);
}

bool writeConfinedFile(const std::string& folder, const std::string& path,
                       const std::string& bytes) {
    std::string name;
    Descriptor dir(openParentInside(folder, path, true, name));
    if (dir.get() < 0) return false;
    // Truncated only once known to be the user's own plain file: O_TRUNC at open would
    // already empty a file that turns out to have a second name elsewhere. O_NONBLOCK keeps
    // a FIFO from holding the caller.
    Descriptor fd(openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         0600));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !posix::isOwnSingleFile(st)) return false;
    if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) return false;
    if (ftruncate(fd.get(), 0) != 0 || !posix::writeAll(fd.get(), bytes.data(), bytes.size()))
        return false;
    return close(fd.release()) == 0;
}

bool replaceConfinedFile(const std::string& folder, const std::string& path,
                         const std::string& bytes) {
    std::string name;
    Descriptor dir(openParentInside(folder, path, true, name));
    if (dir.get() < 0) return false;
    const std::string aside =
        "." + name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(gettid());
    unlinkat(dir.get(), aside.c_str(), 0);
    Descriptor fd(openat(dir.get(), aside.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    bool ok = fchmod(fd.get(), 0600) == 0 &&
              posix::writeAll(fd.get(), bytes.data(), bytes.size()) && fsync(fd.get()) == 0;
    ok = close(fd.release()) == 0 && ok;
    if (ok && renameat(dir.get(), aside.c_str(), dir.get(), name.c_str()) == 0) return true;
    unlinkat(dir.get(), aside.c_str(), 0);
    return false;
}

} // namespace platform
