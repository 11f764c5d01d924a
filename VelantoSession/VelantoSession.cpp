/*
 * Keeps a fixed table of session slots, each tying a generated identifier and a page origin to a
 * private copy of an adapter library loaded from the install folder. A call reaches its slot with
 * enterSession, or gets one from openSlot, which hands the slot back busy; the holder then fills
 * it through loadAdapter and the dispatcher, and gives it up with leaveSession. The table lock
 * covers only look-ups and bookkeeping. Unloading, file copies and logging run without it, since
 * no one but the holder touches a busy slot. releaseAllSessions drains the table oldest first and
 * waits on slotLeft for calls in flight.
 */
#include "VelantoSession/VelantoSession.h"

#include "VelantoSession/VelantoValue.h"
#include "VelantoUtil/AES.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// The table lock guards each slot's identifier, origin, busy mark and sequence; the rest of a
// slot belongs to whoever holds it busy.
std::mutex tableMutex;
// Signalled by leaveSession; releaseAllSessions waits on it until a busy slot is left or the
// deadline passes.
std::condition_variable slotLeft; // a slot's busy mark was cleared
SessionSlot sessionTable[kSessionSlots];
// Opening order of each slot, used to pick the oldest session; kFreeSequence marks a slot that
// holds no session.
std::uint64_t slotSequence[kSessionSlots];
// Next opening number, taken and incremented under the table lock in openSlot, so a lower value
// means an earlier opening.
std::uint64_t openSequence = 0;
// All bits set; oldestLocked skips slots holding this value.
constexpr std::uint64_t kFreeSequence = ~0ULL;

// Shared data folder given to initSessionModule; the version file is written there.
std::string copyRoot;
// Where the session copies live: a folder of the user's own that no other user could have
// made first; empty (and privateRootError says why) when there is none.
std::string privateRoot;
std::string privateRootError;
// Install folder of the adapters; loadAdapter joins the resolved folder and name under it.
std::string executePath;

// An adapter is loaded only if it matches a row here, either by path id or by folder and component
// name together; resolveAdapterPath compares them without regard to case.
const AdapterPathRow kAdapterPaths[] = {
    {"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D", "Kestova", "KestovaCAPIATLAdapter"},
    {"E7C3A9F1B5D2084C6E1A3F7B9D0C2E48", "Kestova", "QvCAPIATL2Adapter"},
};

std::string sep() {
    return std::string(1, platform::pathSeparator());
}

// Session copies live in the user's private folder: the data folder is shared by every user.
// Each session has a copy of its own, so no two pages ever share a component.
std::string tempFolder() {
    return privateRoot.empty() ? std::string() : privateRoot + sep() + "Tempfile";
}

std::string slotFolder(int slot) {
    return tempFolder() + sep() + "Session_" + std::to_string(slot);
}

// Example with separator /: slot 3 and name N give <private>/Tempfile/Session_3/N plus the library
// suffix, so two sessions of one adapter never share a file.
std::string copyOf(int slot, const std::string& name) {
    return slotFolder(slot) + sep() + name + platform::librarySuffix();
}

void logPathCompare(const char* outcome, const AdapterPathRow& row, bool warning) {
    auto log = warning ? logWarning : logNormal;
    log("Path table compare: ", outcome);
    log("Lib: ", row.libDir);
    log("Component: ", row.comName);
}

void logExistence(const char* key, const std::string& path) {
    if (isFileExist(path.c_str()))
        logNormal(key, "Exist");
    else
        logError(key, "Not Exist");
}

// A busy slot with no identifier is one whose holder is opening or releasing it.
bool isOpen(int slot) {
    const char* id = sessionTable[slot].sessionId;
    return id && *id;
}

// Under the table lock.
int findLocked(const char* identifier, const char* origin) {
    if (!identifier || !origin) return -1;
    for (int i = 0; i < kSessionSlots; ++i) {
        // A shorter stored identifier would occur inside everyone's and take their calls.
        const char* id = sessionTable[i].sessionId;
        // Example: with AB12CD34_SID stored for origin O, the text x-AB12CD34_SID-y from O finds
        // this slot, and the same text from another origin finds nothing. The first match in index
        // order wins.
        if (isSessionIdForm(id) && std::strstr(identifier, id) && sessionTable[i].origin == origin)
            return i;
    }
    return -1;
}

// An exact match over every slot, whatever its origin, so a new identifier never equals another
// page's session; the caller passes non-null text.
bool idInUseLocked(const char* identifier) {
    for (int i = 0; i < kSessionSlots; ++i)
        if (sessionTable[i].sessionId && std::strcmp(sessionTable[i].sessionId, identifier) == 0)
            return true;
    return false;
}

