// The monitor's desktop side with GTK 3: an AppIndicator (StatusNotifierItem, or an XEmbed
// status icon where only such a tray exists), its menu built from the monitor's menu model,
// libnotify balloons, a message box for the about text and the window of the sites allowed
// always.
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

#include <algorithm>
#include <csignal>
#include <fstream>

namespace {

AppIndicator* indicator = nullptr;
GtkWidget* openBox = nullptr; // the message box on screen, if any
GtkWidget* grantsWindow = nullptr; // the window of the sites allowed always, if open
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

// ---- The window of the sites allowed always --------------------------------------------

constexpr int kGrantsWidth = 520;
constexpr int kGrantsBorder = 14;

// Origins were chosen by pages: set as text, never parsed as markup. A long one wraps without
// the hyphen Pango would add at the break, which a host name could hold itself.
GtkWidget* plainLabel(const std::string& text, bool selectable) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_label_set_selectable(GTK_LABEL(label), selectable);
    return label;
}

// A text across the window: as wide as the window's inside from the start, so the window is
// made as tall as its lines there and not as at some narrower width.
GtkWidget* paragraph(const std::string& text) {
    GtkWidget* label = plainLabel(text, false);
    gtk_widget_set_size_request(label, kGrantsWidth - 2 * kGrantsBorder, -1);
    return label;
}

void fillGrantsWindow(const GrantsView& view);

void onRevoke(GtkButton* button, gpointer) {
    const char* held = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "origin"));
    const std::string origin = held ? held : "";
    if (origin.empty()) return;
    // After the click's handling: filling the window anew destroys this button.
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    trayPost([origin] { fillGrantsWindow(revokeFromGrantsWindow(origin)); });
}

GtkWidget* revokeButton(const std::string& label, const std::string& origin) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    g_object_set_data_full(G_OBJECT(button), "origin", g_strdup(origin.c_str()), g_free);
    g_signal_connect(button, "clicked", G_CALLBACK(onRevoke), nullptr);
    return button;
}

void onGrantsClose(GtkButton*, gpointer) {
    if (grantsWindow) gtk_widget_destroy(grantsWindow);
}

gboolean onGrantsKey(GtkWidget* window, GdkEventKey* event, gpointer) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    gtk_widget_destroy(window);
    return TRUE;
}

void onGrantsDestroyed(GtkWidget*, gpointer) {
    grantsWindow = nullptr;
}

// The window's content, made anew from the view: the explanation, a row per site with its
// Revoke button (or the note that there is none), a failure if there was one, the buttons.
void fillGrantsWindow(const GrantsView& view) {
    if (!grantsWindow) return;
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(grantsWindow))) gtk_widget_destroy(old);
    gtk_window_set_title(GTK_WINDOW(grantsWindow), view.title.c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), kGrantsBorder);
    GtkWidget* list = nullptr;
    GtkWidget* scroll = nullptr;
    if (view.origins.empty()) {
        GtkWidget* none = paragraph(view.none);
        gtk_widget_set_margin_bottom(none, 8);
        gtk_box_pack_start(GTK_BOX(box), none, FALSE, FALSE, 0);
    } else {
        gtk_box_pack_start(GTK_BOX(box), paragraph(view.intro), FALSE, FALSE, 0);
        list = gtk_list_box_new();
        gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
        for (const std::string& origin : view.origins) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            gtk_container_set_border_width(GTK_CONTAINER(row), 6);
            GtkWidget* name = plainLabel(origin, true);
            gtk_widget_set_hexpand(name, TRUE);
            gtk_box_pack_start(GTK_BOX(row), name, TRUE, TRUE, 0);
            GtkWidget* revoke = revokeButton(view.revoke, origin);
            gtk_widget_set_valign(revoke, GTK_ALIGN_CENTER);
            gtk_box_pack_end(GTK_BOX(row), revoke, FALSE, FALSE, 0);
            gtk_list_box_insert(GTK_LIST_BOX(list), row, -1);
        }
        scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(scroll), list);
        gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    }
    if (!view.problem.empty()) gtk_box_pack_start(GTK_BOX(box), paragraph(view.problem), FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* all = revokeButton(view.revokeAll, "all");
    gtk_widget_set_sensitive(all, !view.origins.empty());
    gtk_box_pack_start(GTK_BOX(buttons), all, FALSE, FALSE, 0);
    GtkWidget* close = gtk_button_new_with_label(view.close.c_str());
    g_signal_connect(close, "clicked", G_CALLBACK(onGrantsClose), nullptr);
    gtk_box_pack_end(GTK_BOX(buttons), close, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(grantsWindow), box);
    gtk_widget_show_all(box);
    if (scroll) {
        // As tall as the rows, up to a height that keeps the window on any screen; more scroll.
        int natural = 0;
        gtk_widget_get_preferred_height(list, nullptr, &natural);
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), std::min(natural, 360));
    }
    // Fitted to the content again, so a revoked row leaves no gap.
    int width = 0;
    gtk_window_get_size(GTK_WINDOW(grantsWindow), &width, nullptr);
    gtk_window_resize(GTK_WINDOW(grantsWindow), width, 1);
    // The focus on Close, so no site's text starts out selected.
    gtk_widget_grab_focus(close);
}

} // namespace

void trayGrantsWindow(const GrantsView& view) {
    if (!grantsWindow) {
        grantsWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(grantsWindow), kGrantsWidth, -1);
        gtk_window_set_position(GTK_WINDOW(grantsWindow), GTK_WIN_POS_CENTER);
        gtk_window_set_icon_from_file(GTK_WINDOW(grantsWindow), imagePath(kImageProgram).c_str(), nullptr);
        g_signal_connect(grantsWindow, "key-press-event", G_CALLBACK(onGrantsKey), nullptr);
        g_signal_connect(grantsWindow, "destroy", G_CALLBACK(onGrantsDestroyed), nullptr);
    }
    fillGrantsWindow(view);
    gtk_widget_show(grantsWindow);
    gtk_window_present(GTK_WINDOW(grantsWindow));
}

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
        if (grantsWindow) gtk_widget_destroy(grantsWindow);
        gtk_main_quit();
    });
}
