/*
 * Builds what the monitor shows and stores: display texts in the chosen language, the about text
 * with its placeholders filled, the list of installed components, the grants view, and the
 * settings text. loadDisplayTexts copies one column of kTextTable into a DisplayTexts, which the
 * other functions index by DisplayText. collectInstalledComponents walks a folder for display-name
 * files and adds a line per component through addComponentLine, and composeAboutText later inserts
 * that list. The grants view takes the always-allowed origins from the signing module, sorted,
 * with a notice when a change could not be written.
 */
#include "VelantoMonitor/Util.h"

#include "Component/SigningComponent/Grants.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// Columns in the order of the language numbers 1, 2, 4 and 8.
struct TextRow {
    // The DisplayTexts slot this row fills.
    DisplayText which;
    const char* text[4];
};

const char kRightsNotice[] = "Copyright (c) =Publisher=. All rights reserved. \n";

// Rows may stand in any order, since each is placed by its which. The =...= placeholders are
// filled by composeAboutText and ==Folder== by composeGrantsView.
const TextRow kTextTable[] = {
    {kTextStarted, {"已啟動", "turned on", "起動している", "已启动"}},
    {kTextStopped, {"已關閉", "turned off", "停止している", "已关闭"}},
    {kTextRestarted, {"已重新啟動", "already restarted", "再起動している", "已重新启动"}},
    {kTextMenuStart, {"啟動", "Start", "起動する", "启动"}},
    {kTextMenuStop, {"停止", "Stop", "停止する", "停止"}},
    {kTextMenuRestart, {"重新啟動", "Restart", "再起動する", "重新启动"}},
    {kTextMenuLanguage, {"語言", "Language", "語言", "語言"}},
    {kTextLanguage1, {"繁體中文", "TradChinese", "繁体字中国語", "繁体中文"}},
    {kTextLanguage2, {"英文", "English", "英語", "英文"}},
    {kTextLanguage4, {"日文", "Japanese", "日本語", "日文"}},
    {kTextLanguage8, {"簡體中文", "SimpChinese", "簡体字中国語", "简体中文"}},
    {kTextSystemHint, {"系統提示", "System hint", "システムメッセージ", "系统提示"}},
    {kTextAbout, {"關於", "About", "バージョン情報", "关于"}},
    {kTextScreenshots, {"螢幕截圖", "Screenshots", "スクリーンショット", "萤幕截图"}},
    {kTextDebugOff, {"關閉除錯模式", "Turn off debug mode", "デバッグモードを停止する", "关闭除错模式"}},
    {kTextDebugOn, {"開啟除錯模式", "Turn on debug mode", "デバッグモードを起動する", "开启除错模式"}},
    {kTextQuit, {"離開", "Quit", "中止", "退出"}},
    {kTextSwitchTo, {"切換至", "Switch to", "に切り替え", "切换至"}},
    {kTextScreenshotSaved,
     {"已成功輸出 ==FileName== 至桌面", "Output ==FileName== to desktop success",
      "デスクトップに ==FileName== を出力完了", "已成功輸出 ==FileName== 至桌面"}},
    {kTextVersion, {"版本：", "Version:", "バージョン：", "版本："}},
    {kTextAboutShort,
     {"=InstallerVersion=", "=InstallerVersion=", "=InstallerVersion=", "=InstallerVersion="}},
    {kTextAboutLong,
     {"=InstallerVersion==VelantoName= 主程式版本：=ServerVersion= \nMonitor 版本：=MonitorVersion= \n",
      "=InstallerVersion==VelantoName= program version: =ServerVersion= \nMonitor version: =MonitorVersion= \n",
      "=InstallerVersion==VelantoName= プログラムバージョン：=ServerVersion= \nMonitor バージョン：=MonitorVersion= \n",
      "=InstallerVersion==VelantoName= 主程式版本：=ServerVersion= \nMonitor 版本：=MonitorVersion= \n"}},
    {kTextMenuGrants,
     {"可使用您憑證的網站…", "Sites allowed to use your certificates…", "証明書の使用を許可したサイト…",
      "可使用您证书的网站…"}},
    {kTextGrantsTitle,
     {"可使用您憑證的網站", "Sites allowed to use your certificates", "証明書の使用を許可したサイト",
      "可使用您证书的网站"}},
    {kTextGrantsIntro,
     {"您已一律允許下列網站，它們不必再詢問您即可查看並使用您的憑證。撤銷後，該網站下次會再詢問您。",
      "You allowed these sites always: they see and use your certificates without asking you. "
      "Revoke a site and it asks you again next time.",
      "以下のサイトには常に許可しています。これらのサイトは確認なしで証明書を参照・使用できます。"
      "取り消すと、次回はまた確認されます。",
      "您已始终允许下列网站，它们无需再询问您即可查看并使用您的证书。撤销后，该网站下次会再询问您。"}},
    {kTextGrantsNone,
     {"沒有一律允許的網站。僅允許一次的網站，下次會再詢問您。",
      "No site is allowed always. Sites you allow once are asked again next time.",
      "常に許可しているサイトはありません。一度だけ許可したサイトは、次回また確認されます。",
      "没有始终允许的网站。仅允许一次的网站，下次会再询问您。"}},
    {kTextGrantsRevoke, {"撤銷", "Revoke", "取り消す", "撤销"}},
    {kTextGrantsRevokeAll, {"全部撤銷", "Revoke all", "すべて取り消す", "全部撤销"}},
    {kTextGrantsClose, {"關閉", "Close", "閉じる", "关闭"}},
    {kTextGrantsFailed,
     {"無法變更：授權資料夾 ==Folder== 無法寫入。", "Nothing was changed: the folder ==Folder== cannot be written.",
      "変更できませんでした。フォルダー ==Folder== に書き込めません。",
      "无法更改：授权文件夹 ==Folder== 无法写入。"}},
};
static_assert(sizeof(kTextTable) / sizeof(kTextTable[0]) == kDisplayTextCount,
              "every display text has its row");

