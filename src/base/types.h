/*
 * Gives the standard fixed-width integer types global names without the suffix.
 */
#ifndef BASE_TYPES_H
#define BASE_TYPES_H

#include <cstdint>

typedef int64_t int64;
typedef uint64_t uint64;
typedef int32_t int32;
typedef uint32_t uint32;
typedef uint16_t uint16;
typedef uint8_t uint8;

#endif
