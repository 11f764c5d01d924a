// The request dispatcher: identifies the caller's session, opens one when there is none,
// answers the built-in functions and forwards everything else to the session's adapter.
#include "VelantoSession/VelantoSession.h"

#include "VelantoSession/TopmostWindow.h"
#include "VelantoSession/VelantoValue.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/ZmLog.h"
#include "VelantoUtil/platform/Platform.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A request text, decoded, cut to the given number of characters; empty when absent.
std::string readText(JsonMap* request, const char* key, std::size_t limit) {
    // Copies the decoded text and frees the library's buffer with freeZeroed; a missing key gives
    // an empty string, and a longer text keeps its first limit characters.
    char* value = getJsonMapString(request, key);
    std::string text = value ? std::string(value).substr(0, limit) : std::string();
    freeZeroed(value);
    return text;
}

bool isName(const std::string& function, const char* name) {
    return compareIgnoringCase(function.c_str(), name) == 0;
}

// The answer so far is dropped; a session opened by this call is released first.
JsonMap* reset(JsonMap* answer, int openedSlot, const char* result, int line) {
    // A slot of -1 releases nothing; callers pass it when the call opened no session or the
    // session must stay. The fresh map holds only the result and is null when it cannot be made;
    // the caller's line goes to the log.
    if (openedSlot >= 0) {
        logNormalInt("Release session index: ", openedSlot);
        releaseSession(openedSlot);
    }
    freeJsonMap(answer);
    logNormal("reset Velanto Json at file: ", velantoSourceName(__FILE__));
    logNormalInt("reset Velanto Json at line: ", line);
    JsonMap* fresh = newJsonMap();
    if (fresh) setJsonMapValue(fresh, "result", result);
    return fresh;
}

JsonMap* resetCode(JsonMap* answer, int openedSlot, int code, int line) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", code);
    return reset(answer, openedSlot, text, line);
}

// The minimum must be lower than or equal to the real version.
bool versionAccepted(const std::string& minimum, const char* real) {
    // Accepts when compareVersion ranks the minimum below (-1) or equal to (0) the real version;
    // any other value refuses.
    const int order = compareVersion(minimum.c_str(), real);
    return order == -1 || order == 0;
}

// Asks the session's adapter for the function, through the map entry point if it has one, else
// through the raw-text one, with a top-most watch running only while the adapter works. With
// neither entry point the slot is released and the answer is replaced by kResultNoEntryPoint;
// otherwise the adapter's text, logged, becomes the result.
JsonMap* callAdapter(JsonMap* request, JsonMap* answer, int slot, const std::string& function,
                     int ownProcessId) {
    const SessionSlot& s = sessionSlot(slot);
    std::unique_ptr<TopmostWatch> watch;
    // topuidetect wins over topuialldetect; both watch for new windows, the first only for those
    // of ownProcessId.
    if (getJsonMapBool(request, "topuidetect")) {
        logNormal("Set top component UI: ", "Enable");
        watch = std::make_unique<TopmostWatch>(ownProcessId, false);
    } else if (getJsonMapBool(request, "topuialldetect")) {
        logNormal("Set top all system UI: ", "Enable");
        watch = std::make_unique<TopmostWatch>(ownProcessId, true);
    }
    const char* result = nullptr;
    if (s.callJsonMapMethod) {
        result = s.callJsonMapMethod(request, function.c_str());
    } else if (s.callMethod) {
        result = s.callMethod(request->rawText);
    } else {
        // The watch is stopped, and its thread joined, before the session is released.
        watch.reset();
        return resetCode(answer, slot, kResultNoEntryPoint, __LINE__);
    }
    watch.reset();

    const std::string text = result ? result : "";
    const char* label =
        text.find('\n') != std::string::npos ? " Component result:\n" : " Component result: ";
    // With hide_result the log shows one star per character, so a result abc is logged as ***,
    // keeping only its length.
    const std::string shown =
        getJsonMapBool(request, "hide_result") ? std::string(text.size(), '*') : text;
    ZmLogPrint(5, nullptr, "%s%s", label, shown.c_str());
    setJsonMapValue(answer, "result", result);
    return answer;
}

