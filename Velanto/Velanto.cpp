// KestovaQvCAPIVelanto: the signing service. Start-up in its fixed order, one HTTPS daemon
// per free port and loopback family, then idling until the final handler sets the quit flag.
#include "Velanto/FrontEnd.h"
#include "Velanto/Identity.h"
#include "Velanto/Key.h"
#include "Velanto/Zm/Forensic.h"
#include "VelantoSession/VelantoSession.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Message.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/ZmLog.h"
#include "VelantoUtil/platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef VELANTO_GIT_TIME
// Used when the build gives no VELANTO_GIT_TIME, so the "Git time" log line always has a value.
#define VELANTO_GIT_TIME "unknown"
#endif

namespace {

const char kApplication[] = "KestovaQvCAPIVelanto";
// Parsed by main with sscanf into three ports, tried in this order, each on the IPv4 and the IPv6
// loopback.
const char kPortList[] = "port=56435 56535 56635";
// The IPv4 daemon flags plus MHD_USE_IPv6, for the ::1 daemons.
constexpr unsigned kFlagsIpv6 = kDaemonFlags | MHD_USE_IPv6;

// Set only by VelantoFinal. main polls it every 100 ms and stops the daemons once it is nonzero.
std::atomic<unsigned char> quitFlag{0};
// Filled once in main before the final handler is set; VelantoFinal reads it to clear the adapter
// copies.
std::string copyPath;

void separator() {
    if (isLogEnabled()) ZmLogPrint(5, nullptr, "%s", std::string(79, '=').c_str());
}

// Installed as finalFunction in main. It ends the calls, deletes each file in copyPath whose name
// ends with the library suffix, and only then lets main stop the daemons.
void VelantoFinal() {
    logNormal("[VelantoFinal] ", "Start release all adapters");
    endCallsAndReleaseSessions(); // runs on the channel's thread, beside the daemons
    // The adapter copies left in the copy path, hidden ones too.
    std::vector<std::string> names;
    if (platform::listDirectory(copyPath, names)) {
        const std::string suffix = platform::librarySuffix();
        // A name must be longer than the suffix, so a file named exactly the suffix is left. A
        // failed listing skips the deletion, but the quit flag is still set.
        for (const auto& name : names)
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                platform::deleteFile(copyPath + platform::pathSeparator() + name);
    }
    logNormal("[VelantoFinal] ", "Release adapters success");
    logNormal("[VelantoFinal] ", "Ready to suicide");
    quitFlag.store(1);
}

bool isPortInUse(int port, bool ipv6) {
    char needle[32];
    std::snprintf(needle, sizeof(needle), ipv6 ? "[::1]:%d" : "127.0.0.1:%d", port);
    std::string listing;
    if (!platform::listTcpSockets(ipv6, listing) || listing.empty()) return false;
    char** lines = splitString(listing.c_str(), "\n");
    if (!lines) {
        REPORT_ALLOC_FAIL();
        return false;
    }
    bool inUse = false;
    // Stops at the first matching line.
    for (char** line = lines; *line && !inUse; ++line) {
        char words[5][64] = {};
        const int count = std::sscanf(*line, "%63s %63s %63s %63s %63s", words[0], words[1],
                                      words[2], words[3], words[4]);
        // Only lines of exactly four words count, the fourth being the state. A fifth word makes
        // count 5 and fewer leave the state missing; either way the line is skipped.
        if (count != 4) continue;
        const bool state = compareIgnoringCase(words[3], "LISTENING") == 0 ||
                           compareIgnoringCase(words[3], "ESTABLISHED") == 0;
        inUse = state && (compareIgnoringCase(words[1], needle) == 0 ||
                          compareIgnoringCase(words[2], needle) == 0);
    }
    freeStringArray(lines);
    return inUse;
}

// The certificate and key are the loaded server credential.
MHD_Daemon* launchDaemon(unsigned flags, const platform::SocketAddress& address,
                         const char* priority, unsigned connectionLimit) {
    // Returns null when the address is neither IPv4 nor IPv6, when the port is already in use, or
    // when the daemon fails to start; main counts the non-null results.
    const platform::SocketEndpoint endpoint =
        platform::describeSocketAddress(address.bytes, address.length);
    if (!endpoint.ipv4 && !endpoint.ipv6) {
        // "Unknow" as the line has always read: support staff search the logs for it.
        logErrorInt("Unknow address family: ", endpoint.family);
        return nullptr;
    }
    const int port = endpoint.port;
    const bool ipv6 = endpoint.ipv6;
    const std::string note = "Detect port " + std::to_string(port) + " state: ";
    if (isPortInUse(port, ipv6)) {
        logNormal(note.c_str(), "In use, try next port");
        return nullptr;
    }
    logNormal(note.c_str(), "Free");
    MHD_Daemon* daemon = startFrontEndDaemon(flags, address, priority, connectionLimit);
    const std::string launch = std::string(kApplication) + " at " +
                               (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) +
                               " launch state: ";
    if (daemon)
        logNormal(launch.c_str(), "Success");
    else
        logWarning(launch.c_str(), "Fail");
    return daemon;
}

} // namespace

