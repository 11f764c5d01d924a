#include "VelantoUtil/checkURL.h"

#include "VelantoUtil/Log.h"

#include <cstring>

namespace {

std::vector<std::string> patterns;
bool passed = false;

// Longer than any URL of a host name (253) with scheme and port.
constexpr std::size_t kMaxOrigin = 512;
constexpr std::size_t kMaxLabel = 63;

// ASCII only: the origin is checked to be ASCII host characters, and a locale must not
// change what a pattern admits.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLabelChar(char c) {
    const char lower = lowerAscii(c);
    return isDigit(c) || (lower >= 'a' && lower <= 'z') || c == '-';
}

bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (lowerAscii(text[i]) != prefix[i]) return false;
    return true;
}

// "http://" or "https://" in any case, then dot-separated labels of letters, digits and
// inner hyphens, 1 to 63 each (a dotted IPv4 address is such a host), then an optional "/"
// and an optional ":" with digits, and nothing else.
bool looksLikeUrl(const std::string& text) {
    std::size_t at = 0;
    if (startsWithIgnoringCase(text, "https://"))
        at = 8;
    else if (startsWithIgnoringCase(text, "http://"))
        at = 7;
    else
        return false;
    const std::size_t end = text.size();
    for (;;) {
        const std::size_t start = at;
        while (at < end && isLabelChar(text[at]))
            ++at;
        const std::size_t length = at - start;
        if (length == 0 || length > kMaxLabel || text[start] == '-' || text[at - 1] == '-')
            return false;
        if (at == end || text[at] != '.') break;
        ++at;
    }
    if (at < end && text[at] == '/') ++at;
    if (at < end && text[at] == ':') {
        const std::size_t digits = ++at;
        while (at < end && isDigit(text[at]))
            ++at;
        if (at == digits) return false;
    }
    return at == end;
}

// Whole-text glob match: "*" takes any run (none included), every other character matches
// itself ignoring ASCII case. Backtracks only to the last "*", so the work is bounded by the
// product of the two lengths whatever the pattern.
bool globMatches(const std::string& glob, const std::string& text) {
    const std::size_t none = std::string::npos;
    std::size_t g = 0, t = 0, star = none, resume = 0;
    while (t < text.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = t;
        } else if (g < glob.size() && lowerAscii(glob[g]) == lowerAscii(text[t])) {
            ++g;
            ++t;
        } else if (star != none) {
            g = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

// A pattern's own trailing "/" is dropped and the host may end in one "/" either way.
bool hostMatches(std::string glob, const std::string& host) {
    if (!glob.empty() && glob.back() == '/') glob.pop_back();
    if (globMatches(glob, host)) return true;
    return !host.empty() && host.back() == '/' &&
           globMatches(glob, host.substr(0, host.size() - 1));
}

// The origin less every "http://" and "https://" (as written, lower case) and less
// everything from the first ":" on.
std::string hostOf(const std::string& origin) {
    std::string host;
    for (std::size_t i = 0; i < origin.size();) {
        if (origin.compare(i, 8, "https://") == 0)
            i += 8;
        else if (origin.compare(i, 7, "http://") == 0)
            i += 7;
        else
            host += origin[i++];
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) host.erase(colon);
    return host;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The list's patterns: split at ";", trimmed, a leading or trailing "." widened with "*",
// empty ones dropped. False, with the reason logged, when the list is beyond the limits;
// lengths are those the page wrote, after trimming.
bool parseList(const char* domainList, std::vector<std::string>& out) {
    out.clear();
    const std::string text = domainList ? domainList : "";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(';', start);
        std::string piece =
            trimmed(text.substr(start, end == std::string::npos ? end : end - start));
        if (piece.size() > kMaxUnlockPatternLength) {
            logWarning("Url check list refused: ", "Pattern too long");
            out.clear();
            return false;
        }
        if (!piece.empty()) {
            if (out.size() == kMaxUnlockPatterns) {
                logWarning("Url check list refused: ", "Too many patterns");
                out.clear();
                return false;
            }
            if (piece.front() == '.') piece.insert(0, "*");
            if (piece.back() == '.') piece += "*";
            out.push_back(piece);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

void logException(const char* key, const std::exception* error) {
    logWarning(key, error && error->what() && *error->what() ? error->what() : "Unknown exception");
}

} // namespace

bool unlockURLListAccepted(const char* domainList) {
    try {
        std::vector<std::string> pieces;
        return parseList(domainList, pieces);
    } catch (const std::exception& error) {
        logException("setUnlockURL exception: ", &error);
    } catch (...) {
        logException("setUnlockURL exception: ", nullptr);
    }
    return false;
}

void setUnlockURL(const char* domainList) {
    // Fails closed: whatever goes wrong leaves no pattern, so no origin passes.
    patterns.clear();
    passed = false;
    try {
        logNormal("Enable url check list", nullptr);
        std::vector<std::string> kept;
        if (!parseList(domainList, kept)) return;
        for (const auto& piece : kept)
            logNormal("Url check list: ", piece.c_str());
        patterns.swap(kept);
    } catch (const std::exception& error) {
        logException("setUnlockURL exception: ", &error);
    } catch (...) {
        logException("setUnlockURL exception: ", nullptr);
    }
}

void checkURL(const char* origin) {
    try {
        const std::string text = origin ? origin : "";
        if (text.size() > kMaxOrigin || !looksLikeUrl(text)) {
            logWarning("[Warning] ", "Input domain is not url");
            return;
        }
        if (patterns.empty()) return;
        logNormal("Unlock original domain input: ", text.c_str());
        const std::string host = hostOf(text);
        for (const auto& pattern : patterns) {
            if (hostMatches(pattern, host)) {
                passed = true;
                return;
            }
        }
    } catch (const std::exception& error) {
        logException("unlock exception: ", &error);
    } catch (...) {
        logException("unlock exception: ", nullptr);
    }
}

bool urlCheckPassed() {
    return passed;
}

void clearUnlockURL() {
    patterns.clear();
}

const std::vector<std::string>& unlockUrlList() {
    return patterns;
}
