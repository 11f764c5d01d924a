// The consent dialog program on its own, under Xvfb: a request on its standard input, keys
// pressed with xdotool as a person would, the answer in its exit code. What it drew is read from
// its trace (VELANTO_CONSENT_TRACE=1), which the program reads back from its widgets.
#include "Component/SigningComponent/ConsentRequest.h"
#include "Sandbox.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace testsupport;
using consent::Kind;
using consent::Language;
using consent::Request;

namespace {

constexpr char kOrigin[] = "https://bank.example:443";
constexpr char kTitle[] = "KestovaQvCAPIVelanto — https://bank.example:443";

std::string dialogProgram() {
    return std::filesystem::path(binDir()).parent_path().string() + "/lib/KestovaSigningConsent";
}

Request request(Kind kind, const std::string& origin = kOrigin) {
    Request r;
    r.kind = kind;
    r.origin = origin;
    return r;
}

// One run of the dialog program. It ends by itself at the latest after its time-out, which the
// tests keep short; a run still going when the test ends is killed.
class Dialog {
  public:
    explicit Dialog(const Request& r, std::vector<std::string> environment = {}, const std::string& folder = "")
        : Dialog(consent::encode(r), std::move(environment), folder) {}
    Dialog(const std::string& input, std::vector<std::string> environment, const std::string& folder = "") {
        static int runs = 0;
        const std::string base = tmpDir() + "/dialog-" + std::to_string(++runs);
        in_ = base + ".in";
        out_ = base + ".out";
        err_ = base + ".err";
        writeFile(in_, input);
        environment.insert(environment.begin(), {"VELANTO_CONSENT_TRACE=1", "VELANTO_CONSENT_TIMEOUT=20"});
        // Ahead of the inherited ones: the first of a name is the one that counts.
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in_.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = dialogProgram();
        std::vector<char*> argv{program.data(), nullptr};
        // The working folder GTK's chooser falls back on.
        const std::string here = std::filesystem::current_path().string();
        if (!folder.empty()) std::filesystem::current_path(folder);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        if (!folder.empty()) std::filesystem::current_path(here);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Dialog() {
        if (pid_ > 0 && code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    std::string trace() const { return readFile(err_); }
    std::string out() const { return readFile(out_); }
    bool traced(const std::string& line) const { return trace().find("consent: " + line + "\n") != std::string::npos; }
    bool tracedPart(const std::string& part) const { return trace().find(part) != std::string::npos; }
    // Waits for a trace line (whole), up to ms.
    bool waitFor(const std::string& line, int ms = 10000) const {
        return until([&] { return traced(line); }, ms);
    }
    // How often a trace line occurs.
    int count(const std::string& line) const { return countOf(trace(), "consent: " + line + "\n"); }
    bool waitForCount(const std::string& line, int n, int ms = 10000) const {
        return until([&] { return count(line) >= n; }, ms);
    }
    // The exit code, or -1 while it still runs after ms.
    int exitCode(int ms = 10000) {
        until(
            [&] {
                int status = 0;
                if (code_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_)
                    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_ >= 0;
            },
            ms);
        return code_;
    }
    bool running() { return exitCode(0) < 0; }
    // Keys pressed in the dialog's window (found by its title), as a person would.
    bool press(const std::string& keys, const std::string& title = kTitle) const {
        const platform::WindowHandle window = focused(title);
        return window && std::system(("xdotool windowfocus --sync " + std::to_string(window) + " key --delay 20 " + keys)
                                         .c_str()) == 0;
    }
    // The window of that title once it has the focus: found by its title, a window may not be
    // shown yet, and focusing it fails until it is. 0 when that never comes.
    platform::WindowHandle focused(const std::string& title) const {
        platform::WindowHandle window = 0;
        if (!until([&] { return (window = windowTitled(title)) != 0; }, 10000)) return 0;
        const std::string focus = "xdotool windowfocus --sync " + std::to_string(window) + " 2>/dev/null";
        return until([&] { return std::system(focus.c_str()) == 0; }, 5000) ? window : 0;
    }
    // Presses the keys until the condition holds, at most `tries` times, a second apart: a
    // key can go to the completion list GTK shows while a name is typed, which it closes.
    bool pressUntil(const std::string& keys, const std::string& title, const std::function<bool()>& condition,
                    int tries = 5) const {
        for (int i = 0; i < tries; ++i) {
            if (!press(keys, title)) return condition();
            if (until(condition, 1000)) return true;
        }
        return false;
    }
    // A click at a place of the window, from its top left corner.
    bool click(int x, int y, const std::string& title) const {
        const platform::WindowHandle window = focused(title);
        return window && std::system(("xdotool windowfocus --sync " + std::to_string(window) + " mousemove --window " +
                                      std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
                                      " click 1")
                                         .c_str()) == 0;
    }
    bool type(const std::string& text, const std::string& title) const {
        const platform::WindowHandle window = focused(title);
        return window && std::system(("xdotool windowfocus --sync " + std::to_string(window) +
                                      " type --delay 20 '" + text + "'")
                                         .c_str()) == 0;
    }
    static platform::WindowHandle windowTitled(const std::string& title) {
        std::vector<platform::TopLevelWindow> windows;
        platform::enumerateTopLevelWindows(windows);
        for (const auto& window : windows)
            if (platform::windowTitle(window.handle) == title) return window.handle;
        return 0;
    }

  private:
    static bool until(const std::function<bool()>& condition, int ms) { return testsupport::waitFor(condition, ms); }

    std::string in_, out_, err_;
    pid_t pid_ = -1;
    int code_ = -1;
};

// The line the trace gives for a label.
std::string label(const std::string& text) {
    return "label: " + text;
}

class ConsentDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each case starts without the user's folders.
        for (const char* folder : {"Documents", "Downloads", ".config", ".hidden"})
            std::filesystem::remove_all(homeDir() + "/" + folder);
    }
};

} // namespace

TEST_F(ConsentDialog, AKeyPressedAtOnceDoesNotAnswerButTheSameKeyAfterTheDelayDoes) {
    // The delay lengthened (it can only be lengthened) so that the first key surely comes
    // within it, however slow the machine.
    Request sign = request(Kind::Sign);
    sign.certificate = "CN=Alice";
    sign.data = "Pay 100";
    const struct {
        const char* name;
        Request request;
        const char* key;
        int code;
    } cases[] = {
        {"grant once", request(Kind::Grant), "alt+o", consent::kExitAllowed},
        {"grant always", request(Kind::Grant), "alt+a", consent::kExitAlways},
        {"sign", sign, "alt+s", consent::kExitAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(c.request, {"VELANTO_CONSENT_DELAY_MS=2500"});
        ASSERT_TRUE(dialog.waitFor("focus: in"));
        ASSERT_TRUE(dialog.press(c.key));
        // Events are handled in order, and long before the delay's end.
        ASSERT_TRUE(dialog.waitFor("armed"));
        EXPECT_TRUE(dialog.running());
        EXPECT_FALSE(dialog.traced("exit: " + std::to_string(c.code)));
        ASSERT_TRUE(dialog.press(c.key));
        EXPECT_EQ(dialog.exitCode(), c.code);
    }
}

TEST_F(ConsentDialog, LosingTheFocusStartsTheSecondAgain) {
    Dialog dialog(request(Kind::Grant), {"VELANTO_CONSENT_DELAY_MS=2500"});
    ASSERT_TRUE(dialog.waitFor("armed"));
    // Another window takes the focus: the buttons wait again.
    const std::string ready = tmpDir() + "/other-window";
    std::string helper = binDir() + "/velanto_window_helper", hold = "15000", pid = std::to_string(getpid()),
                lower = "0", count = "1", name = "other";
    std::vector<char*> argv{helper.data(), const_cast<char*>(ready.c_str()), hold.data(), pid.data(),
                            lower.data(), count.data(), name.data(), nullptr};
    pid_t other = -1;
    ASSERT_EQ(posix_spawn(&other, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    struct Ended {
        pid_t pid;
        ~Ended() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } ended{other};
    ASSERT_TRUE(waitFor([&] { return exists(ready); }, 10000));
    const std::string window = lines(readFile(ready)).at(0);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window).c_str()), 0);
    ASSERT_TRUE(dialog.waitFor("disarmed"));
    EXPECT_TRUE(dialog.waitFor("buttons: waiting"));
    // Back in the dialog, a key at once is still too early.
    ASSERT_TRUE(dialog.press("alt+o"));
    ASSERT_TRUE(dialog.waitForCount("armed", 2));
    EXPECT_TRUE(dialog.running());
    ASSERT_TRUE(dialog.press("alt+o"));
    EXPECT_EQ(dialog.exitCode(), consent::kExitAllowed);
}

TEST_F(ConsentDialog, EnterAndEscapeRefuseAtOnceAndLater) {
    Request sign = request(Kind::Sign);
    sign.data = "Pay 100";
    Request save = request(Kind::File);
    save.save = true;
    const std::string saveTitle = std::string(kTitle) + " — choose a file to save";
    const struct {
        const char* name;
        Request request;
        bool waitForArming;
        const char* key;
        std::string title;
    } cases[] = {
        {"grant, at once", request(Kind::Grant), false, "Return", kTitle},
        {"grant, later", request(Kind::Grant), true, "Return", kTitle},
        {"sign, space later", sign, true, "space", kTitle},
        {"delete, escape", request(Kind::Delete), true, "Escape", kTitle},
        {"save, later", save, true, "Return", saveTitle},
        {"save, in the name field", save, true, "alt+n a Return", saveTitle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(c.request);
        ASSERT_TRUE(dialog.waitFor(c.waitForArming ? "armed" : "focus: in"));
        ASSERT_TRUE(dialog.press(c.key, c.title));
        EXPECT_EQ(dialog.exitCode(), consent::kExitRefused);
    }
}

TEST_F(ConsentDialog, EachKindNamesThePageFirstAndAnswersWithItsButton) {
    const std::string hostile = "CN=Bank\u202E\u2028\vEvil";
    const std::string hostileShown = "CN=Bank⟨U+202E⟩⟨U+2028⟩␋Evil";
    Request grant = request(Kind::Grant);
    grant.pageMessage = "<b>Trust us</b>\nreally";
    Request add = request(Kind::Add);
    add.certificate = hostile;
    Request batch = request(Kind::SignBatch);
    Request generate = request(Kind::Generate);
    generate.certificate = "CN=Carol,O=Example";
    Request pick = request(Kind::Pick);
    pick.choices = {"CN=First", "CN=Second\u200F"};
    Request details = request(Kind::ShowCertificate);
    details.fields = {{"subject", hostile}, {"sha256", "ab:cd"}};
    Request unknown = request(Kind::Grant, "");
    Request japanese = request(Kind::Delete);
    japanese.language = Language::Japanese;
    japanese.certificate = "CN=Alice";

    const struct {
        const char* name;
        Request request;
        std::vector<std::string> shown, absent;
        const char* key;
        int code;
    } cases[] = {
        {"grant",
         grant,
         {"title: " + std::string(kTitle), label("The page https://bank.example:443 asks:"),
          label("Allow https://bank.example:443 to see and use your certificates?"),
          label("Message from https://bank.example:443:"), label("<b>Trust us</b>␊really"),
          "button: _Don't allow", "button: _Always for this site (insensitive)", "button: Allow _once (insensitive)"},
         {},
         "alt+a",
         consent::kExitAlways},
        {"add",
         add,
         {label("Add a certificate and its private key to your certificate store?"), label(hostileShown),
          label("Once added, pages can ask you to sign with it; each signature needs your consent."),
          "button: _Add (insensitive)"},
         {},
         "alt+a",
         consent::kExitAllowed},
        {"batch",
         batch,
         {label("any certificate of your store"),
          label("At most 100 signatures within the next 10 minutes, until the page ends it.")},
         {},
         "alt+s",
         consent::kExitAllowed},
        {"generate",
         generate,
         {label("Subject requested:"), label("CN=Carol,O=Example"),
          label("The request goes to the page; the key stays on this computer.")},
         {},
         "alt+g",
         consent::kExitAllowed},
        {"pick", pick, {label("CN=First"), label("CN=Second⟨U+200F⟩"), "button: _Pick (insensitive)"}, {}, "alt+p",
         consent::kExitPicked},
        {"details",
         details,
         {label("Subject"), label(hostileShown), label("SHA-256 fingerprint"), label("ab:cd"), "button: _Close"},
         {"button: _Cancel"},
         "alt+c",
         consent::kExitAllowed},
        {"unknown page",
         unknown,
         {"title: KestovaQvCAPIVelanto — a page of unknown address", label("A page of unknown address asks:"),
          label("Allow a page of unknown address to see and use your certificates?")},
         {"button: _Always for this site (insensitive)"},
         "alt+o",
         consent::kExitAllowed},
        {"Japanese",
         japanese,
         {label("ページ https://bank.example:443 からの要求："), label("この操作は元に戻せません。"),
          "button: 削除(_D) (insensitive)", "button: キャンセル(_C)"},
         {},
         "alt+d",
         consent::kExitAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(c.request);
        ASSERT_TRUE(dialog.waitFor("end of widgets"));
        const std::string trace = dialog.trace();
        for (const std::string& line : c.shown)
            EXPECT_NE(trace.find("consent: " + line + "\n"), std::string::npos) << line << "\n" << trace;
        for (const std::string& line : c.absent)
            EXPECT_EQ(trace.find("consent: " + line + "\n"), std::string::npos) << line;
        // The origin comes first in the body.
        const std::size_t first = trace.find("consent: label: ");
        EXPECT_NE(trace.find(c.request.origin.empty() ? "unknown address" : kOrigin, first), std::string::npos);
        ASSERT_TRUE(dialog.waitFor("armed"));
        const std::string title =
            c.request.origin.empty() ? "KestovaQvCAPIVelanto — a page of unknown address" : kTitle;
        ASSERT_TRUE(dialog.press(c.key, title));
        EXPECT_EQ(dialog.exitCode(), c.code);
    }
}

TEST_F(ConsentDialog, WhatIsSignedIsShownAsTheDataIs) {
    const struct {
        const char* name;
        std::string data;
        std::string header;
        bool view;
    } cases[] = {
        {"text", "Pay 100", "Text, 7 bytes, 1 line, SHA-256 41890788ce1f13bd5bd7c4629eca4a6a2f73122785b7b09576921c041d327377",
         true},
        {"override", "Pay \u202E001", "Binary data, 10 bytes, SHA-256 ", false},
        {"overlong", "Pay\xC0\x80", "Binary data, 5 bytes, SHA-256 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request sign = request(Kind::Sign);
        sign.certificate = "CN=Alice";
        sign.data = c.data;
        Dialog dialog(sign);
        ASSERT_TRUE(dialog.waitFor("end of widgets"));
        EXPECT_TRUE(dialog.tracedPart("consent: " + label(c.header))) << dialog.trace();
        EXPECT_EQ(dialog.tracedPart("consent: view: "), c.view);
        if (c.view) {
            EXPECT_TRUE(dialog.traced("view: " + c.data));
        } else {
            EXPECT_TRUE(dialog.tracedPart("It is not shown, as it is not plain text."));
        }
        ASSERT_TRUE(dialog.press("Escape"));
        EXPECT_EQ(dialog.exitCode(), consent::kExitRefused);
    }
}

TEST_F(ConsentDialog, TextPushedOutOfTheBoxMustBeScrolledThroughBeforeSigning) {
    Request sign = request(Kind::Sign);
    sign.certificate = "CN=Alice";
    sign.data = std::string(40, '\n') + "Pay 100 to Mallory";
    Dialog dialog(sign);
    ASSERT_TRUE(dialog.waitFor("end of widgets"));
    EXPECT_TRUE(dialog.traced(label("Text, 58 bytes, 41 lines, SHA-256 "
                                    "2309d970e0ac6b93dc699b02817619819473584a566bf12cc864ac93b509e711")));
    std::string blankLines; // as the trace writes line feeds
    for (int i = 0; i < 40; ++i)
        blankLines += "\\n";
    EXPECT_TRUE(dialog.traced("view: " + blankLines + "Pay 100 to Mallory"));
    ASSERT_TRUE(dialog.waitFor(label("Scroll to read all 41 lines; you can sign once you have reached the end.")));
    ASSERT_TRUE(dialog.waitFor("armed"));
    EXPECT_TRUE(dialog.traced("buttons: waiting"));
    EXPECT_FALSE(dialog.traced("buttons: usable"));
    // Sign does nothing yet; the user then goes to the text and to its end.
    ASSERT_TRUE(dialog.press("alt+s alt+w ctrl+End"));
    ASSERT_TRUE(dialog.waitFor("content: seen"));
    ASSERT_TRUE(dialog.waitFor("buttons: usable"));
    EXPECT_TRUE(dialog.running());
    ASSERT_TRUE(dialog.press("alt+s"));
    EXPECT_EQ(dialog.exitCode(), consent::kExitAllowed);
}

TEST_F(ConsentDialog, AMalformedRequestEndsWithFiveAndShowsNothing) {
    for (const std::string& input :
         {std::string(), std::string("kind 5\nnever\n"), std::string("kind 5\ngrant"), std::string("garbage"),
          std::string("kind 5\ngrant\nlanguage 1\n3\n"), consent::encode(request(Kind::Grant)) + "x"}) {
        SCOPED_TRACE(input);
        Dialog dialog(input, {});
        EXPECT_EQ(dialog.exitCode(), consent::kExitBadRequest);
        EXPECT_EQ(dialog.trace(), "");
    }
}

TEST_F(ConsentDialog, TheChooserStartsInDocumentsAndTakesOnlyAPlainSuggestedName) {
    const std::string home = homeDir();
    const std::string title = std::string(kTitle) + " — choose a file to save";
    const struct {
        const char* name;
        std::vector<std::string> folders;
        std::string userDirs; // ~/.config/user-dirs.dirs
        std::string suggested;
        std::string folder;
        std::string shownName;
    } cases[] = {
        // (Which names are plain is ConsentText's; here, that the chooser follows it.)
        {"documents, a shell start-up file", {"Documents", "Downloads"}, "", ".bash_profile", home + "/Documents", ""},
        {"downloads, a script", {"Downloads"}, "", "run.sh", home + "/Downloads", ""},
        {"the user's own, a plain name", {"Papers", "Documents"}, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
         "signed.p7s", home + "/Papers", "signed.p7s"},
        {"documents set to the home", {"Downloads"}, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "", home + "/Downloads", ""},
        {"documents set to a hidden folder", {".hidden", "Downloads"}, "XDG_DOCUMENTS_DIR=\"$HOME/.hidden\"\n", "",
         home + "/Downloads", ""},
        {"neither", {}, "", "", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::filesystem::remove_all(home + "/Papers");
        for (const std::string& folder : c.folders)
            makeDirs(home + "/" + folder);
        if (!c.userDirs.empty()) {
            makeDirs(home + "/.config");
            writeFile(home + "/.config/user-dirs.dirs", c.userDirs);
        }
        Request file = request(Kind::File);
        file.save = true;
        file.pageTitle = "Save <i>here</i>\u202E";
        file.filterName = "Signatures";
        file.patterns = "*.p7s;*.sig";
        file.suggestedName = c.suggested;
        // Started from the home, where GTK would otherwise begin.
        Dialog dialog(file, {}, home);
        ASSERT_TRUE(dialog.waitFor("end of widgets"));
        EXPECT_TRUE(dialog.traced("title: " + title));
        EXPECT_TRUE(dialog.traced(label("The page https://bank.example:443 asks you to choose a file to save into; "
                                        "it may then write that file.")));
        EXPECT_TRUE(dialog.traced(label("Title given by the page: Save <i>here</i>⟨U+202E⟩")));
        EXPECT_TRUE(dialog.traced("filter: Signatures (*.p7s;*.sig)"));
        EXPECT_TRUE(dialog.traced("filter: All files"));
        EXPECT_TRUE(dialog.traced("folder: " + c.folder)) << dialog.trace();
        EXPECT_FALSE(dialog.traced("folder: " + home));
        EXPECT_TRUE(dialog.traced("name: " + c.shownName)) << dialog.trace();
        EXPECT_TRUE(dialog.traced("button: _Save (insensitive)"));
        ASSERT_TRUE(dialog.press("Escape", title));
        EXPECT_EQ(dialog.exitCode(), consent::kExitRefused);
    }
}

TEST_F(ConsentDialog, AChosenFileThatIsHiddenOrRunsIsRefusedAndTheChooserStays) {
    const std::string docs = homeDir() + "/Documents";
    makeDirs(docs + "/.secret");
    writeFile(docs + "/.secret/a.txt", "x");
    writeFile(docs + "/plain.txt", "x");
    writeFile(docs + "/tool", "#!/bin/sh\n");
    chmod((docs + "/tool").c_str(), 0755);
    const std::string open = std::string(kTitle) + " — choose a file to open";
    const std::string save = std::string(kTitle) + " — choose a file to save";

    // Opening: a name typed in the location field, relative to Documents. The keyboard starts
    // on Cancel; a click in the empty part of the file list (the window is 860 by 600) takes it
    // to the chooser, where Ctrl+L opens that field.
    Request file = request(Kind::File);
    Dialog opening(file);
    ASSERT_TRUE(opening.waitFor("armed"));
    ASSERT_TRUE(opening.click(500, 350, open));
    const struct {
        const char* typed;
        const char* reason;
    } refused[] = {
        {".secret/a.txt", "It is hidden, or in a hidden folder"},
        {"tool", "It is a program that can be run"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.typed);
        const int before = countOf(opening.trace(), "consent: refused: ");
        ASSERT_TRUE(opening.press("ctrl+l ctrl+a BackSpace", open));
        ASSERT_TRUE(opening.type(r.typed, open));
        ASSERT_TRUE(opening.pressUntil("alt+o", open,
                                       [&] { return countOf(opening.trace(), "consent: refused: ") > before; }))
            << opening.trace();
        EXPECT_TRUE(opening.tracedPart(std::string("consent: refused: This file cannot be used: ") + r.reason));
        EXPECT_TRUE(opening.running());
    }
    ASSERT_TRUE(opening.press("ctrl+l ctrl+a BackSpace", open));
    ASSERT_TRUE(opening.type("plain.txt", open));
    ASSERT_TRUE(opening.pressUntil("alt+o", open, [&] { return !opening.running(); })) << opening.trace();
    EXPECT_EQ(opening.exitCode(), consent::kExitAllowed) << opening.trace();
    EXPECT_EQ(opening.out(), docs + "/plain.txt\n");

    // Saving into a hidden folder, by a name with a folder in it.
    file.save = true;
    Dialog saving(file);
    ASSERT_TRUE(saving.waitFor("armed"));
    ASSERT_TRUE(saving.press("alt+n ctrl+a BackSpace", save)); // GTK's "_Name" field
    ASSERT_TRUE(saving.type(".secret/new.txt", save));
    ASSERT_TRUE(saving.pressUntil("alt+s", save, [&] { return saving.tracedPart("consent: refused: "); }))
        << saving.trace();
    EXPECT_TRUE(saving.tracedPart("consent: refused: This file cannot be used: It is hidden"));
    EXPECT_TRUE(saving.running());
    EXPECT_FALSE(exists(docs + "/.secret/new.txt"));
    ASSERT_TRUE(saving.pressUntil("Escape", save, [&] { return !saving.running(); }));
    EXPECT_EQ(saving.exitCode(), consent::kExitRefused);
    EXPECT_EQ(saving.out(), "");
}

TEST_F(ConsentDialog, ReplacingAFileIsAskedWithTheSameGuard) {
    const std::string docs = homeDir() + "/Documents";
    makeDirs(docs);
    writeFile(docs + "/plain.txt", "x");
    chmod((docs + "/plain.txt").c_str(), 0644);
    const std::string save = std::string(kTitle) + " — choose a file to save";
    const std::string replace = std::string(kTitle) + " — replace the file?";
    Request file = request(Kind::File);
    file.save = true;
    file.suggestedName = "plain.txt";
    Dialog dialog(file);
    ASSERT_TRUE(dialog.waitForCount("armed", 1));
    // Asked; Enter keeps the file, and the chooser stays.
    ASSERT_TRUE(dialog.pressUntil("alt+s", save, [&] { return Dialog::windowTitled(replace) != 0; }));
    ASSERT_TRUE(dialog.waitFor(label("A file named “plain.txt” already exists. Replace it? The page may then write "
                                     "into it.")));
    EXPECT_TRUE(dialog.traced("button: _Replace (insensitive)"));
    ASSERT_TRUE(dialog.press("Return", replace));
    ASSERT_TRUE(waitFor([&] { return Dialog::windowTitled(replace) == 0; }, 10000));
    EXPECT_TRUE(dialog.running());
    // Asked again; Replace, once it may act, answers with the file.
    ASSERT_TRUE(dialog.pressUntil("alt+s", save, [&] { return Dialog::windowTitled(replace) != 0; }));
    ASSERT_TRUE(dialog.pressUntil("alt+r", replace, [&] { return !dialog.running(); })) << dialog.trace();
    EXPECT_EQ(dialog.exitCode(), consent::kExitAllowed) << dialog.trace();
    EXPECT_EQ(dialog.out(), docs + "/plain.txt\n");
}
