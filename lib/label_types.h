// Volume label types, shared by the resource tables, the catalog records and the devices.
#pragma once

#include <cstdint>

constexpr int32_t LABEL_NATIVE = 0;  // the system's own labels
constexpr int32_t LABEL_ANSI = 1;    // ANSI labels
constexpr int32_t LABEL_IBM = 2;     // IBM labels
