/*
 * Checks how a chunk of reads is scored against a set of haplotypes, and how engines and settings
 * are chosen from text. computeLikelihoodChunk fills a matrix with one row per read and one column
 * per haplotype; a NaN in a row's first cell means the read is to be skipped on input, or was
 * found poorly modelled on output. Cells from the primary engine that fall below -64.12 are
 * computed again on a second engine, the twin. Engines are held per thread, so the tests that
 * score chunks do it on short-lived threads and look at the matrix afterwards.
 */
#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmmlikelihood.h"
#include "algo/pairhmm/pairhmmenginefactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmmengine.h"
#include "algo/pairhmm/pairhmmmodel.h"

namespace {

// NaN compares unequal to itself, so cells holding it are checked with isnan and not with
// EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Engines belong to threads and read `phmm` when the thread first needs
// them, so each scenario runs on a thread of its own.
template <class F>
void onThread(const char* phmm, F f)
{
    // A null name removes the variable, which selects the default engine.
    if (phmm)
        setenv("phmm", phmm, 1);
    else
        unsetenv("phmm");
    // The variable is set before the thread starts and removed after the join, so it doesn't
    // change while the thread may read it.
    std::thread t(f);
    t.join();
    unsetenv("phmm");
}

// Owns the text behind the views. Add all reads first and call finish() last: a later add() can
// move the strings and leave earlier views dangling.
struct Reads {
    std::vector<std::string> bases, quals;
    std::vector<PairHMMRead> views;
    // The quality is a raw number repeated as a char, not printable text with an offset.
    void add(const std::string& b, char q = 30)
    {
        bases.push_back(b);
        quals.push_back(std::string(b.size(), q));
    }
    const std::vector<PairHMMRead>& finish()
    {
        // Rebuilding from nothing lets finish() be called again after more reads were added. The
        // result refers to a member, so the Reads object has to outlive it.
        views.clear();
        for (size_t i = 0; i < bases.size(); ++i) {
            PairHMMRead r;
            r.name = "read";
            r.bases = bases[i].c_str();
            r.quals = quals[i].c_str();
            r.length = static_cast<int>(bases[i].size());
            r.mapQual = 60;
            views.push_back(r);
        }
        return views;
    }
};

// The results point into haps, which must stay alive and unchanged while they are used. A ref of
// -1 matches no index and so marks no haplotype as the reference.
std::vector<PairHMMHaplotype> haplotypes(const std::vector<std::string>& haps, int ref)
{
    std::vector<PairHMMHaplotype> out;
    for (size_t h = 0; h < haps.size(); ++h)
        out.push_back({haps[h].c_str(), static_cast<int>(haps[h].size()), int(h) == ref ? 1 : 0});
    return out;
}

// Scores one pair on a fresh engine of the given kind.
double fresh(const char* kind, const PairHMM& hmm, const PairHMMRead& r, const std::string& h, int maxRead, int maxHap)
{
    // The order matters: the engine gets its buffers for the largest sizes, then the read's
    // probabilities, and only then can it compute.
    std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(kind));
    e->initialize(maxRead, maxHap, hmm.model()->engineBufferSize(maxRead));
    hmm.model()->setupRead(r, e.get(), false);
    return e->compute(r.length, r.bases, static_cast<int>(h.size()), h.data(), false);
}

