// The monitor's toolkit-free pieces: display texts in four languages, the settings file, the
// language of the user's locale, the about-box text, the installed-component lines and what
// the window of the sites allowed always shows.
#pragma once

#include "VelantoUtil/Language.h"

#include <string>
#include <vector>

enum DisplayText {
    kTextStarted,
    kTextStopped,
    kTextRestarted,
    kTextMenuStart,
    kTextMenuStop,
    kTextMenuRestart,
    kTextMenuLanguage,
    kTextLanguage1,
    kTextLanguage2,
    kTextLanguage4,
    kTextLanguage8,
    kTextSystemHint,
    kTextAbout,
    kTextScreenshots,
    kTextDebugOff,
    kTextDebugOn,
    kTextQuit,
    kTextSwitchTo,
    kTextScreenshotSaved,
    kTextVersion,
    kTextAboutShort,
    kTextAboutLong,
    kTextMenuGrants,
    kTextGrantsTitle,
    kTextGrantsIntro,
    kTextGrantsNone,
    kTextGrantsRevoke,
    kTextGrantsRevokeAll,
    kTextGrantsClose,
    kTextGrantsFailed,
    kDisplayTextCount
};

// One language's texts (UTF-8).
struct DisplayTexts {
    std::string text[kDisplayTextCount];
    const std::string& operator[](DisplayText which) const { return text[which]; }
};

// The texts of the language (1, 2, 4 or 8; any other number gives English).
DisplayTexts loadDisplayTexts(int languageId);
// The name text of a language number within a set of texts.
DisplayText languageNameText(int languageId);

constexpr char kVelantoName[] = "KestovaQvCAPIVelanto";
constexpr char kServerVersionText[] = "1.0.23.0510";
constexpr char kMonitorVersion[] = "1.0.20.0309";
constexpr char kPublisher[] = "Kestova";
constexpr char kAboutCaption[] = "KestovaQvCAPIVelanto Monitor";

// ---- Settings file ---------------------------------------------------------------------

struct MonitorSettings {
    bool isScreenShot = false;
    bool silentmode = false;
    bool autocheckupdate = true;
};
// The three lines, in their fixed order and form.
std::string buildConfigText(const MonitorSettings& settings);
// Takes each setting the text names ("=false" wins over "=true"); true when one is missing,
// so the file is to be written again from the values.
bool readConfigText(const std::string& text, MonitorSettings& settings);

// ---- About box ---------------------------------------------------------------------------

// The about text: the long template in debug mode, else the short one, with the placeholders
// filled and the installed components in place of "=InstallerVersion=".
std::string composeAboutText(const DisplayTexts& texts, bool debugMode,
                             const std::string& installedText);

constexpr std::size_t kInstalledTextLimit = 1023; // characters
constexpr std::size_t kComponentFileLimit = 511;  // bytes

// Fills installedText from the folder tree while it is empty: every "...DisplayName.txt" of the
// first folder that has one, with its "Version.txt", both read as code page 950.
void collectInstalledComponents(const std::string& folder, const DisplayTexts& texts,
                                std::string& installedText);
// Appends the line of one DisplayName.txt; false (nothing added) when it would pass the limit.
bool addComponentLine(const std::string& displayNamePath, const DisplayTexts& texts,
                      std::string& installedText);

// ---- Sites allowed always ----------------------------------------------------------------

// What the window of the sites the user allowed always shows. The origins came from pages:
// they are shown as plain text, never as markup.
struct GrantsView {
    std::string title, intro, none, revoke, revokeAll, close;
    std::vector<std::string> origins; // sorted
    std::string problem;              // why the last change was not made; empty when it was
};
// The view in the texts' language; a failed change names the grants folder it could not write.
GrantsView composeGrantsView(const DisplayTexts& texts, std::vector<std::string> origins,
                             bool changeFailed, const std::string& grantsFolder);
// The same with the origins read anew from the grants file.
GrantsView readGrantsView(const DisplayTexts& texts, bool changeFailed = false);
// Revokes the origin (or every one for "all") and answers the view read afterwards.
GrantsView revokeAndReadGrantsView(const DisplayTexts& texts, const std::string& origin);
