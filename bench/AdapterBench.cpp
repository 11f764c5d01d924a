// One call through the adapter's map entry point on an initialised adapter, against the
// reference component. Run: build/bin/velanto_adapter_bench
#include "VelantoUtil/AdapterInterface.h"
#include "BenchSandbox.h"
#include "Component/SigningComponent.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/platform/Platform.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Set once in main from the loaded adapter's "callJsonMapMethod" symbol, before any benchmark
// runs. Both benchmarks call through it, so main must not start them while it is still null.
CallJsonMapMethodFunction callJsonMapMethod = nullptr;

// The map names GetHashAlgorithm and also gives index 81, the index the adapter's golden table
// lists for GetHashAlgorithm. The setup and the first call sit outside the timed loop, so only
// repeated calls on the same map are measured.
void BM_AdapterPropertyGet(benchmark::State& state) {
    JsonMap* map = newJsonMap();
    setJsonMapValue(map, "FunctionName", "GetHashAlgorithm");
    setJsonMapValue(map, "VelantoFunctionIndex", "81");
    callJsonMapMethod(map, "GetHashAlgorithm"); // initialises the adapter
    for (auto _ : state)
        benchmark::DoNotOptimize(callJsonMapMethod(map, "GetHashAlgorithm"));
    freeJsonMap(map);
}
BENCHMARK(BM_AdapterPropertyGet);

// Unlike the property benchmark, this map sets no VelantoFunctionIndex, only FunctionName and the
// call's "flag" argument. Its first call is likewise kept out of the timed loop.
void BM_AdapterNameModeCall(benchmark::State& state) {
    JsonMap* map = newJsonMap();
    setJsonMapValue(map, "FunctionName", "Qv_GETVersion");
    setJsonMapValue(map, "flag", "0");
    callJsonMapMethod(map, "Qv_GETVersion");
    for (auto _ : state)
        benchmark::DoNotOptimize(callJsonMapMethod(map, "Qv_GETVersion"));
    freeJsonMap(map);
}
BENCHMARK(BM_AdapterNameModeCall);

} // namespace

int main(int argc, char** argv) {
    BenchSandbox sandbox;
    void* adapter =
        platform::loadLibrary(sandbox.root + "/program/Kestova/KestovaCAPIATLAdapter.so");
    callJsonMapMethod = reinterpret_cast<CallJsonMapMethodFunction>(
        platform::findSymbol(adapter, "callJsonMapMethod"));
    // Exit code 3 marks a missing entry point, so a run that measured nothing can't pass for a
    // result.
    if (!callJsonMapMethod) return 3;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
