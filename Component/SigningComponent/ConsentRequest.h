// What the component asks the consent program, and how what a page chose is shown in it.
// Toolkit-free: the component builds requests and judges chosen files with it, the dialog
// program reads requests and draws texts with it.
//
// Every text in a request may come from a page (or from a file a page gave): the encoding is
// length-prefixed, so no text can break into another field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace consent {

enum class Kind {
    Grant,           // may the page see and use the user's certificates at all?
    Sign,            // one signature with a store key: certificate, data
    SignBatch,       // several signatures without asking each time
    Add,             // a PKCS#12 identity into the store: certificate
    Delete,          // a certificate and its key out of the store: certificate
    Export,          // a store key into a PKCS#12 file: certificate
    Generate,        // a new store key for a request: subject asked for (certificate field)
    Pick,            // one certificate of several: choices
    File,            // the file chooser: save, title, filterName, patterns, suggestedName
    ShowCertificate, // a certificate's details: fields; only a Close button
};

// The monitor's language numbers.
enum class Language : int { TraditionalChinese = 1, English = 2, Japanese = 4, SimplifiedChinese = 8 };

struct Request {
    Kind kind = Kind::Grant;
    Language language = Language::English;
    // The page, as "scheme://host:port" in ASCII; empty when the component was not told.
    std::string origin;
    // Set by the page (QvCAPISetDisplayMessage): shown labelled as the page's.
    std::string pageMessage;
    // One line describing the certificate concerned (subject, issuer, validity).
    std::string certificate;
    // The bytes to be signed (Sign).
    std::string data;
    // Pick: one line per certificate, in the order the exit code counts them.
    std::vector<std::string> choices;
    // File.
    bool save = false;
    std::string pageTitle, filterName, patterns, suggestedName;
    // ShowCertificate: (field, value) in order; fields "subject", "issuer", "notBefore",
    // "notAfter", "serial", "sha256", "sha1".
    std::vector<std::pair<std::string, std::string>> fields;
};

// The program's exit codes.
constexpr int kExitAllowed = 0;    // allowed; for Grant: this session only
constexpr int kExitRefused = 1;    // refused, or the dialog was closed
constexpr int kExitTimedOut = 2;   // no answer within the time allowed
constexpr int kExitNoDisplay = 3;  // no display to ask on
constexpr int kExitAlways = 4;     // Grant: always for this site
constexpr int kExitBadRequest = 5; // the request could not be read
constexpr int kExitPicked = 10;    // Pick: 10 + the index chosen

// The largest request a dialog reads: a page's data may be as large as a call may be.
constexpr std::size_t kMaxRequestBytes = 40u << 20;

std::string encode(const Request& request);
// False (and the request untouched) for anything but a whole, well-formed request.
bool decode(const std::string& bytes, Request& request);

// ---- How what a page chose is shown (ConsentText.cpp) ----

// What the dialog tells of the bytes to be signed.
struct DataDescription {
    // Shown as text: valid UTF-8 holding no control character but line feed and tab, and
    // nothing that is drawn invisibly or reorders or separates what follows (see visibleLine).
    bool text = false;
    std::size_t bytes = 0;
    std::size_t lines = 0; // text only: its line feeds, and one more for an unended last line
    std::string sha256;    // lower-case hexadecimal
};
DataDescription describeData(const std::string& bytes);

// Text larger than this is described (size, lines, SHA-256) but not put in the dialog's view.
constexpr std::size_t kMaxShownTextBytes = 1u << 20;

// A text a page chose (or a file a page gave), on one line and with nothing hidden: C0
// controls become the Control Pictures U+2400 + n (line feed ␊), DEL ␡, other controls,
// format characters, line and paragraph separators, other default-ignorable characters and
// noncharacters "⟨U+202E⟩", bytes that are not UTF-8 "⟨0xC0⟩". Past maxCharacters (each code
// point or stray byte of the text counts one) it is cut, with a marker in the language saying
// how many were left out.
std::string visibleLine(const std::string& text, std::size_t maxCharacters,
                        Language language = Language::English);

// A name a page may suggest for saving: a plain, visible name without a folder, not hidden
// (no leading dot), not a program, script, library or desktop entry by its extension, and
// one that means the same file on Windows (no reserved characters or device names, no
// trailing dot or space).
bool isPlainFileName(const std::string& name);

// Why a path the user chose is refused all the same.
enum class PathRefusal {
    None,
    NotAbsolute,
    Unshowable, // holds characters visibleLine would have to mark, or bytes that are not UTF-8
    Hidden,     // a name on its way (as given, or with links resolved) begins with a dot
    Folder,
    NotRegular, // a device, pipe or socket
    Executable, // an existing file someone may run
    Link,       // the file itself is a symbolic link
    Unreadable, // what is there cannot be examined
};
// Judged on the path and on what exists there now.
PathRefusal chosenPathRefusal(const std::string& path);
std::string refusalText(PathRefusal refusal, Language language);
// True when the path must not be used; the reason, in the language, in *reason.
bool isRefusedChosenPath(const std::string& path, std::string* reason = nullptr,
                         Language language = Language::English);

} // namespace consent
