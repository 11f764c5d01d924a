/*
 * Maps a locale name to one of the four language numbers with substring tests on a lowercased
 * copy, logging the choice and falling back to English when nothing matches.
 */
#include "VelantoUtil/Language.h"

#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"

#include <cstdlib>

int languageForLocale(const std::string& localeName) {
    char* lower = toLowerCopy(localeName.c_str());
    const std::string locale = lower ? lower : "";
    std::free(lower);
    logNormal("Detect language: ", locale.c_str());
    // Chinese is tested before English, so "Chinese (Simplified)" lowers to "chinese (simplified)"
    // and yields 8, while Chinese without "simplified" yields the traditional number 1.
    if (locale.find("chinese") != std::string::npos) {
        if (locale.find("simplified") != std::string::npos) {
            logNormal("Language: ", "Language_SimpChinese");
            return kLanguageSimpChinese;
        }
        logNormal("Language: ", "Language_TradChinese");
        return kLanguageTradChinese;
    }
    if (locale.find("english") != std::string::npos) {
        logNormal("Language: ", "Language_English");
        return kLanguageEnglish;
    }
    if (locale.rfind("ja", 0) == 0) {
        logNormal("Language: ", "Language_Japan");
        return kLanguageJapanese;
    }
    logNormal("Language (default): ", "Language_English");
    return kLanguageEnglish;
}