int main(int argc, char** argv) {
    using namespace Zm::OS::Win32;
    // The crash handler goes in first, so faults in the rest of start-up are caught too.
    auto& crashes = Forensic::Detail::ExceptionHandler::instance();
    crashes.install(std::make_unique<Forensic::Detail::ExceptionHandler::UEF>());
    // Dumps go to the user's own folder: a dump holds the process's memory.
    std::string dumps;
    // Without a private folder no dump callback is registered and crashes leave no dump. The 3 is
    // how many dumps the folder keeps, the new one included.
    if (platform::userPrivateFolder(platform::driveTmpDir(), dumps))
        crashes.registerCallback(
            std::make_unique<Forensic::CrashDumpCallBack>(3, utf8ToWide(dumps), kApplication),
            Forensic::Detail::ExceptionHandler::WithInfo);

    // An empty copy path ends the program with 0 before logging is set up.
    copyPath = takeNarrow(getCopyPath(kApplication));
    if (copyPath.empty()) {
        logError("Extract copy path: ", "Fail");
        return 0;
    }
    const bool loggingOn = setLog(kApplication);
    if (isLogEnabled())
        ZmLogPrint(5, nullptr, "%s",
                   (std::string(37, '*') + "Velanto" + std::string(33, '*')).c_str());
    logNormal("Execute setting: ", "KestovaQvCAPI");
    logNormal("Compile time: ", __DATE__ " " __TIME__);
    logNormal("Git time: ", VELANTO_GIT_TIME);
    // A first argument that is neither empty nor "0" marks a restart after a crash.
    if (argc > 1 && argv[1][0] != '\0' && std::strcmp(argv[1], "0") != 0) {
        separator();
        logWarning("Detected Velanto crash", "");
        separator();
    }
    const std::uint32_t descriptor = getOsDescriptor();
    // A descriptor of 0 means the system is not recognised. The environment line is skipped then,
    // and the RSA certificate is chosen below.
    if (descriptor != 0) {
        char* name = getOsName(descriptor);
        const std::string environment =
            std::string(name ? name : "") + " " + ((descriptor & kOs64Bit) ? "64 bit" : "32 bit");
        // A null name leaves the environment starting with a space; the name is freed with
        // freeZeroed either way.
        freeZeroed(name);
        logNormal("Environment: ", environment.substr(0, 511).c_str());
    }
    const int processId = platform::currentProcessId();
    setFrontEndProcessId(processId);
    // VelantoFinal becomes the final handler before the message receiver starts.
    finalFunction = VelantoFinal;
    const std::string executePath = takeNarrow(getExeDirectory());
    if (executePath.empty()) {
        logError("Extract execute path: ", "Fail");
        return 0;
    }
    logNormal("CopyPath: ", copyPath.c_str());
    logNormal("Execute path: ", executePath.c_str());
    int ports[3] = {};
    // Any port the list does not supply stays 0.
    std::sscanf(kPortList, "port=%d %d %d", &ports[0], &ports[1], &ports[2]);
    const std::string portText =
        std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " + std::to_string(ports[2]);
    logNormal("Support port: ", portText.c_str());
    startMessageReceiver(kServiceChannel);
    initSessionModule(copyPath.c_str(), executePath.c_str());
    logNormal("Velanto Version: ", kServerVersion);

    // The user's own identity: made at the first start, and anew 30 days before it ends. New
    // roots reach the user's browsers through the worker's import.
    std::string identityError;
    const IdentityState identity = ensureUserIdentity(nullptr, &identityError);
    if (identity == IdentityState::Failed) {
        logError("User identity: ", identityError.c_str());
        return 0;
    }
    logNormal("User identity: ", identity == IdentityState::Reused ? "Reused"
                                 : identity == IdentityState::Made ? "Made"
                                                                   : "Renewed");
    // The worker's root import runs only when roots were made or renewed, and it is not waited
    // for.
    if (identity != IdentityState::Reused)
        hideNOWaitCommand(L"KestovaQvCAPIVelantoWorker.exe -importRootCACert");

    // The RSA certificate where the system is not recognised (always so here) or is XP.
    const bool rsa = descriptor == 0 || (descriptor & kOsWindowsXP);
    std::string certificate;
    char* key = nullptr;
    // Fails while traced or when the identity cannot be read; the program then exits with 0.
    if (!obtainServerCredential(rsa, certificate, &key)) {
        REPORT_ALLOC_FAIL();
        return 0;
    }
    // The key block is wiped and freed right after the load, whatever its result, so it does not
    // outlive this call.
    const bool loaded = loadServerCredential(certificate.c_str(), key);
    releaseServerKey(&key);
    if (!loaded) {
        logError("Load server certificate and key: ", "Fail");
        return 0;
    }
    // Every connection is a descriptor: the soft limit (often 1,024) would lock pages out long
    // before the daemons' own limit.
    const std::uint64_t files = platform::raiseOpenFileLimit();
    // Keeps 256 descriptors back from the raised limit and takes the smaller of that and
    // kConnectionLimit. For example, a limit of 1,024 gives 768, and a limit of 512 or less gives
    // 256.
    const unsigned connectionLimit = static_cast<unsigned>(
        std::min<std::uint64_t>(kConnectionLimit, files > 512 ? files - 256 : 256));
    MHD_Daemon* daemons4[3] = {};
    MHD_Daemon* daemons6[3] = {};
    int started = 0;
    // Each port gets an IPv4 and an IPv6 daemon, so up to six start. A port busy on one family may
    // still serve on the other.
    for (int i = 0; i < 3; ++i) {
        daemons4[i] = launchDaemon(kDaemonFlags, platform::loopbackAddress(false, ports[i]),
                                   kTlsPriority, connectionLimit);
        daemons6[i] = launchDaemon(kFlagsIpv6, platform::loopbackAddress(true, ports[i]),
                                   kTlsPriority, connectionLimit);
        started += (daemons4[i] != nullptr) + (daemons6[i] != nullptr);
    }
    logNormal("", "HTTPS Mode");
    // With no daemon the wait is skipped and the program goes straight to cleanup.
    if (started == 0) {
        logWarning("KestovaQvCAPIVelanto initialization: ", "Fail");
    } else {
        logNormal("KestovaQvCAPIVelanto initialization: ", "Success");
        logNormalInt("Started daemons: ", started);
        // The debug status thread needs the named event. Without the event the service runs on and
        // only logs the failure.
        if (platform::NamedEvent* event = platform::openNamedEvent(kDebugModeEvent))
            startDebugStatusThread(event, kApplication, loggingOn);
        else
            logErrorInt("Velanto debugStatusUpdateEvent init failed. ", 2);
        separator();
        // Polls every 100 ms until VelantoFinal sets the flag.
        while (!quitFlag.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Only started daemons are stopped, all of them before the server credential is released.
    for (int i = 0; i < 3; ++i) {
        if (daemons4[i]) MHD_stop_daemon(daemons4[i]);
        if (daemons6[i]) MHD_stop_daemon(daemons6[i]);
    }
    releaseServerCredential();
    return 0;
}
