// `--algo TNcnv` to the end, as a user runs it: the joint model's result
// tables from planted inputs (a run without reads), their repeatability at
// any thread count, the merging schedule's progress lines, the failures
// that leave no table, and the whole chain on the benchmark kit (a panel,
// the tumor's copy-ratio call, then TNcnv over the BAM files).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "cnvkitchain.h"

namespace {

bool jointFileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> jointFields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t'))
        out.push_back(f);
    return out;
}

// One row of OUT.seg.
struct SegRow {
    std::string contig;
    long start, end;
    double crMode, mafMode;
};

std::vector<SegRow> readSeg(const std::string& path)
{
    std::vector<SegRow> rows;
    const std::vector<std::string> lines = splitLines(readWhole(path));
    for (size_t k = 1; k < lines.size(); ++k) {
        const std::vector<std::string> f = jointFields(lines[k]);
        EXPECT_EQ(f.size(), 30u) << lines[k];
        if (f.size() != 30)
            continue;
        rows.push_back({f[1], std::stol(f[2]), std::stol(f[3]), std::stod(f[6]), std::stod(f[18])});
    }
    return rows;
}

const char* kTables[] = {".seg", ".af.param", ".cr.param"};

class TNcnvJoint : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new ScratchDir("tncnvjoint");
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/make_joint_fixture.py")) + " " +
                   shellQuote(dir->dir()));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static std::string at(const std::string& name) { return dir->path(name); }

    // A run without reads over the planted inputs, the neutral rows kept
    // apart so that the merging has work to do.
    static ChildResult run(const std::vector<std::string>& extra, const std::string& out,
                           const std::string& threads = "2")
    {
        std::vector<std::string> args = {"-t",
                                         threads,
                                         "-r",
                                         at("ref.fa"),
                                         "--interval",
                                         at("targets.bed"),
                                         "--algo",
                                         "TNcnv",
                                         "--tumor_sample",
                                         "TUMOR",
                                         "--normal_sample",
                                         "NORMAL",
                                         "--tan_normal",
                                         at("tan.tsv"),
                                         "--cnv",
                                         at("tumor.seg"),
                                         "--tumor_het",
                                         at("tumor.het"),
                                         "--no_merge_neutral"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return runDriver(args);
    }
    static std::string tables(const std::string& out)
    {
        std::string all;
        for (const char* t : kTables)
            all += readWhole(out + t);
        return all;
    }

    static ScratchDir* dir;
};

ScratchDir* TNcnvJoint::dir = nullptr;

