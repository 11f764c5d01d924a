/*
 * Runs the per-user monitor of the signing service. A detached keeper thread relaunches the
 * service and reports its state in the tray. Menu commands, tray call-backs and channel
 * instructions steer it only through shared atomics and kills. monitorMain takes a per-user mutex,
 * opens the tray, loads the language texts and settings, and launches the helper commands. It then
 * starts the screenshot and keeper threads, and finally either forwards a double click to a
 * monitor already serving the channel or runs the tray loop. Texts are swapped under textsMutex
 * and handed out as copies.
 */
#include "VelantoMonitor/VelantoMonitor.h"

#include "VelantoMonitor/VelantoCheatCode.h"
#include "VelantoMonitor/ui/Tray.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Message.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The keeper's message receiver listens under this name, separate from kMonitorChannel, which the
// tray channel and the single-instance mutex use.
const char kKeeperChannel[] = "KestovaQvCAPIMonitor";
// Settings file name, joined to the user's private folder in monitorMain; if that folder is not
// found, configPath stays empty and nothing is read or saved.
const char kConfigName[] = "KestovaQvCAPIVelantoConfig";

// Shared between the tray thread, the keeper and the receivers; each is one word.
std::atomic<int> KeeperState{1};
// While false, the keeper holds before starting a new round of launch attempts.
std::atomic<bool> keeperEnabled{true};
// Set by restartService: it silences the stopped balloon, and the next start consumes it to show
// the restarted text instead of the started one.
std::atomic<bool> restartPending{false};
// Set just before the keeper launches the command, not when the service is confirmed up.
std::atomic<bool> serviceRunning{false};
std::atomic<int> LanguageId{kLanguageTradChinese};
std::atomic<bool> isScreenShot{false};
std::atomic<bool> silentmode{false};
std::atomic<bool> autocheckupdate{true};
// Starts true when the log ini file exists at start-up, so debug mode carries over to the next run
// of the monitor.
std::atomic<bool> debugMode{false};
std::atomic<bool> aboutBoxClosed{true}; // the about box's guard flag
unsigned char keeperSleeping = 0;       // the keeper's sleepModeFlag

// Guards only texts; the atomics above are read without it.
std::mutex textsMutex;
DisplayTexts texts;
std::string logTag;
std::string copyPath;
std::string configPath;
std::string logIniPath;
std::string logIniText;
// collectInstalledComponents fills this only while it is empty, so showAboutBox clears it first to
// rebuild the list.
std::string installedText;
// Opened or created once in openDebugEvent; while null, debug-mode changes send no pulse.
platform::NamedEvent* debugEvent = nullptr;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A copy of the current language's texts, for work done outside the lock.
DisplayTexts currentTexts() {
    std::lock_guard<std::mutex> guard(textsMutex);
    return texts;
}

std::string text(DisplayText which) {
    std::lock_guard<std::mutex> guard(textsMutex);
    return texts[which];
}

void loadTexts() {
    // Loaded before taking the lock, so readers wait only for the copy-assignment.
    DisplayTexts loaded = loadDisplayTexts(LanguageId.load());
    std::lock_guard<std::mutex> guard(textsMutex);
    texts = loaded;
}

void showBalloon(const std::string& message) {
    // At most the first 255 bytes of the message reach the balloon.
    trayBalloon(message.substr(0, 255));
}

MonitorSettings currentSettings() {
    MonitorSettings settings;
    settings.isScreenShot = isScreenShot.load();
    settings.silentmode = silentmode.load();
    settings.autocheckupdate = autocheckupdate.load();
    return settings;
}

void saveMonitorConfig() {
    // An empty configPath counts as a failed write and only logs a warning.
    if (configPath.empty() || !platform::writeTextFile(configPath, buildConfigText(currentSettings()), false))
        logWarning("Save monitor config: ", "Fail");
}

// ---- Keeper ------------------------------------------------------------------------------

void killService() {
    killProcess(kMonitorChannel, kServiceChannel);
}

