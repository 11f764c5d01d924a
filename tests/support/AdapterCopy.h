// The adapter plug-in loaded as the service loads it, from a file copy of its own, and the
// recording test component registered as the class the adapter creates.
#pragma once

#include "AdapterProject/AdapterProject.h"
#include "Component/Com.h"
#include "Sandbox.h"
#include "TestComponent.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/platform/Platform.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace testsupport {

// Where the test component is registered, below the sandbox root.
constexpr char kTestComponentPath[] = "/opt/test/TestComponent.so";

inline std::string builtLibrary(const std::string& name) {
    return std::filesystem::path(binDir()).parent_path().string() + "/lib/" + name;
}

struct MapDeleter {
    void operator()(JsonMap* map) const { freeJsonMap(map); }
};
using Map = std::unique_ptr<JsonMap, MapDeleter>;

inline Map makeMap(const std::map<std::string, std::string>& members) {
    Map map(newJsonMap());
    for (const auto& [key, value] : members)
        setJsonMapValue(map.get(), key.c_str(), value.c_str());
    return map;
}

// One loaded copy of the adapter. Each file name is a copy with state of its own; the same
// name again in one process gives back the copy already loaded.
struct AdapterCopy {
    explicit AdapterCopy(const std::string& name) {
        const std::string path = sandboxDir() + "/" + name;
        installFile(builtLibrary("KestovaCAPIATLAdapter.so"), path);
        library = platform::loadLibrary(path);
        callMethod =
            reinterpret_cast<CallMethodFunction>(platform::findSymbol(library, "callMethod"));
        callJsonMapMethod = reinterpret_cast<CallJsonMapMethodFunction>(
            platform::findSymbol(library, "callJsonMapMethod"));
    }
    std::string call(const std::map<std::string, std::string>& members, const char* function) {
        Map map = makeMap(members);
        return callJsonMapMethod(map.get(), function);
    }
    void* library = nullptr;
    CallMethodFunction callMethod = nullptr;
    CallJsonMapMethodFunction callJsonMapMethod = nullptr;
};

// Registers the test component as the server of clsid and returns the state of its loaded
// library, which every adapter copy of the process shares; null on failure.
inline TestComponentState* installTestComponent(REFCLSID clsid) {
    const std::string target = rootDir() + kTestComponentPath;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // Copied once: rewriting the file later would change a library that is already mapped.
    if (!exists(target))
        std::filesystem::copy_file(builtLibrary("VelantoTestComponent.so"), target);
    if (!registerInprocServer(clsid, kTestComponentPath)) return nullptr;
    void* component = platform::loadLibrary(target);
    if (!component) return nullptr;
    auto stateOf = reinterpret_cast<TestComponentStateFunction>(
        platform::findSymbol(component, "VelantoTestComponentState"));
    return stateOf ? stateOf() : nullptr;
}

} // namespace testsupport
