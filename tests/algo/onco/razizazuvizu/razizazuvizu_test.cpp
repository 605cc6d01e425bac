// RAzizazuvizu's frame: its options (values, order, refusals), sample
// matching, the VCF header it writes, its priors, and sharded runs joined by
// --merge, on the committed tumor/normal slice (make_tn_slice.py) and the
// benchmark kit's small set.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/vcalgo/allelecountpriors.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "algo/onco/oncokit.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/scratchfiles.h"
#include "readdata/window/readcache.h"

namespace {

// The slice's reference and both BAMs, the normal first, then the algorithm.
std::vector<std::string> pairArgs(const std::vector<std::string>& algoArgs)
{
    // The reference and the BAMs go before --algo, as the driver's own arguments. With this input
    // order the normal comes first and the tumor second.
    std::vector<std::string> args = {"-r", slice("ref.fa"),    "-i",     slice("normal.bam"),
                                     "-i", slice("tumor.bam"), "--algo", "RAzizazuvizu"};
    // The caller's words land after the algorithm's name, so they are read as its options and must
    // end with the output path. An option of the driver itself has to be inserted at the front of
    // the result, as DebugLocusTraces does with --interval.
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    return args;
}

// The algorithm built in-process over the slice, for what its fields hold.
struct Built {
    // Members are destroyed in reverse order of declaration: the algorithm goes first, then the
    // settings, the cache, the BAMs and the reference. The later members are built from raw
    // pointers to the earlier ones, so moving a declaration could leave one of them pointing at a
    // freed object.
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<BAMHandle> tumor, normal;
    std::unique_ptr<ReadCache> cache;
    // Holds raw pointers to the reference and the cache and owns neither. The algorithm is given
    // its address, so it lives beside the algorithm as a member and not as a local of the
    // constructor.
    AlgoSettings settings;
    std::unique_ptr<RAzizazuvizu> algo;