// Lowest opening number among open slots; with idleOnly, busy slots are skipped. Example:
// sequences 5, 2 and 7, with the slot holding 2 busy, give the slot holding 5. Returns -1 when no
// slot qualifies.
int oldestLocked(bool idleOnly) {
    int oldest = -1;
    for (int i = 0; i < kSessionSlots; ++i)
        if (slotSequence[i] != kFreeSequence && !(idleOnly && sessionTable[i].busy) &&
            (oldest < 0 || slotSequence[i] < slotSequence[oldest]))
            oldest = i;
    return oldest;
}

// The session's name and origin leave the table, under the table lock; the name is returned
// for the log, which is written without the lock (a record may wait for the log's own lock).
std::string forgetLocked(int slot) {
    SessionSlot& s = sessionTable[slot];
    std::string id = s.sessionId ? s.sessionId : "";
    // The busy mark is left alone, because the holder still owns the slot and clears it with
    // leaveSession.
    freeZeroed(s.sessionId);
    s.sessionId = nullptr;
    s.origin.clear();
    // The slot now counts as free to oldestLocked even though its adapter may still be loaded;
    // unloadAdapter follows outside the lock.
    slotSequence[slot] = kFreeSequence;
    return id;
}

// Tells the adapter, unloads it and deletes its copy; by the slot's holder, without the lock.
void unloadAdapter(int slot) {
    SessionSlot& s = sessionTable[slot];
    s.browserMode = 0;
    // Each of the three strings is logged, freed and set to null, so a second unload finds nothing
    // to free.
    for (auto [key, text] : {std::pair<const char*, char**>{"Release AdapterName: ", &s.comName},
                             {"Release Adapter Version: ", &s.libVersion},
                             {"Release Installer Version: ", &s.installerVersion}}) {
        logNormal(key, *text);
        freeZeroed(*text);
        *text = nullptr;
    }

    // The release built-in is sent while the module is still loaded, and only through the map
    // entry point; an adapter with only the string entry point gets no notice.
    if (s.callJsonMapMethod) {
        if (JsonMap* notice = builtInMap(kBuiltInRelease, kBuiltInReleaseIndex)) {
            s.callJsonMapMethod(notice, kBuiltInRelease);
            freeJsonMap(notice);
        }
    }
    s.callMethod = nullptr;
    s.callJsonMapMethod = nullptr;
    s.openTime = 0;

    bool unloaded = true;
    // A slot without a module counts as unloaded, with a warning.
    if (!s.module) {
        logWarning("FreeLibrary: ", "NULL");
    } else if (!platform::freeLibrary(s.module)) {
        logWarning("Free library error code: ", "dlclose failed");
        unloaded = false;
    }
    s.module = nullptr;
    if (isLogEnabled()) {
        if (unloaded)
            logNormal("Release adapter state: ", "Success");
        else
            logWarning("Release adapter state: ", "Fail");
    }
    // The prefix test lets only a file inside this slot's own folder be deleted, so a loadedPath
    // that points anywhere else, such as the installed library, is kept.
    if (!s.loadedPath.empty() && s.loadedPath.rfind(slotFolder(slot) + sep(), 0) == 0) {
        const bool deleted = platform::deleteFile(s.loadedPath);
        if (isLogEnabled()) {
            if (deleted)
                logNormal("Delete adapter state: ", "Success");
            else
                logWarning("Delete adapter state: ", "Fail");
        }
    }
    s.loadedPath.clear();
}

} // namespace

// Every other function here reads the table and folders this sets up, so it runs first.
void initSessionModule(const char* copyPath, const char* execute) {
    setLog("VelantoSession");
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        for (int i = 0; i < kSessionSlots; ++i) {
            sessionTable[i] = SessionSlot{};
            slotSequence[i] = kFreeSequence;
        }
    }
    copyRoot = copyPath ? copyPath : "";
    executePath = execute ? execute : "";
    // The whole path, so a data folder whose parent is missing still works.
    if (!copyRoot.empty()) platform::makeDirectories(copyRoot);

    // A new random key and vector are made at each start and wiped from the stack once handed
    // over; the store is cleared after that, so nothing stored before this start remains.
    unsigned char key[32] = {}, vector[32] = {};
    genRandom(key, sizeof(key));
    genRandom(vector, sizeof(vector));
    setValueStoreCipher(key, vector);
    secureZero(key, sizeof(key));
    secureZero(vector, sizeof(vector));
    clearValueStore();

    const std::string versionFile = copyRoot + sep() + kVersionFileName;
    // An empty copyRoot skips the write and is logged the same way as a failed write.
    if (copyRoot.empty() ||
        !platform::writeSharedFile(versionFile, std::string("Velanto version=") + kServerVersion))
        logWarning("Write Velanto version: ", "Fail");

    privateRoot.clear();
    privateRootError.clear();
    // Without a private folder no Tempfile is made, and loadAdapter then refuses every load with
    // privateRootError as the reason.
    if (!platform::userCopyFolder(privateRoot, &privateRootError)) {
        logError("Private session folder: ", privateRootError.c_str());
        return;
    }
    // The whole tree is removed first, dropping copies left by an earlier run, and then the slot
    // folders Session_0 to Session_31 are made.
    platform::removeTree(tempFolder());
    platform::makeDirectory(tempFolder());
    for (int i = 0; i < kSessionSlots; ++i)
        platform::makeDirectory(slotFolder(i));
}

