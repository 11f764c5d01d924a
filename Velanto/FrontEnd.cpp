#include "Velanto/FrontEnd.h"

#include "VelantoSession/CallQueue.h"
#include "VelantoSession/VelantoSession.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/ZmLog.h"
#include "VelantoUtil/platform/Platform.h"

#include <gnutls/gnutls.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

constexpr std::size_t kPostBuffer = kPostBufferBytes;

constexpr std::size_t kMaxBoundary = (kPostBuffer - 2) / 2;

enum class RequestKind { FormPost = 1, Other = 2 };

// A call handed to the call queue, whose connection is suspended until its answer is in. The
// worker that answers it and the front end share it; the calls lock guards it.
struct PendingCall {
    MHD_Connection* connection = nullptr;
    JsonMap* answer = nullptr;
    bool answered = false;  // the answer is in, or the call was given up: it is not resumed again
    bool suspended = false; // its connection waits for the answer
};

struct RequestContext {
    RequestKind kind = RequestKind::Other;
    MHD_PostProcessor* postProcessor = nullptr;
    std::uint64_t uploaded = 0;
    bool tooLarge = false; // refused: the rest of its upload is not read
    std::string body; // the "Parameter" field, kept with its own request
    int parameterFields = 0;
    std::shared_ptr<PendingCall> call; // set once the call is queued
    std::string origin;                // the answer's Access-Control-Allow-Origin
};

struct ServerCredential {
    bool loaded = false;
    gnutls_pcert_st certificate{};
    gnutls_privkey_t key = nullptr;
};
ServerCredential credential;

// Each daemon's port, for its accept policy; kept for the life of the process.
std::mutex daemonPortsMutex;
std::deque<std::atomic<int>> daemonPorts;

std::atomic<int> processId{0};

// Calls run on the call queue's workers, never on a daemon's thread: a call may wait minutes
// in a consent dialog, and each daemon's one thread serves every page that uses its port.
// A queued call's connection is suspended (which also stops its time-out) and resumed when the
// answer is in; the daemon then sends it from its own thread. No connection may stay
// suspended when a daemon stops, so every outstanding call is known here.
std::mutex callsMutex;
std::condition_variable callsAnswered;
std::unordered_set<std::shared_ptr<PendingCall>> outstandingCalls;
bool callsEnded = false; // the service is ending: calls are answered at once

JsonMap* refusalAnswer() {
    JsonMap* answer = newJsonMap();
    if (answer) setJsonMapResult(answer, kResultSessionBusy);
    return answer;
}

// Under the calls lock: the call's answer is in (or it is given up); its connection, when
// suspended, goes back to its daemon, which then calls handleRequest to send the answer.
void settleLocked(const std::shared_ptr<PendingCall>& call, JsonMap* answer) {
    call->answer = answer;
    call->answered = true;
    outstandingCalls.erase(call);
    if (call->suspended) MHD_resume_connection(call->connection);
    callsAnswered.notify_all();
}

// A worker's answer. A call already given up (the service ending) only frees it.
void deliverAnswer(const std::shared_ptr<PendingCall>& call, JsonMap* answer) {
    std::lock_guard<std::mutex> guard(callsMutex);
    if (call->answered) {
        freeJsonMap(answer);
        return;
    }
    settleLocked(call, answer);
}

// Origin, Host and Referer are read from the request's headers only: a query argument, a
// cookie or a form field of the same name would let a page claim any origin or host.
const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

bool startsWithIgnoringCase(const char* text, const char* prefix) {
    return text && compareIgnoringCase(text, prefix, std::strlen(prefix)) == 0;
}

// "localhost:" or "127.0.0.1:", then a port's digits and nothing after them: a prefix check
// would pass "localhost:56435.evil.example".
bool isLocalHost(const std::string& host) {
    for (const char* name : {"localhost:", "127.0.0.1:"}) {
        const std::size_t length = std::strlen(name);
        if (host.compare(0, length, name) != 0) continue;
        const std::string port = host.substr(length);
        return !port.empty() && port.size() <= 5 &&
               port.find_first_not_of("0123456789") == std::string::npos;
    }
    return false;
}

