#include "algo/assembler/haplotypealign.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/cigarutils.h"

namespace {

std::string cigarOf(const std::string& ref, const std::string& hap, bool* ok = nullptr)
{
    Cigar cigar;
    const bool aligned = computeHaplotypeCigar(ref.data(), (int)ref.size(), hap.data(), (int)hap.size(), cigar);
    if (ok)
        *ok = aligned;
    return aligned ? cigarToString(cigar) : "-";
}

}  // namespace

TEST(HaplotypeAlign, Examples)
{
    const std::string ref = "ACGTTGCAATCGGATCCATGCATTGACCGTAGGCTAAC";
    const int R = (int)ref.size();
    std::string snp = ref;
    snp[17] = 'G';
    const std::string repeatRef = "TTGCAGGACTGACACACACACAGTTCAGGACCATTGAGC";
    std::string repeatDel = repeatRef;
    repeatDel.erase(18, 2);  // the last CA of the repeat
    const struct {
        std::string ref, hap, cigar;
    } cases[] = {
        {ref, ref, std::to_string(R) + "M"},
        {ref, snp, std::to_string(R) + "M"},
        {ref, "", std::to_string(R) + "D"},
        // The last base (C) differs from the fourth-last (A).
        {ref, ref.substr(0, R - 3), std::to_string(R - 3) + "M3D"},
        {repeatRef, repeatDel, "11M2D26M"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cigar, cigarOf(c.ref, c.hap)) << c.hap;
}

// Thousands of candidates with 0 to 3 events against 100-600 base windows:
// the CIGAR checker finds every CIGAR consuming the candidate and spanning
// the window.
TEST(HaplotypeAlign, CigarsSpanTheReference)
{
    std::mt19937 rng(2024);
    std::string lines;
    int rejected = 0, total = 0;
    for (int w = 0; w < 60; ++w) {
        const std::string window = randomBases(rng, 100 + rng() % 500);
        for (int c = 0; c < 50; ++c) {
            const int events = c % 4;
            const std::string hap = withRandomEvents(rng, window, events, 15, 8);
            bool ok = false;
            const std::string cigar = cigarOf(window, hap, &ok);
            ++total;
            if (!ok) {
                ++rejected;
                continue;
            }
            lines += cigarCheckLine(window, 0, cigar, hap, (long)window.size(), events * 8);
        }
    }
    int status = -1;
    const std::vector<std::string> verdicts = runCigarChecker(lines, &status);
    EXPECT_EQ(0, status);
    for (const std::string& v : verdicts)
        if (v != "ok") {
            ADD_FAILURE() << v;
            break;
        }
    EXPECT_LT(rejected, total / 100);
}

// A single indel lands where bcftools norm left-aligns it.
TEST(HaplotypeAlign, IndelsWhereBcftoolsNormPutsThem)
{
    ScratchDir dir;
    std::mt19937 rng(7);
    std::string fasta, header = "##fileformat=VCFv4.2\n", records, ours;
    for (int i = 0; i < 40; ++i) {
        // A short tandem repeat makes the placement a matter of choice.
        const std::string unit = randomBases(rng, 1 + rng() % 3);
        std::string window = randomBases(rng, 60);
        for (int k = 2 + rng() % 5; k > 0; --k)
            window += unit;
        window += randomBases(rng, 60);
        const std::string contig = "w" + std::to_string(i);
        fasta += ">" + contig + "\n" + window + "\n";
        header += "##contig=<ID=" + contig + ",length=" + std::to_string(window.size()) + ">\n";
        // The indel at the repeat's right end, for norm to move left.
        const size_t at = window.size() - 60;  // first base after the repeat
        std::string hap = window;
        size_t anchor;  // 0-based
        std::string refAllele, altAllele;
        if (i % 2) {
            hap.erase(at - unit.size(), unit.size());
            anchor = at - unit.size() - 1;
            refAllele = window.substr(anchor, unit.size() + 1);
            altAllele = window.substr(anchor, 1);
        } else {
            hap.insert(at, unit);
            anchor = at - 1;
            refAllele = window.substr(anchor, 1);
            altAllele = refAllele + unit;
        }
        records += contig + "\t" + std::to_string(anchor + 1) + "\t.\t" + refAllele + "\t" + altAllele + "\t.\t.\t.\n";
        // Ours: the anchor is the base before the CIGAR's first I or D.
        Cigar cigar;
        ASSERT_TRUE(computeHaplotypeCigar(window.data(), (int)window.size(), hap.data(), (int)hap.size(), cigar));
        int64 before = 0;
        for (uint32 e : cigar) {
            const int op = cigarOpOf(e);
            if (op == CIGAR_INS || op == CIGAR_DEL)
                break;
            if (consumesRef(op))
                before += cigarLenOf(e);
        }
        ours += contig + "\t" + std::to_string(before) + "\n";
    }
    writeWhole(dir.path("ref.fa"), fasta);
    writeWhole(dir.path("in.vcf"), header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + records);
    int status = -1;
    writeWhole(dir.path("norm.sh"), "set -o pipefail\nsamtools faidx " + dir.path("ref.fa") + " && bcftools norm -f " +
                                        dir.path("ref.fa") + " " + dir.path("in.vcf") +
                                        " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\n'\n");
    const std::string norm = runCommand("bash " + dir.path("norm.sh"), &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(norm, ours);
}

// Sized once, the scratch keeps its buffer for a smaller window, grows by
// half again when short, and refuses a window past its cap.
TEST(HaplotypeAlign, ScratchSizing)
{
    HaplotypeAlignScratch scratch;
    sizeAlignScratch(scratch, 400, 500);
    const size_t first = scratch.bytes;
    EXPECT_GT(first, 0u);
    EXPECT_GE(scratch.segments.buffers().stride, 420u * 3 / 2 + 1);
    sizeAlignScratch(scratch, 100, 120);
    EXPECT_EQ(first, scratch.bytes);
    sizeAlignScratch(scratch, 700, 500);
    EXPECT_GT(scratch.bytes, first);
    scratch.capBytes = scratch.bytes;
    EXPECT_THROW(sizeAlignScratch(scratch, 5000, 5000), std::runtime_error);
}
