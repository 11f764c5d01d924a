// Identity, clock, randomness and version facts on Linux.
#include "VelantoUtil/platform/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <string.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace platform {

// Answers identity, clock, randomness, text-conversion and process questions on Linux, and no
// function keeps state between calls. The user name comes from the password database entry for the
// effective user ID; without one it falls back to the numeric ID, so userName always returns true.
// Time comes from the realtime clock and random bytes from getrandom. Legacy code-page text goes
// through iconv, and environment locale names are reshaped into Windows-style names for a few
// languages.
bool userName(std::string& out) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found &&
        found->pw_name && *found->pw_name) {
        out = found->pw_name;
        return true;
    }
    // A container user without a passwd entry still needs a stable per-user name.
    out = std::to_string(geteuid());
    return true;
}

bool localTimeNow(std::tm& out, unsigned long& millisecond) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    if (!localtime_r(&now.tv_sec, &out)) return false;
    // tv_nsec is always below 1,000,000,000, so this gives 0 to 999: 123,456,789 ns becomes 123.
    millisecond = static_cast<unsigned long>(now.tv_nsec / 1000000);
    return true;
}

std::int64_t unixTimeNow() {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec);
}

bool randomBytes(void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    // getrandom may return fewer bytes than asked, so the loop moves past each partial read until
    // length reaches zero, and retries when interrupted.
    while (length > 0) {
        ssize_t n = getrandom(bytes, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void wipeMemory(void* buffer, std::size_t length) {
    if (buffer && length) explicit_bzero(buffer, length);
}

// The narrow code page of a Linux desktop is UTF-8.
std::string systemCodePageToUtf8(const std::string& narrow) {
    return narrow;
}

std::string codePageToUtf8(int codePage, const std::string& bytes) {
    const std::string name = "CP" + std::to_string(codePage);
    iconv_t converter = iconv_open("UTF-8", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::string out;
    char buffer[1024];
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* next = buffer;
        std::size_t outLeft = sizeof(buffer);
        const std::size_t rc = iconv(converter, &in, &inLeft, &next, &outLeft);
        out.append(buffer, sizeof(buffer) - outLeft);
        // Success, or E2BIG when the 1024-byte buffer filled, loops again once the converted
        // output is flushed; any other error skips exactly one input byte, so the loop always
        // advances.
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character for its first byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
    }
    iconv_close(converter);
    return out;
}

std::string userLocaleName() {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0)
        return std::string();
    // "zh_TW.UTF-8@variant": language and territory, as Windows names them.
    const std::string language = locale.substr(0, locale.find_first_of("_.@"));
    const std::size_t underscore = locale.find('_');
    const std::string territory =
        underscore == std::string::npos
            ? std::string()
            : locale.substr(underscore + 1, locale.find_first_of(".@", underscore) - underscore - 1);
    if (language == "zh") {
        // Only CN, SG or a name containing Hans counts as Simplified; every other Chinese locale,
        // including one with no territory, maps to Traditional.
        const bool simplified = territory == "CN" || territory == "SG" ||
                                locale.find("Hans") != std::string::npos;
        return simplified ? "Chinese (Simplified)_China.936" : "Chinese (Traditional)_Taiwan.950";
    }
    if (language == "en") return "English_" + (territory.empty() ? std::string("United States") : territory) + ".1252";
    if (language == "ja") return "Japanese_Japan.932";
    return locale;
}

bool markNotDumpable() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool tracerAttached() {
    std::string status;
    if (!readTextFile("/proc/self/status", status)) return false;
    const std::size_t at = status.find("TracerPid:");
    // The number starts after the ten characters of "TracerPid:", and atoi skips the blanks before
    // it; nonzero is a tracer's process ID. An unreadable file or a missing label reads as
    // untraced.
    return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
}

// Linux is none of the Windows versions the descriptor names.
bool readOsVersionFacts(OsVersionFacts&) {
    return false;
}

} // namespace platform
