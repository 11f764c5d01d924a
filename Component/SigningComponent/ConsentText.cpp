// How what a page chose is shown in the consent dialog, and which names and paths it may get.
// Toolkit-free, like the request itself: the component judges chosen paths with it too.
#include "Component/SigningComponent/ConsentRequest.h"
#include "VelantoUtil/Tool.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace consent {

namespace {

// Outside every Unicode code point, which stop at U+10FFFF, so it is never taken for a decoded
// character. Callers test for it before isHidden, whose noncharacter test it would also pass.
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// The code point at `at`, strictly: no overlong form, no surrogate, nothing past U+10FFFF.
// kNotUtf8 for a byte that does not begin such a sequence; `at` moves past what was read.
char32_t nextCodePoint(const std::string& text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, and 0xF5 and up would pass
    // U+10FFFF, so they keep length 0 and are refused below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second-byte ranges refuse overlong three- and four-byte forms (0xE0, 0xF0)
        // and values past U+10FFFF (0xF4), so each accepted code point has exactly one encoding.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F; // U+D800..U+DFFF are surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    // On any failure only the lead byte is consumed, so the next call starts at the following byte
    // and each stray byte is judged, and counted, on its own.
    if (length == 0 || at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        ++at;
        return kNotUtf8;
    }
    // 0x7F >> length keeps the lead's payload bits: 5 for two bytes, 4 for three, 3 for four. For
    // C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is é.
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return kNotUtf8;
        }
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return point;
}

// An inclusive range; kInvisible must stay sorted and non-overlapping for the binary search in
// isInvisible.
struct Range {
    char32_t first, last;
};

// Unicode's format characters (General_Category Cf, 15.0) and the other default-ignorable code
// points (DerivedCoreProperties), reserved ones included: all are drawn as nothing, or steer
// how the text around them is drawn.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool isInvisible(char32_t point) {
    const Range* end = std::end(kInvisible);
    // Finds the first range whose last is not below the point, which holds the point only if it
    // also starts at or before it. For U+200D, 200B–200F is found and holds it; for U+2010 the
    // next range starts at 202A, so false.
    const Range* range = std::lower_bound(std::begin(kInvisible), end, point,
                                          [](const Range& r, char32_t p) { return r.last < p; });
    return range != end && range->first <= point;
}

// Drawn as something other than itself, or not at all: controls, separators of lines and
// paragraphs, invisible characters and noncharacters.
bool isHidden(char32_t point) {
    // Besides C0, DEL and C1 controls and the two separators, this catches U+FDD0–U+FDEF and the
    // last two code points of every plane (U+FFFE, U+1FFFF and so on).
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE || isInvisible(point);
}


// Only the first occurrence is replaced; a text without the placeholder comes back unchanged.
std::string replaced(std::string text, const char* placeholder, const std::string& value) {
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, std::char_traits<char>::length(placeholder), value);
    return text;
}

// Index into kCutMarker and the columns of kRefusals, in the order of their texts. Since Language
// is an int, a value outside the enumerators can reach here and falls back to English.
int languageIndex(Language language) {
    switch (language) {
    case Language::TraditionalChinese: return 0;
    case Language::English: return 1;
    case Language::Japanese: return 2;
    case Language::SimplifiedChinese: return 3;
    }
    return 1;
}

// Traditional Chinese, English, Japanese, Simplified Chinese.
const char* const kCutMarker[4] = {
    "⟨……另有 {n} 個字元未顯示⟩",
    "⟨… {n} more characters not shown⟩",
    "⟨…ほか {n} 文字は表示されていません⟩",
    "⟨……另有 {n} 个字符未显示⟩",
};
// Only English has a singular form; the other languages use kCutMarker for one as well.
const char* const kCutMarkerOne = "⟨… 1 more character not shown⟩";

