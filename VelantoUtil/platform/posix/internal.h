// What the Linux files of the platform layer share. Not part of the layer's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform {
namespace posix {

// The user's runtime folder: <XDG_RUNTIME_DIR>/velanto, else <drive tmp>/velanto-<uid>;
// empty (reason in error) when it cannot be had or is not private to the user.
std::string runtimeFolder(std::string* error = nullptr);

// Creates the folder, mode 0700, when missing; true when it is then a folder of this user's
// own (checked with lstat, so not a link) that no group or other user may enter.
bool privateDirectory(const std::string& path, std::string* error = nullptr);

// A regular file of this user's own with no second name: a file with another name elsewhere
// (a hard link someone made in a shared folder) could be any file of the user's.
bool isOwnSingleFile(const struct stat& st);

// Reads from the descriptor's offset to the end, at most limit bytes; false (out empty) on a
// read error, which is not the end of the file, or when there is more.
bool readToEnd(int fd, std::uint64_t limit, std::string& out);

// Copies the regular file from to to, opened with createFlags beside O_CREAT (O_EXCL to refuse
// anything already there, O_TRUNC to replace a file), never through a link, with mode (0: the
// source's). The target's descriptor, open for reading and writing at its end; -1 (reason in
// error) otherwise, and a target left half written is removed.
int copyToFile(const std::string& from, const std::string& to, int createFlags, mode_t mode,
               std::string* error = nullptr);

// Copies every byte from in to out, from their current offsets.
bool copyDescriptor(int in, int out);

// The file of a named per-user runtime object (lock, channel socket, event):
// <runtime folder>/<name made file-safe><suffix>; empty when the folder cannot be had.
std::string runtimeObjectPath(const std::string& name, const char* suffix);

// Write or read every byte, retrying on EINTR; false on an error or (reading) an early end.
// A socket is written with MSG_NOSIGNAL, so a peer that has gone is an error, not SIGPIPE.
// Both are async-signal-safe.
bool writeAll(int fd, const void* data, std::size_t size, bool socket = false);
bool readAll(int fd, void* data, std::size_t size);

// Creates the folder and its missing parents, each new one with the mode; true when the
// folder exists afterwards.
bool makeDirectories(const std::string& path, mode_t mode);

// Runs the program (args[0], found like a plain command) with input on its standard input
// and waits for it, keeping what it writes on its standard output when output is given; false
// when it cannot be started.
bool runProgram(const std::vector<std::string>& args, const std::string& input, int& exitCode,
                std::string* output = nullptr, std::uint32_t deadlineMs = kWaitForever);

// Opens a system library by its soname at first use, so a program that never needs it neither
// loads nor maps it; null when it is not installed. Binds each named function of the table;
// false when one is missing.
void* openSystemLibrary(const char* soname);
void* librarySymbol(void* library, const char* name);
void closeSystemLibrary(void* library);
template <class Function>
bool bindFunction(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(librarySymbol(library, name));
    return function != nullptr;
}

} // namespace posix
} // namespace platform
