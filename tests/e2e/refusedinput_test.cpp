#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/peers.h"
#include "e2e/e2eutil.h"

// Inputs and options that used to change what a run computed without a word
// (a typo read as 0, a table or a region list that applies to nothing, an
// index that points elsewhere) are refused instead. Every refusal is checked
// the same way: the run ends with its status and a message naming the option
// or the file, and the folder it ran in holds exactly the bytes it held
// before: inputs untouched, no output, part or temporary file left.

namespace {

const std::string kExamples = std::string(TV_SOURCE_DIR) + "/examples";

// Every file below `dir` (dot files and folders too) with its bytes; a
// folder maps to "/".
std::map<std::string, std::string> filesBelow(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().string().substr(dir.size());
        out[name] = e.is_directory() ? "/" : readWhole(e.path().string());
    }
    return out;
}

std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after)
{
    std::string text;
    for (const auto& b : before) {
        auto a = after.find(b.first);
        if (a == after.end())
            text += "removed " + b.first + "\n";
        else if (a->second != b.second)
            text += "changed " + b.first + "\n";
    }
    for (const auto& a : after)
        if (!before.count(a.first))
            text += "left behind " + a.first + "\n";
    return text;
}

struct Refusal {
    std::string words;  // the driver's words, run inside the folder
    int status;
    std::string message;  // a piece of standard error
};

// Runs each case inside `dir` and checks status, message and that the folder
// is as it was.
void expectRefused(const std::string& dir, const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.words);
        const std::map<std::string, std::string> before = filesBelow(dir);
        DriverRun r = driver(c.words, "cd " + quote(dir) + " &&");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(differences(before, filesBelow(dir)), "");
    }
}

