/*
 * Runs one job per process, chosen by the command line: lifecycle commands for the monitor and
 * watchdog under a per-user mutex, a watchdog loop, uninstall detection, deletion of a path and
 * its empty parents, import and removal of root certificates, turning a key file into a byte array
 * declaration, and listing or revoking always-allowed sites. The handlers share only the
 * deleteSelf flag and the exit code, which workerMain reads once the handler returns. The watchdog
 * and lifecycle jobs coordinate with other processes through user mutexes and named message
 * channels: the watchdog treats a free monitor mutex as a dead monitor and starts this program
 * again with -reset.
 */
#include "VelantoWorker/VelantoWorker.h"

#include "Component/SigningComponent/Grants.h"
#include "Velanto/Identity.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Message.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Used as this process's mutex name, its message sender name, and as the first argument of
// killProcess.
const char kWorkerMutex[] = "VelantoWorker";
const char kProduct[] = "KestovaQvCAPIVelanto";
const wchar_t kStartMonitor[] = L"KestovaQvCAPIVelantoMonitor.exe";
const wchar_t kStartWatchdog[] = L"KestovaQvCAPIVelantoWorker.exe -watchdog";
const wchar_t kStartReset[] = L"KestovaQvCAPIVelantoWorker.exe -reset";
const wchar_t* const kNsisProcesses[] = {L"Au_.exe", L"Un_A.exe"};
// Cap for paths taken from the command line; the 600-byte log buffers leave room for a prefix
// beside it.
const std::size_t kMaxPathText = 511;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The whole line must equal the option, ignoring case, so "-start now" matches nothing.
bool isOption(const char* line, const char* option) {
    return compareIgnoringCase(line, option) == 0;
}

// The text after the first space; empty when there is none.
std::string afterFirstSpace(const char* line) {
    const char* space = std::strchr(line, ' ');
    return space ? std::string(space + 1) : std::string();
}

// A null result of narrowToWide gives an empty string; the conversion's buffer is released with
// free.
std::wstring widen(const std::string& text) {
    wchar_t* wide = narrowToWide(text.c_str());
    std::wstring out = wide ? wide : L"";
    std::free(wide);
    return out;
}

// Cuts the path at its last separator; empty when it has none, or only the leading one.
std::string parentOf(const std::string& path) {
    std::size_t cut = path.size();
    while (cut > 0 && !platform::isPathSeparator(path[cut - 1]))
        --cut;
    return cut > 1 ? path.substr(0, cut - 1) : std::string();
}

bool nsisRunning() {
    for (const wchar_t* name : kNsisProcesses)
        if (findProcess(name)) return true;
    return false;
}

// ---- Lifecycle -------------------------------------------------------------------------

UserMutex takeWorkerMutex() {
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (UserMutex held = lockUserMutex(kWorkerMutex, 200)) return held;
        sleepMs(500);
    }
    logError("Get mutex lock time out", nullptr);
    return nullptr;
}

// The monitor is found by its channel name. When it is not running it is only started; the
// instruction itself is not sent.
void startOrInstruct(const char* instruction) {
    if (findProcess(widen(kMonitorChannel).c_str()))
        sendInstruction(kMonitorChannel, instruction);
    else
        hideNOWaitCommand(kStartMonitor);
}

// The watchdog is told to end first and given 500 ms, so it is gone before the monitor's mutex
// frees and cannot answer the kill with a reset.
void stopEverything() {
    logNormal("Stop area", nullptr);
    sendInstruction(kWatchdogChannel, kInstructionSuicide);
    sleepMs(500);
    killProcess(kWorkerMutex, kMonitorChannel);
    killProcess(kWorkerMutex, kServiceChannel);
}

// The tests are independent: -reset runs stopEverything and then starts the monitor and a new
// watchdog. -monitorstart passes isLifecycleOption but matches nothing here, so it only takes and
// frees the worker mutex.
void runLifecycle(const char* line) {
    if (isOption(line, "-start")) startOrInstruct(kInstructionStart);
    if (isOption(line, "-stop")) sendInstruction(kMonitorChannel, kInstructionStop);
    if (isOption(line, "-restart")) startOrInstruct(kInstructionRestart);
    if (isOption(line, "-allstop") || isOption(line, "-reset")) stopEverything();
    if (isOption(line, "-reset")) {
        hideNOWaitCommand(kStartMonitor);
        logNormal("Reset complete", nullptr);
        hideNOWaitCommand(kStartWatchdog);
    }
}

bool isLifecycleOption(const char* line) {
    for (const char* option : {"-start", "-stop", "-restart", "-allstop", "-reset", "-monitorstart"})
        if (isOption(line, option)) return true;
    return false;
}

