// The monitor's toolkit-free parts, in process: texts, settings, language, about text and
// installed components, key sequences, the menu model and the command table.
#include "FakeTray.h"
#include "Sandbox.h"
#include "VelantoMonitor/VelantoCheatCode.h"
#include "VelantoMonitor/VelantoMonitor.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

TEST(MonitorTexts, EveryLanguageHasItsTexts) {
    struct Case {
        int language;
        DisplayText which;
        const char* expected;
    };
    const Case cases[] = {
        {kLanguageEnglish, kTextStarted, "turned on"},
        {kLanguageTradChinese, kTextRestarted, "已重新啟動"},
        {kLanguageJapanese, kTextDebugOff, "デバッグモードを停止する"},
        {kLanguageSimpChinese, kTextLanguage8, "简体中文"},
        {kLanguageSimpChinese, kTextScreenshotSaved, "已成功輸出 ==FileName== 至桌面"},
        {kLanguageJapanese, kTextSwitchTo, "に切り替え"},
        {kLanguageTradChinese, kTextVersion, "版本："},
        {99, kTextQuit, "Quit"}, // a number that is no language: English
        {kLanguageTradChinese, kTextMenuGrants, "可使用您憑證的網站…"},
        {kLanguageEnglish, kTextMenuGrants, "Sites allowed to use your certificates…"},
        {kLanguageJapanese, kTextMenuGrants, "証明書の使用を許可したサイト…"},
        {kLanguageSimpChinese, kTextMenuGrants, "可使用您证书的网站…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loadDisplayTexts(c.language)[c.which], c.expected) << c.language << " " << c.which;
    for (int language : {1, 2, 4, 8}) {
        const DisplayTexts texts = loadDisplayTexts(language);
        for (int which = 0; which < kDisplayTextCount; ++which)
            EXPECT_FALSE(texts.text[which].empty()) << language << " " << which;
        EXPECT_EQ(texts[kTextAboutShort], "=InstallerVersion=Copyright (c) =Publisher=. All rights reserved. \n");
    }
    EXPECT_EQ(loadDisplayTexts(8)[kTextAboutLong], loadDisplayTexts(1)[kTextAboutLong]);
}

TEST(MonitorSettings, FileIsReadByItsPiecesAndWrittenWhole) {
    MonitorSettings defaults;
    EXPECT_EQ(buildConfigText(defaults), "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n");

    MonitorSettings settings;
    EXPECT_FALSE(readConfigText("isScreenShot=true\nisScreenShot=false\nsilentmode=true\n"
                                "autocheckupdate=false\n",
                                settings));
    EXPECT_FALSE(settings.isScreenShot); // false wins
    EXPECT_TRUE(settings.silentmode);
    EXPECT_FALSE(settings.autocheckupdate);

    // A missing setting asks for a rewrite, which keeps what the file did say.
    MonitorSettings partial;
    EXPECT_TRUE(readConfigText("silentmode=true\r\nautocheckupdate=false\r\n", partial));
    EXPECT_EQ(buildConfigText(partial), "isScreenShot=false\nsilentmode=true\nautocheckupdate=false\n");
}

TEST(MonitorLanguage, LocalesChooseTheLanguage) {
    const std::pair<const char*, int> names[] = {
        {"Chinese (Traditional)_Taiwan.950", kLanguageTradChinese},
        {"Chinese (Simplified)_China.936", kLanguageSimpChinese},
        {"English_United States.1252", kLanguageEnglish},
        {"Japanese_Japan.932", kLanguageJapanese},
        {"de_DE.UTF-8", kLanguageEnglish},
        {"", kLanguageEnglish}, // the locale cannot be told
    };
    for (const auto& [name, language] : names)
        EXPECT_EQ(languageForLocale(name), language) << name;

    // The system's locale names, as the platform layer reshapes them.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    const std::pair<const char*, int> locales[] = {
        {"zh_TW.UTF-8", kLanguageTradChinese}, {"zh_HK.UTF-8", kLanguageTradChinese},
        {"zh_CN.UTF-8", kLanguageSimpChinese}, {"en_GB.UTF-8", kLanguageEnglish},
        {"ja_JP.UTF-8", kLanguageJapanese},    {"fr_FR.UTF-8", kLanguageEnglish},
        {"C.UTF-8", kLanguageEnglish},         {"POSIX", kLanguageEnglish},
    };
    for (const auto& [locale, language] : locales) {
        setenv("LANG", locale, 1);
        EXPECT_EQ(languageForLocale(platform::userLocaleName()), language) << locale;
    }
    setenv("LC_MESSAGES", "ja_JP.UTF-8", 1); // messages outrank LANG
    EXPECT_EQ(languageForLocale(platform::userLocaleName()), kLanguageJapanese);
}

TEST(MonitorAbout, TemplatesAndInstalledComponents) {
    const DisplayTexts english = loadDisplayTexts(kLanguageEnglish);
    EXPECT_EQ(composeAboutText(english, false, "A Version:1 \n"),
              "A Version:1 \nCopyright (c) Kestova. All rights reserved. \n");
    EXPECT_EQ(composeAboutText(english, true, ""),
              "KestovaQvCAPIVelanto program version: 1.0.23.0510 \nMonitor version: 1.0.20.0309 \n"
              "Copyright (c) Kestova. All rights reserved. \n");

    // Big5 text reads as Chinese; the same text stored as UTF-8 does not.
    const std::string root = sandboxDir() + "/components";
    makeDirs(root + "/Big5");
    writeFile(root + "/Big5/DisplayName.txt", "\xA4\xA4\xA4\xE5");
    writeFile(root + "/Big5/Version.txt", "1.0.0.1");
    std::string installed;
    collectInstalledComponents(root, english, installed);
    EXPECT_EQ(installed, "中文 Version:1.0.0.1 \n");
    makeDirs(root + "/Utf8");
    writeFile(root + "/Utf8/DisplayName.txt", "中文");
    installed.clear();
    ASSERT_TRUE(addComponentLine(root + "/Utf8/DisplayName.txt", english, installed));
    EXPECT_EQ(installed.find("中文"), std::string::npos);
    EXPECT_NE(installed.find(" Version: \n"), std::string::npos); // no Version.txt beside it

    // Another user's links in the shared folder to the user's private files show nothing.
    const std::string secret = homeDir() + "/.git-credentials";
    writeFile(secret, "https://user:token@example.org");
    chmod(secret.c_str(), 0600);
    makeDirs(root + "/Linked");
    ASSERT_EQ(symlink(secret.c_str(), (root + "/Linked/DisplayName.txt").c_str()), 0);
    ASSERT_EQ(link(secret.c_str(), (root + "/Linked/Version.txt").c_str()), 0);
    installed.clear();
    ASSERT_TRUE(addComponentLine(root + "/Linked/DisplayName.txt", english, installed));
    EXPECT_EQ(installed, " Version: \n");

    // Two names in one folder give two lines; a second folder is not looked at once a line
    // exists.
    const std::string two = sandboxDir() + "/two";
    makeDirs(two + "/A");
    makeDirs(two + "/B");
    for (const char* name : {"/A/DisplayName.txt", "/A/AppDisplayName.txt", "/B/DisplayName.txt"})
        writeFile(two + name, name);
    installed.clear();
    collectInstalledComponents(two, english, installed);
    const int lines = countOf(installed, "\n");
    EXPECT_TRUE(lines == 2 ? installed.find("/A/") != std::string::npos
                           : lines == 1 && installed.find("/B/") != std::string::npos)
        << installed;

    // A file over 511 bytes is not shown; lines past 1023 characters are left out whole.
    writeFile(root + "/Big5/DisplayName.txt", std::string(600, 'x'));
    installed.clear();
    ASSERT_TRUE(addComponentLine(root + "/Big5/DisplayName.txt", english, installed));
    EXPECT_EQ(installed, " Version:1.0.0.1 \n");
    installed = std::string(1010, 'y');
    EXPECT_FALSE(addComponentLine(root + "/Utf8/DisplayName.txt", english, installed));
    EXPECT_EQ(installed.size(), 1010u);
}

namespace {
int toggles = 0;
void countToggle() {
    ++toggles;
}
} // namespace

TEST(KeySequences, RegistrationAndMatching) {
    EXPECT_EQ(registerKeySequence(nullptr, 3, countToggle), nullptr);
    std::uint32_t tooLong[65];
    for (auto& key : tooLong)
        key = 'A';
    tooLong[64] = 0;
    EXPECT_EQ(registerKeySequence(tooLong, 65, countToggle), nullptr);

    // The product's three, of 12, 6 and 10 keys.
    KeySequence* sequences[] = {registerKeySequence(kDebugSequenceWord, 13, countToggle),
                                registerKeySequence(kDebugSequenceArrows, 7, countToggle),
                                registerKeySequence(kDebugSequenceName, 11, countToggle)};
    EXPECT_EQ(sequences[0]->count, 12);
    EXPECT_EQ(sequences[1]->count, 6);
    EXPECT_EQ(sequences[2]->count, 10);

    RecentKeys recent;
    auto type = [&](const std::string& keys) {
        int matched = 0;
        for (char key : keys)
            matched += recordKeyPress(recent, static_cast<std::uint32_t>(key), sequences, 3);
        return matched;
    };
    EXPECT_EQ(type("XYVELANTODEBUG"), 1);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(recent.keys.empty());
    EXPECT_EQ(type("VELANTOXDEBUG"), 0); // a wrong key in the middle
    EXPECT_EQ(type("VELANTODEBUG"), 1);  // typed again right after
    EXPECT_EQ(type("QVCAPILOGS"), 1);
    EXPECT_EQ(type(std::string(20, 'Z')), 0);
    EXPECT_EQ(recent.keys.size(), kRecentKeyCount);
    EXPECT_EQ(type("\x26\x26\x28\x28\x25\x27"), 1);
    EXPECT_EQ(toggles, 4);
    for (KeySequence* sequence : sequences)
        delete sequence;
}

namespace {
std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& entry : menu)
        out.push_back(entry.kind == MenuEntry::Separator ? "-"
                      : entry.kind == MenuEntry::Check   ? (entry.checked ? "[x] " : "[ ] ") + entry.label
                                                         : entry.label);
    return out;
}
} // namespace

