// Loopback socket addresses and the TCP socket listing on Linux.
#include "VelantoUtil/platform/Platform.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// loopbackAddress copies a whole sockaddr_in6 into bytes, which this check guarantees room for.
static_assert(sizeof(SocketAddress::bytes) >= sizeof(sockaddr_in6), "room for an IPv6 address");

// The port is cast to 16 bits before htons, so 70000 becomes 4464. Value-initialisation zeroes
// every other field, including the IPv6 flow info and scope id.
SocketAddress loopbackAddress(bool ipv6, int port) {
    SocketAddress out;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(out.bytes, &address, sizeof(address));
        // length tells the caller how many of the bytes are valid: the size of sockaddr_in6 here,
        // of sockaddr_in below.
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
    // memcpy, not a cast, reads the family and each address, so the caller's buffer need not be
    // aligned for these structs.
    std::memcpy(&family, address, sizeof(family));
    out.family = family;
    // An unknown family, or a buffer too short for its struct, leaves only family set in the
    // result.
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
        out.ipv6Loopback = IN6_IS_ADDR_LOOPBACK(&ipv6.sin6_addr);
    }
    return out;
}

bool socketAddressBytes(const void* address, signed char out[14]) {
    if (!address) return false;
    static_assert(sizeof(sockaddr::sa_data) == 14, "the generic address carries 14 bytes");
    // Copies the 14 bytes that follow the family field, so the address must have at least 16
    // readable bytes. For IPv4 these are the port and then the address, both in network order.
    std::memcpy(out, static_cast<const char*>(address) + offsetof(sockaddr, sa_data), 14);
    return true;
}

namespace {

// Asks the kernel for the one socket with these four ends (sock_diag); -1 when it cannot be
// asked, else whether its owner is this user.
int peerIsSameUserByDiag(const SocketEndpoint& peer, const void* peerAddress, int localPort) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // A single request without a dump flag asks the kernel for exactly the one socket that
    // matches.
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = peer.ipv6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the socket matches whatever its TCP state.
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    // The request describes the peer's own socket: its source is the peer's address and port, and
    // its destination is this program's port on loopback. The answer is therefore the peer
    // socket's owner, not the owner of the accepted socket.
    id.idiag_sport = htons(static_cast<std::uint16_t>(peer.port));
    id.idiag_dport = htons(static_cast<std::uint16_t>(localPort));
    // With no cookie known, the kernel matches on the four ends alone.
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ipv6) {
        sockaddr_in6 address;
        std::memcpy(&address, peerAddress, sizeof(address));
        std::memcpy(id.idiag_src, &address.sin6_addr, 16);
        std::memcpy(id.idiag_dst, &in6addr_loopback, 16);
    } else {
        sockaddr_in address;
        std::memcpy(&address, peerAddress, sizeof(address));
        id.idiag_src[0] = address.sin_addr.s_addr;
        // The destination is always loopback, so a connection accepted on any other local address
        // is not found here.
        id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    }
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int answer = -1;
    alignas(nlmsghdr) char reply[8192];
    if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) == static_cast<ssize_t>(sizeof(message))) {
        const ssize_t n = recv(fd, reply, sizeof(reply), 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        // Only the first message of the reply is examined.
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(header, static_cast<unsigned>(n))) {
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                // The owner is compared with the effective uid.
                answer = found->idiag_uid == geteuid() ? 1 : 0;
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                answer = 0; // no such socket: the peer has gone, or is not who it seems
            }
        }
    }
    close(fd);
    // -1 also covers a failed send or receive and a reply of any other type; the caller then falls
    // back to the table.
    return answer;
}

// The kernel's table of TCP sockets names each by its local and remote address (in the
// kernel's byte order, as hex, then ":" and the hex port), its state and the uid that made it.
struct TcpRow {
    std::string local, remote;
    unsigned state = 0, uid = 0;
};

