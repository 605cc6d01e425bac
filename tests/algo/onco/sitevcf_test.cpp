// The site and resource VCFs of the tumor/normal callers, ContaminationAssessment
// and SVSolver: a record that is no VCF record (five columns, REF "ZZ#", ALT
// "<<<", QUAL "notnum", a control byte) ends the run with status 255 naming
// the file and the line, in every reader; records past their contig's end
// or on contigs the reference lacks are named in a warning where they are
// left out, and refused in the given alleles, which are all called; a
// contig of another length than the reference's is refused in every reader.

#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "algo/onco/oncokit.h"
#include "common/peers.h"
#include "common/scratchdir.h"

namespace {

// A bgzipped, indexed VCF over the slice's first contig with `records`
// after a good one; its header gives w02 the length `w02Length`.
std::string siteVcf(const ScratchDir& dir, const std::string& name, const std::string& records,
                    const char* w02Length = "1500")
{
    const std::string path = dir.path(name);
    writeWhole(path, std::string("##fileformat=VCFv4.2\n##contig=<ID=w01,length=1500>\n##contig=<ID=w02,length=") +
                         w02Length +
                         ">\n##INFO=<ID=CEU,Number=1,Type=String,Description=\"x\">\n"
                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                         "w01\t701\t.\tC\tT\t.\tPASS\tCEU={C=0.9,T=0.1}\n" +
                         records);
    runCommand("bgzip -f " + shellQuote(path) + " && tabix -f -p vcf " + shellQuote(path + ".gz"));
    return path + ".gz";
}

std::vector<std::string> pair(const std::vector<std::string>& algo)
{
    std::vector<std::string> args = {"-r", slice("ref.fa"), "-i", slice("normal.bam"), "-i", slice("tumor.bam")};
    args.insert(args.end(), algo.begin(), algo.end());
    return args;
}

// Every reader of a site or resource VCF: VCF stands for the file tried,
// GOOD for a sound one; `kind` is the malformed record the reader is given.
struct Reader {
    std::string what;
    std::vector<std::string> args;
    size_t kind;
};

std::vector<Reader> siteReaders(const std::string& out)
{
    return {
        {"TNsnv -d",
         pair({"--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "-d", "VCF", out}), 0},
        {"TNsnv --cosmic",
         pair({"--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--cosmic", "VCF", out}), 1},
        {"RAzizazuvizu --pon",
         pair({"--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--pon", "VCF", out}),
         2},
        {"Somalux --given",
         pair({"--algo", "Somalux", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--given", "VCF", out}), 1},
        {"ContaminationAssessment --pop_vcf",
         pair({"--algo", "ContaminationAssessment", "--pop_vcf", "VCF", "--genotype_vcf", "GOOD", out}), 3},
        {"ContaminationAssessment --genotype_vcf",
         pair({"--algo", "ContaminationAssessment", "--pop_vcf", "GOOD", "--genotype_vcf", "VCF", out}), 4},
        {"SVSolver -v", {"-r", slice("ref.fa"), "--algo", "SVSolver", "-v", "VCF", out}, 2},
    };
}

TEST(SiteVcfs, MalformedRecordsAreRefusedInEveryReader)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const std::string out = dir.path("out.vcf.gz");
    const struct {
        const char* record;
        const char* reason;
    } kinds[] = {
        {"w01\t800\t.\tC\tT\n", "fewer than the 8 columns of a record"},
        {"w01\t800\t.\tZZ#\tT\t.\tPASS\t.\n", "REF is not bases"},
        {"w01\t800\t.\tC\t<<<\t.\tPASS\t.\n", "ALT is not alleles of bases, <ID> or breakends"},
        {"w01\t800\t.\tC\tT\tnotnum\tPASS\t.\n", "QUAL is not a number"},
        {"w01\t800\t.\tC\tT\t.\tPA\x01SS\t.\n", "a control byte before INFO"},
    };
    // Every kind in TNsnv's dbSNP; one kind in each other reader.
    const std::vector<Reader> readers = siteReaders(out);
    const std::string good = siteVcf(dir, "good.vcf", "");
    for (const Reader& r : readers) {
        const size_t first = r.what == "TNsnv -d" ? 0 : r.kind, last = r.what == "TNsnv -d" ? 5 : r.kind + 1;
        for (size_t k = first; k < last; ++k) {
            const std::string vcf = siteVcf(dir, "bad" + std::to_string(k) + ".vcf", kinds[k].record);
            std::vector<std::string> args = r.args;
            for (std::string& a : args)
                a = a == "VCF" ? vcf : a == "GOOD" ? good : a;
            const ChildResult run = runDriver(args);
            const std::string expected = "Malformed vcf file " + vcf + ", line 7: " + kinds[k].reason;
            EXPECT_EQ(run.status, 255) << r.what << ", " << kinds[k].reason << "\n" << run.err;
            EXPECT_NE(run.err.find(expected), std::string::npos) << r.what << ", " << kinds[k].reason << "\n"
                                                                 << run.err;
            EXPECT_FALSE(fileExists(out)) << r.what;
        }
    }
}

// Records the reference cannot hold: resources name them in a warning (a
// COSMIC file whose contigs are named otherwise matches none of them); the
// given alleles refuse them at set-up.
TEST(SiteVcfs, RecordsOutsideTheReference)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const std::string out = dir.path("out.vcf.gz");
    const std::string past = siteVcf(dir, "past.vcf", "w01\t1600\t.\tC\tT\t.\tPASS\t.\n");
    const std::string other = dir.path("other.vcf");
    writeWhole(other,
               "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t701\t.\tC\tT\t.\tPASS\t.\n");
    runCommand("bgzip -f " + shellQuote(other) + " && tabix -f -p vcf " + shellQuote(other + ".gz"));
    const ChildResult cosmic = runDriver(pair(
        {"--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--cosmic", other + ".gz", out}));
    EXPECT_EQ(cosmic.status, 0) << cosmic.err;
    EXPECT_NE(cosmic.err.find("Warning: TNsnv: " + other +
                              ".gz has 1 records on contigs the reference lacks and 0 "
                              "past their contig's end; they are not used"),
              std::string::npos)
        << cosmic.err;
    const ChildResult pon = runDriver(
        pair({"--algo", "RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--pon", past, out}));
    EXPECT_EQ(pon.status, 0) << pon.err;
    EXPECT_NE(pon.err.find("Warning: RAzizazuvizu: " + past +
                           " has 0 records on contigs the reference lacks and 1 "
                           "past their contig's end"),
              std::string::npos)
        << pon.err;
    const ChildResult given = runDriver(
        pair({"--algo", "Somalux", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--given", past, out}));
    EXPECT_EQ(given.status, 1) << given.err;
    EXPECT_NE(given.err.find("Somalux: " + past + " line 7: record w01:1600 lies past the end of w01 (length 1500)"),
              std::string::npos)
        << given.err;
    // So is one on a contig the reference lacks: it was dropped unseen.
    unlink(out.c_str());
    const ChildResult unknown = runDriver(pair(
        {"--algo", "Somalux", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--given", other + ".gz", out}));
    EXPECT_EQ(unknown.status, 1) << unknown.err;
    EXPECT_NE(unknown.err.find("Somalux: " + other + ".gz line 3: record 1:701 lies on a contig the reference lacks"),
              std::string::npos)
        << unknown.err;
    EXPECT_FALSE(fileExists(out));
}

// Given records the calling leaves out (an ALT that is "*", symbolic or a
// breakend; a FILTER other than PASS or ".") are named in a warning, one
// per kind; the others are called, "*" beside bases dropped alone.
TEST(SiteVcfs, GivenRecordsThatAreNotCalledAreNamed)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const std::string out = dir.path("out.vcf.gz");
    const std::string given = siteVcf(dir, "given.vcf",
                                      "w01\t800\t.\tG\t*\t.\tPASS\t.\n"
                                      "w01\t900\t.\tT\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=950\n"
                                      "w01\t950\t.\tA\tG\t.\tLowQual\t.\n"
                                      "w01\t1000\t.\tT\tTA,*\t.\t.\t.\n");
    const ChildResult run = runDriver(
        pair({"--algo", "Somalux", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--given", given, out}));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& warning :
         {"Warning: Somalux: --given " + given +
              ": 2 records have no ALT that can be called (ALT *, a symbolic allele such as <DEL>, a breakend or "
              "other than bases) and are not called; the first is line 7 (w01:800 G *)\n",
          "Warning: Somalux: --given " + given +
              ": 1 records have a FILTER other than PASS or . and are not called; the first is line 9 (w01:950 A "
              "LowQual)\n"})
        EXPECT_NE(run.err.find(warning), std::string::npos) << warning << "\n" << run.err;
    EXPECT_EQ(runCommand("bcftools query -f '%POS %ALT\\n' " + out), "701 T\n1000 TA\n");
}

// A contig both know, of another length in the VCF, is refused in every
// reader before any output (ContaminationAssessment and SVSolver took such
// files): where the file is opened, Somalux's given alleles while it is
// built (status 1), the resources in their init (255).
TEST(SiteVcfs, ContigOfAnotherLengthIsRefusedInEveryReader)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const std::string out = dir.path("out.vcf.gz");
    const std::string good = siteVcf(dir, "good.vcf", "");
    const std::string longer = siteVcf(dir, "longer.vcf", "", "1600");
    for (const Reader& r : siteReaders(out)) {
        std::vector<std::string> args = r.args;
        for (std::string& a : args)
            a = a == "VCF" ? longer : a == "GOOD" ? good : a;
        const ChildResult run = runDriver(args);
        EXPECT_EQ(run.status, r.what == "Somalux --given" ? 1 : 255) << r.what << "\n" << run.err;
        EXPECT_NE(run.err.find("contigs in vcf " + longer + " are not compatible with the reference"),
                  std::string::npos)
            << r.what << "\n"
            << run.err;
        EXPECT_FALSE(fileExists(out)) << r.what;
    }
}

// The same file named ".vcf.bgz" (BGZF with its .tbi, as large public
// resources ship) is read by its content in every reader; before, each
// refused it ("Unrecognized format for vcf file").
TEST(SiteVcfs, BgzfUnderTheNameVcfBgzIsReadInEveryReader)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const std::string out = dir.path("out.vcf.gz");
    const std::string good = siteVcf(dir, "good.vcf", "");
    const std::string bgz = dir.path("good.vcf.bgz");
    runCommand("cp " + good + " " + bgz + " && cp " + good + ".tbi " + bgz + ".tbi");
    for (const Reader& r : siteReaders(out)) {
        // One ContaminationAssessment run reads both of its files.
        if (r.what == "ContaminationAssessment --genotype_vcf")
            continue;
        std::vector<std::string> args = r.args;
        for (std::string& a : args)
            a = a == "VCF" || a == "GOOD" ? bgz : a;
        const ChildResult run = runDriver(args);
        // The genotypes file has no genotype: ContaminationAssessment ends
        // with status 2 after reading both.
        EXPECT_EQ(run.status, r.what.compare(0, 7, "Contami") == 0 ? 2 : 0) << r.what << "\n" << run.err;
        EXPECT_EQ(run.err.find("Unrecognized format"), std::string::npos) << r.what << "\n" << run.err;
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
    }
}

}  // namespace
