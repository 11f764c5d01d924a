// Loopback socket addresses and the TCP socket listing on Linux.
#include "VelantoUtil/platform/Platform.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

static_assert(sizeof(SocketAddress::bytes) >= sizeof(sockaddr_in6), "room for an IPv6 address");

SocketAddress loopbackAddress(bool ipv6, int port) {
    SocketAddress out;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(out.bytes, &address, sizeof(address));
        out.length = sizeof(address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(out.bytes, &address, sizeof(address));
        out.length = sizeof(address);
    }
    return out;
}

SocketEndpoint describeSocketAddress(const void* address, std::size_t length) {
    SocketEndpoint out;
    if (!address || length < sizeof(sa_family_t)) return out;
    sa_family_t family;
    std::memcpy(&family, address, sizeof(family));
    out.family = family;
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, address, sizeof(ipv4));
        out.ipv4 = true;
        out.port = ntohs(ipv4.sin_port);
        out.ipv4Loopback = ntohl(ipv4.sin_addr.s_addr) == INADDR_LOOPBACK;
    } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, address, sizeof(ipv6));
        out.ipv6 = true;
        out.port = ntohs(ipv6.sin6_port);
    }
    return out;
}

bool socketAddressBytes(const void* address, signed char out[14]) {
    if (!address) return false;
    static_assert(sizeof(sockaddr::sa_data) == 14, "the generic address carries 14 bytes");
    std::memcpy(out, static_cast<const char*>(address) + offsetof(sockaddr, sa_data), 14);
    return true;
}

bool listTcpSockets(bool ipv6, std::string& lines) {
    std::string table;
    if (!readTextFile(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", table)) return false;
    static const char* const kStates[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECEIVED",
                                          "FIN_WAIT_1", "FIN_WAIT_2",  "TIME_WAIT", "CLOSED",
                                          "CLOSE_WAIT", "LAST_ACK",    "LISTENING", "CLOSING"};
    lines.clear();
    size_t at = table.find('\n'); // the heading
    while (at != std::string::npos && at + 1 < table.size()) {
        const size_t end = table.find('\n', at + 1);
        const std::string line =
            table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line.c_str(), "%*d: %63[0-9A-Fa-f:] %63[0-9A-Fa-f:] %x", local, remote,
                        &state) != 3)
            continue;
        auto address = [ipv6](const char* field) {
            const char* colon = std::strchr(field, ':');
            const unsigned port =
                colon ? static_cast<unsigned>(std::strtoul(colon + 1, nullptr, 16)) : 0;
            const std::string hex(field, colon ? static_cast<size_t>(colon - field) : 0);
            if (!ipv6) {
                const unsigned long raw = std::strtoul(hex.c_str(), nullptr, 16); // little-endian
                return std::to_string(raw & 0xFF) + "." + std::to_string((raw >> 8) & 0xFF) + "." +
                       std::to_string((raw >> 16) & 0xFF) + "." + std::to_string(raw >> 24) + ":" +
                       std::to_string(port);
            }
            const bool loopback = hex == "00000000000000000000000001000000";
            const bool any = hex == "00000000000000000000000000000000";
            return std::string(loopback ? "[::1]"
                               : any    ? "[::]"
                                        : "[" + hex + "]") +
                   ":" + std::to_string(port);
        };
        lines += "TCP " + address(local) + " " + address(remote) + " " +
                 (state < 12 ? kStates[state] : "UNKNOWN") + "\n";
    }
    return true;
}

} // namespace platform