TEST(PairHMMFrontEnd, FillsRowsSkipsMarkedReadsAndRecomputesLowCells)
{
    Reads reads;
    reads.add("ACGTACGTACGTTTGACCA");
    reads.add("ACGTACGTAC");
    // Eighty bases that fit none of the haplotypes push this read under the limit, so its cells
    // take the path through the twin.
    reads.add(std::string(40, 'T') + std::string(40, 'G'), 40);  // scores far below -64
    const std::vector<std::string> haps = {"ACGTACGTACGTTTGACCAGT", "ACGTACGAACGTTTGACCAGT", "ACGTACGTACGTTTGACCAGT",
                                           "GGGCCCACGTACGTACGT"};
    const auto& views = reads.finish();
    const auto hv = haplotypes(haps, 0);
    PairHMM indel(45, 10);
    const char* const kinds[] = {"frh", "fhr", "drh", nullptr};
    for (const char* kind : kinds) {
        std::vector<double> m(views.size() * haps.size(), 0.0);
        // Row 1 starts at cell 4, as each row has four haplotypes. The NaN there marks the read as
        // one to skip.
        m[1 * haps.size()] = kNaN;
        onThread(kind, [&] { computeLikelihoodChunk(&indel, views, hv, m.data(), 0, 3, 0); });
        // The marked row keeps its NaN and nothing else.
        EXPECT_TRUE(std::isnan(m[4]));
        // The other cells still hold the 0.0 they were created with, which shows that the row was
        // not scored at all.
        for (int h = 1; h < 4; ++h)
            EXPECT_EQ(m[4 + h], 0.0);
        // Equal haplotypes get equal bits.
        EXPECT_EQ(m[0], m[2]);
        // Columns 0 and 2 hold the same haplotype text. Cells 8 and 10 repeat the check for read
        // 2, whose values come from the twin.
        EXPECT_EQ(m[8], m[10]);
        const std::string name = kind ? kind : defaultPairHMMEngineName();
        // The twin's name is the engine's with its first letter replaced by 'd': "frh" gives "drh"
        // and "fhr" gives "dhr". A name that begins with 'd' is its own twin.
        const std::string twin = "d" + name.substr(1);
        for (int r : {0, 2}) {
            for (int h = 0; h < 4; ++h) {
                const double v = m[r * 4 + h];
                // 80 and 21 are the longest read and the longest haplotype of this set.
                const double d = fresh(twin.c_str(), indel, views[r], haps[h], 80, 21);
                // Recomputed cells must match the twin bit for bit; cells kept from the primary
                // engine need only agree to 1e-4.
                if (v < -64.12 || name[0] == 'd')
                    EXPECT_EQ(v, d) << name << " " << r << " " << h;  // computed on the twin
                else
                    EXPECT_NEAR(v, d, 1e-4) << name << " " << r << " " << h;
            }
        }
        // Makes sure the recompute path really ran; without a cell this low the exact comparison
        // above could pass untested.
        EXPECT_LT(m[8], -64.12);
    }
}

// A read whose input equals an earlier one's takes that read's row; a read
// differing in anything the models take is scored on its own. Each row must
// be the bits the read gets in a chunk of its own.
TEST(PairHMMFrontEnd, RepeatedReadsGetTheRowsOfTheirOwnChunks)
{
    const std::string b = "ACGTACGTACGTTTGACCAGTACCA";
    Reads reads;
    for (int i = 0; i < 7; ++i)
        reads.add(b);
    reads.quals[2][10] = 12;  // one quality
    const std::string bi(b.size(), 'F');
    std::string bi2 = bi;
    bi2[12] = '0';
    // A copy of the views, so that single reads can be altered below. The copies still point at
    // the strings held by reads.
    std::vector<PairHMMRead> views = reads.finish();
    views[3].insQuals = views[3].delQuals = bi.c_str();  // indel qualities
    views[3].insLength = views[3].delLength = static_cast<int>(b.size());
    // Read 4 differs from read 3 in one insertion quality only, at base 12, so comparing just the
    // deletion qualities or the lengths would wrongly merge them.
    views[4] = views[3];
    views[4].insQuals = bi2.c_str();
    views[5].mapQual = 20;  // caps the qualities
    // Static, so the lambda below reaches it without a capture and the pointer it returns stays
    // valid after the call.
    static const std::string mateQuals(b.size(), 20);
    views[6].getQuals = [](const void*, char*) { return mateQuals.c_str(); };  // the overlapping mate's
    views.push_back(views[0]);                                                 // a repeat of read 0
    views.push_back(views[4]);                                                 // and of read 4
    const std::vector<std::string> haps = {"TTACGTACGTACGTTTGACCAGTACCAGG", "TTACGTACGAACGTTTGACCAGTACCAGG",
                                           "TTACGTACGTACGTTTGACGAGTACCAGG"};
    const auto hv = haplotypes(haps, 0);
    PairHMM haplo(1);
    for (const char* kind : {"fhr", "drh"}) {
        const size_t n = views.size(), nh = haps.size();
        // The first matrix is filled by one chunk, where rows can be reused; the second by nine
        // chunks of one read, where there is no earlier read to take a row from. Both are indexed
        // by the read's place in the whole list.
        std::vector<double> all(n * nh, 0.0), alone(n * nh, 0.0);
        onThread(kind, [&] {
            computeLikelihoodChunk(&haplo, views, hv, all.data(), 0, static_cast<unsigned>(n), 0);
            for (unsigned r = 0; r < n; ++r)
                computeLikelihoodChunk(&haplo, views, hv, alone.data(), r, r + 1, 0);
        });
        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(all[i], alone[i]) << kind << " read " << i / nh << " haplotype " << i % nh;
        // Every changed input moves the likelihoods off read 0's.
        for (size_t r = 2; r < 7; ++r)
            EXPECT_NE(all[r * nh], all[0]) << kind << " read " << r;
    }
}

