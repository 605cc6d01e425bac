#ifndef TESTS_FUZZ_FUZZTARGET_H
#define TESTS_FUZZ_FUZZTARGET_H

// The fuzz targets of the parsers of outside input, one per file. A target
// is written once as
//   TV_FUZZ_TARGET(name) { ...feed data/size to the parser...; return 0; }
// and becomes the libFuzzer entry point of its own program in a TV_FUZZ build
// (scripts/fuzz), or else a test, FuzzReplay.name, that runs every seed of
// tests/fuzz/corpus/name and every input kept in tests/fuzz/crashes/name
// (the regression files of findings) through it. A target documents the
// failures its parser may report (return values, the exceptions its callers
// catch); anything else (a crash, a sanitizer report, a leak, another
// exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the input to a file named `name` in a scratch folder of this
// process (made once under TMPDIR, removed at exit) and returns its path.
std::string fuzzInputFile(const char* name, const uint8_t* data, size_t size);
// The same bytes written as a BGZF stream (uncompressed blocks), for
// formats whose files are always BGZF.
std::string fuzzBgzfFile(const char* name, const uint8_t* data, size_t size);

typedef int (*FuzzFunction)(const uint8_t* data, size_t size);

#ifdef TV_LIBFUZZER
#define TV_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#include <gtest/gtest.h>
// Runs every file of the target's corpus and crash folders through `fn`;
// the corpus must not be empty.
void replayFuzzInputs(const char* target, FuzzFunction fn);
#define TV_FUZZ_TARGET(name)                                                                                           \
    static int tvFuzzOne_##name(const uint8_t* data, size_t size);                                                     \
    TEST(FuzzReplay, name)                                                                                             \
    {                                                                                                                  \
        replayFuzzInputs(#name, tvFuzzOne_##name);                                                                     \
    }                                                                                                                  \
    static int tvFuzzOne_##name(const uint8_t* data, size_t size)
#endif

#endif
