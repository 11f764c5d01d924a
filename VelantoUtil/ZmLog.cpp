/*
 * Writes leveled, one-line log records to a dated file, with the file's name, size limit and level
 * read from an INI-style settings file. ZmLogInit finds the settings file, stores the base name
 * and size limit under the log lock, then sets the level. ZmLogPrint filters a record by level and
 * takes the log lock. ZmLogWrite then asks ZmLogFileName for the current name, which rolls to
 * numbered names while the file is over the limit, and appends one escaped record. The base name,
 * size limit and roll index are plain shared state read under that lock; the level, lock pointer
 * and initialised flag are atomics.
 */
#include "VelantoUtil/ZmLog.h"

#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Matched ignoring ASCII case; ZmLogReadValue reads keys only between this header and the next
// header line.
const char kSection[] = "KestovaQvCAPIVelanto";
constexpr int kNameSize = 128;
// Lines before the section are read in pieces of at most 255 characters, so a longer line is split
// and each later piece is tested as a header on its own.
constexpr int kHeaderPiece = 256;

// Indexed by level 0 to 5; ZmLogWrite uses an empty tag for any other level.
const char* const kTags[] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};

// Settings and file name state. The base name and size limit change only under the log
// lock, so a writer never reads them half-written.
char gBaseName[kNameSize];
// 0, the value when the key is missing, turns rolling off in ZmLogFileName.
std::atomic<int> gMaxSize{0};
// ZmLogPrint drops records above this level; ZmLogStop sets it back to 0.
std::atomic<int> gLevel{0};
std::atomic<bool> gInitialised{false};
int gRollIndex = 0; // grows while the process lives; guarded by the log lock
// Null until ZmLogOpenMutex succeeds; ZmLogPrint tries to open it again on each call while it is
// null.
std::atomic<platform::LogLock*> gLock{nullptr};

// fgets over a text already in memory: pieces of at most size - 1 characters, each ending
// after a line feed or where the piece is full.
class PieceReader {
  public:
    // Keeps a reference, so the text must outlive the reader.
    explicit PieceReader(const std::string& text) : text_(text) {}
    bool next(int size, std::string& piece) {
        // With size below 2 there is no room for a character beside the terminator fgets would
        // keep.
        if (pos_ >= text_.size() || size < 2) return false;
        size_t end = pos_;
        // Example: size 5 over "ab\ncdef" gives "ab\n", then "cdef".
        while (end < text_.size() && end - pos_ < static_cast<size_t>(size - 1))
            if (text_[end++] == '\n') break;
        piece.assign(text_.c_str() + pos_, end - pos_);
        // Ends the piece at an embedded zero byte, as fgets-based reading would see it.
        piece.resize(std::strlen(piece.c_str()));
        pos_ = end;
        return true;
    }

