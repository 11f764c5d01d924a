// The operating-system layer. Everything above it is written once; each operating system
// realises these operations in its own folder (posix/ on Linux). Texts crossing this
// interface are UTF-8; paths use the platform's own separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A wait without a deadline.
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// ---- Folders -------------------------------------------------------------------------

char pathSeparator();
bool isPathSeparator(char c);

// Prefix for every machine-wide path ($VELANTO_ROOT); empty means the real system.
std::string machineRoot();

// Common application data (ProgramData), no trailing separator.
std::string commonAppDataDir();
// The Windows folder, where machine-wide settings files live.
std::string windowsDir();
// The drive-root temporary folder (C:\tmp, %HOMEDRIVE%\tmp), no trailing separator.
std::string driveTmpDir();
// The log base name used when the settings name none (C:\ZmLog.log): in the user's private
// folder of the drive temporary folder, never in the shared folder itself.
std::string defaultLogBase();
// The user's private subfolder of a folder that other users may write (the drive temporary
// folder, the common data folder): created when missing; used only when it is a folder of
// the user's own that nobody else may enter. False (and a reason in error) otherwise.
bool userPrivateFolder(const std::string& sharedFolder, std::string& out,
                       std::string* error = nullptr);
// A folder of the user's own in which no other user can have made anything first, for the
// copies of libraries a program loads: <runtime folder>/velanto when the system gives the user
// a runtime folder, else <cache home>/velanto under the home folder. Created mode 0700 when
// missing, used only when private to the user; false (and the reasons in error) otherwise.
bool userCopyFolder(std::string& out, std::string* error = nullptr);
// The user's home folder, ending with a separator (%HOMEDRIVE%%HOMEPATH%\).
std::string homeDir();
// The user's temporary folder, ending with a separator, private to the user; false when it
// cannot be had.
bool userTempDir(std::string& out);
// The user's desktop folder (not created); false when it cannot be had.
bool desktopDir(std::string& out);
// The user's documents folder (My Documents); false when it cannot be had.
bool documentsDir(std::string& out);
// The user's application data folder (XDG data home); false when it cannot be had.
bool userDataDir(std::string& out);
// The folder name of the user's application data folder, private to the user (created mode
// 0700 with what is missing on the way): only under a home folder of the caller's own, so root
// run with another user's HOME (as sudo may leave it) or with none makes nothing there. False
// (and the reason in error) otherwise.
bool userPrivateDataFolder(const std::string& name, std::string& out, std::string* error = nullptr);
// Full path of the running program (for a library: of the program that loaded it).
bool programPath(std::string& out);

// ---- Files ---------------------------------------------------------------------------

enum class FileKind { NotFound, File, Directory, Unknown };
FileKind fileKind(const std::string& path);

// Whole file in text mode: a CR before LF is dropped. False when it cannot be read, when it
// is not a regular file (a FIFO or a device is never waited on) or when it is larger than
// limit bytes.
bool readTextFile(const std::string& path, std::string& out,
                  std::uint64_t limit = UINT64_MAX);
// A file whose content steers the programs or reaches a page (settings, the files installers
// leave in the shared data folder), in text mode, only when it is trusted: reached without
// following a symbolic link and judged on what was opened, a regular file with a single name,
// of the user's own or of the system administrator's, that nobody else may write, of at most
// limit bytes. A file another user planted or linked there is not one.
bool readTrustedFile(const std::string& path, std::string& out, std::uint64_t limit);
// A settings file (at most 64 KiB) that is trusted as readTrustedFile judges it.
bool isTrustedSettingsFile(const std::string& path);
bool readSettingsFile(const std::string& path, std::string& out);
// Appends one record to a log file of the user's own, created 0600; no symbolic link is
// followed, and a file of another user's or one with a second name is not written.
bool appendPrivateFile(const std::string& path, const std::string& text);
// Creates or truncates (append=false) or appends to the file, in text mode, in one write.
bool writeTextFile(const std::string& path, const std::string& text, bool append);
// Whole file as bytes, unchanged; the same refusals as readTextFile.
bool readBinaryFile(const std::string& path, std::string& out,
                    std::uint64_t limit = UINT64_MAX);