// One extra copy at 80 % purity on chr1 from 300 kb: its segment has a
// copy-ratio mode of 0.485 +- 0.15 and a minor-fraction mode of 0.36 +-
// 0.05, the neutral ones above 0.42; the neutral rows of one contig are
// merged, never across contigs; the same bytes at -t 1, -t 4 and again.
TEST_F(TNcnvJoint, PlantedGainAndRepeatability)
{
    ChildResult r = run({"--debug", "1"}, at("one"), "1");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SegRow> rows = readSeg(at("one.seg"));
    ASSERT_EQ(rows.size(), 3u);
    const char* contigs[] = {"chr1", "chr1", "chr2"};
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k].contig, contigs[k]);
        const bool gain = k == 1;
        if (gain) {
            EXPECT_NEAR(rows[k].start, 300000, 2000);
            EXPECT_NEAR(rows[k].crMode, 0.485, 0.15);
            EXPECT_NEAR(rows[k].mafMode, 0.36, 0.05);
        } else {
            EXPECT_NEAR(rows[k].crMode, 0, 0.15);
            EXPECT_GT(rows[k].mafMode, 0.42);
        }
    }
    // Five rows, two pairs of neutral neighbours: the first merge joins
    // them, the second changes nothing and the last fit follows.
    const std::string schedule = "Starts merging neighboring similar segments.\n"
                                 "Iteration 1: before merging: 5 segments, after merging: 3 segments.\n"
                                 "Iteration 2: before merging: 3 segments, after merging: 3 segments.\n"
                                 "Number of segments have converged. \n"
                                 "Performing final model fitting.\n";
    EXPECT_NE(r.err.find(schedule), std::string::npos) << r.err;

    for (const std::string threads : {"4", "1"}) {
        const std::string out = at("again" + threads);
        ChildResult again = run({}, out, threads);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(tables(out), tables(at("one"))) << threads;
    }

    // Without merging iterations the result is the five joint segments,
    // fitted once.
    r = run({"--segment_merging_iter", "0", "--debug", "1"}, at("nomerge"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSeg(at("nomerge.seg")).size(), 5u);
    EXPECT_EQ(r.err.find("Iteration"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Performing final model fitting."), std::string::npos) << r.err;
    // (3, 0): no fit between the merges, the last one changes nothing.
    r = run({"--segment_merging_iter", "3", "--resample_after_iterations", "0", "--debug", "1"}, at("noresample"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(schedule), std::string::npos) << r.err;
}

// Failures leave no table: a chain that would keep nothing, a folder
// standing at a table's name or a prefix in no folder (1, before work; the
// chain was refused only at the end, with "Cannot get posterior for
// zero-length dataset.").
TEST_F(TNcnvJoint, FailuresLeaveNoTable)
{
    ChildResult r = run({"--num_copyratio_samples", "50"}, at("nodraws"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("TNcnv: num_copyratio_burnin (50) must be below num_copyratio_samples (50): the draws "
                         "after the burn-in are the posterior"),
              std::string::npos)
        << r.err;
    for (const char* t : kTables)
        EXPECT_FALSE(jointFileExists(at("nodraws") + t)) << t;

    ASSERT_EQ(mkdir(at("taken.cr.param").c_str(), 0700), 0);
    r = run({}, at("taken"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("taken.cr.param"), std::string::npos) << r.err;
    EXPECT_FALSE(jointFileExists(at("taken.seg")));

    r = run({}, at("no_folder/out"));
    EXPECT_EQ(r.status, 1) << r.err;
}

// The whole chain on the small kit (cnvkitchain.h): a panel of the normal,
// the germline sample and two subsampled normals; the tumor's copy-ratio
// call against it; TNcnv over normal.bam and tumor.bam. The segment overlapping most of
// the truth's chr2 arm gain has a copy-ratio mode of 0.485 +- 0.2 and a
// minor-fraction mode of 0.36 +- 0.07; segments of chr1 and chr3 mostly
// outside the truth's events have minor-fraction modes above 0.4.
TEST(TNcnvJointKit, ChainFindsTheArmGain)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "sample.bam", "targets.bed", "truth.somatic.cnv.bed");
    const std::string kit = kitDir();
    const std::string chain = cnvKitChain(kit);
    ASSERT_FALSE(chain.empty());

    struct Event {
        std::string contig;
        long start, end;
    };
    std::vector<Event> truth;
    for (const std::string& line : splitLines(readWhole(kit + "/truth.somatic.cnv.bed"))) {
        const std::vector<std::string> f = jointFields(line);
        if (line.empty() || line[0] == '#' || f.size() < 3)
            continue;
        truth.push_back({f[0], std::stol(f[1]), std::stol(f[2])});
    }
    ASSERT_FALSE(truth.empty());
    const Event& gain = truth[0];  // the chr2 arm gain comes first
    ASSERT_EQ(gain.contig, "chr2");
    const std::vector<SegRow> rows = readSeg(chain + "/out.seg");
    const SegRow* best = nullptr;
    long bestOverlap = 0;
    int outside = 0;
    for (const SegRow& s : rows) {
        const long overlap = s.contig == gain.contig ? std::min(s.end, gain.end) - std::max(s.start, gain.start) : 0;
        if (overlap > bestOverlap) {
            bestOverlap = overlap;
            best = &s;
        }
        // Mostly outside the events: they cover under a tenth of it.
        long covered = 0;
        for (const Event& e : truth)
            if (e.contig == s.contig)
                covered += std::max(0L, std::min(s.end, e.end) - std::max(s.start, e.start));
        if ((s.contig == "chr1" || s.contig == "chr3") && covered * 10 < s.end - s.start) {
            EXPECT_GT(s.mafMode, 0.4) << s.contig << ":" << s.start << "-" << s.end;
            ++outside;
        }
    }
    EXPECT_GE(outside, 2);
    ASSERT_NE(best, nullptr);
    EXPECT_GT(bestOverlap, (gain.end - gain.start) / 2);
    EXPECT_NEAR(best->crMode, 0.485, 0.2);
    EXPECT_NEAR(best->mafMode, 0.36, 0.07);
}

}  // namespace
