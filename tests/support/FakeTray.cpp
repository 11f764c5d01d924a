// The monitor's desktop side for in-process tests: it records what the logic asked for.
#include "FakeTray.h"

#include "VelantoMonitor/ui/Tray.h"

namespace testsupport {
// One record lives for the whole process and is shared by every test. Nothing here resets it, so
// entries pile up across tests in call order.
FakeTrayRecord& fakeTray() {
    static FakeTrayRecord record;
    return record;
}
} // namespace testsupport

using testsupport::fakeTray;

bool trayOpen(int*, char***, std::string&) {
    return true;
}
// The first image and each later change land in the same list, so images reads as the icon's
// history.
bool trayAddIcon(const std::string&, int image) {
    fakeTray().images.push_back(image);
    return true;
}
void traySetImage(int image) {
    fakeTray().images.push_back(image);
}
void trayRemoveIcon() {}
void trayBalloon(const std::string& text) {
    fakeTray().balloons.push_back(text);
}
void trayMenuChanged() {
    ++fakeTray().menuChanges;
}
// Runs the work at once on the caller's thread, so its effects are visible as soon as trayPost
// returns.
void trayPost(std::function<void()> work) {
    work();
}
void trayMessageBox(const std::string& caption, const std::string& text) {
    fakeTray().boxes.push_back(caption + "\n" + text);
}
void trayCloseMessageBox(const std::string&) {}
void trayGrantsWindow(const GrantsView& view) {
    fakeTray().grantsWindows.push_back(view);
}
void trayRun() {}
void trayQuit() {}