const char* const kRefusals[][4] = {
    // None
    {"", "", "", ""},
    // NotAbsolute
    {"這不是完整的路徑。", "This is not a full path.", "完全なパスではありません。", "这不是完整的路径。"},
    // Unshowable
    {"名稱中有無法顯示的字元，請選擇其他檔案。",
     "Its name holds characters that cannot be shown; choose another file.",
     "名前に表示できない文字が含まれています。別のファイルを選んでください。",
     "名称中有无法显示的字符，请选择其他文件。"},
    // Hidden
    {"它是隱藏檔案，或位於隱藏資料夾中（名稱以點開頭），那裡存放程式的設定。請選擇其他位置。",
     "It is hidden, or in a hidden folder (a name beginning with a dot), where programs keep "
     "their settings. Choose another place.",
     "隠しファイルか、隠しフォルダー（ドットで始まる名前）の中にあります。そこにはプログラムの設定が"
     "置かれています。別の場所を選んでください。",
     "它是隐藏文件，或位于隐藏文件夹中（名称以点开头），那里存放程序的设置。请选择其他位置。"},
    // Folder
    {"這是資料夾，請選擇檔案。", "This is a folder; choose a file.",
     "これはフォルダーです。ファイルを選んでください。", "这是文件夹，请选择文件。"},
    // NotRegular
    {"這不是一般檔案。", "This is not an ordinary file.", "通常のファイルではありません。",
     "这不是普通文件。"},
    // Executable
    {"這是可以執行的程式，網頁不得讀寫它。", "It is a program that can be run; a page may not "
     "read or write it.",
     "実行できるプログラムです。ページが読み書きすることはできません。",
     "这是可以运行的程序，网页不得读写它。"},
    // Link
    {"這是一個連結，請直接選擇它指向的檔案。", "It is a link; choose the file it points to "
     "instead.",
     "これはリンクです。リンク先のファイルを直接選んでください。",
     "这是一个链接，请直接选择它指向的文件。"},
    // Unreadable
    {"無法檢查這個位置（沒有權限）。", "What is there cannot be examined (no permission).",
     "この場所を確認できません（権限がありません）。", "无法检查这个位置（没有权限）。"},
};
// refusalText indexes by the enumerator's value, so rows must follow PathRefusal's order and each
// new refusal needs a new row.
static_assert(sizeof(kRefusals) / sizeof(kRefusals[0]) == static_cast<int>(PathRefusal::Unreadable) + 1,
              "a text for each refusal");

// relative_path drops the root, so every folder on the way is judged, not just the last name; "."
// and ".." begin with a dot and count too.
bool hasHiddenPart(const std::filesystem::path& path) {
    for (const auto& element : path.relative_path()) {
        const std::string name = element.string();
        if (!name.empty() && name[0] == '.') return true;
    }
    return false;
}

// Only A–Z change; the bytes of multibyte UTF-8 are all 0x80 or above and pass unchanged.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

// Size and SHA-256 cover every byte whatever the content; the text scan then stops at the first
// code point that would need marking. For "a\nb" lines is 2, for "a\n" 1, and an empty input is
// text with 0 lines.
DataDescription describeData(const std::string& bytes) {
    DataDescription out;
    out.bytes = bytes.size();
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof(digest), digest);
    static const char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : digest) {
        out.sha256 += kHex[b >> 4];
        out.sha256 += kHex[b & 0xF];
    }
    out.text = true;
    for (std::size_t at = 0; at < bytes.size() && out.text;) {
        const char32_t point = nextCodePoint(bytes, at);
        if (point == '\n') ++out.lines;
        else if (point == kNotUtf8 || (point != '\t' && isHidden(point))) out.text = false;
    }
    // A rejected input reports no lines, even when line feeds were counted before the bad
    // character.
    if (!out.text) out.lines = 0;
    else if (!bytes.empty() && bytes.back() != '\n') ++out.lines;
    return out;
}

// Code points past the limit are still decoded, only to count them. For "abcdef" with
// maxCharacters 4 the result is "abcd ⟨… 2 more characters not shown⟩"; with 0 only the marker
// comes back, without a leading space.
std::string visibleLine(const std::string& text, std::size_t maxCharacters, Language language) {
    std::string out;
    std::size_t shown = 0, left = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begin = at;
        const char32_t point = nextCodePoint(text, at);
        if (shown == maxCharacters) {
            ++left;
            continue;
        }
        ++shown;
        char marker[32];
        if (point == kNotUtf8) {
            std::snprintf(marker, sizeof(marker), "⟨0x%02X⟩", static_cast<unsigned char>(text[begin]));
            out += marker;
        } else if (point < 0x20) {
            // Tab and line feed are marked here too, unlike in describeData: 0x0A gives U+240A.
            appendUtf8(out, 0x2400 + point);
        } else if (point == 0x7F) {
            appendUtf8(out, 0x2421);
        } else if (isHidden(point)) {
            std::snprintf(marker, sizeof(marker), "⟨U+%04X⟩", static_cast<unsigned>(point));
            out += marker;
        } else {
            // A visible character is copied as its own bytes, already proved well-formed by
            // nextCodePoint.
            out.append(text, begin, at - begin);
        }
    }
    if (left > 0) {
        const std::string cut = left == 1 && language == Language::English
                                    ? kCutMarkerOne
                                    : replaced(kCutMarker[languageIndex(language)], "{n}",
                                               std::to_string(left));
        out += (out.empty() ? "" : " ") + cut;
    }
    return out;
}