void notifyServiceRunning() {
    // Marked running and announced before the keeper launches the command, so the tray shows
    // running while the service is still being started.
    serviceRunning.store(true);
    traySetImage(kImageRunning);
    trayMenuChanged();
    if (silentmode.load()) return;
    // exchange reads and clears the flag in one step, so only the first start after a restart says
    // restarted; in silent mode the function returns before this line and the flag stays set.
    const bool restarted = restartPending.exchange(false);
    showBalloon(std::string(kVelantoName) + " " + text(restarted ? kTextRestarted : kTextStarted));
}

void notifyServiceStopped() {
    serviceRunning.store(false);
    traySetImage(kImageStopped);
    trayMenuChanged();
    // During a restart the stop is expected, so no stopped balloon is shown.
    if (silentmode.load() || restartPending.load()) return;
    showBalloon(std::string(kVelantoName) + " " + text(kTextStopped));
}

// Dead tray icons vanish with their owner's bus name here: nothing to sweep.
void cleanTrayArea() {}

void keeperThread() {
    // The keeper begins by killing the service, so its first launch starts from a stopped service.
    killService();
    // keeperSleeping is read through the target of sleepModeFlag; the flag is pointed here before
    // the receiver on kKeeperChannel starts.
    sleepModeFlag = &keeperSleeping;
    startMessageReceiver(kKeeperChannel);
    for (;;) {
        // Sleep mode polls once a second until the flag clears, then pauses briefly and sweeps the
        // tray before relaunching.
        if (keeperSleeping) {
            while (keeperSleeping)
                sleepMs(1000);
            sleepMs(100);
            cleanTrayArea();
        }
        // State 2, set by stopService, holds the keeper here until startKeeping sets 1; state 3
        // passes straight through.
        while (KeeperState.load() == 2)
            sleepMs(100);
        while (!keeperEnabled.load())
            sleepMs(100);
        // Up to eight launches per round; each ends when the blocking command returns. Attempts 0
        // to 7 are passed on the command line.
        for (int attempt = 0; attempt < 8; ++attempt) {
            logNormal("Start Velanto main program", nullptr);
            notifyServiceRunning();
            char command[64];
            // For attempt 3 the command is the kServiceChannel text, a space and 3; snprintf cuts
            // anything past 63 characters.
            std::snprintf(command, sizeof(command), "%s %d", kServiceChannel, attempt);
            // The wide copy is released with std::free once the blocking run has returned.
            wchar_t* wide = narrowToWide(command);
            hideWaitCommand(wide, false);
            std::free(wide);
            sleepMs(100);
            notifyServiceStopped();
            sleepMs(500);
            // Any state other than 1 ends the round. After a stop (2) the outer loop waits; after
            // a restart (3) a fresh round starts at attempt 0. Because restartService leaves 3 in
            // place, every later exit also starts a fresh round.
            if (KeeperState.load() != 1) break;
            if (keeperSleeping) {
                logNormal("[Keeper] ", "Detect user switch out event, into sleep mode");
                break;
            }
            // An eighth exit in one round, with state 1 and no sleep, returns from the thread, so
            // nothing relaunches the service; the tray stays up.
            if (attempt == 7) {
                logNormal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
                return;
            }
        }
    }
}

// ---- Debug mode --------------------------------------------------------------------------

bool openDebugEvent() {
    // A second call returns false and leaves the open event untouched.
    if (debugEvent) return false;
    debugEvent = platform::openNamedEvent(kDebugModeEvent);
    // An existing event is opened first, and one is created only when none is found.
    if (!debugEvent) debugEvent = platform::createNamedEvent(kDebugModeEvent);
    return debugEvent != nullptr;
}

void pulseDebugEvent() {
    // The pulse is sent by name; the handle only decides whether a pulse is sent at all.
    if (debugEvent) platform::pulseNamedEvent(kDebugModeEvent);
}

std::string desktopFolder() {
    char* desktop = getDesktopPath();
    // A null desktop path gives an empty folder, so paths built from it begin with the separator.
    const std::string folder = desktop ? desktop : "";
    std::free(desktop);
    return folder;
}

// ---- Key sequences and screenshots -------------------------------------------------------

