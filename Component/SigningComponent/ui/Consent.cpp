// KestovaSigningConsent: the dialog in which the user allows or refuses what a web page asks
// of the signing component. A program of its own, so the toolkit never runs inside the service.
// Standard input: the action's button label, the question and the certificate (a line each),
// then what is signed. With the action "Pick" the lines after the question are certificates
// to choose from.
// Exit code: 0 allowed, 1 refused or closed, 2 no answer in time, 3 no display to ask on;
// for "Pick", 10 plus the number (from 0) of the certificate chosen. With the action "File" the
// lines are the chooser's title, the file type's description, its patterns (";" between them),
// the folder to start in and a file name (which makes it a save dialog); the chosen path is
// written on standard output.
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

int outcome = 1;

gboolean onTimeout(gpointer dialog) {
    outcome = 2;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

GtkWidget* label(const std::string& text, bool bold) {
    GtkWidget* widget = gtk_label_new(nullptr);
    if (bold) {
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
        gtk_label_set_markup(GTK_LABEL(widget), markup);
        g_free(markup);
    } else {
        gtk_label_set_text(GTK_LABEL(widget), text.c_str());
    }
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
    return widget;
}

std::string lineOf(const std::string& text, int number) {
    std::size_t at = 0;
    for (int i = 0; i < number && at != std::string::npos; ++i)
        at = text.find('\n', at) == std::string::npos ? std::string::npos : text.find('\n', at) + 1;
    if (at == std::string::npos) return std::string();
    const std::size_t end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int chooseFile(const std::string& title, const std::string& description, const std::string& rest,
               int seconds) {
    const std::string patterns = lineOf(rest, 0), folder = lineOf(rest, 1), name = lineOf(rest, 2);
    const bool save = !name.empty();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? "KestovaQvCAPIVelanto — choose a file" : title.c_str(), nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (!patterns.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, description.empty() ? patterns.c_str() : description.c_str());
        for (std::size_t at = 0; at <= patterns.size();) {
            const std::size_t end = patterns.find_first_of(";,", at);
            const std::string pattern = patterns.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
            if (end == std::string::npos) break;
            at = end + 1;
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (save) gtk_file_chooser_set_current_name(chooser, name.c_str());
    g_timeout_add_seconds(static_cast<guint>(seconds), onTimeout, dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (outcome != 2) outcome = response == GTK_RESPONSE_ACCEPT ? 0 : 1;
    if (outcome == 0) {
        gchar* path = gtk_file_chooser_get_filename(chooser);
        if (path) std::cout << path << "\n";
        else outcome = 1;
        g_free(path);
    }
    gtk_widget_destroy(dialog);
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    std::string action, question, certificate;
    std::getline(std::cin, action);
    std::getline(std::cin, question);
    std::getline(std::cin, certificate);
    const std::string shown((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!gtk_init_check(&argc, &argv)) return 3;
    const char* configured = std::getenv("VELANTO_CONSENT_TIMEOUT");
    const int seconds = configured && std::atoi(configured) > 0 ? std::atoi(configured) : 120;
    if (action == "File") return chooseFile(question, certificate, shown, seconds);

    GtkWidget* dialog = gtk_dialog_new_with_buttons("KestovaQvCAPIVelanto — confirm", nullptr,
                                                    GTK_DIALOG_MODAL, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    ("_" + action).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 520, -1);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 14);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    gtk_box_pack_start(GTK_BOX(box), label(question, true), FALSE, FALSE, 0);
    const bool pick = action == "Pick";
    GtkWidget* list = nullptr;
    if (pick) {
        // The certificate line is the first choice; the rest follow, one a line.
        list = gtk_list_box_new();
        std::string choices = certificate + "\n" + shown;
        for (std::size_t at = 0; at < choices.size();) {
            const std::size_t end = choices.find('\n', at);
            const std::string line = choices.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty()) gtk_list_box_insert(GTK_LIST_BOX(list), label(line, false), -1);
            at = end == std::string::npos ? choices.size() : end + 1;
        }
        gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0));
        gtk_box_pack_start(GTK_BOX(box), list, TRUE, TRUE, 0);
        gtk_widget_show_all(dialog);
    }
    if (!pick) {
    gtk_box_pack_start(GTK_BOX(box), label("Certificate: " + certificate, false), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label(action == "Sign" ? "What is signed:" : "Details:", false),
                       FALSE, FALSE, 0);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), shown.c_str(), -1);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroll, -1, 110);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    }
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));

    // Unanswered, it is a refusal after two minutes (a test may ask for less).
    g_timeout_add_seconds(static_cast<guint>(seconds), onTimeout, dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (outcome != 2) outcome = response == GTK_RESPONSE_ACCEPT ? 0 : 1;
    if (pick && outcome == 0) {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
        outcome = row ? 10 + gtk_list_box_row_get_index(row) : 1;
    }
    gtk_widget_destroy(dialog);
    return outcome;
}
