// The service's session table (32 slots, each with its own copy of an adapter library), the
// adapter path table, and the request dispatcher that uses them.
#pragma once

#include "VelantoUtil/AdapterInterface.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct JsonMap;

constexpr int kSessionSlots = 32;
constexpr char kServerVersion[] = "1.0.23.0510";
constexpr char kVersionFileName[] = "KestovaQvCAPIVelantoMainVersion";
// The largest installer version file read from the shared data folder.
constexpr std::uint64_t kVersionFileLimit = 4096;

// Result codes of opening sessions and of the dispatcher.
constexpr int kResultNotInPathTable = 61009;
constexpr int kResultServerVersion = 61203;
constexpr int kResultLibVersion = 61204;
constexpr int kResultLoadFailed = 61902;
constexpr int kResultNoEntryPoint = 61906;

struct SessionSlot {
    char* sessionId; // in use when not null and not empty
    char* comName;
    char* libVersion;
    char* installerVersion;
    std::string loadedPath; // the session's private copy
    void* module;
    CallMethodFunction callMethod;
    CallJsonMapMethodFunction callJsonMapMethod;
    std::int32_t browserMode;
    std::int64_t openTime;
};

struct AdapterPathRow {
    const char* pathId;
    const char* libDir;
    const char* comName;
};

// Prepares the data folders under copyPath (version file, Tempfile\Session_0 .. 31), the
// value store and an empty table. executePath is where adapters are installed.
void initSessionModule(const char* copyPath, const char* executePath);
// Whether a text is exactly of the form generateSessionId gives: 8 of [0-9A-Z], then "_SID".
// Only such a text may name a new session; anything else a page sends gets a generated one.
bool isSessionIdForm(const char* text);
// The first slot whose identifier occurs inside the text (so a page may wrap its identifier).
int findSession(const char* identifier);
// A new identifier no open session uses; the caller frees it.
char* generateSessionId();
// Deletes < > : " / \ | ? * ; & $ within the first size characters; ".." becomes empty.
char* sanitizeName(char* buffer, std::size_t size);
// Decides the adapter folder and name to load; false when the call is rejected (61009).
bool resolveAdapterPath(const char* pathId, const char* libDir, const char* comName,
                        std::string& folder, std::string& name);
int acquireSlot();
// 0 when loaded; 61902 or 61906 (the slot is released then).
int loadAdapter(int slot, const std::string& folder, const std::string& name);
// The call map of an adapter built-in, as the service sends it; the caller frees it.
JsonMap* builtInMap(const char* function, int index);
void releaseSession(int slot);
int findOldestSession();
void releaseAllSessions();

const SessionSlot& sessionSlot(int index);
// For the dispatcher, which fills a slot it has just opened.
SessionSlot& mutableSessionSlot(int index);
std::uint64_t sessionSequence(int index);
const std::string& copyRootPath();

// Answers one call; the caller owns the answer. Null for a null request or origin.
JsonMap* dispatchRequest(JsonMap* request, const char* origin, int ownProcessId);
