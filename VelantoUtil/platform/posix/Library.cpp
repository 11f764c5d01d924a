// Libraries on Linux: each library keeps its own symbols, so two copies of one plug-in
// loaded from two files keep two separate states.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void* loadLibrary(const std::string& path, std::string* error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && error) {
        const char* reason = dlerror();
        *error = reason ? reason : "unknown";
    }
    return library;
}

void* loadLibraryCopy(const std::string& library, const std::string& copy, bool& copied,
                      std::string* error) {
    copied = false;
    auto failed = [error](const std::string& reason) -> void* {
        if (error) *error = reason;
        return nullptr;
    };
    const int in = open(library.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return failed(library + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return failed(library + ": not a regular file");
    }
    // A new file: whatever already stands at that name (a file, a link) is refused.
    int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        const std::string reason = copy + ": " + std::strerror(errno);
        close(in);
        return failed(reason);
    }
    const bool written = posix::copyDescriptor(in, fd);
    close(in);
    if (!written) {
        close(fd);
        unlink(copy.c_str());
        return failed(copy + ": copy failed");
    }
    copied = true;
    // The loader knows a library by its name too: a descriptor number that named a library
    // still loaded would hand that one back, so such a number is traded for a free one.
    void* loaded = nullptr;
    for (int attempt = 0; attempt < 64 && fd >= 0; ++attempt) {
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        if (void* earlier = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            dlclose(earlier);
            const int other = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
            close(fd);
            fd = other;
            continue;
        }
        loaded = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!loaded && error) {
            const char* reason = dlerror();
            *error = reason ? reason : "unknown";
        }
        break;
    }
    if (fd >= 0) close(fd);
    if (!loaded && error && error->empty()) *error = copy + ": no descriptor to load it through";
    return loaded;
}

void* findSymbol(void* library, const char* name) {
    return library && name ? dlsym(library, name) : nullptr;
}

bool freeLibrary(void* library) {
    return !library || dlclose(library) == 0;
}

const char* librarySuffix() {
    return ".so";
}

void* posix::openSystemLibrary(const char* soname) {
    return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

void posix::closeSystemLibrary(void* library) {
    if (library) dlclose(library);
}

void* posix::librarySymbol(void* library, const char* name) {
    return library ? dlsym(library, name) : nullptr;
}

} // namespace platform