bool writeBinaryFile(const std::string& path, const std::string& bytes);
bool fileSize(const std::string& path, std::uint64_t& size);
// Copies a file; with failIfExists an existing target makes the copy fail.
bool copyFile(const std::string& from, const std::string& to, bool failIfExists);
bool deleteFile(const std::string& path);
// Renames a file or folder (the entry itself, never what a link names) within one volume.
bool renamePath(const std::string& from, const std::string& to);
// Removes a folder with everything in it, without following a symbolic link out of it (a
// link is removed, not what it names); false when something stayed.
bool removeTree(const std::string& path);
// Writes a file in a folder that other users may write: a symbolic link, a file of another
// user's or one with a second name there is refused, not written through.
bool writeSharedFile(const std::string& path, const std::string& text);
// The names of the entries of a folder (no "." or ".."), unsorted; false when unreadable.
bool listDirectory(const std::string& path, std::vector<std::string>& names);
// One folder level; false when it does not exist afterwards.
bool makeDirectory(const std::string& path);
// The folder with its missing parents; false when it does not exist afterwards.
bool makeDirectories(const std::string& path);

// An entry found by findFiles.
struct FoundEntry {
    std::string name;
    bool directory = false; // a folder to search further; a symbolic link never is one
};
// The entries of the folder whose names match the pattern ("*" any run of characters, "?" any
// one; "*" also finds hidden entries), without "." and "..". False when the folder cannot be
// searched or, as a search of the folder's own entries would find "." and "..", when neither
// they nor anything else matches.
bool findFiles(const std::string& folder, const std::string& pattern, std::vector<FoundEntry>& out);
// Deletes the files of the folder whose names match the pattern: with hidden, only hidden
// files; otherwise only the others. The folder is not entered through a symbolic link and no
// subfolder is touched. The number deleted; -1 when the folder cannot be opened.
int deleteMatchingFiles(const std::string& folder, const std::string& pattern, bool hidden);
// Removes a folder only when it is empty.
bool removeEmptyDirectory(const std::string& path);

// The system folder (where the system's own libraries live), no trailing separator.
std::string systemFolder();

// ---- In-process server registration (the class registry) ------------------------------

// The library registered for the class identifier (its "{...}" text), as a path to load;
// false when the class is not registered.
bool registeredInprocServer(const std::string& clsid, std::string& libraryPath);
// Registers the library for the class, as a component's installer does.
bool registerInprocServer(const std::string& clsid, const std::string& libraryPath);
// Where the registration of the class is kept (for installers and tests).
std::string inprocServerRegistration(const std::string& clsid);

// ---- Files confined to a folder ---------------------------------------------------------

// For paths that come from someone untrusted (a web page) and must stay inside a folder of
// the user's own. Such a folder is private: a directory, not a symbolic link, owned by the
// user and writable by neither group nor others. Files are reached from the folder one
// component at a time, never following a symbolic link, so no link and no folder swapped in
// after a check leads out of it.

// Creates the folder mode 0700 (with missing parents) when missing; true when it is then
// private.
bool makePrivateFolder(const std::string& folder);
// Whether path names something below folder by its text: a full path, without a ".."
// component or a trailing separator. Empty and "." components count for nothing.
bool isPathInsideFolder(const std::string& folder, const std::string& path);
// The whole regular file at path, which must lie inside the private folder. False for
// anything else: a path outside, a symbolic link anywhere on the way, a folder on the way
// that others may write, a special file (read without blocking), a file with a second name.
bool readConfinedFile(const std::string& folder, const std::string& path, std::string& bytes);
// Creates or replaces the file at path inside the private folder with the bytes, mode 0600;
// missing folders on the way are created mode 0700. Refuses what readConfinedFile refuses.
bool writeConfinedFile(const std::string& folder, const std::string& path,
                       const std::string& bytes);
// The same, written aside and renamed over the file once complete and on disk: a reader finds
// the old bytes or the new ones, never a part.
bool replaceConfinedFile(const std::string& folder, const std::string& path,
                         const std::string& bytes);

// ---- Processes -----------------------------------------------------------------------

