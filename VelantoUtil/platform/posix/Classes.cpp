// The class registry on Linux: one file per class identifier under the settings folder,
// holding "InprocServer32=<library path>"; the path is taken under the machine root.
#include "VelantoUtil/platform/Platform.h"

namespace platform {

namespace {

const char kServerKey[] = "InprocServer32=";

} // namespace

std::string systemFolder() {
    return "/usr/lib";
}

std::string inprocServerRegistration(const std::string& clsid) {
    return windowsDir() + "/velanto/classes/" + clsid;
}

bool registeredInprocServer(const std::string& clsid, std::string& libraryPath) {
    std::string content;
    if (!readTextFile(inprocServerRegistration(clsid), content)) return false;
    const std::string key = kServerKey;
    const std::size_t at = content.find(key);
    if (at == std::string::npos) return false;
    const std::size_t end = content.find('\n', at);
    const std::string path = content.substr(
        at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    if (path.empty()) return false;
    libraryPath = machineRoot() + path;
    return true;
}

bool registerInprocServer(const std::string& clsid, const std::string& libraryPath) {
    makeDirectories(windowsDir() + "/velanto/classes");
    return writeTextFile(inprocServerRegistration(clsid), kServerKey + libraryPath + "\n", false);
}

} // namespace platform
