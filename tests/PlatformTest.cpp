// Platform realisations that the logic above relies on.
#include "Sandbox.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

TEST(Platform, CommandLineSplitting) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog   a\t b  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -start", {"C:\\Program Files\\x.exe", "-start"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},       // backslashes alone stay
        {"prog a\\\"b", {"prog", "a\"b"}},         // odd: escaped quote
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}}, // even: halved, quote opens
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},     // doubled quote inside quotes
        {"prog \"\"", {"prog", ""}},
        {"prog \"unterminated arg", {"prog", "unterminated arg"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::splitCommandLine(c.line), c.args) << c.line;
}

TEST(Platform, FoldersFollowTheMachineRoot) {
    EXPECT_EQ(platform::machineRoot(), rootDir());
    EXPECT_EQ(platform::windowsDir(), rootDir() + "/etc");
    EXPECT_EQ(platform::driveTmpDir(), rootDir() + "/tmp");
    EXPECT_EQ(platform::defaultLogBase(),
              rootDir() + "/tmp/velanto-" + std::to_string(geteuid()) + "/ZmLog.log");
    EXPECT_EQ(platform::homeDir(), homeDir() + "/");
    setenv("VELANTO_ROOT", "", 1);
    EXPECT_EQ(platform::commonAppDataDir(), "/var/lib");
    EXPECT_EQ(platform::nativeExecutableName("KestovaQvCAPIVelanto.EXE"), "KestovaQvCAPIVelanto");
    EXPECT_EQ(platform::nativeExecutableName(".exe"), ".exe");
}

TEST(Platform, UserMutexFilesArePrivateToTheUser) {
    UserMutex mutex = lockUserMutex("Name/With\\Separators", 0);
    ASSERT_NE(mutex, nullptr);
    std::string user;
    platform::userName(user);
    const std::string file = runtimeDir() + "/velanto/" + user + "_Name_With_Separators.lock";
    EXPECT_TRUE(exists(file)) << file;
    struct stat st;
    ASSERT_EQ(stat((runtimeDir() + "/velanto").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unlockUserMutex(mutex);

    // Without a runtime folder the mutexes live under the machine's tmp folder.
    unsetenv("XDG_RUNTIME_DIR");
    mutex = lockUserMutex("Fallback", 0);
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(exists(rootDir() + "/tmp/velanto-" + std::to_string(getuid()) + "/" + user +
                       "_Fallback.lock"));
    unlockUserMutex(mutex);
}

TEST(Platform, LogLockFileIsSharedByAllUsers) {
    platform::LogLock* lock = platform::openLogLock();
    ASSERT_NE(lock, nullptr);
    platform::acquireLogLock(lock);
    platform::releaseLogLock(lock);
    struct stat st;
    ASSERT_EQ(stat((rootDir() + "/tmp/.ZmLog.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    platform::closeLogLock(lock);
    platform::acquireLogLock(lock); // closed: still serialises this process's threads
    platform::releaseLogLock(lock);
}

TEST(Platform, FileReadsAndCopiesReportFailure) {
    const std::string file = sandboxDir() + "/data.bin";
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(platform::writeBinaryFile(file, bytes));
    std::string read = "left over";
    ASSERT_TRUE(platform::readBinaryFile(file, read));
    EXPECT_EQ(read, bytes);

    // A folder opens but cannot be read: an error, not an empty file.
    EXPECT_FALSE(platform::readBinaryFile(sandboxDir(), read));
    EXPECT_TRUE(read.empty());

    const std::string copy = sandboxDir() + "/copy.bin";
    ASSERT_TRUE(platform::copyFile(file, copy, true));
    EXPECT_EQ(readFile(copy), bytes);
    EXPECT_FALSE(platform::copyFile(file, copy, true)); // the target exists
    EXPECT_FALSE(platform::copyFile(sandboxDir(), sandboxDir() + "/folder.bin", false));
    EXPECT_FALSE(exists(sandboxDir() + "/folder.bin"));

    ASSERT_TRUE(platform::makeDirectories(sandboxDir() + "/a/b//c"));
    EXPECT_EQ(platform::fileKind(sandboxDir() + "/a/b/c"), platform::FileKind::Directory);
}

TEST(Platform, RemovingATreeLeavesWhatItsLinksNameAlone) {
    // A link inside the tree (to a folder, to a file) is removed itself; what it names stays.
    const std::string outside = sandboxDir() + "/outside";
    makeDirs(outside + "/keep");
    writeFile(outside + "/keep/f", "kept");
    writeFile(outside + "/g", "kept");
    const std::string tree = sandboxDir() + "/tree";
    makeDirs(tree + "/a/b");
    writeFile(tree + "/a/b/f", "x");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/folder-link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/g").c_str(), (tree + "/a/b/file-link").c_str()), 0);
    EXPECT_TRUE(platform::removeTree(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(outside + "/keep/f"), "kept");
    EXPECT_EQ(readFile(outside + "/g"), "kept");

    // A link given as the tree is removed, not followed.
    ASSERT_EQ(symlink(outside.c_str(), tree.c_str()), 0);
    EXPECT_TRUE(platform::removeTree(tree));
    EXPECT_EQ(readFile(outside + "/keep/f"), "kept");
}

TEST(Platform, AConnectionOfTheUsersOwnIsRecognisedEitherWay) {
    // The exact lookup (the daemon's port known) and the table one (port 0) agree.
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    const int accepted = accept(server, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(platform::peerIsSameUser(&peer, peerLength, ntohs(address.sin_port)));
    EXPECT_TRUE(platform::peerIsSameUser(&peer, peerLength, 0));
    sockaddr_in stranger = peer; // a port pair nobody has
    stranger.sin_port = htons(static_cast<std::uint16_t>(ntohs(peer.sin_port) ^ 0x4000));
    EXPECT_FALSE(platform::peerIsSameUser(&stranger, peerLength, ntohs(address.sin_port)));
    EXPECT_FALSE(platform::peerIsSameUser(&stranger, peerLength, 0));
    close(accepted);
    close(client);
    close(server);
}
