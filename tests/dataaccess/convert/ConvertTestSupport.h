#pragma once

// Helpers of the converter tests: a conversion record filled for one call, and Python's
// standard library (/usr/bin/python3) as an independent oracle.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataaccess/convert/CRDataTypeMap.h"

namespace halvik::test {

// Runs script with /usr/bin/python3, giving it the lines on standard input; the lines it
// prints, or nothing when the interpreter is missing or the script fails.
std::optional<std::vector<std::string>> RunConvertOracle(const std::string& script,
                                                         const std::vector<std::string>& lines);

// Calls the registered routine for (source, dest).
TConvertStatus Convert(uint16_t source, uint16_t dest, TConvertInfo& info);

// A record with the source and destination set and the rest at its defaults.
TConvertInfo Info(const void* source, void* dest, int32_t destLen = 0, bool ignore = false);

}  // namespace halvik::test