// Any language ID other than the three listed gives column 1.
int column(int languageId) {
    switch (languageId) {
    case kLanguageTradChinese:
        return 0;
    case kLanguageJapanese:
        return 2;
    case kLanguageSimpChinese:
        return 3;
    default:
        return 1;
    }
}

std::string replaceAll(std::string text, const std::string& find, const std::string& by) {
    // The search goes on after the replacement, so a by that contains find is not replaced again;
    // replacing "=A=" by "x=A=" changes each occurrence once.
    for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + by.size()))
        text.replace(at, find.size(), by);
    return text;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, code points: "é" is
// 2 bytes and 1 character.
std::size_t characters(const std::string& utf8) {
    std::size_t count = 0;
    for (unsigned char c : utf8)
        count += (c & 0xC0) != 0x80;
    return count;
}

// A component file's text: at most 511 bytes, read as code page 950; empty otherwise. The
// shared data folder is open to every user: only a trusted file is read.
std::string readComponentFile(const std::string& path) {
    std::string bytes;
    if (!platform::readTrustedFile(path, bytes, kComponentFileLimit)) return std::string();
    // Cuts the text at its first zero byte, if any.
    bytes.resize(std::string(bytes.c_str()).size());
    return platform::codePageToUtf8(950, bytes);
}

} // namespace

DisplayTexts loadDisplayTexts(int languageId) {
    DisplayTexts texts;
    const int at = column(languageId);
    for (const auto& row : kTextTable)
        texts.text[row.which] = row.text[at];
    // The notice brings =Publisher=, which composeAboutText fills.
    texts.text[kTextAboutShort] += kRightsNotice;
    texts.text[kTextAboutLong] += kRightsNotice;
    return texts;
}

DisplayText languageNameText(int languageId) {
    switch (languageId) {
    case kLanguageTradChinese:
        return kTextLanguage1;
    case kLanguageJapanese:
        return kTextLanguage4;
    case kLanguageSimpChinese:
        return kTextLanguage8;
    default:
        return kTextLanguage2;
    }
}

std::string buildConfigText(const MonitorSettings& settings) {
    // Writes the three keys in the form readConfigText looks for.
    auto word = [](bool value) { return value ? "true" : "false"; };
    return std::string("isScreenShot=") + word(settings.isScreenShot) + "\nsilentmode=" +
           word(settings.silentmode) + "\nautocheckupdate=" + word(settings.autocheckupdate) + "\n";
}

