// Folders, files, time, randomness, version detection, processes and per-user mutexes.
#include "Sandbox.h"
#include "VelantoUtil/Tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

// Converts through wideToNarrow and frees the result through heap; a null result reads as "<null>"
// so it shows plainly in a failed comparison.
std::string narrow(const wchar_t* text) {
    auto converted = heap(wideToNarrow(text));
    return converted ? std::string(converted.get()) : std::string("<null>");
}

// std::tm counts years from 1900 and months from 0, so makeTm(2024, 5, 14, ...) stores tm_year 124
// and tm_mon 4, while the day stays as given.
std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// A copy of the helper under a name no other test uses, so name-based search and kill
// touch only this test's processes.
std::string uniqueHelperCopy(const std::string& stem) {
    // The process id suffix keeps the name apart from copies made by other test processes.
    std::string name = stem + std::to_string(getpid());
    std::string path = sandboxDir() + "/" + name;
    std::filesystem::copy_file(helperPath(), path);
    return path;
}

} // namespace

TEST(Folders, MachineAndUserFolders) {
    EXPECT_EQ(narrow(heap(getCopyPath("KestovaQvCAPIVelanto")).get()),
              rootDir() + "/var/lib/KestovaQvCAPIVelanto");
    EXPECT_EQ(narrow(heap(getStoredCopyPath()).get()), rootDir() + "/var/lib/KestovaQvCAPIVelanto");
    // With no name the machine folder comes back ending in its separator.
    EXPECT_EQ(narrow(heap(getCopyPath(nullptr)).get()), rootDir() + "/var/lib/");
    // The temporary path comes back with a trailing separator.
    EXPECT_EQ(narrow(heap(getUserTempPath()).get()), tmpDir() + "/");
    EXPECT_EQ(narrow(heap(getExeDirectory()).get()), binDir());

    // Without a temporary folder of the user's own (unset, or one that others may write,
    // such as the shared /tmp), the user's private runtime folder holds one.
    const std::string privateTemp = runtimeDir() + "/velanto/tmp/";
    unsetenv("TMPDIR");
    EXPECT_EQ(narrow(heap(getUserTempPath()).get()), privateTemp);
    const std::string shared = sandboxDir() + "/shared";
    makeDirs(shared);
    // 01777 makes the folder writable by all with the sticky bit, like /tmp, so this TMPDIR is
    // passed over too.
    chmod(shared.c_str(), 01777);
    setenv("TMPDIR", shared.c_str(), 1);
    EXPECT_EQ(narrow(heap(getUserTempPath()).get()), privateTemp);
    struct stat st;
    // lstat rather than stat, so a symbolic link there would not pass as the folder; the mode must
    // be exactly 0700.
    ASSERT_EQ(lstat(privateTemp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, DesktopLookupOrder) {
    // Without other settings the desktop is $HOME/Desktop; user-dirs.dirs overrides it with $HOME
    // expanded and other entries ignored, and the XDG_DESKTOP_DIR environment variable overrides
    // both, in narrow and wide form alike.
    EXPECT_EQ(std::string(heap(getDesktopPath()).get()), homeDir() + "/Desktop");

    makeDirs(homeDir() + "/.config");
    writeFile(homeDir() + "/.config/user-dirs.dirs",
              "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(std::string(heap(getDesktopPath()).get()), homeDir() + "/Bureau");

    setenv("XDG_DESKTOP_DIR", "/srv/desk", 1);
    EXPECT_EQ(std::string(heap(getDesktopPath()).get()), "/srv/desk");
    EXPECT_EQ(narrow(heap(getDesktopPathWide()).get()), "/srv/desk");
}

TEST(Files, ExistenceAndDirectories) {
    const std::string base = sandboxDir() + "/a/b/c";
    // Only the parts before the last separator are made: the trailing slash here creates c, while
    // "last" below, with none after it, is left out.
    makeDirectories(wide(base + "/").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(base));
    makeDirectories(wide(sandboxDir() + "/x/y/last").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(sandboxDir() + "/x/y"));
    EXPECT_FALSE(exists(sandboxDir() + "/x/y/last")); // no trailing separator: not created
    // A null path counts as success.
    EXPECT_TRUE(makeDirectories(nullptr));

    writeFile(base + "/file.txt", "x");
    EXPECT_TRUE(isFileExist(wide(base + "/file.txt").c_str()));
    EXPECT_FALSE(isFileExist(wide(base).c_str())); // a folder is not a file
    EXPECT_FALSE(isFileExist(wide(base + "/none").c_str()));
    EXPECT_FALSE(isFileExist(wide(base + "/file.txt/below").c_str()));
    EXPECT_FALSE(isFileExist(static_cast<const wchar_t*>(nullptr)));
}

TEST(Files, ReadAndWriteText) {
    const std::string path = sandboxDir() + "/text.txt";
    // CRLF pairs become LF on reading, while a lone CR is kept.
    writeFile(path, "line one\r\nline two\r\nbare\rcr\n");
    EXPECT_STREQ(heap(readTextFile(wide(path).c_str())).get(), "line one\nline two\nbare\rcr\n");

    // A 5000-character line must be written and read back unchanged.
    std::string longLine(5000, 'x');
    ASSERT_TRUE(writeTextFile(wide(path).c_str(), (longLine + "\nend").c_str()));
    EXPECT_EQ(readFile(path), longLine + "\nend");
    EXPECT_STREQ(heap(readTextFile(wide(path).c_str())).get(), (longLine + "\nend").c_str());

    // An empty file reads as nullptr, like a missing file or a null path.
    writeFile(path, "");
    EXPECT_EQ(readTextFile(wide(path).c_str()), nullptr);
    EXPECT_EQ(readTextFile(wide(path + ".missing").c_str()), nullptr);
    EXPECT_EQ(readTextFile(static_cast<const wchar_t*>(nullptr)), nullptr);

    // Writing is refused for a null or empty path, null text, and a path whose folders do not
    // exist.
    EXPECT_FALSE(writeTextFile(nullptr, "x"));
    EXPECT_FALSE(writeTextFile(L"", "x"));
    EXPECT_FALSE(writeTextFile(wide(path).c_str(), nullptr));
    EXPECT_FALSE(writeTextFile(wide(sandboxDir() + "/no/such/dir/f").c_str(), "x"));
}

TEST(Files, AppendCertHeaderInWorkingFolder) {
    // appendCertHeader writes Cert.h in the working folder, so the test moves there first; each
    // call appends after the earlier text.
    ASSERT_EQ(chdir(sandboxDir().c_str()), 0);
    EXPECT_TRUE(appendCertHeader("const unsigned char a[] = {0x01};\n"));
    EXPECT_TRUE(appendCertHeader("const unsigned char b[] = {0x02};\n"));
    EXPECT_FALSE(appendCertHeader(nullptr));
    EXPECT_EQ(readFile(sandboxDir() + "/Cert.h"),
              "const unsigned char a[] = {0x01};\nconst unsigned char b[] = {0x02};\n");
}

// The expected values take (year - 2015) times that year's length in seconds, 31622400 for 366
// days or 31536000 for 365, plus day of month, hour, minute and second: 2024-05-14 09:05:03 gives
// 284601600 + ((14×24+9)×60+5)×60+3 = 284601600 + 1242303 = 285843903.
TEST(Time, TimeValueFormula) {
    // 2024 is a leap year by the rule applied to tm_year (124).
    EXPECT_EQ(timeValueFromTm(makeTm(2024, 5, 14, 9, 5, 3)),
              9ull * 31622400 + ((14ull * 24 + 9) * 60 + 5) * 60 + 3);
    // 2023 is 8 years on with 365 days, plus day 1 as 86400 seconds.
    EXPECT_EQ(timeValueFromTm(makeTm(2023, 1, 1, 0, 0, 0)), 8ull * 31536000 + 86400);
    // The month does not enter the value: it steps back at the start of a month.
    EXPECT_GT(timeValueFromTm(makeTm(2024, 5, 31, 23, 59, 59)),
              timeValueFromTm(makeTm(2024, 6, 1, 0, 0, 1)));
    // tm_year 200 (year 2100) is not a leap year.
    EXPECT_EQ(timeValueFromTm(makeTm(2100, 1, 0, 0, 0, 0)), 85ull * 31536000);
}

TEST(Time, TextsAndNow) {
    // Local date and time, with dashes also between the time fields.
    std::string text = heap(getTimeText()).get();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})")))
        << text;

    // The value behind the hex text must fall between two reads taken around it, and the text has
    // no leading zero.
    std::uint64_t before = getTimeValue();
    std::string hex = heap(getTimeValueText()).get();
    std::uint64_t after = getTimeValue();
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]+"))) << hex;
    EXPECT_NE(hex[0], '0');
    std::uint64_t value = std::stoull(hex, nullptr, 16);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

TEST(Random, SessionIdsAndBytes) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        // Each id is eight characters from 0-9 and A-Z followed by "_SID"; 200 calls must give 200
        // different ids.
        std::string id = heap(genSessionId()).get();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{8}_SID"))) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);

    unsigned char a[32] = {}, b[32] = {};
    EXPECT_TRUE(genRandom(a, sizeof(a)));
    EXPECT_TRUE(genRandom(b, sizeof(b)));
    // Two 32-byte draws must differ, and a null buffer is refused.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32),
              std::string(reinterpret_cast<char*>(b), 32));
    EXPECT_FALSE(genRandom(nullptr, 8));
}