// Checks run in order: length and leading dot, trailing dot or space, each code point, device
// names on the part before the first dot, then the extension after the last dot, ignoring case.
// "con.txt" fails on its stem, "SETUP.EXE" and "notes.tar.sh" on their extensions, "report"
// passes.
bool isPlainFileName(const std::string& name) {
    // The file name limit of the common file systems, in bytes.
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    if (name.back() == '.' || name.back() == ' ') return false; // Windows drops them
    for (std::size_t at = 0; at < name.size();) {
        const char32_t point = nextCodePoint(name, at);
        if (point == kNotUtf8 || isHidden(point)) return false;
        // Separators, and what Windows reserves (':' also names a second stream of a file).
        if (point < 0x80 && std::char_traits<char>::find("/\\:*?\"<>|", 9, static_cast<char>(point)))
            return false;
    }
    const std::string lower = lowerAscii(name);
    // Windows opens a device for these names, whatever the extension.
    const std::string stem = lower.substr(0, lower.find('.'));
    static const char* const kDevices[] = {"con", "prn", "aux", "nul"};
    for (const char* device : kDevices)
        if (stem == device) return false;
    // COM0–COM9 and LPT0–LPT9, in any case, as the name was lowered first.
    if (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
        stem[3] >= '0' && stem[3] <= '9')
        return false;
    // What a desktop, a shell or Windows would run, load or follow.
    static const char* const kRunnable[] = {
        // shells and interpreters
        "sh", "bash", "zsh", "csh", "tcsh", "ksh", "fish", "command", "py", "pyw", "pyc", "pyz",
        "pl", "pm", "rb", "php", "phar", "js", "mjs", "cjs", "jse", "lua", "tcl", "awk",
        // Java
        "jar", "jnlp", "class",
        // desktop entries, services, packages and images
        "desktop", "directory", "service", "socket", "timer", "path", "mount", "appimage",
        "flatpak", "flatpakref", "snap", "deb", "rpm", "run", "bin", "elf", "out", "so", "ko",
        // Windows
        "exe", "com", "bat", "cmd", "ps1", "psm1", "psd1", "ps1xml", "vbs", "vbe", "wsf", "wsh",
        "msi", "msp", "msc", "scr", "pif", "cpl", "hta", "lnk", "url", "reg", "inf", "scf",
        "dll", "sys", "ocx", "drv", "application", "appx", "msix", "gadget", "library-ms",
        "settingcontent-ms",
        // macOS
        "app", "pkg", "dmg", "tool", "workflow", "terminal",
    };
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return true;
    const std::string extension = lower.substr(dot + 1);
    for (const char* runnable : kRunnable)
        if (extension == runnable) return false;
    return true;
}

// The first failing check decides: the path's text, its names as given, its names with links
// resolved, then what is at the path itself.
PathRefusal chosenPathRefusal(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path given(path);
    if (path.empty() || !given.is_absolute()) return PathRefusal::NotAbsolute;
    for (std::size_t at = 0; at < path.size();) {
        const char32_t point = nextCodePoint(path, at);
        if (point == kNotUtf8 || isHidden(point)) return PathRefusal::Unshowable;
    }
    if (hasHiddenPart(given)) return PathRefusal::Hidden; // "." and ".." too
    std::error_code error;
    // Where it really is: a folder on the way may be a link into a hidden one.
    const fs::path resolved = fs::weakly_canonical(given, error);
    // weakly_canonical resolves links only in the part that exists, so a file not yet created
    // still resolves; any error it reports becomes Unreadable.
    if (error) return PathRefusal::Unreadable;
    if (hasHiddenPart(resolved)) return PathRefusal::Hidden;
    // symlink_status does not follow a final link, so a link is judged as itself, not its target.
    const fs::file_status link = fs::symlink_status(given, error);
    // Tested before the error, so a path with nothing there is accepted as a new file rather than
    // refused as unreadable.
    if (link.type() == fs::file_type::not_found) return PathRefusal::None; // a new file
    if (error) return PathRefusal::Unreadable;
    if (fs::is_symlink(link)) return PathRefusal::Link;
    if (fs::is_directory(link)) return PathRefusal::Folder;
    if (!fs::is_regular_file(link)) return PathRefusal::NotRegular;
    const fs::perms anyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // Any single execute bit refuses an existing file, whoever holds it.
    if ((link.permissions() & anyExecute) != fs::perms::none) return PathRefusal::Executable;
    return PathRefusal::None;
}

// None gives an empty text in every language.
std::string refusalText(PathRefusal refusal, Language language) {
    return kRefusals[static_cast<int>(refusal)][languageIndex(language)];
}

bool isRefusedChosenPath(const std::string& path, std::string* reason, Language language) {
    const PathRefusal refusal = chosenPathRefusal(path);
    // Written even for an accepted path, then as an empty text.
    if (reason) *reason = refusalText(refusal, language);
    return refusal != PathRefusal::None;
}

} // namespace consent