// multipart/form-data needs a boundary of 1 to 4095 characters (quotes removed).
bool acceptedFormType(const char* type) {
    if (startsWithIgnoringCase(type, "application/x-www-form-urlencoded")) return true;
    if (!startsWithIgnoringCase(type, "multipart/form-data")) return false;
    const char* at = std::strstr(type, "boundary=");
    if (!at) return false;
    std::string boundary = at + 9;
    const std::size_t end = boundary.find(';');
    if (end != std::string::npos) boundary.resize(end);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    return !boundary.empty() && boundary.size() <= kMaxBoundary;
}

// 413 while the body is still unread, and the connection closed after it.
MHD_Result refuseTooLarge(MHD_Connection* connection, RequestContext* request) {
    request->tooLarge = true;
    logWarning("Request too large: ", "Refused");
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_CONTENT_TOO_LARGE, response);
    MHD_destroy_response(response);
    return queued;
}

JsonMap* resultOnly(JsonMap* answer, int code) {
    if (!answer) answer = newJsonMap();
    if (answer) setJsonMapResult(answer, code);
    return answer;
}

MHD_Result sendAnswer(MHD_Connection* connection, bool preflight, JsonMap*& answer,
                      const std::string& answerOrigin) {
    MHD_Response* response = nullptr;
    std::string origin = answerOrigin;
    if (preflight) {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        const char* requested = header(connection, "origin");
        origin = requested ? requested : "";
    } else {
        if (!answer) return MHD_NO;
        char* text = jsonMapToText(answer);
        freeJsonMap(answer);
        answer = nullptr;
        if (!text) {
            REPORT_ALLOC_FAIL();
            return MHD_NO;
        }
        // The answer goes out from this block, which is wiped when the library lets go of it.
        response = MHD_create_response_from_buffer_with_free_callback(
            std::strlen(text), text, [](void* block) { freeZeroed(static_cast<char*>(block)); });
        if (!response) freeZeroed(text);
    }
    if (!response) return MHD_NO;
    if (origin.rfind("http", 0) == 0)
        MHD_add_response_header(response, "Access-Control-Allow-Origin", origin.c_str());
    const char* connectionHeader = header(connection, "Connection");
    if (connectionHeader && compareIgnoringCase(connectionHeader, "keep-alive") == 0)
        MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
    unsigned status = MHD_HTTP_OK;
    if (preflight) {
        MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
        MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
        MHD_add_response_header(response, "Access-Control-Max-Age", "30");
        status = MHD_HTTP_NO_CONTENT;
    } else {
        MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Hands the call to the call queue and suspends the connection until its answer is in; a
// call refused at once, or answered before the connection was suspended, is answered now.
MHD_Result queueCall(MHD_Connection* connection, RequestContext* request, JsonMap*& call,
                     const std::string& origin) {
    auto pending = std::make_shared<PendingCall>();
    pending->connection = connection;
    request->origin = origin;
    JsonMap* answer = nullptr;
    {
        std::lock_guard<std::mutex> guard(callsMutex);
        if (callsEnded) {
            answer = refusalAnswer();
        } else {
            outstandingCalls.insert(pending);
            request->call = pending;
        }
    }
    if (!answer) {
        // The queue owns the call from here; the worker's answer comes through deliverAnswer.
        answer = submitCall(call, origin.c_str(), processId.load(),
                            [pending](JsonMap* result) { deliverAnswer(pending, result); });
        call = nullptr;
        std::lock_guard<std::mutex> guard(callsMutex);
        if (answer) {
            // Refused at once: done never runs.
            pending->answered = true;
            outstandingCalls.erase(pending);
            callsAnswered.notify_all();
        } else if (pending->answered) {
            answer = pending->answer; // a worker was quicker than this thread
            pending->answer = nullptr;
        } else {
            // Suspended under the lock, so no worker resumes it before it is suspended.
            MHD_suspend_connection(connection);
            pending->suspended = true;
            return MHD_YES;
        }
        request->call.reset();
    }
    return sendAnswer(connection, false, answer, origin);
}

// The answer of a resumed connection's call.
MHD_Result answerQueuedCall(MHD_Connection* connection, RequestContext* request) {
    JsonMap* answer = nullptr;
    {
        std::lock_guard<std::mutex> guard(callsMutex);
        answer = request->call->answer;
        request->call->answer = nullptr;
    }
    request->call.reset();
    return sendAnswer(connection, false, answer, request->origin);
}

// Steps 1 to 12 of an uploaded POST: the checks on the daemon's thread, the call on a worker.
MHD_Result processPost(MHD_Connection* connection, RequestContext* request) {
    logNormal("", "Release Mode");
    JsonMap* answer = nullptr;
    JsonMap* call = nullptr;
    std::string origin;
    auto finish = [&](MHD_Result result) {
        if (call) freeJsonMap(call);
        secureZero(&request->body[0], request->body.size());
        request->body.clear();
        if (isLogEnabled()) ZmLogPrint(5, nullptr, "%s", std::string(79, '=').c_str());
        return result;
    };

    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    if (!info) {
        logWarning("", "Get connection information error");
        answer = resultOnly(answer, kResultNoConnectionInfo);
        return finish(sendAnswer(connection, false, answer, origin));
    }
    switch (static_cast<int>(info->protocol)) {
    case GNUTLS_TLS1_0:
    case GNUTLS_TLS1_1:
        logWarning("Insecure connection: ",
                   info->protocol == GNUTLS_TLS1_0 ? "TLS 1.0" : "TLS 1.1");
        return finish(MHD_NO);
    case GNUTLS_TLS1_2:
        logNormal("TLS version: ", "TLS 1.2");
        break;
    case GNUTLS_TLS1_3:
        logNormal("TLS version: ", "TLS 1.3");
        break;
    case GNUTLS_DTLS0_9:
        logNormal("TLS version: ", "DTLS 0.9");
        break;
    case GNUTLS_DTLS1_0:
        logNormal("TLS version: ", "DTLS 1.0");
        break;
    case GNUTLS_DTLS1_2:
        logNormal("TLS version: ", "DTLS 1.2");
        break;
    default:
        logWarning("Insecure connection: ", "Unknow connection protocol");
        logWarningInt("", static_cast<int>(info->protocol));
        return finish(MHD_NO);
    }

    const char* hostValue = header(connection, "host");
    const std::string host = std::string(hostValue ? hostValue : "").substr(0, 63);
    logNormal("Host: ", host.c_str());
    if (!isLocalHost(host)) {
        logWarning("", "This connection is NOT from localhost");
        answer = resultOnly(answer, kResultNotLocalHost);
        return finish(sendAnswer(connection, false, answer, origin));
    }

    // A second "Parameter" field is not merged into the first: the call is refused.
    if (request->parameterFields > 1) return finish(MHD_NO);
    std::size_t length = 0;
    unsigned char* decoded = decodeEscapedBase64(request->body.c_str(), &length);
    if (!decoded || length == 0) {
        std::free(decoded);
        REPORT_ALLOC_FAIL();
        return finish(MHD_NO);
    }
    call = parseJsonMap(reinterpret_cast<char*>(decoded));
    secureZero(decoded, length);
    std::free(decoded);
    if (!call) {
        REPORT_ALLOC_FAIL();
        return finish(MHD_NO);
    }

    const char* refererValue = header(connection, "referer");
    const char* originValue = header(connection, "origin");
    logNormal("Referer: ", refererValue);
    origin = originValue ? originValue : "";
    logNormal("Origin: ", origin.c_str());
    if (origin.empty() || origin == "null") {
        logWarning("Empty origin: ", origin.c_str());
        logWarning("Extract origin from referer: ", "Start");
        const std::string referer = refererValue ? refererValue : "";
        if (referer.empty() || referer == "null") {
            logWarning("Empty Referer: ", refererValue);
            logWarning("Extract origin from referer: ", "Fail");
            answer = resultOnly(answer, kResultNoOrigin);
            origin.clear();
            return finish(sendAnswer(connection, false, answer, origin));
        }
        char** pieces = splitString(referer.c_str(), "/");
        int count = 0;
        for (; pieces && pieces[count]; ++count) {
            const std::string key = "UrlList[" + std::to_string(count) + "]: ";
            logNormal(key.c_str(), pieces[count]);
        }
        if (count >= 3) {
            origin = std::string(pieces[0]) + "/" + pieces[1] + "/" + pieces[2];
            logNormal("New Origin: ", origin.c_str());
        }
        freeStringArray(pieces);
        if (count < 3) {
            logWarning("", "UrlList error: ");
            logWarning("Extract origin from referer: ", "Fail");
            answer = resultOnly(answer, kResultNoOrigin);
            origin.clear();
            return finish(sendAnswer(connection, false, answer, origin));
        }
    }
    return finish(queueCall(connection, request, call, origin));
}

} // namespace

bool loadServerCredential(const char* certificatePem, const char* keyPem) {
    releaseServerCredential();
    if (!certificatePem || !keyPem) return false;
    gnutls_datum_t certificate = {
        reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem)),
        static_cast<unsigned>(std::strlen(certificatePem))};
    gnutls_datum_t key = {reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem)),
                          static_cast<unsigned>(std::strlen(keyPem))};
    if (gnutls_pcert_import_x509_raw(&credential.certificate, &certificate, GNUTLS_X509_FMT_PEM,
                                     0) != GNUTLS_E_SUCCESS)
        return false;
    if (gnutls_privkey_init(&credential.key) != GNUTLS_E_SUCCESS ||
        gnutls_privkey_import_x509_raw(credential.key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0) !=
            GNUTLS_E_SUCCESS) {
        if (credential.key) gnutls_privkey_deinit(credential.key);
        credential.key = nullptr;
        gnutls_pcert_deinit(&credential.certificate);
        return false;
    }
    credential.loaded = true;
    return true;
}

