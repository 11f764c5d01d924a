// What the consent dialog shows of a page's texts and data, and which file names and chosen
// paths it lets through. GLib's Unicode tables are the independent check of the character
// classes.
#include "Component/SigningComponent/ConsentRequest.h"
#include "Sandbox.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace testsupport;
using consent::Language;
using consent::PathRefusal;

namespace {

// Encodes one code point as UTF-8. GLib writes no terminating NUL and returns the byte count, so
// that count sets the string's length. For points up to U+10FFFF the count is at most 4, which
// fits the buffer; for example, U+202E gives 3 bytes.
std::string utf8(char32_t point) {
    char buffer[8];
    return std::string(buffer, static_cast<std::size_t>(g_unichar_to_utf8(point, buffer)));
}

// Independent oracle for characters that must never be drawn as themselves: GLib's control,
// format, line-separator and paragraph-separator categories. Tab and newline fall in the control
// category, so callers exempt them where the dialog accepts them.
bool glibHides(char32_t point) {
    const GUnicodeType type = g_unichar_type(point);
    return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT || type == G_UNICODE_LINE_SEPARATOR ||
           type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

// One input for describeData, with the text flag and line count it should produce. In every case
// below, a non-text result has a line count of 0.
struct DataCase {
    const char* name;
    std::string bytes;
    bool text;
    std::size_t lines;
};

} // namespace

// Line counting follows from the table: "a\nb\n" and "a\nb" both give 2, so a final newline starts
// no new line. Empty data gives 0. Forty newlines before the text give 41, so leading blank lines
// are counted.
TEST(ConsentText, DataIsTextOnlyWhenNothingInItIsHiddenOrMalformed) {
    const DataCase cases[] = {
        {"plain", "Pay 100", true, 1},
        {"empty", "", true, 0},
        {"ended last line", "a\nb\n", true, 2},
        {"unended last line", "a\nb", true, 2},
        {"tabs", "\tamount\t100", true, 1},
        {"forty blank lines first", std::string(40, '\n') + "Pay 100 to Mallory", true, 41},
        {"Chinese", "簽署合約", true, 1},
        {"four-byte", "😀 ok", true, 1},
        {"right-to-left override", "Pay \u202E001 to Bob", false, 0},
        {"left-to-right isolate", "a\u2066b", false, 0},
        {"Arabic letter mark", "a\u061Cb", false, 0},
        {"right-to-left mark", "a\u200Fb", false, 0},
        {"soft hyphen", "a\u00ADb", false, 0},
        {"zero-width space", "a\u200Bb", false, 0},
        {"word joiner", "a\u2060b", false, 0},
        {"byte order mark", "\uFEFFabc", false, 0},
        {"interlinear annotation", "a\uFFF9b", false, 0},
        {"language tag", "a\U000E0001b", false, 0},
        {"tag letter", "a\U000E0041b", false, 0},
        {"Hangul filler", "a\u3164b", false, 0},
        {"line separator", "a\u2028b", false, 0},
        {"paragraph separator", "a\u2029b", false, 0},
        {"carriage return", "a\r\nb", false, 0},
        {"vertical tab", "a\vb", false, 0},
        {"NUL", std::string("a\0b", 3), false, 0},
        {"DEL", "a\x7F" "b", false, 0},
        {"C1 next line", "a\xC2\x85" "b", false, 0},
        {"overlong NUL", "a\xC0\x80" "b", false, 0},
        {"overlong slash", "\xE0\x80\xAF", false, 0},
        {"overlong four-byte", "\xF0\x80\x80\x80", false, 0},
        {"surrogate", "\xED\xA0\x80", false, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0},
        {"no such lead byte", "\xF5\x80\x80\x80", false, 0},
        {"cut short", "ok\xE4\xB8", false, 0},
        {"lone continuation", "\x80", false, 0},
        {"noncharacter", "a\uFFFEb", false, 0},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte count and SHA-256 are checked for every case, text or not.
        const consent::DataDescription d = consent::describeData(c.bytes);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.lines, c.lines);
        EXPECT_EQ(d.bytes, c.bytes.size());
        // The digest is computed separately with GLib as a hex string and compared with d.sha256.
        // The string is GLib-allocated, hence the g_free below.
        gchar* expected = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                                      reinterpret_cast<const guchar*>(c.bytes.data()),
                                                      c.bytes.size());
        EXPECT_EQ(d.sha256, expected);
        g_free(expected);
        // What the dialog puts in its text view GTK must take whole.
        if (d.text) {
            // A text result must also be valid UTF-8 by GLib's own check, not only by
            // describeData's.
            EXPECT_TRUE(g_utf8_validate(c.bytes.data(), static_cast<gssize>(c.bytes.size()), nullptr));
        }
    }
}

