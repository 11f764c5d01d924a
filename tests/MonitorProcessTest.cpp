// The real monitor under a display (the tests run under Xvfb), with the real worker beside it
// and a stand-in service: the keeper's runs and limits, instructions, desktop locking, single
// instance and the quit path, then debug mode by key sequence, a screenshot by PrintScreen and
// the window of the sites allowed always, opened from the menu.
#include "FamilySandbox.h"
#include "VelantoUtil/Message.h"
#include "VelantoUtil/Tool.h"

#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool sendCode(const char* channel, int kind, int code) {
    return platform::sendChannelFrame(channel, kind, std::string(reinterpret_cast<const char*>(&code), sizeof(code)));
}

// xdotool drives the keyboard as a person would; it is one of the test packages.
int xdotool(const std::string& arguments) {
    int code = -1;
    platform::startProcess("xdotool " + arguments, false, true, &code);
    return code;
}

bool aboutBoxShown() {
    std::vector<platform::TopLevelWindow> windows;
    platform::enumerateTopLevelWindows(windows);
    for (const auto& window : windows)
        if (platform::windowTitle(window.handle) == "KestovaQvCAPIVelanto Monitor") return true;
    return false;
}

std::vector<platform::WindowHandle> windowsTitled(const std::string& title) {
    std::vector<platform::TopLevelWindow> windows;
    platform::enumerateTopLevelWindows(windows);
    std::vector<platform::WindowHandle> titled;
    for (const auto& window : windows)
        if (platform::windowTitle(window.handle) == title) titled.push_back(window.handle);
    return titled;
}

// The id of the menu item with the label in a dbusmenu layout, (ia{sv}av); -1 when none has it.
int menuItemId(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    const gchar* text = nullptr;
    int found = g_variant_lookup(properties, "label", "&s", &text) && label == text ? id : -1;
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = menuItemId(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
}

// A click on the tray menu's item, as a tray host passes it on: a "clicked" event on the
// monitor's dbusmenu (the icon's menu on the session bus). False when no such item is there.
bool clickMenuItem(const std::string& label) {
    const char* const path = "/org/ayatana/NotificationItem/KestovaQvCAPIVelantoMonitor/Menu";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool clicked = false;
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000,
                                                  nullptr, nullptr);
    GVariantIter* iter = nullptr;
    if (names) g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (iter && !clicked && g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, nullptr),
            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!reply) continue;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        const int id = menuItemId(layout, label);
        g_variant_unref(layout);
        g_variant_unref(reply);
        if (id < 0) continue;
        GVariant* done = g_dbus_connection_call_sync(
            bus, name, path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        clicked = done != nullptr;
        if (done) g_variant_unref(done);
    }
    if (iter) g_variant_iter_free(iter);
    if (names) g_variant_unref(names);
    g_object_unref(bus);
    return clicked;
}

class MonitorProcess : public FamilySandbox {
  protected:
    void SetUp() override {
        FamilySandbox::SetUp();
        installProgram(kMonitorProgram, programFolder());
        for (const char* image : {"101", "104", "105"}) {
            const std::string name = std::string("KestovaQvCAPIVelanto-") + image + ".png";
            fs::copy_file(binDir() + "/" + name, programFolder() + "/" + name);
        }
        fs::remove(tmpDir() + "/KestovaQvCAPIVelanto.ini");
        // English texts, whatever the machine's locale.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "en_US.UTF-8", 1);
        fs::remove_all(homeDir() + "/Desktop");
        makeDirs(homeDir() + "/Desktop");
    }
    static void startMonitor() {
        start("", kMonitorProgram);
        ASSERT_TRUE(waitFor([] { return logged("Start Velanto main program"); }, 10000));
    }
    static bool serviceStarted(int times) {
        return waitFor([=] { return logged("Stand-in attempt: 0", times); }, 8000);
    }
    // The user's settings, as the monitor keeps them in its private part of the data folder.
    static void writeSettings(const std::string& text) {
        const std::string data = rootDir() + "/var/lib/KestovaQvCAPIVelanto";
        const std::string own = data + "/velanto-" + std::to_string(getuid());
        makeDirs(own);
        fs::permissions(own, fs::perms::owner_all);
        writeFile(own + "/KestovaQvCAPIVelantoConfig", text);
    }
};

} // namespace

