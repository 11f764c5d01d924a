// The monitor's desktop side with GTK 3: an AppIndicator (StatusNotifierItem, or an XEmbed
// status icon where only such a tray exists), its menu built from the monitor's menu model,
// libnotify balloons and a message box for the about text.
#include "VelantoMonitor/ui/Tray.h"

#include "VelantoMonitor/VelantoMonitor.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <csignal>
#include <fstream>

namespace {

AppIndicator* indicator = nullptr;
GtkWidget* openBox = nullptr; // the message box on screen, if any
std::string programFolder;

std::string imagePath(int image) {
    return programFolder + "/KestovaQvCAPIVelanto-" + std::to_string(image) + ".png";
}

gboolean runPosted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    delete work;
    return G_SOURCE_REMOVE;
}

void onActivate(GtkMenuItem*, gpointer command) {
    runMonitorCommand(GPOINTER_TO_INT(command));
}

// The menu of the model; the About item, when there is one, goes to about.
GtkWidget* buildMenu(const std::vector<MenuEntry>& entries, GtkWidget** about) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
        case MenuEntry::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case MenuEntry::Submenu:
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), buildMenu(entry.children, about));
            break;
        case MenuEntry::Check:
            item = gtk_check_menu_item_new_with_label(entry.label.c_str());
            // The state first, so setting it is not taken for a click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            break;
        case MenuEntry::Item:
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            break;
        }
        if (entry.command != 0)
            g_signal_connect(item, "activate", G_CALLBACK(onActivate), GINT_TO_POINTER(entry.command));
        if (entry.command == kCommandAbout) *about = item;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void rebuildMenu() {
    if (!indicator) return;
    GtkWidget* about = nullptr;
    GtkWidget* menu = buildMenu(monitorMenu(), &about);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Where the tray host offers it, a middle click (the indicator's secondary action) opens
    // the about box, as a double click on the Windows icon does.
    if (about) app_indicator_set_secondary_activate_target(indicator, about);
}

// Whether anything can show the icon: a StatusNotifierItem host on the session bus, or an
// XEmbed tray on the screen.
bool trayHostPresent() {
    bool present = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            present = owned;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!present && display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = gdk_x11_display_get_xdisplay(display);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
        present = XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
    }
    return present;
}

// Without a tray the icon cannot show: the user is told once per login how to get one.
void adviseWhenNoTray() {
    if (trayHostPresent()) return;
    const std::string marker = std::string(g_get_user_runtime_dir()) + "/velanto/tray-advice-given";
    if (g_file_test(marker.c_str(), G_FILE_TEST_EXISTS)) return;
    std::ofstream(marker) << "1\n";
    logWarning("Tray host: ", "none; advice shown");
    trayBalloon("KestovaQvCAPIVelanto runs, but this desktop shows no tray icons. On GNOME, "
                "install and enable the AppIndicator extension (gnome-shell-extension-appindicator),"
                " then log in again; the icon's menu starts, stops and quits the service.");
}

// The indicator registers itself again when a tray host comes back (a restarted shell).
void onConnectionChanged(AppIndicator*, gboolean connected, gpointer) {
    if (connected)
        logNormal("Add icon: ", "success");
    else
        logWarning("Add icon: ", "fail");
}

gboolean onSignal(gpointer) {
    logNormal("Monitor signal: ", "Quit");
    quitMonitor();
    return G_SOURCE_CONTINUE;
}

} // namespace

bool trayOpen(int* argc, char*** argv, std::string& error) {
    if (!gtk_init_check(argc, argv)) {
        error = "no display to show the tray icon on (DISPLAY is not set or cannot be opened)";
        return false;
    }
    notify_init("KestovaQvCAPIVelantoMonitor");
    std::string self;
    if (platform::programPath(self)) programFolder = self.substr(0, self.rfind('/'));
    // Ctrl-C and a plain kill take the Quit path, so the service and the watchdog end too.
    g_unix_signal_add(SIGINT, onSignal, nullptr);
    g_unix_signal_add(SIGTERM, onSignal, nullptr);
    return true;
}

bool trayAddIcon(const std::string& tip, int image) {
    indicator = app_indicator_new("KestovaQvCAPIVelantoMonitor", imagePath(image).c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return false;
    app_indicator_set_title(indicator, tip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(onConnectionChanged), nullptr);
    rebuildMenu();
    adviseWhenNoTray();
    return true;
}

void traySetImage(int image) {
    trayPost([image] {
        if (indicator) app_indicator_set_icon_full(indicator, imagePath(image).c_str(), kVelantoName);
    });
}

void trayRemoveIcon() {
    trayPost([] {
        if (!indicator) return;
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
        indicator = nullptr;
    });
}

void trayBalloon(const std::string& text) {
    trayPost([text] {
        NotifyNotification* note =
            notify_notification_new(text.c_str(), nullptr, imagePath(kImageProgram).c_str());
        GError* error = nullptr;
        if (!notify_notification_show(note, &error)) {
            logWarning("Show balloon: ", error ? error->message : "fail");
            if (error) g_error_free(error);
        }
        g_object_unref(note);
    });
}

void trayMenuChanged() {
    trayPost(rebuildMenu);
}

void trayPost(std::function<void()> work) {
    g_idle_add(runPosted, new std::function<void()>(std::move(work)));
}

void trayMessageBox(const std::string& caption, const std::string& text) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_window_set_icon_from_file(GTK_WINDOW(box), imagePath(kImageProgram).c_str(), nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_new_from_file(imagePath(kImageProgram).c_str());
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
    gtk_widget_show(image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    openBox = box;
    gtk_window_present(GTK_WINDOW(box));
    gtk_dialog_run(GTK_DIALOG(box));
    openBox = nullptr;
    gtk_widget_destroy(box);
}

void trayCloseMessageBox(const std::string& caption) {
    trayPost([caption] {
        if (openBox && caption == gtk_window_get_title(GTK_WINDOW(openBox)))
            gtk_dialog_response(GTK_DIALOG(openBox), GTK_RESPONSE_CLOSE);
    });
}

void trayRun() {
    gtk_main();
}

void trayQuit() {
    trayPost([] {
        if (openBox) gtk_dialog_response(GTK_DIALOG(openBox), GTK_RESPONSE_CLOSE);
        gtk_main_quit();
    });
}
