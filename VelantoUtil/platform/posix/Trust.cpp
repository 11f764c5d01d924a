// Trusted roots on Linux. Browsers here keep trust of their own and ignore the system's, and
// every user's roots are that user's alone: a user's roots go to the user's NSS databases
// (Chromium, Chrome and every Firefox profile) and to the folders where Firefox's enterprise
// policy looks certificate files up by bare name; root writes only that policy. No browser is
// stopped: NSS's SQL databases take a writer while the browser runs.
#include "VelantoUtil/platform/Platform.h"
#include "VelantoUtil/platform/posix/internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

gnutls_datum_t datumOf(const std::string& bytes) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
            static_cast<unsigned>(bytes.size())};
}

std::string pemOf(const std::string& der) {
    gnutls_datum_t in = datumOf(der);
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_pem_base64_encode2("CERTIFICATE", &in, &out) != 0) return std::string();
    std::string pem(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

// An NSS nickname names one certificate: the label and the start of the root's fingerprint,
// so a renewed identity's roots never share a nickname with the ones they replace.
std::string nicknameOf(const TrustedRoot& root) {
    unsigned char digest[32];
    std::size_t size = sizeof(digest);
    gnutls_datum_t der = datumOf(root.der);
    if (gnutls_fingerprint(GNUTLS_DIG_SHA256, &der, digest, &size) != 0) return root.label;
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return root.label + " " + hex;
}

TrustOutcome outcome(const std::string& place, TrustOutcome::Status status,
                     const std::string& detail = std::string()) {
    TrustOutcome result;
    result.place = place;
    result.status = status;
    result.detail = detail;
    return result;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// ---- The machine's part (root) ----------------------------------------------------------

std::string bundleFolder(const std::string& product) {
    return machineRoot() + "/usr/local/share/ca-certificates/" + product;
}

// Rebuilds the system bundle with update-ca-certificates (fresh: from scratch, so a removed
// file's root leaves it); the reason when it could not, else empty. The tool has no root
// option: in a sandbox it is given its folders one by one.
std::string rebuildBundle() {
    const std::string root = machineRoot();
    std::vector<std::string> command{"/usr/sbin/update-ca-certificates", "--fresh"};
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

// Older versions put one root for every user into the system bundle; it leaves it.
TrustOutcome removeFromSystemBundle(const std::string& product, const std::string& label) {
    const std::string folder = bundleFolder(product);
    const std::string place = "system bundle " + folder;
    const std::string installed = folder + "/" + label + ".crt";
    if (fileKind(installed) == FileKind::NotFound) return outcome(place, TrustOutcome::Skipped, "not there");
    if (!mayWrite(folder)) return outcome(place, TrustOutcome::Skipped, "not writable by this user");
    std::string pem;
    readTextFile(installed, pem, 1 << 20);
    if (!deleteFile(installed)) return outcome(place, TrustOutcome::Failed, installed + ": cannot be deleted");
    rmdir(folder.c_str()); // once both roots are gone
    const std::string why = rebuildBundle();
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

// Firefox (deb and snap) installs the certificates its enterprise policy names; a bare file
// name is looked up in each user's ~/.mozilla/certificates. The entries for which drop holds
// go, each of add is put in once. The policy file may hold an administrator's other policies:
// it is merged into, and left alone when it is not a policy document this code understands;
// one the product alone had made goes once it is empty.
TrustOutcome editFirefoxPolicy(const std::vector<std::string>& add,
                               const std::function<bool(const std::string&)>& drop) {
    const std::string folder = machineRoot() + "/etc/firefox/policies";
    const std::string file = folder + "/policies.json";
    const std::string place = "Firefox policy " + file;
    const bool exists = fileKind(file) != FileKind::NotFound;
    if (!exists && add.empty()) return outcome(place, TrustOutcome::Skipped, "not there");
    if (!mayWrite(folder)) return outcome(place, TrustOutcome::Skipped, "not writable by this user");
    nlohmann::json document = nlohmann::json::object();
    if (exists) {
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

    nlohmann::json kept = nlohmann::json::array();
    for (const auto& entry : install)
        if (!(entry.is_string() && drop(entry.get<std::string>()))) kept.push_back(entry);
    for (const auto& name : add)
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
    if (exists && kept == install) return outcome(place, TrustOutcome::Added);
    install = kept;
    if (install.empty()) certificates.erase("Install");
    if (certificates.empty()) policies.erase("Certificates");
    if (policies.empty() && document.size() == 1)
        return !exists || deleteFile(file) ? outcome(place, TrustOutcome::Added)
                                           : outcome(place, TrustOutcome::Failed, "cannot be deleted");
    std::string why;
    if (!posix::makeDirectories(folder, 0755) || !replaceFile(file, document.dump(2) + "\n", 0644, why))
        return outcome(place, TrustOutcome::Failed, why.empty() ? folder + ": cannot be created" : why);
    return outcome(place, TrustOutcome::Added);
}

std::vector<std::string> fileNamesOf(const std::vector<std::string>& labels) {
    std::vector<std::string> names;
    for (const auto& label : labels)
        names.push_back(label + ".crt");
    return names;
}

// ---- The user's part ----------------------------------------------------------------------

// The home folder, when it is the caller's own; root run with another user's HOME (sudo keeps
// it) would otherwise leave that user files they cannot change, which breaks their browser.
bool ownHome(std::string& home, std::vector<TrustOutcome>& outcomes) {
    home = homeDir();
    if (home.size() > 1 && ownedByCaller(home, true)) return true;
    outcomes.push_back(outcome("the user's trust under " + home, TrustOutcome::Skipped,
                               "the home folder is not this user's own"));
    return false;
}

// The caller's NSS databases: Chromium's default one even when it is not there yet.
std::vector<std::string> callerNssDatabases(const std::string& home) {
    std::vector<std::string> databases;
    const std::string pki = home + ".pki/nssdb";
    const std::string sharedPki = home + ".local/share/pki/nssdb";
    const bool hasPki = fileKind(pki) == FileKind::Directory;
    const bool hasSharedPki = fileKind(sharedPki) == FileKind::Directory;
    if (hasPki || !hasSharedPki) databases.push_back(pki);
    if (hasSharedPki) databases.push_back(sharedPki);
    for (const char* other : {"snap/chromium/current/.pki/nssdb", ".var/app/org.chromium.Chromium/.pki/nssdb"})
        if (fileKind(home + other) == FileKind::Directory) databases.push_back(home + other);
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

// The folders where Firefox (deb, snap, flatpak) finds the certificate files its policy names:
// the deb's always, the others where that Firefox has been used.
std::vector<std::string> firefoxCertificateFolders(const std::string& home) {
    std::vector<std::string> folders{home + ".mozilla/certificates"};
    for (const char* other : {"snap/firefox/common/.mozilla", ".var/app/org.mozilla.firefox/.mozilla"})
        if (fileKind(home + other) == FileKind::Directory) folders.push_back(home + other + "/certificates");
    return folders;
}

bool certutil(const std::vector<std::string>& arguments, const std::string& input,
              std::string& why, std::string* output = nullptr) {
    std::vector<std::string> command{"certutil"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int exitCode = 0;
    if (!posix::runProgram(command, input, exitCode, output)) {
        why = "certutil (libnss3-tools) is not installed";
        return false;
    }
    if (exitCode != 0) why = "certutil " + arguments[0] + " ended with " + std::to_string(exitCode);
    return exitCode == 0;
}

// The nicknames in the database that begin with prefix. A listing line is the nickname, then
// blanks, then the trust flags.
bool nicknamesIn(const std::string& folder, const std::string& prefix,
                 std::vector<std::string>& nicknames, std::string& why) {
    std::string listing;
    if (!certutil({"-L", "-d", "sql:" + folder}, std::string(), why, &listing)) return false;
    nicknames.clear();
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        const std::size_t flags = line.rfind(' ');
        if (flags == std::string::npos) continue;
        line.resize(flags);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (startsWith(line, prefix)) nicknames.push_back(line);
    }
    return true;
}

// Puts the roots into one database and takes the other roots of the prefix out of it.
TrustOutcome updateNssDatabase(const std::string& folder, const std::string& prefix,
                               const std::vector<TrustedRoot>& roots) {
    const std::string place = "NSS database " + folder;
    std::string why;
    if (fileKind(folder) == FileKind::NotFound) {
        if (roots.empty()) return outcome(place, TrustOutcome::Skipped, "not there");
        // Chromium's own default: a new database with an empty password.
        if (!posix::makeDirectories(folder, 0700))
            return outcome(place, TrustOutcome::Failed, "cannot be created");
        if (!certutil({"-N", "-d", "sql:" + folder, "--empty-password"}, std::string(), why))
            return outcome(place, TrustOutcome::Failed, why);
    }
    if (!ownedByCaller(folder, false))
        return outcome(place, TrustOutcome::Skipped, "not a folder of this user's own");
    std::vector<std::string> wanted, present;
    for (const auto& root : roots)
        wanted.push_back(nicknameOf(root));
    if (!nicknamesIn(folder, prefix, present, why)) return outcome(place, TrustOutcome::Failed, why);
    // A nickname may stand for several certificates: each removal takes one.
    for (int round = 0; round < 8; ++round) {
        bool removed = false;
        for (const auto& nickname : present)
            if (std::find(wanted.begin(), wanted.end(), nickname) == wanted.end()) {
                if (!certutil({"-D", "-d", "sql:" + folder, "-n", nickname}, std::string(), why))
                    return outcome(place, TrustOutcome::Failed, why);
                removed = true;
            }
        if (!removed || !nicknamesIn(folder, prefix, present, why)) break;
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (std::find(present.begin(), present.end(), wanted[i]) != present.end()) continue;
        if (!certutil({"-A", "-d", "sql:" + folder, "-n", wanted[i], "-t", "C,,", "-a"},
                      pemOf(roots[i].der), why))
            return outcome(place, TrustOutcome::Failed, why);
    }
    return outcome(place, TrustOutcome::Added);
}

// Writes the roots' files into one certificates folder and removes the prefix's other files.
TrustOutcome updateCertificateFolder(const std::string& folder, const std::string& prefix,
                                     const std::vector<TrustedRoot>& roots) {
    const std::string place = "Firefox certificates " + folder;
    if (roots.empty() && fileKind(folder) == FileKind::NotFound)
        return outcome(place, TrustOutcome::Skipped, "not there");
    if (!posix::makeDirectories(folder, 0700) || !ownedByCaller(folder, false))
        return outcome(place, TrustOutcome::Failed, "not a folder of this user's own");
    std::vector<std::string> names;
    std::string why;
    for (const auto& root : roots) {
        names.push_back(root.label + ".crt");
        if (!replaceFile(folder + "/" + names.back(), pemOf(root.der), 0644, why))
            return outcome(place, TrustOutcome::Failed, why);
    }
    std::vector<std::string> present;
    listDirectory(folder, present);
    for (const auto& name : present)
        if (startsWith(name, prefix) && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".crt") == 0 &&
            std::find(names.begin(), names.end(), name) == names.end())
            unlink((folder + "/" + name).c_str());
    return outcome(place, TrustOutcome::Added);
}

} // namespace

bool decodeCertificateText(const std::string& text, std::string& der, int& error) {
    gnutls_datum_t decoded{nullptr, 0};
    gnutls_datum_t in = datumOf(text);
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

std::vector<TrustOutcome> trustUserRoots(const std::string& prefix,
                                         const std::vector<TrustedRoot>& roots) {
    std::vector<TrustOutcome> outcomes;
    std::string home;
    if (!ownHome(home, outcomes)) return outcomes;
    for (const auto& database : callerNssDatabases(home))
        outcomes.push_back(updateNssDatabase(database, prefix, roots));
    for (const auto& folder : firefoxCertificateFolders(home))
        outcomes.push_back(updateCertificateFolder(folder, prefix, roots));
    return outcomes;
}

std::vector<TrustOutcome> untrustUserRoots(const std::string& prefix) {
    return trustUserRoots(prefix, {});
}

std::vector<TrustOutcome> trustUserRootsMachineWide(const std::string& product,
                                                    const std::vector<std::string>& labels) {
    std::vector<TrustOutcome> outcomes;
    const std::string older = bundleFolder(product) + "/";
    outcomes.push_back(editFirefoxPolicy(fileNamesOf(labels), [&](const std::string& entry) {
        return startsWith(entry, older);
    }));
    for (const auto& label : labels)
        outcomes.push_back(removeFromSystemBundle(product, label));
    return outcomes;
}

std::vector<TrustOutcome> untrustUserRootsMachineWide(const std::string& product,
                                                      const std::vector<std::string>& labels) {
    std::vector<TrustOutcome> outcomes;
    const std::string older = bundleFolder(product) + "/";
    const std::vector<std::string> names = fileNamesOf(labels);
    outcomes.push_back(editFirefoxPolicy({}, [&](const std::string& entry) {
        return startsWith(entry, older) || std::find(names.begin(), names.end(), entry) != names.end();
    }));
    for (const auto& label : labels)
        outcomes.push_back(removeFromSystemBundle(product, label));
    return outcomes;
}

} // namespace platform