void keySequenceThread() {
    // Each entryCount equals its array's length, so the 0 entry ends each copy; recordKeyPress
    // skips any registration that returned null.
    KeySequence* sequences[] = {registerKeySequence(kDebugSequenceWord, 13, toggleDebugMode),
                                registerKeySequence(kDebugSequenceArrows, 7, toggleDebugMode),
                                registerKeySequence(kDebugSequenceName, 11, toggleDebugMode)};
    RecentKeys recent;
    for (;;) {
        // Idle while the about box is closed; showAboutBox starts this thread, so it watches only
        // while a box is open.
        while (aboutBoxClosed.load())
            sleepMs(200);
        // The keyboard is read once a pass, so a short press is not missed while 254 codes
        // are asked one by one.
        for (int code : platform::virtualKeysDown()) {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "%X", code);
            logNormal("User pressed: ", hex);
            // Waits for the key's release so a held key counts as one press; the other keys in the
            // list are handled after it is up.
            while (platform::isVirtualKeyDown(code))
                sleepMs(50);
            // All three sequences call toggleDebugMode, so any of them flips debug mode, which
            // also closes the about box.
            recordKeyPress(recent, static_cast<std::uint32_t>(code), sequences, 3);
        }
        sleepMs(50);
    }
}

void startKeySequenceWatcher() {
    // call_once makes every later about box reuse the single watcher thread.
    static std::once_flag started;
    std::call_once(started, [] { std::thread(keySequenceThread).detach(); });
}

void screenshotKeyThread() {
    for (;;) {
        sleepMs(10);
        // The screenshot setting is read from the settings file or toggled from the debug-mode
        // menu.
        if (!isScreenShot.load()) continue;
        // Either of the two key codes triggers a capture; waiting below until both are up gives
        // one screenshot per press.
        if (!platform::isVirtualKeyDown(0x2A) && !platform::isVirtualKeyDown(0x2C)) continue;
        takeScreenshot();
        while (platform::isVirtualKeyDown(0x2A) || platform::isVirtualKeyDown(0x2C))
            sleepMs(10);
    }
}

// ---- Menu commands -----------------------------------------------------------------------

void switchLanguage(int languageId) {
    // The id is stored before loadTexts so the reload picks up the new language, and the balloon
    // uses the new texts.
    LanguageId.store(languageId);
    loadTexts();
    trayMenuChanged();
    showBalloon(text(kTextSwitchTo) + text(languageNameText(languageId)));
}

void toggleSetting(std::atomic<bool>& setting) {
    setting.store(!setting.load());
    // All three settings are saved, then the menu is rebuilt so its check mark follows.
    saveMonitorConfig();
    trayMenuChanged();
}

void startUpdater() {
    const std::string path =
        takeNarrow(getExeDirectory()) + platform::pathSeparator() + "VelantoUpgrader.exe";
    logNormal("Check Velanto: ", path.c_str());
    const bool started = platform::startProcess("\"" + path + "\" -checkupdate", false, false, nullptr);
    // Logs 0 on success and 2 on any failure; no other code is reported.
    logNormalInt("ShellExecute error:", started ? 0 : 2);
    sleepMs(1000);
}

// One row of the command table: either of two numbers selects the action, and rows with a single
// number fill the second with 0.
struct Command {
    int numbers[2];
    const char* logLine; // null: the command logs nothing
    void (*action)();
};

