/*
 * Exercises the path from a read's bases, qualities and tags to the numbers an engine receives,
 * and the clean-up of likelihood rows that a model does afterwards. Most read tests build a
 * PairHMMRead with makeRead, pass it through a model with setup, and inspect the calls that a
 * recording engine collected instead of computing anything. The lookup tables, repeat counting and
 * settings parsing are checked directly, without an engine. Expected values are mostly written out
 * by hand, while repeatCounts is also compared with repeatCount on random sequences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmmengine.h"
#include "algo/pairhmm/pairhmmmodel.h"
#include "algo/pairhmm/pairhmmtables.h"

namespace {

// Records what a model hands to an engine.
class RecordingEngine : public PairHMM::Engine {
public:
    // The byte arguments are widened to int, so a failed comparison prints numbers rather than
    // characters.
    struct Call {
        int readLen, i, base, ins, del, gcp;
    };
    void setPositionProbs(int readLen, int i, uint8_t b, uint8_t ins, uint8_t del, uint8_t gcp) override
    {
        calls.push_back({readLen, i, b, ins, del, gcp});
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
    std::vector<Call> calls;
};

// Only pointers to the strings are stored, so bases and quals must outlive the returned read. A
// null bi or bd stands for an absent tag and gives length 0; a tag may also be shorter than the
// read.
PairHMMRead makeRead(const std::string& bases, const std::string& quals, const char* bi = nullptr,
                     const char* bd = nullptr)
{
    PairHMMRead r;
    r.name = "r1";
    r.bases = bases.c_str();
    r.quals = quals.c_str();
    r.length = static_cast<int>(bases.size());
    r.insQuals = bi;
    r.insLength = bi ? static_cast<int>(std::strlen(bi)) : 0;
    r.delQuals = bd;
    r.delLength = bd ? static_cast<int>(std::strlen(bd)) : 0;
    // Start is zero-based and end is the one-based last position. Three bases give 99 and 102,
    // which the read dump prints as 100-102.
    r.refStart = 99;
    r.refEnd = 100 + r.length - 1;
    r.mapQual = 60;
    return r;
}

// Runs one read through a model and returns what the engine was told. The engine is initialized
// first, with the buffer size the model asks for; a haplotype length of 1 is enough because
// nothing is computed. The calls are returned by value since the engine dies here.
std::vector<RecordingEngine::Call> setup(const PairHMM::Model& m, const PairHMMRead& r, bool trace = false)
{
    RecordingEngine e;
    e.initialize(r.length, 1, m.engineBufferSize(r.length));
    m.setupRead(r, &e, trace);
    return e.calls;
}

TEST(ProbabilityTables, Values)
{
    const PairHMMTables<double>& d = PairHMMTables<double>::get();
    const PairHMMTables<float>& f = PairHMMTables<float>::get();
    EXPECT_DOUBLE_EQ(d.qualToErrorProbTable[0], 1.0);
    EXPECT_DOUBLE_EQ(d.qualToErrorProbTable[30], 1e-3);
    // All arguments are float, so the expected value is computed in single precision and can be
    // compared exactly.
    EXPECT_EQ(f.qualToErrorProbTable[127], std::pow(10.0f, -127.0f / 10.0f));
    // Quality 0 is an error probability of 1, so 1 - (1 + 10^-4.5) would be negative; the table
    // holds 0 there.
    EXPECT_EQ(d.matchToMatchProbTable[matchToMatchIndex(0, 45)], 0.0);
    EXPECT_NEAR(d.matchToMatchProbTable[matchToMatchIndex(10, 20)], 1 - (0.1 + 0.01), 1e-15);
    EXPECT_NEAR(d.matchToMatchProbTable[matchToMatchIndex(45, 45)], 1 - 2 * std::pow(10.0, -4.5), 1e-15);
    // Quality 254 contributes 10^-25.4, far below the tolerance, so only the term for quality 3
    // remains.
    EXPECT_NEAR(d.matchToMatchProbTable[matchToMatchIndex(3, 254)], 1 - std::pow(10.0, -0.3), 1e-15);
    // 254 * 255 / 2 + 254 = 32639, the last slot of a triangular table over qualities 0 to 254.
    EXPECT_EQ(matchToMatchIndex(254, 254), 32639);
}

TEST(IndelModel, GapOpenTable)
{
    IndelModel m(45, 10);
    // The index is the homopolymer length: 45 up to length 3, then one less per extra base until
    // 30 at length 18, where it stays.
    const std::vector<uint8_t> want = {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30};
    EXPECT_EQ(m.gapOpenTable, want);
}

TEST(IndelModel, HomopolymerQualitiesWithoutBothTags)
{
    IndelModel m(45, 10);
    const std::string bases = "CAAAAAGT", quals(8, 30);
    // "BI" alone is not enough: both come from the homopolymer runs.
    const auto calls = setup(m, makeRead(bases, quals, "IIIIIIII", nullptr));
    ASSERT_EQ(calls.size(), 8u);
    // The five A's form a run of length 5, and entry 5 of the gap open table is 43. The single
    // bases keep 45. Had the BI tag been used, ins would be 'I' - 33 = 40.
    const int want[] = {45, 43, 43, 43, 43, 43, 45, 45};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(calls[i].ins, want[i]) << i;
        EXPECT_EQ(calls[i].del, want[i]) << i;
        EXPECT_EQ(calls[i].base, 30);
        EXPECT_EQ(calls[i].gcp, 10);
        EXPECT_EQ(calls[i].i, i);
        EXPECT_EQ(calls[i].readLen, 8);
    }
    // With both tags present they are used; a short tag reads as 'N' (45).
    const auto tagged = setup(m, makeRead(bases, quals, "+++++++", "55555555"));
    // Tags carry an offset of 33: '+' is 43 - 33 = 10 and '5' is 53 - 33 = 20. The insertion tag
    // has seven characters, so position 7 has none.
    EXPECT_EQ(tagged[0].ins, 10);
    EXPECT_EQ(tagged[7].ins, 45);
    EXPECT_EQ(tagged[7].del, 20);
}

TEST(HaploModel, PcrTables)
{
    struct Row {
        int model;
        std::vector<uint8_t> table;
    };
    // Entries are indexed by repeat count, so under model 1 three copies give 38. Model 0 has an
    // empty table, which means no cap.
    const Row rows[] = {
        {0, {}},
        {1, {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
        {2, {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17}},
        {3, {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(HaploModel(r.model).pcrTable, r.table) << r.model;
    // A later rate rebuilds the table whatever the model.
    HaploModel m(0);
    EXPECT_TRUE(m.setParams({{"pcrErrorRate", 2}}));
    EXPECT_EQ(m.pcrTable, rows[2].table);
    EXPECT_TRUE(m.setParams({{"pcrErrorRate", -1}}));
    EXPECT_TRUE(m.pcrTable.empty());
}

TEST(HaploModel, RepeatCounts)
{
    struct Case {
        const char* bases;
        int i, n;
    };
    // Repeats on both sides of position i count. In GATTTTC position 1 is the A, yet the four T's
    // that start right after it give 4; in a run of eight A's, positions 0 and 3 both see all 8.
    const Case cases[] = {
        {"CACACAG", 1, 3},  {"ACACACG", 0, 2}, {"ACGTACGT", 0, 1}, {"AAAAAAAA", 0, 8},
        {"AAAAAAAA", 3, 8}, {"GATTTTC", 1, 4}, {"ACGT", 2, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HaploModel::repeatCount(c.bases, static_cast<int>(std::strlen(c.bases)), c.i), c.n)
            << c.bases << " at " << c.i;
    // All positions at once agree with one at a time: tandem repeats of
    // units up to 10 with breaks, over two to four letters (and N), lengths
    // around the unit limits and read lengths over several blocks of
    // sixteen.
    std::mt19937 rng(3);
    // Shared by all trials, so repeatCounts must cope with contents and a size left over from a
    // read of another length.
    std::vector<char> padded;
    for (int trial = 0; trial < 6000; ++trial) {
        const int n = static_cast<int>(rng() % (trial % 2 ? 70 : 260));
        const std::string letters = std::string(trial % 5 ? "ACGT" : "NACG").substr(0, 2 + rng() % 3);
        std::string b;
        while (static_cast<int>(b.size()) < n) {
            std::string unit;
            for (int u = 1 + static_cast<int>(rng() % 10); u > 0; --u)
                unit += letters[rng() % letters.size()];
            for (int copies = 1 + static_cast<int>(rng() % 6); copies > 0; --copies)
                b += unit;
            if (rng() % 3 == 0)
                b += letters[rng() % letters.size()];
        }
        b.resize(n);
        // The fill value 0xff marks entries that were not written. The extra element keeps the
        // buffer non-empty when n is 0.
        std::vector<uint8_t> counts(n + 1, 0xff);
        HaploModel::repeatCounts(b.data(), n, counts.data(), padded);
        for (int i = 0; i + 1 < n; ++i)
            ASSERT_EQ(HaploModel::repeatCount(b.data(), n, i), counts[i]) << b << " at " << i;
        if (n > 0) {
            // The last base gets no count, as no base follows it; its entry must stay untouched.
            EXPECT_EQ(0xff, counts[n - 1]);
        }
    }
}

TEST(HaploModel, QualityCaps)
{
    HaploModel hostile(1);
    const std::string bases = "CACACAG";
    std::string quals = {30, 17, 30, 30, 30, 30, 30};
    PairHMMRead r = makeRead(bases, quals, "IIIIIII", "IIIIIII");  // 40 each
    r.mapQual = 20;
    auto calls = setup(hostile, r);
    EXPECT_EQ(calls[0].base, 20);  // capped by mapping quality
    EXPECT_EQ(calls[1].base, 6);   // 17 below the threshold of 18
    EXPECT_EQ(calls[1].ins, 38);   // repeat of 3 copies of CA
    EXPECT_EQ(calls[6].ins, 40);   // the last base is never capped
    EXPECT_EQ(calls[0].gcp, 10);
    // No PCR model: no cap; qualities below 6 are raised to 6.
    HaploModel none(0);
    // '#' is 35 - 33 = 2, which shows the floor of 6, while 'I' stays at 40 although the base lies
    // in a repeat.
    r = makeRead(bases, quals, "#######", "IIIIIII");
    calls = setup(none, r);
    EXPECT_EQ(calls[1].ins, 6);
    EXPECT_EQ(calls[1].del, 40);
    // An absent tag reads as 'N' (45), also past the default text's length.
    r = makeRead(bases, quals);
    calls = setup(none, r);
    EXPECT_EQ(calls[3].ins, 45);
    EXPECT_EQ(calls[3].del, 45);
}

TEST(HaploModel, MateOverlapQualitiesGoThroughTheScratch)
{
    HaploModel m(0);
    const std::string bases = "ACGT", quals(4, 30);
    PairHMMRead r = makeRead(bases, quals);
    // The callback fills the buffer it is handed and returns it. Its 20 must win over the 30 in
    // r.quals.
    r.getQuals = [](const void*, char* buffer) -> const char* {
        for (int i = 0; i < 4; ++i)
            buffer[i] = 20;
        return buffer;
    };
    const auto calls = setup(m, r);
    EXPECT_EQ(calls[2].base, 20);
}

// A ref of -1 means that no column is the reference. In the first row the best other value is -1,
// so the floor is -5.5 and the reference rises from -10 to it. A dropped read has only its first
// cell set to NaN: in the second row -9 stays.
TEST(HaploModel, AdjustLikelihoods)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int length;
        std::vector<double> row;
        int ref;
        std::vector<double> want;  // NaN first cell: dropped
    };
    const Case cases[] = {
        // Floor at bestOther - 4.5, the reference included.
        {100, {-1, -10, -3}, 1, {-1, -5.5, -3}},
        // 100 bases: dropped below -8, kept at -8.
        {100, {-8.5, -9}, -1, {nan, -9}},
        {100, {-8, -9}, -1, {-8, -9}},
        // 30 bases: threshold -4.
        {30, {-4.1}, -1, {nan}},
        {30, {-3.9}, -1, {-3.9}},
        // Only the reference: no floor, dropped on the reference alone.
        {30, {-20}, 0, {nan}},
        {30, {-2}, 0, {-2}},
    };
    HaploModel m(0);
    for (const Case& c : cases) {
        std::string b(c.length, 'A');
        PairHMMRead r = makeRead(b, b);
        std::vector<double> row = c.row;
        m.adjustLikelihoods(r, row.data(), static_cast<int>(row.size()), c.ref);
        for (size_t h = 0; h < row.size(); ++h) {
            // NaN compares unequal even to itself, so dropped cells need their own check.
            if (std::isnan(c.want[h]))
                EXPECT_TRUE(std::isnan(row[h])) << c.length << " " << h;
            else
                EXPECT_DOUBLE_EQ(row[h], c.want[h]) << c.length << " " << h;
        }
    }
    HaploModel keep(0);
    EXPECT_TRUE(keep.setParams({{"filterPoorlyModeledRead", 0}}));
    std::string b(30, 'A');
    double row[] = {-50};
    // At 30 bases -50 is far below the threshold of -4, so it survives only because the filter is
    // off.
    keep.adjustLikelihoods(makeRead(b, b), row, 1, -1);
    EXPECT_EQ(row[0], -50);
}

TEST(HaploModel, SettingsErrors)
{
    struct Case {
        std::map<std::string, double> settings;
        bool ok;
        std::string message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 256 is one above the largest byte and 3e9 exceeds a 32-bit int. A value within a tiny
    // distance of an integer is accepted, and an unknown key is ignored without a message or a
    // failure.
    const Case cases[] = {
        {{{"mapQualCap", 255.5}, {"baseQualThresh", 10}},
         false,
         "PairHMM param mapQualCap value 255.500000 is not an integer\n"},
        {{{"mapQualCap", 256}, {"baseQualThresh", 10}}, false, "PairHMM param mapQualCap value 256 is out of range\n"},
        {{{"log10MismapRate", -inf}, {"baseQualThresh", 10}},
         false,
         "PairHMM param log10MismapRate value -inf is out of range\n"},
        {{{"filterPoorlyModeledRead", 3e9}, {"baseQualThresh", 10}},
         false,
         "PairHMM param filterPoorlyModeledRead value 3000000000 is out of range\n"},
        {{{"mapQualCap", 255.0000000001}, {"baseQualThresh", 10}, {"misspelt", 1}}, true, ""},
    };
    for (const Case& c : cases) {
        HaploModel m(0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(m.setParams(c.settings), c.ok);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(m.baseQualThresh, 10);  // the other keys still apply
    }
    IndelModel im(45, 10);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(im.setParams({{"indelGOP", -1}, {"indelGCP", 20}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PairHMM param indelGOP value -1 is out of range\n");
    // The refused value leaves the constructor's 45 in place, while the valid key of the same call
    // is applied.
    EXPECT_EQ(im.gop, 45);
    EXPECT_EQ(im.gcp, 20);
}

TEST(TumorNormalModel, PrefixedSettings)
{
    TumorNormalModel m(0, 1);
    EXPECT_EQ(m.tumor.mapQualCap, 0);
    EXPECT_EQ(m.normal.mapQualCap, 60);
    // A key without a prefix sets both sub-models, and the tumor: key then overrides it for one.
    // An unknown prefix does not make the call fail.
    EXPECT_TRUE(m.setParams({{"mapQualCap", 30}, {"tumor:mapQualCap", 40}, {"other:x", 1}}));
    EXPECT_EQ(m.tumor.mapQualCap, 40);
    EXPECT_EQ(m.normal.mapQualCap, 30);
    // Reads of the normal sample take the normal sub-model.
    const std::string bases = "ACGT", quals(4, 50);
    PairHMMRead r = makeRead(bases, quals);
    r.mapQual = 20;
    r.sampleIndex = 1;
    // Base quality 50 with mapping quality 20 comes out as the mapQualCap of the chosen sub-model,
    // 30 or 40, so the result tells which one was used.
    EXPECT_EQ(setup(m, r)[0].base, 30);
    r.sampleIndex = 0;
    EXPECT_EQ(setup(m, r)[0].base, 40);
}

TEST(PairHMMModel, ReadDump)
{
    const std::string bases = "ACG";
    const std::string quals = {30, 20, 10};
    PairHMMRead r = makeRead(bases, quals, "II", nullptr);
    HaploModel m(0);
    ::testing::internal::CaptureStderr();
    setup(m, r, true);
    // Qualities are printed with the offset of 33, so 30, 20, 10 appear as ?5+. The two-character
    // insertion tag is padded with N to the read's length, and the absent deletion tag is all N.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "r1\t100-102\tACG\t?5+\tIIN\tNNN\n");
    PairHMMRead empty = makeRead("", "");
    ::testing::internal::CaptureStderr();
    setup(m, empty, true);
    // With no bases the end falls one before the start, and the sequence and quality fields are
    // empty but keep their tabs.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "r1\t100-99\t\t\t\t\n");
}

}  // namespace