// Starts a hidden process with no inherited handles. viaShell runs the command through
// the command interpreter; otherwise the line is split into arguments and a bare program
// name is looked up in the program folder first, then in the search path. With wait, the
// exit code is stored in exitCode. False when the process cannot be created.
bool startProcess(const std::string& command, bool viaShell, bool wait, int* exitCode);

// Runs the program (args[0], found as the plain form finds it) with input on its standard
// input, hidden, and waits for its exit code, keeping its standard output (up to 1 MiB) when
// output is given; false when it cannot be started. A program still running at the deadline is
// killed (its exit code then tells so: 128 + 9 here).
bool runWithInput(const std::vector<std::string>& args, const std::string& input, int& exitCode,
                  std::string* output = nullptr, std::uint32_t deadlineMs = kWaitForever);

// The argument splitting used by the plain form (the rules of CommandLineToArgvW).
std::vector<std::string> splitCommandLine(const std::string& command);

struct ProcessEntry {
    int pid = 0;
    std::string moduleName; // base name of the executable image; empty when unreadable
    std::string imageName;  // base name of the first argument, the snapshot's view
};
// The caller's own processes (of its user); another user's are never looked up, waited for
// or killed by name.
bool listProcesses(std::vector<ProcessEntry>& out);
// The name a wanted executable carries on this system ("X.exe" is "X" on Linux).
std::string nativeExecutableName(const std::string& name);
bool forceKill(int pid);
int currentProcessId();
unsigned long currentThreadId();

// Deletes the file about delayMs after the caller has gone on, from a detached process.
bool scheduleFileDeletion(const std::string& path, int delayMs);

// ---- Desktop windows -------------------------------------------------------------------

using WindowHandle = std::uintptr_t;
struct TopLevelWindow {
    WindowHandle handle = 0;
    int pid = 0; // 0 when the owner cannot be told
};
// The desktop's top-level windows, bottom of the stacking order first; false (and none)
// without a desktop to ask.
bool enumerateTopLevelWindows(std::vector<TopLevelWindow>& out);
std::string windowTitle(WindowHandle window);
// Puts the window above all others without moving or resizing it.
bool makeWindowTopmost(WindowHandle window);

// Whether the key of the Windows virtual-key code (1 to 254, mouse buttons 1, 2 and 4
// included) is down now; false without a desktop.
bool isVirtualKeyDown(int virtualKey);
// The virtual-key codes (1 to 254) of every key down now, in increasing order, read at once.
std::vector<int> virtualKeysDown();
// Saves the primary screen, from its origin, as a PNG file (replacing one of that name);
// false when there is no screen to read or the file cannot be written.
bool saveScreenAsPng(const std::string& path);

// ---- Text ----------------------------------------------------------------------------

// A text in the system's narrow (ANSI) code page, as UTF-8.
std::string systemCodePageToUtf8(const std::string& narrow);
// A text in the Windows code page (950: Traditional Chinese Big5), as UTF-8; characters that
// cannot be converted become U+FFFD.
std::string codePageToUtf8(int codePage, const std::string& bytes);
// The user's locale named as the C runtime of Windows names it ("English_United States.1252",
// "Chinese (Traditional)_Taiwan.950", "Japanese_Japan.932"); a locale of another language by
// its own name; empty when no locale is set (or only C or POSIX).
std::string userLocaleName();

// ---- Libraries -----------------------------------------------------------------------

// Loads a library with its own symbols kept local; null on failure (reason in error).
void* loadLibrary(const std::string& path, std::string* error = nullptr);
// Copies the library to copy, a new file (an existing one or a link is refused), and loads
// the bytes just written through the open copy, so nothing can be swapped in between; null
// on failure (reason in error). copied tells whether the copy was made.
void* loadLibraryCopy(const std::string& library, const std::string& copy, bool& copied,
                      std::string* error = nullptr);
void* findSymbol(void* library, const char* name);
// The folder of the loaded library that holds the address, no trailing separator.
bool libraryFolderOf(const void* address, std::string& out);
// False when the library could not be unloaded.
bool freeLibrary(void* library);
// The file name ending of a loadable library (".so"; ".dll" on Windows).
const char* librarySuffix();

// ---- Trusted root certificates -----------------------------------------------------------

