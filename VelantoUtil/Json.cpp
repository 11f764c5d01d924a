#include "VelantoUtil/Json.h"

#include "VelantoUtil/AES.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"

#define JSMN_HEADER
#include <jsmn.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

std::atomic<bool> keyCheckArmed{false};
std::atomic<int> lastErrorCode{0};

namespace {

constexpr char kShareSecret[] = "Velanto_share_secret";
constexpr std::size_t kShareSecretBytes = 32;

unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int rowCount(const JsonMap* map) {
    return std::min<int>(std::max<int>(map->count, 0), kJsonMapRows);
}

void sortRows(JsonMap* map) {
    std::sort(map->entries, map->entries + rowCount(map),
              [](const JsonMapEntry& a, const JsonMapEntry& b) {
                  return compareJsonKeys(a.key, b.key) < 0;
              });
}

char* copyToken(const char* text, const jsmntok_t& token) {
    const std::size_t length = static_cast<std::size_t>(token.end - token.start);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text + token.start, length);
    copy[length] = '\0';
    return copy;
}

bool isTrue(const char* text) {
    return text && compareIgnoringCase(text, "true") == 0;
}

// The row of a key among rows low..high (clipped to the map), found without copying anything
// and without reporting a missing key.
const JsonMapEntry* findRow(const JsonMap* map, const char* key, int low = 0, int high = INT_MAX) {
    low = std::max(low, 0);
    high = std::min(high, rowCount(map) - 1);
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int order = compareJsonKeys(map->entries[mid].key, key);
        if (order == 0) return &map->entries[mid];
        if (order < 0)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return nullptr;
}

// Whether some key begins with the prefix (ignoring case): such keys sort together, from the
// first key not below the prefix.
bool anyKeyWithPrefix(const JsonMap* map, const char* prefix) {
    int low = 0, high = rowCount(map);
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (compareJsonKeys(map->entries[mid].key, prefix) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == rowCount(map)) return false;
    const auto* key = reinterpret_cast<const unsigned char*>(map->entries[low].key);
    for (const auto* p = reinterpret_cast<const unsigned char*>(prefix); *p; ++p, ++key)
        if (fold(*key) != fold(*p)) return false;
    return true;
}

// A companion's name, key then suffix. Every value a call reads looks up its companions, so
// the name is built on the stack; only a very long key takes the heap.
class CompanionName {
  public:
    CompanionName(const char* key, const char* suffix) {
        const std::size_t keyLength = std::strlen(key), suffixLength = std::strlen(suffix);
        if (keyLength + suffixLength < sizeof(name_)) {
            std::memcpy(name_, key, keyLength);
            std::memcpy(name_ + keyLength, suffix, suffixLength + 1);
        } else {
            long_ = std::string(key) + suffix;
        }
    }
    const char* get() const { return long_.empty() ? name_ : long_.c_str(); }

  private:
    char name_[256];
    std::string long_;
};

// Whether the value of key may have flags: its companions are all named "<key>_Velanto...".
bool mayHaveCompanions(const JsonMap* map, const char* key) {
    return anyKeyWithPrefix(map, CompanionName(key, "_Velanto").get());
}

// A companion is read raw: it is not itself decoded. Bytes count as the text before their
// first zero, as when they are handed out.
bool companionIsTrue(JsonMap* map, const char* key, const char* suffix) {
    const JsonMapEntry* row = findRow(map, CompanionName(key, suffix).get());
    if (!row) return false;
    if (row->value || !row->binary) return isTrue(row->value);
    const std::string bytes(reinterpret_cast<const char*>(row->binary), row->binaryLength);
    return isTrue(bytes.c_str());
}

void display(JsonMap* map);

char* decryptParameter(JsonMap* map, const char* raw, bool mayDisplay) {
    // While the map is being displayed, a hide companion that is itself encrypted must not
    // display the map again: that would recurse without end.
    if (mayDisplay) display(map);
    logNormal("find key: ", kShareSecret);
    char* secret = BinarySearchVelantoJsonMap(map, kShareSecret, 0, map->count - 1);
    if (!secret || std::strlen(secret) < kShareSecretBytes) {
        freeZeroed(secret);
        return nullptr;
    }
    std::size_t length = 0;
    unsigned char* cipher = hexToBytes(raw, &length);
    unsigned char vector[16];
    parameterVector(vector);
    char* plain =
        cipher ? aesCbcDecrypt(cipher, length, reinterpret_cast<unsigned char*>(secret), vector)
               : nullptr;
    std::free(cipher);
    freeZeroed(secret);
    return plain;
}

