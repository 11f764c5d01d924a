// Named events on Linux.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// An event is a file in the user's runtime folder; a pulse rewrites it, and every waiter
// holds its own inotify watch, so each wakes once per pulse.
struct NamedEvent {
    int inotify;
};

namespace {

// Rewrites the event's file without following a link; an existing file is required for a
// pulse, and may be made for a creation.
bool rewriteEventFile(const std::string& path, bool mustExist) {
    const int flags =
        O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (mustExist ? 0 : O_CREAT);
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    posix::writeAll(fd, mustExist ? "1" : "", mustExist ? 1 : 0);
    return close(fd) == 0 && ok;
}

std::string eventPath(const std::string& name) {
    return posix::runtimeObjectPath(name, ".event");
}

} // namespace

NamedEvent* openNamedEvent(const std::string& name) {
    const std::string path = eventPath(name);
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW) < 0) {
        close(fd);
        return nullptr;
    }
    return new NamedEvent{fd};
}

NamedEvent* createNamedEvent(const std::string& name) {
    const std::string path = eventPath(name);
    if (path.empty() || !rewriteEventFile(path, false)) return nullptr;
    return openNamedEvent(name);
}

bool waitNamedEvent(NamedEvent* event) {
    if (!event) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(event->inotify, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

bool pulseNamedEvent(const std::string& name) {
    const std::string path = eventPath(name);
    return !path.empty() && rewriteEventFile(path, true);
}

void closeNamedEvent(NamedEvent* event) {
    if (!event) return;
    close(event->inotify);
    delete event;
}

} // namespace platform
