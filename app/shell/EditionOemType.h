// The customer variant byte the device SDK's search and connection carry, by edition.
#pragma once

#include <cstdint>

int8_t editionOemType(int edition);