// Each run succeeds: the forms next to the refused ones stay accepted.
void expectAccepted(const std::string& dir, const std::vector<std::string>& words)
{
    for (const std::string& w : words) {
        SCOPED_TRACE(w);
        DriverRun r = driver(w, "cd " + quote(dir) + " &&");
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// A folder with copies of the bundled example (ref.fa, sample.bam and their
// indexes) and a recalibration table of it, table.txt.
struct ExampleCopy {
    ScratchDir scratch{"refused"};
    std::string dir = scratch.dir();
    std::string run = "-r ref.fa -i sample.bam";

    ExampleCopy()
    {
        runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(dir));
    }

    std::string path(const std::string& name) const { return scratch.path(name); }

    // table.txt, counted over the example with no known sites.
    void makeTable() const
    {
        writeWhole(path("known.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                                      "##contig=<ID=chr2,length=20000>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        runCommand("cd " + quote(dir) + " && bgzip known.vcf && tabix -p vcf known.vcf.gz");
        DriverRun r = driver(run + " --algo QualCal -k known.vcf.gz table.txt", "cd " + quote(dir) + " &&");
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

}  // namespace

// Option values that were read as far as their digits went, or taken as
// "none" when negative, and words outside an option's vocabulary.
TEST(RefusedInput, OptionsThatWouldChangeResultsSilently)
{
    REQUIRE_PROGRAM("tabix");
    ExampleCopy x;
    x.makeTable();
    const std::string& run = x.run;
    const std::string realign = run + " --algo Realigner ";
    const std::string split = run + " --algo RNASplitReadsAtJunction ";
    const char* const rnaName = "RNASplitReadsAtJunction: ";
    std::vector<Refusal> cases = {
        {realign + "--chunk_size abc out.bam", 1, "Realigner: invalid chunk_size abc"},
        {realign + "--chunk_size -1 out.bam", 1, "Realigner: invalid chunk_size -1"},
        {realign + "--max_isize_for_matefix abc out.bam", 1, "Realigner: invalid max_isize_for_matefix abc"},
        {realign + "--max_isize_for_matefix -1 out.bam", 1, "Realigner: invalid max_isize_for_matefix -1"},
        {split + "--overhang_max_bases abc out.bam", 1, std::string(rnaName) + "invalid overhang_max_bases abc"},
        {split + "--overhang_max_bases -1 out.bam", 1, std::string(rnaName) + "invalid overhang_max_bases -1"},
        {split + "--overhang_max_bases 10x out.bam", 1, std::string(rnaName) + "invalid overhang_max_bases 10x"},
        {split + "--overhang_max_mismatches abc out.bam", 1,
         std::string(rnaName) + "invalid overhang_max_mismatches abc"},
        {split + "--reassign_mapq 255:60:1 out.bam", 1,
         std::string(rnaName) + "invalid reassign_mapq value, \"from:to\" expected"},
        {split + "--reassign_mapq 255:60x out.bam", 1,
         std::string(rnaName) + "invalid reassign_mapq value, \"from:to\" expected"},
        {split + "--reassign_mapq 255:-1 out.bam", 1, std::string(rnaName) + "invalid mapq values, [0,255] expected"},
        {run + " --algo Zozivezazo --prune_factor -1 out.vcf.gz", 1,
         "Zozivezazo: prune_factor must be between 0 and 1000"},
        {run + " --algo Germlux --prune_factor -1 out.vcf.gz", 1, "Germlux: prune_factor must be between 0 and 1000"},
        {run + " --algo Zozivezazo --phasing 2 out.vcf.gz", 1, "Zozivezazo: invalid phasing 2"},
        {run + " --algo Germlux --phasing 2 out.vcf.gz", 1, "Germlux: invalid phasing 2"},
        {run + " --algo Dedup --score_info score.txt --metrics m.txt --optical_dup_pix_dist -1 out.bam", 1,
         "Dedup: invalid optical_dup_pix_dist -1"},
        {run + " --algo GCBias --summary s.txt --accum_level SAMPLES gc.txt", 1, "GCBias: invalid accum_level SAMPLES"},
        {run + " --algo GCBias --summary s.txt --accum_level SAMPLE, gc.txt", 1, "GCBias: invalid accum_level SAMPLE,"},
        {run + " --algo WgsMetricsAlgo --sample_size 0 wgs.txt", 1, "WgsMetricsAlgo: invalid sample_size 0"},
        {run + " --algo WgsMetricsAlgo --sample_size -1 wgs.txt", 1, "WgsMetricsAlgo: invalid sample_size -1"},
        {run + " --algo AlignmentStat --adapter_seq ACGTACGTACGTACGTA,hello as.txt", 1,
         "AlignmentStat: invalid adapter_seq ACGTACGTACGTACGTA,hello"},
        {run + " --read_filter QualCalFilter,table=table.txt,levels=10/30/20 --algo ReadWriter out.bam", 1,
         "QualCalFilter: levels 10/30/20 not ascending at 20"},
        {run + " --read_filter QualCalFilter,table=table.txt,levels=10/10 --algo ReadWriter out.bam", 1,
         "QualCalFilter: levels 10/10 not ascending at 10"},
        {run + " --read_filter QualCalFilter,table=table.txt,prior=-1 --algo ReadWriter out.bam", 1,
         "QualCalFilter: Invalid prior -1"},
        {run + " --algo ReadWriter --cram_write_options version=2.1,compressor=rans out.cram", 1,
         "cram_write_options: Invalid compressor value rans with version 2.1: rANS needs version=3.0"},
        {run + " --algo ReadWriter --cram_write_options compressor=gzip+rans out.cram", 1,
         "cram_write_options: Invalid compressor value rans with version 2.1"},
        // An empty key is no key of the table; an empty name in a
        // compressor list lost a name the user meant.
        {run + " --algo ReadWriter --cram_write_options =3.0 out.cram", 1,
         "cram_write_options: Unknown option keys: \n"
         "an item of the list has an empty key (=3.0): give each option as key=value\n"},
        {realign + "--cram_write_options version=3.0,,compressor=rans out.cram", 1,
         "cram_write_options: Unknown option keys: \n"
         "an item of the list is empty (two commas in a row): give each option as key=value\n"},
        {run + " --algo ReadWriter --cram_write_options compressor=gzip++bzip2 out.cram", 1,
         "cram_write_options: Invalid compressor value \ncompressor=gzip++bzip2 holds an empty name: the "
         "compressors are gzip, bzip2, lzma and rans, joined by \"+\"\n"},
        {split + "--cram_write_options compressor=+gzip out.cram", 1,
         "cram_write_options: Invalid compressor value \ncompressor=+gzip holds an empty name"},
        {realign + "--cram_write_options compressor=gzip+ out.cram", 1,
         "cram_write_options: Invalid compressor value \ncompressor=gzip+ holds an empty name"},
        {split + "--cram_write_options compressor=zstd out.cram", 1,
         "cram_write_options: Invalid compressor value zstd\ncompressor=zstd: the compressors are gzip"},
        // Refused when the run began (status 255), not at set-up.
        {realign + "-", 1, "Realigner: Don't support using \"-\" as output file name"},
        {split + "-", 1, "RNASplitReadsAtJunction: Don't support using \"-\" as output file name"},
    };
    expectRefused(x.dir, cases);
    expectAccepted(x.dir, {
                              realign + "--chunk_size 0 --max_isize_for_matefix 0 out.bam",
                              split + "--reassign_mapq 255:60 --overhang_max_bases 0 out2.bam",
                              run + " --algo GCBias --summary s.txt --accum_level SAMPLE,READ_GROUP gc.txt",
                              run + " --algo WgsMetricsAlgo --sample_size 1 wgs.txt",
                              run + " --algo AlignmentStat --adapter_seq ACGTNACGTNACGTNACGTN as.txt",
                              run + " --read_filter QualCalFilter,table=table.txt,levels=10/20/30,prior=30"
                                    " --algo ReadWriter out3.bam",
                              run + " --algo ReadWriter --cram_write_options version=3.0,compressor=rans out.cram",
                              // Of two lists, the later one's value counts.
                              run + " --algo ReadWriter --cram_write_options version=2.1 --cram_write_options "
                                    "version=3.0,compressor=rans out2.cram",
                          });
}

// Recalibration tables whose counts no counting gives, of another layout,
// or made for other read groups.
TEST(RefusedInput, RecalibrationTablesThatCannotApply)
{
    REQUIRE_PROGRAM("tabix");
    ExampleCopy x;
    x.makeTable();
    const std::string q = x.run + " --algo ReadWriter out.bam";
    struct Damage {
        const char* name;
        const char* sed;  // applied to table.txt
    } damages[] = {
        {"negerrors.txt", "s/\\t265026\\t767.66$/\\t265026\\t-767.66/"},
        {"negobs.txt", "s/\\t1511\\t299.43$/\\t-1511\\t299.43/"},
        {"above.txt", "s/\\t1511\\t299.43$/\\t1511\\t1599.43/"},
        {"version.txt", "1s/V1/V2/"},
        {"covariate.txt", "0,/\\tCycle\\t/s/\\tCycle\\t/\\tCycles\\t/"},
        {"othergroups.txt", "s/^rg\\([12]\\)\\t/other\\1\\t/"},
    };
    for (const Damage& d : damages)
        runCommand("cd " + quote(x.dir) + " && sed '" + d.sed + "' table.txt > " + d.name + " && ! cmp -s table.txt " +
                   d.name);
    const std::string lineOf =
        runCommand("grep -n -m1 $'\\tCycles\\t' " + quote(x.path("covariate.txt")) + " | cut -d: -f1 | tr -d '\\n'");
    std::vector<Refusal> cases = {
        {"-q negerrors.txt " + q, 1, "Error: negative count at line 124 of table file negerrors.txt: rg1\tM\t"},
        {"-q negobs.txt " + q, 1, "Error: negative count at line 134 of table file negobs.txt: rg1\t7\tM\t"},
        {"-q above.txt " + q, 1, "Error: errors above observations at line 134 of table file above.txt: rg1\t7\tM\t"},
        {"-q version.txt " + q, 1,
         "Error: unknown table version at line 1 of table file version.txt: #:TARVESIM_QCAL_TABLE.V2:5"},
        {"-q covariate.txt " + q, 1,
         "Error: unknown covariate name at line " + lineOf + " of table file covariate.txt: "},
        {"-q othergroups.txt " + q, 1,
         "Warning: none of the QualCal tables is applicable to the input BAM files\n"
         "Error: QualCal table othergroups.txt applies to none of the input's read groups (input read groups rg1 "
         "(PL ILLUMINA), rg2 (PL ILLUMINA))"},
        // Through the read filter, alone or beside a table that serves the
        // input: each table must serve some read group.
        {x.run + " --read_filter QualCalFilter,table=othergroups.txt --algo ReadWriter out.bam", 1,
         "QualCal table othergroups.txt applies to none of the input's read groups"},
        {"-q table.txt " + x.run + " --read_filter QualCalFilter,table=othergroups.txt --algo ReadWriter out.bam", 1,
         "QualCal table othergroups.txt applies to none of the input's read groups"},
    };
    for (const char* table : {"negerrors.txt", "above.txt", "version.txt", "covariate.txt"})
        cases.push_back({x.run + " --read_filter QualCalFilter,table=" + table + " --algo ReadWriter out.bam", 1,
                         std::string("of table file ") + table});
    expectRefused(x.dir, cases);
    expectAccepted(x.dir, {"-q table.txt " + q});
}

// A .fai whose offset of a contig points elsewhere in the FASTA: one line
// further on, or at another contig's bases of the same line layout (which
// read wrong bases to the end without a word). Opening the reference finds
// it, also for a run that never fetches the contig's first base.
TEST(RefusedInput, IndexOffsetsThatMissTheContigsFirstBase)
{
    ExampleCopy x;
    const std::string fai = readWhole(x.path("ref.fa.fai"));
    ASSERT_EQ(fai, "chr1\t30000\t6\t60\t61\nchr2\t20000\t30512\t60\t61\n");
    const struct {
        const char* offset;
        const char* shown;  // the first base's byte in the message
    } shifts[] = {{"30513", "30513"}, {"30573", "30573"}, {"30511", "30511"}, {"6", "6"}};
    for (const auto& s : shifts) {
        SCOPED_TRACE(s.offset);
        writeWhole(x.path("ref.fa.fai"),
                   std::string("chr1\t30000\t6\t60\t61\nchr2\t20000\t") + s.offset + "\t60\t61\n");
        // Found when the reference is opened, wherever the run would fetch.
        expectRefused(x.dir, {{x.run + " --algo WgsMetricsAlgo wgs.txt", 1,
                               "Error: Invalid input file ref.fa.fai\ncontig chr2: the file does not match its index: "
                               "the contig's first base at byte " +
                                   std::string(s.shown) + " does not follow its header line"},
                              {x.run + " --interval chr2:15001-16000 --algo WgsMetricsAlgo wgs.txt", 1,
                               "Error: Invalid input file ref.fa.fai\ncontig chr2: the file does not match its index: "
                               "the contig's first base at byte " +
                                   std::string(s.shown) + " does not follow its header line"}});
    }
    writeWhole(x.path("ref.fa.fai"), fai);
    expectAccepted(x.dir, {x.run + " --algo WgsMetricsAlgo wgs.txt"});
}

// Region files that select nothing where the run would then do nothing, and
// gene lists whose numbers or contigs cannot be placed, are refused naming
// the file (and the line).
TEST(RefusedInput, RegionFilesThatSelectNothingOrCannotBePlaced)
{
    ExampleCopy x;
    const std::string header = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:30000\n@SQ\tSN:chr2\tLN:20000\n";
    writeWhole(x.path("empty.interval_list"), "");
    writeWhole(x.path("header.interval_list"), header);
    writeWhole(x.path("targets.interval_list"), header + "chr1\t100\t2000\t+\tt1\n");
    const std::string gene = "0\tt1\tchr1\t+\t100\t1000\t150\t900\t2\t100,500,\t200,600,\t0\tG1\tcmpl\tcmpl\t0,0,\n";
    const struct {
        const char* name;
        const char* from;
        const char* to;
        const char* problem;
    } lists[] = {
        {"garbled.txt", "\t1000\t", "\t1000x\t", "Invalid txEnd \"1000x\" at line 2"},
        {"exons.txt", "100,500,", "100,5o0,", "Invalid exonStarts \"100,5o0,\" at line 2"},
        {"contig.txt", "chr1", "chrZ", "Contig chrZ is not in the reference at line 2"},
        {"reversed.txt", "\t100\t1000\t", "\t2000\t1000\t", "txStart above txEnd at line 2"},
        {"exonreversed.txt", "200,600,", "200,400,", "Exon start above its end at line 2"},
        // Of another reference build: taken without a word.
        {"pastend.txt", "\t1000\t150\t", "\t30001\t150\t",
         "txEnd 30001 lies past the end of chr1 (30000 bases) at line 2"},
        {"exonpastend.txt", "200,600,", "200,30001,",
         "Exon end 30001 lies past the end of chr1 (30000 bases) at line 2"},
    };
    std::vector<Refusal> cases = {
        {x.run + " --algo Realigner --interval_list empty.interval_list out.bam", 1,
         "Realigner: interval list empty.interval_list holds no interval"},
        {x.run + " --algo Realigner --interval_list header.interval_list out.bam", 1,
         "Realigner: interval list header.interval_list holds no interval"},
        {x.run + " --algo HsMetricAlgo --targets_list header.interval_list --baits_list targets.interval_list hs.txt",
         1, "HsMetricAlgo: interval list file header.interval_list holds no interval"},
        {x.run + " --algo HsMetricAlgo --targets_list header.interval_list hs.txt", 1,
         "HsMetricAlgo: interval list file header.interval_list holds no interval"},
    };
    for (const auto& l : lists) {
        std::string text = gene;
        text.replace(text.find(l.from), strlen(l.from), l.to);
        writeWhole(x.path(l.name), "# a comment line counts\n" + text);
        cases.push_back({x.run + " --algo CoverageMetrics --gene_list " + l.name + " cov", 1,
                         std::string(l.problem) + " (\"" + text.substr(0, text.size() - 1) + "\") in RefSeq file " +
                             l.name + "\nCoverageMetrics: failed to load " + l.name});
    }
    writeWhole(x.path("genes.txt"), gene);
    expectRefused(x.dir, cases);
    expectAccepted(x.dir, {x.run + " --algo Realigner --interval_list targets.interval_list out.bam",
                           x.run + " --algo HsMetricAlgo --targets_list targets.interval_list hs.txt",
                           x.run + " --algo CoverageMetrics --gene_list genes.txt cov"});
    // A list of its header alone gives no gene: the run goes on, and says so.
    writeWhole(x.path("noGenes.txt"), "#bin\tname\tchrom\n");
    const DriverRun noGenes =
        driver(x.run + " --algo CoverageMetrics --gene_list noGenes.txt cov", "cd " + quote(x.dir) + " &&");
    EXPECT_EQ(noGenes.status, 0) << noGenes.err;
    EXPECT_NE(noGenes.err.find("Warning: CoverageMetrics: RefSeq file noGenes.txt gives no gene: it holds no coding "
                               "transcript"),
              std::string::npos)
        << noGenes.err;
}

// Known sites and given alleles the run can never reach (a contig the
// reference lacks, a position past its contig's end) are counted and named
// in one warning line; the run goes on.
TEST(RefusedInput, SitesOutsideTheReferenceAreCountedInOneWarning)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("tabix");
    ExampleCopy x;
    const std::string base = runCommand("samtools faidx " + quote(x.path("ref.fa")) + " chr1:100-100 | tail -1");
    ASSERT_EQ(base.size(), 2u) << base;
    const std::string ref(1, base[0]);
    const std::string siteOnChr1 = "chr1\t100\t.\t" + ref + "\t" + (ref == "A" ? "C" : "A") + "\t.\t.\t.\n";
    writeWhole(x.path("sites.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                                    "##contig=<ID=chr2,length=20000>\n##contig=<ID=chr3,length=5000>\n"
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                        siteOnChr1 +
                                        "chr2\t20001\t.\tA\tC\t.\t.\t.\nchr2\t25000\t.\tA\tC\t.\t.\t.\n"
                                        "chr3\t10\t.\tA\tC\t.\t.\t.\nchr3\t20\t.\tA\tC\t.\t.\t.\n"
                                        "chr3\t30\t.\tA\tC\t.\t.\t.\n");
    runCommand("cd " + quote(x.dir) + " && bgzip sites.vcf && tabix -p vcf sites.vcf.gz");
    const struct {
        std::string words;
        const char* owner;
    } runs[] = {
        {"--algo QualCal -k sites.vcf.gz table.txt", "QualCal"},
        {"--algo Realigner -k sites.vcf.gz out.bam", "Realigner"},
        {"--interval chr1:1-2000 --algo Zozivezazo --given sites.vcf.gz out.vcf.gz", "Zozivezazo"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.words);
        DriverRun d = driver(x.run + " " + r.words, "cd " + quote(x.dir) + " &&");
        EXPECT_EQ(d.status, 0) << d.err;
        const std::string warning = std::string("Warning: ") + r.owner +
                                    ": sites.vcf.gz has 3 records on contigs the reference lacks and 2 past their "
                                    "contig's end; they are not used\n";
        EXPECT_NE(d.err.find(warning), std::string::npos) << d.err;
        // One line, once.
        EXPECT_EQ(d.err.find(warning), d.err.rfind(warning)) << d.err;
    }
}

// A score-info file says which inputs and which part of the genome it was
// written from; Dedup refuses one of other inputs, or files that leave part
// of the genome out, where it used to find fewer far mates and mark fewer
// reads. Files without those lines (of an older LocusCollector) are taken
// as they are, and the file stays a VCF its peers read. The lines are read
// as written: a count with a sign, a second records line, or a regions
// line its records contradict (a read of chrA in a file claiming chrC and
// chrD) are refused; the file of a --shard NO_COOR run (refused as a
// malformed regions line) names that shard and joins the others.
TEST(RefusedInput, ScoreFilesOfOtherInputsOrSomeShardsOnly)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    E2EFixture& f = E2EFixture::get();
    ScratchDir scratch("refused");
    const std::string dir = scratch.dir();
    runCommand("cp " + quote(f.one) + "* " + quote(f.a) + "* " + quote(dir));
    const std::string in = "cd " + quote(dir) + " &&";
    for (const char* run : {"-i one.bam --algo LocusCollector whole.txt.gz",
                            "-i one.bam --shard chrA,chrB --algo LocusCollector part1.txt.gz",
                            "-i one.bam --shard chrC:1-8000,chrD --algo LocusCollector part2.txt.gz",
                            "-i one.bam --shard NO_COOR --algo LocusCollector part3.txt.gz",
                            "-i one.bam --algo Dedup --score_info whole.txt.gz whole.bam"}) {
        DriverRun r = driver(run, in);
        ASSERT_EQ(r.status, 0) << run << "\n" << r.err;
    }
    const std::string header = runCommand("bgzip -dc " + quote(dir + "/part1.txt.gz") + " | grep '^##tarvesim'");
    const std::string records = runCommand("bcftools view -H " + quote(dir + "/part1.txt.gz") + " | wc -l");
    EXPECT_NE(records, "0\n");
    EXPECT_EQ(header, "##tarvesim_score_inputs=reads=5095;read_groups=rg1|rg2\n"
                      "##tarvesim_score_regions=chrA:1-20000,chrB:1-15000\n"
                      "##tarvesim_score_records=" +
                          records);
    // bcftools reads the file with its two lines, records and all.
    EXPECT_EQ(runCommand("bcftools view -H " + quote(dir + "/whole.txt.gz") + " | wc -l"),
              runCommand("bgzip -dc " + quote(dir + "/whole.txt.gz") + " | grep -vc '^#'"));
    EXPECT_EQ(runCommand("bgzip -dc " + quote(dir + "/part3.txt.gz") + " | grep '^##tarvesim_score_r'"),
              "##tarvesim_score_regions=NO_COOR\n##tarvesim_score_records=0\n");
    // Its meta lines changed: a signed count, the records line twice, the
    // spans of another shard.
    runCommand(in + " for e in 's/^\\(##tarvesim_score_records=\\)/\\1+/' '/^##tarvesim_score_records=/p' "
                    "'s/^##tarvesim_score_regions=.*/##tarvesim_score_regions=chrC:1-8000,chrD:1-6000/'; do "
                    "n=$((n+1)); bgzip -dc part1.txt.gz | sed \"$e\" | bgzip > meta$n.txt.gz && tabix -p vcf "
                    "meta$n.txt.gz; done");
    // The same file as an older LocusCollector wrote it, and the file with
    // its header alone or a line less.
    runCommand(in + " bgzip -dc whole.txt.gz | grep -v '^##tarvesim' | bgzip > older.txt.gz && tabix -p vcf "
                    "older.txt.gz && bgzip -dc whole.txt.gz | grep '^#' | bgzip > header.txt.gz && tabix -p vcf "
                    "header.txt.gz && bgzip -dc whole.txt.gz | sed '$d' | bgzip > short.txt.gz && tabix -p vcf "
                    "short.txt.gz");
    const std::string wrote =
        runCommand("bgzip -dc " + quote(dir + "/whole.txt.gz") + " | sed -n 's/^##tarvesim_score_records=//p'");
    const std::string held = runCommand("bcftools view -H " + quote(dir + "/whole.txt.gz") + " | wc -l");
    ASSERT_EQ(wrote, held);
    const std::string count = wrote.substr(0, wrote.size() - 1);
    expectRefused(dir, {
                           {"-i a.bam --algo Dedup --score_info whole.txt.gz out.bam", 1,
                            "Dedup: score_info file whole.txt.gz was written from other inputs (5095 reads, read "
                            "groups rg1|rg2) than this run's (1833 reads, read groups rg1|rg2)"},
                           {"-i one.bam --algo Dedup --score_info part1.txt.gz out.bam", 1,
                            "Dedup: the score_info files cover only part of the inputs (part1.txt.gz from "
                            "LocusCollector --shard runs): chrC:1-8000 is in none of them; give the files of every "
                            "shard"},
                           {"-i one.bam --algo Dedup --score_info part2.txt.gz --metrics m.txt out.bam", 1,
                            "chrA:1-20000 is in none of them"},
                           // A shard's reads have far mates in other shards,
                           // whose files hold their lines.
                           {"-i one.bam --shard chrA,chrB --algo Dedup --score_info part1.txt.gz out.bam", 1,
                            "chrC:1-8000 is in none of them; give the files of every shard: a --shard run needs them "
                            "all too, as a read's far mate may lie in any shard"},
                           {"-i one.bam --algo Dedup --score_info header.txt.gz out.bam", 1,
                            "Dedup: score_info file header.txt.gz holds 0 records where LocusCollector wrote " + count +
                                ": the file lost records or was changed; run LocusCollector again"},
                           {"-i one.bam --algo Dedup --score_info short.txt.gz out.bam", 1,
                            "Dedup: score_info file short.txt.gz holds " + std::to_string(std::stol(count) - 1) +
                                " records where LocusCollector wrote " + count},
                           {"-i one.bam --algo Dedup --score_info meta1.txt.gz --score_info part2.txt.gz out.bam", 1,
                            "Dedup: score_info file meta1.txt.gz has a malformed ##tarvesim_score_records line: +"},
                           {"-i one.bam --algo Dedup --score_info meta2.txt.gz --score_info part2.txt.gz out.bam", 1,
                            "Dedup: score_info file meta2.txt.gz has more than one ##tarvesim_score_records line"},
                           {"-i one.bam --algo Dedup --score_info meta3.txt.gz --score_info part1.txt.gz out.bam", 1,
                            "Dedup: score_info file meta3.txt.gz line 10 describes a read on chrA ending at "},
                       });
    // Every shard's file together, or the older file, mark what the whole
    // run's file marks.
    const std::string marked = view(dir + "/whole.bam");
    for (const char* scores : {"--score_info part1.txt.gz --score_info part2.txt.gz --score_info part3.txt.gz",
                               "--score_info older.txt.gz", "--score_info part2.txt.gz --score_info older.txt.gz"}) {
        SCOPED_TRACE(scores);
        DriverRun r = driver(std::string("-i one.bam --algo Dedup ") + scores + " out.bam", in);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(view(dir + "/out.bam"), marked);
        runCommand("rm " + quote(dir + "/out.bam") + "*");
    }
}
