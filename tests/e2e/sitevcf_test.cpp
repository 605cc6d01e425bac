// The site VCFs of the germline callers (--given, -d), QualCal's and the
// Realigner's known sites (-k) and the metrics' VCFs (CollectVCMetrics -v and
// -d, SequenceArtifactMetricsAlgo --dbsnp) are read as VCF, as the somatic
// callers' are: a record that is none (POS 1e2 read as 1, +100, seven
// columns, an empty ALT, QUAL abc, a control byte in INFO) ends the run
// with status 255 naming the file and the line (an ALT equal to REF is an
// allele each reader passes over, as the somatic ones do). Every
// site reader, somatic ones included, takes the contig insertions the
// insertion callers write ("T<ctg0>", and "<ctg1>T").

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/peers.h"
#include "e2e/e2eutil.h"

namespace {

std::string slice(const std::string& name)
{
    return sourcePath("tests/algo/onco/data/" + name);
}

// A bgzipped, indexed VCF over the slice's w01 (C at 701, T at 900 and
// 1000): `records`, then a sound SNP at 1400.
std::string siteVcf(const ScratchDir& dir, const std::string& name, const std::string& records)
{
    const std::string path = dir.path(name);
    writeWhole(path, "##fileformat=VCFv4.2\n##contig=<ID=w01,length=1500>\n##contig=<ID=w02,length=1500>\n"
                     "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"x\">\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                         records + "w01\t1400\t.\tC\tT\t.\tPASS\t.\n");
    runCommand("bgzip -f " + quote(path) + " && tabix -f -p vcf " + quote(path + ".gz"));
    return path + ".gz";
}

TEST(GermlineSiteVcfs, MalformedRecordsAreRefusedInEveryReader)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const struct {
        const char* record;
        const char* reason;
    } kinds[] = {
        {"w01\t1e2\t.\tC\tT\t.\tPASS\t.\n", "POS is not a whole number"},
        {"w01\t+100\t.\tC\tT\t.\tPASS\t.\n", "POS is not a whole number"},
        {"w01\t701\t.\tC\tT\t.\tPASS\n", "fewer than the 8 columns of a record"},
        {"w01\t701\t.\tC\t\t.\tPASS\t.\n", "ALT is not alleles of bases, <ID> or breakends"},
        {"w01\t701\t.\tC\tT\tabc\tPASS\t.\n", "QUAL is not a number"},
        {"w01\t701\t.\tC\tT\t.\tPASS\tDB\x01\n", "a control byte in INFO"},
    };
    const std::string reads = "-r " + quote(slice("ref.fa")) + " -i " + quote(slice("normal.bam"));
    const std::string out = dir.path("out");
    // Every kind in the Genotyper's given alleles; one kind in each other
    // reader.
    const struct {
        std::string what;
        std::string algo;  // VCF stands for the file tried
        size_t kind;
    } readers[] = {
        {"Zozivezazo --given", "--algo Zozivezazo --given VCF " + out + ".vcf.gz", 0},
        {"Zozivezazo -d", "--algo Zozivezazo -d VCF " + out + ".vcf.gz", 1},
        {"Germlux --given", "--algo Germlux --given VCF " + out + ".vcf.gz", 2},
        {"QualCal -k", "--algo QualCal -k VCF " + out + ".txt", 3},
        {"CollectVCMetrics -v", "--algo CollectVCMetrics -d " + slice("dbsnp.vcf.gz") + " -v VCF " + out, 4},
        {"CollectVCMetrics -d", "--algo CollectVCMetrics -v " + slice("dbsnp.vcf.gz") + " -d VCF " + out, 5},
        {"SequenceArtifactMetricsAlgo --dbsnp", "--algo SequenceArtifactMetricsAlgo --dbsnp VCF " + out, 3},
        {"Realigner -k", "--algo Realigner -k VCF " + out + ".bam", 4},
    };
    std::vector<std::pair<std::string, size_t>> runs;
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k)
        runs.emplace_back("--algo Genotyper --given VCF " + out + ".vcf.gz", k);
    for (const auto& r : readers)
        runs.emplace_back(r.algo, r.kind);
    for (const auto& run : runs) {
        const std::string vcf = siteVcf(dir, "bad" + std::to_string(run.second) + ".vcf", kinds[run.second].record);
        std::string algo = run.first;
        algo.replace(algo.find("VCF"), 3, quote(vcf));
        SCOPED_TRACE(algo + ": " + kinds[run.second].reason);
        const DriverRun r = driver(reads + " " + algo);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Malformed vcf file " + vcf + ", line 6: " + kinds[run.second].reason), std::string::npos)
            << r.err;
    }
}

