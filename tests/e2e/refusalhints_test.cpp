#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/peers.h"
#include "common/scopedenv.h"
#include "e2e/e2eutil.h"

// A refusal keeps its own line whole and says, on the line after it, what to
// do: the command that makes the missing index, the order that no index can
// mend, the samples the read groups do carry, the side of --algo an option
// goes on, the algorithm's name as registered, the values an option takes.

namespace {

const std::string kExamples = std::string(TV_SOURCE_DIR) + "/examples";

// The line of `text` after the first one holding `kept`; "(none)" when no
// line holds it, "(last)" when it is the last line.
std::string lineAfter(const std::string& text, const std::string& kept)
{
    const std::vector<std::string> all = lines(text);
    for (size_t k = 0; k < all.size(); ++k)
        if (all[k].find(kept) != std::string::npos)
            return k + 1 < all.size() ? all[k + 1] : "(last)";
    return "(none)";
}

struct Case {
    std::string words;
    int status;
    std::string kept;  // the refusal's own line, or a part of it
    std::string hint;  // what the line after it must hold
};

void expectHints(const std::vector<Case>& cases, const std::string& env = "")
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(lineAfter(r.err, c.kept).find(c.hint), std::string::npos)
            << "after \"" << c.kept << "\" expected \"" << c.hint << "\" in:\n"
            << r.err;
    }
}

TEST(RefusalHints, MissingIndexesNameTheCommandThatMakesThem)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(kExamples) +
               "/sample.cram " + quote(kExamples) + "/dbsnp.vcf.gz* " + quote(d.path("")));
    // Inputs without the index a run reads: none at all, a CSI one only, a
    // name-sorted BAM (no index can be made for it), a reference without
    // its .fai, a plain VCF without its .idx, a VCF indexed as CSI only.
    runCommand(
        "cd " + quote(d.path("")) +
        " && cp sample.bam bare.bam && cp sample.cram bare.cram && cp sample.bam csi.bam && samtools index -c csi.bam"
        " && samtools sort -n -o byname.bam sample.bam && mkdir noidx"
        " && cp ref.fa noidx/ref.fa && bcftools view -Ov -o plain.vcf dbsnp.vcf.gz"
        " && cp dbsnp.vcf.gz csi.vcf.gz && bcftools index -c csi.vcf.gz");
    ASSERT_EQ(access(d.path("csi.bam.csi").c_str(), F_OK) | access(d.path("csi.vcf.gz.csi").c_str(), F_OK), 0);
    const std::string ref = d.path("ref.fa"), bam = d.path("sample.bam");
    const std::string run = "-r " + quote(ref) + " -i ";
    const std::string out = " --algo ReadWriter " + quote(d.path("out.bam"));
    const std::string bare = d.path("bare.bam"), csi = d.path("csi.bam"), byname = d.path("byname.bam");
    const std::string noidx = d.path("noidx/ref.fa"), plain = d.path("plain.vcf"), csiVcf = d.path("csi.vcf.gz");
    expectHints({
        {run + quote(bare) + out, 1,
         "Failed to write load index file " + bare + ".bai or " + d.path("bare.bai") +
             ", No such file or directory, no index for BAM file " + bare,
         "Index it: samtools index " + bare},
        {run + quote(d.path("bare.cram")) + out, 1,
         "Failed to find index file for " + d.path("bare.cram") + ", either .crai or .bai",
         "Index it: samtools index " + d.path("bare.cram")},
        {run + quote(csi) + out, 1, csi + ".csi is a CSI index, which is not supported",
         "Index it: samtools index " + csi},
        {"-r " + quote(noidx) + " -i " + quote(bam) + out, 1, "Failed to find FASTA index file for " + noidx,
         "Index it: samtools faidx " + noidx},
        {run + quote(bam) + " --algo Genotyper -d " + quote(plain) + " " + quote(d.path("out.vcf.gz")), 255,
         "Failed to load index for " + plain,
         "A plain VCF needs a .idx beside it: bgzip and tabix it (bgzip -c " + plain + " > " + plain +
             ".gz && tabix -p vcf " + plain + ".gz), then give " + plain + ".gz"},
        {run + quote(bam) + " --algo Genotyper -d " + quote(csiVcf) + " " + quote(d.path("out.vcf.gz")), 255,
         "Failed to load index for " + csiVcf,
         "Make a tabix index beside it: tabix -p vcf " + csiVcf + " (or bcftools index -t " + csiVcf + ")"},
    });
    // An input no index can be made for keeps the missing index's line,
    // first and whole; its order follows as the cause, then the commands.
    runCommand("cd " + quote(d.path("")) +
               " && samtools view -h sample.bam | grep -v '^@HD' | samtools view -b -o noorder.bam -");
    const std::string noorder = d.path("noorder.bam");
    for (const auto& c : {std::make_pair(byname, std::string("its header says SO:queryname")),
                          std::make_pair(noorder, std::string("its header gives no sort order (@HD SO:)"))}) {
        SCOPED_TRACE(c.first);
        DriverRun r = driver(run + quote(c.first) + out);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string part = "Error: Failed to write load index file " + c.first + ".bai or " +
                                 c.first.substr(0, c.first.size() - 4) + ".bai, No such file or directory";
        const size_t at = r.err.find("\nError: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at + 1), part + ", no index for BAM file " + c.first + "\nBAM file " + c.first +
                                            " is not sorted by coordinate: " + c.second +
                                            ", so no index can be made for it\nSort it by coordinate, then index the "
                                            "sorted file: samtools sort -o sorted.bam " +
                                            c.first + " && samtools index sorted.bam\n");
    }
    // Each command said works: the inputs it makes are read.
    runCommand("cd " + quote(d.path("")) +
               " && samtools index bare.bam && samtools index bare.cram && samtools faidx noidx/ref.fa" +
               " && samtools sort -o sorted.bam byname.bam && samtools index sorted.bam" +
               " && bgzip -c plain.vcf > plain.vcf.gz && tabix -p vcf plain.vcf.gz && tabix -p vcf csi.vcf.gz");
    for (const std::string& words :
         {run + quote(bare) + out, run + quote(d.path("bare.cram")) + out, run + quote(d.path("sorted.bam")) + out,
          "-r " + quote(noidx) + " -i " + quote(bam) + out,
          run + quote(bam) + " --algo Genotyper -d " + quote(plain + ".gz") + " " + quote(d.path("out.vcf.gz")),
          run + quote(bam) + " --algo Genotyper -d " + quote(csiVcf) + " " + quote(d.path("out.vcf.gz"))}) {
        DriverRun r = driver(words);
        EXPECT_EQ(r.status, 0) << words << "\n" << r.err;
    }
}