// runMonitorCommand searches this table from the top; rows without a log line run without logging.
const Command kCommands[] = {
    {{kCommandQuitOther, kCommandQuit}, "Click MonitorFinal", quitMonitor},
    {{kCommandStop, 0}, "Click Velanto Stop", stopService},
    {{kCommandStart, 0}, "Click Velanto Start", startKeeping},
    {{kCommandRestart, 0}, "Click Velanto Restart", restartService},
    {{kCommandAbout, 0}, "Click ShowMonitorAbout", showAboutBox},
    {{kCommandGrants, 0}, "Click ShowGrants", showGrantsWindow},
    {{kCommandStartDebug, kCommandStartDebugOther}, "Click startDebugMode", startDebugMode},
    {{kCommandStopDebug, kCommandStopDebugOther}, "Click stopDebugMode", stopDebugMode},
    {{kCommandLanguage1, 0}, nullptr, [] { switchLanguage(kLanguageTradChinese); }},
    {{kCommandLanguage2, 0}, nullptr, [] { switchLanguage(kLanguageEnglish); }},
    {{kCommandLanguage8, 0}, nullptr, [] { switchLanguage(kLanguageSimpChinese); }},
    {{kCommandLanguage4, 0}, nullptr, [] { switchLanguage(kLanguageJapanese); }},
    {{kCommandSystemHint, 0}, nullptr, [] { toggleSetting(silentmode); }},
    {{kCommandScreenshots, 0}, "Click ScreenCutter", [] { toggleSetting(isScreenShot); }},
    {{kCommandUpdater, 0}, nullptr, startUpdater},
    {{kCommandAutoUpdate, 0}, nullptr, [] { toggleSetting(autocheckupdate); }},
};

// ---- The tray window's channel ----------------------------------------------------------

void actOnInstruction(const std::string& payload) {
    // The parsed message is owned here and passed to freeMessage on every path, including a failed
    // verification, where it may be null.
    VelantoMessage* message = parseMessage(payload.c_str());
    if (!message || !verifyMessage(message)) {
        logWarning("Verify VelantoMessage fail", nullptr);
        freeMessage(message);
        return;
    }
    const std::string instruction = message->Instruction;
    logNormal("Receive COPYDATA message: ", instruction.c_str());
    // Monitor-start and start both resume keeping; unknown instructions are only logged.
    if (instruction == kInstructionMonitorStart || instruction == kInstructionStart) {
        startKeeping();
    } else if (instruction == kInstructionStop) {
        stopService();
    } else if (instruction == kInstructionRestart) {
        restartService();
    } else if (instruction == kInstructionSuicide) {
        quitMonitor();
    } else {
        logNormal("Receive unknow instruction: ", instruction.c_str());
        logNormal("Receive unknow message: ", message->Message);
    }
    freeMessage(message);
}

void trayChannelThread(platform::ChannelServer* channel) {
    platform::serveChannel(channel, [](const platform::ChannelFrame& frame) {
        if (frame.kind == platform::kChannelMessage) {
            // Converting through c_str cuts the payload at its first NUL byte.
            actOnInstruction(std::string(frame.bytes.c_str()));
        } else if (frame.kind == platform::kChannelTrayCallback && frame.bytes.size() == sizeof(int)) {
            int code = 0;
            // The int is copied out rather than cast, because the string's bytes need not be
            // aligned for an int.
            std::memcpy(&code, frame.bytes.data(), sizeof(code));
            onTrayCallback(code);
        }
    });
    // Runs once serveChannel returns; this thread owns the channel and closes it.
    platform::closeChannel(channel);
}

// ---- Start-up ----------------------------------------------------------------------------

void detectLanguage() {
    LanguageId.store(languageForLocale(platform::userLocaleName()));
}

void readMonitorConfig() {
    // Starts from the current values, so a setting the file lacks keeps its default and
    // readConfigText overrides only what the file names.
    MonitorSettings settings = currentSettings();
    std::string content;
    const bool read = !configPath.empty() && platform::readSettingsFile(configPath, content) &&
                      !content.empty();
    // A missing, unreadable or empty file counts as missing, as does one lacking any of the three
    // lines; in each case the file is rewritten from the merged values.
    const bool missing = !read || readConfigText(content, settings);
    isScreenShot.store(settings.isScreenShot);
    silentmode.store(settings.silentmode);
    autocheckupdate.store(settings.autocheckupdate);
    if (missing) saveMonitorConfig();
}

} // namespace