// The slot a call holds, left when the call ends.
struct SlotHold {
    int slot = -1;
    ~SlotHold() { leaveSession(slot); }
};

// Opens a session for a call that has none: resolve the adapter's path, take a slot, load the
// adapter, unlock it for the origin, check versions, read the installer's version, then answer an
// Echo itself or pass the call on. A close or release with no session returns the empty answer.
JsonMap* openSession(JsonMap* request, JsonMap* answer, SlotHold& hold,
                     const std::string& sessionId, const std::string& function,
                     const char* origin, int ownProcessId) {
    if (isName(function, "VelantoClose") || isName(function, "VelantoForceRelease") ||
        isName(function, "VelantoRelease")) {
        logNormal("No specific adapter to release", nullptr);
        return answer;
    }
    std::string pathId = readText(request, "PathID", 511);
    std::string libDir = readText(request, "LibDir", 63);
    std::string comName = readText(request, "ComName", 63);
    // The 64-byte buffers hold the 63 characters readText kept plus the terminator, and
    // sanitizeName cleans them in place.
    char dirBuffer[64] = {}, nameBuffer[64] = {};
    std::snprintf(dirBuffer, sizeof(dirBuffer), "%s", libDir.c_str());
    std::snprintf(nameBuffer, sizeof(nameBuffer), "%s", comName.c_str());
    sanitizeName(dirBuffer, sizeof(dirBuffer));
    sanitizeName(nameBuffer, sizeof(nameBuffer));
    std::string folder, name;
    if (!resolveAdapterPath(pathId.c_str(), dirBuffer, nameBuffer, folder, name))
        return resetCode(answer, -1, kResultNotInPathTable, __LINE__);

    // With every slot busy the call is answered at once: waiting would hold this page behind
    // other pages' dialogs.
    const int slot = openSlot(sessionId.c_str(), origin);
    if (slot < 0) return resetCode(answer, -1, kResultNoFreeSlot, __LINE__);
    // From here the hold leaves the slot on every return, whether or not the session is released.
    hold.slot = slot;
    SessionSlot& s = mutableSessionSlot(slot);
    s.openTime = platform::unixTimeNow();
    logNormalInt("Init time: ", static_cast<int>(static_cast<std::uint32_t>(s.openTime)));
    const int loaded = loadAdapter(slot, folder, name);
    if (loaded != 0) return resetCode(answer, -1, loaded, __LINE__); // loadAdapter released it

    // Unlock: may this origin use the adapter?
    JsonMap* unlock = builtInMap(kBuiltInUnlock, kBuiltInUnlockIndex);
    if (unlock) setJsonMapValue(unlock, "url", origin);
    const char* unlocked = nullptr;
    if (s.callJsonMapMethod)
        unlocked = s.callJsonMapMethod(unlock, kBuiltInUnlock);
    else // a map built key by key has no raw text: such an adapter is asked with none
        unlocked = s.callMethod(unlock ? unlock->rawText : nullptr);
    // Kept apart from the text, since null and an empty answer would both give the same empty
    // string.
    const std::string unlockAnswer = unlocked ? unlocked : "";
    const bool unlockNull = unlocked == nullptr;
    freeJsonMap(unlock);
    if (unlockNull || compareIgnoringCase(unlockAnswer.c_str(), "0") != 0) {
        logWarning("Unlock result: ", unlockAnswer.c_str());
        return reset(answer, slot, unlockNull ? nullptr : unlockAnswer.c_str(), __LINE__);
    }
    logNormal("Unlock: ", "Success");

    // Version. An adapter with no map entry point cannot be asked.
    if (!s.callJsonMapMethod) return resetCode(answer, slot, kResultNoEntryPoint, __LINE__);
    JsonMap* versionMap = builtInMap(kBuiltInGetVersion, kBuiltInGetVersionIndex);
    const char* versionAnswer = s.callJsonMapMethod(versionMap, kBuiltInGetVersion);
    const std::string libVersion = versionAnswer ? std::string(versionAnswer).substr(0, 63) : "";
    freeJsonMap(versionMap);
    // No version: the session is released, but the answer goes back as it is with no result set,
    // since reset is not used here.
    if (libVersion.empty()) {
        logWarning("Init adapter: ", "Fail");
        logNormalInt("Release session index: ", slot);
        releaseSession(slot);
        return answer;
    }
    s.libVersion = dupString(libVersion.c_str());
    int outcome = 0;
    // A version read as a decimal number in 61000..61999 with parse outcome 0, such as 61005, is
    // taken as the adapter's error code and becomes the result, releasing the session.
    const int number = parseNumber(libVersion.c_str(), 10, false, &outcome);
    if (outcome == 0 && number >= 61000 && number <= 61999) {
        logWarningInt("Parse component version error: ", number);
        return resetCode(answer, slot, number, __LINE__);
    }
    logNormal("Extract component version: ", "Success");

    const std::string installerName = readText(request, "InstallerName", 511);
    const std::string minServer = readText(request, "minServerVersion", 63);
    std::string minLib = readText(request, "minLibVersion", 63);
    if (minLib.empty()) minLib = "0.0.0.0";
    // Both versions are set before the checks, but a failed check replaces the whole answer, so
    // they reach the page only when both pass.
    setJsonMapValue(answer, "ServerVersion", kServerVersion);
    setJsonMapValue(answer, "LibVersion", libVersion.c_str());

    logWarning("Mini server version: ", minServer.c_str());
    logWarning("Real server version: ", kServerVersion);
    if (!versionAccepted(minServer, kServerVersion)) {
        logWarning("Verify server version: ", "Fail");
        return resetCode(answer, slot, kResultServerVersion, __LINE__);
    }
    logNormal("Verify server version: ", "Pass");
    logWarning("Mini adapter version: ", minLib.c_str());
    logWarning("Real adapter version: ", libVersion.c_str());
    if (!versionAccepted(minLib, libVersion.c_str())) {
        logWarning("Verify adapter version: ", "Fail");
        return resetCode(answer, slot, kResultLibVersion, __LINE__);
    }
    logNormal("Verify adapter version: ", "Pass");

    char installer[512] = {};
    std::snprintf(installer, sizeof(installer), "%s", installerName.c_str());
    sanitizeName(installer, sizeof(installer));
    if (*installer) {
        logNormal("InstallerName: ", installer);
        std::string path = copyRootPath() + platform::pathSeparator() + installer + "Version.txt";
        // Every .exe in the path is cut: an installer Setup.exe gives .../SetupVersion.txt, not
        // .../Setup.exeVersion.txt.
        for (std::size_t at = path.find(".exe"); at != std::string::npos; at = path.find(".exe"))
            path.erase(at, 4);
        logNormal("InstallerVersionFile: ", path.c_str());
        // An installer's file in the shared folder, which another user can write: read only
        // when trusted, so a link there cannot hand a page one of the user's files.
        std::string content;
        platform::readTrustedFile(path, content, kVersionFileLimit);
        const std::string version = std::string(content.c_str()).substr(0, 63);
        logNormal("InstallerVersion: ", version.c_str());
        setJsonMapValue(answer, "InstallerVersion", version.c_str());
        // Kept in the slot so a later Echo on the open session can return it without reading the
        // file again.
        s.installerVersion = dupString(version.c_str());
    }

    if (isName(function, "VelantoEcho") || isName(function, "Echo")) {
        // Only VelantoMode 1 sets browser mode, under which close and release leave the session
        // open; any other value clears it. The Echo is answered with result 0 and the adapter is
        // not called.
        s.browserMode = getJsonMapInt(request, "VelantoMode") == 1 ? 1 : 0;
        setJsonMapResult(answer, 0);
        return answer;
    }
    return callAdapter(request, answer, slot, function, ownProcessId);
}