TEST(MonitorMenu, ModelFollowsTheState) {
    const DisplayTexts english = loadDisplayTexts(kLanguageEnglish);
    MonitorView view;
    view.languageId = kLanguageEnglish;
    view.serviceRunning = true;
    EXPECT_EQ(labels(buildContextMenu(view, english)),
              (std::vector<std::string>{"Stop", "Restart", "Language", "[x] System hint",
                                        "Sites allowed to use your certificates…", "About", "-", "Quit"}));
    view.serviceRunning = false;
    view.silentmode = true;
    view.debugMode = true;
    view.isScreenShot = true;
    const std::vector<MenuEntry> menu = buildContextMenu(view, english);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Start", "Language", "[ ] System hint",
                                                      "Sites allowed to use your certificates…", "About", "-",
                                                      "[x] Screenshots", "Turn off debug mode", "-", "Quit"}));
    EXPECT_EQ(labels(menu[1].children),
              (std::vector<std::string>{"[ ] TradChinese", "[x] English", "[ ] Japanese", "[ ] SimpChinese"}));
    const int commands[] = {kCommandStart, 0, kCommandSystemHint, kCommandGrants, kCommandAbout, 0,
                            kCommandScreenshots, kCommandStopDebugOther, 0, kCommandQuit};
    ASSERT_EQ(menu.size(), std::size(commands));
    for (std::size_t i = 0; i < menu.size(); ++i)
        EXPECT_EQ(menu[i].command, commands[i]) << i;
    EXPECT_EQ(menu[1].children[2].command, kCommandLanguage4);
}

