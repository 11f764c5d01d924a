// Message channels on Linux: a Unix stream socket per channel in the user's runtime folder.
// A frame is {kind, length, bytes}; the receiver writes one byte back once it has handled
// the frame, as SendMessage returns only after the window procedure did.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

struct ChannelServer {
    int fd;
    std::string path;
};

namespace {

constexpr std::uint32_t kMaxFrame = 64 * 1024;

bool socketAddress(const std::string& name, sockaddr_un& address, std::string& path) {
    path = posix::runtimeObjectPath(name, ".sock");
    if (path.empty()) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Every exchange with a receiver ends by a deadline: one that never accepts, or accepts and
// never answers, must not hold its sender (the package's removal is one) for ever.
constexpr auto kExchangeTime = std::chrono::seconds(3);
using Clock = std::chrono::steady_clock;

// Bounds the socket's next waits by what is left until the deadline; false when nothing is.
bool armUntil(int fd, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const timeval timeout = {static_cast<time_t>(left / 1000000),
                             static_cast<suseconds_t>(left % 1000000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

int connectTo(const std::string& name, Clock::time_point deadline) {
    sockaddr_un address;
    std::string path;
    if (!socketAddress(name, address, path)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connect waits while the receiver's queue is full; the send timeout bounds that wait.
    if (!armUntil(fd, deadline) ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ChannelServer* openChannel(const std::string& name, ChannelOpen& outcome) {
    outcome = ChannelOpen::Failed;
    if (channelExists(name)) {
        outcome = ChannelOpen::AlreadyServed;
        return nullptr;
    }
    sockaddr_un address;
    std::string path;
    if (!socketAddress(name, address, path)) return nullptr;
    unlink(path.c_str()); // a stale socket of a receiver that is gone
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return nullptr;
    }
    outcome = ChannelOpen::Opened;
    return new ChannelServer{fd, path};
}

void serveChannel(ChannelServer* channel, const std::function<void(const ChannelFrame&)>& handler) {
    if (!channel) return;
    for (;;) {
        int peer = accept4(channel->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // closed
        }
        // Only the user's own programs may instruct it.
        ucred credentials;
        socklen_t length = sizeof(credentials);
        if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != geteuid()) {
            close(peer);
            continue;
        }
        timeval timeout = {2, 0}; // a sender that stalls cannot hold the receiver
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::uint32_t header[2];
        ChannelFrame frame;
        if (posix::readAll(peer, header, sizeof(header)) && header[1] <= kMaxFrame) {
            frame.kind = static_cast<int>(header[0]);
            frame.bytes.resize(header[1]);
            if (posix::readAll(peer, &frame.bytes[0], frame.bytes.size())) {
                handler(frame);
                const char done = 1;
                posix::writeAll(peer, &done, 1, true);
            }
        }
        close(peer);
    }
}

void closeChannel(ChannelServer* channel) {
    if (!channel) return;
    shutdown(channel->fd, SHUT_RDWR);
    close(channel->fd);
    unlink(channel->path.c_str());
    delete channel;
}

bool channelExists(const std::string& name) {
    int fd = connectTo(name, Clock::now() + kExchangeTime);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool sendChannelFrame(const std::string& name, int kind, const std::string& bytes) {
    if (bytes.size() > kMaxFrame) return false;
    const auto deadline = Clock::now() + kExchangeTime;
    int fd = connectTo(name, deadline);
    if (fd < 0) return false;
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(kind),
                                     static_cast<std::uint32_t>(bytes.size())};
    char done = 0;
    bool ok = posix::writeAll(fd, header, sizeof(header), true) &&
              posix::writeAll(fd, bytes.data(), bytes.size(), true) && armUntil(fd, deadline) &&
              posix::readAll(fd, &done, 1);
    close(fd);
    return ok;
}

void exitProcess(int code) {
    _exit(code);
}

} // namespace platform