TEST(OsDescriptor, MappingTable) {
    // In the expected descriptors 0x100000 goes with rows for x86 and arm64 and 0x200000 with
    // amd64 and ia64, while the low bit follows the version.
    const unsigned ws = 1, server = 3, amd64 = 9, x86 = 0, ia64 = 6, arm64 = 12;
    struct Case {
        unsigned major, minor, build, productType, suite;
        int serverR2;
        unsigned arch;
        std::uint32_t expected;
        const char* name;
    } cases[] = {
        {5, 1, 2600, ws, 0, 0, x86, 0x1 | 0x100000, "WindowsXP"},
        {5, 2, 3790, ws, 0, 0, amd64, 0x2 | 0x200000, "WindowsXPx64"},
        {5, 2, 3790, server, 0, 0, x86, 0x4 | 0x100000, "WindowsServer2003"},
        {5, 2, 3790, server, 0x8000, 1, x86, 0x8 | 0x100000, "WindowsHomeServer"},
        {5, 2, 3790, server, 0, 1, amd64, 0x10 | 0x200000, "WindowsServer2003R2"},
        {5, 2, 3790, ws, 0, 0, ia64, 0x4 | 0x200000, "WindowsServer2003"},
        {6, 0, 6000, ws, 0, 0, x86, 0x20 | 0x100000, "WindowsVista"},
        {6, 0, 6000, server, 0, 0, amd64, 0x40 | 0x200000, "WindowsServer2008"},
        {6, 1, 7600, server, 0, 0, amd64, 0x80 | 0x200000, "WindowsServer2008R2"},
        {6, 1, 7600, ws, 0, 0, amd64, 0x100 | 0x200000, "Windows7"},
        {6, 2, 9200, server, 0, 0, amd64, 0x200 | 0x200000, "WindowsServer2012"},
        {6, 2, 9200, ws, 0, 0, x86, 0x400 | 0x100000, "Windows8"},
        {6, 3, 9600, server, 0, 0, amd64, 0x800 | 0x200000, "WindowsServer2012R2"},
        {6, 3, 9600, ws, 0, 0, amd64, 0x1000 | 0x200000, "Windows8.1"},
        {10, 0, 17763, server, 0, 0, amd64, 0x2000 | 0x200000, "WindowsServer2016"},
        {10, 0, 21999, ws, 0, 0, amd64, 0x4000 | 0x200000, "Windows10"},
        {10, 0, 22000, ws, 0, 0, amd64, 0x8000 | 0x200000, "Windows11"},
        {10, 0, 22631, ws, 0, 0, arm64, 0x8000 | 0x100000, "Windows11"},
        {5, 0, 2195, ws, 0, 0, x86, 0, "UnknowOS"},
        {6, 4, 9841, ws, 0, 0, amd64, 0, "UnknowOS"},
        {11, 0, 30000, ws, 0, 0, amd64, 0, "UnknowOS"},
    };
    // Among the rows, version 5.2 workstation on ia64 maps to WindowsServer2003, suite 0x8000 wins
    // over the R2 flag, build 22000 separates Windows11 from Windows10, and versions outside the
    // table give 0.
    for (const auto& c : cases) {
        platform::OsVersionFacts facts;
        facts.major = c.major;
        facts.minor = c.minor;
        facts.build = c.build;
        facts.productType = c.productType;
        facts.suiteMask = c.suite;
        facts.serverR2 = c.serverR2;
        facts.processorArchitecture = c.arch;
        std::uint32_t descriptor = osDescriptorFromFacts(facts);
        EXPECT_EQ(descriptor, c.expected) << c.name << " " << c.major << "." << c.minor;
        EXPECT_STREQ(heap(getOsName(descriptor)).get(), c.name);
    }
    EXPECT_STREQ(heap(getOsName(0x1 | 0x4000)).get(), "WindowsXP"); // lowest bit names it
    EXPECT_STREQ(heap(getOsName(0x200000)).get(), "UnknowOS");
    // No facts on Linux match any row, so the descriptor is 0.
    EXPECT_EQ(getOsDescriptor(), 0u); // Linux is none of them
}

