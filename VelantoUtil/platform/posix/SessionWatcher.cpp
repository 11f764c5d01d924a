// The desktop session's lock and activity, from logind on the system bus. libsystemd is
// loaded only to try, and unloaded again where no session manager answers.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Each libsystemd function this file calls is listed once here. Applied to VELANTO_POINTER it
// declares one typed pointer per name, and applied to VELANTO_BIND it looks each name up, so a new
// call needs its name added only here.
#define VELANTO_SD_BUS_FUNCTIONS(F)                                                                \
    F(sd_bus_open_system)                                                                          \
    F(sd_bus_call_method)                                                                          \
    F(sd_bus_error_free) F(sd_bus_flush_close_unref) F(sd_bus_match_signal)                        \
        F(sd_bus_message_enter_container) F(sd_bus_message_exit_container) F(sd_bus_message_read)  \
            F(sd_bus_message_skip) F(sd_bus_message_unref) F(sd_bus_process) F(sd_bus_wait)

// Each pointer takes its type from decltype of the header's declaration, so calls through it are
// checked like direct calls; all start null.
struct SdBus {
#define VELANTO_POINTER(name) decltype(&::name) name = nullptr;
    VELANTO_SD_BUS_FUNCTIONS(VELANTO_POINTER)
#undef VELANTO_POINTER
};
// Shared by startSessionWatcher, the three handlers and the dispatch thread, which all call
// libsystemd only through these pointers.
SdBus sd;                  // bound while a watcher runs or is being started
void* sdLibrary = nullptr; // libsystemd, while bound
std::mutex startMutex;

struct Watch {
    std::string channel;
};

// The payload is the raw bytes of the int in host byte order, sizeof(int) of them.
void sendCode(const Watch* watch, int code) {
    sendChannelFrame(watch->channel, kChannelSessionChange,
                     std::string(reinterpret_cast<const char*>(&code), sizeof(code)));
}

// Every handler returns 0 whatever happens, so a message it cannot read is dropped without an
// error going back to sd-bus.
int onLock(sd_bus_message*, void* data, sd_bus_error*) {
    sendCode(static_cast<Watch*>(data), 7);
    return 0;
}

int onUnlock(sd_bus_message*, void* data, sd_bus_error*) {
    sendCode(static_cast<Watch*>(data), 8);
    return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated): "Active" false is a
// disconnect (2), true a connect (1).
int onProperties(sd_bus_message* message, void* data, sd_bus_error*) {
    const char* interface = nullptr;
    // The interface name is read only to move past it; an "Active" change is acted on whichever
    // interface it names.
    if (sd.sd_bus_message_read(message, "s", &interface) < 0) return 0;
    if (sd.sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    // enter_container returns a positive value while an entry was entered and 0 at the end of the
    // array, which ends the loop.
    while (sd.sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd.sd_bus_message_read(message, "s", &name) < 0) return 0;
        if (name && std::strcmp(name, "Active") == 0) {
            int active = 0;
            // The variant must hold a boolean; if it holds any other type the read fails and
            // nothing is sent.
            if (sd.sd_bus_message_read(message, "v", "b", &active) >= 0)
                sendCode(static_cast<Watch*>(data), active ? 1 : 2);
        } else if (sd.sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        sd.sd_bus_message_exit_container(message);
    }
    return 0;
}

// The object path of this process's session.
bool sessionPath(sd_bus* bus, std::string& path) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The pid goes out as "u", an unsigned 32-bit value.
    int rc = sd.sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "GetSessionByPID", &error,
                                   &reply, "u", static_cast<unsigned>(getpid()));
    const char* object = nullptr;
    // object points into reply, so it is copied into path before reply is released two lines
    // below.
    if (rc >= 0 && sd.sd_bus_message_read(reply, "o", &object) >= 0 && object) path = object;
    sd.sd_bus_error_free(&error);
    sd.sd_bus_message_unref(reply);
    // False when the call failed or the reply held no path.
    return !path.empty();
}

} // namespace

bool startSessionWatcher(const std::string& channel) {
    std::lock_guard<std::mutex> guard(startMutex);
    // The library is loaded and bound only when no earlier call left it bound; a later call reuses
    // the pointers already in sd.
    if (!sdLibrary) {
        sdLibrary = posix::openSystemLibrary("libsystemd.so.0");
        bool bound = sdLibrary != nullptr;
// bound is placed after &&, so every name is still looked up after a miss, and one miss makes
// bound false.
#define VELANTO_BIND(name) bound = posix::bindFunction(sdLibrary, #name, sd.name) && bound;
        VELANTO_SD_BUS_FUNCTIONS(VELANTO_BIND)
#undef VELANTO_BIND
        if (!bound) {
            posix::closeSystemLibrary(sdLibrary);
            sdLibrary = nullptr;
            return false;
        }
    }
    sd_bus* bus = nullptr;
    std::string path;
    Watch* watch = nullptr;
    const char* session = "org.freedesktop.login1.Session";
    // Both a system bus and a session for this process are needed; without either, the code falls
    // through to the unload below.
    if (sd.sd_bus_open_system(&bus) >= 0 && sessionPath(bus, path)) {
        watch = new Watch{channel};
        // A null slot leaves each match tied to the bus, so the matches last as long as the
        // connection.
        if (sd.sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", path.c_str(), session,
                                   "Lock", onLock, watch) < 0 ||
            sd.sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", path.c_str(), session,
                                   "Unlock", onUnlock, watch) < 0 ||
            sd.sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", path.c_str(),
                                   "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                   onProperties, watch) < 0) {
            // Any matches already added go away when the bus is closed below.
            delete watch;
            watch = nullptr;
        }
    }
    if (!watch) {
        if (bus) sd.sd_bus_flush_close_unref(bus);
        // Nothing of the library is in use any more: give its mappings back.
        sd = SdBus{};
        posix::closeSystemLibrary(sdLibrary);
        sdLibrary = nullptr;
        return false;
    }
    // Lives as long as the process, like the receiver threads it feeds.
    std::thread([bus] {
        for (;;) {
            // A positive result means a message was handled, so the loop processes again at once.
            // 0 means nothing was pending, so it blocks in sd_bus_wait with no timeout. A negative
            // result from either call ends the thread.
            int rc = sd.sd_bus_process(bus, nullptr);
            if (rc < 0) break;
            if (rc == 0 && sd.sd_bus_wait(bus, UINT64_MAX) < 0) break;
        }
    }).detach();
    // From here the handlers run on the dispatch thread, so sendChannelFrame is called from that
    // thread.
    return true;
}

} // namespace platform
