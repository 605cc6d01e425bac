/*
 * Checks the records of AssemblerBase::evaluateHaps in two ways. One test makes 150 random rounds,
 * hands each to the call and also writes it as H and R lines for evaluate_model.py, then compares
 * both outputs as text after a single script run. The other test spells out a small case with two
 * equal haplotypes.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblerbase.h"
#include "algo/assembler/assemblertestutil.h"

namespace {

// One line per record in the order returned, so comparing texts also checks the ranking; the
// closing === keeps rounds apart even when one has no records.
std::string records(const std::vector<AssemblerBase::HapCoverInfo>& out)
{
    std::string s;
    for (const AssemblerBase::HapCoverInfo& h : out)
        s += std::to_string(h.iH) + " " + std::to_string(h.o_cover) + " " + std::to_string(h.o_distinct) + " " +
             std::to_string(h.p_distinct) + " " + std::to_string(h.p_cover) + "\n";
    return s + "===\n";
}

}  // namespace

// Random haplotype sets (variants of one window, duplicates among them) and
// read segments of them, the window's reference entry first: the records
// equal the brute force's.
TEST(EvaluateHaps, AgreesWithBruteForce)
{
    std::mt19937 rng(21);
    std::string input, ours;
    std::vector<std::string> keep;  // bases the lists point into
    // Growing the vector would move the strings and leave those pointers dangling. At most 150 *
    // (1 + 39) = 6000 strings are added, well within the reserve.
    keep.reserve(100000);
    for (int t = 0; t < 150; ++t) {
        const std::string window = randomBases(rng, 60 + rng() % 60);
        std::vector<std::string> haps;
        const int nHap = t == 0 ? 0 : 1 + rng() % 12;
        for (int i = 0; i < nHap; ++i) {
            if (i > 0 && rng() % 6 == 0)
                haps.push_back(haps[rng() % i]);  // identical haplotypes
            else
                haps.push_back(withRandomEvents(rng, window, rng() % 3, 5, 3));
        }
        GRAPH::ReadSequenceList list;
        keep.push_back(window);
        list.push("ref", "s", keep.back().data(), 0, (int)window.size(), 1, true);
        std::string block;
        for (const std::string& h : haps)
            block += "H " + h + "\n";
        block += "R " + window + "\n";
        for (int r = 0, n = rng() % 40; r < n && nHap; ++r) {
            const std::string& h = haps[rng() % nHap];
            const size_t len = 10 + rng() % 30;
            // The strict comparison keeps the modulus above zero: at h.size() == len the whole
            // haplotype is taken instead.
            std::string seq = h.size() > len ? h.substr(rng() % (h.size() - len), len) : h;
            if (rng() % 5 == 0)
                seq = withRandomEvents(rng, seq, 1, 1, 1);  // explained by none, or by chance
            if (seq.empty())
                continue;
            keep.push_back(seq);
            list.push("read", "s", keep.back().data(), 0, (int)seq.size(), 1, false);
            block += "R " + seq + "\n";
        }
        input += block + "===\n";
        std::vector<const char*> bases;
        for (const std::string& h : haps)
            bases.push_back(h.c_str());
        std::vector<AssemblerBase::HapCoverInfo> out;
        AssemblerBase::evaluateHaps(list, bases, out);
        ours += records(out);
    }
    int status = -1;
    const std::string model = runAssemblerScript("evaluate_model.py", input, &status);
    ASSERT_EQ(0, status) << model;
    EXPECT_EQ(model, ours);
}

// Identical haplotypes: the first removed keeps nothing, the other ranks
// first with every sequence they share.
TEST(EvaluateHaps, IdenticalHaplotypes)
{
    const std::string h = "ACGTTGCAACGTAGGCTA";
    GRAPH::ReadSequenceList list;
    // r1 and r2 are bases 0 to 8 and 5 to 15 of both haplotypes, while r3 occurs in neither, so
    // the covers below are 2 and not 3.
    list.push("r1", "s", h.data(), 0, 8, 1, false);
    list.push("r2", "s", h.data(), 5, 15, 1, false);
    list.push("r3", "s", "TTTTTTTT", 0, 8, 1, false);
    std::vector<AssemblerBase::HapCoverInfo> out;
    AssemblerBase::evaluateHaps(list, {h.c_str(), h.c_str()}, out);
    EXPECT_EQ("1 2 0 2 2\n0 2 0 0 2\n===\n", records(out));
}