TEST_F(MonitorProcess, KeeperRunsTheServiceEightTimesThenGivesUp) {
    const std::string attempts = sandboxDir() + "/attempts";
    writeFile(programFolder() + "/" + kServiceProgram,
              "#!/bin/sh\necho \"$1\" >> \"" + attempts + "\"\nexit 3\n");
    fs::permissions(programFolder() + "/" + kServiceProgram, fs::perms::owner_all);
    startMonitor();
    EXPECT_TRUE(waitFor([] { return logged("Restart main program too many times, shutdown Keeper"); }, 15000));
    pause(1000);
    EXPECT_EQ(readFile(attempts), "0\n1\n2\n3\n4\n5\n6\n7\n");
}

TEST_F(MonitorProcess, StopStartAndMonitorStartInstructions) {
    installStandIn(kServiceProgram);
    startMonitor();
    ASSERT_TRUE(serviceStarted(1));
    EXPECT_EQ(run("-stop"), 0);
    EXPECT_TRUE(waitFor([] { return countProcesses(kServiceProgram) == 0; }, 5000));
    pause(1200); // stopped: not started again
    EXPECT_EQ(countProcesses(kServiceProgram), 0);
    EXPECT_EQ(run("-start"), 0);
    EXPECT_TRUE(serviceStarted(2)); // a fresh count
    EXPECT_EQ(run("-stop"), 0);
    EXPECT_TRUE(waitFor([] { return countProcesses(kServiceProgram) == 0; }, 5000));
    pause(1000); // the keeper has seen the stop (it looks 600 ms after the service ended)
    // The uninstaller's instruction keeps the service as Start does.
    ASSERT_TRUE(sendIPCMsgWin("VelantoWorker-TEST", "KestovaQvCAPIVelantoMonitor.exe",
                              kInstructionMonitorStart));
    EXPECT_TRUE(serviceStarted(3));
    EXPECT_TRUE(logged("Receive COPYDATA message: VelantoInstruction_MonitorStart"));
}

TEST_F(MonitorProcess, LockedDesktopPausesTheKeeperUntilUnlocked) {
    installStandIn(kServiceProgram);
    startMonitor();
    ASSERT_TRUE(serviceStarted(1));
    // What the session watcher sends both programs when the screen locks: the service ends.
    ASSERT_TRUE(sendCode("KestovaQvCAPIMonitor", platform::kChannelSessionChange, 7));
    sendCode("KestovaQvCAPIVelanto.exe", platform::kChannelSessionChange, 7); // ends before it answers
    EXPECT_TRUE(waitFor([] { return logged("Detect user switch out event, into sleep mode"); }, 5000));
    pause(1500);
    EXPECT_EQ(countProcesses(kServiceProgram), 0);
    ASSERT_TRUE(sendCode("KestovaQvCAPIMonitor", platform::kChannelSessionChange, 8));
    EXPECT_TRUE(serviceStarted(2));
}

TEST_F(MonitorProcess, OneMonitorPerUserAndQuitEndsTheFamily) {
    installStandIn(kServiceProgram);
    startMonitor();
    ASSERT_TRUE(serviceStarted(1));
    EXPECT_TRUE(waitFor([] { return logged("getMutexLock: Success"); }, 5000)); // its watchdog
    EXPECT_EQ(run(programFolder(), "", kMonitorProgram), 0);
    EXPECT_EQ(countProcesses(kMonitorProgram), 1);

    // Quit (here by the instruction a stopping worker sends first) ends the service and the
    // watchdog too, without a reset.
    ASSERT_TRUE(sendIPCMsgWin("VelantoWorker", "KestovaQvCAPIVelantoMonitor.exe", kInstructionSuicide));
    EXPECT_TRUE(waitFor([] { return countProcesses(kMonitorProgram) == 0; }, 8000));
    EXPECT_TRUE(waitFor([] { return countProcesses(kServiceProgram) == 0 &&
                                    countProcesses(kWorkerProgram) == 0; }, 5000));
    EXPECT_FALSE(logged("Monitor is NOT alive"));
}

