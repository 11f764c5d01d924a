// The adapter plug-in: its two exports, the lazy set-up inside the first call, the choice of
// the function that serves a call, and the built-in functions.
#include "AdapterProject/AdapterProject.h"

#include "AdapterProject/AdapterState.h"
#include "Component/SigningComponent.h"
#include "VelantoUtil/Adapter.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Passed to setLog as the log's name and printed at the start of each export and each
// initialisation.
const char kAdapterName[] = "KestovaCAPIATLAdapter";

// The heap string every export returns. Each export clears it first, setAnswer replaces it and
// clearAnswer frees it, so a returned pointer stays valid only until the next call into the
// adapter.
char* answerSlot = nullptr;
// Set only after InitAdapter has finished every step; ReleaseAdapter clears it so that the next
// call builds the component and tables again.
bool initialised = false;
ISigningComponent* component = nullptr;
// Holds the component's functions plus the three built-ins, sorted by name for
// BinarySearchVelantoAdapterMap.
AdapterMap* registry = nullptr;
// A copy of the component entries in registration order, taken before the built-ins are added and
// the map is sorted, so that VelantoFunctionIndex can pick an entry by its position.
AdapterFunction* indexTable = nullptr;
int componentCount = 0;
// The origin of the page this copy serves, once the service has unlocked it.
std::string pageOrigin;
// Set once per load of the library. ReleaseAdapter leaves it and pageOrigin alone, so a component
// created again after a release is told the same origin.
bool originKnown = false;

// "Adatper" as the lines have always read: support staff search the logs for them.
void logBuild() {
    logNormal("Adatper compile date: ", __DATE__);
    logNormal("Adatper compile time: ", __TIME__);
}

// Answers with the adapter's version string.
void GetAdapterVersion(JsonMap*) {
    setAnswer(kAdapterVersion);
}

// Tells a component that can name the page in its dialogs which page this copy serves.
void tellPageOrigin() {
    // Does nothing when there is no component, no origin yet, or the component does not offer
    // IPageOrigin. The reference that QueryInterface returns is released, and so is the converted
    // string.
    IPageOrigin* named = nullptr;
    if (!component || !originKnown ||
        FAILED(component->QueryInterface(IID_IPageOrigin, reinterpret_cast<void**>(&named))) || !named)
        return;
    BSTR origin = bstrFromUtf8(pageOrigin.c_str());
    if (origin) named->SetPageOrigin(origin);
    SysFreeString(origin);
    named->Release();
}

// The page is approved. Its origin is taken from the service's unlock, the first of this
// copy, only: a page could send the unlock index itself with an origin of its choosing.
void UnlockAdapter(JsonMap* map) {
    // A request without "url" still counts as the first unlock: the origin becomes empty and later
    // unlocks cannot replace it. The answer is "0" in both cases.
    if (!originKnown) {
        char* url = getJsonMapString(map, "url");
        pageOrigin = url ? url : "";
        std::free(url);
        originKnown = true;
        tellPageOrigin();
    }
    setAnswer("0");
}

void ReleaseAdapter(JsonMap*) {
    // Frees both tables and the answer. The component is released and COM uninitialised only when
    // initialisation had completed. A null component then raises a ComError, which
    // reportComponentError turns into a component-error answer; otherwise the answer stays empty.
    if (registry) {
        registry->count = 0;
        std::free(registry);
        registry = nullptr;
    }
    std::free(indexTable);
    indexTable = nullptr;
    componentCount = 0;
    clearAnswer();
    try {
        if (initialised) {
            if (!component) throwComError(E_POINTER);
            component->Release();
            component = nullptr;
            CoUninitialize();
            initialised = false;
        }
    } catch (const ComError&) {
        reportComponentError("VelantoRelease", __LINE__);
    }
    logNormal("VelantoRelease", "");
}

