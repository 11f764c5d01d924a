/*
 * Keeps a fixed-size table of named handlers. EnableAdapterFunction appends entries in arrival
 * order, sortAdapterMap orders them with qsort by CompareAdapterFunctionName, and
 * BinarySearchVelantoAdapterMap finds a name by bisection. The search depends on the sort having
 * run after the last entry was added. Names compare ignoring ASCII case throughout.
 */
#include "VelantoUtil/Adapter.h"

#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Folds ASCII letters only; every other byte, including non-ASCII ones, compares as it is.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lets qsort order entries by name with the same comparison the search uses.
int compareEntries(const void* a, const void* b) {
    return CompareAdapterFunctionName(static_cast<const AdapterFunction*>(a)->name,
                                      static_cast<const AdapterFunction*>(b)->name);
}

void compareSame() {
    logWarning("", "BinarySearchVelantoAdapterMap Compare_Same!");
}

} // namespace

void EnableAdapterFunction(AdapterMap* inputAdapterMap, AdapterHandler handler,
                           const char* inputFunctionName) {
    if (!inputAdapterMap) {
        REPORT_NULL("inputAdapterMap");
        return;
    }
    if (!inputFunctionName) {
        REPORT_NULL("inputFunctionName");
        return;
    }
    const int count = inputAdapterMap->count;
    // Duplicates are rejected ignoring case, so "Foo" and "FOO" cannot both be registered.
    for (int i = 0; i < count; ++i) {
        if (compareIgnoringCase(inputAdapterMap->entries[i].name, inputFunctionName) == 0) {
            logWarning("Function name already exist: ", inputFunctionName);
            return;
        }
    }
    if (std::strlen(inputFunctionName) > static_cast<size_t>(kAdapterSearchKeyLength)) {
        logWarning("Function name too long: ", inputFunctionName);
        return;
    }
    if (count >= kAdapterMapEntries) {
        logWarning("Adapter function table is full: ", inputFunctionName);
        return;
    }
    // The entry is appended unsorted, so sortAdapterMap must run again before a search can find
    // it. The zero fill, plus copying at most sizeof(name)-1 bytes, keeps the name terminated.
    AdapterFunction& entry = inputAdapterMap->entries[count];
    std::memset(entry.name, 0, sizeof(entry.name));
    std::strncpy(entry.name, inputFunctionName, sizeof(entry.name) - 1);
    entry.handler = handler;
    inputAdapterMap->count = count + 1;
    logNormal("Enable adapter func: ", inputFunctionName);
}

// Returns -1, 0 or 1, never a byte difference. A proper prefix sorts first, so "ab" is below
// "abc", and "abc" against "ABD" gives -1. The 100 returned on null lies outside that range.
int CompareAdapterFunctionName(const char* inputA, const char* inputB) {
    if (!inputA || !inputB) {
        if (!inputA) REPORT_NULL("inputA");
        if (!inputB) REPORT_NULL("inputB");
        return 100;
    }
    for (;; ++inputA, ++inputB) {
        if (!*inputA || !*inputB) return *inputA ? 1 : (*inputB ? -1 : 0);
        const char a = lower(*inputA), b = lower(*inputB);
        if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
    }
}

void sortAdapterMap(AdapterMap* map) {
    if (!map || map->count <= 1) return;
    std::qsort(map->entries, static_cast<size_t>(map->count), sizeof(AdapterFunction),
               compareEntries);
}

AdapterHandler BinarySearchVelantoAdapterMap(AdapterMap* inputA, const char* inputB, int low,
                                             int high) {
    // The arguments are checked before any entry is read.
    if (!inputA || !inputB) {
        if (!inputA) REPORT_NULL("inputA");
        if (!inputB) REPORT_NULL("inputB");
        compareSame();
        return nullptr;
    }
    const int count = inputA->count;
    // Bounds are clipped to the table, so callers may pass 0 and any larger high.
    if (low < 0) low = 0;
    if (high > count - 1) high = count - 1;
    // The ordering comparison uses the name cut to kAdapterSearchKeyLength characters, the longest
    // a registered name can be. The exact match below uses the full name.
    const std::string key(inputB, strnlen(inputB, kAdapterSearchKeyLength));
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const AdapterFunction& entry = inputA->entries[mid];
        if (compareIgnoringCase(entry.name, inputB) == 0) return entry.handler;
        // Once the range is down to one entry that did not match, the search stops.
        if (low >= high) return nullptr;
        const int r = CompareAdapterFunctionName(entry.name, key.c_str());
        if (r == -1) {
            if (mid + 1 >= count) return nullptr;
            low = mid + 1;
        } else if (r == 1) {
            if (mid - 1 < 0) return nullptr;
            high = mid - 1;
        } else {
            // This branch is reached when the cut key equals the entry ignoring case although the
            // full name did not match. An example is a name longer than kAdapterSearchKeyLength
            // that starts with a registered one.
            compareSame();
            return nullptr;
        }
    }
    return nullptr;
}
