// Every test process runs in a sandbox of its own: the machine root, home, temporary and
// runtime folders all point into a fresh folder that is removed afterwards.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

std::string sandboxDir();
std::string rootDir();    // VELANTO_ROOT
std::string homeDir();    // HOME
std::string tmpDir();     // TMPDIR
std::string runtimeDir(); // XDG_RUNTIME_DIR
std::string binDir();     // folder of the running test program
std::string helperPath(); // the test helper program

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);
// Copies a library (or any file) into place beside a copy that may still be loaded: the new
// file replaces the name, while the loaded one keeps its own, unchanged bytes.
void installFile(const std::string& from, const std::string& to);
std::vector<std::string> listDir(const std::string& path); // sorted file names
// Polls every 10 ms up to timeoutMs; true once the condition holds.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);
std::vector<std::string> lines(const std::string& text);
// How often part occurs in text.
int countOf(const std::string& text, const std::string& part);

std::wstring wide(const std::string& text);

// Rounds of a loop that exists to show a leak or a left-over file: the sanitizer build runs
// several times slower, and fewer rounds still show what the loop looks for.
constexpr int rounds(int normal, int sanitized) {
#ifdef VELANTO_SANITIZED
    return (void)normal, sanitized;
#else
    return (void)sanitized, normal;
#endif
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Heap = std::unique_ptr<T, FreeDeleter>;
inline Heap<char> heap(char* p) {
    return Heap<char>(p);
}
inline Heap<wchar_t> heap(wchar_t* p) {
    return Heap<wchar_t>(p);
}
inline Heap<unsigned char> heap(unsigned char* p) {
    return Heap<unsigned char>(p);
}

} // namespace testsupport
