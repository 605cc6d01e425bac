#ifndef TESTS_COMMON_PEERS_H
#define TESTS_COMMON_PEERS_H

// Peer programs the tests compare with. A test needing one that may be
// absent says so with REQUIRE_PROGRAM: without it the test is skipped with
// the reason, except under TV_REQUIRE_PEERS=1 (set by .ci/run), where every
// program of the package lists scripts/packages/build.txt and test.txt must
// be there and a missing one fails the test.

#include <gtest/gtest.h>

#include <string>

// True under TV_REQUIRE_PEERS=1.
bool peersRequired();
// Why `program` cannot run here ("bedtools is not installed ..."), or "".
std::string missingProgram(const std::string& program);

// Skips the test, or fails it under TV_REQUIRE_PEERS=1, when `reason` is
// not empty.
#define SKIP_OR_FAIL_MISSING(reason)                                                                                   \
    do {                                                                                                               \
        const std::string tvMissing = (reason);                                                                        \
        if (!tvMissing.empty()) {                                                                                      \
            if (peersRequired())                                                                                       \
                FAIL() << tvMissing << " (TV_REQUIRE_PEERS=1)";                                                        \
            GTEST_SKIP() << tvMissing;                                                                                 \
        }                                                                                                              \
    } while (0)

#define REQUIRE_PROGRAM(program) SKIP_OR_FAIL_MISSING(missingProgram(program))

#endif