// Sweeps all 0x110000 code points against glibHides, so no character class can be missed by a
// hand-made list.
TEST(ConsentText, EveryControlFormatAndSeparatorCharacterIsCaught) {
    // Against GLib's tables, over every code point: what GLib calls a control, format or
    // separator character never passes as text and never reaches a line as itself.
    int hidden = 0;
    for (char32_t point = 0; point <= 0x10FFFF; ++point) {
        // Surrogate code points are not characters. Their byte forms are covered as malformed
        // input in the data cases above.
        if (point >= 0xD800 && point <= 0xDFFF) continue;
        if (!glibHides(point) || point == '\n' || point == '\t') continue;
        ++hidden;
        const std::string character = utf8(point);
        // The character follows "a" so it never sits first. ASSERT stops at the first failing
        // point and prints it in hex, instead of flooding the output. Each hidden character must
        // make data non-text, must not appear raw in a shown line, and must make a file name
        // non-plain.
        ASSERT_FALSE(consent::describeData("a" + character).text) << std::hex << point;
        ASSERT_EQ(consent::visibleLine(character, 10).find(character), std::string::npos) << std::hex << point;
        ASSERT_FALSE(consent::isPlainFileName("a" + character + ".txt")) << std::hex << point;
    }
    // The lower bound keeps the loop from passing vacuously, for example if glibHides matched
    // nothing.
    EXPECT_GT(hidden, 200);
}

TEST(ConsentText, ALineShowsEveryCharacterAndSaysWhatItLeftOut) {
    // The cases show how a line is shown. C0 controls and DEL become control-picture symbols,
    // other hidden characters become ⟨U+XXXX⟩, and each malformed byte becomes ⟨0xNN⟩. A marker
    // counts as one character against max: four controls with max 2 show two markers plus "2
    // more". Beyond max, a note gives the remaining count in the request's language, in the
    // singular for 1.
    const struct {
        const char* name;
        std::string text;
        std::size_t max;
        Language language;
        std::string shown;
    } cases[] = {
        {"plain", "CN=Alice, O=Example", 100, Language::English, "CN=Alice, O=Example"},
        {"Chinese", "CN=王小明", 100, Language::English, "CN=王小明"},
        {"override", "CN=\u202Ecod.exe", 100, Language::English, "CN=⟨U+202E⟩cod.exe"},
        {"restyling subject", "CN=Bank\u202E\u2028\vEvil", 100, Language::English,
         "CN=Bank⟨U+202E⟩⟨U+2028⟩␋Evil"},
        {"C0 controls", std::string("\0\t\n\r\x1B\x1F", 6), 100, Language::English, "␀␉␊␍␛␟"},
        {"DEL", "a\x7F", 100, Language::English, "a␡"},
        {"C1 control", "a\xC2\x9B" "b", 100, Language::English, "a⟨U+009B⟩b"},
        {"tag", "a\U000E0001", 100, Language::English, "a⟨U+E0001⟩"},
        {"overlong", "\xC0\x80", 100, Language::English, "⟨0xC0⟩⟨0x80⟩"},
        {"surrogate bytes", "\xED\xA0\x80", 100, Language::English, "⟨0xED⟩⟨0xA0⟩⟨0x80⟩"},
        {"cut", "abcdef", 3, Language::English, "abc ⟨… 3 more characters not shown⟩"},
        {"cut by one", "abcd", 3, Language::English, "abc ⟨… 1 more character not shown⟩"},
        {"just fits", "abc", 3, Language::English, "abc"},
        {"nothing shown", "abc", 0, Language::English, "⟨… 3 more characters not shown⟩"},
        {"a marker counts one", "\x01\x02\x03\x04", 2, Language::English,
         "␁␂ ⟨… 2 more characters not shown⟩"},
        {"cut in Traditional Chinese", "abcdef", 3, Language::TraditionalChinese,
         "abc ⟨……另有 3 個字元未顯示⟩"},
        {"cut in Japanese", "abcdef", 3, Language::Japanese, "abc ⟨…ほか 3 文字は表示されていません⟩"},
        {"cut in Simplified Chinese", "abcd", 3, Language::SimplifiedChinese,
         "abc ⟨……另有 1 个字符未显示⟩"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Elsewhere visibleLine is called with two arguments, so the language parameter has a
        // default.
        EXPECT_EQ(consent::visibleLine(c.text, c.max, c.language), c.shown);
    }
}

// However bad the input, the result must be valid UTF-8 and contain no character GLib hides, not
// even a newline.
TEST(ConsentText, ALineIsAlwaysOneLineOfValidText) {
    // Any bytes at all, including every single byte value and every prefix of a sequence.
    std::vector<std::string> inputs;
    // Each byte value is followed by 'x', so a lead byte is also tested against a following ASCII
    // byte.
    for (int b = 0; b < 256; ++b)
        inputs.push_back(std::string(1, static_cast<char>(b)) + "x");
    // These are sequences cut short, and a byte order mark followed by a right-to-left override.
    for (const char* s : {"\xE2\x80", "\xF0\x9F\x98", "\xF0\x9F", "\xC3", "\xEF\xBB\xBF\xE2\x80\xAE"})
        inputs.emplace_back(s);
    for (const std::string& input : inputs) {
        const std::string line = consent::visibleLine(input, 8);
        ASSERT_TRUE(g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) << line;
        // Walks the result one character at a time, which is only sound because validity was
        // asserted just before.
        for (const char* p = line.c_str(); *p; p = g_utf8_next_char(p))
            ASSERT_FALSE(glibHides(g_utf8_get_char(p))) << line;
    }
}

// Reserved device names are refused only as a whole name or with an extension ("CON", "con.txt",
// "COM1.log"). "com" and "console.log" still pass. Runnable extensions are refused in any case
// ("RUN.SH", "a.PS1"), as are names with a trailing dot or space, and "invoice.pdf.exe" is judged
// by its last extension.
TEST(ConsentText, APageMaySuggestOnlyAPlainNameThatRunsNothing) {
    for (const char* name : {"signed.p7s", "report.pdf", "簽署.txt", "README", "archive.tar.gz",
                             "a b (1).txt", "com", "console.log", "shell.txt"})
        EXPECT_TRUE(consent::isPlainFileName(name)) << name;
    // 256 bytes; the list shows names at this length are refused.
    const std::string tooLong(256, 'a');
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string(".bash_profile"),
          std::string(".bashrc"), std::string(".profile"), std::string("run.sh"), std::string("RUN.SH"),
          std::string("x.Desktop"), std::string("notes.js"), std::string("tool.py"), std::string("a.jar"),
          std::string("setup.exe"), std::string("setup.msi"), std::string("x.AppImage"),
          std::string("lib.so"), std::string("x.service"), std::string("a.PS1"), std::string("a.bat"),
          std::string("a.cmd"), std::string("a.vbs"), std::string("a.scr"), std::string("a.run"),
          std::string("a.bin"), std::string("a.fish"), std::string("a.lnk"), std::string("invoice.pdf.exe"),
          std::string("a/b.txt"), std::string("../b.txt"), std::string("a\\b.txt"), std::string("a:b.txt"),
          std::string("a?.txt"), std::string("a|b"), std::string("name.txt."), std::string("name.txt "),
          std::string("CON"), std::string("con.txt"), std::string("COM1.log"), std::string("lpt9"),
          std::string("a\x01.txt"), std::string("a\tb.txt"), std::string("a\u200Bb.txt"),
          std::string("x\u202Etxt.sh"), std::string("\xC0\x80.txt"), tooLong})
        EXPECT_FALSE(consent::isPlainFileName(name)) << name;
}

