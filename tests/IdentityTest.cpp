// The user's own TLS identity and the protected key store, checked with OpenSSL beside GnuTLS.
#include "Sandbox.h"
#include "Velanto/Identity.h"
#include "Velanto/Key.h"
#include "VelantoUtil/platform/Platform.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

std::string folder() {
    return homeDir() + "/.local/share/KestovaQvCAPIVelanto";
}

unsigned modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A shell command's standard output and error, and whether it ended with 0.
std::string run(const std::string& command, bool* ok = nullptr) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

std::string saved(const std::string& name, const std::string& text) {
    const std::string path = sandboxDir() + "/" + name;
    writeFile(path, text);
    return path;
}

// Whether openssl verifies the certificate against the root for the name or address.
bool verifies(const std::string& root, const std::string& server, const std::string& check) {
    bool ok = false;
    run("openssl verify -CAfile " + saved("root.pem", root) + " " + check + " " +
            saved("server.pem", server),
        &ok);
    return ok;
}

std::string shipped(const char* name) {
    return readFile(std::string(VELANTO_TEST_FIXTURES) + "/shipped/" + name);
}

} // namespace

TEST(Identity, MadeOnceThenReusedAndKeptPrivate) {
    IdentityCertificates first, again;
    ASSERT_EQ(ensureUserIdentity(&first), IdentityState::Made);
    const std::string identity = folder() + "/identity.pem";
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(identity), 0600u);
    const std::string text = readFile(identity);
    // The two server keys, and no other: the roots' keys are gone.
    EXPECT_EQ(countOf(text, "-----BEGIN PRIVATE KEY-----"), 2);
    EXPECT_EQ(countOf(text, "-----BEGIN CERTIFICATE-----"), 4);
    EXPECT_EQ(readFile(folder() + "/roots.pem"), first.root[0] + first.root[1]);

    ASSERT_EQ(ensureUserIdentity(&again), IdentityState::Reused);
    EXPECT_EQ(readFile(identity), text);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(again.root[i], first.root[i]);
        EXPECT_EQ(again.server[i], first.server[i]);
    }
    // Each server key belongs to its certificate.
    for (bool rsa : {false, true}) {
        std::string certificate;
        char* key = nullptr;
        ASSERT_TRUE(obtainServerCredential(rsa, certificate, &key));
        EXPECT_EQ(certificate, first.server[rsa ? 1 : 0]);
        gnutls_certificate_credentials_t credentials;
        gnutls_certificate_allocate_credentials(&credentials);
        gnutls_datum_t cert = {reinterpret_cast<unsigned char*>(&certificate[0]),
                               static_cast<unsigned>(certificate.size())};
        gnutls_datum_t pem = {reinterpret_cast<unsigned char*>(key),
                              static_cast<unsigned>(std::strlen(key))};
        EXPECT_EQ(gnutls_certificate_set_x509_key_mem(credentials, &cert, &pem, GNUTLS_X509_FMT_PEM), 0)
            << rsa;
        gnutls_certificate_free_credentials(credentials);
        releaseServerKey(&key);
        EXPECT_EQ(key, nullptr);
    }
}

TEST(Identity, RootsAreConstrainedToLoopbackAndVouchOnlyForTheirServerCertificates) {
    IdentityCertificates own;
    ASSERT_NE(ensureUserIdentity(&own), IdentityState::Failed);
    const char* const bits[2][2] = {{"Public-Key: (256 bit)", "Public-Key: (384 bit)"},
                                    {"Public-Key: (2048 bit)", "Public-Key: (4096 bit)"}};
    for (int i = 0; i < 2; ++i) {
        const std::string root = run("openssl x509 -noout -text -in " + saved("r.pem", own.root[i]));
        for (const char* part : {"CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign",
                                 "X509v3 Name Constraints: critical", "DNS:localhost",
                                 "IP:127.0.0.1/255.255.255.255",
                                 "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
                                 bits[i][0]})
            EXPECT_NE(root.find(part), std::string::npos) << part << "\n" << root;
        EXPECT_EQ(countOf(root, "Permitted:"), 1) << root;
        const std::string server =
            run("openssl x509 -noout -text -in " + saved("s.pem", own.server[i]));
        for (const char* part : {"CA:FALSE", "TLS Web Server Authentication", bits[i][1],
                                 "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"})
            EXPECT_NE(server.find(part), std::string::npos) << part << "\n" << server;

        for (const char* check : {"-verify_hostname localhost", "-verify_ip 127.0.0.1", "-verify_ip ::1"})
            EXPECT_TRUE(verifies(own.root[i], own.server[i], check)) << check;
        EXPECT_FALSE(verifies(own.root[i], own.server[i], "-verify_hostname example.org"));
        // Neither the roots older versions shipped nor the other kind's root vouch for it.
        EXPECT_FALSE(verifies(shipped(i ? "RootCA-RSA.pem" : "RootCA-ECC.pem"), own.server[i], ""));
        EXPECT_FALSE(verifies(own.root[1 - i], own.server[i], ""));
    }
}