TEST_F(MonitorProcess, KeySequenceInTheAboutBoxTogglesDebugMode) {
    installStandIn(kServiceProgram);
    startMonitor();
    const std::string ini = tmpDir() + "/KestovaQvCAPIVelanto.ini";
    // With the box closed the keys do nothing.
    EXPECT_EQ(xdotool("type --delay 300 qvcapilogs"), 0);
    pause(500);
    EXPECT_FALSE(exists(ini));

    // A double click on the icon, as a second monitor passes it on: the about box opens.
    ASSERT_TRUE(sendCode("KestovaQvCAPIVelantoMonitor.exe", platform::kChannelTrayCallback, 0x203));
    ASSERT_TRUE(waitFor(aboutBoxShown, 5000));
    pause(500); // the watcher looks for the open box every 200 ms
    EXPECT_EQ(xdotool("type --delay 300 qvcapXilogs"), 0); // a wrong key: no match
    pause(500);
    EXPECT_FALSE(exists(ini));
    EXPECT_EQ(xdotool("type --delay 300 qvcapilogs"), 0);
    EXPECT_TRUE(waitFor([&] { return exists(ini); }, 3000));
    EXPECT_TRUE(fs::is_directory(homeDir() + "/Desktop/VelantoLog"));
    EXPECT_TRUE(waitFor([] { return !aboutBoxShown(); }, 3000));
    EXPECT_NE(readFile(ini).find("Log File=" + homeDir() + "/Desktop/VelantoLog/KestovaQvCAPIVelanto.txt"),
              std::string::npos);

    // The arrows sequence turns it off again: the file goes, the folder stays.
    ASSERT_TRUE(sendCode("KestovaQvCAPIVelantoMonitor.exe", platform::kChannelTrayCallback, 0x203));
    ASSERT_TRUE(waitFor(aboutBoxShown, 5000));
    pause(500); // the watcher looks for the open box every 200 ms
    EXPECT_EQ(xdotool("key --delay 300 Up Up Down Down Left Right"), 0);
    EXPECT_TRUE(waitFor([&] { return !exists(ini); }, 3000));
    EXPECT_TRUE(fs::is_directory(homeDir() + "/Desktop/VelantoLog"));
}

TEST_F(MonitorProcess, HeldPrintScreenSavesOnePicture) {
    installStandIn(kServiceProgram);
    writeSettings("isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n");
    startMonitor();
    EXPECT_EQ(xdotool("keydown Print sleep 2 keyup Print"), 0);
    pause(500);
    const std::vector<std::string> pictures = listDir(homeDir() + "/Desktop");
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].rfind("KestovaQvCAPIVelanto Screenshots ", 0), 0u) << pictures[0];
    EXPECT_EQ(readFile(homeDir() + "/Desktop/" + pictures[0]).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(MonitorProcess, GrantsWindowRevokesWhatThePersonPresses) {
    // Two sites the user allowed always, as the component keeps them.
    unsetenv("XDG_DATA_HOME");
    const std::string grants = homeDir() + "/.local/share/KestovaSigningComponent/grants";
    fs::remove_all(homeDir() + "/.local/share/KestovaSigningComponent");
    makeDirs(grants);
    fs::permissions(homeDir() + "/.local/share/KestovaSigningComponent", fs::perms::owner_all);
    fs::permissions(grants, fs::perms::owner_all);
    writeFile(grants + "/always", "https://shop.example:443\nhttps://bank.example:443\n");
    fs::permissions(grants + "/always", fs::perms::owner_read | fs::perms::owner_write);
    installStandIn(kServiceProgram);
    startMonitor();

    const std::string item = "Sites allowed to use your certificates…";
    const std::string title = "Sites allowed to use your certificates";
    ASSERT_TRUE(waitFor([&] { return clickMenuItem(item); }, 5000));
    ASSERT_TRUE(waitFor([&] { return windowsTitled(title).size() == 1; }, 5000));
    // Opened again: the open one comes to the front, no second one.
    ASSERT_TRUE(clickMenuItem(item));
    pause(500);
    const std::vector<platform::WindowHandle> windows = windowsTitled(title);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(logged("Click ShowGrants", 2));

    // The sites are listed by name (bank, then shop) and the focus starts on Close: back past
    // "Revoke all" is shop's Revoke.
    const std::string window = std::to_string(windows[0]);
    EXPECT_EQ(xdotool("windowfocus --sync " + window + " key --delay 200 shift+Tab shift+Tab space"), 0);
    EXPECT_TRUE(waitFor([&] { return readFile(grants + "/always") == "https://bank.example:443\n"; }, 5000))
        << readFile(grants + "/always");
    // Shown anew, the focus on Close again: "Revoke all" takes the other.
    pause(500);
    EXPECT_EQ(xdotool("windowfocus --sync " + window + " key --delay 200 shift+Tab space"), 0);
    EXPECT_TRUE(waitFor([&] { return readFile(grants + "/always").empty(); }, 5000))
        << readFile(grants + "/always");
    EXPECT_TRUE(waitFor([] { return logged("Revoked grants: 1", 2); }, 3000));
    // Escape closes it.
    pause(500);
    EXPECT_EQ(xdotool("windowfocus --sync " + window + " key Escape"), 0);
    EXPECT_TRUE(waitFor([&] { return windowsTitled(title).empty(); }, 3000));
}
