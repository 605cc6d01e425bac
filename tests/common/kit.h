#ifndef TESTS_COMMON_KIT_H
#define TESTS_COMMON_KIT_H

// The benchmark kit's small set: real reads (a sample, a tumor and its
// normal), their reference, known sites and truth sets, kept beside the
// source tree at ../shared/bench/data-small. A user's clone has no kit, so a
// test that reads it says which files it needs with REQUIRE_KIT: without
// them the test is skipped with the reason, except under TV_REQUIRE_KIT=1
// (set by .ci/run, whose machine has the kit), where a missing file fails
// the test rather than letting the suite pass with the kit's tests unrun.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

// The kit's folder (below TV_SOURCE_DIR, as sourcePath), there or not.
std::string kitDir();
// The path of the kit's file `name`.
std::string kitPath(const std::string& name);
// True under TV_REQUIRE_KIT=1.
bool kitRequired();
// Why the kit's files `names` cannot be read here ("the benchmark kit's small
// set is not at DIR (no tumor.bam)"), or "".
std::string missingKitFiles(std::initializer_list<const char*> names);

// For a test whose kit cases come beside cases of its own: true when the
// kit's files `names` are here; otherwise says so on standard error (the kit
// cases are left out), or fails the test under TV_REQUIRE_KIT=1, and is false.
bool kitCasesHere(std::initializer_list<const char*> names);

// Skips the test, or fails it under TV_REQUIRE_KIT=1, when `reason` (made by
// missingKitFiles) is not empty.
#define SKIP_OR_FAIL_KIT(reason)                                                                                       \
    do {                                                                                                               \
        const std::string tvKitMissing = (reason);                                                                     \
        if (!tvKitMissing.empty()) {                                                                                   \
            if (kitRequired())                                                                                         \
                FAIL() << tvKitMissing << " (TV_REQUIRE_KIT=1)";                                                       \
            GTEST_SKIP() << tvKitMissing;                                                                              \
        }                                                                                                              \
    } while (0)

// REQUIRE_KIT("tumor.bam", "normal.bam"): the test needs those kit files.
#define REQUIRE_KIT(...) SKIP_OR_FAIL_KIT(missingKitFiles({__VA_ARGS__}))

#endif
