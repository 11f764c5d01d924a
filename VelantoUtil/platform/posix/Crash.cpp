// Crash handling on Linux: fatal signals on an alternate stack, and a dump written with
// async-signal-safe calls only.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

namespace {

// Installs a handler for fatal signals that runs on a private 256 KiB stack, builds a CrashInfo
// from the signal number, faulting address and saved context, and passes it to the filter set by
// installCrashFilter before the default action takes over. The other functions are tools a filter
// can call from inside the handler. crashWriteDump formats pid, thread, time, signal, address,
// registers and a backtrace with hand-written number formatting and raw writes. crashListFiles
// walks a folder with getdents64 into an array the caller supplies, so neither allocates.
// installCrashFilter must run before a crash for any of this to take effect.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Atomic so the handler reads a whole pointer even if a store races with the signal; null means no
// filter runs and only the default action follows.
std::atomic<CrashFilter> installedFilter{nullptr};
// Registered with sigaltstack for the calling thread only; a stack overflow leaves no room on the
// faulting stack, so SA_ONSTACK moves the handler here.
alignas(16) char alternateStack[256 * 1024];

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    CrashInfo crash;
    crash.signal = signal;
    crash.address = info ? info->si_addr : nullptr;
    crash.context = context;
    if (CrashFilter filter = installedFilter.load()) filter(&crash);
    // The default action follows: a fault happens again on return, an abort is raised again.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    // A si_code of 0 or less marks a signal sent by kill, raise or sigqueue rather than a fault;
    // returning would not repeat it, so it is raised again to reach SIG_DFL.
    if (signal == SIGABRT || (info && info->si_code <= 0)) raise(signal);
}

void put(int fd, const char* text) {
    posix::writeAll(fd, text, std::strlen(text));
}

// Always prints 16 digits, most significant nibble first: digit i takes bits 60-4i up to 63-4i, so
// 0x1f prints as 0x000000000000001f.
void putHex(int fd, unsigned long long value) {
    char text[19] = "0x";
    for (int i = 0; i < 16; ++i)
        text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
    text[18] = '\0';
    put(fd, text);
}

void putDecimal(int fd, long long value) {
    char text[24];
    int at = 23;
    text[at] = '\0';
    const bool negative = value < 0;
    // Negating through unsigned keeps LLONG_MIN exact: 0 - 2^63 modulo 2^64 is 2^63, where a
    // signed negation would overflow.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    // Fills from the end of the buffer; 23 places hold the 20 digits of 2^64-1 plus a sign. For
    // -42 it writes '2', '4', '-' and prints from index 20.
    do {
        text[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative) text[--at] = '-';
    put(fd, text + at);
}

// Layout of a getdents64 record: name is NUL-terminated and runs past its declared single byte,
// and length is the whole record including padding, used to reach the next record.
struct LinuxDirent {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Appends regular files under dir to out from index count and returns the new count. Folders are
// entered while depth stays above zero, and files past capacity are dropped. Only open,
// getdents64, lstat and a stack buffer are used, so it can run in the handler.
int listInto(const char* dir, CrashFile* out, int count, int capacity, int depth) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return count;
    char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto* entry = reinterpret_cast<LinuxDirent*>(buffer + at);
            at += entry->length;
            if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) continue;
            CrashFile path;
            const size_t dirLength = std::strlen(dir), nameLength = std::strlen(entry->name);
            // A path that would not fit in CrashFile::path with its NUL is skipped rather than
            // truncated.
            if (dirLength + 1 + nameLength + 1 > sizeof(path.path)) continue;
            std::memcpy(path.path, dir, dirLength);
            path.path[dirLength] = '/';
            std::memcpy(path.path + dirLength + 1, entry->name, nameLength + 1);
            unsigned char type = entry->type;
            // Some file systems leave the type unset; lstat settles it without following links,
            // and a link or any other kind stays DT_UNKNOWN and is ignored.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (lstat(path.path, &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR && depth > 0) {
                count = listInto(path.path, out, count, capacity, depth - 1);
            } else if (type == DT_REG && count < capacity) {
                out[count++] = path;
            }
        }
    }
    close(fd);
    return count;
}

} // namespace

// The filter is stored first, so a signal during setup already sees it. Returns false if any
// handler failed to install, yet the remaining signals are still tried; the sigaltstack result is
// not checked.
bool installCrashFilter(CrashFilter filter) {
    installedFilter.store(filter);
    // Loads the unwinder now: the first backtrace() may allocate, which a crash cannot.
    void* frame[1];
    backtrace(frame, 1);
    stack_t stack;
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int signal : kFatalSignals)
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

int crashListFiles(const char* dir, CrashFile* out, int capacity) {
    // A null dir lists nothing; depth 8 allows eight levels of subfolders below dir.
    return dir ? listInto(dir, out, 0, capacity, 8) : 0;
}

bool crashDeleteFile(const char* path) {
    return unlink(path) == 0;
}

void crashSleep(unsigned seconds) {
    struct timespec wait = {static_cast<time_t>(seconds), 0};
    // When a signal interrupts, nanosleep writes the time left back into wait, so the loop sleeps
    // only the remainder.
    while (nanosleep(&wait, &wait) != 0) {
    }
}

long long crashUnixTime() {
    struct timespec now;
    return clock_gettime(CLOCK_REALTIME, &now) == 0 ? static_cast<long long>(now.tv_sec) : 0;
}

bool crashWriteDump(const char* path, const CrashInfo* info) {
    // 0600 keeps the dump readable by its owner only; O_TRUNC replaces an older dump at the same
    // path.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    put(fd, "Velanto crash dump\npid: ");
    putDecimal(fd, getpid());
    put(fd, "\nthread: ");
    putDecimal(fd, static_cast<long long>(syscall(SYS_gettid)));
    put(fd, "\ntime: ");
    putDecimal(fd, crashUnixTime());
    if (info) {
        put(fd, "\nsignal: ");
        putDecimal(fd, info->signal);
        put(fd, "\naddress: ");
        putHex(fd, reinterpret_cast<unsigned long long>(info->address));
        put(fd, "\nregisters:");
#if defined(__x86_64__)
        if (info->context) {
            const auto* context = static_cast<const ucontext_t*>(info->context);
            // Four registers per line, in gregs order, each as 16 hex digits.
            for (int i = 0; i < NGREG; ++i) {
                put(fd, i % 4 == 0 ? "\n  " : " ");
                putHex(fd, static_cast<unsigned long long>(context->uc_mcontext.gregs[i]));
            }
        }
#endif
    }
    put(fd, "\nbacktrace:\n");
    void* frames[64];
    // Safe to reach from a crash only because installCrashFilter already loaded the unwinder;
    // backtrace_symbols_fd writes straight to fd instead of allocating strings.
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, fd);
    close(fd);
    return true;
}

} // namespace platform