// ---- Watchdog --------------------------------------------------------------------------

unsigned char watchdogSleeping = 0; // registered for the channel; nothing reads it

// Only the holder of the watchdog mutex keeps running; a second watchdog logs the failure and
// returns. After a reset is launched the watchdog frees its own mutex so the watchdog that -reset
// starts can take it, and workerMain then exits.
void watchdogLoop(const std::string& tag, bool loggingOn) {
    if (platform::NamedEvent* event = platform::openNamedEvent(kDebugModeEvent))
        startDebugStatusThread(event, tag.c_str(), loggingOn);
    else
        logError("debugStatusUpdateEvent init failed.", nullptr);
    UserMutex watchdog = lockUserMutex(kWatchdogChannel, 500);
    if (!watchdog) {
        logNormal("getMutexLock: ", "Fail");
        return;
    }
    logNormal("getMutexLock: ", "Success");
    sleepModeFlag = &watchdogSleeping;
    startMessageReceiver(kWatchdogChannel);
    // The monitor holds its mutex for its whole life; getting it means the monitor is gone. A
    // mutex that cannot be had at all says nothing, so it never causes a reset.
    for (;;) {
        sleepMs(1000);
        UserMutex monitor = lockUserMutex(kMonitorChannel, 0);
        if (!monitor) continue;
        // Freed at once so the monitor that -reset starts can take it.
        unlockUserMutex(monitor);
        logNormal("Monitor is NOT alive", nullptr);
        logNormal("Reset!", nullptr);
        hideNOWaitCommand(kStartReset);
        unlockUserMutex(watchdog);
        return;
    }
}

// ---- Uninstall detection ---------------------------------------------------------------

std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> pieces;
    if (char** split = splitString(text.c_str(), " ")) {
        for (char** piece = split; *piece; ++piece)
            pieces.emplace_back(*piece);
        freeStringArray(split);
    }
    return pieces;
}