    // Builds the algorithm the way a command line would: open the inputs, fill the settings, then
    // pass the words as argc and argv. `options` goes between the sample names and the output
    // file.
    explicit Built(const std::vector<std::string>& options)
    {
        ref.reset(new FAHandle(slice("ref.fa").c_str()));
        FAHandle* none = nullptr;
        normal.reset(openAlignmentFile(slice("normal.bam"), none, true));
        tumor.reset(openAlignmentFile(slice("tumor.bam"), none, true));
        // The normal is handed over first, and the defaults test relies on it: it expects
        // normalSampleIndex 0 and tumorSampleIndex 1.
        cache.reset(new ReadCache(std::vector<BAMHandle*>{normal.get(), tumor.get()}));
        settings.ref = ref.get();
        settings.reads = cache.get();
        // The first word is the algorithm's name, in the place a program's name has in argv. The
        // real options start at index 1.
        std::vector<std::string> words = {"RAzizazuvizu", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("out.vcf.gz");
        std::vector<char*> argv;
        // The loop variable is a reference because argv points into the strings' own buffers; a
        // copy would leave dangling pointers. For the same reason `words` must be complete before
        // this loop and stay unchanged after it.
        for (std::string& w : words)
            argv.push_back(&w[0]);
        // Ends argv with a null pointer, as main's argv ends. It is not counted: argc below is
        // words.size(), not argv.size().
        argv.push_back(nullptr);
        algo.reset(new RAzizazuvizu(&settings, static_cast<int>(words.size()), argv.data()));
    }
};

// Reads the parsed fields directly from algorithms built in-process, in three steps: the defaults,
// the forms a k-mer list may take, and one long option list whose values differ from the defaults
// or reach several fields.
TEST(RAzizazuvizuOptions, ValuesTheOptionsSet)
{
    {
        Built b({});
        const RAzizazuvizu::Param& p = b.algo->param;
        EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
        EXPECT_EQ(p.min_base_qual, 10);
        EXPECT_EQ(p.max_normal_alt_cnt, 1);
        EXPECT_EQ(p.pcr_indel_model, 1);
        EXPECT_EQ(p.resample_depth, 10000);
        EXPECT_EQ(p.fg_extend_softclip_thresh, -10);
        // This is 6.3 rounded to float and widened to double. The comparison is exact, so the
        // literal 6.3 would not match. The cast widens the field without changing its value.
        EXPECT_EQ(static_cast<double>(p.min_tumor_lod), 6.300000190734863);
        // This and the next value are 2.2 and 0.001 after rounding to float, so they too must be
        // spelled with the float's digits.
        EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
        EXPECT_EQ(p.powerErrorRate, 0.0010000000474974513);
        EXPECT_EQ(static_cast<double>(p.min_tumor_allele_frac), 9.999999747378752e-06);
        EXPECT_TRUE(p.filter_str_contraction);
        // The indexes follow the order of the BAMs in the cache, not the order of the sample
        // options: --tumor_sample is given first, yet the tumor is 1.
        EXPECT_EQ(b.algo->tumorSampleIndex, 1);
        EXPECT_EQ(b.algo->normalSampleIndex, 0);
        EXPECT_EQ(b.algo->trimmer.padForSnps, 50);
        EXPECT_FALSE(b.algo->trimmer.markIndelBases);
        EXPECT_EQ(b.algo->strandPower.threshold.size(), 1024u);
        EXPECT_EQ(b.algo->emitMode, EMIT_VARIANT);
        EXPECT_TRUE(b.algo->infoKeys.empty());
    }
    // A plain list replaces the default 10,25, and a leading + adds to it, so +40 gives 10, 25,
    // 40. Numbers follow the C prefixes: 0x10 is hexadecimal 16, and 010 is octal 8, not 10.
    const struct {
        std::vector<std::string> options;
        std::vector<int32_t> kmers;
    } kmerCases[] = {
        {{"--kmer_sizes", "15,35"}, {15, 35}},
        {{"--kmer_sizes", "+40"}, {10, 25, 40}},
        {{"--kmer_sizes", "0x10"}, {16}},
        {{"--kmer_sizes", "010"}, {8}},
    };
    // Every row builds its own algorithm, so a list set by one case cannot carry into the next.
    // The failure label is options[1], the list itself, so a row must keep the name first and the
    // value second.
    for (const auto& c : kmerCases)
        EXPECT_EQ(Built(c.options).algo->param.kmer_sizes, c.kmers) << c.options[1];

    // 255 is the largest base quality taken here; the next test has 256 refused. --cosmic is given
    // twice on purpose, to show which of the two paths stays.
    Built b({"--min_map_qual",
             "30",
             "--min_base_qual",
             "255",
             "--pcr_indel_model",
             "aggressive",
             "--cosmic",
             "a.vcf",
             "--cosmic",
             "b.vcf",
             "--assemble_mode",
             "9",
             "--min_tumor_lod",
             "7.1",
             "--filter_strand_bias",
             "1",
             "--no_mapq_cap",
             "2",
             "--fg_extend_softclip",
             "2",
             "--output_original_names"});
    const RAzizazuvizu::Param& p = b.algo->param;
    EXPECT_EQ(p.min_map_qual, 30);
    // One option sets three thresholds: --min_map_qual 30 also reaches the active-region and
    // region fields, although no option here names them.
    EXPECT_EQ(p.active_min_map_qual, 30);
    EXPECT_EQ(p.region_min_map_qual, 30);
    EXPECT_EQ(p.min_base_qual, 255);
    // --min_base_qual likewise sets the assembler's threshold along with the general one.
    EXPECT_EQ(p.asm_min_base_qual, 255);
    // The model is kept as a number: aggressive is 2, where the default checked above is 1.
    EXPECT_EQ(p.pcr_indel_model, 2);
    // A repeated --cosmic replaces the earlier path instead of adding to it, so a.vcf is gone.
    EXPECT_EQ(b.algo->cosmicPaths, std::vector<std::string>{"b.vcf"});
    // This flag is false in the default build above and true with this option list. The list uses
    // assemble mode 9; the next test has modes 5 and 13 refused.
    EXPECT_TRUE(b.algo->trimmer.markIndelBases);
    // The expected side goes through float too. 7.1 has no exact binary form, so the double 7.1
    // would differ from the stored value.
    EXPECT_EQ(static_cast<double>(p.min_tumor_lod), static_cast<double>(7.1f));
    EXPECT_TRUE(p.filter_strand_bias);
    // A 2 is accepted for this switch and for fg_extend_softclip, and both then read as false.
    // filter_strand_bias is stricter: the next test expects a 2 there to end the run.
    EXPECT_FALSE(p.no_mapq_cap);
    EXPECT_FALSE(p.fg_extend_softclip);
}

// Drives whole runs that must fail, and checks three things in most of them: exit status 1, the
// message on stderr, and no output file. The groups cover option values, a dbSNP file that does
// not fit the reference, sample names and --merge; the usage text comes last.
TEST(RAzizazuvizuOptions, BadUseEndsBeforeAnyOutput)
{
    ScratchDir dir;
    const std::string out = dir.path("out.vcf.gz");
    const std::vector<std::string> pair = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    struct Case {
        std::vector<std::string> args;  // after the samples
        // Looked for anywhere in stderr, so a row may give just the start of a message. Rows that
        // end in a newline also pin where the line stops.
        const char* message;
    } cases[] = {
        {{"--min_base_qual", "256", out}, "RAzizazuvizu: invalid min_base_qual 256"},
        {{"--min_base_qual", "-1", out}, "RAzizazuvizu: invalid min_base_qual -1"},
        {{"--kmer_sizes", "15x", out}, "RAzizazuvizu: kmer size list 15x"},
        {{"--kmer_sizes", "10,,25", out}, "RAzizazuvizu: kmer size list 10,,25"},
        {{"--kmer_sizes", "+15,", out}, "RAzizazuvizu: kmer size list 15,"},
        {{"--kmer_sizes", "-1", out}, "RAzizazuvizu: kmer size list -1"},
        {{"--kmer_sizes", "10,-1", out}, "RAzizazuvizu: kmer size list 10,-1"},
        {{"--tumor_contamination_frac", "1.2", out},
         "RAzizazuvizu: tumor_contamination_frac val 1.2 is out of range [0.000000, 1.000000]"},
        {{"--tumor_contamination_frac", "nan", out}, "RAzizazuvizu: invalid tumor_contamination_frac nan"},
        {{"--min_strand_bias_power", "-0.5", out}, "RAzizazuvizu: min_strand_bias_power val -0.5 is out of range"},
        {{"--min_pir_mad", "-1", out}, "RAzizazuvizu: min_pir_mad val -1 is not a double >= 0.000000"},
        // The switches are 0 or 1, as the usage says; positions and counts
        // are not negative.
        {{"--filter_strand_bias", "2", out}, "RAzizazuvizu: invalid filter_strand_bias 2"},
        {{"--filter_clustered_read_position", "2", out}, "RAzizazuvizu: invalid filter_clustered_read_position 2"},
        {{"--min_pir_median", "-1", out}, "RAzizazuvizu: min_pir_median val -1 is not a double >= 0.000000"},
        {{"--max_normal_alt_cnt", "-1", out}, "RAzizazuvizu: invalid max_normal_alt_cnt -1"},
        // Applied by name: kmer_sizes before min_base_qual, whatever the order given.
        {{"--min_base_qual", "300", "--kmer_sizes", "7y", out}, "RAzizazuvizu: kmer size list 7y"},
        {{"--pcr_indel_model", "mild", out}, "RAzizazuvizu: invalid PCR indel model mild"},
        {{"--min_tumor_lod", "6,3", out}, "RAzizazuvizu: invalid min_tumor_lod 6,3"},
        {{"--phmm_chunk_size", "12k", out}, "RAzizazuvizu: invalid phmm_chunk_size 12k"},
        {{"--assemble_mode", "5", out}, "RAzizazuvizu: invalid assemble_mode 5"},
        {{"--assemble_mode", "13", out}, "RAzizazuvizu: invalid assemble_mode 13"},
        {{"--fg_min_base_qual", "256", out}, "RAzizazuvizu: invalid fg_min_base_qual 256"},
        {{"--bogus", out}, "RAzizazuvizu: unknown option \n"},
        {{}, "RAzizazuvizu: missing output file"},
        {{out, "extra.vcf"}, "RAzizazuvizu: extra argument after output"},
        {{"-d", dir.path("missing.vcf.gz"), out}, "Failed to open vcf file"},
        {{"-d", "", out},
         "\nError: Failed to open vcf file \nNo such file or directory\n--dbsnp is empty: give a value\n"},
    };
    for (const Case& c : cases) {
        // Starts from a copy of valid sample options, so the words of the case are the one thing
        // wrong. Cases that need an output path bring it themselves, which lets one row leave it
        // out.
        std::vector<std::string> args = pair;
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = runDriver(pairArgs(args));
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // All the cases share one output path, and nothing removes it between them. A file left by
        // one case would therefore fail the later ones as well, and the first failure names the
        // culprit.
        EXPECT_FALSE(fileExists(out)) << c.message;
    }
    // A dbSNP file made against another reference: w01 of another length.
    const std::string other = dir.path("other.vcf");
    writeWhole(other, "##fileformat=VCFv4.2\n##contig=<ID=w01,length=99>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nw01\t5\trs1\tA\tC\t.\t.\t.\n");
    // bgzip replaces other.vcf with other.vcf.gz, and tabix writes the index beside it. The file
    // can then be opened and queried, which leaves the contig length as the reason for the
    // refusal.
    runCommand("bgzip -f " + other + " && tabix -p vcf " + other + ".gz");
    ChildResult r =
        runDriver(pairArgs({"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "-d", other + ".gz", out}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("RAzizazuvizu: Contigs in vcf " + other + ".gz are not compatible with reference"),
              std::string::npos)
        << r.err;

    // Samples: every message exits 1 and makes nothing.
    struct SampleCase {
        // Names of slice files, passed as -i arguments in this order. The output path is not part
        // of a row: the loop adds it after the options.
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        const char* message;
    } samples[] = {
        // The Part's line whole, then what is wrong in the options' words
        // and the read groups' samples.
        {{"normal.bam", "tumor.bam"},
         {"--tumor_sample", "TUMOR"},
         "RAzizazuvizu: the input bam file has SM tags that are not being used\nRAzizazuvizu: the sample \"NORMAL\" is "
         "named by neither --tumor_sample \"TUMOR\" nor --normal_sample, which is not given (the read groups' "
         "samples: \"NORMAL\", \"TUMOR\")\n"},
        {{"tumor.bam"},
         {"--tumor_sample", "T"},
         "RAzizazuvizu: tumor sample SM tag \"T\" is not present in the bam file\nRAzizazuvizu: --tumor_sample \"T\" "
         "names no sample (the read groups' samples: \"TUMOR\")\n"},
        {{"tumor.bam"},
         {},
         "RAzizazuvizu: tumor sample SM tag \"\" is not present in the bam file\nRAzizazuvizu: --tumor_sample is "
         "missing (the read groups' samples: \"TUMOR\")\n"},
        {{"tumor.bam"},
         {"--tumor_sample", "TUMOR", "--normal_sample", "N"},
         "RAzizazuvizu: normal sample SM tag \"N\" is not present in the bam file\nRAzizazuvizu: --normal_sample \"N\" "
         "names no sample"},
        {{"normal.bam", "tumor.bam"},
         {"--tumor_sample", "TUMOR", "--normal_sample", "TUMOR"},
         "RAzizazuvizu: normal sample SM tag \"TUMOR\" is not present in the bam file\nRAzizazuvizu: --normal_sample "
         "\"TUMOR\" is the --tumor_sample too: the normal is a sample of its own"},
        {{"normal.bam", "tumor.bam"},
         {"--detect_pon"},
         "RAzizazuvizu: multiple tumor sample id\nRAzizazuvizu: --detect_pon calls the one sample of the input, and "
         "the read groups carry more (the read groups' samples: \"NORMAL\", \"TUMOR\")\n"},
        {{"normal.bam"},
         {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"},
         "RAzizazuvizu: tumor sample SM tag \"TUMOR\" is not present in the bam file"},
    };
    for (const SampleCase& c : samples) {
        // The arguments are put together here and not by pairArgs because the inputs vary: some
        // rows give one BAM, others both.
        std::vector<std::string> args = {"-r", slice("ref.fa")};
        for (const std::string& in : c.inputs) {
            args.push_back("-i");
            args.push_back(slice(in));
        }
        args.push_back("--algo");
        args.push_back("RAzizazuvizu");
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(out);
        ChildResult s = runDriver(args);
        EXPECT_EQ(s.status, 1) << c.message << "\n" << s.err;
        EXPECT_NE(s.err.find(c.message), std::string::npos) << s.err;
        EXPECT_FALSE(fileExists(out)) << c.message;
    }
    struct MergeCase {
        std::vector<std::string> args;
        // True sends the row through pairArgs, which adds the reference and both BAMs that --merge
        // must refuse. False runs the algorithm with no inputs at all.
        bool inputs;
        const char* message;
    } merges[] = {
        {{"--merge", out, dir.path("p.vcf.gz")},
         true,
         "RAzizazuvizu: --merge must not have input reference or bam files"},
        {{"--merge", out}, false, "RAzizazuvizu: no partial files for merge"},
    };
    for (const MergeCase& c : merges) {
        std::vector<std::string> args = {"--algo", "RAzizazuvizu"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The `args` built above serve the rows without inputs; for the others pairArgs starts
        // again from c.args.
        ChildResult m = runDriver(c.inputs ? pairArgs(c.args) : args);
        EXPECT_EQ(m.status, 1) << c.message << "\n" << m.err;
        EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
    }

    // The usage lists the 23 documented options only.
    ChildResult h = runDriver({"-h", "--algo", "RAzizazuvizu"});
    EXPECT_EQ(h.status, 0);
    // Skips what stderr holds before the algorithm's own section. If that heading were absent,
    // find would return npos and substr would throw, which fails the test.
    std::istringstream in(h.err.substr(h.err.find("Options for RAzizazuvizu:")));
    int rows = 0;
    // A line counts as an option when it starts with six spaces and two dashes, or with two spaces
    // and -d. Other lines, such as wrapped descriptions, add 0. The two tests are joined by ||, so
    // a line adds at most 1.
    for (std::string line; std::getline(in, line);)
        rows += line.compare(0, 8, "      --") == 0 || line.compare(0, 4, "  -d") == 0;
    EXPECT_EQ(rows, 23) << h.err;
    // --kmer_sizes works, as the tests above show, but is left out of the usage on purpose. An
    // option like it must not raise the count of 23.
    EXPECT_EQ(h.err.find("--kmer_sizes"), std::string::npos);
}

// The header's FILTER, FORMAT and INFO lines of a run, as written.
std::vector<std::string> structuredLines(const std::string& vcf, std::string& columns)
{
    // Lines are kept in file order, so a caller that compares the result with a list checks the
    // order as well as the text.
    std::vector<std::string> lines;
    // The output is block-gzipped, which is valid gzip, so zcat can read it. The grep keeps the
    // header and drops the records.
    for (const std::string& line : splitLines(runCommand("zcat " + vcf + " | grep '^#'"))) {
        // Each count is the length of its prefix, 9 for FILTER and FORMAT and 7 for INFO, and must
        // change with it. Other header lines, such as contigs, are passed over.
        if (line.compare(0, 9, "##FILTER=") == 0 || line.compare(0, 9, "##FORMAT=") == 0 ||
            line.compare(0, 7, "##INFO=") == 0)
            lines.push_back(line);
        // `columns` is left as it was when there is no such line. The caller passes an empty
        // string, so a missing column line shows up as a mismatch.
        if (line.compare(0, 6, "#CHROM") == 0)
            columns = line;
    }
    return lines;
}

// In the order the header must have: PASS first, the next nine by ID, then low_t_alt_frac out of
// alphabetical order at the end. The comparison is by position, so the list must not be sorted.
const char* const kBaseFilters[] = {
    "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">",
    "##FILTER=<ID=alt_allele_in_normal,Description=\"Evidence seen in the normal sample\">",
    "##FILTER=<ID=clustered_events,Description=\"Clustered events observed in the tumor\">",
    "##FILTER=<ID=germline_risk,Description=\"Evidence indicates this site is germline, not somatic\">",
    "##FILTER=<ID=homologous_mapping_event,Description=\"More than three events were observed in the tumor\">",
    "##FILTER=<ID=multi_event_alt_allele_in_normal,Description=\"Multiple events observed in tumor and normal\">",
    "##FILTER=<ID=panel_of_normals,Description=\"Seen in at least 2 samples in the panel of normals\">",
    "##FILTER=<ID=str_contraction,Description=\"Site filtered due to contraction of short tandem repeat region\">",
    "##FILTER=<ID=t_lod_fstar,Description=\"Tumor does not meet likelihood threshold\">",
    "##FILTER=<ID=triallelic_site,Description=\"Site filtered because more than two alt alleles pass tumor LOD\">",
    "##FILTER=<ID=low_t_alt_frac,Description=\"Site filtered due to low alt allele fraction\">",
};

// Sorted by ID. Some entries are two adjacent literals that the compiler joins; the comma ends an
// entry, and dropping one would silently merge two lines. The PGT and PID entries are expected
// only when phasing is on.
const char* const kFormats[] = {
    "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
    "listed\">",
    "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in the tumor\">",
    "##FORMAT=<ID=ALT_F1R2,Number=1,Type=Integer,Description=\"Count of reads in F1R2 pair orientation supporting "
    "the alternate allele\">",
    "##FORMAT=<ID=ALT_F2R1,Number=1,Type=Integer,Description=\"Count of reads in F2R1 pair orientation supporting "
    "the alternate allele\">",
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with MQ=255 or with bad mates "
    "are filtered)\">",
    "##FORMAT=<ID=FOXOG,Number=1,Type=Float,Description=\"Fraction of alt reads indicating OxoG error\">",
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">",
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
    "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Physical phasing haplotype information, describing how the "
    "alternate alleles are phased in relation to one another\">",
    "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Physical phasing ID information, where each unique ID within "
    "a given sample (but not across samples) connects records within a phasing group\">",
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded to the closest "
    "integer\">",
    "##FORMAT=<ID=QSS,Number=.,Type=Integer,Description=\"Sum of base quality scores for each allele\">",
    "##FORMAT=<ID=REF_F1R2,Number=1,Type=Integer,Description=\"Count of reads in F1R2 pair orientation supporting "
    "the reference allele\">",
    "##FORMAT=<ID=REF_F2R1,Number=1,Type=Integer,Description=\"Count of reads in F2R1 pair orientation supporting "
    "the reference allele\">",
};

// Sorted by ID. The test merges kInfoExtras into this list and sorts again, so a new line belongs
// in one of the two arrays, not in both.
const char* const kInfos[] = {
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP Membership\">",
    "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">",
    "##INFO=<ID=HCNT,Number=1,Type=Integer,Description=\"Number of haplotypes that support this variant\">",
    "##INFO=<ID=MAX_ED,Number=1,Type=Integer,Description=\"Maximum distance between events in this active region\">",
    "##INFO=<ID=MIN_ED,Number=1,Type=Integer,Description=\"Minimum distance between events in this active region\">",
    "##INFO=<ID=NLOD,Number=1,Type=Float,Description=\"Normal LOD score\">",
    "##INFO=<ID=PON,Number=1,Type=Integer,Description=\"Count from Panel of Normals\">",
    "##INFO=<ID=RPA,Number=.,Type=Integer,Description=\"Number of times tandem repeat unit is repeated, for each "
    "allele (including reference)\">",
    "##INFO=<ID=RU,Number=1,Type=String,Description=\"Tandem repeat unit (bases)\">",
    "##INFO=<ID=STR,Number=0,Type=Flag,Description=\"Variant is a short tandem repeat\">",
    "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">",
};

// Expected when both the strand-bias and the read-position filters are switched on. These lines
// follow low_t_alt_frac at the end and are not sorted into the base list.
const char* const kFilterExtras[] = {
    "##FILTER=<ID=clustered_read_position,Description=\"Evidence for somatic variant clusters near the ends of "
    "reads\">",
    "##FILTER=<ID=strand_artifact,Description=\"Evidence for alt allele comes from one read direction only\">",
};

// The INFO lines that come with the same two switches. Unlike the extra filters they are sorted in
// among the base lines: MAD_LEFT_OFFSET, for example, lands between HCNT and MAX_ED.
const char* const kInfoExtras[] = {
    "##INFO=<ID=MAD_LEFT_OFFSET,Number=1,Type=Float,Description=\"Median absolute deviation of medians of the number "
    "of bases between the left end of the tumor read and the variant\">",
    "##INFO=<ID=MAD_RIGHT_OFFSET,Number=1,Type=Float,Description=\"Median absolute deviation of medians of the number "
    "of bases between the variant and the right end of the tumor read\">",
    "##INFO=<ID=MEDIAN_LEFT_OFFSET,Number=1,Type=Float,Description=\"Median of the number of bases between the left "
    "end of the tumor read and the variant\">",
    "##INFO=<ID=MEDIAN_RIGHT_OFFSET,Number=1,Type=Float,Description=\"Median of the number of bases between the "
    "variant and the right end of the tumor read\">",
    "##INFO=<ID=TLOD_FWD,Number=1,Type=Float,Description=\"TLOD from forward reads only\">",
    "##INFO=<ID=TLOD_REV,Number=1,Type=Float,Description=\"TLOD from reverse reads only\">",
    "##INFO=<ID=TUMOR_SB_POWER_FWD,Number=1,Type=Float,Description=\"Strand bias power for forward reads\">",
    "##INFO=<ID=TUMOR_SB_POWER_REV,Number=1,Type=Float,Description=\"Strand bias power for reverse reads\">",
};

// Runs the algorithm once per option set and compares the header it wrote, line by line, with a
// list put together from the arrays above. Lines that are missing, added, reworded or moved all
// fail it.
TEST(RAzizazuvizuHeader, LinesAndColumns)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    std::vector<std::string> filters(std::begin(kBaseFilters), std::end(kBaseFilters));
    std::vector<std::string> formats(std::begin(kFormats), std::end(kFormats));
    std::vector<std::string> infos(std::begin(kInfos), std::end(kInfos));
    // Takes `a` by value and appends to that copy, so the shared lists stay as they are for the
    // next case. The arguments must come as FILTER, FORMAT, INFO, the order expected in the file.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::vector<std::string>& c) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    std::vector<std::string> noPhase;
    // Drops the two phasing lines, which takes the 14 formats down to 12. The search includes
    // "ID=" so that it matches the line's own ID and not a mention in a description.
    for (const std::string& f : formats)
        if (f.find("ID=PGT") == std::string::npos && f.find("ID=PID") == std::string::npos)
            noPhase.push_back(f);
    std::vector<std::string> extraFilters = filters, extraInfos = infos;
    extraFilters.insert(extraFilters.end(), std::begin(kFilterExtras), std::end(kFilterExtras));
    extraInfos.insert(extraInfos.end(), std::begin(kInfoExtras), std::end(kInfoExtras));
    // The lines share the prefix up to the ID, so a plain byte sort orders them by ID. TLOD stays
    // ahead of TLOD_FWD because the comma after the short name sorts before the underscore.
    std::sort(extraInfos.begin(), extraInfos.end());

    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR";
    const struct {
        std::vector<std::string> args;
        // Whether the normal's BAM is an input. The tumor-only and --detect_pon cases must leave
        // it out: the options test shows that a sample no option names, or a second sample under
        // --detect_pon, ends the run.
        bool normal;
        std::vector<std::string> lines;
        std::string columns;
    } cases[] = {
        // The normal's BAM comes first: the columns stay tumor, normal.
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"},
         true,
         join(filters, formats, infos),
         columns + "\tNORMAL"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--phasing", "0"},
         true,
         join(filters, noPhase, infos),
         columns + "\tNORMAL"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--filter_strand_bias", "1",
          "--filter_clustered_read_position", "1"},
         true,
         join(extraFilters, formats, extraInfos),
         columns + "\tNORMAL"},
        {{"--tumor_sample", "TUMOR"}, false, join(filters, formats, infos), columns},
        {{"--detect_pon"}, false, join(filters, formats, infos), columns},
    };
    for (const auto& c : cases) {
        const std::string out = dir.path("h.vcf.gz");
        std::vector<std::string> args = {"-r", slice("ref.fa")};
        if (c.normal)
            args.insert(args.end(), {"-i", slice("normal.bam")});
        args.insert(args.end(), {"-i", slice("tumor.bam"), "--algo", "RAzizazuvizu"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(out);
        ChildResult r = runDriver(args);
        // An ASSERT, since after a failed run there is no header to read and the checks below
        // would only add noise.
        ASSERT_EQ(r.status, 0) << r.err;
        std::string cols;
        EXPECT_EQ(structuredLines(out, cols), c.lines) << c.args.back();
        EXPECT_EQ(cols, c.columns);
        // bcftools reads it without a word.
        EXPECT_EQ(runCommand("bcftools view " + out + " 2>&1 >/dev/null"), "");
        // The next case writes to the same name. Removing the file and its index keeps a run that
        // wrote nothing from passing on the header of the case before.
        unlink(out.c_str());
        unlink((out + ".tbi").c_str());
    }
}

// Checks the values against the formula worked out by hand, then the two edges: a vector with room
// for nothing but entry 0, and a heterozygosity so high that the priors would add up to more than
// 1.
TEST(RAzizazuvizuPriors, Log10PriorsAndTheirLimit)
{
    std::vector<double> prior(5);
    // The return value is the log of what is left for entry 0 after the others. With 0.001 and
    // five entries the others sum to 0.001 x 2.08333, which leaves about 0.997917.
    // EXPECT_DOUBLE_EQ allows for rounding from a different order of summing.
    EXPECT_DOUBLE_EQ(fillLog10Priors(prior, 0.001), std::log10(1 - 0.001 * (1 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4)));
    for (int k = 1; k < 5; ++k)
        EXPECT_DOUBLE_EQ(prior[k], std::log10(0.001 / k)) << k;
    // With one entry there is nothing to subtract, so the result is log10(1) = 0 whatever the
    // heterozygosity. The 7.0 is a starting value that must not leak into it.
    std::vector<double> one(1, 7.0);
    EXPECT_EQ(fillLog10Priors(one, 0.5), 0.0);
    // Four entries give 1 + 1/2 + 1/3 = 1.83333, and 0.7 times that is 1.28333, which leaves less
    // than nothing for entry 0. The limit in the message is 1 / 1.83333 = 0.545455, so it depends
    // on the vector's size.
    std::vector<double> high(4);
    // The capture has to start before the call, because the advice goes to stderr while the
    // exception carries a different, shorter text. GetCapturedStderr below ends the capture.
    testing::internal::CaptureStderr();
    try {
        fillLog10Priors(high, 0.7);
        // Reached only when the call returns normally; without it a missing exception would go
        // unnoticed here.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid sum of priors");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The heterozygosity value is set too high, please reduce it to below 0.545455\n");
}

// Shard parts joined by --merge are one valid file; unreadable site files end
// the run naming them, with nothing left.
TEST(RAzizazuvizuRun, ShardsMergeAndFailures)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir dir;
    // The two parts are written first and then joined into `out`.
    const std::string p1 = dir.path("p1.vcf.gz"), p2 = dir.path("p2.vcf.gz"), out = dir.path("out.vcf.gz");
    const std::vector<std::string> samples = {
        "--tumor_sample",      "TUMOR",    "--normal_sample",      "NORMAL", "-d",
        slice("dbsnp.vcf.gz"), "--cosmic", slice("cosmic.vcf.gz"), "--pon",  slice("pon.vcf.gz")};
    // The slice's contigs w01 to w16 are split into two halves that do not overlap. The first half
    // also runs with two threads, so the merge gets parts made with different thread settings.
    std::vector<std::string> a = {"-t", "2", "--shard", "w01,w02,w03,w04,w05,w06,w07,w08"},
                             b = {"--shard", "w09,w10,w11,w12,w13,w14,w15,w16"};
    // Loops over pointers, not copies, because the address is what later tells which part this is
    // and so which file it writes.
    for (auto* part : {&a, &b}) {
        std::vector<std::string> args = {"-r", slice("ref.fa"), "-i", slice("normal.bam"), "-i", slice("tumor.bam")};
        // --shard belongs to the driver, so it goes in ahead of --algo.
        args.insert(args.end(), part->begin(), part->end());
        args.insert(args.end(), {"--algo", "RAzizazuvizu"});
        args.insert(args.end(), samples.begin(), samples.end());
        args.push_back(part == &a ? p1 : p2);
        ChildResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The output comes first and the parts after it, in the order of their contigs. No reference
    // or BAM is given, since --merge refuses them.
    ChildResult m = runDriver({"--algo", "RAzizazuvizu", "--merge", out, p1, p2});
    ASSERT_EQ(m.status, 0) << m.err;
    // The order of the redirections matters: stderr goes to the captured stream first, and stdout
    // is discarded after that. An empty result therefore means bcftools had no complaint; the
    // other way round both would be discarded.
    EXPECT_EQ(runCommand("bcftools view " + out + " 2>&1 >/dev/null"), "");
    runCommand("tabix -f -p vcf " + out);
    EXPECT_NE(runCommand("zcat " + out + " | tail -1"), "");

    for (const char* which : {"--cosmic", "--pon"}) {
        const std::string bad = dir.path("bad.vcf.gz");
        // Plain text without compression or index, so it cannot be read as a site file. It is the
        // only site file of the run, which makes it the cause of the failure.
        writeWhole(bad, "not a vcf\n");
        const std::string area = dir.path("area.tsv"), o = dir.path("o.vcf.gz");
        ChildResult r = runDriver(
            pairArgs({"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", which, bad, "--area_info", area, o}));
        // A site file that cannot be read ends the run with 255, not with the 1 that the option
        // errors give.
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        // Neither the VCF nor the area table may stay behind, although both were asked for.
        EXPECT_FALSE(fileExists(o)) << which;
        EXPECT_FALSE(fileExists(area)) << which;
    }
}

// A debug locus (dbgloc w02:701, the slice's somatic C>T, with the level's
// bits for the assembler 4, the active-locus test 0x40 and 0x80 and the
// call 0x100): the test's lines for the reads over it and for the locus, and
// the assembler's ranking of its haplotypes by the reads they hold; the
// output is that of a run without.
TEST(RAzizazuvizuRun, DebugLocusTraces)
{
    REQUIRE_PROGRAM("bgzip");
    ScratchDir dir;
    std::vector<std::string> args =
        pairArgs({"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", dir.path("out.vcf.gz")});
    // Goes in at the front because --interval is the driver's option and must stand before --algo.
    args.insert(args.begin(), {"--interval", "w02"});
    // The number after # is the sum of the bits named above: 4 + 64 + 128 + 256 = 452. The strings
    // in the list are the pieces of trace the run must show, and the returned text is searched
    // again below.
    const std::string err = tracedRunChangesNothing(
        args, "w02:701#452",
        {"\nACTIVE locus w02:701 ref C tumor ref ", "\nread clips matching haps:\n",
         " unmatched reads\np_cover\tp_distinct\to_distinct\to_cover\n", "\nassemble_evaluateHaps: 1 calls"});
    // Every traced read puts an observation on the locus: R or X.
    size_t reads = 0;
    for (const std::string& line : splitLines(err))
        if (line.compare(0, 12, "ACTIVE read ") == 0) {
            // Counted so that the check below can tell a trace that satisfies the rule from one
            // with no read lines at all.
            ++reads;
            // The leading space keeps a longer position that ends in the same digits, such as
            // 1701, from matching.
            EXPECT_TRUE(line.find(" 701R") != std::string::npos || line.find(" 701X") != std::string::npos) << line;
        }
    // Without this the loop would pass on an empty trace, since it would have no line to check.
    EXPECT_GT(reads, 20u);
}

// The full kit: sharded halves joined by --merge give the records and the
// header of one run, and the area table has its header line and rows.
TEST(RAzizazuvizuRun, SmallKitShardsJoin)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    const std::string p1 = dir.path("p1.vcf.gz"), p2 = dir.path("p2.vcf.gz"), out = dir.path("out.vcf.gz");
    // Shared by the sharded runs and the whole run, so that --shard and the requested outputs are
    // all that differs between them. The tumor comes first here, the other way round from the
    // slice's runs.
    const std::vector<std::string> common = {
        "-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/tumor.bam", "-i", kit + "/normal.bam"};
    const std::vector<std::string> algo = {"--algo", "RAzizazuvizu", "--tumor_sample",     "TUMOR", "--normal_sample",
                                           "NORMAL", "-d",           kit + "/dbsnp.vcf.gz"};
    // Each pair holds the --shard value and the file for that part. The comma in "chr2,chr3" is
    // part of one value, so the second run covers two contigs.
    for (const auto& part : {std::make_pair(std::string("chr1"), p1), std::make_pair(std::string("chr2,chr3"), p2)}) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--shard", part.first});
        args.insert(args.end(), algo.begin(), algo.end());
        args.push_back(part.second);
        ChildResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The parts are listed in contig order, chr1 before chr2 and chr3, to match the record order
    // of the whole run below.
    ChildResult m = runDriver({"--algo", "RAzizazuvizu", "--merge", out, p1, p2});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(runCommand("bcftools view " + out + " 2>&1 >/dev/null"), "");
    runCommand("tabix -f -p vcf " + out);
    const std::string area = dir.path("area.tsv"), whole = dir.path("whole.vcf.gz");
    // The run to compare with: the same inputs and options without --shard. It alone writes the
    // area table, so the checks on the table say nothing about sharded runs.
    std::vector<std::string> args = common;
    args.insert(args.end(), algo.begin(), algo.end());
    args.insert(args.end(), {"--area_info", area, whole});
    ChildResult r = runDriver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = readWhole(area);
    // Compares just as many characters as the header has, starting at 0, so the header must be the
    // very first thing in the table. On a failure the first 200 characters are shown.
    EXPECT_EQ(table.compare(0, strlen(kAreaInfoHeader), kAreaInfoHeader), 0) << table.substr(0, 200);
    // Something must follow the header; a table with the header alone would pass the check above.
    EXPECT_GT(table.size(), strlen(kAreaInfoHeader));
    // -H leaves the header out, so this compares the records as text, in order. A record lost,
    // doubled or changed at the join between chr1 and chr2 would show here.
    EXPECT_EQ(runCommand("bcftools view -H " + whole), runCommand("bcftools view -H " + out));
}

}  // namespace