TEST(Processes, HideWaitCommandExitCodes) {
    struct Case {
        std::string command;
        bool viaShell;
        int expected;
    } cases[] = {
        {"exit 5", true, 5},
        {"true", true, 0},
        {"velanto_test_helper exit 7", false, 7}, // found in the program folder first
        {"velanto_test_helper.exe exit 9", false, 9},
        {"\"" + helperPath() + "\" exit 3", false, 3},
        {"sh -c \"exit 4\"", false, 4},        // search path, quoted argument
        {"no-such-program-velanto", false, 0}, // cannot be created
        {"", false, 0},
    };
    // The result is the program's exit code; a program that cannot be started and an empty command
    // give 0.
    for (const auto& c : cases)
        EXPECT_EQ(hideWaitCommand(wide(c.command).c_str(), c.viaShell), c.expected) << c.command;
    // A null command through the shell gives 1.
    EXPECT_EQ(hideWaitCommand(nullptr, true), 1);

    const std::string target = sandboxDir() + "/redirected.txt";
    // Through the shell, redirection is honoured and the file receives the echo output.
    EXPECT_EQ(hideWaitCommand(wide("echo hello > '" + target + "'").c_str(), true), 0);
    EXPECT_EQ(readFile(target), "hello\n");
}

TEST(Processes, NoWaitCommandRunsDetached) {
    const std::string marker = sandboxDir() + "/touched";
    // The call returns without waiting; the marker file, polled for up to 5000 ms, shows the
    // helper ran.
    hideNOWaitCommand(wide("velanto_test_helper touch " + marker).c_str());
    EXPECT_TRUE(waitFor([&] { return exists(marker); }, 5000));
    hideNOWaitCommand(nullptr); // reported, nothing started
}