std::vector<MenuEntry> buildContextMenu(const MonitorView& view, const DisplayTexts& t) {
    std::vector<MenuEntry> menu;
    auto item = [](int command, const std::string& label) {
        MenuEntry entry;
        entry.command = command;
        entry.label = label;
        return entry;
    };
    auto check = [&](int command, const std::string& label, bool checked) {
        MenuEntry entry = item(command, label);
        entry.kind = MenuEntry::Check;
        entry.checked = checked;
        return entry;
    };
    MenuEntry separator;
    separator.kind = MenuEntry::Separator;
    if (view.serviceRunning) {
        menu.push_back(item(kCommandStop, t[kTextMenuStop]));
        menu.push_back(item(kCommandRestart, t[kTextMenuRestart]));
    } else {
        menu.push_back(item(kCommandStart, t[kTextMenuStart]));
    }
    MenuEntry languages = item(0, t[kTextMenuLanguage]);
    languages.kind = MenuEntry::Submenu;
    // The submenu lists the languages as 1, 2, 4, 8, while kCommands lists 8 before 4; only the
    // command numbers link the two.
    const std::pair<int, int> choices[] = {{kLanguageTradChinese, kCommandLanguage1},
                                           {kLanguageEnglish, kCommandLanguage2},
                                           {kLanguageJapanese, kCommandLanguage4},
                                           {kLanguageSimpChinese, kCommandLanguage8}};
    for (const auto& [language, command] : choices)
        languages.children.push_back(
            check(command, t[languageNameText(language)], view.languageId == language));
    menu.push_back(languages);
    // Checked means hints are shown, which is the inverse of silentmode.
    menu.push_back(check(kCommandSystemHint, t[kTextSystemHint], !view.silentmode));
    menu.push_back(item(kCommandGrants, t[kTextMenuGrants]));
    menu.push_back(item(kCommandAbout, t[kTextAbout]));
    if (view.debugMode) {
        menu.push_back(separator);
        menu.push_back(check(kCommandScreenshots, t[kTextScreenshots], view.isScreenShot));
        // The menu issues the Other number; runMonitorCommand maps it to stopDebugMode, as it does
        // kCommandStopDebug.
        menu.push_back(item(kCommandStopDebugOther, t[kTextDebugOff]));
    }
    menu.push_back(separator);
    menu.push_back(item(kCommandQuit, t[kTextQuit]));
    return menu;
}

MonitorView monitorView() {
    MonitorView view;
    view.serviceRunning = serviceRunning.load();
    view.languageId = LanguageId.load();
    view.silentmode = silentmode.load();
    view.debugMode = debugMode.load();
    view.isScreenShot = isScreenShot.load();
    return view;
}

std::vector<MenuEntry> monitorMenu() {
    // The lock is held while building so the whole menu uses one language; monitorView reads only
    // atomics and takes no lock.
    std::lock_guard<std::mutex> guard(textsMutex);
    return buildContextMenu(monitorView(), texts);
}

bool runMonitorCommand(int command) {
    for (const auto& entry : kCommands) {
        // The first row that names the number wins.
        if (entry.numbers[0] != command && entry.numbers[1] != command) continue;
        if (entry.logLine) logNormal(entry.logLine, nullptr);
        entry.action();
        return true;
    }
    return false;
}

void onTrayCallback(int code) {
    // Handed to trayPost instead of run on the calling thread, since showAboutBox blocks until the
    // box closes.
    if (code == kTrayDoubleClick) trayPost(showAboutBox);
}

void startKeeping() {
    // Only sets the state; a keeper waiting in its state-2 loop launches after its next 100 ms
    // poll.
    KeeperState.store(1);
}

void stopService() {
    // State 2 is set before the kill, so when the service dies the keeper ends its round and waits
    // instead of relaunching.
    KeeperState.store(2);
    killService();
}

void restartService() {
    // restartPending is set before the kill to keep the stop silent, and state 3 breaks the
    // current round so the next launch is attempt 0; keeperEnabled is back on before returning.
    restartPending.store(true);
    KeeperState.store(3);
    keeperEnabled.store(false);
    killService();
    keeperEnabled.store(true);
}

void quitMonitor() {
    // Keeping stops first so the keeper does not relaunch during shutdown; then the watchdog
    // channel is told to quit.
    stopService();
    sendInstruction(kWatchdogChannel, kInstructionSuicide);
    trayRemoveIcon();
    trayQuit();
}

