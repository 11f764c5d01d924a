// The component's symmetric ciphers on nettle: AES in CBC (PKCS#7 padding) or GCM, with a raw
// key or with a key derived from a password.
#pragma once

#include <string>

namespace signing {

enum SymmetricError : int {
    kDecryptionFailed = 5013, // wrong password or key, or the ciphertext was changed
    kBadKeyLength = 5014,     // a raw key or IV of the wrong length
};

// Algorithm numbers (iAlgor): 1 AES-128-CBC, 2 AES-192-CBC, 3 AES-256-CBC, 4 AES-128-GCM,
// 5 AES-192-GCM, 6 AES-256-GCM; 0 is 6. Others answer kUnsupportedAlgorithm.
//
// With a password the result is salt (16 bytes) || IV (16 for CBC, 12 for GCM) || ciphertext
// (|| the 16-byte GCM tag); the key is PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes and
// the salt with 100,000 iterations. With a raw key (16, 24 or 32 bytes as the algorithm has)
// and IV the result is the ciphertext (|| tag).
int encryptWithPassword(int algorithm, const std::string& password, const std::string& plain,
                        std::string& out);
int decryptWithPassword(int algorithm, const std::string& password, const std::string& sealed,
                        std::string& out);
int encryptWithKey(int algorithm, const std::string& key, const std::string& iv,
                   const std::string& plain, std::string& out);
int decryptWithKey(int algorithm, const std::string& key, const std::string& iv,
                   const std::string& sealed, std::string& out);

constexpr unsigned kPasswordIterations = 100000;

} // namespace signing
