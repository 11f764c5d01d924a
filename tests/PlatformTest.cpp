// Platform realisations that the logic above relies on.
#include "Sandbox.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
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

TEST(Platform, TheSharedLogLockFollowsNoLinkAndWaitsForNobodyForEver) {
    // Another user may plant anything at the lock's name, root among the writers included: a
    // link (here to a private file) is neither followed nor opened up, a file already there is
    // used but not changed, and a holder that never lets go delays a record only briefly.
    const std::string path = rootDir() + "/tmp/.ZmLog.lock";
    const std::string secret = sandboxDir() + "/shadow";
    makeDirs(rootDir() + "/tmp");
    writeFile(secret, "root:secret");
    chmod(secret.c_str(), 0600);
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    platform::LogLock* lock = platform::openLogLock();
    EXPECT_EQ(lock, nullptr);
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(path.c_str());

    writeFile(path, "");
    chmod(path.c_str(), 0640);
    lock = platform::openLogLock();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    auto done = std::make_shared<std::atomic<int>>(0);
    std::thread writer([lock, done] {
        for (int i = 0; i < 3; ++i) {
            platform::acquireLogLock(lock);
            platform::releaseLogLock(lock);
            ++*done;
        }
    });
    const bool finished = waitFor([&] { return done->load() == 3; }, 20000);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    writer.join();
    EXPECT_TRUE(finished);
    platform::closeLogLock(lock);
    close(ready[0]);
    close(ready[1]);
}

TEST(Platform, TrustedFilesAreJudgedOnWhatWasOpened) {
    // Files installers leave in the shared data folder, and settings: another user may plant
    // anything there, or link one of the user's private files there for a page to read.
    const std::string folder = sandboxDir() + "/shared";
    const std::string secret = homeDir() + "/.git-credentials";
    makeDirs(folder);
    chmod(folder.c_str(), 0777); // not sticky: the kernel's protection of links plays no part
    writeFile(secret, "https://user:token@example.org");
    chmod(secret.c_str(), 0600);
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool read;
    } cases[] = {
        {"the installer's file", [](const std::string& at) { writeFile(at, "1.2.3\r\n"); }, true},
        {"a link to a private file",
         [&](const std::string& at) { ASSERT_EQ(symlink(secret.c_str(), at.c_str()), 0); }, false},
        {"a second name of a private file",
         [&](const std::string& at) { ASSERT_EQ(link(secret.c_str(), at.c_str()), 0); }, false},
        {"writable by others",
         [](const std::string& at) {
             writeFile(at, "9.9.9");
             chmod(at.c_str(), 0666);
         },
         false},
        {"another user's file",
         [root](const std::string& at) {
             writeFile(at, "9.9.9");
             if (root) {
                 ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
             }
         },
         !root},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, false},
        {"a folder", [](const std::string& at) { makeDirs(at); }, false},
        {"over the limit",
         [](const std::string& at) { writeFile(at, std::string(64 * 1024 + 1, 'x')); }, false},
    };
    for (const auto& c : cases) {
        const std::string path = folder + "/InstallerVersion.txt";
        std::filesystem::remove_all(path);
        c.plant(path);
        std::string text = "stale";
        EXPECT_EQ(platform::readTrustedFile(path, text, 64 * 1024), c.read) << c.what;
        EXPECT_EQ(text, c.read ? "1.2.3\n" : "") << c.what;
        EXPECT_EQ(platform::isTrustedSettingsFile(path), c.read) << c.what;
    }
    EXPECT_EQ(readFile(secret), "https://user:token@example.org");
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

// A helper program waited for with its input and output has a deadline: one that never ends is
// killed at it, and one that ends in time gives its exit code and output.
TEST(Platform, AProgramRunWithInputEndsByItsDeadline) {
    int code = -1;
    std::string output;
    ASSERT_TRUE(platform::runWithInput({"/bin/sh", "-c", "cat; exit 7"}, "given", code, &output, 20000));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(output, "given");
    // It reads what it is given, then waits for ever: the kill ends the wait and the read.
    ASSERT_TRUE(platform::runWithInput({"/bin/sh", "-c", "cat >/dev/null; exec sleep 600"}, "x", code, &output, 300));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(output, "");
}