// A certificate text in any Base64 form (PEM, with or without its header lines) as DER;
// false, with a code in error, when it is not one.
bool decodeCertificateText(const std::string& text, std::string& der, int& error);

struct TrustOutcome {
    enum Status { Added, Failed, Skipped };
    std::string place;  // what was changed or tried, for the log
    Status status = Failed;
    std::string detail; // why, when not Added
};
// A root certificate (DER) under a fixed, file-safe label.
struct TrustedRoot {
    std::string label;
    std::string der;
};
// Puts the roots into the calling user's own trust (the places depend on the system; on
// Linux the user's NSS databases and the folders where Firefox's policy finds certificate
// files) and takes every other root whose label begins with prefix out of it, so an older
// identity's roots do not pile up. Adding again keeps one copy. Nothing is written under a
// home that is not the caller's own. One outcome per place.
std::vector<TrustOutcome> trustUserRoots(const std::string& prefix,
                                         const std::vector<TrustedRoot>& roots);
// Takes every root whose label begins with prefix out of the calling user's own trust.
std::vector<TrustOutcome> untrustUserRoots(const std::string& prefix);
// For an installer: makes the machine's browsers trust each user's own roots of these labels
// (on Linux, Firefox's policy names their files), and takes out what older versions trusted
// machine-wide under product. No root is trusted machine-wide. Places the caller may not
// change are skipped.
std::vector<TrustOutcome> trustUserRootsMachineWide(const std::string& product,
                                                    const std::vector<std::string>& labels);
// For an uninstaller: undoes trustUserRootsMachineWide.
std::vector<TrustOutcome> untrustUserRootsMachineWide(const std::string& product,
                                                      const std::vector<std::string>& labels);

// ---- Per-user named mutexes and the system-wide log lock -----------------------------

struct NamedMutex;
enum class MutexOutcome { Acquired, Busy, Failed };
// Creates or opens the mutex and waits for it up to timeoutMs; null when not acquired, and
// outcome tells whether another holder had it (Busy) or it could not be had at all (Failed).
NamedMutex* acquireNamedMutex(const std::string& name, std::uint32_t timeoutMs,
                              MutexOutcome* outcome = nullptr);
// The same kind of lock on a file of the caller's own (created 0600, never through a link),
// for work on the files of a private folder that no runtime folder should be needed for.
NamedMutex* acquireFileLock(const std::string& path, std::uint32_t timeoutMs,
                            MutexOutcome* outcome = nullptr);
void releaseNamedMutex(NamedMutex* mutex);

struct LogLock;
// Opens or creates the lock all programs of all users serialise their log records on.
LogLock* openLogLock();
void closeLogLock(LogLock* lock);
// Serialises threads of this process and processes alike; a null lock still serialises
// the threads of this process.
void acquireLogLock(LogLock* lock);
void releaseLogLock(LogLock* lock);

// ---- Per-user message channels (a program's hidden receiver window) --------------------

constexpr int kChannelMessage = 1;       // bytes: the envelope text with its terminator
constexpr int kChannelSessionChange = 2; // bytes: the session-change code, 4 bytes
constexpr int kChannelTrayCallback = 3;  // bytes: the tray icon's call-back code, 4 bytes

struct ChannelFrame {
    int kind = 0;
    std::string bytes;
};

struct ChannelServer;
enum class ChannelOpen { Opened, AlreadyServed, Failed };
// Creates the user's channel of that name; AlreadyServed when a live receiver has it.
ChannelServer* openChannel(const std::string& name, ChannelOpen& outcome);
// Hands each frame from a sender of this user to the handler, one at a time; the sender's
// call returns after the handler has returned. Runs until the channel is closed.
void serveChannel(ChannelServer* channel, const std::function<void(const ChannelFrame&)>& handler);
void closeChannel(ChannelServer* channel);
// Whether a receiver takes the channel's connections (within a few seconds).
bool channelExists(const std::string& name);
// Sends one frame and waits until the receiver has handled it, for a few seconds at most;
// false when there is none or it did not answer in time.
bool sendChannelFrame(const std::string& name, int kind, const std::string& bytes);

// ---- Crash handling ---------------------------------------------------------------------

struct CrashInfo {
    int signal = 0;
    const void* address = nullptr; // the faulting address
    const void* context = nullptr; // the machine context at the fault
};
using CrashFilter = void (*)(const CrashInfo* info);

