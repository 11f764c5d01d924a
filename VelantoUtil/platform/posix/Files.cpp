// Folders and files on Linux.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Answers folder queries from VELANTO_ROOT, the XDG variables, user-dirs.dirs and the home folder,
// and reads, writes, copies and removes files through raw descriptors. Readers open with
// O_NONBLOCK and judge the open descriptor with fstat, so a path swapped after a check cannot
// change what is read; the trusted readers add owner, mode and link-count rules on top. Tree
// removal and pattern deletion work relative to an open folder descriptor and never follow a link.
// The posix helpers at the end (whole reads and writes, copying, private folders) are also what
// the crash and event code call.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Adds a '/' unless one already ends the path; an empty path becomes "/".
std::string withTrailingSeparator(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// $HOME first, else the password entry of the real user; trailing slashes are trimmed but a lone
// "/" is kept, and an empty result means neither source gave a folder.
std::string homeWithoutSeparator() {
    std::string home = env("HOME");
    if (home.empty()) {
        struct passwd* pw = getpwuid(getuid());
        if (pw && pw->pw_dir) home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// An entry of user-dirs.dirs, such as XDG_DESKTOP_DIR="$HOME/Desktop".
bool fromUserDirs(const std::string& home, const std::string& entry, std::string& out) {
    std::string configHome = env("XDG_CONFIG_HOME");
    if (configHome.empty()) configHome = home + "/.config";
    std::string content;
    // No file, or one that cannot be read, sends the caller to its default folder.
    if (!readTextFile(configHome + "/user-dirs.dirs", content)) return false;
    const std::string key = entry + "=";
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        // Only a line starting exactly with the key matches; an indented or commented-out entry is
        // skipped.
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        // Strips one pair of surrounding quotes: "$HOME/Desktop" in quotes becomes $HOME/Desktop,
        // then home + "/Desktop".
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
        // A relative or empty value fails at the first matching line; later lines are not looked
        // at.
        if (value.empty() || value[0] != '/') return false;
        out = value;
        return true;
    }
    return false;
}

} // namespace

char pathSeparator() {
    return '/';
}
bool isPathSeparator(char c) {
    return c == '/';
}

std::string machineRoot() {
    // Without VELANTO_ROOT the root is empty, so the folders below become /var/lib, /etc and /tmp;
    // trailing slashes go, so "/opt/x/" gives "/opt/x/tmp".
    std::string root = env("VELANTO_ROOT");
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string commonAppDataDir() {
    return machineRoot() + "/var/lib";
}
std::string windowsDir() {
    return machineRoot() + "/etc";
}
std::string driveTmpDir() {
    return machineRoot() + "/tmp";
}
std::string defaultLogBase() {
    std::string dir;
    // Empty when the per-user folder under the tmp folder cannot be made private.
    return userPrivateFolder(driveTmpDir(), dir) ? dir + "/ZmLog.log" : std::string();
}

bool userPrivateFolder(const std::string& sharedFolder, std::string& out, std::string* error) {
    // Named by the effective uid, e.g. /tmp/velanto-1000 for uid 1000. The shared folder is made
    // first with its result ignored; privateDirectory then decides.
    const std::string dir = sharedFolder + "/velanto-" + std::to_string(geteuid());
    makeDirectories(sharedFolder);
    if (!posix::privateDirectory(dir, error)) return false;
    out = dir;
    return true;
}

bool userCopyFolder(std::string& out, std::string* error) {
    std::vector<std::string> candidates;
    const std::string runtime = env("XDG_RUNTIME_DIR");
    // The runtime folder is tried before the cache folder; the first candidate that is, or
    // becomes, a 0700 folder of this user wins.
    if (!runtime.empty()) candidates.push_back(runtime + "/velanto");
    std::string cache = env("XDG_CACHE_HOME");
    if (cache.empty() && !homeWithoutSeparator().empty()) cache = homeWithoutSeparator() + "/.cache";
    if (!cache.empty()) candidates.push_back(cache + "/velanto");
    std::string reasons = candidates.empty() ? "no runtime folder and no home folder" : "";
    for (const auto& candidate : candidates) {
        // The parent is made with 0700 and its failure ignored; privateDirectory reports the
        // outcome.
        posix::makeDirectories(candidate.substr(0, candidate.rfind('/')), 0700);
        std::string reason;
        if (posix::privateDirectory(candidate, &reason)) {
            out = candidate;
            return true;
        }
        // Each candidate's reason is kept, joined by "; ", as the error text when all of them
        // fail.
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    if (error) *error = reasons;
    return false;
}

std::string homeDir() {
    return withTrailingSeparator(homeWithoutSeparator());
}

// $TMPDIR when it is the user's own folder that nobody else may write; otherwise (unset, or
// the shared /tmp) a folder in the user's private runtime folder.
bool userTempDir(std::string& out) {
    const std::string dir = env("TMPDIR");
    struct stat st;
    // lstat, so a TMPDIR that is a symbolic link is refused; mask 022 rejects any group or other
    // write bit.
    if (!dir.empty() && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
        out = withTrailingSeparator(dir);
        return true;
    }
    const std::string runtime = posix::runtimeFolder();
    // On failure out is left untouched.
    if (runtime.empty() || !posix::privateDirectory(runtime + "/tmp")) return false;
    out = runtime + "/tmp/";
    return true;
}

// $XDG_<NAME>_DIR, else its entry in user-dirs.dirs, else the folder in the home folder.
static bool userDir(const std::string& entry, const char* fallback, std::string& out) {
    // The environment value is taken as given, even when relative.
    std::string dir = env(entry.c_str());
    if (!dir.empty()) {
        out = dir;
        return true;
    }
    std::string home = homeWithoutSeparator();
    if (home.empty()) return false;
    if (fromUserDirs(home, entry, out)) return true;
    // Without a user-dirs.dirs entry, home /home/a gives /home/a/Desktop; whether it exists is not
    // checked.
    out = home + "/" + fallback;
    return true;
}

bool desktopDir(std::string& out) {
    return userDir("XDG_DESKTOP_DIR", "Desktop", out);
}
bool documentsDir(std::string& out) {
    return userDir("XDG_DOCUMENTS_DIR", "Documents", out);
}

bool userDataDir(std::string& out) {
    std::string dir = env("XDG_DATA_HOME");
    if (dir.empty()) {
        std::string home = homeWithoutSeparator();
        if (home.empty()) return false;
        dir = home + "/.local/share";
    }
    out = dir;
    return true;
}

bool userPrivateDataFolder(const std::string& name, std::string& out, std::string* error) {
    const std::string home = homeWithoutSeparator();
    struct stat st;
    // stat follows links, so a home that is a link to a folder this user owns passes.
    if (home.empty() || stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
        if (error) *error = "the home folder " + home + " is not this user's own";
        return false;
    }
    std::string data;
    if (!userDataDir(data)) {
        if (error) *error = "no data folder";
        return false;
    }
    const std::string folder = data + "/" + name;
    if (!makePrivateFolder(folder)) {
        if (error) *error = folder + ": not a folder private to this user";
        return false;
    }
    out = folder;
    return true;
}

bool programPath(std::string& out) {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the text is taken by its returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return false;
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

FileKind fileKind(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? FileKind::NotFound : FileKind::Unknown;
    return S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::File;
}

namespace {

// Opens a file to read without waiting on it (a FIFO or a device would block) and only when it
// is a regular file of at most limit bytes; -1 otherwise.
int openRegularFile(const std::string& path, std::uint64_t limit, int extraFlags, struct stat& st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > limit) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads to the end and closes the descriptor.
bool readAllBytes(int fd, std::uint64_t limit, std::string& out) {
    const bool ok = posix::readToEnd(fd, limit, out);
    close(fd);
    return ok;
}

std::string dropCarriageReturns(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only a CR directly before LF is dropped: "a\r\nb\r" becomes "a\nb\r".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        out += raw[i];
    }
    return out;
}

// Judged on what was opened: a regular file of the user's own or of the administrator's that
// nobody else may change, with no second name (a hard link another user made to one of the
// user's files would be the other user's choice of file).
bool trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

// The trusted file at path, never reached through a symbolic link in its last place; -1 for
// anything else, or when it is larger than limit.
int openTrustedFile(const std::string& path, std::uint64_t limit) {
    struct stat st;
    // O_NOFOLLOW refuses a link in the last place; O_NOCTTY stops a terminal from becoming the
    // controlling terminal on open, before fstat rejects it.
    const int fd = openRegularFile(path, limit, O_NOFOLLOW | O_NOCTTY, st);
    if (fd >= 0 && !trusted(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

// 64 KiB cap shared by the settings check and the settings read.
constexpr std::uint64_t kSettingsLimit = 64 * 1024;

} // namespace

bool readBinaryFile(const std::string& path, std::string& out, std::uint64_t limit) {
    struct stat st;
    const int fd = openRegularFile(path, limit, 0, st);
    if (fd < 0) {
        // Cleared so that no earlier content survives a failure; readToEnd clears it as well on a
        // read error.
        out.clear();
        return false;
    }
    return readAllBytes(fd, limit, out);
}

bool readTrustedFile(const std::string& path, std::string& out, std::uint64_t limit) {
    out.clear();
    const int fd = openTrustedFile(path, limit);
    std::string raw;
    if (fd < 0 || !readAllBytes(fd, limit, raw)) return false;
    out = dropCarriageReturns(raw);
    return true;
}

bool isTrustedSettingsFile(const std::string& path) {
    const int fd = openTrustedFile(path, kSettingsLimit);
    // The descriptor exists only for the checks; true needs a successful close too.
    return fd >= 0 && close(fd) == 0;
}

bool readSettingsFile(const std::string& path, std::string& out) {
    return readTrustedFile(path, out, kSettingsLimit);
}

bool appendPrivateFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st;
    // The open follows no link, and the check refuses a file owned by someone else or with a
    // second name, so the text never lands in another user's file.
    const bool ok = fstat(fd, &st) == 0 && posix::isOwnSingleFile(st) &&
                    posix::writeAll(fd, text.data(), text.size());
    return close(fd) == 0 && ok;
}

bool writeSharedFile(const std::string& path, const std::string& text) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat st;
    // Truncated only after the checks, since O_TRUNC at open would empty a file that then fails
    // them. 0644 applies only when the file is created.
    const bool ok = fstat(fd, &st) == 0 && posix::isOwnSingleFile(st) && ftruncate(fd, 0) == 0 &&
                    posix::writeAll(fd, text.data(), text.size());
    return close(fd) == 0 && ok;
}

bool writeBinaryFile(const std::string& path, const std::string& bytes) {
    return writeTextFile(path, bytes, false); // text mode writes bytes unchanged here
}

bool listDirectory(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    names.clear();
    // Entries come in readdir order; a null from readdir ends the list either way.
    while (struct dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

bool readTextFile(const std::string& path, std::string& out, std::uint64_t limit) {
    std::string raw;
    if (!readBinaryFile(path, raw, limit)) return false;
    out = dropCarriageReturns(raw);
    return true;
}

// Writes all bytes, then closes the descriptor; false when either failed.
static bool writeAndClose(int fd, const std::string& bytes) {
    const bool ok = posix::writeAll(fd, bytes.data(), bytes.size());
    return close(fd) == 0 && ok;
}

bool writeTextFile(const std::string& path, const std::string& text, bool append) {
    // 0666 is reduced by the umask; no link or owner check is made, unlike the private and shared
    // writers.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = open(path.c_str(), flags, 0666);
    return fd >= 0 && writeAndClose(fd, text);
}

bool fileSize(const std::string& path, std::uint64_t& size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool copyFile(const std::string& from, const std::string& to, bool failIfExists) {
    // O_EXCL makes an existing target fail; otherwise it is truncated. Mode 0 copies the source's
    // permission bits.
    const int out = posix::copyToFile(from, to, failIfExists ? O_EXCL : O_TRUNC, 0);
    if (out < 0) return false;
    // A failed close can mean lost data, so the partial copy is removed.
    if (close(out) == 0) return true;
    unlink(to.c_str());
    return false;
}

bool deleteFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool renamePath(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// Empties the folder open as dir (and closes it), never following a link: a link is removed
// as an entry of its own.
bool emptyFolder(int dir, int depth) {
    // fdopendir takes over dir, so closedir below closes it as well.
    DIR* listing = fdopendir(dir);
    if (!listing) {
        close(dir);
        return false;
    }
    bool ok = true;
    // Names are gathered first so the removals do not disturb the readdir stream.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    for (const auto& name : names) {
        // Flag 0 removes a file or a link; ENOENT means it is already gone. On Linux EISDIR marks
        // a folder, entered only while depth remains.
        if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR || depth == 0) {
            ok = false;
            continue;
        }
        const int child =
            openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // The child is emptied even after earlier failures, and ok keeps every failure.
        ok = child >= 0 && emptyFolder(child, depth - 1) && ok;
        ok = unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    }
    closedir(listing);
    return ok;
}

} // namespace

bool removeTree(const std::string& path) {
    struct stat st;
    // A path that does not exist counts as removed.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    const int dir =
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Up to 64 levels below path; anything deeper stays, and the rmdir that follows then fails.
    const bool emptied = dir >= 0 && emptyFolder(dir, 64);
    // rmdir is tried even when emptying failed.
    return rmdir(path.c_str()) == 0 && emptied;
}

bool findFiles(const std::string& folder, const std::string& pattern, std::vector<FoundEntry>& out) {
    const int fd =
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) close(fd);
        return false;
    }
    out.clear();
    // matched is set before . and .. are skipped, so "*" gives true for an empty folder while out
    // stays empty.
    bool matched = false;
    while (struct dirent* entry = readdir(dir)) {
        if (fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
        matched = true;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        // A link to a folder is listed, not entered: a walk never leaves the tree or loops.
        const bool directory = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(st.st_mode);
        // An entry whose fstatat fails is listed as not a folder.
        out.push_back({entry->d_name, directory});
    }
    closedir(dir);
    return matched;
}

int deleteMatchingFiles(const std::string& folder, const std::string& pattern, bool hidden) {
    const int fd =
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) close(fd);
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir))
        if ((entry->d_name[0] == '.') == hidden && fnmatch(pattern.c_str(), entry->d_name, 0) == 0)
            names.emplace_back(entry->d_name);
    int deleted = 0;
    for (const auto& name : names) // unlinkat removes a link itself, never what it names
        deleted += unlinkat(fd, name.c_str(), 0) == 0;
    closedir(dir);
    return deleted;
}

bool removeEmptyDirectory(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

bool makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // An existing folder is success; an existing file or a failed create is not.
    return fileKind(path) == FileKind::Directory;
}

bool makeDirectories(const std::string& path) {
    return posix::makeDirectories(path, 0777);
}

namespace posix {

bool isOwnSingleFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

bool writeAll(int fd, const void* data, std::size_t size, bool socket) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the error comes back as -1
        // instead.
        const ssize_t n = socket ? send(fd, p, size, MSG_NOSIGNAL) : write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 ends with false, so the loop cannot spin without progress.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // End of file before size bytes gives false; the bytes already read stay in data.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int copyToFile(const std::string& from, const std::string& to, int createFlags, mode_t mode,
               std::string* error) {
    auto failed = [error](const std::string& reason) {
        if (error) *error = reason;
        return -1;
    };
    struct stat st;
    // UINT64_MAX as limit means a source of any size is accepted.
    const int in = openRegularFile(from, UINT64_MAX, 0, st);
    if (in < 0) return failed(from + ": not a regular file that can be read");
    const int out = open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | createFlags,
                         mode ? mode : st.st_mode & 0777);
    if (out < 0) {
        const std::string reason = to + ": " + std::strerror(errno);
        close(in);
        return failed(reason);
    }
    const bool copied = copyDescriptor(in, out);
    close(in);
    // On success the caller owns out, positioned after the copied bytes.
    if (copied) return out;
    close(out);
    unlink(to.c_str());
    return failed(to + ": copy failed");
}