void showAboutBox() {
    // exchange admits one caller at a time; a double click while the box is open returns at once.
    if (!aboutBoxClosed.exchange(false)) return;
    loadTexts();
    // Cleared because collectInstalledComponents fills only an empty string, so the list is
    // rebuilt on every opening.
    installedText.clear();
    copyPath = takeNarrow(getCopyPath(kVelantoName));
    collectInstalledComponents(copyPath, currentTexts(), installedText);
    const std::string message = composeAboutText(currentTexts(), debugMode.load(), installedText);
    // Started before the box blocks, so the key sequences can be typed while it is open.
    startKeySequenceWatcher();
    trayMessageBox(kAboutCaption, message);
    aboutBoxClosed.store(true);
}

void showGrantsWindow() {
    // The grants file is read on the calling thread; the lambda captures a copy of the view for
    // the tray.
    const GrantsView view = readGrantsView(currentTexts());
    trayPost([view] { trayGrantsWindow(view); });
}

GrantsView revokeFromGrantsWindow(const std::string& origin) {
    return revokeAndReadGrantsView(currentTexts(), origin);
}

void toggleDebugMode() {
    if (debugMode.load())
        stopDebugMode();
    else
        startDebugMode();
}

void startDebugMode() {
    debugMode.store(true);
    // Closing the box by caption ends the wait in showAboutBox when the toggle was typed there.
    trayCloseMessageBox(kAboutCaption);
    // The presence of the ini file marks debug mode at the next start of monitorMain.
    if (!platform::writeTextFile(logIniPath, logIniText, false))
        logWarning("[Warning] ", "Write log ini file fail");
    const std::string folder = desktopFolder() + platform::pathSeparator() + "VelantoLog";
    logNormal("Try to create: ", folder.c_str());
    platform::makeDirectories(folder);
    stopLog();
    setLog(logTag.c_str());
    // The same pulse is sent for both on and off.
    pulseDebugEvent();
    trayMenuChanged();
    showBalloon(text(kTextDebugOn));
}

void stopDebugMode() {
    debugMode.store(false);
    trayCloseMessageBox(kAboutCaption);
    // Deleting the ini keeps debug mode off across restarts; logging is stopped and not restarted.
    platform::deleteFile(logIniPath);
    logNormal("Log state: ", "Disable");
    stopLog();
    pulseDebugEvent();
    trayMenuChanged();
    showBalloon(text(kTextDebugOff));
}

void takeScreenshot() {
    char* time = getTimeText();
    // The name is the desktop folder, the product name, the localized screenshots text, the time
    // text and .png; a null time gives an empty part.
    const std::string path = desktopFolder() + platform::pathSeparator() + kVelantoName + " " +
                             text(kTextScreenshots) + " " + (time ? time : "") + ".png";
    std::free(time);
    platform::saveScreenAsPng(path);
    std::string message = text(kTextScreenshotSaved);
    const std::size_t at = message.find("==FileName==");
    // 12 is the length of "==FileName=="; when the marker is absent, the text is shown unchanged.
    if (at != std::string::npos) message.replace(at, 12, path);
    sleepMs(1214);
    showBalloon(message);
}

