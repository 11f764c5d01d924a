// The dispatcher: opening a session (copy + load + component creation + unlock + version),
// an echo on an open session, and the whole work of a served call apart from HTTP and TLS
// (escaped Base64 decoded, parsed, dispatched, answered as text) for an echo and for a
// component call. Run: build/bin/velanto_session_bench
#include "BenchSandbox.h"
#include "VelantoSession/VelantoSession.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Adds the pairs in the order given. The caller owns the returned map and frees it with
// freeJsonMap.
JsonMap* request(std::initializer_list<std::pair<const char*, const char*>> members) {
    JsonMap* map = newJsonMap();
    for (const auto& [key, value] : members)
        setJsonMapValue(map, key, value);
    return map;
}

// Only the opening dispatch is timed; the VelantoForceRelease dispatch for the same SessionId runs
// with the timer paused. Both answers are freed in every round, and the two request maps are
// reused across rounds.
void BM_OpenAndReleaseSession(benchmark::State& state) {
    JsonMap* open = request({{"FunctionName", "VelantoEcho"},
                             {"SessionId", "BENCHMRK_SID"},
                             {"PathID", "5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D"},
                             {"minServerVersion", "1.0.23.0510"}});
    JsonMap* release =
        request({{"FunctionName", "VelantoForceRelease"}, {"SessionId", "BENCHMRK_SID"}});
    for (auto _ : state) {
        freeJsonMap(dispatchRequest(open, "https://localhost", 0));
        state.PauseTiming();
        freeJsonMap(dispatchRequest(release, "https://localhost", 0));
        state.ResumeTiming();
    }
    freeJsonMap(open);
    freeJsonMap(release);
}
BENCHMARK(BM_OpenAndReleaseSession)->Unit(benchmark::kMicrosecond);

void BM_EchoOnOpenSession(benchmark::State& state) {
    JsonMap* open = request({{"FunctionName", "VelantoEcho"},
                             {"SessionId", "ECHOBNCH_SID"},
                             {"PathID", "5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D"},
                             {"minServerVersion", "1.0.23.0510"}});
    // The session is opened once, outside the loop, so each timed echo carries only the SessionId.
    // releaseAllSessions runs after both maps are freed, before the next benchmark.
    freeJsonMap(dispatchRequest(open, "https://localhost", 0));
    JsonMap* echo = request({{"FunctionName", "VelantoEcho"}, {"SessionId", "ECHOBNCH_SID"}});
    for (auto _ : state)
        freeJsonMap(dispatchRequest(echo, "https://localhost", 0));
    freeJsonMap(echo);
    freeJsonMap(open);
    releaseAllSessions();
}
BENCHMARK(BM_EchoOnOpenSession);

// The "Parameter" field as a page sends it: the call's JSON in Base64, with "+", "/" and "="
// escaped.
std::string field(const std::string& json) {
    // base64Encode returns a heap text that is freed with std::free once it has been copied into
    // out.
    char* encoded = base64Encode(reinterpret_cast<const unsigned char*>(json.data()), json.size());
    std::string out;
    for (const char* c = encoded; *c; ++c)
        out += *c == '+' ? "%2B" : *c == '/' ? "%2F" : *c == '=' ? "%3D" : std::string(1, *c);
    std::free(encoded);
    return out;
}

// Opens SERVEDBN_SID once, untimed, so the call text must name that same SessionId. The escaped
// body is built once; each round then decodes it, parses it, dispatches it and turns the answer
// into text.
void servedCall(benchmark::State& state, const char* call) {
    JsonMap* open = request({{"FunctionName", "VelantoEcho"},
                             {"SessionId", "SERVEDBN_SID"},
                             {"PathID", "5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D"},
                             {"minServerVersion", "1.0.23.0510"}});
    freeJsonMap(dispatchRequest(open, "https://localhost", 0));
    const std::string body = field(call);
    for (auto _ : state) {
        std::size_t length = 0;
        unsigned char* decoded = decodeEscapedBase64(body.c_str(), &length);
        JsonMap* parsed = parseJsonMap(reinterpret_cast<char*>(decoded));
        // Zeroing the decoded bytes is inside the timed loop, so its cost counts in every measured
        // call. Zeroing them right after parsing, before dispatch, means the plain text is kept no
        // longer than the parse needs.
        secureZero(decoded, length);
        std::free(decoded);
        JsonMap* answer = dispatchRequest(parsed, "https://localhost", 0);
        char* text = jsonMapToText(answer);
        // Keeps the answer text's creation from being dropped as unused.
        benchmark::DoNotOptimize(text);
        freeJsonMap(answer);
        // The text is freed with freeZeroed and the parsed request last, after the answer built
        // from it.
        freeZeroed(text);
        freeJsonMap(parsed);
    }
    freeJsonMap(open);
    releaseAllSessions();
}

void BM_ServedEcho(benchmark::State& state) {
    servedCall(state, R"({"SessionId":"SERVEDBN_SID","FunctionName":"VelantoEcho"})");
}
BENCHMARK(BM_ServedEcho);

void BM_ServedComponentCall(benchmark::State& state) {
    servedCall(state, R"({"SessionId":"SERVEDBN_SID","FunctionName":"Qv_GETVersion","flag":"0"})");
}
BENCHMARK(BM_ServedComponentCall);

} // namespace

int main(int argc, char** argv) {
    BenchSandbox sandbox;
    // Both folders sit under the sandbox root. This must run before any benchmark dispatches a
    // request, and releaseAllSessions runs again after shutdown.
    initSessionModule((sandbox.root + "/data/KestovaQvCAPIVelanto").c_str(),
                      (sandbox.root + "/program").c_str());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    releaseAllSessions();
    return 0;
}
