// KestovaQvCAPIVelantoWorker: the command-line helper that installers and the other programs
// run to start, stop, restart, reset and watch the family, to detect an uninstall, to delete
// files left in use and to import the product's root certificates.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Exit code of a malformed uninstall-detection command line.
constexpr int kWorkerParameterError = 61005;

// The program's entry: only the command line (the arguments joined by spaces) is used.
int workerMain(const char* commandLine);

// ---- Uninstall detection and deletion ----------------------------------------------------

// Joins the pieces of a command line split at spaces back into paths: a piece without ".exe"
// is joined, with single spaces, to the pieces after it up to the next one with ".exe".
std::vector<std::string> rejoinArguments(const std::vector<std::string>& pieces);
// Every path below root (breadth first) whose name matches the pattern; folders are entered
// only when they match too. False when a search could not start (what was found stays).
bool listFiles(const std::string& root, const char* pattern, std::vector<std::string>& out);
// How many of the paths name a loadable library of this system (".dll" on Windows).
std::size_t countDllPaths(const std::vector<std::string>& paths);

enum class DeleteMode { File, Folder, Unmarked };
// File when a "." comes before any separator, reading from the end; Folder when a separator
// comes first; Unmarked (handled as a file) when there is neither.
DeleteMode deleteModeOf(const std::string& path);

// ---- Key-array tool ---------------------------------------------------------------------

// "byte RSAKey[] = { 0x.., 0x..};" (RSAKey when the file name holds "_RSA.", else ECKey) for
// the text's bytes, in a new heap block; null for an empty text.
char* keyToByteDeclaration(const char* fileName, const char* text);
