/*
 * Merges small sorted VCF files into one bgzipped, indexed output and compares its data lines with
 * what bcftools, bgzip and tabix give for the same records. Each test writes its inputs to a
 * scratch directory, calls merge and reads the result back through shell commands, so those tools
 * must be on the path. Header lines are filtered out before comparing, so only the records and
 * their order count.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "readdata/vcf/vcfmerger.h"
#include "readdata/scratchfiles.h"
#include "readdata/vcfgen.h"

TEST(VcfFileMerger, EqualsBcftoolsSortOfTheConcatenation)
{
    ScratchDir dir;
    std::vector<GenContig> gen = {{"chr1", 60000}, {"chr2", 50000}, {"chr3", 30000}};
    std::vector<Contig> contigs;
    for (auto& g : gen)
        contigs.push_back(Contig{g.name.c_str(), 0, static_cast<uint32_t>(g.length)});
    std::string header = genHeader(gen);
    // Three sorted inputs split from one set (lines over 1023 bytes among
    // them), one input whose contig is unknown, one without data lines.
    std::vector<std::string> lines = genLines(gen, 200, 11);
    std::vector<std::string> parts[3];
    for (size_t i = 0; i < lines.size(); ++i)
        parts[i % 3].push_back(lines[i]);
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(dir.path("in" + std::to_string(i) + ".vcf"));
        writeWhole(inputs.back(), header + joinLines(parts[i]));
    }
    inputs.push_back(dir.path("unknown.vcf"));
    // chrUn is not in contigs, and the expected text below is built without this line, so the
    // merge must leave the record out without failing.
    writeWhole(inputs.back(), header + "chrUn\t5\tx\tA\tC\t.\t.\tNOTE=x\n");
    inputs.push_back(dir.path("empty.vcf"));
    writeWhole(inputs.back(), header);

    std::string out = dir.path("merged.vcf.gz");
    VcfFileMerger::merge("VcfFileMerger", contigs, inputs, out.c_str(), nullptr);

    std::string all = dir.path("all.vcf");
    writeWhole(all, header + joinLines(lines));
    std::string expected = runCommand("bcftools sort -O v '" + all + "' 2>/dev/null | grep -v '^#'");
    EXPECT_EQ(runCommand("bgzip -dc '" + out + "' | grep -v '^#'"), expected);
    EXPECT_EQ(runCommand("tabix -l '" + out + "'"), "chr1\nchr2\nchr3\n");
    // Records that start before a query and reach into it are found.
    std::string ref = dir.path("ref.vcf.gz");
    runCommand("bgzip -c '" + all + "' > '" + ref + "' && tabix -p vcf '" + ref + "'");
    for (const char* region : {"chr1:3000-3010", "chr2:40000-40100", "chr3:1-30000", "chr1:59000-60000"})
        EXPECT_EQ(runCommand("tabix '" + out + "' " + region), runCommand("tabix '" + ref + "' " + region)) << region;
}

TEST(VcfFileMerger, EqualPositionsComeInTextOrder)
{
    ScratchDir dir;
    std::vector<GenContig> gen = {{"chr1", 1000}};
    std::vector<Contig> contigs = {Contig{"chr1", 0, 1000}};
    std::string header = genHeader(gen);
    writeWhole(dir.path("a.vcf"), header + "chr1\t100\tb\tA\tC\t.\t.\t.\n");
    // The header line between two records must not end the reading of this file, and the record
    // equal to the one in a.vcf must be kept, not folded into it.
    writeWhole(dir.path("b.vcf"), header + "chr1\t100\ta\tA\tC\t.\t.\t.\n#late header\nchr1\t100\tb\tA\tC\t.\t.\t.\n");
    std::string out = dir.path("m.vcf.gz");
    VcfFileMerger::merge("VcfFileMerger", contigs, {dir.path("a.vcf"), dir.path("b.vcf")}, out.c_str(), nullptr);
    EXPECT_EQ(runCommand("bgzip -dc '" + out + "' | grep -v '^#' | cut -f3"), "a\nb\nb\n");

    // Spaces in place of tabs leave the line without separate columns.
    writeWhole(dir.path("bad.vcf"), header + "chr1 100 a\n");
    EXPECT_THROW(VcfFileMerger::merge("VcfFileMerger", contigs, {dir.path("bad.vcf")}, out.c_str(), nullptr),
                 std::runtime_error);
    EXPECT_THROW(VcfFileMerger::merge("VcfFileMerger", contigs, {dir.path("missing.vcf")}, out.c_str(), nullptr),
                 std::runtime_error);
}
