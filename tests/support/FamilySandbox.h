// A test that runs programs of the family as real processes, in an installed layout inside the
// sandbox, with their log in the sandbox. Stand-ins are the test helper copied under a family
// name. Processes are found and ended by the family's names, for every program of this user,
// so such tests hold the lock the service's tests hold.
#pragma once

#include "Sandbox.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testsupport {

constexpr char kWorkerProgram[] = "KestovaQvCAPIVelantoWorker";
constexpr char kMonitorProgram[] = "KestovaQvCAPIVelantoMonitor";
constexpr char kServiceProgram[] = "KestovaQvCAPIVelanto";

inline int countProcesses(const std::string& name) {
    std::vector<platform::ProcessEntry> processes;
    platform::listProcesses(processes);
    int count = 0;
    for (const auto& process : processes)
        count += process.moduleName == name;
    return count;
}

class FamilySandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        // A fresh layout also when the tests share one sandbox (all run in one process).
        for (const auto& name : listDir(sandboxDir()))
            if (name != "root" && name != "home" && name != "tmp" && name != "run")
                fs::remove_all(sandboxDir() + "/" + name);
        fs::remove_all(rootDir() + "/opt");
        fs::remove_all(rootDir() + "/var");
        makeDirs(rootDir() + "/etc");
        makeDirs(logDir());
        writeFile(rootDir() + "/etc/KestovaQvCAPIVelanto.ini",
                  "[KestovaQvCAPIVelanto]\nLog File=" + logDir() + "/velanto.log\nLog Level=5\n");
        makeDirs(programFolder());
        installProgram(kWorkerProgram, programFolder());
        // Kept apart, so the end of a test still has a worker after one deleted itself.
        makeDirs(spareFolder());
        installProgram(kWorkerProgram, spareFolder());
    }
    void TearDown() override {
        run(spareFolder(), "-allstop");
        EXPECT_TRUE(waitFor([] { return countProcesses(kMonitorProgram) == 0 &&
                                        countProcesses(kServiceProgram) == 0; }, 8000));
    }

    static std::string logDir() { return sandboxDir() + "/logs"; }
    static std::string programFolder() { return rootDir() + "/opt/KestovaQvCAPIVelanto"; }
    static std::string spareFolder() { return sandboxDir() + "/spare"; }
    // A program of the build (or the helper, standing in) under its family name.
    static void installProgram(const std::string& name, const std::string& folder,
                               const std::string& from = std::string()) {
        std::filesystem::copy_file(from.empty() ? binDir() + "/" + name : from, folder + "/" + name);
    }
    static void installStandIn(const std::string& name) {
        installProgram(name, programFolder(), helperPath());
    }
    static std::string log() {
        std::string all;
        for (const auto& name : listDir(logDir()))
            all += readFile(logDir() + "/" + name);
        return all;
    }
    static bool logged(const std::string& part, int times = 1) {
        return countOf(log(), part) >= times;
    }
    // Runs the program of the folder with the arguments and waits for it; its exit code.
    static int run(const std::string& folder, const std::string& arguments,
                   const char* program = kWorkerProgram) {
        int code = -1;
        platform::startProcess("\"" + folder + "/" + program + "\" " + arguments, false, true, &code);
        return code;
    }
    static int run(const std::string& arguments) { return run(programFolder(), arguments); }
    static void start(const std::string& arguments, const char* program = kWorkerProgram) {
        platform::startProcess("\"" + programFolder() + "/" + program + "\" " + arguments, false,
                               false, nullptr);
    }
};

} // namespace testsupport
