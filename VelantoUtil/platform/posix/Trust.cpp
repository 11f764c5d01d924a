// The machine's trusted roots on Linux. Browsers here keep trust of their own, so a root goes
// to three places: the system bundle (curl, OpenSSL, GnuTLS), Firefox's enterprise policy, and
// the caller's own NSS databases (Chromium, Chrome and every Firefox profile). No browser is
// stopped: NSS's SQL databases take a writer while the browser runs.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint64_t kPolicyLimit = 4u << 20;

// Whether this process may create or change what lies at path: asked of the nearest folder
// on the way that exists, by the effective identity.
bool mayWrite(std::string path) {
    while (!path.empty()) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        path.resize(slash == 0 ? 1 : slash);
        if (path == "/") return faccessat(AT_FDCWD, "/", W_OK, AT_EACCESS) == 0;
    }
    return false;
}

bool ownedByCaller(const std::string& path, bool followLink) {
    struct stat st;
    const int rc = followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Replaces the file with the bytes, unless it already holds them: written beside it, then
// renamed over it, so a reader never sees half a file and a link at the name is replaced, not
// written through.
bool replaceFile(const std::string& path, const std::string& bytes, mode_t mode, std::string& why) {
    std::string current;
    if (readBinaryFile(path, current, bytes.size() + 1) && current == bytes) return true;
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = posix::writeAll(fd, bytes.data(), bytes.size()) && fchmod(fd, mode) == 0;
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string pemOf(const std::string& der) {
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                      static_cast<unsigned>(der.size())};
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_pem_base64_encode2("CERTIFICATE", &in, &out) != 0) return std::string();
    std::string pem(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

TrustOutcome outcome(const std::string& place, TrustOutcome::Status status,
                     const std::string& detail = std::string()) {
    TrustOutcome result;
    result.place = place;
    result.status = status;
    result.detail = detail;
    return result;
}

// Rebuilds the system bundle with update-ca-certificates (fresh: from scratch, so a removed
// file's root leaves it); the reason when it could not, else empty. The tool has no root
// option: in a sandbox it is given its folders one by one.
std::string rebuildBundle(bool fresh) {
    const std::string root = machineRoot();
    std::vector<std::string> command{"/usr/sbin/update-ca-certificates"};
    if (fresh) command.push_back("--fresh");
    if (!root.empty()) {
        const std::string conf = root + "/etc/ca-certificates.conf";
        posix::makeDirectories(root + "/etc/ssl/certs", 0755);
        posix::makeDirectories(root + "/etc/ca-certificates/update.d", 0755);
        if (fileKind(conf) == FileKind::NotFound) writeTextFile(conf, "", false);
        command.insert(command.end(),
                       {"--certsconf", conf, "--certsdir", root + "/usr/share/ca-certificates",
                        "--localcertsdir", root + "/usr/local/share/ca-certificates",
                        "--etccertsdir", root + "/etc/ssl/certs", "--hooksdir",
                        root + "/etc/ca-certificates/update.d"});
    }
    int exitCode = 0;
    if (!posix::runProgram(command, std::string(), exitCode))
        return "update-ca-certificates (ca-certificates) is not installed";
    if (exitCode != 0) return "update-ca-certificates ended with " + std::to_string(exitCode);
    return std::string();
}

// (1) The system bundle: the file among the local authorities, then the bundle rebuilt.
// update-ca-certificates has no root option; in a sandbox its folders are given one by one.
TrustOutcome addToSystemBundle(const std::string& product, const std::string& label,
                               const std::string& pem, std::string& installed) {
    const std::string folder = machineRoot() + "/usr/local/share/ca-certificates/" + product;
    const std::string place = "system bundle " + folder;
    if (!mayWrite(folder)) return outcome(place, TrustOutcome::Skipped, "not writable by this user");
    std::string why;
    installed = folder + "/" + label + ".crt";
    if (!posix::makeDirectories(folder, 0755) || !replaceFile(installed, pem, 0644, why)) {
        installed.clear();
        return outcome(place, TrustOutcome::Failed, why.empty() ? folder + ": cannot be created" : why);
    }
    why = rebuildBundle(false);
    if (!why.empty()) return outcome(place, TrustOutcome::Failed, why);
    return outcome(place, TrustOutcome::Added);
}

// (2) Firefox (deb and snap) installs the roots its enterprise policy names. The policy file
// may hold an administrator's other policies: it is merged into, and left alone when it is
// not a policy document this code understands.
TrustOutcome addToFirefoxPolicy(const std::string& certificateFile) {
    const std::string folder = machineRoot() + "/etc/firefox/policies";
    const std::string file = folder + "/policies.json";
    const std::string place = "Firefox policy " + file;
    if (!mayWrite(folder)) return outcome(place, TrustOutcome::Skipped, "not writable by this user");
    nlohmann::json document = nlohmann::json::object();
    if (fileKind(file) != FileKind::NotFound) {
        std::string text;
        if (!readTextFile(file, text, kPolicyLimit))
            return outcome(place, TrustOutcome::Failed, "cannot be read; left unchanged");
        document = nlohmann::json::parse(text, nullptr, false);
        if (document.is_discarded() || !document.is_object())
            return outcome(place, TrustOutcome::Failed, "not a JSON object; left unchanged");
    }
    nlohmann::json& policies = document["policies"];
    if (policies.is_null()) policies = nlohmann::json::object();
    if (!policies.is_object())
        return outcome(place, TrustOutcome::Failed, "\"policies\" is not an object; left unchanged");
    nlohmann::json& certificates = policies["Certificates"];
    if (certificates.is_null()) certificates = nlohmann::json::object();
    if (!certificates.is_object())
        return outcome(place, TrustOutcome::Failed, "\"Certificates\" is not an object; left unchanged");
    nlohmann::json& install = certificates["Install"];
    if (install.is_null()) install = nlohmann::json::array();
    if (!install.is_array())
        return outcome(place, TrustOutcome::Failed, "\"Install\" is not a list; left unchanged");
    for (const auto& entry : install)
        if (entry.is_string() && entry.get<std::string>() == certificateFile)
            return outcome(place, TrustOutcome::Added);
    install.push_back(certificateFile);
    std::string why;
    if (!posix::makeDirectories(folder, 0755) || !replaceFile(file, document.dump(2) + "\n", 0644, why))
        return outcome(place, TrustOutcome::Failed, why.empty() ? folder + ": cannot be created" : why);
    return outcome(place, TrustOutcome::Added);
}

// (3) The caller's NSS databases. Only folders of the caller's own are written: root run with
// another user's HOME (sudo keeps it) would otherwise leave that user files they cannot
// change, which breaks their browser.
std::vector<std::string> callerNssDatabases(std::vector<TrustOutcome>& outcomes) {
    std::vector<std::string> databases;
    const std::string home = homeDir();
    if (home.size() <= 1 || !ownedByCaller(home, true)) {
        outcomes.push_back(outcome("NSS databases under " + home, TrustOutcome::Skipped,
                                   "the home folder is not this user's own"));
        return databases;
    }
    const std::string pki = home + ".pki/nssdb";
    const std::string sharedPki = home + ".local/share/pki/nssdb";
    const bool hasPki = fileKind(pki) == FileKind::Directory;
    const bool hasSharedPki = fileKind(sharedPki) == FileKind::Directory;
    if (hasPki || !hasSharedPki) databases.push_back(pki);
    if (hasSharedPki) databases.push_back(sharedPki);
    const std::string snapChromium = home + "snap/chromium/current/.pki/nssdb";
    if (fileKind(snapChromium) == FileKind::Directory) databases.push_back(snapChromium);
    for (const char* profiles : {".mozilla/firefox", ".config/mozilla/firefox",
                                 "snap/firefox/common/.mozilla/firefox",
                                 ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
        std::vector<FoundEntry> entries;
        if (!findFiles(home + profiles, "*", entries)) continue;
        for (const auto& entry : entries) {
            const std::string profile = home + profiles + "/" + entry.name;
            if (entry.directory && fileKind(profile + "/cert9.db") == FileKind::File)
                databases.push_back(profile);
        }
    }
    return databases;
}

TrustOutcome addToNssDatabase(const std::string& folder, const std::string& label,
                              const std::string& pem) {
    const std::string place = "NSS database " + folder;
    int exitCode = 0;
    if (fileKind(folder) == FileKind::NotFound) {
        // Chromium's own default: a new database with an empty password.
        if (!posix::makeDirectories(folder, 0700))
            return outcome(place, TrustOutcome::Failed, "cannot be created");
        if (!posix::runProgram({"certutil", "-N", "-d", "sql:" + folder, "--empty-password"},
                               std::string(), exitCode))
            return outcome(place, TrustOutcome::Failed, "certutil (libnss3-tools) is not installed");
        if (exitCode != 0)
            return outcome(place, TrustOutcome::Failed,
                           "certutil -N ended with " + std::to_string(exitCode));
    }
    if (!ownedByCaller(folder, false))
        return outcome(place, TrustOutcome::Skipped, "not a folder of this user's own");
    if (!posix::runProgram({"certutil", "-A", "-d", "sql:" + folder, "-n", label, "-t", "C,,", "-a"},
                           pem, exitCode))
        return outcome(place, TrustOutcome::Failed, "certutil (libnss3-tools) is not installed");
    if (exitCode != 0)
        return outcome(place, TrustOutcome::Failed, "certutil -A ended with " + std::to_string(exitCode));
    return outcome(place, TrustOutcome::Added);
}

TrustOutcome removeFromSystemBundle(const std::string& product, const std::string& label,
                                   std::string& installed) {
    const std::string folder = machineRoot() + "/usr/local/share/ca-certificates/" + product;
    const std::string place = "system bundle " + folder;
    installed = folder + "/" + label + ".crt";
    if (fileKind(installed) == FileKind::NotFound) return outcome(place, TrustOutcome::Skipped, "not there");
    if (!mayWrite(folder)) return outcome(place, TrustOutcome::Skipped, "not writable by this user");
    std::string pem;
    readTextFile(installed, pem, 1 << 20);
    if (!deleteFile(installed)) return outcome(place, TrustOutcome::Failed, installed + ": cannot be deleted");
    rmdir(folder.c_str()); // once both roots are gone
    const std::string why = rebuildBundle(true);
    if (!why.empty()) return outcome(place, TrustOutcome::Failed, why);
    // With no certificate left to add, update-ca-certificates leaves the old bundle as it was.
    const std::string bundle = machineRoot() + "/etc/ssl/certs/ca-certificates.crt";
    std::string text, rest;
    if (!pem.empty() && readTextFile(bundle, text, 64u << 20)) {
        const std::size_t at = text.find(pem);
        if (at != std::string::npos) {
            text.erase(at, pem.size());
            if (!replaceFile(bundle, text, 0644, rest)) return outcome(place, TrustOutcome::Failed, rest);
        }
    }
    return outcome(place, TrustOutcome::Added);
}

// The entry naming the installed file leaves the policy; what the product added and left empty
// goes with it, and a policy file left with nothing in it is deleted.
TrustOutcome removeFromFirefoxPolicy(const std::string& certificateFile) {
    const std::string folder = machineRoot() + "/etc/firefox/policies";
    const std::string file = folder + "/policies.json";
    const std::string place = "Firefox policy " + file;
    if (fileKind(file) == FileKind::NotFound) return outcome(place, TrustOutcome::Skipped, "not there");
    if (!mayWrite(folder)) return outcome(place, TrustOutcome::Skipped, "not writable by this user");
    std::string text;
    if (!readTextFile(file, text, kPolicyLimit)) return outcome(place, TrustOutcome::Failed, "cannot be read");
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document["policies"].is_object())
        return outcome(place, TrustOutcome::Skipped, "holds no policies of ours; left unchanged");
    nlohmann::json& policies = document["policies"];
    nlohmann::json& certificates = policies["Certificates"];
    if (!certificates.is_object() || !certificates["Install"].is_array())
        return outcome(place, TrustOutcome::Skipped, "names no certificate to install");
    nlohmann::json& install = certificates["Install"];
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& entry : install)
        if (!(entry.is_string() && entry.get<std::string>() == certificateFile)) kept.push_back(entry);
    install = kept;
    if (install.empty()) certificates.erase("Install");
    if (certificates.empty()) policies.erase("Certificates");
    if (policies.empty() && document.size() == 1)
        return deleteFile(file) ? outcome(place, TrustOutcome::Added)
                                : outcome(place, TrustOutcome::Failed, "cannot be deleted");
    std::string why;
    return replaceFile(file, document.dump(2) + "\n", 0644, why) ? outcome(place, TrustOutcome::Added)
                                                                 : outcome(place, TrustOutcome::Failed, why);
}

} // namespace