// Every call makes two or three maps of 3 KiB, and the allocator serves blocks of that size
// slowly (each such request first sweeps its small-block bins), so a few emptied maps are kept
// for reuse. They are freed when the module is unloaded.
class SpareMaps {
  public:
    ~SpareMaps() {
        std::lock_guard<std::mutex> guard(lock_);
        while (count_ > 0)
            std::free(maps_[--count_]);
    }
    JsonMap* take() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_ > 0 ? maps_[--count_] : nullptr;
    }
    // Takes an emptied map; false when there is no room for it.
    bool keep(JsonMap* map) {
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ == kSpares) return false;
        maps_[count_++] = map;
        return true;
    }

  private:
    static constexpr int kSpares = 4;
    std::mutex lock_;
    JsonMap* maps_[kSpares] = {};
    int count_ = 0;
};
SpareMaps spareMaps;

std::string stars(const char* value) {
    return std::string(std::strlen(value), '*');
}

} // namespace

int compareJsonKeys(const char* inputA, const char* inputB) {
    if (!inputA || !inputB) {
        if (!inputA) REPORT_NULL("inputA");
        if (!inputB) REPORT_NULL("inputB");
        return inputA == inputB ? 0 : (inputA ? 1 : -1);
    }
    const auto* a = reinterpret_cast<const unsigned char*>(inputA);
    const auto* b = reinterpret_cast<const unsigned char*>(inputB);
    for (;; ++a, ++b) {
        unsigned char x = fold(*a), y = fold(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

JsonMap* newJsonMap() {
    if (JsonMap* spare = spareMaps.take()) return spare;
    auto* map = static_cast<JsonMap*>(allocZeroed(sizeof(JsonMap)));
    if (!map) REPORT_ALLOC_FAIL();
    return map;
}

JsonMap* parseJsonMap(const char* inputJsonStr) {
    if (!inputJsonStr) {
        REPORT_NULL("inputJsonStr");
        return nullptr;
    }
    jsmntok_t tokens[kJsonMapTokens];
    jsmn_parser parser;
    jsmn_init(&parser);
    const int n =
        jsmn_parse(&parser, inputJsonStr, std::strlen(inputJsonStr), tokens, kJsonMapTokens);
    if (n < 2) {
        logError("jsmn parse error", nullptr);
        logError("Error json: ", inputJsonStr);
        return nullptr;
    }
    JsonMap* map = newJsonMap();
    if (!map) return nullptr;

    // Pairs are read from the last token backwards; the first token is the enclosing object.
    for (int k = n - 2; k >= 1 && map->count < kJsonMapRows; k -= 2) {
        if (tokens[k].end <= tokens[k].start) {
            REPORT_ALLOC_FAIL(); // an empty key ends the reading
            break;
        }
        char* key = copyToken(inputJsonStr, tokens[k]);
        char* rawValue = copyToken(inputJsonStr, tokens[k + 1]);
        // Every escape begins with a backslash: a value without one is kept as copied.
        char* value =
            rawValue && std::strchr(rawValue, '\\') ? unescapeControlChars(rawValue) : rawValue;
        if (value != rawValue) freeZeroed(rawValue);
        if (!key || !value) {
            REPORT_ALLOC_FAIL();
            std::free(key);
            freeZeroed(value);
            break;
        }
        map->entries[map->count].key = key;
        map->entries[map->count].value = value;
        ++map->count;
    }
    sortRows(map);
    map->rawText = dupString(inputJsonStr);
    if (!map->rawText) REPORT_ALLOC_FAIL();
    return map;
}

char* BinarySearchVelantoJsonMap(JsonMap* inputVelantoJson, const char* Key, int low, int high) {
    if (!inputVelantoJson) {
        REPORT_NULL("inputVelantoJson");
        return nullptr;
    }
    if (!Key) {
        REPORT_NULL("Key");
        return nullptr;
    }
    if (const JsonMapEntry* row = findRow(inputVelantoJson, Key, low, high)) {
        if (row->value) return dupString(row->value);
        if (!row->binary) return nullptr;
        // Bytes are handed out with a terminator after them, so a caller reading them as text
        // stops inside the block.
        auto* copy = static_cast<unsigned char*>(allocZeroed(row->binaryLength + 1u));
        if (!copy) {
            REPORT_ALLOC_FAIL();
            return nullptr;
        }
        std::memcpy(copy, row->binary, row->binaryLength);
        return reinterpret_cast<char*>(copy);
    }
    if (keyCheckArmed.load() && !std::strstr(Key, "Velanto") && !std::strstr(Key, "topui")) {
        logWarning("Json map key not found: ", Key);
        lastErrorCode.store(kResultKeyNotFound);
    }
    return nullptr;
}

int setJsonMapValue(JsonMap* inputVelantoJson, const char* inputKey, const char* inputValue) {
    if (!inputVelantoJson) {
        REPORT_NULL("inputVelantoJson");
        return kResultGeneralFailure;
    }
    if (!inputKey) {
        REPORT_NULL("inputKey");
        return kResultGeneralFailure;
    }
    const int count = rowCount(inputVelantoJson);
    for (int i = 0; i < count; ++i) {
        JsonMapEntry& row = inputVelantoJson->entries[i];
        if (compareJsonKeys(row.key, inputKey) != 0) continue;
        char* value = inputValue ? dupString(inputValue) : nullptr;
        if (inputValue && !value) {
            REPORT_ALLOC_FAIL();
            return kResultGeneralFailure;
        }
        freeZeroed(row.value);
        row.value = value;
        return 0;
    }
    if (count >= kJsonMapRows) {
        logWarning("Json map is full, key refused: ", inputKey);
        return kResultGeneralFailure;
    }
    char* key = dupString(inputKey);
    char* value = inputValue ? dupString(inputValue) : nullptr;
    if (!key || (inputValue && !value)) {
        REPORT_ALLOC_FAIL();
        std::free(key);
        freeZeroed(value);
        return kResultGeneralFailure;
    }
    inputVelantoJson->entries[count].key = key;
    inputVelantoJson->entries[count].value = value;
    inputVelantoJson->count = count + 1;
    sortRows(inputVelantoJson);
    return 0;
}

void setJsonMapResult(JsonMap* inputVelantoJson, int result) {
    char text[16] = {};
    std::to_chars(text, text + sizeof(text) - 1, result);
    setJsonMapValue(inputVelantoJson, "result", text);
}

namespace {

// The value as its flags transform it; null when no flag is set or the transformation
// failed (reported), so the raw value stands.
char* transformValue(JsonMap* inputVelantoJson, const char* inputKey, const char* inputValue,
                     bool mayDisplay) {
    // Most values have no flag at all: one look tells.
    if (!mayHaveCompanions(inputVelantoJson, inputKey)) return nullptr;
    char* decoded = nullptr;
    if (companionIsTrue(inputVelantoJson, inputKey, "_VelantoEncryptFlag")) {
        decoded = decryptParameter(inputVelantoJson, inputValue, mayDisplay);
    } else if (companionIsTrue(inputVelantoJson, inputKey, "_VelantoFlag")) {
        decoded = replaceString(inputValue, "*", "\\");
    } else if (companionIsTrue(inputVelantoJson, inputKey, "_VelantoSlashFlag")) {
        decoded = replaceString(inputValue, "==VelantoSlash==", "\\");
    } else if (companionIsTrue(inputVelantoJson, inputKey, "_VelantoBase64Flag")) {
        decoded = reinterpret_cast<char*>(decodeEscapedBase64(inputValue, nullptr));
    } else {
        return nullptr;
    }
    if (!decoded) REPORT_ALLOC_FAIL();
    return decoded;
}

char* decodeValue(JsonMap* inputVelantoJson, const char* inputKey, const char* inputValue,
                  bool mayDisplay) {
    if (!inputValue) {
        REPORT_NULL("inputValue");
        return nullptr;
    }
    if (!inputVelantoJson || !inputKey) {
        if (!inputVelantoJson) REPORT_NULL("inputVelantoJson");
        if (!inputKey) REPORT_NULL("inputKey");
        return dupString(inputValue);
    }
    char* decoded = transformValue(inputVelantoJson, inputKey, inputValue, mayDisplay);
    return decoded ? decoded : dupString(inputValue);
}

char* getString(JsonMap* inputVelantoJson, const char* inputKey, bool mayDisplay) {
    if (!inputVelantoJson) {
        REPORT_NULL("inputVelantoJson");
        return nullptr;
    }
    if (!inputKey) {
        REPORT_NULL("inputKey");
        return nullptr;
    }
    char* raw =
        BinarySearchVelantoJsonMap(inputVelantoJson, inputKey, 0, inputVelantoJson->count - 1);
    if (!raw) return nullptr;
    // The copy the lookup made is the answer when no flag transforms it.
    char* decoded = transformValue(inputVelantoJson, inputKey, raw, mayDisplay);
    if (!decoded) return raw;
    freeZeroed(raw);
    return decoded;
}

bool getBool(JsonMap* inputVelantoJson, const char* inputKey, bool mayDisplay) {
    char* text = getString(inputVelantoJson, inputKey, mayDisplay);
    bool result = isTrue(text);
    freeZeroed(text);
    return result;
}

void display(JsonMap* inputVelantoJson) {
    if (!isLogEnabled()) return;
    if (!inputVelantoJson) {
        REPORT_NULL("inputVelantoJson");
        return;
    }
    logNormal("= DISPLAY PARAMETER", " ===== start =====");
    const int count = rowCount(inputVelantoJson);
    for (int i = 0; i < count; ++i) {
        const JsonMapEntry& row = inputVelantoJson->entries[i];
        const std::string label = std::string(row.key ? row.key : "") + ": ";
        std::string lower = label;
        for (char& c : lower)
            c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        std::string shown;
        if (!row.value) {
            shown = row.binary ? "[binary_value]" : "[empty]";
        } else if (lower.find("velanto") != std::string::npos) {
            shown = row.value;
        } else if (lower.find("pin") != std::string::npos ||
                   lower.find("pw") != std::string::npos ||
                   lower.find("pass") != std::string::npos) {
            shown = stars(row.value);
        } else if (getBool(inputVelantoJson, (std::string(row.key) + "_VelantoHide").c_str(),
                           false)) {
            shown = stars(row.value);
        } else {
            shown = row.value;
        }
        logNormal(label.c_str(), shown.c_str());
        secureZero(&shown[0], shown.size());
    }
    logNormal("= DISPLAY PARAMETER", " ===== end =====");
}

} // namespace

char* decodeJsonMapValue(JsonMap* inputVelantoJson, const char* inputKey, const char* inputValue) {
    return decodeValue(inputVelantoJson, inputKey, inputValue, true);
}

char* getJsonMapString(JsonMap* inputVelantoJson, const char* inputKey) {
    return getString(inputVelantoJson, inputKey, true);
}

bool getJsonMapBool(JsonMap* inputVelantoJson, const char* inputKey) {
    return getBool(inputVelantoJson, inputKey, true);
}

int getJsonMapInt(JsonMap* inputVelantoJson, const char* inputKey) {
    char* text = getJsonMapString(inputVelantoJson, inputKey);
    if (!text) return 0;
    int result = 0;
    if (isTrue(text)) {
        result = 1;
    } else if (compareIgnoringCase(text, "false") != 0) {
        errno = 0;
        long value = std::strtol(text, nullptr, 10);
        result = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
    }
    freeZeroed(text);
    return result;
}

char* jsonMapToText(JsonMap* inputVelantoJson) {
    if (!inputVelantoJson) {
        REPORT_NULL("inputVelantoJson");
        return nullptr;
    }
    // {"key": "<Base64 of the value>", ...}; rows without a text value are left out. The length
    // is counted first, so the text is written once, into the block handed out.
    const int count = rowCount(inputVelantoJson);
    std::size_t length = 2;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        const JsonMapEntry& row = inputVelantoJson->entries[i];
        if (!row.value) continue;
        length += (first ? 0 : 2) + std::strlen(row.key) + 6 + base64Length(std::strlen(row.value));
        first = false;
    }
    char* result = static_cast<char*>(allocZeroed(length + 1));
    if (!result) {
        REPORT_ALLOC_FAIL();
        return nullptr;
    }
    char* out = result;
    auto put = [&out](const char* text, std::size_t size) {
        std::memcpy(out, text, size);
        out += size;
    };
    first = true;
    put("{", 1);
    for (int i = 0; i < count; ++i) {
        const JsonMapEntry& row = inputVelantoJson->entries[i];
        if (!row.value) continue;
        if (!first) put(", ", 2);
        first = false;
        put("\"", 1);
        put(row.key, std::strlen(row.key));
        put("\": \"", 4);
        const std::size_t valueLength = std::strlen(row.value);
        base64EncodeInto(reinterpret_cast<const unsigned char*>(row.value), valueLength, out);
        out += base64Length(valueLength);
        put("\"", 1);
    }
    put("}", 1);
    return result;
}

void displayJsonMap(JsonMap* inputVelantoJson) {
    display(inputVelantoJson);
}

void freeJsonMap(JsonMap* inputVelantoJson) {
    if (!inputVelantoJson) {
        REPORT_NULL("inputVelantoJson");
        return;
    }
    const int count = rowCount(inputVelantoJson);
    for (int i = 0; i < count; ++i) {
        JsonMapEntry& row = inputVelantoJson->entries[i];
        freeZeroed(row.key);
        freeZeroed(row.value);
        if (row.binary) {
            secureZero(row.binary, row.binaryLength);
            std::free(row.binary);
        }
    }
    freeZeroed(inputVelantoJson->rawText);
    std::memset(inputVelantoJson, 0, sizeof(JsonMap)); // as a new map is
    if (!spareMaps.keep(inputVelantoJson)) std::free(inputVelantoJson);
}

void parameterVector(unsigned char out[16]) {
    // Built at run time from four words, so the vector is not one literal in the binary.
    const std::uint32_t words[4] = {0x4B657374u, 0x6F766151u, 0x76434150u, 0x49495631u};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
}
