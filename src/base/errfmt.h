#ifndef BASE_ERRFMT_H
#define BASE_ERRFMT_H

// User-facing error formats pass through the catalogue before printing: it
// returns the numbered form of a message when it has one, otherwise the
// format behind "Error: ". ERROR_FORMAT also records the literal in the
// program image's `err_fmt` section, so `--query_error_format` can list
// every error text the program can print. Exception texts are made with
// ERROR_TEXT and thrown with THROW_ERROR, which also have the compiler check
// the arguments against the literal.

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
#define ERROR_FORMAT(fmt)                                                                                              \
    ([]() -> const char* {                                                                                             \
        static const char* const TV_ERRFMT_CAT(tv_err_fmt_, __LINE__) __attribute__((used, section("err_fmt"))) = fmt; \
        return lookupErrorFormat(fmt);                                                                                 \
    }())
#endif

// Never called: lets the compiler check a literal format against its
// arguments where the text reaches printf through the catalogue.
inline void checkErrorFormat(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void checkErrorFormat(const char*, ...) {}

// The catalogue's text for the literal `fmt`, filled in with the arguments,
// as a std::string (at most 8191 characters).
#define ERROR_TEXT(fmt, ...)                                                                                           \
    ((void)sizeof(checkErrorFormat(fmt, ##__VA_ARGS__), 0), formatMessage(ERROR_FORMAT(fmt), ##__VA_ARGS__))

// Throws `Exception` made from ERROR_TEXT(fmt, ...): std::invalid_argument
// for a user's mistake, std::runtime_error for a failure found while
// running. THROW_ERROR(std::runtime_error, "Failed to read %s: %s\n", p, e)
#define THROW_ERROR(Exception, fmt, ...) throw Exception(ERROR_TEXT(fmt, ##__VA_ARGS__))

#endif