// Creates the component: CoCreateInstance for IUnknown, OleRun, then its interface.
ISigningComponent* createComponent() {
    // Returns null on any failure. The IUnknown reference is released on every path, so the caller
    // owns only the interface reference that QueryInterface added.
    IUnknown* unknown = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown))) ||
        !unknown)
        return nullptr;
    ISigningComponent* created = nullptr;
    if (FAILED(OleRun(unknown)) ||
        FAILED(unknown->QueryInterface(IID_ISigningComponent, reinterpret_cast<void**>(&created))))
        created = nullptr;
    unknown->Release();
    return created;
}

// Returns at once after a full success. On failure it leaves initialised false and an answer or
// allocation report in place, so the next call tries again from the start. The page origin is
// passed on before the tables are built.
bool InitAdapter(JsonMap*) {
    if (initialised) return true;
    setLog(kAdapterName);
    logNormal("Init adapter: ", kAdapterName);
    logBuild();

    CoInitialize(nullptr);
    // Drops a component left by an earlier attempt that stopped partway.
    if (component) {
        component->Release();
        component = nullptr;
    }
    component = createComponent();
    if (!component) {
        logError("", "Component init error!");
        setAnswerNumber(kAdapterNoComponent);
        return false;
    }
    tellPageOrigin(); // a component made again after a release serves the same page

    // Tables left by an earlier failed attempt are freed before new ones are built.
    std::free(registry);
    std::free(indexTable);
    indexTable = nullptr;
    registry = static_cast<AdapterMap*>(allocZeroed(sizeof(AdapterMap)));
    if (!registry) {
        REPORT_ALLOC_FAIL();
        return false;
    }
    registerComponentFunctions(registry);
    componentCount = registry->count;
    // Room for at least one entry, so that a component with no functions still gets a non-null
    // table.
    indexTable = static_cast<AdapterFunction*>(allocZeroed(
        sizeof(AdapterFunction) * static_cast<size_t>(componentCount ? componentCount : 1)));
    if (!indexTable) {
        REPORT_ALLOC_FAIL();
        return false;
    }
    // The copy is taken before the built-ins go in and before sorting, so indexTable[i] stays the
    // i-th function the component registered.
    std::memcpy(indexTable, registry->entries, sizeof(AdapterFunction) * componentCount);

    EnableAdapterFunction(registry, GetAdapterVersion, kBuiltInGetVersion);
    EnableAdapterFunction(registry, ReleaseAdapter, kBuiltInRelease);
    EnableAdapterFunction(registry, UnlockAdapter, kBuiltInUnlock);
    // Sorting is required by the binary search in DispatchAdapterFunction.
    sortAdapterMap(registry);

    logNormal("Success enable:", "");
    logNormalInt("\tComponent api: ", componentCount);
    // For example, 40 component functions plus the 3 built-ins gives a count of 43, and 3 is
    // logged here.
    logNormalInt("\tSystem api: ", registry->count - componentCount);
    initialised = true;
    return true;
}

// Serves the built-in indices first. For any other index, the entry at that position in indexTable
// runs only if its name matches functionName, ignoring case: index 5 with "sign" against "Sign"
// runs at once. An out-of-range index or a name mismatch falls back to a name search over the
// whole sorted registry, built-ins included. If that search finds nothing, the answer is
// kAdapterNoFunction.
void DispatchAdapterFunction(JsonMap* map, const char* functionName) {
    const int index = getJsonMapInt(map, "VelantoFunctionIndex");
    logNormalInt("FunctionIndex: ", index);
    switch (index) {
    case kBuiltInReleaseIndex:
        ReleaseAdapter(map);
        return;
    case kBuiltInUnlockIndex:
        UnlockAdapter(map);
        return;
    case kBuiltInGetVersionIndex:
        GetAdapterVersion(map);
        return;
    default:
        break;
    }
    if (index < kBuiltInReleaseIndex || index >= componentCount || !indexTable) {
        logWarning("FunctionIndex: ", "Out of range");
    } else if (compareIgnoringCase(indexTable[index].name, functionName) == 0) {
        indexTable[index].handler(map);
        return;
    } else {
        logWarning("", "VelantoFunctionIndex is not match with adapter");
        logWarning("FunctionName from web: ", functionName);
        logWarning("FunctionName in adapter: ", indexTable[index].name);
    }
    logWarning("FunctionIndex mode: ", "Fail");
    logNormal("Function search name mode: ", functionName);

    // With no registry the upper bound passed is -1.
    AdapterHandler handler = BinarySearchVelantoAdapterMap(registry, functionName, 0,
                                                           registry ? registry->count - 1 : -1);
    if (handler) {
        handler(map);
        return;
    }
    logWarning("Function name does not match: ", functionName);
    setAnswerNumber(kAdapterNoFunction);
}

