// The family's four languages, by the numbers the monitor's menu and settings use, and the
// one the user's locale names.
#pragma once

#include <string>

constexpr int kLanguageTradChinese = 1;
constexpr int kLanguageEnglish = 2;
constexpr int kLanguageJapanese = 4;
constexpr int kLanguageSimpChinese = 8;

// The language for a locale named as Windows names it; English when it names none of the four
// (or is empty: the locale cannot be determined).
int languageForLocale(const std::string& localeName);
