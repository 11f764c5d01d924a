// The interface between the service and an adapter plug-in, included by both sides: the two
// exports a host looks up by name, their types, the built-in functions every adapter serves
// and the adapter's answer codes.
#pragma once

struct JsonMap;

// Answers one JSON call text; the answer stays the adapter's until its next call.
using CallMethodFunction = const char* (*)(const char* json);
// Answers one call given as a sorted JsonMap, which stays the caller's.
using CallJsonMapMethodFunction = const char* (*)(JsonMap* map, const char* functionName);

constexpr char kCallMethodExport[] = "callMethod";
constexpr char kCallJsonMapMethodExport[] = "callJsonMapMethod";

// The built-ins, called by name or by their "VelantoFunctionIndex".
constexpr char kBuiltInGetVersion[] = "Velanto_GetVersion";
constexpr char kBuiltInUnlock[] = "Velanto_Unlock";
constexpr char kBuiltInRelease[] = "Velanto_Release";
constexpr int kBuiltInGetVersionIndex = -1;
constexpr int kBuiltInUnlockIndex = -2;
constexpr int kBuiltInReleaseIndex = -3;

// Answer codes.
constexpr int kAdapterNoFunction = 61005;
constexpr int kAdapterComponentError = 61011;
constexpr int kAdapterMissingParameter = 61016;
constexpr int kAdapterNoComponent = 61905;
