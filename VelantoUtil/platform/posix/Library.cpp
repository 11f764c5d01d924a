// Libraries on Linux: each library keeps its own symbols, so two copies of one plug-in
// loaded from two files keep two separate states.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool libraryFolderOf(const void* address, std::string& out) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return false;
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    out = path.substr(0, slash);
    return true;
}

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
    // A new file: whatever already stands at that name (a file, a link) is refused.
    int fd = posix::copyToFile(library, copy, O_EXCL, 0700, error);
    if (fd < 0) return nullptr;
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