bool readConfigText(const std::string& text, MonitorSettings& settings) {
    struct Setting {
        const char* key;
        bool* value;
    };
    const Setting settingsInOrder[] = {{"isScreenShot", &settings.isScreenShot},
                                       {"silentmode", &settings.silentmode},
                                       {"autocheckupdate", &settings.autocheckupdate}};
    bool missing = false;
    // Each key is sought anywhere in the text, and "=false" is checked first, so a text holding
    // both reads false. A missing key leaves its setting unchanged and makes the result true.
    for (const auto& setting : settingsInOrder) {
        if (text.find(std::string(setting.key) + "=false") != std::string::npos)
            *setting.value = false;
        else if (text.find(std::string(setting.key) + "=true") != std::string::npos)
            *setting.value = true;
        else
            missing = true;
    }
    return missing;
}

std::string composeAboutText(const DisplayTexts& texts, bool debugMode,
                             const std::string& installedText) {
    std::string text = texts[debugMode ? kTextAboutLong : kTextAboutShort];
    text = replaceAll(text, "=VelantoName=", kVelantoName);
    text = replaceAll(text, "=ServerVersion=", kServerVersionText);
    text = replaceAll(text, "=MonitorVersion=", kMonitorVersion);
    text = replaceAll(text, "=Publisher=", kPublisher);
    // The component list goes in last, so placeholders inside the component files are not filled.
    return replaceAll(text, "=InstallerVersion=", installedText);
}

void collectInstalledComponents(const std::string& folder, const DisplayTexts& texts,
                                std::string& installedText) {
    // Fills installedText only when it starts empty; text already there is left as it is.
    if (!installedText.empty()) return;
    std::vector<platform::FoundEntry> entries;
    if (!platform::findFiles(folder, "*", entries)) return;
    for (const auto& entry : entries) {
        const std::string path = folder + platform::pathSeparator() + entry.name;
        // Each entry is checked as a display-name file, and each directory is searched as well,
        // depth first.
        if (isDisplayNameFile(path.c_str())) addComponentLine(path, texts, installedText);
        if (entry.directory) collectInstalledComponents(path, texts, installedText);
    }
}

bool addComponentLine(const std::string& displayNamePath, const DisplayTexts& texts,
                      std::string& installedText) {
    // The last "DisplayName.txt" in the path is swapped for "Version.txt", so "A/DisplayName.txt"
    // also reads "A/Version.txt". A path without that name adds nothing.
    const std::size_t cut = displayNamePath.rfind("DisplayName.txt");
    if (cut == std::string::npos) return false;
    const std::string versionPath = displayNamePath.substr(0, cut) + "Version.txt";
    // An unreadable file gives an empty part, so the line still holds the spaces and the version
    // label. The limit below counts characters, not bytes.
    const std::string line = readComponentFile(displayNamePath) + " " + texts[kTextVersion] +
                             readComponentFile(versionPath) + " \n";
    // A line that does not fit is left out whole rather than cut.
    if (characters(installedText) + characters(line) > kInstalledTextLimit) return false;
    installedText += line;
    return true;
}

GrantsView composeGrantsView(const DisplayTexts& texts, std::vector<std::string> origins,
                             bool changeFailed, const std::string& grantsFolder) {
    GrantsView view;
    view.title = texts[kTextGrantsTitle];
    view.intro = texts[kTextGrantsIntro];
    view.none = texts[kTextGrantsNone];
    view.revoke = texts[kTextGrantsRevoke];
    view.revokeAll = texts[kTextGrantsRevokeAll];
    view.close = texts[kTextGrantsClose];
    // The file keeps them in the order they were allowed; a person looks a site up by name.
    std::sort(origins.begin(), origins.end());
    view.origins = std::move(origins);
    // The problem notice is set only after a failed change; otherwise view.problem is untouched.
    if (changeFailed) view.problem = replaceAll(texts[kTextGrantsFailed], "==Folder==", grantsFolder);
    return view;
}

GrantsView readGrantsView(const DisplayTexts& texts, bool changeFailed) {
    return composeGrantsView(texts, signing::alwaysAllowedOrigins(), changeFailed, signing::grantsFolder());
}

GrantsView revokeAndReadGrantsView(const DisplayTexts& texts, const std::string& origin) {
    // A negative count means the grants file could not be written. The view is read again either
    // way, so it shows what the file now holds.
    const int revoked = signing::revokeAlways(origin);
    if (revoked < 0)
        logWarning("Revoke grant: ", "the grants file cannot be written");
    else
        logNormalInt("Revoked grants: ", revoked);
    return readGrantsView(texts, revoked < 0);
}