// Example: AB12CD34_SID passes; ab12cd34_SID, AB12CD3_SID and AB12CD34_SIDX fail. A shorter text
// reaches its terminator, which fails the character test, so no byte past it is read.
bool isSessionIdForm(const char* text) {
    constexpr std::size_t kRandomPart = 8;
    static const char kSuffix[] = "_SID";
    if (!text) return false;
    for (std::size_t i = 0; i < kRandomPart; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return std::strcmp(text + kRandomPart, kSuffix) == 0;
}

int findSession(const char* identifier, const char* origin) {
    std::lock_guard<std::mutex> guard(tableMutex);
    return findLocked(identifier, origin);
}

bool sessionIdInUse(const char* identifier) {
    if (!identifier) return false;
    std::lock_guard<std::mutex> guard(tableMutex);
    return idInUseLocked(identifier);
}

// Draws identifiers until one is unused. The check and openSlot take the lock separately, which is
// why openSlot checks for use again.
char* generateSessionId() {
    for (;;) {
        char* id = genSessionId();
        if (!id) return nullptr;
        bool collision = false;
        {
            std::lock_guard<std::mutex> guard(tableMutex);
            collision = idInUseLocked(id);
        }
        if (!collision) return id;
        logNormal("Session id collision: ", id);
        std::free(id);
    }
}

// Example: an open session AB12CD34_SID of origin O, with the text x-AB12CD34_SID from O, gives
// AB12CD34_SID. An unused, well-formed text gives itself. Anything else gives empty.
std::string sessionKeyOf(const char* identifier, const char* origin) {
    if (!identifier || !*identifier || !origin) return std::string();
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        const int slot = findLocked(identifier, origin);
        if (slot >= 0) return sessionTable[slot].sessionId;
        if (isSessionIdForm(identifier) && !idInUseLocked(identifier)) return identifier;
    }
    return std::string();
}

// *busy lets a caller tell the two -1 cases apart: true means the session exists but another call
// holds it.
int enterSession(const char* identifier, const char* origin, bool* busy) {
    if (busy) *busy = false;
    std::lock_guard<std::mutex> guard(tableMutex);
    const int slot = findLocked(identifier, origin);
    if (slot < 0) return -1;
    if (sessionTable[slot].busy) {
        if (busy) *busy = true;
        return -1;
    }
    sessionTable[slot].busy = true;
    return slot;
}

void leaveSession(int slot) {
    // An out-of-range slot, such as -1 from a failed open, is ignored; waiters are woken after the
    // lock is dropped.
    if (slot < 0 || slot >= kSessionSlots) return;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        sessionTable[slot].busy = false;
    }
    slotLeft.notify_all();
}

// Filters in place and keeps the order. Example: size 8 with a:b*c gives abc and zeroes the two
// freed bytes, while exactly .. becomes empty. Nothing past size characters is looked at.
char* sanitizeName(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    static const char kRefused[] = "<>:\"/\\|?*;&$";
    std::size_t length = strnlen(buffer, size);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (!std::strchr(kRefused, buffer[i])) buffer[kept++] = buffer[i];
    std::memset(buffer + kept, 0, length - kept);
    if (std::strcmp(buffer, "..") == 0) std::memset(buffer, 0, 2);
    return buffer;
}