// Hands fatal faults (segmentation, bus, illegal instruction, arithmetic, abort) to filter,
// on a stack of its own; once it returns, the fault's default action follows.
bool installCrashFilter(CrashFilter filter);

// What a crash filter may call: each is async-signal-safe.
struct CrashFile {
    char path[512];
};
// The regular files in dir and its subfolders (full paths), at most capacity of them.
int crashListFiles(const char* dir, CrashFile* out, int capacity);
bool crashDeleteFile(const char* path);
void crashSleep(unsigned seconds);
long long crashUnixTime();
// Writes a dump: a header, the signal, the faulting address, the registers and a backtrace.
bool crashWriteDump(const char* path, const CrashInfo* info);

// Feeds the desktop session's lock, unlock and activity changes to the channel as
// session-change frames, on a thread of its own; false when the session manager cannot be
// reached (the channel still takes frames from elsewhere).
bool startSessionWatcher(const std::string& channel);

// Keeps the process out of core dumps and away from other processes' debuggers.
bool markNotDumpable();
// A debugger or tracer is attached to this process.
bool tracerAttached();

// ---- Named events (manual reset, pulsed) ----------------------------------------------

struct NamedEvent;
// Opens the user's event of that name for waiting; null when nobody created it.
NamedEvent* openNamedEvent(const std::string& name);
NamedEvent* createNamedEvent(const std::string& name);
// Waits until the event is pulsed; false when the wait failed.
bool waitNamedEvent(NamedEvent* event);
bool pulseNamedEvent(const std::string& name);
void closeNamedEvent(NamedEvent* event);

// ---- Loopback sockets and ports ---------------------------------------------------------

// A socket address in the system's own layout, as libraries that bind or accept take it.
struct SocketAddress {
    alignas(8) unsigned char bytes[128] = {};
    std::size_t length = 0;
};
// The loopback address (127.0.0.1, or ::1 with ipv6) with the port.
SocketAddress loopbackAddress(bool ipv6, int port);

// What a socket address handed in by a library names.
struct SocketEndpoint {
    int family = 0; // the system's address family number
    bool ipv4 = false;
    bool ipv6 = false;
    int port = 0;
    bool ipv4Loopback = false; // 127.0.0.1
    bool ipv6Loopback = false; // ::1
};
SocketEndpoint describeSocketAddress(const void* address, std::size_t length);
// The 14 bytes that follow the address family in a socket address (port, address, zero
// tail), as the system lays them out; false for a null address.
bool socketAddressBytes(const void* address, signed char out[14]);
// Whether the TCP connection this program just accepted on the loopback port localPort from
// the peer (a loopback address) was made by a program of this user; false when it was not
// or when that cannot be told. localPort 0 (not known yet) asks more slowly.
bool peerIsSameUser(const void* peerAddress, std::size_t length, int localPort);
// Raises the limit of open files to its hard limit; the limit in force afterwards.
std::uint64_t raiseOpenFileLimit();

// The TCP sockets of the loopback family, as netstat-style lines:
// "TCP 127.0.0.1:56435 0.0.0.0:0 LISTENING" or "TCP [::1]:56435 [::]:0 LISTENING".
bool listTcpSockets(bool ipv6, std::string& lines);

// Ends the process at once with the exit code.
[[noreturn]] void exitProcess(int code);

// ---- Identity, time, randomness, system facts ----------------------------------------

bool userName(std::string& out);
bool localTimeNow(std::tm& out, unsigned long& millisecond);
// Seconds since 1970 (UTC).
std::int64_t unixTimeNow();
bool randomBytes(void* buffer, std::size_t length);
// Overwrites memory with zeros in a way the compiler may not drop as a dead store.
void wipeMemory(void* buffer, std::size_t length);

struct OsVersionFacts {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    unsigned productType = 0; // 1 = workstation
    unsigned suiteMask = 0;
    int serverR2 = 0; // the SM_SERVERR2 system metric
    unsigned processorArchitecture = 0;
};
// The native version facts; false when the system is not one the descriptor names.
bool readOsVersionFacts(OsVersionFacts& out);

} // namespace platform