int monitorMain(int argc, char** argv) {
    char* sessionId = genSessionId();
    // The tag is VelantoMonitor- followed by the session id, or the bare prefix when the id is
    // null.
    logTag = std::string("VelantoMonitor-") + (sessionId ? sessionId : "");
    std::free(sessionId);
    setLog(logTag.c_str());
    setMessageSenderName(kMonitorChannel);

    // Held until monitorMain returns; every exit path after this point unlocks it.
    UserMutex single = lockUserMutex(kMonitorChannel, 2000);
    if (!single) return 0; // another monitor of this user runs
    // Without a display nothing can be shown: ended before anything is started.
    std::string trayError;
    if (!trayOpen(&argc, &argv, trayError)) {
        logError("Monitor display: ", trayError.c_str());
        std::fprintf(stderr, "KestovaQvCAPIVelantoMonitor: %s\n", trayError.c_str());
        unlockUserMutex(single);
        return 1;
    }
    const std::uint32_t descriptor = getOsDescriptor();
    // A descriptor of 0 skips the environment log line; otherwise the kOs64Bit bit picks the word
    // size.
    if (descriptor != 0) {
        char* name = getOsName(descriptor);
        const std::string environment =
            std::string(name ? name : "") + " " + ((descriptor & kOs64Bit) ? "64 bit" : "32 bit");
        std::free(name);
        logNormal("Environment: ", environment.c_str());
    }
    // The language is set before loadTexts so the first texts are already in the user's language.
    detectLanguage();
    loadTexts();

    copyPath = takeNarrow(getCopyPath(kVelantoName));
    // The shared folder is created before the component scan and the private-folder lookup that
    // follow.
    platform::makeDirectory(copyPath);
    collectInstalledComponents(copyPath, currentTexts(), installedText);
    // The settings are the user's own: kept in the user's private part of the shared folder.
    std::string privateFolder;
    if (platform::userPrivateFolder(copyPath, privateFolder))
        configPath = privateFolder + platform::pathSeparator() + kConfigName;
    else
        logError("Monitor config folder: ", "Fail");
    // Read after configPath is set; with no path the defaults stay, and saving only warns.
    readMonitorConfig();

    // The 2 is only the number logged with the failure.
    if (!openDebugEvent()) logErrorInt("Monitor debugStatusUpdateEvent init failed. ", 2);
    // If the watchdog's mutex can be taken within 500 ms, no watchdog holds it, so the mutex is
    // released at once and a watchdog is launched.
    if (UserMutex watchdog = lockUserMutex(kWatchdogChannel, 500)) {
        unlockUserMutex(watchdog);
        hideNOWaitCommand(L"KestovaQvCAPIVelantoWorker.exe -watchdog");
    }
    // Browsers here keep per-user trust an installer cannot reach: the user's own import, at
    // every start (a repeated import keeps one copy).
    hideNOWaitCommand(L"KestovaQvCAPIVelantoWorker.exe -importRootCACert");

    const std::string temp = takeNarrow(getUserTempPath());
    platform::makeDirectories(temp);
    // The temp path is joined without a separator, so the text from getUserTempPath must end in
    // one for the ini to land inside that folder.
    logIniPath = temp + kVelantoName + ".ini";
    // The ini sends the log to the desktop VelantoLog folder that startDebugMode creates, at level
    // 5.
    logIniText = std::string("[") + kVelantoName + "]\nLog File=" + desktopFolder() +
                 platform::pathSeparator() + "VelantoLog" + platform::pathSeparator() +
                 kVelantoName + ".txt\nLog Level=5";
    // Debug mode at start is on only when the ini path is a plain file.
    debugMode.store(platform::fileKind(logIniPath) == platform::FileKind::File);

    std::thread(screenshotKeyThread).detach();
    std::thread(keeperThread).detach();
    finalFunction = quitMonitor;
    startFunction = startKeeping;
    stopFunction = stopService;
    restartFunction = restartService;

    platform::ChannelOpen outcome;
    platform::ChannelServer* channel = platform::openChannel(kMonitorChannel, outcome);
    if (outcome == platform::ChannelOpen::AlreadyServed) {
        // A monitor runs already: it shows its about box instead.
        const int code = kTrayDoubleClick;
        // The double-click code goes as the raw bytes of one int, the only size trayChannelThread
        // accepts.
        platform::sendChannelFrame(kMonitorChannel, platform::kChannelTrayCallback,
                                   std::string(reinterpret_cast<const char*>(&code), sizeof(code)));
    } else if (trayAddIcon(kVelantoName, kImageProgram)) {
        // The channel thread starts only once the icon exists; with a null channel no instructions
        // or call-backs arrive.
        if (channel) std::thread(trayChannelThread, channel).detach();
        // Runs the tray loop on this thread; monitorMain continues only after it returns.
        trayRun();
    } else {
        logError("Add icon: ", "fail");
    }
    // Reached on every path once the tray is open, including forwarding and a failed icon, where
    // no icon was added.
    unlockUserMutex(single);
    trayRemoveIcon();
    return 0;
}
