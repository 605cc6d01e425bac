#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qualcal/baq.h"
#include "algo/qualcal/qualcaltestutil.h"

namespace {

// Reads with mismatches, insertions and deletions (near the ends too), N
// bases and windows cut at a contig end, against the BAQ of the samtools
// library called as a black box (tests/algo/qualcal/baq_oracle.py).
TEST(BaqHmm, StatesAndQualitiesEqualTheLibraryOracle)
{
    std::mt19937_64 rng(51);
    const char letters[] = "ACGT";
    BaqHmm hmm;
    std::ostringstream cases;
    int withErrors = 0;
    for (int c = 0; c < 1500; ++c) {
        int length = 20 + static_cast<int>(rng() % 140);
        bool contigStart = rng() % 10 == 0, contigEnd = rng() % 10 == 0;
        int pad = 3 + static_cast<int>(rng() % 3);
        std::string ref;
        for (int i = 0; i < length + 2 * pad + 10; ++i)
            ref += letters[rng() % 4];
        if (rng() % 8 == 0)
            ref[static_cast<size_t>(rng() % ref.size())] = 'N';
        std::string query;
        size_t at = contigStart ? 0 : static_cast<size_t>(pad);
        bool errors = false;
        while (static_cast<int>(query.size()) < length && at < ref.size()) {
            unsigned roll = static_cast<unsigned>(rng() % 1000);
            // Indels cluster at the read ends now and then.
            bool nearEnd = query.size() < 6 || static_cast<int>(query.size()) > length - 6;
            unsigned indelRate = nearEnd ? 30 : 8;
            if (roll < indelRate) {
                errors = true;
                if (rng() % 2)
                    at += 1 + rng() % 3;  // deletion
                else
                    for (unsigned k = 0, n = 1 + static_cast<unsigned>(rng() % 3); k < n; ++k)
                        query += letters[rng() % 4];  // insertion
                continue;
            }
            char b = ref[at++];
            if (roll < indelRate + 40) {
                b = letters[rng() % 4];
                errors = true;
            } else if (roll < indelRate + 45) {
                b = 'N';
            }
            query += b;
        }
        if (contigEnd)
            ref.resize(std::min(ref.size(), at));
        withErrors += errors;
        std::vector<uint8_t> quals(query.size());
        for (uint8_t& q : quals)
            q = static_cast<uint8_t>(4 + rng() % 38);
        std::vector<int> state(query.size());
        std::vector<uint8_t> baq(query.size());
        hmm.align(ref.data(), static_cast<int>(ref.size()), query.data(), quals.data(), static_cast<int>(query.size()),
                  state.data(), baq.data());
        cases << ref << ' ' << query << ' ';
        for (size_t i = 0; i < quals.size(); ++i)
            cases << (i ? "," : "") << int(quals[i]);
        cases << ' ';
        for (size_t i = 0; i < state.size(); ++i)
            cases << (i ? "," : "") << state[i];
        cases << ' ';
        for (size_t i = 0; i < baq.size(); ++i)
            cases << (i ? "," : "") << int(baq[i]);
        cases << '\n';
    }
    EXPECT_GE(withErrors, 1000);
    ScratchDir dir;
    writeWhole(dir.path("cases.txt"), cases.str());
    int status = 0;
    std::string out =
        runCommand("/usr/bin/python3 " + qualcalTestFile("baq_oracle.py") + " " + dir.path("cases.txt"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("cases 1500 mismatches 0\n"), std::string::npos) << out;
}

}  // namespace
