// Test credentials made with openssl, and Base64 helpers for the signing tests.
#pragma once

#include "Sandbox.h"
#include "VelantoUtil/Tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

inline std::string base64Of(const std::string& bytes) {
    char* encoded = base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out = encoded ? encoded : "";
    std::free(encoded);
    return out;
}

inline std::string bytesOf(const std::string& base64) {
    std::size_t length = 0;
    unsigned char* decoded = decodeEscapedBase64(base64.c_str(), &length);
    std::string out(reinterpret_cast<char*>(decoded), decoded ? length : 0);
    std::free(decoded);
    return out;
}

// Runs a shell line in the folder; its exit status.
inline int shell(const std::string& folder, const std::string& line) {
    return std::system(("cd '" + folder + "' && " + line + " >/dev/null 2>&1").c_str());
}

// A CA with an RSA-2048 user ("Alice RSA") and a P-256 user ("Bob EC"), each in a PKCS#12
// file with the password "secret" that also carries the CA.
inline std::string makeCredentials() {
    const std::string dir = sandboxDir() + "/pki";
    makeDirs(dir);
    const char* script = R"SH(
set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 30 -subj "/CN=Test Signing CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' > user.ext
openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj "/O=Kestova Test/CN=Alice RSA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr \
  -subj "/O=Kestova Test/CN=Bob EC"
for kind in rsa ec; do
  openssl x509 -req -in $kind.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile user.ext -out $kind.pem
  openssl pkcs12 -export -inkey $kind.key -in $kind.pem -certfile ca.pem -passout pass:secret \
    -out $kind.p12
  openssl x509 -in $kind.pem -pubkey -noout > $kind.pub
done
)SH";
    writeFile(dir + "/make.sh", script);
    EXPECT_EQ(shell(dir, "sh make.sh"), 0);
    return dir;
}

} // namespace testsupport
