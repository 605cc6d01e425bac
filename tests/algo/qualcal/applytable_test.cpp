#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "algo/qualcal/qualcaltestutil.h"
#include "algo/qualcal/readqualcal.h"
#include "driver/driverchild.h"

namespace {

const std::string kKit = std::string(TV_SOURCE_DIR) + "/../shared/bench/data-small";

TEST(StaticLevels, MapToTheNearestLevel)
{
    std::vector<uint8_t> identity(94);
    for (int q = 0; q < 94; ++q)
        identity[static_cast<size_t>(q)] = static_cast<uint8_t>(q);
    struct Case {
        std::vector<int32_t> levels;
        bool down;
        int value, want;
    } cases[] = {
        {{10, 20, 30}, false, 6, 6},   {{10, 20, 30}, false, 7, 6},   {{10, 20, 30}, false, 8, 10},
        {{10, 20, 30}, false, 12, 10}, {{10, 20, 30}, false, 13, 20}, {{10, 20, 30}, false, 22, 20},
        {{10, 20, 30}, false, 23, 30}, {{10, 20, 30}, false, 60, 30}, {{30, 10, 20}, true, 9, 6},
        {{10, 20, 30}, true, 10, 10},  {{10, 20, 30}, true, 29, 20},  {{10, 20, 30}, true, 30, 30},
        {{20}, false, 5, 5},           {{20}, false, 6, 20},          {{20}, false, 40, 20},
        {{}, false, 40, 40},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> map = identity;
        applyStaticLevels(map, c.levels, c.down);
        EXPECT_EQ(map[static_cast<size_t>(c.value)], c.want) << c.value << (c.down ? " rounding down" : "");
    }
}

// Count, apply with -q through ReadWriter, and check every quality of the
// reads of a region against the table's rows (tests/algo/qualcal/apply_model.py).
TEST(ApplyTable, QualitiesEqualTheTableModelAndNothingElseChanges)
{
    if (access((kKit + "/sample.bam").c_str(), R_OK) != 0)
        GTEST_SKIP() << "the small benchmark kit is not at " << kKit;
    ScratchDir dir;
    const std::string ref = kKit + "/ref.fa", bam = kKit + "/sample.bam", table = dir.path("t.txt");
    ASSERT_EQ(runDriverChild({"-t", "8", "-r", ref, "-i", bam, "--interval", "chr3", "--algo", "QualCal", "-k",
                              kKit + "/dbsnp.vcf.gz", table},
                             dir.path("err.txt")),
              0)
        << readWhole(dir.path("err.txt"));
    for (const char* threads : {"1", "8"}) {
        std::string out = dir.path(std::string("r") + threads + ".bam");
        ASSERT_EQ(runDriverChild({"-t", threads, "-r", ref, "-i", bam, "--interval", "chr3:1-12000", "-q", table,
                                  "--algo", "ReadWriter", out},
                                 dir.path("err.txt")),
                  0)
            << readWhole(dir.path("err.txt"));
    }
    int status = 0;
    std::string model = runCommand("/usr/bin/python3 " + qualcalTestFile("apply_model.py") + " " + table + " " + bam +
                                       " " + dir.path("r8.bam") + " chr3:1-12000",
                                   &status);
    ASSERT_EQ(status, 0) << model;
    EXPECT_NE(model.find(" differing 0\n"), std::string::npos) << model;
    // Threads do not change the result; only QUAL, BI and BD change.
    std::string one = runCommand("samtools view " + dir.path("r1.bam") + " | md5sum", &status);
    EXPECT_EQ(runCommand("samtools view " + dir.path("r8.bam") + " | md5sum"), one);
    std::string strip = " | cut -f 1-10,12- | sed -e 's/\\tB[ID]:Z:[^\\t]*//g' | md5sum";
    EXPECT_EQ(runCommand("samtools view " + dir.path("r8.bam") + strip, &status),
              runCommand("samtools view " + bam + " chr3:1-12000" + strip));
    EXPECT_NE(runCommand("samtools view " + dir.path("r8.bam") + " | cut -f 11 | md5sum"),
              runCommand("samtools view " + bam + " chr3:1-12000 | cut -f 11 | md5sum"));
}

}  // namespace