TEST(Processes, FindAndForceKillByName) {
    const std::string path = uniqueHelperCopy("velanto_sleeper_");
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_FALSE(findProcess(wide(name).c_str()));

    // Two copies run, so the kill below must count 2.
    hideNOWaitCommand(wide("\"" + path + "\" sleep 30000").c_str());
    hideNOWaitCommand(wide("\"" + path + "\" sleep 30000").c_str());
    ASSERT_TRUE(waitFor([&] { return findProcess(wide(name).c_str()); }, 5000));
    EXPECT_TRUE(findProcess(wide(name + ".exe").c_str())); // the Windows name finds it
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(findProcess(wide(upper).c_str())); // without regard to case

    // Killing by the .exe name reaches the copies too and returns how many ended; a second call
    // finds none and returns 0.
    EXPECT_EQ(forceKillProcesses(wide(name + ".exe").c_str()), 2);
    EXPECT_TRUE(waitFor([&] { return !findProcess(wide(name).c_str()); }, 5000));
    EXPECT_EQ(forceKillProcesses(wide(name).c_str()), 0);
    EXPECT_FALSE(findProcess(nullptr));
}

TEST(Processes, SelfDeleteRemovesTheProgramAfterItEnds) {
    const std::string path = uniqueHelperCopy("velanto_uninstaller_");
    // The helper exits 0 while its file still exists; the file is gone within 8000 ms after.
    EXPECT_EQ(hideWaitCommand(wide("\"" + path + "\" selfdelete").c_str(), false), 0);
    EXPECT_TRUE(exists(path)); // the delay lets the program end first
    EXPECT_TRUE(waitFor([&] { return !exists(path); }, 8000));
}