void releaseServerCredential() {
    if (!credential.loaded) return;
    gnutls_privkey_deinit(credential.key);
    gnutls_pcert_deinit(&credential.certificate);
    credential = ServerCredential{};
}

int retrieveServerCredential(gnutls_session_t, const gnutls_datum_t*, int,
                             const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** certificates,
                             unsigned int* certificateCount, gnutls_privkey_t* key) {
    if (!credential.loaded) return -1;
    *certificates = &credential.certificate;
    *certificateCount = 1;
    *key = credential.key;
    return 0;
}

MHD_Daemon* startFrontEndDaemon(unsigned flags, const platform::SocketAddress& address,
                                const char* priority, unsigned connectionLimit,
                                unsigned connectionTimeout) {
    // Calls wait for their answer in suspended connections.
    flags |= MHD_ALLOW_SUSPEND_RESUME;
    // The accept policy learns the daemon's port, which lets it ask the kernel for exactly
    // the connecting socket; a daemon bound to port 0 learns it once started.
    std::atomic<int>* port = nullptr;
    {
        std::lock_guard<std::mutex> guard(daemonPortsMutex);
        port = &daemonPorts.emplace_back(
            platform::describeSocketAddress(address.bytes, address.length).port);
    }
    // The external logger comes first, so the library logs nothing of its own before it.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, acceptLoopbackOnly, port, handleRequest, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
        forwardDaemonLog, nullptr, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(address.bytes), MHD_OPTION_HTTPS_CERT_CALLBACK,
        retrieveServerCredential, MHD_OPTION_HTTPS_PRIORITIES, priority,
        MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        connectionTimeout, MHD_OPTION_CONNECTION_LIMIT, connectionLimit, MHD_OPTION_END);
    if (daemon && port->load() == 0)
        if (const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT))
            port->store(bound->port);
    return daemon;
}