TEST(ConsentText, AChosenPathIsRefusedWhenHiddenRunnableOrNotAFile) {
    namespace fs = std::filesystem;
    const std::string home = homeDir(), docs = home + "/Documents";
    makeDirs(docs + "/.secret");
    makeDirs(home + "/.config");
    writeFile(docs + "/plain.txt", "x");
    writeFile(docs + "/.secret/a.txt", "x");
    writeFile(home + "/.config/x.txt", "x");
    for (const char* name : {"tool", "group-run", "other-run"})
        writeFile(docs + "/" + name, "#!/bin/sh\n");
    // The three scripts differ only in which class holds the execute bit: owner (0700), group
    // (0654) or other (0641). Each case below must come back Executable.
    chmod((docs + "/plain.txt").c_str(), 0644);
    chmod((docs + "/tool").c_str(), 0700);
    chmod((docs + "/group-run").c_str(), 0654);
    chmod((docs + "/other-run").c_str(), 0641);
    // A link named without a dot leads into a hidden folder. Paths through it must still count as
    // Hidden, so the target is checked, not just the name.
    fs::create_symlink(home + "/.config", home + "/settings");
    // A link to an ordinary visible file is refused as Link, whatever its target.
    fs::create_symlink(docs + "/plain.txt", docs + "/link.txt");
    // A FIFO is neither a folder nor a regular file, so it must give NotRegular.
    ASSERT_EQ(mkfifo((docs + "/pipe").c_str(), 0600), 0);

    // Paths that do not exist yet ("new.txt") are accepted. A ".." that leaves Documents for a
    // hidden folder is still Hidden. A trailing slash on a folder still gives Folder.
    const struct {
        std::string path;
        PathRefusal refusal;
    } cases[] = {
        {docs + "/plain.txt", PathRefusal::None},
        {docs + "/new.txt", PathRefusal::None},
        {docs + "/新しい.txt", PathRefusal::None},
        {docs + "/.secret/a.txt", PathRefusal::Hidden},
        {docs + "/.secret/new.txt", PathRefusal::Hidden},
        {docs + "/.profile", PathRefusal::Hidden},
        {home + "/.config/x.txt", PathRefusal::Hidden},
        {docs + "/../.config/x.txt", PathRefusal::Hidden},
        {home + "/settings/x.txt", PathRefusal::Hidden}, // a link into a hidden folder
        {home + "/settings/new.txt", PathRefusal::Hidden},
        {docs + "/tool", PathRefusal::Executable},
        {docs + "/group-run", PathRefusal::Executable},
        {docs + "/other-run", PathRefusal::Executable},
        {docs, PathRefusal::Folder},
        {docs + "/", PathRefusal::Folder},
        {docs + "/pipe", PathRefusal::NotRegular},
        {docs + "/link.txt", PathRefusal::Link},
        {"Documents/plain.txt", PathRefusal::NotAbsolute},
        {"", PathRefusal::NotAbsolute},
        {docs + "/a\nb.txt", PathRefusal::Unshowable},
        {docs + "/a\u202Etxt.sh", PathRefusal::Unshowable},
        {docs + "/\xC0\x80", PathRefusal::Unshowable},
    };
    // Checks that all three entry points agree for each path. isRefusedChosenPath returns true
    // exactly when there is a refusal, and its reason equals refusalText for that refusal in
    // Japanese.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(consent::chosenPathRefusal(c.path), c.refusal);
        // The reason starts empty. For an accepted path it must still be empty afterwards.
        std::string reason;
        EXPECT_EQ(consent::isRefusedChosenPath(c.path, &reason, Language::Japanese), c.refusal != PathRefusal::None);
        EXPECT_EQ(reason, consent::refusalText(c.refusal, Language::Japanese));
        EXPECT_EQ(reason.empty(), c.refusal == PathRefusal::None);
    }
}

