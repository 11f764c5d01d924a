// What the component asks the consent program, and how what a page chose is shown in it.
// Toolkit-free: the component builds requests and judges chosen files with it, the dialog
// program reads requests and draws texts with it.
//
// Every text in a request may come from a page (or from a file a page gave): the encoding is
// length-prefixed, so no text can break into another field.
#pragma once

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

} // namespace consent