// deleteSelf is preset, so every outcome except a parameter error ends with self-deletion,
// including a failed listing of the program folder. Exactly two rejoined arguments are needed, and
// the uninstaller named by the first is run only when the two library counts match or the library
// listing fails.
int uninstallDetect(const char* line, const std::string& tag, const std::string& programFolder,
                    bool& deleteSelf) {
    logNormal("Uninstall detect area", nullptr);
    deleteSelf = true;
    const std::string rest = afterFirstSpace(line);
    logNormal("CmdLine: ", rest.c_str());
    const std::vector<std::string> pieces = splitAtSpaces(rest);
    logNormalInt("SplitLength: ", static_cast<int>(pieces.size()));
    const std::vector<std::string> args = rejoinArguments(pieces);
    logNormalInt("SplitLength: ", static_cast<int>(args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
        char entry[600];
        std::snprintf(entry, sizeof(entry), "[%d] = %s", static_cast<int>(i),
                      args[i].substr(0, kMaxPathText).c_str());
        logNormal("argv", entry);
    }
    if (args.size() != 2) {
        logError("Velanto uninstall detect: ", "Parameter error");
        deleteSelf = false; // nothing was uninstalled, so the worker is still needed
        return kWorkerParameterError;
    }
    // Waits up to 32 s for the processes of kNsisProcesses, then another second.
    for (int i = 0; i < 32 && nsisRunning(); ++i)
        sleepMs(1000);
    sleepMs(1000);

    std::vector<std::string> total, main;
    if (!listFiles(programFolder, "*", total)) {
        logError("TotolFileList: ", "Detect error");
        return 0;
    }
    const std::string libraries = std::string("*") + platform::librarySuffix();
    if (listFiles(programFolder, libraries.c_str(), main)) {
        const std::size_t totalSize = countDllPaths(total);
        const std::size_t mainSize = countDllPaths(main);
        char sizes[96];
        std::snprintf(sizes, sizeof(sizes), "TotolSize = %zu MainSize = %zu", totalSize, mainSize);
        logNormal("Uninstall detect result: ", sizes);
        if (totalSize != mainSize) { // other components still have libraries installed
            logNormal("->", "MonitorStart");
            sendIPCMsgWin(tag.c_str(), kMonitorChannel, kInstructionMonitorStart);
            return 0;
        }
    } else {
        logError("MainFileList: ", "Detect error");
        logError("MainFileList: ", "Uninstall mode");
    }
    logNormal("->", "Unstall");
    // Quoted, so an uninstaller in a folder with spaces starts as itself.
    hideNOWaitCommand(widen("\"" + args[0] + "\" /S").c_str());
    const std::string copyPath = takeNarrow(getCopyPath(kProduct));
    if (!copyPath.empty()) {
        platform::deleteMatchingFiles(copyPath, libraries, false);
        // Called once with each value of the last flag, for the same folder and pattern.
        platform::deleteMatchingFiles(copyPath, libraries, true);
    }
    return 0;
}

// ---- Deletion --------------------------------------------------------------------------

bool retry(const std::function<bool()>& attempt) {
    for (int i = 0; i < 11; ++i) {
        if (attempt()) return true;
        if (i < 10) sleepMs(500);
    }
    return false;
}

void logDeleted(const std::string& path) {
    logNormal(("Delete " + path + " success").c_str(), nullptr);
}

// Quotes are dropped from the argument. A file, or an unmarked name, is deleted first; then the
// folder walk removes each parent in turn while it is empty. For "/opt/x/lib/a.so" that is a.so,
// then "/opt/x/lib", "/opt/x", "/opt", until one still holding entries fails its retries and ends
// the walk.
void deletePath(const char* line, const std::string& tag, bool& deleteSelf) {
    logNormal("Delete area", nullptr);
    deleteSelf = true;
    logNormal("Start", nullptr);
    std::string path;
    for (char c : afterFirstSpace(line))
        if (c != '"') path += c;
    // A longer path is refused: cut short it would name another file.
    if (path.size() > kMaxPathText) {
        logError("Delete path is too long: ", path.substr(0, kMaxPathText).c_str());
        return;
    }
    logNormal("CmdLine: ", path.c_str());
    logNormal(("[" + tag + "] Input: ").c_str(), path.c_str());
    // Waits up to 30 s for the processes of kNsisProcesses, logging only on the first pass.
    for (int i = 0; i < 30 && nsisRunning(); ++i) {
        if (i == 0) logNormal(("[" + tag + "] ").c_str(), "NSIS uninstaller is running, wait");
        sleepMs(1000);
    }
    sleepMs(200);

    const DeleteMode mode = deleteModeOf(path);
    if (mode != DeleteMode::Folder) {
        if (mode == DeleteMode::File) logNormal("File mode", nullptr);
        if (!retry([&] { return platform::deleteFile(path); })) {
            logNormal("Try too many times", nullptr);
            return;
        }
        logDeleted(path);
        path = parentOf(path);
    }
    logNormal("Folder mode", nullptr);
    while (!path.empty()) {
        if (!retry([&] { return platform::removeEmptyDirectory(path); })) {
            logNormal(("Delete " + path + " retry too many times").c_str(), nullptr);
            return;
        }
        logDeleted(path);
        path = parentOf(path);
    }
}

// ---- Root certificates and the key-array tool ------------------------------------------

// Logs what happened at each place.
void logTrustOutcomes(const std::vector<platform::TrustOutcome>& outcomes, const char* done,
                      const char* failure) {
    for (const auto& outcome : outcomes) {
        const std::string place = outcome.place + ": ";
        if (outcome.status == platform::TrustOutcome::Added)
            logNormal(place.c_str(), done);
        else if (outcome.status == platform::TrustOutcome::Skipped)
            logNormal(place.c_str(), outcome.detail.c_str());
        else
            logError((failure + place).c_str(), outcome.detail.c_str());
    }
}

// The first two entries of kRootLabels, used both for the user's stores and for the machine-wide
// step.
const std::vector<std::string> kLabels = {kRootLabels[0], kRootLabels[1]};

// The user's own roots go to the user's own stores (made first when the user has none, and
// anew when they are about to end), and older roots of the product leave them. Run by root for
// an installer, the machine's browsers are told to trust each user's own roots; no root is
// trusted machine-wide.
void importRootsHeld() {
    IdentityCertificates certificates;
    std::string why;
    const IdentityState state = ensureUserIdentity(&certificates, &why);
    if (state == IdentityState::Failed) {
        logWarning("User identity: ", why.c_str());
    } else {
        std::vector<platform::TrustedRoot> roots;
        for (int i = 0; i < 2; ++i) {
            std::string der;
            int code = 0;
            if (!platform::decodeCertificateText(certificates.root[i], der, code)) {
                logErrorInt("Parse root CA failed: ", code);
                return;
            }
            roots.push_back({kLabels[i], der});
        }
        logTrustOutcomes(platform::trustUserRoots(kRootLabelPrefix, roots), "Success",
                         "Import root CA failed: ");
    }
    logTrustOutcomes(platform::trustUserRootsMachineWide(kProduct, kLabels), "Success",
                     "Import root CA failed: ");
}

void importRootCertificates() {
    logNormal("Import root CA area", nullptr);
    // The monitor and a service that made a new identity may both start an import: one at a
    // time edits the user's databases.
    UserMutex held = lockUserMutex("VelantoImport", 60000);
    // After 60 s without the lock the import still runs; unlockUserMutex then gets null.
    if (!held) logWarning("Import lock: ", "Fail");
    importRootsHeld();
    unlockUserMutex(held);
}

// The user's roots leave the user's stores; run by root for an uninstaller, the machine's part
// goes. The identity itself stays (see the README to remove it).
void removeRootCertificates() {
    logNormal("Remove root CA area", nullptr);
    logTrustOutcomes(platform::untrustUserRoots(kRootLabelPrefix), "Removed",
                     "Remove root CA failed: ");
    logTrustOutcomes(platform::untrustUserRootsMachineWide(kProduct, kLabels), "Removed",
                     "Remove root CA failed: ");
}

// Expects the line to hold "-KeyToByte " exactly, in that case, before the file name. The key text
// is released with freeZeroed, the two other buffers with free.
void keyToByte(const char* line) {
    logNormal("KeyToByte area", nullptr);
    char* fileName = replaceString(line, "-KeyToByte ", "");
    if (!fileName) {
        REPORT_ALLOC_FAIL();
        return;
    }
    logNormal("FileName: ", fileName);
    char* text = readTextFile(fileName);
    char* declaration = text ? keyToByteDeclaration(fileName, text) : nullptr;
    if (!declaration)
        logError("KeyToByte: ", "Nothing to convert");
    else if (!appendCertHeader(declaration))
        logError("KeyToByte: ", "Cert.h cannot be written");
    std::free(declaration);
    freeZeroed(text);
    std::free(fileName);
}

// ---- Sites allowed always ----------------------------------------------------------------

// The option alone, or followed by a space and its argument; any case, as the other options.
bool isOptionWithArgument(const char* line, const char* option) {
    const std::size_t length = std::strlen(option);
    return compareIgnoringCase(line, option, length) == 0 && (line[length] == '\0' || line[length] == ' ');
}

// Prints one origin per line on standard output; exit code 1 when the output cannot be flushed.
int listGrants() {
    logNormal("List grants area", nullptr);
    const std::vector<std::string> origins = signing::alwaysAllowedOrigins();
    for (const std::string& origin : origins)
        std::printf("%s\n", origin.c_str());
    logNormalInt("Grants: ", static_cast<int>(origins.size()));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Exit codes: 0 done (also when nothing matched), 1 the grants file could not be written, 2 no
// origin was given.
int revokeGrant(const char* line) {
    logNormal("Revoke grant area", nullptr);
    std::string origin = afterFirstSpace(line);
    while (!origin.empty() && origin.front() == ' ')
        origin.erase(0, 1);
    while (!origin.empty() && origin.back() == ' ')
        origin.pop_back();
    if (origin != "all" && signing::normalizedOrigin(origin).empty()) {
        logError("Revoke grant: ", "no origin");
        std::fprintf(stderr, "KestovaQvCAPIVelantoWorker: -revokeGrant needs a site's origin "
                             "(such as https://example.com) or \"all\"%s%s\n",
                     origin.empty() ? "" : "; not an origin: ", origin.c_str());
        return 2;
    }
    const int revoked = signing::revokeAlways(origin);
    if (revoked < 0) {
        logError("Revoke grant: ", "the grants file cannot be written");
        std::fprintf(stderr, "KestovaQvCAPIVelantoWorker: the grants file in %s could not be written; "
                             "nothing was revoked\n", signing::grantsFolder().c_str());
        return 1;
    }
    logNormalInt("Revoked grants: ", revoked);
    std::printf("%d revoked\n", revoked);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

// Pieces are joined with single spaces until one containing ".exe" closes an argument; leftover
// pieces form a last one. For example ["/p q/u.exe", "x", "y"] gives ["/p q/u.exe", "x y"], and
// ["/p", "q/u.exe"] gives ["/p q/u.exe"]. Runs of spaces inside an argument become one.
std::vector<std::string> rejoinArguments(const std::vector<std::string>& pieces) {
    std::vector<std::string> args;
    std::string pending;
    bool joining = false;
    for (const auto& piece : pieces) {
        pending = joining ? pending + " " + piece : piece;
        joining = piece.find(".exe") == std::string::npos;
        if (!joining) args.push_back(pending);
    }
    if (joining) args.push_back(pending);
    return args;
}

// Breadth-first from root, queueing each folder findFiles reports and collecting the other
// entries' full paths. It stops at the first folder that cannot be read, leaving out partly
// filled.
bool listFiles(const std::string& root, const char* pattern, std::vector<std::string>& out) {
    out.clear();
    std::deque<std::string> folders{root};
    const char separator = platform::pathSeparator();
    while (!folders.empty()) {
        const std::string folder = folders.front();
        folders.pop_front();
        std::vector<platform::FoundEntry> entries;
        if (!platform::findFiles(folder, pattern, entries)) {
            const std::string search = folder + separator + pattern;
            char line[600];
            std::snprintf(line, sizeof(line), "INVALID_HANDLE_VALUE at %s", search.c_str());
            logError(line, nullptr);
            return false;
        }
        for (const auto& entry : entries) {
            const std::string path = folder + separator + entry.name;
            if (entry.directory)
                folders.push_back(path);
            else
                out.push_back(path);
        }
    }
    return true;
}

// For example "/a/b.so" counts for suffix ".so", while "/a/x.so.d/c" does not.
std::size_t countDllPaths(const std::vector<std::string>& paths) {
    // The path must end with the suffix: a folder on the way whose name merely holds it
    // (".sources", "x.so.d") would otherwise count every file below it.
    const std::string suffix = platform::librarySuffix();
    std::size_t count = 0;
    for (const auto& path : paths)
        count += path.size() >= suffix.size() &&
                 path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    return count;
}

// Scans back from the end: "/a/b.txt" is File, "/a.b/c" is Folder, "name" is Unmarked, and
// "/a/.rc" is File because the dot comes before any separator.
DeleteMode deleteModeOf(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (c == '.') return DeleteMode::File;
        if (c == '\\' || c == '/') return DeleteMode::Folder;
    }
    return DeleteMode::Unmarked;
}

// A name containing "_RSA." selects RSAKey, any other ECKey. Each byte is cast through unsigned
// char, so high bytes print as 0x80 to 0xFF; "AB" gives "byte ECKey[] = { 0x41, 0x42};". Six
// characters per byte covers ", 0xFF". Empty text gives null; the result comes from dupString and
// keyToByte releases it with free.
char* keyToByteDeclaration(const char* fileName, const char* text) {
    if (!fileName || !text || !*text) return nullptr;
    const bool rsa = std::strstr(fileName, "_RSA.") != nullptr;
    std::string declaration = rsa ? "byte RSAKey[] = {" : "byte ECKey[] = {";
    declaration.reserve(std::strlen(text) * 6 + 128);
    char hex[8];
    for (const char* p = text; *p; ++p) {
        std::snprintf(hex, sizeof(hex), p == text ? " 0x%X" : ", 0x%X",
                      static_cast<unsigned>(static_cast<unsigned char>(*p)));
        declaration += hex;
    }
    declaration += "};";
    return dupString(declaration.c_str());
}

// A line matching no option runs nothing and exits 0. The worker mutex is held only for lifecycle
// options and is freed before any self-deletion.
int workerMain(const char* commandLine) {
    const char* line = commandLine ? commandLine : "";
    const std::string programFolder = takeNarrow(getExeDirectory());
    char* sessionId = genSessionId();
    const std::string tag = std::string("VelantoWorker-") + (sessionId ? sessionId : "");
    std::free(sessionId);
    const bool loggingOn = setLog(tag.c_str());
    logNormal("Compile time: ", __DATE__ " " __TIME__);
    logNormal("Command: ", line);
    setMessageSenderName(kWorkerMutex);

    int exitCode = 0;
    bool deleteSelf = false;
    UserMutex held = nullptr;
    if (isLifecycleOption(line)) {
        held = takeWorkerMutex();
        if (held) runLifecycle(line);
    } else if (startsWith("-uninstalldetect", line)) {
        exitCode = uninstallDetect(line, tag, programFolder, deleteSelf);
    } else if (startsWith("-delete", line)) {
        deletePath(line, tag, deleteSelf);
    } else if (startsWith("-KeyToByte", line)) {
        keyToByte(line);
    } else if (isOption(line, "-watchdog")) {
        watchdogLoop(tag, loggingOn);
    } else if (isOption(line, "-importRootCACert")) {
        importRootCertificates();
    } else if (isOption(line, "-removeRootCACert")) {
        removeRootCertificates();
    } else if (isOption(line, "-listGrants")) {
        exitCode = listGrants();
    } else if (isOptionWithArgument(line, "-revokeGrant")) {
        exitCode = revokeGrant(line);
    }
    unlockUserMutex(held);
    if (deleteSelf) selfDelete();
    return exitCode;
}
