#include "algo/pairhmm/pairhmmcpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmmlikelihood.h"
#include "algo/pairhmm/pairhmmenginefactory.h"
#include "algo/pairhmm/pairhmmengine.h"
#include "common/shell.h"

namespace {

// Set by the outer test when this program runs on an emulated processor.
const char* kExpectVar = "TV_PAIRHMM_EXPECT_ENGINE";

void expectRefused(const char* name, const char* message)
{
    try {
        std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(name));
        ADD_FAILURE() << name << " was built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message) << name;
    }
}

// Runs this test program under qemu-x86_64 with the given processor model.
int runEmulated(const char* cpu, const char* expect)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    ChildResult r = runInChild([&]() -> int {
        setenv(kExpectVar, expect, 1);
        unsetenv("phmm");
        execlp("qemu-x86_64", "qemu-x86_64", "-cpu", cpu, self,
               "--gtest_filter=PairHMMProcessor.EngineChoiceFollowsTheProcessor", (char*)nullptr);
        return 127;
    });
    EXPECT_EQ(r.status, 0) << cpu << "\n" << r.out << r.err;
    return r.status;
}

// qemu-user cannot run a program built with ASan or TSan: their shadow
// memory mappings do not fit the emulator's address space, and the child is
// killed with no output.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemorySanitizer = true;
#else
constexpr bool kShadowMemorySanitizer = false;
#endif

bool haveQemu()
{
    return runShell("qemu-x86_64 -version").status == 0;
}

TEST(PairHMMProcessor, EngineChoiceFollowsTheProcessor)
{
    const char* expect = std::getenv(kExpectVar);
    if (expect) {
        // On the emulated processor: the choice, the refused engines, and a
        // likelihood computed with the chosen pair.
        EXPECT_STREQ(defaultPairHMMEngineName(), expect);
        if (std::strcmp(expect, "fhravx") != 0) {
            expectRefused("fhravx", "AVX instructions are not supported");
            expectRefused("drhavx", "AVX instructions are not supported");
        }
        if (std::strcmp(expect, "frh") == 0) {
            expectRefused("frhsse", "SSE4.1 instructions are not supported");
            expectRefused("dhrsse", "SSE4.1 instructions are not supported");
        }
        const std::string bases = "ACGTACGT", quals(8, 30), hap = "TACGTACGTA";
        PairHMMRead r;
        r.bases = bases.c_str();
        r.quals = quals.c_str();
        r.length = 8;
        r.mapQual = 60;
        const std::vector<PairHMMRead> reads = {r};
        const std::vector<PairHMMHaplotype> haps = {{hap.c_str(), 10, 1}};
        PairHMM hmm(0);
        double cell = 0;
        computeLikelihoodChunk(&hmm, reads, haps, &cell, 0, 1, 0);
        EXPECT_LT(cell, 0);
        EXPECT_GT(cell, -10);
        return;
    }
    if (kShadowMemorySanitizer)
        GTEST_SKIP() << "qemu-x86_64 cannot run a program built with ASan or TSan";
    if (!haveQemu())
        GTEST_SKIP() << "qemu-x86_64 is not installed";
    EXPECT_EQ(runEmulated("Nehalem", "frhsse"), 0);
    EXPECT_EQ(runEmulated("core2duo", "frh"), 0);
}

TEST(PairHMMProcessor, ThisMachine)
{
    if (pairHMMCpuHasAVX()) {
        EXPECT_TRUE(pairHMMCpuHasSSE41());
    }
    EXPECT_STREQ(defaultPairHMMEngineName(), pairHMMCpuHasAVX() ? "fhravx" : pairHMMCpuHasSSE41() ? "frhsse" : "frh");
}

}  // namespace
