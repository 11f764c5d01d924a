// The worker's rules that need no second process: argument re-joining, the library count of an
// install tree, the deletion mode and the key-array declaration.
#include "Sandbox.h"
#include "VelantoWorker/VelantoWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace testsupport;

TEST(WorkerArguments, PathsWithSpacesAreJoinedUpToTheirExe) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"/opt/a.exe", "/opt/b.exe"}, {"/opt/a.exe", "/opt/b.exe"}},
        {{"/opt/Core", "Uninstall/uninst.exe", "/opt/b.exe"},
         {"/opt/Core Uninstall/uninst.exe", "/opt/b.exe"}},
        {{"/opt/x", "y", "z/u.exe", "/w", "v.exe"}, {"/opt/x y z/u.exe", "/w v.exe"}},
        // A doubled space is an empty piece, so the path comes back as it was.
        {{"/a", "", "b.exe", "/c.exe"}, {"/a  b.exe", "/c.exe"}},
        {{"/u.exe", "/no", "exe"}, {"/u.exe", "/no exe"}},
        {{"/only.exe"}, {"/only.exe"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejoinArguments(c.pieces), c.expected) << c.pieces.size();
}

TEST(WorkerArguments, DeletionModeIsReadFromTheEnd) {
    const std::pair<const char*, DeleteMode> cases[] = {
        {"/opt/Kestova/old.so", DeleteMode::File},
        {"/opt/Kestova/.hidden", DeleteMode::File},
        {"/opt/Kestova/", DeleteMode::Folder},
        {"/opt/v1.2/Kestova", DeleteMode::Folder},
        {"C:\\Program Files\\Kestova", DeleteMode::Folder},
        {"Kestova", DeleteMode::Unmarked},
    };
    for (const auto& [path, mode] : cases)
        EXPECT_EQ(deleteModeOf(path), mode) << path;
}

// A program folder with libraries at its top and below, a folder whose name only looks like a
// library, and a link out of the tree that must not be entered.
TEST(WorkerInstallTree, LibrariesAreCountedTopLevelAndBelow) {
    const std::string top = sandboxDir() + "/program";
    makeDirs(top + "/Kestova/deeper");
    makeDirs(top + "/x.so.d");
    makeDirs(top + "/empty");
    makeDirs(sandboxDir() + "/outside");
    for (const char* file : {"/a.so", "/b.txt", "/.hidden.so", "/Kestova/c.so", "/Kestova/deeper/d.so",
                             "/x.so.d/e.txt"})
        writeFile(top + file, "x");
    writeFile(sandboxDir() + "/outside/f.so", "x");
    std::filesystem::create_directory_symlink(sandboxDir() + "/outside", top + "/link");

    std::vector<std::string> total, main;
    ASSERT_TRUE(listFiles(top, "*", total));
    std::sort(total.begin(), total.end());
    const std::vector<std::string> expected = {
        top + "/.hidden.so", top + "/Kestova/c.so", top + "/Kestova/deeper/d.so",
        top + "/a.so",       top + "/b.txt",        top + "/link",
        top + "/x.so.d/e.txt"};
    EXPECT_EQ(total, expected);
    EXPECT_EQ(countDllPaths(total), 4u);
    ASSERT_TRUE(listFiles(top, "*.so", main));
    EXPECT_EQ(countDllPaths(main), 2u); // a.so and .hidden.so: folders below do not match

    // No library at the top: the search finds nothing, which is a failure as on Windows.
    const std::string bare = sandboxDir() + "/bare";
    makeDirs(bare + "/Kestova");
    writeFile(bare + "/Kestova/c.so", "x");
    EXPECT_FALSE(listFiles(bare, "*.so", main));
    EXPECT_FALSE(listFiles(sandboxDir() + "/missing", "*", main));
}

TEST(WorkerKeyToByte, DeclarationHoldsEveryByteInFileOrder) {
    auto declaration = [](const char* name, const char* text) {
        Heap<char> out = heap(keyToByteDeclaration(name, text));
        return std::string(out ? out.get() : "(null)");
    };
    EXPECT_EQ(declaration("key.pem", "AB\n"), "byte ECKey[] = { 0x41, 0x42, 0xA};");
    EXPECT_EQ(declaration("Server_RSA.pem", "AB\n"), "byte RSAKey[] = { 0x41, 0x42, 0xA};");
    EXPECT_EQ(declaration("Server_RSA_key.pem", "A"), "byte ECKey[] = { 0x41};");
    EXPECT_EQ(declaration("utf8.pem", "\xC3\xA9"), "byte ECKey[] = { 0xC3, 0xA9};");
    EXPECT_EQ(declaration("empty.pem", ""), "(null)");
}

// Made in the build by the worker's "-KeyToByte" from copies of two root certificates.
using byte = unsigned char;
#include "Cert.h"

TEST(WorkerKeyToByte, CompiledArraysHoldTheFilesBytes) {
    const std::string roots = std::string(VELANTO_TEST_FIXTURES) + "/shipped/RootCA-";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ECKey), sizeof(ECKey)), readFile(roots + "ECC.pem"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(RSAKey), sizeof(RSAKey)), readFile(roots + "RSA.pem"));
}