TEST(MonitorMenu, CommandsSwitchLanguageAndSettings) {
    EXPECT_TRUE(runMonitorCommand(kCommandLanguage2));
    EXPECT_TRUE(runMonitorCommand(kCommandLanguage2)); // the checked one again: a balloon again
    EXPECT_TRUE(runMonitorCommand(kCommandLanguage1));
    EXPECT_EQ(fakeTray().balloons,
              (std::vector<std::string>{"Switch toEnglish", "Switch toEnglish", "切換至繁體中文"}));
    EXPECT_EQ(monitorView().languageId, kLanguageTradChinese);
    const bool silent = monitorView().silentmode;
    EXPECT_TRUE(runMonitorCommand(kCommandSystemHint));
    EXPECT_EQ(monitorView().silentmode, !silent);
    EXPECT_FALSE(runMonitorCommand(12345));
    EXPECT_FALSE(runMonitorCommand(61009));
}

TEST(MonitorGrants, WindowTextsInEveryLanguage) {
    struct Case {
        int language;
        const char* title;
        const char* revoke;
        const char* close;
    };
    const Case cases[] = {
        {kLanguageTradChinese, "可使用您憑證的網站", "撤銷", "關閉"},
        {kLanguageEnglish, "Sites allowed to use your certificates", "Revoke", "Close"},
        {kLanguageJapanese, "証明書の使用を許可したサイト", "取り消す", "閉じる"},
        {kLanguageSimpChinese, "可使用您证书的网站", "撤销", "关闭"},
    };
    for (const auto& c : cases) {
        const DisplayTexts texts = loadDisplayTexts(c.language);
        const GrantsView view = composeGrantsView(texts, {}, true, "/home/u/grants");
        EXPECT_EQ(view.title, c.title) << c.language;
        EXPECT_EQ(view.revoke, c.revoke) << c.language;
        EXPECT_EQ(view.close, c.close) << c.language;
        // The menu item opens a window: the title with an ellipsis.
        EXPECT_EQ(texts[kTextMenuGrants], view.title + "…") << c.language;
        EXPECT_NE(view.problem.find("/home/u/grants"), std::string::npos) << c.language << " " << view.problem;
        EXPECT_EQ(view.problem.find("==Folder=="), std::string::npos) << c.language;
    }
    EXPECT_EQ(loadDisplayTexts(kLanguageEnglish)[kTextGrantsNone],
              "No site is allowed always. Sites you allow once are asked again next time.");
    EXPECT_TRUE(composeGrantsView(loadDisplayTexts(kLanguageEnglish), {"https://a.example:443"}, false, "/g")
                    .problem.empty());
}