// An engine that returns preset values, to place cells exactly at the limit.
class FixedEngine : public PairHMM::Engine {
public:
    // Both the primary engine and its twin can be played by this class, told apart by their
    // values. The counters show which of them was used.
    explicit FixedEngine(double v) : value(v) {}
    // Counts positions and not reads: a read of four bases adds 4.
    void setPositionProbs(int, int, uint8_t, uint8_t, uint8_t, uint8_t) override { ++loads; }
    double compute(int, const char*, int, const char*, bool) override
    {
        ++computes;
        return value;
    }
    double value;
    int loads = 0, computes = 0;
};

TEST(PairHMMFrontEnd, TwinTakesOnlyCellsBelowTheLimit)
{
    Reads reads;
    reads.add("ACGT");
    const auto& views = reads.finish();
    const std::vector<std::string> haps = {"ACGT"};
    const auto hv = haplotypes(haps, -1);
    PairHMM indel(45, 10);
    // The limit itself, the next double below it, and minus infinity: the first must stay with the
    // primary engine, the other two must go to the twin.
    for (double v : {-64.12, std::nextafter(-64.12, -100.0), -std::numeric_limits<double>::infinity()}) {
        std::thread t([&] {
            FixedEngine primary(v), twin(-70);
            // Both engines live on this thread's stack, so they are taken out again before the
            // lambda ends and no pointer to them remains.
            setPairHMMEngines(&primary, &twin);
            double cell = 0;
            computeLikelihoodChunk(&indel, views, hv, &cell, 0, 1, 0);
            setPairHMMEngines(nullptr, nullptr);
            if (v == -64.12) {
                EXPECT_EQ(cell, -64.12);
                EXPECT_EQ(twin.computes, 0);
            } else {
                // The twin's value is final: -70 is also below the limit, but it is stored after a
                // single computation.
                EXPECT_EQ(cell, -70);
                EXPECT_EQ(twin.computes, 1);
                EXPECT_EQ(twin.loads, 4);  // the read is loaded into the twin again
            }
        });
        t.join();
    }
}

