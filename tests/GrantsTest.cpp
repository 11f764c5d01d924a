// The pages the user allowed always: how an origin is normalized, the grants file's round
// trip, and what a page or another program may have left in the component's folder.
#include "Component/SigningComponent/Grants.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string componentFolder() {
    return homeDir() + "/.local/share/KestovaSigningComponent";
}

std::string alwaysFile() {
    return componentFolder() + "/grants/always";
}

int modeOf(const std::string& path) {
    return static_cast<int>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

class Grants : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cases share one sandbox when they run in one process.
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(componentFolder());
    }
};

} // namespace

TEST(GrantsOrigin, NormalizedOrRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.com", "https://example.com:443"},
        {"http://example.com", "http://example.com:80"},
        {"https://example.com:8443", "https://example.com:8443"},
        {"https://example.com:0443", "https://example.com:443"},
        {"HTTPS://Example.COM", "https://example.com:443"},
        {"https://example.com./path?q=1#top", "https://example.com:443"},
        {"https://example.com.:8443", "https://example.com:8443"},
        {"http://example.com:443", "http://example.com:443"}, // another scheme's port is kept
        {"https://bücher.example", "https://xn--bcher-kva.example:443"},
        {"https://BÜCHER.example", "https://xn--bcher-kva.example:443"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example:443"},
        {"https://аpple.com", "https://xn--pple-43d.com:443"}, // a Cyrillic "а"
        {"https://[::1]", "https://[::1]:443"},
        {"https://[FE80::1]:8443", "https://[fe80::1]:8443"},
        {"https://127.0.0.1:56435", "https://127.0.0.1:56435"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
        // Refused: each could name one site while the user reads another, or names none.
        {"https://bank.example@evil.example", ""},
        {"https://user:pass@evil.example", ""},
        {"https://evil.example\\@bank.example", ""},
        {"example.com", ""},
        {"//example.com", ""},
        {"://example.com", ""},
        {"1https://example.com", ""},
        {"https://exa mple.com", ""},
        {"https://example.com\t", ""},
        {"https://exam\x01ple.com", ""},
        {"https://bücher\x7f.example", ""},
        {"https://example.com:0", ""},
        {"https://example.com:70000", ""},
        {"https://example.com:", ""},
        {"https://example.com:+443", ""},
        {"https://", ""},
        {"https://:443", ""},
        {"https:///path", ""},
        {"https://.", ""},
        {"https://example..com", ""},
        {"https://%65xample.com", ""},
        {"https://[::1", ""},
        {"https://[]", ""},
        {"https://[::1%25eth0]", ""},
        {"", ""},
    };
    for (const auto& [address, expected] : cases) {
        const std::string normalized = signing::normalizedOrigin(address);
        EXPECT_EQ(normalized, expected) << address;
        // What it answers is its own normal form, as the grants file needs.
        if (!normalized.empty()) {
            EXPECT_EQ(signing::normalizedOrigin(normalized), normalized) << address;
        }
    }
}

TEST_F(Grants, AllowListRevokeAndRevokeAll) {
    EXPECT_TRUE(signing::alwaysAllowedOrigins().empty()); // no file yet
    EXPECT_EQ(signing::revokeAlways("all"), 0);
    for (const char* origin : {"https://shop.example:443", "https://bank.example:443", "http://intranet:8080"})
        ASSERT_TRUE(signing::allowAlways(origin)) << origin;
    EXPECT_TRUE(signing::allowAlways("https://bank.example:443")); // again: kept once
    EXPECT_FALSE(signing::allowAlways("https://bank.example"));    // not in its normal form
    EXPECT_FALSE(signing::allowAlways(""));
    EXPECT_EQ(signing::alwaysAllowedOrigins(),
              (std::vector<std::string>{"https://shop.example:443", "https://bank.example:443", "http://intranet:8080"}));
    EXPECT_EQ(readFile(alwaysFile()), "https://shop.example:443\nhttps://bank.example:443\nhttp://intranet:8080\n");
    EXPECT_EQ(modeOf(alwaysFile()), 0600);
    EXPECT_TRUE(signing::isAlwaysAllowed("https://bank.example:443"));
    EXPECT_FALSE(signing::isAlwaysAllowed("https://bank.example"));
    EXPECT_FALSE(signing::isAlwaysAllowed(""));

    // Revoked by any form of the origin; one that is not there, or no origin, revokes nothing.
    EXPECT_EQ(signing::revokeAlways("HTTPS://Bank.Example/login"), 1);
    EXPECT_EQ(signing::revokeAlways("https://bank.example"), 0);
    EXPECT_EQ(signing::revokeAlways("https://bank.example@shop.example"), 0);
    EXPECT_FALSE(signing::isAlwaysAllowed("https://bank.example:443"));
    EXPECT_EQ(signing::alwaysAllowedOrigins(),
              (std::vector<std::string>{"https://shop.example:443", "http://intranet:8080"}));
    EXPECT_EQ(signing::revokeAlways("all"), 2);
    EXPECT_TRUE(signing::alwaysAllowedOrigins().empty());
    EXPECT_EQ(readFile(alwaysFile()), "");

    // A file that cannot be written: the grants folder is open to others, so it is not used.
    ASSERT_TRUE(signing::allowAlways("https://shop.example:443"));
    fs::permissions(componentFolder() + "/grants", fs::perms::all);
    EXPECT_EQ(signing::revokeAlways("all"), -1);
    EXPECT_FALSE(signing::allowAlways("https://bank.example:443"));
    EXPECT_TRUE(signing::alwaysAllowedOrigins().empty());
    EXPECT_EQ(readFile(alwaysFile()), "https://shop.example:443\n");
}

TEST_F(Grants, OnlyNormalizedLinesCount) {
    ASSERT_TRUE(signing::prepareStore());
    writeFile(alwaysFile(), "https://shop.example:443\n"
                            "https://bank.example\n"           // not written out
                            "HTTPS://UPPER.EXAMPLE:443\n"
                            "https://bank.example@evil.example:443\n"
                            "https://crlf.example:443\r\n"
                            "  https://space.example:443\n"
                            "\n"
                            "https://shop.example:443\n"       // twice: once
                            "https://xn--bcher-kva.example:443\n"
                            "https://bücher.example:443\n"     // the Unicode form
                            "https://last.example:443");       // no line end
    chmod(alwaysFile().c_str(), 0600);
    EXPECT_EQ(signing::alwaysAllowedOrigins(),
              (std::vector<std::string>{"https://shop.example:443", "https://xn--bcher-kva.example:443",
                                        "https://last.example:443"}));
    EXPECT_FALSE(signing::isAlwaysAllowed("https://bank.example"));
    // A change writes back only what counted.
    EXPECT_EQ(signing::revokeAlways("https://last.example"), 1);
    EXPECT_EQ(readFile(alwaysFile()), "https://shop.example:443\nhttps://xn--bcher-kva.example:443\n");
}

TEST_F(Grants, PlantedFilesAreMovedAsideAndTheFoldersArePrivate) {
    // A page could write plain files in the component's folder before the store existed.
    makeDirs(componentFolder());
    fs::permissions(componentFolder(), fs::perms::owner_all);
    const char* const folders[] = {"certs", "keys", "pending", "grants"};
    for (const char* name : folders)
        writeFile(componentFolder() + "/" + name, std::string("planted as ") + name);
    // A name it would move one to is taken already: the next is used.
    writeFile(componentFolder() + "/grants.page-file-1", "an earlier one");

    ASSERT_TRUE(signing::prepareStore());
    EXPECT_EQ(modeOf(componentFolder()), 0700);
    for (const char* name : folders) {
        const std::string folder = componentFolder() + "/" + name;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << name;
        EXPECT_EQ(modeOf(folder), 0700) << name;
        EXPECT_TRUE(listDir(folder).empty()) << name;
    }
    EXPECT_EQ(readFile(componentFolder() + "/certs.page-file-1"), "planted as certs");
    EXPECT_EQ(readFile(componentFolder() + "/keys.page-file-1"), "planted as keys");
    EXPECT_EQ(readFile(componentFolder() + "/pending.page-file-1"), "planted as pending");
    EXPECT_EQ(readFile(componentFolder() + "/grants.page-file-1"), "an earlier one");
    EXPECT_EQ(readFile(componentFolder() + "/grants.page-file-2"), "planted as grants");

    // Again: nothing more moves, and the store works.
    ASSERT_TRUE(signing::prepareStore());
    EXPECT_EQ(listDir(componentFolder()).size(), 9u);
    EXPECT_TRUE(signing::allowAlways("https://shop.example:443"));
    EXPECT_EQ(signing::alwaysAllowedOrigins(), std::vector<std::string>{"https://shop.example:443"});
}

TEST_F(Grants, AGrantsFileOthersCouldChangeIsNotRead) {
    ASSERT_TRUE(signing::prepareStore());
    const std::string elsewhere = sandboxDir() + "/elsewhere";
    writeFile(elsewhere, "https://evil.example:443\n");
    chmod(elsewhere.c_str(), 0600);
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { fs::create_symlink(elsewhere, alwaysFile()); }},
        {"a second name", [&] { fs::create_hard_link(elsewhere, alwaysFile()); }},
        {"writable by others", [&] {
             writeFile(alwaysFile(), "https://evil.example:443\n");
             chmod(alwaysFile().c_str(), 0666);
         }},
        {"writable by the group", [&] {
             writeFile(alwaysFile(), "https://evil.example:443\n");
             chmod(alwaysFile().c_str(), 0620);
         }},
        {"in a grants folder others may write", [&] {
             writeFile(alwaysFile(), "https://evil.example:443\n");
             chmod(alwaysFile().c_str(), 0600);
             chmod((componentFolder() + "/grants").c_str(), 0777);
         }},
        {"larger than any grants file", [&] {
             writeFile(alwaysFile(), "https://evil.example:443\n" + std::string(2 << 20, '\n'));
             chmod(alwaysFile().c_str(), 0600);
         }},
    };
    for (const auto& c : cases) {
        fs::remove(alwaysFile());
        chmod((componentFolder() + "/grants").c_str(), 0700);
        c.plant();
        EXPECT_TRUE(signing::alwaysAllowedOrigins().empty()) << c.what;
        EXPECT_FALSE(signing::isAlwaysAllowed("https://evil.example:443")) << c.what;
    }
    // A grants file the user's own programs wrote is read.
    fs::remove(alwaysFile());
    chmod((componentFolder() + "/grants").c_str(), 0700);
    writeFile(alwaysFile(), "https://evil.example:443\n");
    chmod(alwaysFile().c_str(), 0600);
    EXPECT_TRUE(signing::isAlwaysAllowed("https://evil.example:443"));
    EXPECT_EQ(readFile(elsewhere), "https://evil.example:443\n");
}