bool readToEnd(int fd, std::uint64_t limit, std::string& out) {
    out.clear();
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        // Passing the limit breaks out with n above zero, which the check below turns into
        // failure: 10 bytes pass a limit of 10 and fail a limit of 9.
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    if (n != 0) out.clear();
    return n == 0;
}

bool copyDescriptor(int in, int out) {
    // The kernel copies without the bytes passing through this process; where it cannot
    // (another file system on an old kernel), the bytes are read and written.
    bool copied = false;
    for (;;) {
        // Up to 1 GiB per call from the current offsets of both descriptors, which advance; a
        // return of 0 means the source is at its end.
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        // The read and write fallback runs only when the first call failed with one of these
        // errors; once bytes went through, any error is final.
        if (copied || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
            return false;
        char buffer[65536];
        ssize_t r;
        while ((r = read(in, buffer, sizeof(buffer))) != 0) {
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || !writeAll(out, buffer, static_cast<std::size_t>(r))) return false;
        }
        return true;
    }
}

bool privateDirectory(const std::string& path, std::string* error) {
    // An existing path goes on to the checks below instead of failing.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = path + ": cannot be created";
        return false;
    }
    struct stat st;
    // lstat, so a link in place of the folder is refused even when it points to a private folder.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = path + ": not a folder";
        return false;
    }
    // Mask 077 rejects any group or other bit: 0700 passes, 0750 fails.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        if (error) *error = path + ": not private to this user (owner or mode)";
        return false;
    }
    return true;
}

bool makeDirectories(const std::string& path, mode_t mode) {
    // Each ancestor is made in order with errors ignored: "/a/b/c" tries /a, /a/b, then /a/b/c. A
    // run of slashes counts once, at its first slash.
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' && path[i - 1] != '/') mkdir(path.substr(0, i).c_str(), mode);
    if (!path.empty()) mkdir(path.c_str(), mode);
    // Only the end result counts, so a tree that already exists is success.
    return fileKind(path) == FileKind::Directory;
}

} // namespace posix

} // namespace platform
