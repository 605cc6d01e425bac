#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/qualcal/qualcaltestutil.h"
#include "common/kit.h"
#include "common/sharedfixture.h"
#include "driver/driverchild.h"

namespace {

const std::string kData = kitDir();

#define REQUIRE_SMALL_DATA() REQUIRE_KIT("ref.fa", "sample.bam", "dbsnp.vcf.gz")

// One QualCal run over the small kit with its known sites; "" when it
// failed (the failure is recorded).
// The table is written as `folder`/`name`.
std::string countTableIn(const std::string& folder, const std::string& name, std::vector<std::string> driverArgs,
                         std::vector<std::string> algoArgs = {})
{
    const std::string out = folder + "/" + name;
    std::vector<std::string> args = {"-r", kData + "/ref.fa", "-i", kData + "/sample.bam"};
    args.insert(args.end(), driverArgs.begin(), driverArgs.end());
    args.insert(args.end(), {"--algo", "QualCal", "-k", kData + "/dbsnp.vcf.gz"});
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    args.push_back(out);
    int rc = runDriverChild(args, out + ".err");
    EXPECT_EQ(rc, 0) << readWhole(out + ".err");
    return rc == 0 ? readWhole(out) : std::string();
}

std::string countTable(const ScratchDir& dir, const std::string& name, std::vector<std::string> driverArgs,
                       std::vector<std::string> algoArgs = {})
{
    return countTableIn(dir.dir(), name, std::move(driverArgs), std::move(algoArgs));
}

// The table of the run at -t 8, made once for every test process of the
// build tree (the thread test and the model test both read it); "" when
// the run failed.
std::string eightThreadTable()
{
    const std::string dir =
        sharedFixture("qualcal-t8", {thisProgram(), kData + "/sample.bam", kData + "/ref.fa", kData + "/dbsnp.vcf.gz"},
                      [](const std::string& folder) {
                          return !countTableIn(folder, "t8.txt", {"-t", "8"}).empty();
                      });
    return dir.empty() ? std::string() : readWhole(dir + "/t8.txt");
}

// The "RecalTable0" row of a read group and event: observations and errors.
bool table0Row(const std::string& table, const std::string& rg, char event, int64_t& obs, double& errors)
{
    std::istringstream in(table);
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.find(":RecalTable0:") != std::string::npos)
            inTable = true;
        else if (line.find(":RecalTable1:") != std::string::npos)
            break;
        if (!inTable || line.compare(0, rg.size() + 3, rg + "\t" + event + "\t") != 0)
            continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string v;
        while (std::getline(fields, v, '\t'))
            f.push_back(v);
        obs = std::stoll(f[4]);
        errors = std::stod(f[5]);
        return true;
    }
    return false;
}

TEST(QualCalRun, ThreadsShardsAndStepsGiveOneTable)
{
    REQUIRE_SMALL_DATA();
    ScratchDir dir;
    const std::string one = countTable(dir, "t1.txt", {"-t", "1"});
    ASSERT_FALSE(one.empty());
    const std::string err = readWhole(dir.path("t1.txt.err"));
    EXPECT_EQ(err.find("Missing VCF file"), std::string::npos) << err;
    EXPECT_EQ(eightThreadTable(), one);
    EXPECT_EQ(countTable(dir, "long.txt", {"-t", "3", "--traverse_param", "1000000/10000"}), one);
    // Two sharded halves, each in the shorter steps of --traverse_param
    // 100000/1000, write partials that merge into the same table. (Either a
    // seam of the halves or of the steps that changed a count would show
    // here; one pair of runs answers for both.)
    countTable(dir, "p1", {"-t", "4", "--traverse_param", "100000/1000", "--shard", "chr1,chr2:1-150000"});
    countTable(dir, "p2", {"-t", "4", "--traverse_param", "100000/1000", "--shard", "chr2:150001-320000,chr3"});
    EXPECT_EQ(readWhole(dir.path("p1")).compare(0, 4, std::string("\x5d\0\0\0", 4)), 0) << "not a partial";
    ASSERT_EQ(runDriverChild({"--algo", "QualCal", "--merge", dir.path("merged.txt"), dir.path("p1"), dir.path("p2")},
                             dir.path("merge.err")),
              0)
        << readWhole(dir.path("merge.err"));
    EXPECT_TRUE(readWhole(dir.path("merged.txt")) == one);
    // A part given twice (the same name, or another name of the same file)
    // would count its reads twice: refused, nothing written.
    for (const std::string& again : {dir.path("p1"), dir.path("./p1")}) {
        SCOPED_TRACE(again);
        EXPECT_EQ(runDriverChild(
                      {"--algo", "QualCal", "--merge", dir.path("twice.txt"), dir.path("p1"), dir.path("p2"), again},
                      dir.path("twice.err")),
                  1);
        EXPECT_NE(readWhole(dir.path("twice.err"))
                      .find("QualCal: partial file " + again + " is given more than once (" + dir.path("p1") +
                            "): give each partial file once"),
                  std::string::npos)
            << readWhole(dir.path("twice.err"));
        EXPECT_NE(access(dir.path("twice.txt").c_str(), F_OK), 0);
    }
    int64_t obs = 0;
    double errors = 0;
    for (const char* rg : {"rg1", "rg2"})
        for (char event : {'M', 'I', 'D'}) {
            EXPECT_TRUE(table0Row(one, rg, event, obs, errors)) << rg << " " << event;
            EXPECT_GT(obs, 1000000);
        }
}