// Handles a call whose session was found: force release, close and release, the value store, Echo
// from the stored versions, and anything else through callAdapter.
JsonMap* onOpenSession(JsonMap* request, JsonMap* answer, int slot, const std::string& function,
                       const char* origin, int ownProcessId) {
    logNormal("Find the loaded adapter", nullptr);
    SessionSlot& s = mutableSessionSlot(slot);
    if (isName(function, "VelantoForceRelease")) {
        logNormal("Force release: ", "Active");
        releaseSession(slot);
        return answer;
    }
    if (isName(function, "VelantoClose") || isName(function, "VelantoRelease")) {
        // In browser mode the session stays loaded for the page's later calls.
        if (s.browserMode == 0)
            releaseSession(slot);
        else
            logNormal("[Browser mode] Skip release process", nullptr);
        return answer;
    }
    if (isName(function, "setVelantoValue")) {
        char* channel = getJsonMapString(request, "channel");
        char* domains = getJsonMapString(request, "domain_list");
        char* value = getJsonMapString(request, "value");
        const int timeout = getJsonMapInt(request, "timeout");
        // All three texts are needed; the store's code becomes the whole answer, and -1 keeps the
        // session open.
        const int code = channel && domains && value ? storeValue(channel, domains, timeout, value)
                                                     : kValueMissingArgument;
        freeZeroed(channel);
        freeZeroed(domains);
        freeZeroed(value);
        return resetCode(answer, -1, code, __LINE__);
    }
    if (isName(function, "getVelantoValue")) {
        char* channel = getJsonMapString(request, "channel");
        if (!channel) return resetCode(answer, -1, kValueMissingArgument, __LINE__);
        // The value is fetched for the calling origin; null becomes kResultGeneralFailure,
        // otherwise the value's text is the new answer's result.
        char* value = fetchValue(channel, origin);
        freeZeroed(channel);
        if (!value) return resetCode(answer, -1, kResultGeneralFailure, __LINE__);
        JsonMap* fresh = reset(answer, -1, value, __LINE__);
        freeZeroed(value);
        return fresh;
    }
    if (isName(function, "VelantoEcho") || isName(function, "Echo")) {
        logNormal("Browser mode: ", "Active");
        setJsonMapValue(answer, "ServerVersion", kServerVersion);
        setJsonMapValue(answer, "LibVersion", s.libVersion);
        if (s.installerVersion) setJsonMapValue(answer, "InstallerVersion", s.installerVersion);
        setJsonMapResult(answer, 0);
        return answer;
    }
    return callAdapter(request, answer, slot, function, ownProcessId);
}

} // namespace

