#include <gtest/gtest.h>

#include <string>

#include "common/peers.h"
#include "e2e/e2eutil.h"

// Contig names beyond letters and digits, as real references have them:
// GRCh38's HLA contigs hold colons ("HLA-A*01:01:01:01"), and some
// assemblies name contigs in UTF-8. Every one is read whole from the .fai
// and named whole in regions, as samtools names them.

namespace {

// A reference of four contigs of 2,000 bases and a BAM with five reads on
// each, at 101, 401, ..., 1301.
struct NamesFixture {
    ScratchDir dir;
    std::string ref = dir.path("ref.fa"), bam = dir.path("in.bam");

    NamesFixture()
    {
        const char* names[] = {"chr1", "HLA-A*01:01:01:01", "HLA-A*01:01:01", "chr\xc3\x89"};
        std::string fa, sam = "@HD\tVN:1.6\tSO:coordinate\n";
        for (const char* n : names)
            sam += std::string("@SQ\tSN:") + n + "\tLN:2000\n";
        sam += "@RG\tID:rg\tSM:s\n";
        unsigned seed = 7;
        for (const char* n : names) {
            std::string bases;
            for (int i = 0; i < 2000; ++i) {
                seed = seed * 1103515245u + 12345u;
                bases += "ACGT"[(seed >> 16) & 3];
            }
            fa += std::string(">") + n + "\n";
            for (int k = 0; k < 2000; k += 60)
                fa += bases.substr(k, 60) + "\n";
            for (int r = 0; r < 5; ++r)
                sam += std::string("r_") + n + "_" + std::to_string(r) + "\t0\t" + n + "\t" +
                       std::to_string(101 + 300 * r) + "\t60\t100M\t*\t0\t0\t" + bases.substr(100 + 300 * r, 100) +
                       "\t" + std::string(100, 'I') + "\tRG:Z:rg\n";
        }
        writeWhole(ref, fa);
        writeWhole(dir.path("in.sam"), sam);
        runCommand("samtools faidx " + quote(ref) + " && samtools view -b -o " + quote(bam) + " " +
                   quote(dir.path("in.sam")) + " && samtools index " + quote(bam));
    }
};

std::string names(const std::string& bam, const std::string& regions = "")
{
    return runCommand("samtools view " + quote(bam) + " " + regions + " | cut -f1 | sort");
}

TEST(ContigNames, ColonsAndNonAsciiBytesAreNamedWhole)
{
    REQUIRE_PROGRAM("samtools");
    NamesFixture f;
    writeWhole(f.dir.path("hla.list"), "{HLA-A*01:01:01:01}\n{HLA-A*01:01:01}:1-500\n");
    const std::string run = "-t 2 -r " + quote(f.ref) + " -i " + quote(f.bam) + " ";
    const struct {
        std::string words;     // before "--algo ReadWriter OUT"
        std::string samtools;  // the same regions for samtools view
    } cases[] = {
        // Braces, the last colon, and a whole text that is no region of
        // another contig.
        {"--interval '{HLA-A*01:01:01:01},{HLA-A*01:01:01}:1-500,chr\xc3\x89:1-400,HLA-A*01:01:01:1301-1400'",
         "'{HLA-A*01:01:01:01}' '{HLA-A*01:01:01}:1-500' 'chr\xc3\x89:1-400' '{HLA-A*01:01:01}:1301-1400'"},
        {"--interval " + quote(f.dir.path("hla.list")), "'{HLA-A*01:01:01:01}' '{HLA-A*01:01:01}:1-500'"},
        {"--shard '{HLA-A*01:01:01:01}' --shard '{chr\xc3\x89}:300-800'",
         "'{HLA-A*01:01:01:01}' 'chr\xc3\x89:300-800'"},
        {"--interval 'HLA-A*01:01:01:01:5-500'", "'{HLA-A*01:01:01:01}:5-500'"},
        // Every contig, the one named in UTF-8 too.
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string out = f.dir.path("out.bam");
        DriverRun r = driver(run + c.words + " --algo ReadWriter " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
        EXPECT_EQ(names(out), names(f.bam, c.samtools));
    }
    // A text that is wholly one contig's name and also a region of another
    // ("HLA-A*01:01:01:01" is position 1 of "HLA-A*01:01:01") is refused,
    // naming both readings on the line after the refusal's own, as
    // samtools refuses it: in a list, a file and a shard.
    writeWhole(f.dir.path("bare.list"), "HLA-A*01:01:01:01\n");
    const std::string both =
        "Failed to parse interval string HLA-A*01:01:01:01\nit names both the contig HLA-A*01:01:01:01 and a region of "
        "the contig HLA-A*01:01:01 (write {HLA-A*01:01:01:01} for the contig, {HLA-A*01:01:01}:01 for the region)";
    for (const std::string& words :
         {std::string("--interval 'chr1,HLA-A*01:01:01:01'"), "--interval " + quote(f.dir.path("bare.list")),
          std::string("--shard 'HLA-A*01:01:01:01'")}) {
        SCOPED_TRACE(words);
        DriverRun r = driver(run + words + " --algo ReadWriter " + quote(f.dir.path("refused.bam")));
        EXPECT_EQ(r.status, 1);
        // The refusal's line is printed whole, nothing in front of it.
        const size_t at = r.err.find(both);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
    }
    EXPECT_NE(runCommand("samtools view " + quote(f.bam) + " 'HLA-A*01:01:01:01' 2>&1 || true").find("ambiguous"),
              std::string::npos);
}

}  // namespace