TEST(QualCalRun, IntervalsCountEachReadOnce)
{
    REQUIRE_SMALL_DATA();
    ScratchDir dir;
    // Reads that cross the boundary of two adjacent intervals count once,
    // in the interval where they start.
    const std::string whole = countTable(dir, "whole.txt", {"-t", "4", "--interval", "chr1:1-200000"});
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(countTable(dir, "split.txt", {"-t", "4", "--interval", "chr1:1-100000,chr1:100001-200000"}) == whole);
    EXPECT_TRUE(countTable(dir, "three.txt",
                           {"-t", "4", "--interval", "chr1:1-70000,chr1:70001-130000,chr1:130001-200000"}) == whole);
}

TEST(QualCalRun, CountsEqualAPysamModel)
{
    REQUIRE_SMALL_DATA();
    ScratchDir dir;
    const std::string table = eightThreadTable();
    ASSERT_FALSE(table.empty());
    int status = 0;
    std::string model = runCommand("/usr/bin/python3 " + qualcalTestFile("count_model.py") + " " + kData +
                                       "/sample.bam " + kData + "/ref.fa " + kData + "/dbsnp.vcf.gz",
                                   &status);
    ASSERT_EQ(status, 0) << model;
    int64_t wantObs = 0, wantMismatches = 0;
    ASSERT_EQ(sscanf(model.c_str(), "observations %ld mismatches %ld", &wantObs, &wantMismatches), 2) << model;
    int64_t obs = 0, total = 0;
    double errors = 0, totalErrors = 0;
    for (const char* rg : {"rg1", "rg2"}) {
        ASSERT_TRUE(table0Row(table, rg, 'M', obs, errors));
        total += obs;
        totalErrors += errors;
    }
    EXPECT_EQ(total, wantObs);
    // BAQ only moves error weight between the bases of a read, but it also
    // moves the weight of uncertain mismatches at known sites or of low
    // quality, which are not counted themselves, onto counted neighbours:
    // a few percent more than the raw count on this kit.
    EXPECT_GE(totalErrors, 0.99 * static_cast<double>(wantMismatches));
    EXPECT_LE(totalErrors, 1.05 * static_cast<double>(wantMismatches));
}

TEST(QualCalRun, SetUpTextsAndWarnings)
{
    REQUIRE_SMALL_DATA();
    ScratchDir dir;
    const std::string ref = kData + "/ref.fa", bam = kData + "/sample.bam";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"-i", bam, "--algo", "QualCal", "o.txt"}, 1, "QualCal: missing reference\n"},
        {{"-r", ref, "--algo", "QualCal", "o.txt"}, 1, "QualCal: missing bam input\n"},
        {{"-r", ref, "-i", bam, "--algo", "QualCal", "--merge", dir.path("o.txt")},
         1,
         "QualCal: --merge must not have input reference or bam files\n"},
        {{"-r", ref, "-i", bam, "--interval", "chr3:1-20000", "--algo", "QualCal", dir.path("o.txt")},
         0,
         "QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n"},
        {{"-r", ref, "-i", bam, "--interval", "chr3:1-20000", "--algo", "QualCal", "--cycle_val_max", "100",
          dir.path("o.txt")},
         255,
         "cycle 150 exceeding the maximum allowed: 100, please use the --cycle_val_max argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(runDriverChild(c.args, dir.path("err.txt")), c.status);
        std::string err = readWhole(dir.path("err.txt"));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Read groups without a platform are reported and not counted.
    int status = 0;
    runCommand("samtools view -h " + bam + " chr3:1-20000 | sed -e 's/\\tPL:ILLUMINA//' | samtools view -b -o " +
                   dir.path("nopl.bam") + " - && samtools index " + dir.path("nopl.bam"),
               &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(runDriverChild({"-r", ref, "-i", dir.path("nopl.bam"), "--algo", "QualCal", dir.path("nopl.txt")},
                             dir.path("err.txt")),
              0);
    std::string err = readWhole(dir.path("err.txt"));
    EXPECT_NE(err.find("QualCal: No platform information for read group rg1, ignored\n"), std::string::npos) << err;
    EXPECT_NE(err.find("QualCal: No platform information for read group rg2, ignored\n"), std::string::npos) << err;
    EXPECT_NE(readWhole(dir.path("nopl.txt")).find("#:TARVESIM_QCAL_TABLE:6:0\n"), std::string::npos);
}

}  // namespace
