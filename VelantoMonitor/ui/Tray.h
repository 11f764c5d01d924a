// The monitor's desktop: one tray icon with its menu, balloons and the about box. The logic
// calls these from any of its threads; the toolkit layer does the work on its own thread.
#pragma once

#include "VelantoMonitor/Util.h"

#include <functional>
#include <string>

// Starts the toolkit; false (reason in error) when there is no display to show anything on.
bool trayOpen(int* argc, char*** argv, std::string& error);
// Adds the icon with its tip and image (101, 104 or 105); false when it cannot be shown.
bool trayAddIcon(const std::string& tip, int image);
void traySetImage(int image);
void trayRemoveIcon();
// A notification; logged and dropped when no notification service runs.
void trayBalloon(const std::string& text);
// The menu's state or texts changed: it is built again from the monitor's menu model.
void trayMenuChanged();
// Queues the work for the toolkit's thread.
void trayPost(std::function<void()> work);
// A modal box with the caption, the text, the program's icon and an OK button; returns when it
// is closed. On the toolkit's thread only.
void trayMessageBox(const std::string& caption, const std::string& text);
// Closes the open box of that caption, if there is one.
void trayCloseMessageBox(const std::string& caption);
// The window of the sites allowed always, beside the menu (not modal): opened with the view, or,
// when it is open, shown anew with it and brought to the front. Its buttons call
// revokeFromGrantsWindow. On the toolkit's thread only.
void trayGrantsWindow(const GrantsView& view);
// Runs the toolkit's loop until trayQuit.
void trayRun();
void trayQuit();
