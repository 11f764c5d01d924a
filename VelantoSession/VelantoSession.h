// The service's session table (32 slots, each with its own copy of an adapter library), the
// adapter path table, and the request dispatcher that uses them.
//
// Calls of different sessions may run at once on different threads; the calls of one session
// never do (its adapter and component are not thread-safe). The table has a lock of its own,
// held only for a look-up or a change of the table, never across an adapter call. A slot with
// a call in flight is busy: it is not entered by another call, evicted or released until the
// call has left it.
#pragma once

#include "VelantoUtil/AdapterInterface.h"

#include <chrono>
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
// A call that cannot be served now and is not waited for: every slot has a call in flight (no
// session can open), or the session is busy with a call that did not come through the call
// queue. The page may try again.
constexpr int kResultNoFreeSlot = kResultLoadFailed;
constexpr int kResultSessionBusy = 61001;
// The longest wait for a call in flight when every session is released: the component's
// consent dialog gives up after two minutes.
constexpr std::chrono::seconds kCallInFlightWait{130};

struct SessionSlot {
    char* sessionId; // in use when not null and not empty
    std::string origin; // the page origin that opened it; only its calls reach the session
    bool busy;          // a call (or its release) owns the slot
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
// The first slot opened by origin whose identifier occurs inside the text (so a page may wrap
// its identifier); a session of another origin is never found.
int findSession(const char* identifier, const char* origin);
// Whether an open session of any origin has exactly this identifier.
bool sessionIdInUse(const char* identifier);
// A new identifier no open session uses; the caller frees it.
char* generateSessionId();
// The session a call belongs to, as the call queue orders calls: the identifier of origin's
// open session found in the text, else the text itself when a new session would keep it;
// empty when the call will get a session of its own.
std::string sessionKeyOf(const char* identifier, const char* origin);
// Finds origin's session in the text and makes its slot busy for the caller; -1 when there is
// none, or when it is busy (then *busy is set).
int enterSession(const char* identifier, const char* origin, bool* busy);
// Ends the caller's hold on a slot that enterSession or openSlot gave it.
void leaveSession(int slot);
// Deletes < > : " / \ | ? * ; & $ within the first size characters; ".." becomes empty.
char* sanitizeName(char* buffer, std::size_t size);
// Decides the adapter folder and name to load; false when the call is rejected (61009).
bool resolveAdapterPath(const char* pathId, const char* libDir, const char* comName,
                        std::string& folder, std::string& name);
// Opens a session of sessionId for origin in a free slot, else in the slot of the oldest
// session without a call in flight, which is released first; the slot is the caller's (busy)
// until leaveSession. -1 when every slot has a call in flight, or when the identifier is
// already in use.
int openSlot(const char* sessionId, const char* origin);
// 0 when loaded; 61902 or 61906 (the slot is released then).
int loadAdapter(int slot, const std::string& folder, const std::string& name);
// The call map of an adapter built-in, as the service sends it; the caller frees it.
JsonMap* builtInMap(const char* function, int index);
// Closes the session of a slot the caller holds; the slot stays the caller's until it leaves.
void releaseSession(int slot);
// The oldest open session's slot, or -1.
int findOldestSession();
// Releases every session, oldest first, each once no call is in flight on it. A session whose
// call is still in flight after the wait stays open (logged).
void releaseAllSessions(std::chrono::milliseconds wait = kCallInFlightWait);

// A slot, as its holder sees it (and tests, between calls).
const SessionSlot& sessionSlot(int index);
// For the holder of a slot, which fills it.
SessionSlot& mutableSessionSlot(int index);
std::uint64_t sessionSequence(int index);
const std::string& copyRootPath();

// Answers one call on the caller's thread; the caller owns the answer. Null for a null request
// or origin. Thread-safe; a call whose session is busy with another call is answered at once
// with kResultSessionBusy (the call queue never lets that happen).
JsonMap* dispatchRequest(JsonMap* request, const char* origin, int ownProcessId);