bool resolveAdapterPath(const char* pathId, const char* libDir, const char* comName,
                        std::string& folder, std::string& name) {
    folder = libDir ? libDir : "";
    name = comName ? comName : "";
    logNormal("Adapter folder: ", folder.c_str());
    logNormal("Adapter name: ", name.c_str());
    // With a path id, a matching row replaces the folder and name that were given; the empty check
    // below still applies.
    if (pathId && *pathId) {
        logNormal("Path id mode: ", "Active");
        for (const auto& row : kAdapterPaths) {
            if (compareIgnoringCase(row.pathId, pathId) == 0) {
                folder = row.libDir;
                name = row.comName;
                break;
            }
        }
    } else {
        logNormal("Path id check location mode: ", "Active");
        // Location mode: folder and name must both equal one row. Each row tried before the match
        // is logged as a failure.
        bool matched = false;
        for (const auto& row : kAdapterPaths) {
            if (compareIgnoringCase(row.libDir, folder.c_str()) == 0 &&
                compareIgnoringCase(row.comName, name.c_str()) == 0) {
                logPathCompare("Success", row, false);
                matched = true;
                break;
            }
            logPathCompare("Fail", row, true);
        }
        if (!matched) {
            logNormal("Out of path table connection: ", "Reject");
            return false;
        }
    }
    if (folder.empty() || name.empty()) {
        logNormal("No path information connection: ", "Reject");
        return false;
    }
    return true;
}

// Example: all 32 slots are open and the oldest idle one has sequence 4. It is forgotten under the
// lock and retaken for the new identifier with the next sequence, and its old adapter is unloaded
// after the lock is dropped. The slot is busy the whole time, so no other call enters it.
int openSlot(const char* sessionId, const char* origin) {
    if (!sessionId || !*sessionId || !origin) return -1;
    enum class Outcome { Free, Evicted, InUse, AllBusy } outcome = Outcome::Free;
    int slot = -1;
    std::string evicted;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (idInUseLocked(sessionId)) {
            outcome = Outcome::InUse;
        } else {
            // A free slot is neither open nor busy; a busy slot without an identifier is still
            // being released by its holder.
            for (int i = 0; i < kSessionSlots && slot < 0; ++i)
                if (!isOpen(i) && !sessionTable[i].busy) slot = i;
            if (slot < 0) {
                // A session with a call in flight is never evicted: its adapter would be
                // unloaded under the call.
                slot = oldestLocked(true);
                outcome = slot < 0 ? Outcome::AllBusy : Outcome::Evicted;
                if (slot >= 0) evicted = forgetLocked(slot);
            }
        }
        if (slot >= 0) {
            SessionSlot& s = sessionTable[slot];
            s.sessionId = dupString(sessionId);
            s.origin = origin;
            s.busy = true;
            slotSequence[slot] = openSequence++;
        }
    }
    switch (outcome) {
    case Outcome::InUse:
        logWarning("Session id in use: ", sessionId);
        return -1;
    case Outcome::AllBusy:
        logWarning("Velanto slot is full, release the oldest one", nullptr);
        logWarning("Every session has a call in flight: ", "No slot");
        return -1;
    case Outcome::Evicted:
        logWarning("Velanto slot is full, release the oldest one", nullptr);
        logNormalInt("Release session index: ", slot);
        logNormal("Release Session id: ", evicted.c_str());
        // The evicted adapter is unloaded before the new copy takes its file name.
        unloadAdapter(slot);
        break;
    case Outcome::Free:
        break;
    }
    logNormalInt("Session index: ", slot);
    return slot;
}

