// libmicrohttpd and GnuTLS alone, run as the service runs them (the same daemon flags, TLS
// priorities and form post processor), answering every form POST with a fixed text: what no
// service on this stack can beat. bench/run_load.sh sets it beside the service and nginx.
//   velanto_stack_floor PORT CERT.pem KEY.pem ANSWER     (on 127.0.0.1, until killed)
#include "Velanto/FrontEnd.h"
#include "VelantoUtil/platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string answer;

MHD_Result ignoreField(void*, MHD_ValueKind, const char*, const char*, const char*, const char*,
                       const char*, std::uint64_t, std::size_t) {
    return MHD_YES;
}

MHD_Result handle(void*, MHD_Connection* connection, const char*, const char*, const char*,
                  const char* uploadData, std::size_t* uploadDataSize, void** context) {
    if (!*context) {
        *context = MHD_create_post_processor(connection, kPostBufferBytes, ignoreField, nullptr);
        return *context ? MHD_YES : MHD_NO;
    }
    auto* processor = static_cast<MHD_PostProcessor*>(*context);
    if (*uploadDataSize != 0) {
        MHD_post_process(processor, uploadData, *uploadDataSize);
        *uploadDataSize = 0;
        return MHD_YES;
    }
    // The headers the service adds to an answer.
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.size(), const_cast<char*>(answer.data()), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "https://bench.test");
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    if (*context) MHD_destroy_post_processor(static_cast<MHD_PostProcessor*>(*context));
    *context = nullptr;
}

std::string readAll(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT CERT.pem KEY.pem ANSWER\n", argv[0]);
        return 2;
    }
    answer = argv[4];
    const std::string certificate = readAll(argv[2]), key = readAll(argv[3]);
    const platform::SocketAddress address = platform::loopbackAddress(false, std::atoi(argv[1]));
    MHD_Daemon* daemon = MHD_start_daemon(
        kDaemonFlags, 0, nullptr, nullptr, handle, nullptr, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(address.bytes), MHD_OPTION_HTTPS_MEM_CERT,
        certificate.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
        kTlsPriority, MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