bool decodeCertificateText(const std::string& text, std::string& der, int& error) {
    gnutls_datum_t decoded{nullptr, 0};
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                      static_cast<unsigned>(text.size())};
    // PEM with any header first, then bare Base64.
    error = text.find("-----BEGIN") != std::string::npos
                ? gnutls_pem_base64_decode2(nullptr, &in, &decoded)
                : gnutls_base64_decode2(&in, &decoded);
    if (error != 0) return false;
    gnutls_x509_crt_t certificate = nullptr;
    error = gnutls_x509_crt_init(&certificate);
    if (error == 0) error = gnutls_x509_crt_import(certificate, &decoded, GNUTLS_X509_FMT_DER);
    if (error == 0) der.assign(reinterpret_cast<char*>(decoded.data), decoded.size);
    gnutls_x509_crt_deinit(certificate);
    gnutls_free(decoded.data);
    return error == 0;
}

std::vector<TrustOutcome> addTrustedRoot(const std::string& product, const std::string& label,
                                         const std::string& der) {
    std::vector<TrustOutcome> outcomes;
    const std::string pem = pemOf(der);
    if (pem.empty()) {
        outcomes.push_back(outcome("root " + label, TrustOutcome::Failed, "cannot be encoded"));
        return outcomes;
    }
    std::string installed;
    outcomes.push_back(addToSystemBundle(product, label, pem, installed));
    // The policy names the installed file, so it follows the bundle.
    if (!installed.empty()) outcomes.push_back(addToFirefoxPolicy(installed));
    for (const auto& database : callerNssDatabases(outcomes))
        outcomes.push_back(addToNssDatabase(database, label, pem));
    return outcomes;
}

std::vector<TrustOutcome> removeTrustedRoot(const std::string& product, const std::string& label) {
    std::vector<TrustOutcome> outcomes;
    std::string installed;
    outcomes.push_back(removeFromSystemBundle(product, label, installed));
    outcomes.push_back(removeFromFirefoxPolicy(installed));
    return outcomes;
}

} // namespace platform