void endCallsAndReleaseSessions(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    {
        std::lock_guard<std::mutex> guard(callsMutex);
        callsEnded = true;
    }
    // Queued calls are answered without running; the ones in flight are waited for.
    if (!stopCalls(wait)) logWarning("End calls: ", "A call is still in flight");
    std::unique_lock<std::mutex> lock(callsMutex);
    callsAnswered.wait_until(lock, deadline, [] { return outstandingCalls.empty(); });
    // A call still in flight now is given up: its page gets the refusal, and its worker's
    // answer, whenever it comes, is dropped. Its session stays loaded.
    while (!outstandingCalls.empty()) {
        const std::shared_ptr<PendingCall> call = *outstandingCalls.begin();
        settleLocked(call, refusalAnswer());
    }
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    releaseAllSessions(now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - now)
                                      : std::chrono::milliseconds(0));
}

void setFrontEndProcessId(int id) {
    processId.store(id);
}

MHD_Result handleRequest(void*, MHD_Connection* connection, const char*, const char* method,
                         const char*, const char* uploadData, std::size_t* uploadDataSize,
                         void** context) {
    auto* request = static_cast<RequestContext*>(*context);
    const bool post = std::strcmp(method, "POST") == 0;
    if (!request) {
        request = new (std::nothrow) RequestContext();
        if (!request) return MHD_NO;
        if (post) {
            if (!acceptedFormType(header(connection, "Content-Type"))) {
                delete request;
                return MHD_NO;
            }
            request->postProcessor =
                MHD_create_post_processor(connection, kPostBuffer, collectParameter, request);
            if (!request->postProcessor) {
                delete request;
                return MHD_NO;
            }
            request->kind = RequestKind::FormPost;
        } else {
            request->kind = RequestKind::Other;
        }
        *context = request;
        // A body announced larger than any call may be is refused before it is read.
        const char* declared = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (post && declared && std::strtoull(declared, nullptr, 10) > kMaxUploadBytes)
            return refuseTooLarge(connection, request);
        return MHD_YES;
    }
    if (post && request->kind == RequestKind::FormPost) {
        if (request->call) return answerQueuedCall(connection, request);
        if (request->tooLarge) {
            *uploadDataSize = 0;
            return MHD_YES;
        }
        if (*uploadDataSize != 0) {
            // A body without a declared length that grows past the limits is cut off: the
            // library takes no answer in the middle of an upload, so the connection closes.
            request->uploaded += *uploadDataSize;
            if (request->uploaded > kMaxUploadBytes) {
                logWarning("Request too large: ", "Connection closed");
                return MHD_NO;
            }
            // A malformed body stops the post processor; the call then has no "Parameter"
            // and ends without an answer.
            MHD_post_process(request->postProcessor, uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            if (request->tooLarge) {
                logWarning("Request too large: ", "Connection closed");
                return MHD_NO;
            }
            return MHD_YES;
        }
        // The upload is complete: ending the post processor hands over the last value, which
        // a URL-encoded body only completes at its end.
        if (request->postProcessor) MHD_destroy_post_processor(request->postProcessor);
        request->postProcessor = nullptr;
        return processPost(connection, request);
    }
    if (std::strcmp(method, "OPTIONS") == 0) {
        const char* requestMethod = header(connection, "Access-Control-Request-Method");
        const char* privateNetwork = header(connection, "Access-Control-Request-Private-Network");
        if (requestMethod && std::strcmp(requestMethod, "POST") == 0 && privateNetwork &&
            std::strcmp(privateNetwork, "true") == 0) {
            JsonMap* none = nullptr;
            return sendAnswer(connection, true, none, std::string());
        }
    }
    logError("Request method error: ", method);
    return MHD_NO;
}

MHD_Result collectParameter(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                            const char*, const char* data, std::uint64_t offset, std::size_t size) {
    if (!key) return MHD_YES;
    auto* request = static_cast<RequestContext*>(cls);
    if (std::strcmp(key, "Parameter") == 0 && request) {
        if (offset == 0) ++request->parameterFields;
        const std::size_t length = data ? strnlen(data, size) : 0;
        if (request->body.size() + length > kMaxParameterBytes) {
            request->tooLarge = true;
            return MHD_NO;
        }
        request->body.append(data ? data : "", length);
    }
    return MHD_YES;
}

void requestCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto* request = static_cast<RequestContext*>(*context);
    if (!request) return;
    if (request->call) {
        // Closed before its answer went out: a worker still running it must not resume it.
        std::lock_guard<std::mutex> guard(callsMutex);
        if (!request->call->answered) {
            request->call->answered = true;
            outstandingCalls.erase(request->call);
            callsAnswered.notify_all();
        }
        if (request->call->answer) freeJsonMap(request->call->answer);
        request->call->answer = nullptr;
    }
    if (request->kind == RequestKind::FormPost && request->postProcessor)
        MHD_destroy_post_processor(request->postProcessor);
    secureZero(&request->body[0], request->body.size());
    delete request;
    *context = nullptr;
}

MHD_Result acceptLoopbackOnly(void* cls, const sockaddr* address, socklen_t length) {
    const platform::SocketEndpoint peer = platform::describeSocketAddress(address, length);
    if (peer.ipv4Loopback || peer.ipv6Loopback) {
        // Any local user could reach the loopback ports; only this user's programs may call.
        const int port = cls ? static_cast<std::atomic<int>*>(cls)->load() : 0;
        if (platform::peerIsSameUser(address, length, port)) return MHD_YES;
        logWarning("Connection of another user: ", "Refused");
        return MHD_NO;
    }
    std::string text;
    signed char bytes[14];
    if (platform::socketAddressBytes(address, bytes))
        for (int i = 0; i < 14; ++i)
            text += (i ? "." : "") + std::to_string(bytes[i]);
    logWarning("Illegal connection ip: ", text.c_str());
    return MHD_NO;
}

void forwardDaemonLog(void*, const char* format, va_list arguments) {
    if (ZmLogConfiguredLevel() < 5) return;
    ZmLogAcquire();
    ZmLogWrite(5, format, arguments);
    ZmLogRelease();
}
