// The QC round of CNV's panel mode on forty normals (make_drift_tables.py):
// a normal whose coverage drifts along a contig is named, dropped and kept
// out of the saved panel, and a panel whose every sample is removed stops
// with its text and leaves no panel file.
//
// Forty normals, not ten: the QC panel keeps min(20, samples) eigen-samples,
// so with 20 normals or fewer every normal lies in the panel's own span and
// its tangent-normalised values are all but zero, whatever its drift. With
// forty, the drifting normal (its median the lowest, as the drift raises its
// total) is one of the two the extreme-median filter leaves out of the QC
// panel, so its drift survives tangent normalisation and the quarter
// medians find it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

bool panelQcFileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class CnvPanelQc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new ScratchDir("cnv-panel-qc");
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/make_drift_tables.py")) + " " +
                   shellQuote(dir->dir()));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static std::string at(const std::string& name) { return dir->path(name); }

    // A panel from the table `table` into `out`, then `extra`.
    static ChildResult panel(const std::string& table, const std::string& out, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"-r",         at("ref.fa"),      "--algo",           "CNV",
                                         "--target",   at("targets.bed"), "--target_padding", "0",
                                         "--coverage", at(table),         "--create_pon",     at(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return runDriver(args);
    }

    static ScratchDir* dir;
};

ScratchDir* CnvPanelQc::dir = nullptr;

TEST_F(CnvPanelQc, DriftingNormalIsLeftOutOfThePanel)
{
    ChildResult r = panel("normals.tsv", "pon.h5", {});
    ASSERT_EQ(r.status, 0) << r.err;
    // The progress lines in their order, the drifting normal the only one named.
    size_t at0 = 0;
    for (const char* line :
         {"Starting QC with 20 eigen-samples.\n", "SVD is done. Starting to apply PoN to calculate tangent normals.\n",
          "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n",
          "Sample #39 NORMAL_DRIFT is suspicious at contig chr1 with partial median ",
          "1 sample columns are removed.\n", "SVD is done with ", "Calculating target variances.\n",
          "Saving panel of normals to "}) {
        size_t found = r.err.find(line, at0);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.err;
        at0 = found + 1;
    }
    size_t first = r.err.find("is suspicious");
    EXPECT_EQ(r.err.find("is suspicious", first + 1), std::string::npos) << r.err;

    std::string items = runCommand("/usr/bin/python3 -c 'import h5py,sys; f=h5py.File(sys.argv[1],\"r\"); "
                                   "[print(v.decode() if isinstance(v, bytes) else v) for v in "
                                   "f[\"/log_normals/block0_items\"][()]]' " +
                                   shellQuote(at("pon.h5")));
    EXPECT_EQ(items.find("NORMAL_DRIFT"), std::string::npos) << items;
    EXPECT_NE(items.find("NORMAL_00"), std::string::npos) << items;

    // Without the QC round the drifting normal stays in.
    ChildResult noQc = panel("normals.tsv", "noqc.h5", {"--no_qc"});
    ASSERT_EQ(noQc.status, 0) << noQc.err;
    EXPECT_EQ(noQc.err.find("Starting QC"), std::string::npos);
    EXPECT_EQ(noQc.err.find("is suspicious"), std::string::npos);
}

// Every normal has one zero count and --max_zero_sample_percentile 0 allows
// none: the zero filter removes every sample, in the QC round and, with
// --no_qc, in the final one.
TEST_F(CnvPanelQc, EverySampleRemovedGivesItsText)
{
    for (bool noQc : {false, true}) {
        std::string out = noQc ? "zeros-noqc.h5" : "zeros.h5";
        std::vector<std::string> extra = {"--max_zero_sample_percentile", "0"};
        if (noQc)
            extra.push_back("--no_qc");
        ChildResult r = panel("zeros.tsv", out, extra);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Removed 39 out of 39 samples with too many zeros (>0).\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("All samples are removed. No samples left to create Panel of Normals. Exiting..."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("array partition"), std::string::npos) << r.err;
        EXPECT_FALSE(panelQcFileExists(at(out))) << out;
    }
}

}  // namespace