bool readTcpTable(bool ipv6, std::vector<TcpRow>& rows) {
    std::string table;
    if (!readTextFile(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", table)) return false;
    rows.clear();
    // Scanning starts after the first newline, so the heading line is never parsed.
    std::size_t at = table.find('\n'); // the heading
    while (at != std::string::npos && at + 1 < table.size()) {
        const std::size_t end = table.find('\n', at + 1);
        const std::string line =
            table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        char local[64] = {}, remote[64] = {};
        TcpRow row;
        // The fields read are the slot, the local and remote ends, and the state in hex. The three
        // %*s skip the queue, timer and retransmit columns before the decimal uid. A line that
        // does not yield all four values, such as an empty last line, is skipped.
        if (std::sscanf(line.c_str(), "%*d: %63[0-9A-Fa-f:] %63[0-9A-Fa-f:] %x %*s %*s %*s %u",
                        local, remote, &row.state, &row.uid) != 4)
            continue;
        row.local = local;
        row.remote = remote;
        rows.push_back(std::move(row));
    }
    return true;
}

// A loopback connection shows twice in the table: the peer's socket, whose local end is the
// peer, and the socket this program accepted, the same two ends the other way round. The
// peer's socket is the one with such a mirror.
bool peerIsSameUserByTable(const void* peerAddress, std::size_t length) {
    const SocketEndpoint peer = describeSocketAddress(peerAddress, length);
    char wanted[64];
    if (peer.ipv4) {
        sockaddr_in address;
        std::memcpy(&address, peerAddress, sizeof(address));
        std::snprintf(wanted, sizeof(wanted), "%08X:%04X", address.sin_addr.s_addr,
                      static_cast<unsigned>(peer.port));
    } else {
        sockaddr_in6 address;
        std::memcpy(&address, peerAddress, sizeof(address));
        std::uint32_t words[4];
        // Each of the four 32-bit words is printed in host order, the word layout the tcp6 table
        // uses.
        std::memcpy(words, &address.sin6_addr, sizeof(words));
        std::snprintf(wanted, sizeof(wanted), "%08X%08X%08X%08X:%04X", words[0], words[1],
                      words[2], words[3], static_cast<unsigned>(peer.port));
    }
    std::vector<TcpRow> rows;
    if (!readTcpTable(peer.ipv6, rows)) return false;
    // The first row whose local end is the peer and which has a mirror row owned by this user
    // decides the answer.
    for (const TcpRow& client : rows) {
        if (client.local != wanted) continue;
        for (const TcpRow& accepted : rows)
            if (accepted.local == client.remote && accepted.remote == wanted &&
                accepted.uid == geteuid())
                return client.uid == geteuid();
    }
    // Also false when the table cannot be read or no mirrored pair exists.
    return false;
}

} // namespace

// A non-IP address is refused at once. A port of 0 or less skips the sock_diag query, and a -1
// answer from that query falls back to the table.
bool peerIsSameUser(const void* peerAddress, std::size_t length, int localPort) {
    const SocketEndpoint peer = describeSocketAddress(peerAddress, length);
    if (!peer.ipv4 && !peer.ipv6) return false;
    if (localPort > 0) {
        const int byDiag = peerIsSameUserByDiag(peer, peerAddress, localPort);
        if (byDiag >= 0) return byDiag == 1;
    }
    return peerIsSameUserByTable(peerAddress, length);
}

// Raises the soft limit to the hard limit and returns the soft limit now in force: the old one if
// setrlimit fails, or 0 if the limits cannot be read.
std::uint64_t raiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool listTcpSockets(bool ipv6, std::string& lines) {
    std::vector<TcpRow> rows;
    if (!readTcpTable(ipv6, rows)) return false;
    // Indexed by the state number in the table; 0 has no name, and 1 to 11 name the states.
    static const char* const kStates[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECEIVED",
                                          "FIN_WAIT_1", "FIN_WAIT_2",  "TIME_WAIT", "CLOSED",
                                          "CLOSE_WAIT", "LAST_ACK",    "LISTENING", "CLOSING"};
    auto address = [ipv6](const std::string& field) {
        const std::size_t colon = field.find(':');
        const unsigned port =
            colon != std::string::npos
                ? static_cast<unsigned>(std::strtoul(field.c_str() + colon + 1, nullptr, 16))
                : 0;
        const std::string hex = field.substr(0, colon == std::string::npos ? 0 : colon);
        if (!ipv6) {
            // The low byte comes first, so "0100007F" becomes 127.0.0.1.
            const unsigned long raw = std::strtoul(hex.c_str(), nullptr, 16); // little-endian
            return std::to_string(raw & 0xFF) + "." + std::to_string((raw >> 8) & 0xFF) + "." +
                   std::to_string((raw >> 16) & 0xFF) + "." + std::to_string(raw >> 24) + ":" +
                   std::to_string(port);
        }
        // Only these two exact hex strings get short forms; every other address is printed as its
        // raw hex in brackets.
        const bool loopback = hex == "00000000000000000000000001000000";
        const bool any = hex == "00000000000000000000000000000000";
        return std::string(loopback ? "[::1]"
                           : any    ? "[::]"
                                    : "[" + hex + "]") +
               ":" + std::to_string(port);
    };
    lines.clear();
    for (const TcpRow& row : rows)
        lines += "TCP " + address(row.local) + " " + address(row.remote) + " " +
                 (row.state < 12 ? kStates[row.state] : "UNKNOWN") + "\n";
    return true;
}

} // namespace platform