// The contig insertion the insertion callers write, a base then "<ctgN>"
// (or "<ctgN>" then a base, as VCF 4.2 allows), was refused as no allele:
// a Somalux insertion record given to TNsnv as its panel of normals ended
// the run. One run gives the file to every reader of the slice's pair but
// ContaminationAssessment, whose status says what it estimated.
TEST(GermlineSiteVcfs, ContigInsertionsAreTakenByEveryReader)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir("sitevcf");
    const std::string vcf = siteVcf(dir, "ins.vcf",
                                    "w01\t701\t.\tC\tT\t.\tPASS\t.\n"
                                    "w01\t900\t.\tT\tT<ctg0>\t.\tPASS\tSVTYPE=INS\n"
                                    "w01\t1000\t.\tT\t<ctg1>T\t.\tPASS\tSVTYPE=INS\n");
    const std::string o = dir.path("o");
    const std::string pair =
        "-t 2 -r " + quote(slice("ref.fa")) + " -i " + quote(slice("normal.bam")) + " -i " + quote(slice("tumor.bam"));
    const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL";
    const std::string v = quote(vcf);
    const DriverRun all =
        driver(pair + " --algo TNsnv" + samples + " -d " + v + " --cosmic " + v + " --pon " + v + " " + o + "1.vcf.gz" +
               " --algo RAzizazuvizu" + samples + " -d " + v + " --cosmic " + v + " --pon " + v + " " + o + "2.vcf.gz" +
               " --algo Somalux" + samples + " --given " + v + " " + o + "3.vcf.gz" + " --algo Genotyper --given " + v +
               " -d " + v + " " + o + "5.vcf.gz" + " --algo Zozivezazo --given " + v + " -d " + v + " " + o +
               "6.vcf.gz" + " --algo Germlux --given " + v + " " + o + "7.vcf.gz" + " --algo QualCal -k " + v + " " +
               o + "8.txt" + " --algo CollectVCMetrics -v " + v + " -d " + v + " " + o + "9" +
               " --algo SequenceArtifactMetricsAlgo --dbsnp " + v + " " + o + "10" + " --algo Realigner -k " + v + " " +
               o + "11.bam");
    EXPECT_EQ(all.status, 0) << all.err;
    // Without population frequencies or genotypes in the file it estimates
    // nothing, which its own status (1 to 3) says; a refused record is 255.
    const DriverRun contamination =
        driver(pair + " --algo ContaminationAssessment --pop_vcf " + v + " --genotype_vcf " + v + " " + o + "4.txt");
    EXPECT_NE(contamination.status, 255) << contamination.err;
    EXPECT_EQ(contamination.err.find("Malformed vcf file"), std::string::npos) << contamination.err;
    const DriverRun solver =
        driver("-r " + quote(slice("ref.fa")) + " --algo SVSolver -v " + v + " " + o + "12.vcf.gz");
    EXPECT_EQ(solver.status, 0) << solver.err;
}

// VCF's missing value: END=. was read as END 0 (a record that overlaps
// nothing) and refused by every reader of whole records, QUAL NaN by the
// site readers (while inf passed). The slice's dbSNP with END=. and QUAL
// NaN on every record is read as the file itself is: one run of the pair
// per file, every output of the two runs alike but for the command lines.
TEST(GermlineSiteVcfs, MissingEndAndNanQualAreTakenByEveryReader)
{
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir("sitevcf");
    const std::string plain = slice("dbsnp.vcf.gz"), missing = dir.path("missing.vcf.gz");
    std::string text;
    size_t records = 0;
    for (std::string line : lines(runCommand("zcat " + quote(plain)))) {
        if (line[0] != '#') {
            size_t qual = 0;
            for (int tab = 0; tab < 5; ++tab)
                qual = line.find('\t', qual) + 1;
            line.replace(qual, line.find('\t', qual) - qual, "NaN");
            line += ";END=.";
            ++records;
        }
        text += line + "\n";
    }
    ASSERT_GT(records, 10u);
    writeWhole(dir.path("missing.vcf"), text);
    runCommand("bgzip " + quote(dir.path("missing.vcf")) + " && tabix -p vcf " + quote(missing));
    const std::string pair =
        "-t 2 -r " + quote(slice("ref.fa")) + " -i " + quote(slice("normal.bam")) + " -i " + quote(slice("tumor.bam"));
    const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL";
    const char* vcfs[] = {"tn.vcf.gz", "somalux.vcf.gz", "genotyper.vcf.gz", "zozivezazo.vcf.gz", "germlux.vcf.gz"};
    for (const char* tag : {"plain", "missing"}) {
        const std::string v = quote(std::string(tag) == "plain" ? plain : missing),
                          o = dir.path(tag + std::string("."));
        const DriverRun r =
            driver(pair + " --algo TNsnv" + samples + " -d " + v + " " + o + vcfs[0] + " --algo Somalux" + samples +
                   " --given " + v + " " + o + vcfs[1] + " --algo Genotyper -d " + v + " --given " + v + " " + o +
                   vcfs[2] + " --algo Zozivezazo --given " + v + " " + o + vcfs[3] + " --algo Germlux --given " + v +
                   " " + o + vcfs[4] + " --algo QualCal -k " + v + " " + o + "recal.txt" +
                   " --algo VariantEvaluator --eval " + v + " --dbsnp " + v + " " + o + "eval.txt");
        ASSERT_EQ(r.status, 0) << tag << "\n" << r.err;
        EXPECT_EQ(r.err.find("Malformed vcf file"), std::string::npos) << r.err;
    }
    for (const char* vcf : vcfs) {
        auto records = [&](const std::string& tag) {
            return runCommand("bcftools view -H " + quote(dir.path(tag + "." + vcf)));
        };
        EXPECT_EQ(records("missing"), records("plain")) << vcf;
        EXPECT_NE(records("plain"), "") << vcf;
    }
    for (const char* table : {"recal.txt", "eval.txt"})
        EXPECT_EQ(readWhole(dir.path(std::string("missing.") + table)),
                  readWhole(dir.path(std::string("plain.") + table)))
            << table;
}

}  // namespace
