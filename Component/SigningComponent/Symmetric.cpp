/*
 * AES encryption and decryption on nettle in CBC mode with PKCS#7 padding or in GCM mode. Each
 * public call first maps the algorithm number to an Algorithm through algorithmOf, then goes
 * through seal or open. The password calls derive the key with PBKDF2-HMAC-SHA256 over a random
 * salt. They place salt and IV in front of the ciphertext, and decryption splits them off again at
 * the same offsets. The raw-key calls check the key and IV lengths and pass them straight to seal
 * or open. Every derived key is wiped after use.
 */
#include "Component/SigningComponent/Symmetric.h"

#include "Component/SigningComponent/Cms.h"
#include "VelantoUtil/platform/Platform.h"

#include <nettle/cbc.h>
#include <nettle/memops.h>
#include <nettle/nettle-meta.h>
#include <nettle/pbkdf2.h>

#include <vector>

namespace signing {

namespace {

// Salt length written in front of password-encrypted data; decryptWithPassword reads it back at
// the same offset.
constexpr std::size_t kSaltLength = 16;
// AES block size: the CBC IV length and the unit of PKCS#7 padding.
constexpr std::size_t kBlock = 16;

// Exactly one of the two pointers is set by algorithmOf. The length helpers test cbc first and
// otherwise read gcm, so they must not be called on an Algorithm that algorithmOf rejected.
struct Algorithm {
    const nettle_cipher* cbc = nullptr; // one of the two
    const nettle_aead* gcm = nullptr;
    std::size_t keyLength() const { return cbc ? cbc->key_size : gcm->key_size; }
    std::size_t ivLength() const { return cbc ? kBlock : gcm->nonce_size; }
};

// Numbers 1 to 3 index the CBC table and 4 to 6 the GCM table, each in 128, 192 and 256-bit order;
// 0 is taken as 6. Any other number leaves out untouched and returns false.
bool algorithmOf(int number, Algorithm& out) {
    static const nettle_cipher* const kCbc[] = {&nettle_aes128, &nettle_aes192, &nettle_aes256};
    static const nettle_aead* const kGcm[] = {&nettle_gcm_aes128, &nettle_gcm_aes192, &nettle_gcm_aes256};
    if (number == 0) number = 6;
    if (number >= 1 && number <= 3) out.cbc = kCbc[number - 1];
    else if (number >= 4 && number <= 6) out.gcm = kGcm[number - 4];
    else return false;
    return true;
}

const uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Only one context buffer is needed, sized for whichever mode is in use.
std::string seal(const Algorithm& a, const std::string& key, const std::string& iv, const std::string& plain) {
    std::vector<uint8_t> context(a.cbc ? a.cbc->context_size : a.gcm->context_size);
    if (a.cbc) {
        // PKCS#7 padding: always 1 to 16 bytes.
        std::string padded = plain;
        // The pad length is 16 minus the remainder: 20 bytes get 12 bytes of value 12, giving 32.
        // A multiple of 16, the empty text included, gets a full extra block of value 16.
        padded.append(kBlock - plain.size() % kBlock, static_cast<char>(kBlock - plain.size() % kBlock));
        std::string out(padded.size(), '\0');
        // cbc_encrypt overwrites its IV argument with the last ciphertext block, so it works on a
        // copy.
        std::string chain = iv;
        a.cbc->set_encrypt_key(context.data(), bytes(key));
        cbc_encrypt(context.data(), a.cbc->encrypt, kBlock, reinterpret_cast<uint8_t*>(&chain[0]),
                    padded.size(), reinterpret_cast<uint8_t*>(&out[0]), bytes(padded));
        return out;
    }
    // GCM output is the ciphertext, the same length as the input, followed by the tag of
    // digest_size bytes.
    std::string out(plain.size() + a.gcm->digest_size, '\0');
    a.gcm->set_encrypt_key(context.data(), bytes(key));
    a.gcm->set_nonce(context.data(), bytes(iv));
    a.gcm->encrypt(context.data(), plain.size(), reinterpret_cast<uint8_t*>(&out[0]), bytes(plain));
    a.gcm->digest(context.data(), a.gcm->digest_size, reinterpret_cast<uint8_t*>(&out[plain.size()]));
    return out;
}

int open(const Algorithm& a, const std::string& key, const std::string& iv, const std::string& sealed,
         std::string& plain) {
    std::vector<uint8_t> context(a.cbc ? a.cbc->context_size : a.gcm->context_size);
    if (a.cbc) {
        // CBC ciphertext is a non-empty whole number of blocks; anything else cannot come from
        // seal.
        if (sealed.empty() || sealed.size() % kBlock != 0) return kDecryptionFailed;
        std::string out(sealed.size(), '\0');
        std::string chain = iv;
        a.cbc->set_decrypt_key(context.data(), bytes(key));
        cbc_decrypt(context.data(), a.cbc->decrypt, kBlock, reinterpret_cast<uint8_t*>(&chain[0]),
                    sealed.size(), reinterpret_cast<uint8_t*>(&out[0]), bytes(sealed));
        // The last byte gives the pad length, which must be between 1 and 16. Every one of those
        // trailing bytes must equal it, or the key, the IV or the data is wrong.
        const unsigned pad = static_cast<unsigned char>(out.back());
        if (pad == 0 || pad > kBlock) return kDecryptionFailed;
        for (std::size_t i = out.size() - pad; i < out.size(); ++i)
            if (static_cast<unsigned char>(out[i]) != pad) return kDecryptionFailed;
        out.resize(out.size() - pad);
        plain = out;
        return kOk;
    }
    // Too short to hold even the tag.
    if (sealed.size() < a.gcm->digest_size) return kDecryptionFailed;
    const std::size_t length = sealed.size() - a.gcm->digest_size;
    std::string out(length, '\0');
    uint8_t tag[16];
    // GCM decryption uses the encryption key schedule, because the mode only ever runs the cipher
    // forward.
    a.gcm->set_encrypt_key(context.data(), bytes(key));
    a.gcm->set_nonce(context.data(), bytes(iv));
    a.gcm->decrypt(context.data(), length, reinterpret_cast<uint8_t*>(&out[0]), bytes(sealed));
    a.gcm->digest(context.data(), a.gcm->digest_size, tag);
    // The computed tag is compared with the stored one in constant time. On a mismatch the
    // decrypted bytes are wiped and never returned.
    if (!memeql_sec(tag, bytes(sealed) + length, a.gcm->digest_size)) {
        platform::wipeMemory(&out[0], out.size());
        return kDecryptionFailed;
    }
    plain = out;
    return kOk;
}

// The key length follows the algorithm, so the same password gives a 16, 24 or 32-byte key.
std::string deriveKey(const Algorithm& a, const std::string& password, const std::string& salt) {
    std::string key(a.keyLength(), '\0');
    pbkdf2_hmac_sha256(password.size(), bytes(password), kPasswordIterations, salt.size(), bytes(salt),
                       key.size(), reinterpret_cast<uint8_t*>(&key[0]));
    return key;
}

std::string randomText(std::size_t length) {
    std::string out(length, '\0');
    platform::randomBytes(&out[0], length);
    return out;
}

} // namespace

int encryptWithPassword(int algorithm, const std::string& password, const std::string& plain,
                        std::string& out) {
    Algorithm a;
    if (!algorithmOf(algorithm, a)) return kUnsupportedAlgorithm;
    // A fresh random salt and IV for every call, so the same password and text never give the same
    // output.
    const std::string salt = randomText(kSaltLength), iv = randomText(a.ivLength());
    std::string key = deriveKey(a, password, salt);
    out = salt + iv + seal(a, key, iv, plain);
    platform::wipeMemory(&key[0], key.size());
    return kOk;
}

int decryptWithPassword(int algorithm, const std::string& password, const std::string& sealed,
                        std::string& out) {
    Algorithm a;
    if (!algorithmOf(algorithm, a)) return kUnsupportedAlgorithm;
    // For GCM this needs at least 28 bytes; open then also needs the 16-byte tag, so 44 bytes is
    // the least valid input.
    if (sealed.size() < kSaltLength + a.ivLength()) return kDecryptionFailed;
    std::string key = deriveKey(a, password, sealed.substr(0, kSaltLength));
    const int result = open(a, key, sealed.substr(kSaltLength, a.ivLength()),
                            sealed.substr(kSaltLength + a.ivLength()), out);
    platform::wipeMemory(&key[0], key.size());
    return result;
}

int encryptWithKey(int algorithm, const std::string& key, const std::string& iv,
                   const std::string& plain, std::string& out) {
    Algorithm a;
    if (!algorithmOf(algorithm, a)) return kUnsupportedAlgorithm;
    // Lengths are checked here because seal and open read the key and IV without checking their
    // sizes.
    if (key.size() != a.keyLength() || iv.size() != a.ivLength()) return kBadKeyLength;
    out = seal(a, key, iv, plain);
    return kOk;
}

int decryptWithKey(int algorithm, const std::string& key, const std::string& iv,
                   const std::string& sealed, std::string& out) {
    Algorithm a;
    if (!algorithmOf(algorithm, a)) return kUnsupportedAlgorithm;
    if (key.size() != a.keyLength() || iv.size() != a.ivLength()) return kBadKeyLength;
    return open(a, key, iv, sealed, out);
}

} // namespace signing
