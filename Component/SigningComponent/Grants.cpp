/*
 * Keeps the origins the user allowed always, one per line in the always file of the grants folder,
 * and derives every store folder from the user's data folder, giving an empty path wherever that
 * folder is unknown. normalizedOrigin gives the single form origins are stored and compared in,
 * and reading keeps only lines already in that form, once each. Each change goes through
 * changeGrants, which prepares the store, takes the lock file in the grants folder, reads, applies
 * the change and writes only when something changed. Lookups read the file afresh without the
 * lock.
 */
#include "Component/SigningComponent/Grants.h"

#include "Component/SigningComponent/Store.h"
#include "VelantoUtil/platform/Platform.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace signing {

namespace {

constexpr char kAlwaysFile[] = "always";
// Grants are few; a file larger than this is not the component's.
constexpr std::uint64_t kGrantsLimit = 1u << 20;
// The wait given to acquireFileLock; if the lock is not had in it, the change fails.
constexpr std::uint32_t kLockWaitMs = 2000;

bool isLowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A DNS name (labels of letters, digits, '-' and '_') or a bracketed IPv6 literal.
bool isHostText(const std::string& host) {
    // Labels hold 1 to 63 characters and the whole at most 253, so a leading, doubled or trailing
    // dot fails, and only lower case passes. A bracketed literal may hold only hex digits, ':' and
    // '.' before a final ']': "[::1]" passes, "[]" does not.
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdef:.", 1) == host.size() - 1;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (isLowerAlnum(c) || c == '-' || c == '_') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

std::string alwaysPath() {
    const std::string folder = grantsFolder();
    return folder.empty() ? folder : folder + platform::pathSeparator() + kAlwaysFile;
}

std::vector<std::string> readGrants() {
    std::vector<std::string> origins;
    std::string text, trusted;
    const std::string folder = grantsFolder();
    // The confined read reaches the file through no link and takes only the user's own file
    // with a single name, but would take one the group or others may write, and reads any
    // size: the trusted read refuses both before anything is read.
    if (folder.empty() || !platform::readTrustedFile(alwaysPath(), trusted, kGrantsLimit) ||
        !platform::readConfinedFile(folder, alwaysPath(), text) || text.size() > kGrantsLimit)
        return origins;
    // The last line may be unended. A line with a carriage return, or in any form other than
    // normalizedOrigin's output, is skipped, as is a repeat.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // Only what the component itself would have written counts.
        if (!line.empty() && normalizedOrigin(line) == line &&
            std::find(origins.begin(), origins.end(), line) == origins.end())
            origins.push_back(line);
        at = end + 1;
    }
    return origins;
}

bool writeGrants(const std::vector<std::string>& origins) {
    std::string text;
    for (const std::string& origin : origins)
        text += origin + "\n";
    return platform::replaceConfinedFile(grantsFolder(), alwaysPath(), text);
}

// Read, change and write again under the store's lock, so the component, the worker and the
// monitor never lose each other's changes.
template <class Change>
bool changeGrants(Change change) {
    // Makes sure the grants folder, where the lock file lives, exists.
    if (!prepareStore()) return false;
    platform::NamedMutex* lock =
        platform::acquireFileLock(grantsFolder() + platform::pathSeparator() + ".lock", kLockWaitMs);
    if (!lock) return false;
    std::vector<std::string> origins = readGrants();
    // A change reporting nothing changed skips the write and still succeeds; the lock is released
    // whether or not the write worked.
    const bool written = !change(origins) || writeGrants(origins);
    platform::releaseNamedMutex(lock);
    return written;
}

// An empty folder stays empty, so an unknown data folder yields no path rather than a relative
// one.
std::string sub(const std::string& folder, const char* name) {
    return folder.empty() ? folder : folder + platform::pathSeparator() + name;
}

} // namespace

std::string dataFolder() {
    std::string data;
    if (!platform::userDataDir(data)) return std::string();
    return data + platform::pathSeparator() + "KestovaSigningComponent";
}

std::string tempFolder() {
    std::string temp;
    if (!platform::userTempDir(temp)) return std::string();
    return temp + "KestovaSigningComponent";
}

