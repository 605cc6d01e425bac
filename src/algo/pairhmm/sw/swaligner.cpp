/*
 * Makes NUL-terminated heap copies of byte ranges and never reads the source when the length is
 * zero.
 */
#include "algo/pairhmm/sw/swaligner.h"

#include <cstring>

char* newStringCopy(const char* src, size_t len)
{
    if (len == 0) {
        char* empty = new char[2];
        empty[0] = empty[1] = '\0';
        return empty;
    }
    char* copy = new char[len + 1];
    memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}