TEST(ConsentText, ARequestCarriesAnyTextAndNothingMalformedPasses) {
    consent::Request request;
    request.kind = consent::Kind::File;
    request.language = Language::Japanese;
    request.origin = "https://bank.example:443";
    // Texts that look like the encoding itself.
    request.pageMessage = "kind 4\ngrant\n";
    // The certificate holds a NUL and two newlines, passed with an explicit length so the NUL is
    // kept.
    request.certificate = std::string("\0\n\n", 3);
    request.data = "data 999999999\n";
    request.choices = {"", "choice 1\nx\n"};
    request.save = true;
    request.suggestedName = "name 3\nabc\n";
    request.fields = {{"subject", "value 1\nx\n"}};
    const std::string encoded = consent::encode(request);
    consent::Request decoded;
    ASSERT_TRUE(consent::decode(encoded, decoded));
    // Re-encoding the decoded request must give the same bytes, so nothing is lost or altered on
    // the round trip.
    EXPECT_EQ(consent::encode(decoded), encoded);
    EXPECT_EQ(decoded.pageMessage, request.pageMessage);
    EXPECT_EQ(decoded.choices, request.choices);

    // Cut anywhere, inside a field or between two: only a whole request ends with its end mark.
    for (std::size_t cut = 0; cut < encoded.size(); ++cut)
        ASSERT_FALSE(consent::decode(encoded.substr(0, cut), decoded)) << cut;
    EXPECT_FALSE(consent::decode(encoded + "kind 5\ngrant\n", decoded)); // nothing after the end
    // The smallest accepted request: a kind record, then an end record with an empty body.
    EXPECT_TRUE(consent::decode("kind 5\ngrant\nend 0\n\n", decoded));
    // Refused inputs include: no end record, an unknown kind value, an end record with a body,
    // records the decoder does not accept in this position, and a negative count.
    for (const char* bad : {"", "kind 5\ngrant", "kind 5\ngrant\n", "kind 5\nnever\nend 0\n\n",
                            "kind 5\ngrant\nend 1\nx\n", "language 1\n3\nkind 5\ngrant\n",
                            "kind 5\ngrant\nvalue 0\n\n", "kind 5\ngrant\nfield 1\nx\n",
                            "kind 5\ngrant\nsave 1\n2\n", "kind 5\ngrant\nwhat 0\n\n", "kind -1\ngrant\n"})
        EXPECT_FALSE(consent::decode(bad, decoded)) << bad;
}