TEST(UserMutex, ContentionAndTimeOutBetweenProcesses) {
    const std::string ready = sandboxDir() + "/ready";
    // The helper writes "acquired" to ready once it holds VelantoWorker; the test waits for that
    // before contending.
    hideNOWaitCommand(wide("velanto_test_helper lock VelantoWorker 0 1500 " + ready).c_str());
    ASSERT_TRUE(waitFor([&] { return readFile(ready) == "acquired"; }, 5000));
    // Locking creates a velanto folder in the user's runtime folder.
    EXPECT_TRUE(exists(runtimeDir() + "/velanto"));

    auto started = std::chrono::steady_clock::now();
    // A timeout of 0 fails at once, and 200 fails only after at least 200 ms.
    EXPECT_EQ(lockUserMutex("VelantoWorker", 0), nullptr);
    EXPECT_EQ(lockUserMutex("VelantoWorker", 200), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

    UserMutex other = lockUserMutex("SomethingElse", 0); // names are independent
    EXPECT_NE(other, nullptr);
    unlockUserMutex(other);

    UserMutex mine = lockUserMutex("VelantoWorker", 10000); // waits for the release
    ASSERT_NE(mine, nullptr);
    const std::string ready2 = sandboxDir() + "/ready2";
    // While the test holds the lock, a second helper is refused, writes "refused" and exits with
    // 3.
    EXPECT_EQ(hideWaitCommand(
                  wide("velanto_test_helper lock VelantoWorker 100 0 " + ready2).c_str(), false),
              3);
    EXPECT_EQ(readFile(ready2), "refused");
    unlockUserMutex(mine);
    // Unlocking nullptr and locking a null name are both tolerated; the lock gives nullptr.
    unlockUserMutex(nullptr);
    EXPECT_EQ(lockUserMutex(nullptr, 0), nullptr);
}

TEST(UserMutex, OwnerDeathReleasesIt) {
    const std::string path = uniqueHelperCopy("velanto_holder_");
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string ready = sandboxDir() + "/ready";
    // The holder runs from a unique copy so the kill by name reaches only it.
    hideNOWaitCommand(wide("\"" + path + "\" lock Abandoned 0 60000 " + ready).c_str());
    ASSERT_TRUE(waitFor([&] { return readFile(ready) == "acquired"; }, 5000));
    EXPECT_EQ(lockUserMutex("Abandoned", 0), nullptr);
    // Exactly one process is killed, and the lock then succeeds within 5000 ms, so an owner's
    // death frees it.
    EXPECT_EQ(forceKillProcesses(wide(name).c_str()), 1);
    UserMutex mutex = lockUserMutex("Abandoned", 5000);
    EXPECT_NE(mutex, nullptr);
    unlockUserMutex(mutex);
}

TEST(UserMutex, ThreadsOfOneProcessContend) {
    UserMutex first = lockUserMutex("KestovaQvCAPIVelantoWatchdog", 0);
    ASSERT_NE(first, nullptr);
    // second starts non-null so that nullptr after the thread can only come from lockUserMutex.
    UserMutex second = reinterpret_cast<UserMutex>(1);
    // Another thread of the same process is refused while the first lock is held.
    std::thread([&] { second = lockUserMutex("KestovaQvCAPIVelantoWatchdog", 50); }).join();
    EXPECT_EQ(second, nullptr);
    unlockUserMutex(first);
    // After the unlock another thread gets the lock even with timeout 0.
    std::thread([&] { second = lockUserMutex("KestovaQvCAPIVelantoWatchdog", 0); }).join();
    EXPECT_NE(second, nullptr);
    unlockUserMutex(second);
}
