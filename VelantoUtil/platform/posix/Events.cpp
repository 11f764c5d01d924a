// Named events on Linux.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

// An event is a file in the user's runtime folder; a pulse rewrites it, and every waiter
// holds its own inotify watch, so each wakes once per pulse.
struct NamedEvent {
    int inotify;
};

namespace {

std::string eventPath(const std::string& name) {
    return posix::runtimeObjectPath(name, ".event");
}

} // namespace

NamedEvent* openNamedEvent(const std::string& name) {
    const std::string path = eventPath(name);
    if (path.empty() || fileKind(path) != FileKind::File) return nullptr;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE) < 0) {
        close(fd);
        return nullptr;
    }
    return new NamedEvent{fd};
}

NamedEvent* createNamedEvent(const std::string& name) {
    const std::string path = eventPath(name);
    if (path.empty() || !writeTextFile(path, "", false)) return nullptr;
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
    return !path.empty() && fileKind(path) == FileKind::File && writeTextFile(path, "1", false);
}

void closeNamedEvent(NamedEvent* event) {
    if (!event) return;
    close(event->inotify);
    delete event;
}

} // namespace platform