std::string certificatesFolder() {
    return sub(dataFolder(), "certs");
}
std::string keysFolder() {
    return sub(dataFolder(), "keys");
}
std::string pendingFolder() {
    return sub(dataFolder(), "pending");
}

std::string normalizedOrigin(const std::string& address) {
    const std::size_t schemeEnd = address.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0 || schemeEnd > 32) return std::string();
    const std::string scheme = lowerAscii(address.substr(0, schemeEnd));
    if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::string();
    for (char c : scheme)
        if (!isLowerAlnum(c) && c != '+' && c != '-' && c != '.') return std::string();
    const std::size_t hostStart = schemeEnd + 3;
    std::size_t hostEnd = address.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = address.size();
    std::string authority = address.substr(hostStart, hostEnd - hostStart);
    // '@' would bring user information and '\\' is no host character, so either makes the address
    // unknown.
    if (authority.empty() || authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos)
        return std::string();

    std::string host = authority, port;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // Only a colon after the last ']' starts a port, so colons inside an IPv6 literal stay in the
    // host.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::string();
        const long number = std::strtol(port.c_str(), nullptr, 10);
        if (number < 1 || number > 65535) return std::string();
        port = std::to_string(number);
    }
    if (host.empty()) return std::string();
    // Printable ASCII without space counts as ASCII; any other byte sends the host through
    // libidn2, and its failure leaves the origin unknown.
    const bool ascii = std::all_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (ascii) {
        host = lowerAscii(host);
    } else {
        // An international name is shown as the DNS knows it, so no look-alike passes.
        char* converted = nullptr;
        if (idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK ||
            !converted)
            return std::string();
        host = lowerAscii(converted);
        idn2_free(converted);
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (!isHostText(host)) return std::string();
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string grantsFolder() {
    return sub(dataFolder(), "grants");
}

bool prepareStore() {
    const std::string data = dataFolder();
    if (data.empty() || !platform::makePrivateFolder(data)) return false;
    bool ready = true;
    // makePrivateFolder runs before ready is tested, so every folder is attempted even after an
    // earlier failure.
    for (const std::string& folder : {certificatesFolder(), keysFolder(), pendingFolder(), grantsFolder()}) {
        if (platform::fileKind(folder) != platform::FileKind::Directory &&
            platform::fileKind(folder) != platform::FileKind::NotFound) {
            // Kept, under a name that is no store folder's: what a page wrote is not lost.
            std::string aside;
            for (int n = 1; n < 100; ++n) {
                aside = folder + ".page-file-" + std::to_string(n);
                if (platform::fileKind(aside) == platform::FileKind::NotFound) break;
            }
            platform::renamePath(folder, aside);
        }
        ready = platform::makePrivateFolder(folder) && ready;
    }
    return ready;
}

std::vector<std::string> alwaysAllowedOrigins() {
    return readGrants();
}

// An exact match against stored lines, so the origin must already be normalized.
bool isAlwaysAllowed(const std::string& origin) {
    if (origin.empty()) return false;
    const std::vector<std::string> origins = readGrants();
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool allowAlways(const std::string& origin) {
    if (origin.empty() || normalizedOrigin(origin) != origin) return false;
    return changeGrants([&](std::vector<std::string>& origins) {
        // Already present: nothing is written and allowAlways still returns true.
        if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return false;
        origins.push_back(origin);
        return true;
    });
}

int revokeAlways(const std::string& origin) {
    // "all" is taken literally; an address that cannot be normalized gives 0 without touching the
    // file.
    const std::string wanted = origin == "all" ? origin : normalizedOrigin(origin);
    if (wanted.empty()) return 0;
    int revoked = 0;
    const bool written = changeGrants([&](std::vector<std::string>& origins) {
        const auto kept = std::remove_if(origins.begin(), origins.end(), [&](const std::string& one) {
            return wanted == "all" || one == wanted;
        });
        revoked = static_cast<int>(origins.end() - kept);
        origins.erase(kept, origins.end());
        return revoked > 0;
    });
    // A store or lock failure gives -1 though nothing was removed; with no match nothing is
    // rewritten and 0 returns.
    return written ? revoked : -1;
}

} // namespace signing
