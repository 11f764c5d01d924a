/*
 * Guards the server key's read: marks the process not dumpable and refuses while a tracer is
 * attached, then reads the identity; releaseServerKey wipes and frees the block.
 */
#include "Velanto/Key.h"

#include "Velanto/Identity.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

bool obtainServerCredential(bool rsa, std::string& certificate, char** key) {
    if (key) *key = nullptr;
    platform::markNotDumpable();
    if (platform::tracerAttached()) {
        logWarning("Key store: ", "Refused while traced");
        return false;
    }
    return readServerIdentity(rsa, certificate, key);
}

void releaseServerKey(char** key) {
    if (!key || !*key) return;
    freeZeroed(*key);
    *key = nullptr;
}