// The caller must hold the slot busy from openSlot. The installed file at <execute>/folder/name
// plus suffix is copied into the slot folder and loaded from there.
int loadAdapter(int slot, const std::string& folder, const std::string& name) {
    SessionSlot& s = sessionTable[slot];
    const std::string installed =
        executePath + sep() + folder + sep() + name + platform::librarySuffix();
    const std::string copy = copyOf(slot, name);
    logNormal("Original adapter: ", installed.c_str());
    logNormal("Copy adapter: ", copy.c_str());

    // Only a private copy is ever loaded: the installed file loaded in place would be one
    // module, and so one component, for every page.
    void* module = nullptr;
    std::string reason;
    bool copied = false;
    if (privateRoot.empty()) {
        reason = "no private folder for the session copies: " + privateRootError;
    } else {
        platform::makeDirectory(slotFolder(slot));
        platform::deleteFile(copy); // a copy left behind in the user's own folder
        module = platform::loadLibraryCopy(installed, copy, copied, &reason);
        if (copied)
            logNormal("Copy adapter state: ", "Success");
        else
            logWarning("Copy adapter state: ", "Fail");
    }
    if (module) {
        logNormal("Copied adapter: ", "Active");
    } else {
        if (copied) logWarning("Copied adapter: ", "Inactive");
        logWarning("Origin adapter: ", "Inactive");
        if (isLogEnabled()) {
            logExistence("Origin adpater: ", installed);
            logExistence("Copied adpater: ", copy);
        }
        logError("Adapter load error reason: ", reason.c_str());
        if (copied) platform::deleteFile(copy);
        // After a failed load the session is released, but the slot stays busy, and the caller
        // still calls leaveSession.
        releaseSession(slot);
        return kResultLoadFailed;
    }

    s.loadedPath = copy;
    s.module = module;
    s.comName = dupString(name.c_str());
    // Either entry point is enough to keep the session; the init log names the map mode whenever
    // that entry point exists.
    s.callMethod =
        reinterpret_cast<CallMethodFunction>(platform::findSymbol(module, kCallMethodExport));
    s.callJsonMapMethod = reinterpret_cast<CallJsonMapMethodFunction>(
        platform::findSymbol(module, kCallJsonMapMethodExport));
    if (isLogEnabled()) {
        logNormal("Json string callMethod: ", s.callMethod ? "Active" : "Inactive");
        logNormal("Json map callMethod: ", s.callJsonMapMethod ? "Active" : "Inactive");
    }
    if (!s.callMethod && !s.callJsonMapMethod) {
        logWarning("All callMethod load fail", nullptr);
        releaseSession(slot);
        return kResultNoEntryPoint;
    }
    if (s.callJsonMapMethod)
        logNormal("Json map init: ", "Active");
    else
        logNormal("Json string init: ", "Active");
    return 0;
}

// Sets the fields an adapter reads to recognise a built-in call. Returns null when no map can be
// made, and unloadAdapter then sends no notice.
JsonMap* builtInMap(const char* function, int index) {
    JsonMap* map = newJsonMap();
    if (!map) return nullptr;
    setJsonMapValue(map, "functionname", function);
    setJsonMapValue(map, "AdapterJsonKeyCheck", "true");
    setJsonMapValue(map, "VelantoFunctionIndex", std::to_string(index).c_str());
    return map;
}

// A slot with no identifier only has its sequence cleared and nothing unloaded; the busy mark is
// always left for leaveSession.
void releaseSession(int slot) {
    if (slot < 0 || slot >= kSessionSlots) return;
    std::string id;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (!sessionTable[slot].sessionId) {
            slotSequence[slot] = kFreeSequence;
            return;
        }
        id = forgetLocked(slot);
    }
    logNormal("Release Session id: ", id.c_str());
    unloadAdapter(slot);
}

int findOldestSession() {
    std::lock_guard<std::mutex> guard(tableMutex);
    return oldestLocked(false);
}

// Each pass takes the oldest idle slot, marks it busy, then releases and leaves it, so no call can
// enter it meanwhile. Example with a 130 s wait and one session busy: the others are released,
// then the loop waits on slotLeft. If that call leaves in time its session is released too;
// otherwise it is logged as kept.
void releaseAllSessions(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int slot = -1;
        bool kept[kSessionSlots] = {};
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> lock(tableMutex);
            // Oldest first; a session with a call in flight is waited for, not pulled from
            // under its call.
            for (;;) {
                slot = oldestLocked(true);
                // Waiting stops once an idle slot exists or nothing is open at all.
                if (slot >= 0 || oldestLocked(false) < 0) break;
                if (slotLeft.wait_until(lock, deadline) == std::cv_status::timeout) {
                    slot = oldestLocked(true);
                    timedOut = slot < 0;
                    break;
                }
            }
            // Sessions opened meanwhile are released too, but not past the deadline.
            if (slot >= 0 && std::chrono::steady_clock::now() > deadline) {
                slot = -1;
                timedOut = true;
            }
            if (slot >= 0) sessionTable[slot].busy = true;
            for (int i = 0; timedOut && i < kSessionSlots; ++i)
                kept[i] = isOpen(i);
        }
        if (slot < 0) {
            for (int i = 0; i < kSessionSlots; ++i)
                if (kept[i]) logWarningInt("Call in flight, session kept: ", i);
            return;
        }
        logNormalInt("Release session index: ", slot);
        releaseSession(slot);
        leaveSession(slot);
    }
}

// Takes no lock: the reference is for the slot's holder, whose busy mark keeps other calls out.
const SessionSlot& sessionSlot(int index) {
    return sessionTable[index];
}
SessionSlot& mutableSessionSlot(int index) {
    return sessionTable[index];
}
// Read under the lock, because openSlot and forgetLocked change it.
std::uint64_t sessionSequence(int index) {
    std::lock_guard<std::mutex> guard(tableMutex);
    return slotSequence[index];
}
const std::string& copyRootPath() {
    return copyRoot;
}
