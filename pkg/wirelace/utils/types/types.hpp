#pragma once
// The lenient converters: any value to the wanted type, never failing. A value
// of the wrong kind gives a fixed fallback (0, false, empty text), so a reply
// with a missing or oddly typed field still reads. Pure functions; safe from
// any number of tasks at once.

#include <cstdint>
#include <string>

#include "pkg/wirelace/utils/types/any.hpp"

namespace tavrel::types {

// Signed integers as they are, unsigned ones and floats truncated toward
// zero (values beyond the 64-bit range clamp, NaN gives 0), booleans 1/0,
// texts read as a 32-bit integer or else a 32-bit-precision float (a 64-bit
// integer text outside the 32-bit range reads exactly).
std::int64_t Int(const Any& v);
// Like Int64, clamped to -128..127.
std::int8_t Int8(const Any& v);
// Texts as for Int; every value clamped to the 32-bit range.
std::int32_t Int32(const Any& v);
// Texts read as a 64-bit integer or else a 64-bit float; clamped.
std::int64_t Int64(const Any& v);
// Booleans as they are, absent false, anything else Int64(v) > 0.
bool Bool(const Any& v);
// Texts as they are, numbers in decimal (floats in their shortest round-trip
// form, exponent form when the exponent is below -4 or at least 6), booleans
// "true"/"false"; maps and lists as "map[k:v ...]" and "[a b]".
std::string String(const Any& v);

}  // namespace tavrel::types