TEST(MonitorGrants, TheMenuOpensTheWindowWithTheFileReadAnew) {
    namespace fs = std::filesystem;
    unsetenv("XDG_DATA_HOME");
    const std::string component = homeDir() + "/.local/share/KestovaSigningComponent";
    fs::remove_all(component);
    makeDirs(component + "/grants");
    fs::permissions(component, fs::perms::owner_all);
    fs::permissions(component + "/grants", fs::perms::owner_all);
    auto writeGrants = [&](const std::string& text) {
        writeFile(component + "/grants/always", text);
        fs::permissions(component + "/grants/always", fs::perms::owner_read | fs::perms::owner_write);
    };
    ASSERT_TRUE(runMonitorCommand(kCommandLanguage2)); // the monitor's texts, in English
    fakeTray().grantsWindows.clear();
    ASSERT_TRUE(runMonitorCommand(kCommandGrants)); // no file yet: no site
    writeGrants("https://shop.example:443\nhttps://bank.example:443\nhttp://intranet:8080\n");
    ASSERT_TRUE(runMonitorCommand(kCommandGrants)); // read anew at each opening
    ASSERT_EQ(fakeTray().grantsWindows.size(), 2u);
    EXPECT_TRUE(fakeTray().grantsWindows[0].origins.empty());
    EXPECT_EQ(fakeTray().grantsWindows[0].title, "Sites allowed to use your certificates");
    // Sorted by name, as a person looks one up.
    EXPECT_EQ(fakeTray().grantsWindows[1].origins,
              (std::vector<std::string>{"http://intranet:8080", "https://bank.example:443", "https://shop.example:443"}));

    // Each revocation answers what the window shows then.
    const GrantsView one = revokeFromGrantsWindow("https://bank.example:443");
    EXPECT_EQ(one.origins, (std::vector<std::string>{"http://intranet:8080", "https://shop.example:443"}));
    EXPECT_TRUE(one.problem.empty());
    EXPECT_EQ(readFile(component + "/grants/always"), "https://shop.example:443\nhttp://intranet:8080\n");
    EXPECT_TRUE(revokeFromGrantsWindow("all").origins.empty());
    EXPECT_EQ(readFile(component + "/grants/always"), "");

    // A grants folder others may write is not used: the window says so and changes nothing.
    writeGrants("https://shop.example:443\n");
    fs::permissions(component + "/grants", fs::perms::all);
    const GrantsView refused = revokeFromGrantsWindow("https://shop.example:443");
    EXPECT_NE(refused.problem.find(component + "/grants"), std::string::npos) << refused.problem;
    EXPECT_EQ(readFile(component + "/grants/always"), "https://shop.example:443\n");
}
