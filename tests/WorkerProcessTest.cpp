// The real worker program against real processes, in an installed layout inside the sandbox.
// The monitor and the service are stand-ins.
#include "FamilySandbox.h"
#include "VelantoUtil/Message.h"
#include "VelantoUtil/Tool.h"

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char* const kWorker = kWorkerProgram;
const char* const kMonitor = kMonitorProgram;

class WorkerProcess : public FamilySandbox {
  protected:
    void SetUp() override {
        FamilySandbox::SetUp();
        installStandIn(kMonitorProgram);
        installStandIn(kServiceProgram);
    }
    static bool monitorRuns() {
        return waitFor([] { return countProcesses(kMonitor) == 1 && logged("Stand-in: ready"); }, 5000);
    }
    static bool watchdogRuns(int times = 1) {
        return waitFor([=] { return logged("getMutexLock: Success", times); }, 5000);
    }
};

} // namespace

TEST_F(WorkerProcess, LifecycleOptionsMatchTheWholeLineInAnyCase) {
    EXPECT_EQ(run("-start x"), 0);
    EXPECT_EQ(run("-monitorstart"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countProcesses(kMonitor), 0);
    EXPECT_FALSE(logged("hideNOWaitCommand"));

    EXPECT_EQ(run("-START"), 0); // nothing runs: the monitor is started
    ASSERT_TRUE(monitorRuns());
    EXPECT_EQ(run("-Restart"), 0); // it runs: it is instructed
    EXPECT_EQ(run("-stop"), 0);
    EXPECT_TRUE(waitFor([] { return logged("Stand-in handler: restart") &&
                                    logged("Stand-in handler: stop"); }, 5000));
    EXPECT_EQ(countProcesses(kMonitor), 1);
}

TEST_F(WorkerProcess, ResetStartsTheMonitorAndANewWatchdog) {
    EXPECT_EQ(run("-reset"), 0);
    const std::string text = log();
    EXPECT_LT(text.find("Stop area"), text.find("Reset complete"));
    ASSERT_TRUE(monitorRuns());
    EXPECT_TRUE(watchdogRuns());
    EXPECT_TRUE(logged("debugStatusUpdateEvent init failed.")); // no monitor made the event

    // A second watchdog ends at its mutex.
    EXPECT_EQ(run("-watchdog"), 0);
    EXPECT_TRUE(logged("getMutexLock: Fail"));
    EXPECT_EQ(countProcesses(kWorker), 1);

    // Stop everything ends both, and the watchdog without a reset.
    EXPECT_EQ(run("-allstop"), 0);
    EXPECT_TRUE(waitFor([] { return countProcesses(kWorker) == 0; }, 5000));
    EXPECT_EQ(countProcesses(kMonitor), 0);
    EXPECT_FALSE(logged("Monitor is NOT alive"));
}

TEST_F(WorkerProcess, WatchdogResetsTheFamilyWhenTheMonitorVanishes) {
    EXPECT_EQ(run("-reset"), 0);
    ASSERT_TRUE(monitorRuns());
    ASSERT_TRUE(watchdogRuns());
    EXPECT_EQ(forceKillProcesses(L"KestovaQvCAPIVelantoMonitor.exe"), 1);
    EXPECT_TRUE(waitFor([] { return logged("Monitor is NOT alive"); }, 3000));
    EXPECT_TRUE(logged("Reset!"));
    // The reset it started brings a new monitor and a new watchdog.
    EXPECT_TRUE(waitFor([] { return logged("Reset complete", 2); }, 10000));
    EXPECT_TRUE(watchdogRuns(2));
    EXPECT_TRUE(monitorRuns());
}

TEST_F(WorkerProcess, SuicideInstructionEndsTheWatchdogWithoutAReset) {
    platform::NamedEvent* debugMode = platform::createNamedEvent("KestovaQvCAPIVelanto_DEBUG_MODE");
    ASSERT_NE(debugMode, nullptr);
    start("-START");
    ASSERT_TRUE(monitorRuns());
    start("-watchdog");
    ASSERT_TRUE(watchdogRuns());
    // Each pulse of the debug-mode event flips the watchdog's logging.
    const std::string text = log();
    const std::size_t tagEnd = text.find("][Normal] getMutexLock: Success");
    const std::string tag = text.substr(text.rfind('[', tagEnd), tagEnd - text.rfind('[', tagEnd));
    ASSERT_TRUE(platform::pulseNamedEvent("KestovaQvCAPIVelanto_DEBUG_MODE"));
    EXPECT_TRUE(waitFor([&] { return logged(tag + "][Normal] Log state: Disable"); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(platform::pulseNamedEvent("KestovaQvCAPIVelanto_DEBUG_MODE"));
    EXPECT_TRUE(waitFor([&] { return logged(tag + "][Normal] Log state: Enable", 2); }, 3000));
    platform::closeNamedEvent(debugMode);
    ASSERT_TRUE(sendInstruction("KestovaQvCAPIVelantoWatchdog", kInstructionSuicide));
    EXPECT_TRUE(waitFor([] { return countProcesses(kWorker) == 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(logged("Monitor is NOT alive"));
    EXPECT_EQ(countProcesses(kMonitor), 1);
}

TEST_F(WorkerProcess, LifecycleRunsWaitForTheWorkerMutex) {
    start("-start");
    ASSERT_TRUE(monitorRuns());
    {
        // Held as a running worker holds it: both runs wait, then both act.
        UserMutex held = lockUserMutex("VelantoWorker", 0);
        ASSERT_NE(held, nullptr);
        start("-restart");
        start("-restart");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(logged("Stand-in handler: restart"));
        unlockUserMutex(held);
    }
    EXPECT_TRUE(waitFor([] { return logged("Stand-in handler: restart", 2); }, 10000));
    EXPECT_TRUE(waitFor([] { return countProcesses(kWorker) == 0; }, 5000));

    // Held for good: a run gives up after its 11 tries and does nothing.
    UserMutex held = lockUserMutex("VelantoWorker", 0);
    EXPECT_EQ(run("-stop"), 0);
    unlockUserMutex(held);
    EXPECT_TRUE(logged("Get mutex lock time out"));
    EXPECT_FALSE(logged("Stand-in handler: stop"));
}

namespace {

// An uninstall: the core uninstaller (a script recording its arguments) in a folder with a
// space, and adapter copies left in the shared data folder.
class UninstallDetect : public WorkerProcess {
  protected:
    void SetUp() override {
        WorkerProcess::SetUp();
        makeDirs(uninstallerFolder());
        writeFile(uninstaller(), "#!/bin/sh\necho \"$@\" > \"" + sandboxDir() + "/uninstalled\"\n");
        fs::permissions(uninstaller(), fs::perms::owner_all);
        makeDirs(copyPath());
        for (const char* name : {"/Session.so", "/.Hidden.so", "/keep.txt"})
            writeFile(copyPath() + name, "x");
    }
    static std::string uninstallerFolder() { return sandboxDir() + "/Core Uninstall"; }
    static std::string uninstaller() { return uninstallerFolder() + "/uninst.exe"; }
    static std::string copyPath() { return rootDir() + "/var/lib/KestovaQvCAPIVelanto"; }
    static std::string worker() { return programFolder() + "/" + kWorker; }
    static int detect() {
        // One argument, as an installer's command line reaches the worker: spaces and all.
        return run("\"-uninstalldetect " + uninstaller() + " " + sandboxDir() + "/component.exe\"");
    }
    static bool uninstalled() {
        return waitFor([] { return readFile(sandboxDir() + "/uninstalled") == "/S\n"; }, 3000);
    }
};

} // namespace

TEST_F(UninstallDetect, LibrariesOnlyAtTheTopUninstallTheCore) {
    writeFile(programFolder() + "/KestovaCAPIATLAdapter.so", "x");
    makeDirs(programFolder() + "/Docs");
    EXPECT_EQ(detect(), 0);
    EXPECT_TRUE(logged("argv[0] = " + uninstaller()));
    EXPECT_TRUE(logged("TotolSize = 1 MainSize = 1"));
    EXPECT_TRUE(uninstalled());
    EXPECT_EQ(listDir(copyPath()), std::vector<std::string>{"keep.txt"});
    EXPECT_TRUE(waitFor([] { return !exists(worker()); }, 5000)); // deleted itself
}

TEST_F(UninstallDetect, NoLibraryAtTheTopIsUninstallMode) {
    makeDirs(programFolder() + "/Kestova");
    writeFile(programFolder() + "/Kestova/Other.so", "x");
    EXPECT_EQ(detect(), 0);
    EXPECT_TRUE(logged("MainFileList: Uninstall mode"));
    EXPECT_TRUE(uninstalled());
}

TEST_F(UninstallDetect, ALibraryBelowKeepsTheCoreAndStartsTheMonitor) {
    start("-start");
    ASSERT_TRUE(monitorRuns());
    writeFile(programFolder() + "/KestovaCAPIATLAdapter.so", "x");
    makeDirs(programFolder() + "/Other");
    writeFile(programFolder() + "/Other/Other.so", "x");
    EXPECT_EQ(detect(), 0);
    EXPECT_TRUE(logged("TotolSize = 2 MainSize = 1"));
    EXPECT_TRUE(logged("->MonitorStart"));
    EXPECT_TRUE(waitFor([] { return logged("Recivie MonitorStart message"); }, 3000));
    EXPECT_FALSE(exists(sandboxDir() + "/uninstalled"));
    EXPECT_EQ(listDir(copyPath()).size(), 3u);
}

TEST_F(UninstallDetect, OneArgumentIsRefusedAndTheWorkerStays) {
    // Linux keeps the low byte of an exit code: 61005 arrives as 77.
    EXPECT_EQ(run("-uninstalldetect " + sandboxDir() + "/component.exe"), 61005 & 0xFF);
    EXPECT_TRUE(logged("Velanto uninstall detect: Parameter error"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(exists(worker()));
    EXPECT_EQ(listDir(copyPath()).size(), 3u);
}

TEST_F(WorkerProcess, DeleteRemovesTheFileAndItsEmptiedFolders) {
    const std::string keep = sandboxDir() + "/Program Files";
    makeDirs(keep + "/Component");
    writeFile(keep + "/Component/old.so", "x");
    writeFile(keep + "/other.txt", "x");
    EXPECT_EQ(run("\"-delete \\\"" + keep + "/Component/old.so\\\"\""), 0);
    EXPECT_TRUE(logged("File mode"));
    EXPECT_TRUE(logged("Delete " + keep + "/Component/old.so success"));
    EXPECT_TRUE(logged("Delete " + keep + "/Component success"));
    EXPECT_TRUE(logged("Delete " + keep + " retry too many times"));
    EXPECT_FALSE(exists(keep + "/Component"));
    EXPECT_TRUE(exists(keep + "/other.txt"));
}

TEST_F(WorkerProcess, DeleteWaitsForTheUninstallerAndTakesAFolderWithItsSeparator) {
    // A running NSIS uninstaller is waited for.
    fs::copy_file(helperPath(), sandboxDir() + "/Au_");
    platform::startProcess("\"" + sandboxDir() + "/Au_\" sleep 1500", false, false, nullptr);
    ASSERT_TRUE(waitFor([] { return countProcesses("Au_") == 1; }, 3000));
    const std::string folder = sandboxDir() + "/Leftover";
    makeDirs(folder);
    EXPECT_EQ(run("-delete " + folder + "/"), 0);
    EXPECT_TRUE(logged("NSIS uninstaller is running, wait"));
    EXPECT_TRUE(logged("Folder mode"));
    EXPECT_TRUE(logged("Delete " + folder + "/ success"));
    EXPECT_TRUE(logged("Delete " + folder + " retry too many times"));
    EXPECT_FALSE(exists(folder));
}

namespace {

// The sites the user allowed always, listed and revoked by the worker as a person runs it in a
// terminal: what it prints and its exit code.
class WorkerGrants : public FamilySandbox {
  protected:
    struct Outcome {
        int code = -1;
        std::string out, err;
    };
    static std::string grants() { return homeDir() + "/.local/share/KestovaSigningComponent/grants"; }
    static Outcome runCaptured(const std::string& arguments) {
        const std::string out = sandboxDir() + "/stdout", err = sandboxDir() + "/stderr";
        const int status = std::system(("\"" + programFolder() + "/" + kWorker + "\" " + arguments + " >\"" +
                                        out + "\" 2>\"" + err + "\"").c_str());
        Outcome outcome;
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = readFile(out);
        outcome.err = readFile(err);
        return outcome;
    }
    // The grants file as the component writes it: private folders, a 0600 file.
    static void writeGrants(const std::string& text) {
        fs::remove_all(homeDir() + "/.local/share/KestovaSigningComponent");
        makeDirs(grants());
        fs::permissions(homeDir() + "/.local/share/KestovaSigningComponent", fs::perms::owner_all);
        fs::permissions(grants(), fs::perms::owner_all);
        writeFile(grants() + "/always", text);
        fs::permissions(grants() + "/always", fs::perms::owner_read | fs::perms::owner_write);
    }
};

} // namespace

TEST_F(WorkerGrants, ListAndRevokeFromTheCommandLine) {
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(runCaptured("-listGrants").out, ""); // none yet, and no file
    writeGrants("https://shop.example:443\nhttps://bank.example:443\nhttp://intranet:8080\n");
    struct Step {
        const char* arguments;
        int code;
        const char* out;
        const char* err; // a part of what it says on standard error; empty: nothing
    };
    const Step steps[] = {
        {"-listGrants", 0, "https://shop.example:443\nhttps://bank.example:443\nhttp://intranet:8080\n", ""},
        {"-LISTGRANTS", 0, "https://shop.example:443\nhttps://bank.example:443\nhttp://intranet:8080\n", ""},
        {"-revokeGrant", 2, "", "-revokeGrant needs a site's origin"},
        {"-revokeGrant https://bank.example@evil.example", 2, "", "not an origin: https://bank.example@evil.example"},
        {"-revokeGrant HTTPS://Bank.Example/login", 0, "1 revoked\n", ""},
        {"-revokeGrant https://bank.example", 0, "0 revoked\n", ""},
        {"-listGrants", 0, "https://shop.example:443\nhttp://intranet:8080\n", ""},
        {"-revokegrant all", 0, "2 revoked\n", ""},
        {"-listGrants", 0, "", ""},
        {"-revokeGrant all", 0, "0 revoked\n", ""},
    };
    for (const Step& step : steps) {
        const Outcome outcome = runCaptured(step.arguments);
        EXPECT_EQ(outcome.code, step.code) << step.arguments;
        EXPECT_EQ(outcome.out, step.out) << step.arguments;
        if (*step.err)
            EXPECT_NE(outcome.err.find(step.err), std::string::npos) << step.arguments << ": " << outcome.err;
        else
            EXPECT_EQ(outcome.err, "") << step.arguments;
    }
    EXPECT_TRUE(logged("Revoked grants: 2"));

    // A grants folder others may write is not the component's: nothing is read or written.
    writeGrants("https://shop.example:443\n");
    fs::permissions(grants(), fs::perms::all);
    const Outcome refused = runCaptured("-revokeGrant all");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("could not be written; nothing was revoked"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(grants() + "/always"), "https://shop.example:443\n");
}
