#ifndef BASE_ERRFMT_H
#define BASE_ERRFMT_H

// User-facing error formats pass through the catalogue before printing: it
// returns the numbered form of a message when it has one, otherwise the
// format behind "Error: ". ERROR_FORMAT also records the literal in the
// program image's `err_fmt` section, so `--query_error_format` can list
// every error text the program can print.

#include <cstdio>
#include <string>

// The text to print instead of `format`; never null. Either a constant or
// the calling thread's 4096-byte buffer, valid until its next lookup.
const char* lookupErrorFormat(const char* format);

// printf into a string (at most 8191 characters), for exception texts made
// from error formats.
std::string formatMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lists the catalogue: "%d\t%s" per known error format, by code.
void printErrorFormats(FILE* out);

#define TV_ERRFMT_CAT2(a, b) a##b
#define TV_ERRFMT_CAT(a, b) TV_ERRFMT_CAT2(a, b)

// Use with a string literal: fprintf(stderr, ERROR_FORMAT("Bad %s\n"), x).
#ifdef TV_CHECK_FORMATS
// The compile-only pass of scripts/check-formats: the literal itself, so
// the compiler checks each format against its arguments.
#define ERROR_FORMAT(fmt) (fmt)
#else
#define ERROR_FORMAT(fmt)                                                            \
    ([]() -> const char* {                                                           \
        static const char* const TV_ERRFMT_CAT(tv_err_fmt_, __LINE__)              \
            __attribute__((used, section("err_fmt"))) = fmt;                         \
        return lookupErrorFormat(fmt);                                               \
    }())
#endif

#endif
