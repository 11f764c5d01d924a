/*
 * Writes keyed log records through ZmLogPrint once setLog has found a settings file and ZmLogInit
 * has accepted it; until then every record call returns at once. A shared atomic flag gates
 * writing, and a mutex-guarded prefix tags each record. A separate switching mutex keeps setLog
 * and stopLog from interleaving. The debug-status thread toggles logging by calling that same pair
 * each time its named event is pulsed.
 */
#include "VelantoUtil/Log.h"

#include "VelantoUtil/Tool.h"
#include "VelantoUtil/ZmLog.h"
#include "VelantoUtil/platform/Platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

const char kSettingsName[] = "KestovaQvCAPIVelanto";

// Records are written from every thread of the process (calls of different sessions run at
// once) while the debug-mode thread may switch logging: switching takes turns, and the prefix
// is read under a lock of its own.
std::mutex switchMutex;
// Read relaxed on every record, so a disabled log costs one load; it is written only while
// switchMutex is held.
std::atomic<unsigned char> logEnabled{0};
std::mutex prefixMutex;
char logPrefix[64];

void record(const char* levelWord, const char* key, const char* value) {
    if (!logEnabled.load(std::memory_order_relaxed)) return;
    if (!key) key = "";
    if (!value) value = "";
    // A private copy lets the prefix lock go before formatting, so a concurrent setLog can rewrite
    // logPrefix without tearing this record.
    char prefix[sizeof(logPrefix)];
    {
        std::lock_guard<std::mutex> guard(prefixMutex);
        std::memcpy(prefix, logPrefix, sizeof(prefix));
    }
    // The first snprintf only measures: for prefix "App", level "[Normal]" and key "Log state: "
    // it returns 5 + 8 + 1 + 11 = 25, so 26 bytes are allocated; the value is appended by
    // ZmLogPrint, not stored in this buffer.
    int size = std::snprintf(nullptr, 0, "[%s]%s %s", prefix, levelWord, key);
    char* head =
        size >= 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (!head) {
        // Reported without a heap buffer, which is what just failed.
        ZmLogPrint(5, nullptr, "[%s][Error] Memory allocate fail at file: %s", prefix,
                   velantoSourceName(__FILE__));
        ZmLogPrint(5, nullptr, "[%s][Error] Memory allocate fail at line: %d", prefix, __LINE__);
        return;
    }
    std::snprintf(head, static_cast<size_t>(size) + 1, "[%s]%s %s", prefix, levelWord, key);
    ZmLogPrint(5, nullptr, "%s%s", head, value);
    std::free(head);
}

void recordInt(const char* levelWord, const char* key, int value) {
    if (!logEnabled.load(std::memory_order_relaxed)) return;
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    record(levelWord, key, text);
}

} // namespace

bool setLog(const char* inputPrefixName) {
    std::lock_guard<std::mutex> switching(switchMutex);
    // When logging is already on, the prefix and settings file stay as they were; only after
    // stopLog can a new prefix or settings file take effect.
    if (logEnabled.load()) return true;
    if (!inputPrefixName) {
        REPORT_NULL("inputPrefixName");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(prefixMutex);
        std::snprintf(logPrefix, sizeof(logPrefix), "%s", inputPrefixName);
    }

    char fileName[64];
    std::snprintf(fileName, sizeof(fileName), "%s.ini", kSettingsName);
    const std::string sep(1, platform::pathSeparator());
    std::string candidates[3];
    std::string dir;
    // Candidates in order of preference: the program's own directory, the Windows directory, then
    // the user's temp directory with a separator ensured at its end.
    if (platform::programPath(dir)) candidates[0] = dir.substr(0, dir.rfind(sep)) + sep + fileName;
    candidates[1] = platform::windowsDir() + sep + fileName;
    if (platform::userTempDir(dir)) {
        if (dir.empty() || !platform::isPathSeparator(dir.back())) dir += sep;
        candidates[2] = dir + fileName;
    }
    // If no candidate qualifies, the bare file name is passed on as is.
    std::string settings = fileName;
    for (const auto& candidate : candidates) {
        // A file another user planted or may change is passed over, as if it were not there.
        if (!candidate.empty() && platform::isTrustedSettingsFile(candidate)) {
            settings = candidate;
            break;
        }
    }
    int rc = ZmLogInit(settings.c_str());
    // This banner is printed whether or not ZmLogInit succeeded, and before logEnabled changes, so
    // it does not go through the record gate.
    ZmLogPrint(5, nullptr, "%s %d %s Compile Time : %s %s", velantoSourceName(__FILE__), __LINE__,
               "setLog", __DATE__, __TIME__);
    bool on = rc == 0;
    // Only a zero return from ZmLogInit turns logging on; any other return leaves it off, and
    // setLog returns false.
    logEnabled.exchange(on ? 1 : 0);
    if (on) logNormal("Log state: ", "Enable");
    return on;
}

void stopLog() {
    std::lock_guard<std::mutex> switching(switchMutex);
    logEnabled.exchange(0);
    ZmLogStop();
}

bool isLogEnabled() {
    return logEnabled.load(std::memory_order_relaxed) != 0;
}

void logNormal(const char* key, const char* value) {
    record("[Normal]", key, value);
}
void logWarning(const char* key, const char* value) {
    record("[Warning]", key, value);
}
void logError(const char* key, const char* value) {
    record("[Error]", key, value);
}
void logNormalInt(const char* key, int value) {
    recordInt("[Normal]", key, value);
}
void logWarningInt(const char* key, int value) {
    recordInt("[Warning]", key, value);
}
void logErrorInt(const char* key, int value) {
    recordInt("[Error]", key, value);
}

void logNormalWide(const char* key, const wchar_t* value) {
    if (!logEnabled.load(std::memory_order_relaxed)) return;
    char* text = wideToNarrow(value);
    record("[Normal]", key, text);
    std::free(text);
}

void reportNullParameter(const char* name, const char* sourceFile, int line) {
    if (!logEnabled.load(std::memory_order_relaxed)) return;
    char text[256];
    std::snprintf(text, sizeof(text), "Parameter %s is null at %s %d", name ? name : "",
                  sourceFile ? sourceFile : "", line);
    logWarning(text, nullptr);
}

void reportAllocFailure(const char* sourceFile, int line) {
    logError("Memory allocate fail at file: ", sourceFile);
    logErrorInt("Memory allocate fail at line: ", line);
}

void startDebugStatusThread(platform::NamedEvent* event, const char* prefix, bool loggingOn) {
    const std::string name = prefix ? prefix : "";
    std::thread([event, name, loggingOn] {
        // The thread keeps its own mark rather than reading logEnabled, and sets it on even when
        // setLog fails, so the next pulse runs the off branch.
        bool on = loggingOn;
        while (platform::waitNamedEvent(event)) {
            if (!on) {
                setLog(name.c_str());
                on = true;
            } else {
                logNormal("Log state: ", "Disable");
                stopLog();
                on = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        platform::closeNamedEvent(event);
    }).detach();
}
