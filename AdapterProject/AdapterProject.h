// The adapter plug-in's own constants; what it shares with its host is in
// VelantoUtil/AdapterInterface.h.
#pragma once

#include "VelantoUtil/AdapterInterface.h"

constexpr char kAdapterVersion[] = "1,0,20,521";