TEST(RefusalHints, OptionsNamesAndValuesSayWhatIsMeant)
{
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/tumor.bam* " + quote(kExamples) +
               "/normal.bam* " + quote(d.path("")));
    const std::string in = "-r " + quote(d.path("ref.fa")) + " -i " + quote(d.path("tumor.bam"));
    const std::string vcf = " " + quote(d.path("out.vcf.gz"));
    expectHints({
        // A driver option after --algo, in the first segment or a later one.
        {in + " --algo ReadWriter -t 4 " + quote(d.path("out.bam")), 1, "ReadWriter: unknown option",
         "-t is a driver option: give it before the first --algo"},
        {in + " --algo ReadWriter " + quote(d.path("out.bam")) + " --algo Genotyper --interval chr1" + vcf, 1,
         "Genotyper: unknown option", "--interval is a driver option: give it before the first --algo"},
        // An algorithm's option before its --algo.
        {in + " --emit_mode all --algo Genotyper" + vcf, 1, "Unknown option",
         "--emit_mode is not a driver option; an algorithm's option goes after the algorithm's name: --algo Genotyper "
         "--emit_mode ..."},
        {in + " --algo genotyper" + vcf, 1, "Unknown algo genotyper", "did you mean Genotyper?"},
        {in + " --algo Genotyperr" + vcf, 1, "Unknown algo Genotyperr", "did you mean Genotyper?"},
        {in + " --algo Genotyper --emit_mode gvfc" + vcf, 1, "Genotyper: unknown emit mode gvfc",
         "--emit_mode takes one of: variant, confident, all"},
        {in + " --algo Zozivezazo --emit_mode gvfc" + vcf, 1, "Zozivezazo: unknown emit mode gvfc",
         "--emit_mode takes one of: variant, confident, all, gvcf"},
        {in + " --algo Germlux --var_type snp,dup" + vcf, 1, "Germlux: unknown variant type dup",
         "--var_type takes one or more of, separated by commas: snp, indel, bnd; or all alone"},
        {in + " --algo Dedup --fun dedupe " + quote(d.path("out.bam")), 1, "Dedup: unknown function dedupe",
         "--fun takes one of: dedup, fixmate"},
        {in + " --algo ReadWriter --output_format SAM " + quote(d.path("out.bam")), 1,
         "ReadWriter: Invalid output_format SAM", "--output_format takes one of: BAM, CRAM"},
        {in + " -i " + quote(d.path("normal.bam")) + " --algo TNsnv --tumor_sample TUMOX --normal_sample NORMAL" + vcf,
         1, "TNsnv: tumor sample SM tag \"TUMOX\" is not present in the bam file",
         "(the read groups' samples: \"TUMOR\", \"NORMAL\")"},
    });
    // A name far from every algorithm's is given no guess.
    DriverRun far = driver(in + " --algo Xq" + vcf);
    EXPECT_EQ(far.status, 1);
    EXPECT_EQ(far.err.find("did you mean"), std::string::npos) << far.err;
}

// More threads than the processors the process may run on: one warning with
// both numbers, for -t and for the default (every processor online); none
// when they fit.
TEST(RefusalHints, ThreadsBeyondTheCpuAffinityAreSaidOnce)
{
    REQUIRE_PROGRAM("taskset");
    const ScopedEnv keep("TV_KEEP_AFFINITY_WARNING", "1");
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(d.path("")));
    const std::string run = "-r " + quote(d.path("ref.fa")) + " -i " + quote(d.path("sample.bam"));
    const std::string out = " --algo ReadWriter " + quote(d.path("out.bam"));
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    DriverRun given = driver("-t 3 " + run + out, "taskset -c 0");
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(count(given.err, "Warning: -t 3 asks for more threads than the 1 processor this process may run on "
                               "(its CPU affinity)\nGive -t 1 for one thread per processor\n"),
              1u)
        << given.err;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 1) {
        DriverRun byDefault = driver(run + out, "taskset -c 0");
        EXPECT_EQ(byDefault.status, 0) << byDefault.err;
        EXPECT_EQ(count(byDefault.err, "Warning: the default thread count, " + std::to_string(online) +
                                           " (every processor online), is more than the 1 processor"),
                  1u)
            << byDefault.err;
    }
    DriverRun fits = driver("-t 1 " + run + out, "taskset -c 0");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err.find("CPU affinity"), std::string::npos) << fits.err;
}

}  // namespace