// What the last call left behind goes with the library when the host unloads it.
struct ModuleState {
    ~ModuleState() {
        clearAnswer();
        std::free(registry);
        std::free(indexTable);
        if (component) component->Release();
    }
} moduleState;

const char* finishAnswer() {
    // Gives the exports a one-byte zeroed string when nothing set an answer, and falls back to a
    // literal "" if even that allocation fails, so callers never receive null.
    if (!answerSlot) answerSlot = static_cast<char*>(allocZeroed(1));
    return answerSlot ? answerSlot : "";
}

} // namespace

// Replaces any earlier answer with a copy of text. If the copy fails, answerSlot stays null and
// finishAnswer supplies the empty string.
void setAnswer(const char* text) {
    clearAnswer();
    answerSlot = dupString(text);
    if (!answerSlot) REPORT_ALLOC_FAIL();
}

void setAnswerNumber(int number) {
    char text[16];
    // Sixteen bytes hold any 32-bit int, sign and terminator included.
    std::snprintf(text, sizeof(text), "%d", number);
    setAnswer(text);
}

void clearAnswer() {
    freeZeroed(answerSlot);
    answerSlot = nullptr;
}

ISigningComponent* adapterComponent() {
    return component;
}

// Sets the component-error answer and logs the function name and source line it is given.
void reportComponentError(const char* where, int line) {
    logWarning("", "Catch component exception");
    setAnswerNumber(kAdapterComponentError);
    char text[192];
    std::snprintf(text, sizeof(text), "Safe in %s at %d lines in %s", where, line,
                  "AdapterProject");
    logError("[Safe Line] ", text);
}

// Takes a JSON text. It parses the text, reads FunctionName, initialises on demand and dispatches.
// It then frees both the map and the name, and returns the answer, which lives until the next
// call.
VELANTO_EXPORT const char* callMethod(const char* json) {
    logNormal("Into adapter: ", kAdapterName);
    logBuild();
    clearAnswer();
    if (!json) {
        REPORT_NULL("JSONObj");
        return finishAnswer();
    }
    JsonMap* map = parseJsonMap(json);
    if (!map) {
        REPORT_ALLOC_FAIL();
        return finishAnswer();
    }
    displayJsonMap(map);
    char* functionName = getJsonMapString(map, "FunctionName");
    if (!functionName) {
        logWarning("", "Function name is null");
        setAnswerNumber(kAdapterNoFunction);
    } else if (InitAdapter(map)) {
        DispatchAdapterFunction(map, functionName);
    }
    freeJsonMap(map);
    std::free(functionName);
    return finishAnswer();
}

// The map stays the caller's and is not freed here. Unlike callMethod, a missing name produces
// only a null report, not kAdapterNoFunction.
VELANTO_EXPORT const char* callJsonMapMethod(JsonMap* map, const char* functionName) {
    logNormal("Into json map adapter: ", kAdapterName);
    logBuild();
    clearAnswer();
    if (!map) {
        REPORT_NULL("JsonMap");
    } else if (!functionName) {
        REPORT_NULL("FunctionName");
    } else if (InitAdapter(map)) {
        DispatchAdapterFunction(map, functionName);
    }
    return finishAnswer();
}
