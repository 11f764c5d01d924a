// The protected key store: the service's server key comes from the user's own identity into
// heap memory for as long as the TLS daemons need it, and is wiped afterwards.
#pragma once

#include <string>

// The server certificate of the user's identity for the RSA (true) or elliptic-curve key, and
// its private key (PEM) in a new heap block; false while a debugger is attached or when the
// identity cannot be read. Marks the process not dumpable.
bool obtainServerCredential(bool rsa, std::string& certificate, char** key);
// Wipes and frees the key and sets the pointer to null.
void releaseServerKey(char** key);
