/*
 * Checks the BAQ aligner in two ways: its states and qualities against an outside library, and the
 * limit on how large its band may grow. The first test draws random read and window pairs from a
 * fixed seed, aligns them with one BaqHmm, and writes inputs and results to a text file that a
 * Python script judges. The second checks the cell counts directly, then runs the whole driver on
 * a generated contig where two reads exceed the limit and four do not. They need /usr/bin/python3
 * and samtools respectively.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qualcal/baq.h"
#include "algo/qualcal/qualcaltestutil.h"
#include "driver/driverchild.h"

namespace {

// Reads with mismatches, insertions and deletions (near the ends too), N
// bases and windows cut at a contig end, against the BAQ of the samtools
// library called as a black box (tests/algo/qualcal/baq_oracle.py).
TEST(BaqHmm, StatesAndQualitiesEqualTheLibraryOracle)
{
    std::mt19937_64 rng(51);
    const char letters[] = "ACGT";
    // One aligner serves all 1500 cases, so a result that depended on what an earlier, longer read
    // left behind would show up as a mismatch.
    BaqHmm hmm;
    std::ostringstream cases;
    int withErrors = 0;
    for (int c = 0; c < 1500; ++c) {
        int length = 20 + static_cast<int>(rng() % 140);
        bool contigStart = rng() % 10 == 0, contigEnd = rng() % 10 == 0;
        int pad = 3 + static_cast<int>(rng() % 3);
        std::string ref;
        // The window has room beyond the read, pad + 10 bases or more, which deletions can use up
        // before the reference runs out.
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
                // Back to the loop condition, because a deletion may have moved at past the window
                // and an insertion may have completed the read.
                continue;
            }
            char b = ref[at++];
            // The ranges stack on the indel rate: at 8, rolls 0 to 7 make an indel, 8 to 47 a
            // substitution and 48 to 52 an N. A substitution can draw the letter already there and
            // still counts as an error.
            if (roll < indelRate + 40) {
                b = letters[rng() % 4];
                errors = true;
            } else if (roll < indelRate + 45) {
                b = 'N';
            }
            query += b;
        }
        // A final deletion can leave at up to 2 past the end of ref; without the min, resize would
        // then append null characters.
        if (contigEnd)
            ref.resize(std::min(ref.size(), at));
        withErrors += errors;
        // The buffers follow query.size() and not length: a last insertion can overshoot length by
        // 2, and a read that ran out of window is shorter.
        std::vector<uint8_t> quals(query.size());
        for (uint8_t& q : quals)
            q = static_cast<uint8_t>(4 + rng() % 38);
        std::vector<int> state(query.size());
        std::vector<uint8_t> baq(query.size());
        hmm.align(ref.data(), static_cast<int>(ref.size()), query.data(), quals.data(), static_cast<int>(query.size()),
                  state.data(), baq.data());
        // One line per case with five fields: window, read, then qualities, states and BAQ values
        // as comma lists. The int casts make the uint8_t values print as numbers and not as
        // characters.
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
    // Keeps the comparison meaningful: a generator that made mostly perfect reads would fail here.
    EXPECT_GE(withErrors, 1000);
    ScratchDir dir;
    writeWhole(dir.path("cases.txt"), cases.str());
    int status = 0;
    std::string out =
        runCommand("/usr/bin/python3 " + qualcalTestFile("baq_oracle.py") + " " + dir.path("cases.txt"), &status);
    ASSERT_EQ(status, 0) << out;
    // The number of cases is matched too, so a script that read only part of the file could not
    // pass.
    EXPECT_NE(out.find("cases 1500 mismatches 0\n"), std::string::npos) << out;
}

// BAQ's band follows the difference between a read's and its window's
// lengths: 75M200000D75M took 2.9 GB and 30 s, and a 30,000-base read of
// 1M1D operations ended the run with a bare "std::bad_alloc". Such reads
// are left out of the counts with one warning naming the first; the other
// reads are counted as before.
TEST(BaqHmm, ReadsTooWideForTheBandAreLeftOutWithOneWarning)
{
    // The expected values fit query + 2 rows of 2 * band + 3 cells, where band is the length
    // difference, but at least 7 and at most the longer length. 156 and 150 differ by 6, so band
    // is 7 and a row 17; 3 and 2 are capped at 3, giving 9; 200156 and 150 give 200006, hence
    // 400015.
    struct Band {
        int ref, query;
        int64_t cells;
    } bands[] = {{156, 150, 152 * 17}, {150, 150, 152 * 17}, {3, 2, 4 * 9}, {200156, 150, 152 * 400015}};
    for (const Band& b : bands)
        EXPECT_EQ(BaqHmm::bandCells(b.ref, b.query), b.cells) << b.ref << " " << b.query;
    // By the same sum 7000 by 150 takes 152 * 13703 = 2082856 cells and 7100 by 150 takes 152 *
    // 13903 = 2113256, so kMaxCells has to lie between them.
    EXPECT_LE(BaqHmm::bandCells(7000, 150), BaqHmm::kMaxCells);
    EXPECT_GT(BaqHmm::bandCells(7100, 150), BaqHmm::kMaxCells);

    ScratchDir dir;
    std::mt19937_64 rng(7);
    std::string ref;
    for (int i = 0; i < 300000; ++i)
        ref += "ACGT"[rng() % 4];
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < ref.size(); i += 60)
        fa += ref.substr(i, 60) + "\n";
    writeWhole(dir.path("ref.fa"), fa);
    auto mismatch = [](std::string seq, size_t at) {
        seq[at] = seq[at] == 'A' ? 'C' : 'A';
        return seq;
    };
    // pos0 counts from 0 while SAM counts from 1, hence the + 1. Each base gets 'I', which is
    // quality 40.
    auto line = [](const std::string& name, int pos0, const std::string& cigar, const std::string& seq) {
        return name + "\t0\tchr1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
               std::string(seq.size(), 'I') + "\tRG:Z:rg1\n";
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:300000\n@RG\tID:rg1\tPL:ILLUMINA\tSM:s\n";
    // The second half is taken from 201075 = 1000 + 75 + 200000, so position 10 is the only
    // mismatch. The read spans 200150 bases; the 200156 in the warning is 6 more.
    sam += line("wide1", 1000, "75M200000D75M", mismatch(ref.substr(1000, 75) + ref.substr(201075, 75), 10));
    std::string cigar, every;
    for (int i = 0; i < 30000; ++i) {
        // The last operation has no deletion after it, so the CIGAR ends on an aligned base. Each
        // 1M1D pair uses two reference bases, hence the step of 2 below.
        cigar += i + 1 < 30000 ? "1M1D" : "1M";
        every += ref[static_cast<size_t>(2000 + 2 * i)];
    }
    sam += line("wide2", 2000, cigar, mismatch(every, 20));
    // These come last because samtools index needs the reads in order of position.
    for (int pos : {70000, 70100, 70200, 70300})
        sam +=
            line("plain" + std::to_string(pos), pos, "100M", mismatch(ref.substr(static_cast<size_t>(pos), 100), 50));
    writeWhole(dir.path("in.sam"), sam);
    runCommand("samtools faidx " + dir.path("ref.fa") + " && samtools view -b -o " + dir.path("in.bam") + " " +
               dir.path("in.sam") + " && samtools index " + dir.path("in.bam"));
    const std::string table = dir.path("t.txt");
    ASSERT_EQ(
        runDriverChild({"-t", "2", "-r", dir.path("ref.fa"), "-i", dir.path("in.bam"), "--algo", "QualCal", table},
                       dir.path("err.txt")),
        0)
        << readWhole(dir.path("err.txt"));
    const std::string err = readWhole(dir.path("err.txt"));
    const std::string warning = "Warning: QualCal: read wide1 spans 200156 reference bases for 150 aligned bases, too "
                                "wide for base alignment quality: it is not counted, nor is any read as wide (this "
                                "warning is given once)\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find("Warning: QualCal: read wide2"), std::string::npos) << err;
    // The plain reads' 400 bases alone, with their 4 mismatches.
    std::istringstream rows(readWhole(table));
    std::string row;
    bool found = false;
    // Only the first matching row is read: field 4 holds the observations, field 5 the errors.
    // Counting wide1 as well would turn 400 into 550.
    while (std::getline(rows, row))
        if (row.compare(0, 6, "rg1\tM\t") == 0 && !found) {
            found = true;
            std::vector<std::string> f;
            std::istringstream fields(row);
            for (std::string v; std::getline(fields, v, '\t');)
                f.push_back(v);
            ASSERT_GE(f.size(), 6u) << row;
            EXPECT_EQ(f[4], "400") << row;
            EXPECT_EQ(std::stod(f[5]), 4.0) << row;
        }
    EXPECT_TRUE(found) << readWhole(table);
}

}  // namespace