  private:
    const std::string& text_;
    size_t pos_ = 0;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "[name]" with blanks allowed around the brackets and inside them.
bool sectionHeader(const std::string& line, std::string& name) {
    size_t first = 0, last = line.size();
    while (first < last && isBlank(line[first]))
        ++first;
    while (last > first && isBlank(line[last - 1]))
        --last;
    // "[]" passes and gives an empty name; fewer than two characters, or missing brackets, is no
    // header.
    if (last - first < 2 || line[first] != '[' || line[last - 1] != ']') return false;
    size_t from = first + 1, to = last - 1;
    while (from < to && isBlank(line[from]))
        ++from;
    while (to > from && isBlank(line[to - 1]))
        --to;
    name = line.substr(from, to - from);
    return true;
}

bool sameIgnoringCase(const std::string& a, const char* b) {
    // The length test comes first because the bounded compare looks at only a.size() characters,
    // so "Log" would otherwise match "Log File".
    return a.size() == std::strlen(b) && compareIgnoringCase(a.c_str(), b, a.size()) == 0;
}

int readSettingInt(const char* key, int size, const char* path, int fallback, int* code) {
    char value[kNameSize] = {};
    // size is the buffer length passed on, so it must not exceed kNameSize; the callers pass 64
    // and 16.
    int rc = ZmLogReadValue(key, value, size, path);
    if (code) *code = rc;
    if (rc != kZmLogFound) return fallback;
    // Non-numeric text gives 0; the value is clamped to the int range because long may be wider.
    long number = std::strtol(value, nullptr, 10);
    if (number > 0x7fffffffL) number = 0x7fffffffL;
    if (number < -0x7fffffffL - 1) number = -0x7fffffffL - 1;
    return static_cast<int>(number);
}

bool hasSeparator(const char* path) {
    return std::strchr(path, '/') != nullptr || std::strchr(path, '\\') != nullptr;
}

// "a.log" -> "a_20240514.log", then "a_20240514_1.log"; the extension is taken from the
// last element of the path only, and a name without one still carries the roll index.
std::string buildFileName(const char* base, const std::tm& now, int roll) {
    std::string name = base;
    size_t lastSeparator = 0;
    for (size_t i = 0; i < name.size(); ++i)
        if (platform::isPathSeparator(name[i]) || name[i] == '\\') lastSeparator = i + 1;
    size_t dot = name.rfind('.');
    bool hasExtension = dot != std::string::npos && dot >= lastSeparator;
    std::string stem = hasExtension ? name.substr(0, dot) : name;
    std::string extension = hasExtension ? name.substr(dot) : std::string();
    char date[64];
    if (roll > 0)
        std::snprintf(date, sizeof(date), "_%04d%02d%02d_%d", now.tm_year + 1900, now.tm_mon + 1,
                      now.tm_mday, roll);
    else
        std::snprintf(date, sizeof(date), "_%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1,
                      now.tm_mday);
    std::string result = stem + date + extension;
    // Cutting to 127 characters can drop the roll index or extension; ZmLogFileName then sees an
    // unchanged name and stops rolling.
    if (result.size() > kNameSize - 1) result.resize(kNameSize - 1);
    return result;
}

// Line breaks and other control characters in a message (a page's text, say) are written as
// escapes, so a record is always one line that nobody can forge. A tab stays: it breaks no line.
std::string escapeControls(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 survives; DEL and other controls become
        // escapes, e.g. byte 0x1b becomes "\x1b".
        if (u >= 0x20 && u != 0x7f) {
            out += c;
        } else if (c == '\t') {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", u);
            out += escape;
        }
    }
    return out;
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // This call only measures, on a copy, so args is still unread for the real call; a format
    // error (-1) or empty output gives an empty text.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    // One extra byte for the terminator vsnprintf writes, trimmed off afterwards.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

int ZmLogReadValue(const char* key, char* out, int size, const char* path) {
    // Bad arguments share the missing-key result.
    if (!key || !out || size < 2 || !path) return kZmLogNoKey;
    std::string content;
    // A settings file another user could have planted or changed counts as no file.
    if (!platform::readSettingsFile(path, content)) return kZmLogNoFile;

    PieceReader reader(content);
    std::string piece, name;
    bool inSection = false;
    // Lines before the section are skipped; if the header never appears, the whole file is read
    // and the section counts as absent.
    while (reader.next(kHeaderPiece, piece)) {
        if (sectionHeader(piece, name) && sameIgnoringCase(name, kSection)) {
            inSection = true;
            break;
        }
    }
    if (!inSection) return kZmLogNoSection;

    // Key lines are read in pieces of size - 1, so a line longer than the output buffer is split
    // and its rest read as another line.
    while (reader.next(size, piece)) {
        // A later header ends the section, so keys under other sections are never seen.
        if (sectionHeader(piece, name)) break;
        if (piece.empty() || piece[0] == ';') continue;
        size_t equals = piece.find('=');
        // The key must equal the text before "=" blanks included: "Log File =" does not match "Log
        // File".
        if (equals == std::string::npos || !sameIgnoringCase(piece.substr(0, equals), key))
            continue;
        std::string value = piece.substr(equals + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        size_t start = 0;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t'))
            ++start;
        value.erase(0, start);
        // "'a b'" gives a b; with no closing quote only the opening one is dropped.
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
            size_t closing = value.rfind(value[0]);
            value = closing > 0 ? value.substr(1, closing - 1) : value.substr(1);
        }
        std::snprintf(out, static_cast<size_t>(size), "%s", value.c_str());
        return kZmLogFound;
    }
    return kZmLogNoKey;
}

int ZmLogInit(const char* path) {
    // Once a level was found, a second call returns -1 without rereading; a call that found no
    // level can be repeated.
    if (gInitialised.load()) return -1;
    if (!path) return kZmLogNoKey;

    std::string settings = path;
    char value[kNameSize];
    // A bare name is tried in the Windows folder, the home folder and a temp folder; the first
    // holding "Log File" wins, else the last candidate is used.
    if (!hasSeparator(path)) {
        const std::string sep(1, platform::pathSeparator());
        const std::string candidates[] = {platform::windowsDir() + sep + path,
                                          platform::homeDir() + path,
                                          platform::driveTmpDir() + sep + path};
        for (const auto& candidate : candidates) {
            settings = candidate;
            if (ZmLogReadValue("Log File", value, kNameSize, candidate.c_str()) == kZmLogFound)
                break;
        }
    }

    std::string base;
    if (ZmLogReadValue("Log File", value, kNameSize, settings.c_str()) == kZmLogFound)
        base = value;
    else
        base = platform::defaultLogBase();
    // Missing values give 0: no size limit and level 0.
    int maxSize = readSettingInt("Log MaxSize", 64, settings.c_str(), 0, nullptr);
    int code = kZmLogNoKey;
    int level = readSettingInt("Log Level", 16, settings.c_str(), 0, &code);

    ZmLogAcquire();
    std::snprintf(gBaseName, sizeof(gBaseName), "%s", base.c_str());
    gMaxSize.store(maxSize);
    ZmLogRelease();
    gLevel.store(level);
    // Only a found "Log Level" marks the log initialised and writes the first record; the lock is
    // opened either way.
    if (code == kZmLogFound) {
        gInitialised.store(true);
        ZmLogPrint(level, nullptr, "Log Enable '%s'", settings.c_str());
    }
    ZmLogOpenMutex();
    return code;
}

void ZmLogFileName(char* fileName, char* timeStamp) {
    std::tm now{};
    unsigned long millisecond = 0;
    // When local time cannot be read, the day is set to 1 so the date never shows day 0.
    if (!platform::localTimeNow(now, millisecond)) now.tm_mday = 1;
    std::snprintf(timeStamp, kNameSize, "%d-%02d-%02d %02d:%02d:%02d.%03lu", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, millisecond);

    std::string name = buildFileName(gBaseName, now, gRollIndex);
    int limit = gMaxSize.load();
    std::uint64_t size = 0;
    // Stops once a name has no file or its size cannot be read. Example: limit 1000 and
    // a_<date>.log holds 1500 bytes, so a_<date>_1.log is checked next. The index is not reset
    // when the date changes.
    while (limit > 0 && platform::fileSize(name, size) &&
           size > static_cast<std::uint64_t>(limit)) {
        std::string next = buildFileName(gBaseName, now, ++gRollIndex);
        if (next == name) break; // cut at the name limit: rolling cannot help
        name = next;
    }
    std::snprintf(fileName, kNameSize, "%s", name.c_str());
}

void ZmLogWrite(int level, const char* format, va_list args) {
    char fileName[kNameSize], timeStamp[kNameSize];
    ZmLogFileName(fileName, timeStamp);
    const char* tag = (level >= 0 && level <= 5) ? kTags[level] : "";
    char head[kNameSize + 64];
    // Ids are reduced modulo 100000, so different ids can print alike.
    std::snprintf(head, sizeof(head), "%s %s [%05lu-%05lu] ", timeStamp, tag,
                  static_cast<unsigned long>(platform::currentProcessId()) % 100000UL,
                  platform::currentThreadId() % 100000UL);
    // With an empty base name the file name is still worked out, but nothing is written.
    if (!gBaseName[0]) return; // no private place for the default log: the record is dropped
    // One write per record, so records stay whole lines even between writers that could not
    // take the lock; and one line, whatever the message holds.
    std::string record = head + escapeControls(vformat(format ? format : "", args)) + "\n";
    platform::appendPrivateFile(fileName, record);
}

int ZmLogPrint(int level, const char*, const char* format, ...) {
    // Checked before taking any lock; -2 tells the caller the record was filtered out.
    if (level > gLevel.load(std::memory_order_relaxed)) return -2;
    if (!gLock.load()) ZmLogOpenMutex();
    platform::LogLock* lock = gLock.load();
    // Held across naming and writing, so the roll index and base name stay consistent between
    // writers.
    platform::acquireLogLock(lock);
    va_list args;
    va_start(args, format);
    ZmLogWrite(level, format, args);
    va_end(args);
    platform::releaseLogLock(lock);
    return 0;
}

bool ZmLogOpenMutex() {
    platform::LogLock* lock = platform::openLogLock();
    gLock.store(lock);
    return lock != nullptr;
}

void ZmLogAcquire() {
    platform::acquireLogLock(gLock.load());
}
void ZmLogRelease() {
    platform::releaseLogLock(gLock.load());
}

void ZmLogStop() {
    // After this, records at level 0 or below still pass, under a freshly opened lock.
    gInitialised.store(false);
    gLevel.store(0);
    platform::closeLogLock(gLock.load());
    ZmLogOpenMutex();
}

bool ZmLogIsInitialised() {
    return gInitialised.load();
}
int ZmLogConfiguredLevel() {
    return gLevel.load();
}
