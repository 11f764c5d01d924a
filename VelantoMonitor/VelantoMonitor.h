// KestovaQvCAPIVelantoMonitor: keeps the signing service running and carries the user
// interface (tray icon, menu, about box, debug mode, screenshots). This is its toolkit-free
// part; VelantoMonitor/ui/ draws it.
#pragma once

#include "VelantoMonitor/Util.h"

#include <string>
#include <vector>

// Command numbers of the tray menu.
constexpr int kCommandQuit = 40003;
constexpr int kCommandQuitOther = 40002;
constexpr int kCommandStop = 61001;
constexpr int kCommandStart = 61002;
constexpr int kCommandRestart = 61003;
constexpr int kCommandAbout = 61004;
constexpr int kCommandStartDebug = 61005;
constexpr int kCommandStopDebug = 61006;
constexpr int kCommandLanguage1 = 61007;
constexpr int kCommandLanguage2 = 61008;
constexpr int kCommandLanguage8 = 61010;
constexpr int kCommandSystemHint = 61011;
constexpr int kCommandScreenshots = 61012;
constexpr int kCommandLanguage4 = 61013;
constexpr int kCommandStartDebugOther = 61014;
constexpr int kCommandStopDebugOther = 61015;
constexpr int kCommandUpdater = 61017;
constexpr int kCommandAutoUpdate = 61018;
constexpr int kCommandGrants = 61019;

// The tray icon's call-back code of a double click (a mouse message).
constexpr int kTrayDoubleClick = 0x203;

// Icon images.
constexpr int kImageProgram = 101;
constexpr int kImageRunning = 104;
constexpr int kImageStopped = 105;

struct MenuEntry {
    enum Kind { Item, Check, Separator, Submenu };
    Kind kind = Item;
    int command = 0;
    std::string label;
    bool checked = false;
    std::vector<MenuEntry> children;
};

// What the menu shows depends on.
struct MonitorView {
    bool serviceRunning = false;
    int languageId = kLanguageTradChinese;
    bool silentmode = false;
    bool debugMode = false;
    bool isScreenShot = false;
};
std::vector<MenuEntry> buildContextMenu(const MonitorView& view, const DisplayTexts& texts);

// The monitor's current state and its menu.
MonitorView monitorView();
std::vector<MenuEntry> monitorMenu();
// Runs a tray menu command; false for a number that is none.
bool runMonitorCommand(int command);
// The tray icon's call-back: a double-click opens the about box.
void onTrayCallback(int code);

int monitorMain(int argc, char** argv);

// The keeper's handlers.
void startKeeping();
void stopService();
void restartService();
void quitMonitor();

void showAboutBox();
// The window of the sites allowed always, with the grants file read anew; one at a time.
void showGrantsWindow();
// The window's buttons: revokes the origin, or every one for "all"; what the window shows then.
GrantsView revokeFromGrantsWindow(const std::string& origin);
void toggleDebugMode();
void startDebugMode();
void stopDebugMode();
void takeScreenshot();