TEST(PairHMMFrontEnd, TraceOfEveryScoredRead)
{
    Reads reads;
    reads.add("ACG");
    const auto& views = reads.finish();
    // The reference comes first in the input but second in sorted order, so the trace shows
    // whether the output follows the sorting.
    const std::vector<std::string> haps = {"TCG", "ACG"};
    const auto hv = haplotypes(haps, 0);
    PairHMM haplo(0);
    std::string text;
    double m[2] = {0, 0};
    onThread("drh", [&] {
        ::testing::internal::CaptureStderr();
        // A last argument of -1 turns the trace on for the read; the call further down passes 0
        // and must print nothing.
        computeLikelihoodChunk(&haplo, views, hv, m, 0, 1, -1);
        // Ends the capture as well as returning the text, so the next capture can start.
        text = ::testing::internal::GetCapturedStderr();
    });
    // Read dump first, then the haplotypes in sorted order with their traces.
    EXPECT_EQ(text.rfind("read\t1-0\tACG\t???\tNNN\tNNN\nHAP\tACG\nfx[3,0] = ", 0), 0u) << text;
    const size_t ref = text.find("REF\tTCG\n");
    ASSERT_NE(ref, std::string::npos);
    EXPECT_EQ(text.find("sum = "), text.find("sum = ", 0));
    // The first "sum = " belongs to ACG, so it has to appear before the reference's heading.
    EXPECT_LT(text.find("sum = "), ref);
    // Nothing without debug.
    onThread("drh", [&] {
        ::testing::internal::CaptureStderr();
        computeLikelihoodChunk(&haplo, views, hv, m, 0, 1, 0);
        text = ::testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(text, "");
}

TEST(PairHMMFrontEnd, PoorlyModelledReadsAreMarked)
{
    Reads reads;
    // A prefix of the haplotype without a mismatch, so it scores above -4. The all-T read agrees
    // with only one base in four and is marked.
    reads.add("ACGTACGTACGTACGTACGTACGTACGTAC");
    reads.add("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT");
    const auto& views = reads.finish();
    const std::vector<std::string> haps = {"ACGTACGTACGTACGTACGTACGTACGTACGT"};
    const auto hv = haplotypes(haps, 0);
    PairHMM haplo(1);
    double m[2] = {0, 0};
    onThread("drh", [&] { computeLikelihoodChunk(&haplo, views, hv, m, 0, 2, 0); });
    EXPECT_GT(m[0], -4);
    // With a single haplotype, cell 1 is the first and only cell of read 1, the place where the
    // NaN marker goes.
    EXPECT_TRUE(std::isnan(m[1]));
}

TEST(PairHMMFrontEnd, EngineNames)
{
    for (const char* name : {"drh", "frh", "dhr", "fhr"}) {
        std::unique_ptr<PairHMM::Engine> e(makePairHMMEngine(name));
        EXPECT_TRUE(e) << name;
    }
    // The name has to match exactly: case, extra letters, a trailing space and the empty string
    // each give a null engine and no exception.
    for (const char* name : {"", "DRH", "frhx", "frhsse2", "fhravx ", "xrh"})
        EXPECT_EQ(makePairHMMEngine(name), nullptr) << name;
    // Both the constructor and the direct selection report a bad name. The exceptions are caught
    // inside the lambda, since one that left the thread function would end the program.
    onThread("frhx", [] {
        try {
            PairHMM hmm(0);
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "PairHMM: unknown engine \"frhx\" in environment variable phmm");
        }
        EXPECT_THROW(selectPairHMMEngine(), std::invalid_argument);
    });
}

TEST(PairHMMSettings, TextParsing)
{
    struct Case {
        const char* text;
        bool ok;
        std::map<std::string, double> want;
    };
    // Items are name=number pairs separated by commas, and a repeated name keeps its last value:
    // "a=1,b=-2.5e1,a=3" gives a = 3 and b = -25. A second "=", a missing value, letters after the
    // number and an empty item, even after a final comma, are refused. Empty text is valid and
    // sets nothing.
    const Case cases[] = {
        {"", true, {}},
        {"mapQualCap=30", true, {{"mapQualCap", 30}}},
        {"a=1,b=-2.5e1,a=3", true, {{"a", 3}, {"b", -25}}},
        {"x=1=2", false, {}},
        {"a", false, {}},
        {"a=", false, {}},
        {"a=1x", false, {}},
        {"a=1,", false, {}},
        {"a=1,,b=2", false, {}},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(parsePairHMMSettings("Zozi", c.text), c.want) << c.text;
        } else {
            try {
                parsePairHMMSettings("Zozi", c.text);
                // Non-fatal, so the remaining cases still run.
                ADD_FAILURE() << c.text;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Zozi: invalid phmm_param format ") + c.text);
            }
        }
    }
    PairHMM hmm(2);
    ::testing::internal::CaptureStderr();
    try {
        // 256 is refused, yet the setting after it still takes effect: the range message goes to
        // stderr and the exception comes once the list has been worked through. After the error
        // the model is therefore partly changed.
        applyPairHMMSettings(hmm, "Zozi", "mapQualCap=256,baseQualThresh=10");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Zozi: invalid phmm_param settings mapQualCap=256,baseQualThresh=10");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PairHMM param mapQualCap value 256 is out of range\n");
    // The cast is unchecked and relies on PairHMM(2) holding a HaploModel.
    EXPECT_EQ(static_cast<const HaploModel*>(hmm.model())->baseQualThresh, 10);
}

TEST(PairHMMSettings, PcrIndelModelNames)
{
    // The result is the name's place in the list none, hostile, aggressive, conservative, counted
    // from 0. Case is ignored.
    EXPECT_EQ(parsePCRIndelModel("G", "none"), 0);
    EXPECT_EQ(parsePCRIndelModel("G", "Hostile"), 1);
    EXPECT_EQ(parsePCRIndelModel("G", "AGGRESSIVE"), 2);
    EXPECT_EQ(parsePCRIndelModel("G", "conservative"), 3);
    try {
        parsePCRIndelModel("G", "mild");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        // The refusal's line, then the names taken.
        EXPECT_STREQ(e.what(), "G: invalid PCR indel model mild\n"
                               "--pcr_indel_model takes one of: none, hostile, aggressive, conservative\n");
    }
}

}  // namespace