TEST(Identity, EveryUserHasRootsOfTheirOwn) {
    IdentityCertificates mine, theirs;
    ASSERT_NE(ensureUserIdentity(&mine), IdentityState::Failed);
    const std::string home = homeDir();
    const std::string other = sandboxDir() + "/other-home";
    makeDirs(other);
    setenv("HOME", other.c_str(), 1);
    const IdentityState state = ensureUserIdentity(&theirs);
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(state, IdentityState::Made);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(theirs.root[i], mine.root[i]);
        EXPECT_FALSE(verifies(theirs.root[i], mine.server[i], "-verify_hostname localhost"));
    }
}

TEST(Identity, RenewedThirtyDaysBeforeItEnds) {
    const std::int64_t now = platform::unixTimeNow();
    IdentityCertificates kept, renewed;
    // 31 days left: kept.
    ASSERT_TRUE(storeUserIdentity(makeIdentityText(now, 31)));
    ASSERT_EQ(ensureUserIdentity(&kept), IdentityState::Reused);
    // 29 days left, then a damaged file: each time a new identity, new roots included.
    ASSERT_TRUE(storeUserIdentity(makeIdentityText(now, 29)));
    ASSERT_EQ(ensureUserIdentity(&renewed), IdentityState::Renewed);
    EXPECT_NE(renewed.root[0], kept.root[0]);
    EXPECT_NE(renewed.root[1], kept.root[1]);
    bool ok = false;
    run("openssl x509 -noout -checkend " + std::to_string(800 * 86400) + " -in " +
            saved("s.pem", renewed.server[1]),
        &ok);
    EXPECT_TRUE(ok) << "a renewed identity lasts 825 days";
    writeFile(folder() + "/identity.pem", "garbled");
    EXPECT_EQ(ensureUserIdentity(), IdentityState::Renewed);
    EXPECT_FALSE(storeUserIdentity("not an identity"));
}

TEST(Identity, TwoProgramsStartingAtOnceMakeOne) {
    const std::string marks[2] = {sandboxDir() + "/first", sandboxDir() + "/second"};
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        if (children[i] == 0) {
            IdentityCertificates made;
            const IdentityState state = ensureUserIdentity(&made);
            writeFile(marks[i], made.root[0] + made.root[1]);
            _exit(state == IdentityState::Failed ? 1 : 0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string roots = readFile(folder() + "/roots.pem");
    EXPECT_FALSE(roots.empty());
    EXPECT_EQ(readFile(marks[0]), roots);
    EXPECT_EQ(readFile(marks[1]), roots);
}

TEST(Identity, NothingIsMadeUnderAHomeOfAnotherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    // Root run with a user's HOME (as sudo may leave it) or with none makes nothing there.
    const std::string home = homeDir();
    const std::string theirs = sandboxDir() + "/their-home";
    makeDirs(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    for (const std::string& other : {theirs, sandboxDir() + "/nonexistent"}) {
        setenv("HOME", other.c_str(), 1);
        std::string why;
        EXPECT_EQ(ensureUserIdentity(nullptr, &why), IdentityState::Failed) << other;
        EXPECT_NE(why.find("is not this user's own"), std::string::npos) << why;
    }
    setenv("HOME", home.c_str(), 1);
    EXPECT_TRUE(listDir(theirs).empty());
    EXPECT_FALSE(exists(sandboxDir() + "/nonexistent"));
}