JsonMap* dispatchRequest(JsonMap* request, const char* origin, int ownProcessId) {
    if (!request) {
        REPORT_NULL("JsonMap");
        return nullptr;
    }
    if (!origin) {
        REPORT_NULL("Origin");
        return nullptr;
    }
    JsonMap* answer = newJsonMap();
    if (!answer) return nullptr;
    displayJsonMap(request);

    std::string sessionId = readText(request, "SessionId", 63);
    bool busy = false;
    SlotHold hold;
    // An empty id skips the lookup. busy reports a session that exists but is held by another
    // call, which is then answered with kResultSessionBusy at once.
    hold.slot = sessionId.empty() ? -1 : enterSession(sessionId.c_str(), origin, &busy);
    if (busy) {
        logWarning("Session busy with another call: ", sessionId.c_str());
        return resetCode(answer, -1, kResultSessionBusy, __LINE__);
    }
    // A new session keeps the page's name only when it is of the generated form and no
    // session uses it: a name of the page's own choosing ("_SID") could occur inside every
    // other page's and take their calls, and another origin's session is not this page's.
    if (hold.slot < 0 && !sessionId.empty() &&
        (!isSessionIdForm(sessionId.c_str()) || sessionIdInUse(sessionId.c_str()))) {
        logWarning("Session id refused: ", sessionId.c_str());
        sessionId.clear();
    }
    // A refused or absent id is replaced by a generated one, which goes back to the page as
    // SessionID.
    if (hold.slot < 0 && sessionId.empty()) {
        logNormal("Generate new session id", nullptr);
        char* id = generateSessionId();
        sessionId = id ? id : "";
        std::free(id);
        setJsonMapValue(answer, "SessionID", sessionId.c_str());
    }
    logNormal("Session id: ", sessionId.c_str());
    const std::string function = readText(request, "FunctionName", 511);
    // No slot for this id and origin: a session is opened; otherwise the call goes to the open
    // one.
    if (hold.slot < 0)
        return openSession(request, answer, hold, sessionId, function, origin, ownProcessId);
    return onOpenSession(request, answer, hold.slot, function, origin, ownProcessId);
}
