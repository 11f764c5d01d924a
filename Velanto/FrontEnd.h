// The HTTPS front end: the callbacks every daemon of the service runs. It answers the
// private-network preflight and the form POST whose field "Parameter" carries the call as
// escaped Base64 of a JSON object; everything else is refused by closing the connection.
#pragma once

#include "VelantoUtil/platform/Platform.h"

#include <gnutls/abstract.h>
#include <microhttpd.h>

#include "VelantoSession/VelantoSession.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Limits of one request. A "Parameter" field (a call's escaped Base64) of more than 32 MiB is
// refused, and so is a form body that could not hold less (each byte escaped, other fields
// beside it): the answer is 413 and the connection is closed. A connection that stays idle
// or sends slowly is closed after the time-out the answers announce.
constexpr std::size_t kMaxParameterBytes = 32u * 1024 * 1024;
constexpr std::uint64_t kMaxUploadBytes = 3ull * kMaxParameterBytes + 64 * 1024;
constexpr unsigned kConnectionTimeoutSeconds = 15;
// Connections one daemon keeps at most, far above what pages open: every caller is
// 127.0.0.1 or ::1, so only a total limit applies.
constexpr unsigned kConnectionLimit = 16384;

// SHA-1 is kept out of the handshake's signatures too, and static-RSA key exchange with it;
// "!SHA1" alone only removes the SHA-1 MAC suites.
constexpr char kTlsPriority[] = "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3"
                                ":-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-RSA";
// Every daemon's flags (an IPv6 one adds MHD_USE_IPv6). epoll: a daemon must keep serving
// beside more than FD_SETSIZE idle connections. Suspend and resume: a call's connection
// waits while a worker runs the call.
constexpr unsigned kDaemonFlags = MHD_USE_ERROR_LOG | MHD_USE_TLS |
                                  MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                                  MHD_ALLOW_SUSPEND_RESUME;
// The form post processor's buffer.
constexpr std::size_t kPostBufferBytes = 8192;

constexpr int kResultNoConnectionInfo = 61001;
constexpr int kResultNotLocalHost = 61904;
constexpr int kResultNoOrigin = 61012;

// The certificate and private key every daemon presents, parsed once (PEM texts, which the
// caller may wipe afterwards). Handing the texts to each daemon had each parse the RSA-4096
// key and check it against the certificate again, about 10 ms apiece at start-up.
bool loadServerCredential(const char* certificatePem, const char* keyPem);
void releaseServerCredential();
// GnuTLS asks this for the server's certificate in every handshake.
int retrieveServerCredential(gnutls_session_t session, const gnutls_datum_t* acceptedIssuers,
                             int issuerCount, const gnutls_pk_algorithm_t* algorithms,
                             int algorithmCount, gnutls_pcert_st** certificates,
                             unsigned int* certificateCount, gnutls_privkey_t* key);

// Starts one HTTPS daemon of the front end on the address, presenting the loaded credential,
// with the accept policy and the limits above (flags gain MHD_ALLOW_SUSPEND_RESUME, which the
// calls need). Null when it cannot start. A suspended connection does not time out: a call
// may take longer than the time-out, which counts again once its answer is in.
MHD_Daemon* startFrontEndDaemon(unsigned flags, const platform::SocketAddress& address,
                                const char* priority, unsigned connectionLimit = kConnectionLimit,
                                unsigned connectionTimeout = kConnectionTimeoutSeconds);

// Ends call processing as the service ends, before its daemons stop: from now on calls are
// answered at once with kResultSessionBusy, queued calls are answered so without running, the
// calls in flight are waited for (up to wait), and every session is then released, never in
// the middle of its call. A call still in flight after the wait gets the same answer and its
// session stays; no connection is left suspended, as MHD_stop_daemon requires.
void endCallsAndReleaseSessions(std::chrono::milliseconds wait = kCallInFlightWait);

// The process id handed to the dispatcher with every call.
void setFrontEndProcessId(int processId);

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, std::size_t* uploadDataSize,
                         void** context);
MHD_Result collectParameter(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                            const char* contentType, const char* transferEncoding, const char* data,
                            std::uint64_t offset, std::size_t size);
void requestCompleted(void* cls, MHD_Connection* connection, void** context,
                      MHD_RequestTerminationCode code);
// The accept policy of every daemon (cls: the daemon's port as a std::atomic<int>, or null):
// a loopback peer only, and only a program of this user.
MHD_Result acceptLoopbackOnly(void* cls, const sockaddr* address, socklen_t length);
void forwardDaemonLog(void* cls, const char* format, va_list arguments);
