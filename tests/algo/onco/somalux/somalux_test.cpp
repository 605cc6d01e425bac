// Somalux's frame: the checked option values and their messages, the syn
// level and its presets, the choice of mode, the usage, the small-variant
// detector's header and given-alleles check, and runs (SV off) on the
// committed tumor/normal slice and the benchmark kit's small set.

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/onco/somalux/somalux.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "algo/onco/oncokit.h"
#include "algo/onco/somalux/somaluxkit.h"
#include "common/scopedenv.h"
#include "common/shell.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/scratchfiles.h"
#include "readdata/window/readcache.h"

namespace {

// The slice's reference and both BAMs, then Somalux with the two samples.
std::vector<std::string> pairArgs(const std::vector<std::string>& algoArgs)
{
    // The driver's own options (-r, -i) stand before --algo and the algorithm's after it. A test
    // that needs a further driver option, such as --shard or --interval, has to put it in front of
    // what this returns.
    std::vector<std::string> args = {
        "-r",      slice("ref.fa"),  "-i",    slice("normal.bam"), "-i",    slice("tumor.bam"), "--algo",
        "Somalux", "--tumor_sample", "TUMOR", "--normal_sample",   "NORMAL"};
    // The caller's words go last, so a caller that names an output file puts it at the end of
    // algoArgs. A word after the output is refused as an extra argument.
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    return args;
}

// Somalux built in-process over the slice, for what its fields hold.
struct Built {
    // The order of these members matters. settings and cache hold raw pointers into the handles,
    // and members are destroyed in reverse, so algo goes first, then settings and cache, and the
    // BAM and reference handles last. Moving algo up would leave it alive after what it points to.
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<BAMHandle> tumor, normal;
    std::unique_ptr<ReadCache> cache;
    AlgoSettings settings;
    std::unique_ptr<Somalux> algo;

    // A refused option leaves the constructor as std::invalid_argument whose what() is the
    // message, which the Modes test relies on. The members already opened are then released by
    // their unique_ptrs.
    explicit Built(const std::vector<std::string>& options, int jobMode = JOB_TRAVERSAL)
    {
        ref.reset(new FAHandle(slice("ref.fa").c_str()));
        // A null of the reference's pointer type, so both BAMs are opened without a reference
        // handle; the reference reaches the algorithm through settings.ref alone.
        FAHandle* none = nullptr;
        normal.reset(openAlignmentFile(slice("normal.bam"), none, true));
        tumor.reset(openAlignmentFile(slice("tumor.bam"), none, true));
        // The cache is given plain pointers and the handles stay owned by this struct. Normal
        // comes before tumor, as in the -i order of pairArgs.
        cache.reset(new ReadCache(std::vector<BAMHandle*>{normal.get(), tumor.get()}));
        settings.ref = ref.get();
        settings.reads = cache.get();
        settings.jobMode = jobMode;
        // The algorithm's name takes the place of argv[0], as a program's name would, and the
        // options under test follow the sample names.
        std::vector<std::string> words = {"Somalux", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("out.vcf.gz");
        // The pointers lead into the strings of words, so words must not grow or be reordered once
        // this list is being filled. Both vectors end with the constructor, and the pointers with
        // them.
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        // The closing null is not counted: argc comes from words.size(). With no options there are
        // 6 words, so argc is 6 and argv holds 7 pointers, as main's argv would.
        argv.push_back(nullptr);
        algo.reset(new Somalux(&settings, static_cast<int>(words.size()), argv.data()));
    }
    // One line of the effective parameters ("name=value").
    std::string value(const std::string& key) const
    {
        // The parameters are read back as text, so expected values are compared in the exact form
        // describe() prints. This checks the value in effect after presets and overrides, not the
        // option as it was typed.
        std::istringstream in(algo->describe());
        // The key has to start the line and be followed by its equals sign. Asking for
        // min_map_qual therefore finds neither active_min_map_qual=6 nor region_min_map_qual=6.
        // The first matching line wins.
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, key.size() + 1, key + "=") == 0)
                return line.substr(key.size() + 1);
        // A missing key gives this text and no exception, so an EXPECT_EQ fails with a readable
        // value. An EXPECT_NE would pass on it, so a test using one needs an equality check of the
        // same key beside it.
        return "(absent)";
    }
};

// Bad values end the run with status 1 before anything is written, through
// the error catalogue.
TEST(SomaluxOptions, RefusedValuesAndUse)
{
    ScratchDir dir;
    const std::string out = dir.path("out.vcf.gz");
    // Each message is looked for as a part of the child's error output, so an entry may give only
    // the beginning of a long message. Entries that end in a line break also pin where the message
    // stops.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--min_isize", "-100"}, "Error: Somalux: min_isize val -100 is not an integer >= 0\n"},
        {{"--min_map_qual", "300"}, "Error: Somalux: min_map_qual val 300 is out of range [0, 255]\n"},
        {{"--max_normal_alt_frac", "2"},
         "Error: Somalux: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]\n"},
        {{"--min_tumor_lod", "abc"}, "Error: Somalux: Invalid min_tumor_lod value abc\n"},
        {{"--min_maq_sv", "256"}, "Somalux: min_maq_sv val 256 is out of range [0, 255]"},
        {{"--fg_extend_softclip_thresh", "-10"}, "Somalux: fg_extend_softclip_thresh val -10 is not an integer >= 0"},
        {{"--phasing", "2"}, "Somalux: phasing val 2 is out of range [0, 1]"},
        {{"--assemble_mode", "5"}, "Somalux: invalid assemble_mode 5"},
        {{"--kmer_sizes", "21,x"}, "Somalux: kmer size list 21,x"},
        // NaN is no number; a k-mer holds at least one base.
        {{"--min_tumor_lod", "nan"}, "Error: Somalux: Invalid min_tumor_lod value nan\n"},
        {{"--tumor_contamination_frac", "nan"}, "Error: Somalux: Invalid tumor_contamination_frac value nan\n"},
        {{"--kmer_sizes", "-1"},
         "Somalux: kmer size list -1\nSomalux: a k-mer size is a whole number from 1 to "
         "2147483647 (decimal, 0x hexadecimal or 0 octal), the sizes separated by single commas"},
        {{"--kmer_sizes", "10,-1"}, "Somalux: kmer size list 10,-1"},
        {{"--kmer_sizes", "10,,25"}, "Somalux: kmer size list 10,,25\nSomalux: a k-mer size is a whole number"},
        {{"--kmer_sizes", "0"}, "Somalux: kmer size list 0\nSomalux: a k-mer size is a whole number"},
        {{"--kmer_sizes", "10,abc"}, "Somalux: kmer size list 10,abc\nSomalux: a k-mer size is a whole number"},
        {{"--kmer_sizes", "2147483648"}, "Somalux: kmer size list 2147483648\nSomalux: a k-mer size is a whole number"},
        // Read as far as its digits went, 1.5 was 1.
        {{"--min_base_qual", "1.5"}, "Error: Somalux: Invalid min_base_qual value 1.5\n"},
        {{"--prune_factor", "2x"}, "Error: Somalux: Invalid prune_factor value 2x\n"},
        // The pipeline's parameters of these names, range-checked.
        {{"--isize_margin", "-5"}, "Somalux: isize_margin val -5 is not an integer >= 0"},
        {{"--MinReadPairSupport", "abc"}, "Somalux: Invalid MinReadPairSupport value abc"},
        {{"--MinSVMatchedLen", "2"}, "Somalux: MinSVMatchedLen val 2 is not an integer >= 4"},
        {{"--gaptolinit", "-1"}, "Somalux: gaptolinit val -1 is not an integer >= 0"},
        {{"--pcr_indel_model", "mild"}, "Somalux: invalid PCR indel model mild"},
        {{"--disable_detector", "sv,snv_indel"}, "Somalux: sv and snv_indel detectors cannot be both disabled\n"},
        // given turns the structural-variant detector off before the check.
        {{"--given", "g.vcf.gz", "--disable_detector", "snv_indel"},
         "Somalux: sv and snv_indel detectors cannot be both disabled\n"},
        {{"--disable_detector", "sv", "--sv_solver"}, "Somalux: Cannot run --sv_solver when --disable_sv is on\n"},
        {{"--disable_detector", "indel"}, "Somalux: Unknown detector indel\n"},
        {{"--detect_pon"}, "Somalux: unknown option \n"},
        {{"--enable_detector", "sv", "--sv_solver", "--pre_output", "p.vcf.gz"},
         "Somalux: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output"},
    };
    for (const Case& c : cases) {
        // SV off unless the case decides the detectors itself.
        std::vector<std::string> args = c.args;
        // Only the first word is looked at. A new case that sets the detectors itself has to begin
        // with one of these three options, as the --given case does, or it gets --disable_detector
        // sv put before its own words.
        const bool decides = !args.empty() && (args[0] == "--disable_detector" || args[0] == "--given" ||
                                               args[0] == "--enable_detector");
        // Switching the structural-variant detector off keeps that detector's own demands out of
        // the way, so the run ends on the value being tried.
        if (!decides && !args.empty())
            args.insert(args.begin(), {"--disable_detector", "sv"});
        // The output goes behind the options so that it is read as the output file and not as an
        // option's value. All cases share one path, so a file left by one of them would show in
        // the check below.
        args.push_back(out);
        ChildResult r = runDriver(pairArgs(args));
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        // The search is for a part of the text because the child may write other lines to stderr
        // too.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(out)) << c.message;
    }
    // The level comes from the environment and not from an option, so it cannot stand in the table
    // above. 7 lies outside the accepted 0 to 4, and the value must be refused with the variable's
    // name in the message.
    ChildResult env = runDriver(pairArgs({"--disable_detector", "sv", out}), [] { setenv("syndbgmode", "7", 1); });
    EXPECT_EQ(env.status, 1) << env.err;
    EXPECT_NE(env.err.find("Somalux: syndbgmode val 7 is out of range [0, 4]\n"), std::string::npos) << env.err;
    // The sample checks' lines, each with what is wrong on a line after it.
    const struct {
        std::vector<std::string> options;
        const char* message;
    } samples[] = {
        {{},
         "Somalux: tumor sample SM tag \"\" is not present in the bam file\nSomalux: --tumor_sample is missing (the "
         "read groups' samples: \"NORMAL\", \"TUMOR\")\n"},
        {{"--tumor_sample", "TUMOR"},
         "Somalux: the input bam file has SM tags that are not being used\nSomalux: the sample \"NORMAL\" is named by "
         "neither --tumor_sample \"TUMOR\" nor --normal_sample, which is not given (the read groups' samples: "
         "\"NORMAL\", \"TUMOR\")\n"},
        {{"--tumor_sample", "TUMOR", "--normal_sample", "TUMOR"},
         "Somalux: normal sample SM tag \"TUMOR\" is not present in the bam file\nSomalux: --normal_sample \"TUMOR\" "
         "is the --tumor_sample too: the normal is a sample of its own (the read groups' samples: \"NORMAL\", "
         "\"TUMOR\")\n"},
    };
    for (const auto& c : samples) {
        // The same inputs as pairArgs gives, with the sample options left to the case. The two
        // BAMs hold the samples NORMAL and TUMOR, which the second line of each message lists.
        std::vector<std::string> args = {"-r", slice("ref.fa"),    "-i",     slice("normal.bam"),
                                         "-i", slice("tumor.bam"), "--algo", "Somalux"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(out);
        ChildResult r = runDriver(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    // inputs says whether the run gets a reference and BAMs. --merge must be refused with them,
    // while the cases about missing parts run without them, so that the missing parts are what
    // ends the run.
    struct MergeCase {
        std::vector<std::string> args;
        bool inputs;
        const char* message;
    } merges[] = {
        {{"--merge", out, dir.path("p.vcf.gz")}, true, "Somalux: --merge must not have input reference or bam files"},
        {{"--merge", out}, false, "Somalux: no partial files for merge"},
        {{"--merge_sv_data", out}, false, "Somalux: no partial files for merge"},
        {{"--merge_sv_mate", out, dir.path("absent.vcf.gz")}, false, "Failed to open file "},
        {{}, false, "Somalux: missing output file"},
        {{out, "extra.vcf"}, true, "Somalux: extra argument after output"},
    };
    for (const MergeCase& c : merges) {
        std::vector<std::string> args = {"--algo", "Somalux"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // With inputs the whole command line comes from pairArgs; the short one built above serves
        // only the cases without. An empty case is then just --algo Somalux, which must ask for
        // its output file.
        ChildResult m = runDriver(c.inputs ? pairArgs(c.args) : args);
        EXPECT_EQ(m.status, 1) << c.message << "\n" << m.err;
        EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
    }
}

// The structural-variant pipeline's parameters named by options reach it.
TEST(SomaluxOptions, PipelineParametersTakeTheirOptions)
{
    // The SV detector is left on in both objects, and the first holds the defaults. Comparing with
    // it shows that an expected value came from the option and was not there anyway.
    const Built plain({});
    const Built b(
        {"--gaptolinit", "7", "--isize_margin", "300", "--MinReadPairSupport", "4", "--MinSVMatchedLen", "24"});
    // The left names are those describe() prints, which differ from the options for two of them:
    // --MinReadPairSupport shows as minReadPairSupport and --MinSVMatchedLen as minMatchLen.
    const std::pair<const char*, const char*> expected[] = {
        {"gaptolinit", "7"}, {"isize_margin", "300"}, {"minReadPairSupport", "4"}, {"minMatchLen", "24"}};
    for (const auto& e : expected) {
        EXPECT_EQ(b.value(e.first), e.second) << e.first;
        // This also fails when someone changes a default to the value tried here, for then the
        // check above would no longer prove that the option has an effect. The remedy is another
        // value in the test.
        EXPECT_NE(plain.value(e.first), e.second) << e.first << ": the default is the value tried";
    }
}

// Gathers the option names from the printed usage and compares them as sorted lists. Their order
// in the usage is free, but a name that is missing, added or printed twice fails the test.
TEST(SomaluxOptions, UsageListsTheDocumentedOptions)
{
    ChildResult h = runDriver({"-h", "--algo", "Somalux"});
    EXPECT_EQ(h.status, 0);
    // This must be an ASSERT: the next statement takes the text from the same heading on, and
    // substr throws std::out_of_range when find returned npos.
    ASSERT_NE(h.err.find("Usage for Somalux:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo Somalux [algo_options] output.vcf[.gz]\n\nOptions for Somalux:\n"),
              std::string::npos)
        << h.err;
    // Starting at the heading keeps what is printed before it, the driver's usage line among it,
    // out of the names.
    std::istringstream in(h.err.substr(h.err.find("Options for Somalux:")));
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        // Two line shapes carry a name. The short option starts after two spaces and is taken as
        // d. A long one has six spaces and two dashes, 8 characters, and its name runs to the next
        // space or equals sign: with a name of three letters the search stops at 11, and 11 - 8 =
        // 3 characters are taken. If neither follows, the count is huge and substr takes the rest
        // of the line. Continuation lines match neither shape.
        if (line.compare(0, 4, "  -d") == 0)
            names.push_back("d");
        else if (line.compare(0, 8, "      --") == 0)
            names.push_back(line.substr(8, line.find_first_of(" =", 8) - 8));
    }
    const std::vector<std::string> expected = {"given",
                                               "sv_mask_ext",
                                               "sv_map_cmd",
                                               "normal_sample",
                                               "tumor_sample",
                                               "min_base_qual",
                                               "pcr_indel_model",
                                               "phasing",
                                               "prune_factor",
                                               "d",
                                               "cosmic",
                                               "pon",
                                               "min_init_tumor_lod",
                                               "min_init_normal_lod",
                                               "min_tumor_lod",
                                               "min_normal_lod",
                                               "min_dbsnp_normal_lod",
                                               "tumor_contamination_frac",
                                               "normal_contamination_frac"};
    std::vector<std::string> sortedNames = names, sortedExpected = expected;
    std::sort(sortedNames.begin(), sortedNames.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedNames, sortedExpected) << h.err;
    // The -d line is counted under its short name, so the long form is looked for apart.
    EXPECT_NE(h.err.find("--dbsnp"), std::string::npos) << h.err;
    // The table is far longer than the usage, which shows 19 names, so an option can exist without
    // being documented. Adding or removing a table entry means changing this number.
    EXPECT_EQ(Somalux::optionTable().size(), 140u);  // 139 and the end
}

// The syn level, its presets and thresholds, and the value order of the map.
TEST(SomaluxOptions, SynPresetsAndThresholds)
{
    // Unset for the whole test, because a level inherited from the caller's shell would shift the
    // defaults checked here: at level 2, for instance, min_map_qual is 6 and not 20.
    ScopedEnv noLevel("syndbgmode", nullptr);
    {
        // The state without any syn level, against which the presets below are to be read. The
        // presets change several of these values, so a changed default shows here and not only in
        // a preset.
        Built b({"--disable_detector", "sv"});
        EXPECT_EQ(b.value("synMode"), "0");
        EXPECT_EQ(b.value("svMaskExt"), "0");
        EXPECT_EQ(b.value("min_map_qual"), "20");
        EXPECT_EQ(b.value("pcr_indel_model"), "3");
        // The default is negative although the option itself takes only integers from 0 up:
        // --min_isize -100 is refused in the first test. This value can be had only by leaving the
        // option out.
        EXPECT_EQ(b.value("min_isize"), "-500");
        // Read from the record itself, since these settings are wanted as typed numbers and lists
        // and not as printed text.
        const RAzizazuvizuNovo::Param& p = b.algo->smallParam;
        EXPECT_FALSE(p.filter_str_contraction);
        EXPECT_TRUE(p.rankSumPerSample);
        EXPECT_EQ(p.filter_t_alt_frac, 0.015);
        EXPECT_EQ(p.min_base_qual, 10);
        EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
        // The detector's own record and its engine defaults.
        ASSERT_TRUE(b.algo->novoDetector);
        // The detector holds its own parameter record, so the level has to be right there too and
        // not only in smallParam.
        EXPECT_EQ(b.algo->novoDetector->novoParam.synMode, 0);
        EXPECT_EQ(b.algo->smallVariantVcf, "out.vcf.gz");
        EXPECT_EQ(b.algo->novoDetector->preOutputName, "");
    }
    // The environment's level overrides the option: --syn_mode alone gives level 4, but with
    // syndbgmode at 0 it ends at level 0 and min_map_qual stays 20. A given --min_map_qual spreads
    // to region_min_map_qual and min_maq_sv, unless --min_maq_sv is given itself: 20 and 9 stay 20
    // and 9. A threshold such as --snv:syn_max_pv is taken only at a syn level; at level 0 the 0.5
    // is dropped and the default stays.
    struct Case {
        std::vector<std::string> options;
        const char* level;  // syndbgmode, or null
        // Only the names listed are compared. Fractions are expected as printed with 17
        // significant digits, so 0.05 reads 0.050000000000000003 and the threshold 20.55 reads
        // 20.550000000000001.
        std::vector<std::pair<std::string, std::string>> values;
    } cases[] = {
        {{"--syn_mode"},
         nullptr,
         {{"synMode", "4"},
          {"svMaskExt", "1000"},
          {"min_map_qual", "6"},
          {"active_min_map_qual", "6"},
          {"region_min_map_qual", "6"},
          {"min_maq_sv", "6"},
          {"min_mapQ_given", "0"},
          {"sv_syn_mode", "1"},
          {"pcr_indel_model", "0"},
          {"assemble_mode", "4"},
          {"max_error_per_read", "3"},
          {"no_mapq_cap", "1"},
          {"ignore_normal_lod_loc", "1"}}},
        {{"--syn_mode", "--min_map_qual", "20"},
         nullptr,
         {{"min_map_qual", "20"}, {"region_min_map_qual", "20"}, {"min_maq_sv", "20"}, {"min_mapQ_given", "1"}}},
        {{"--min_map_qual", "20", "--min_maq_sv", "9"}, nullptr, {{"min_map_qual", "20"}, {"min_maq_sv", "9"}}},
        {{}, "2", {{"synMode", "2"}, {"min_map_qual", "6"}, {"svMaskExt", "0"}, {"pcr_indel_model", "0"}}},
        {{"--sv_mask_ext", "50"}, "2", {{"svMaskExt", "50"}}},
        {{"--syn_mode"}, "0", {{"synMode", "0"}, {"min_map_qual", "20"}, {"svMaskExt", "0"}}},
        {{"--snv:syn_max_pv", "0.5"}, nullptr, {{"synMode", "0"}, {"snv:syn_max_pv", "0.0074999999999999997"}}},
        {{"--syn_mode", "--snv:syn_max_pv", "0.5", "--indel:chrx:syn_cluster_ecnt", "3"},
         nullptr,
         {{"snv:syn_max_pv", "0.5"},
          {"indel:chrx:syn_cluster_ecnt", "3"},
          {"snv:chrx:syn_max_pv", "0.050000000000000003"},
          {"indel:syn_min_tlod_lowmq", "20.550000000000001"}}},
        {{"--syn_mode", "--pcr_indel_model", "hostile", "--assemble_mode", "1"},
         nullptr,
         {{"pcr_indel_model", "1"}, {"assemble_mode", "1"}}},
        {{"--MaxSVSize", "5000", "--min_isize", "100"},
         nullptr,
         {{"MaxSVSize", "5000"}, {"MaxSVSize_given", "1"}, {"min_isize", "100"}}},
        {{"--MinMutLen", "anything", "--svtype", "DEL"}, nullptr, {{"synMode", "0"}}},
    };
    for (const Case& c : cases) {
        // Set before Built is made and lasting until the end of this turn, so that one case's
        // level does not reach the next. A null level means the variable is unset.
        ScopedEnv level("syndbgmode", c.level);
        std::vector<std::string> options = {"--disable_detector", "sv"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Built b(options);
        for (const auto& v : c.values)
            EXPECT_EQ(b.value(v.first), v.second)
                << v.first << " with " << c.options.size() << " options, level " << (c.level ? c.level : "unset");
        // The level is held in two records, the algorithm's and the detector's, and they must
        // agree whichever of the option and the environment decided it.
        EXPECT_EQ(b.algo->novoDetector->novoParam.synMode, b.algo->smallParam.synMode);
    }
    {
        // Each Somalux keeps its own tables.
        Built first({"--disable_detector", "sv", "--syn_mode", "--snv:syn_cluster_min_ed", "1"});
        Built second({"--disable_detector", "sv", "--syn_mode", "--snv:syn_cluster_min_ed", "2"});
        // Looked at only after the second object exists. With one table shared between objects,
        // the second's 2 would have replaced the first's 1 by now. Row 0 is the one the --snv:
        // options fill.
        EXPECT_EQ(first.algo->novoDetector->novoParam.synThresholds[0][RAzizazuvizuNovo::SYN_CLUSTER_MIN_ED], 1.0);
        EXPECT_EQ(second.algo->novoDetector->novoParam.synThresholds[0][RAzizazuvizuNovo::SYN_CLUSTER_MIN_ED], 2.0);
    }
    {
        Built cosmic({"--disable_detector", "sv", "--cosmic", "a.vcf", "--cosmic", "b.vcf"}, JOB_NON_TRAVERSAL);
        // A repeated --cosmic replaces the earlier one and does not add to it, so only the last
        // path is left.
        EXPECT_EQ(cosmic.algo->smallVariantNames.cosmicPaths, std::vector<std::string>{"b.vcf"});
    }
    // Allele lengths choose between the two kinds: equal lengths are SNV, so 2 and 2 counts as
    // one, and unequal lengths are indel, an empty ALT included. The X chromosome has classes of
    // its own, for exactly chrX, chrx, X and x. ChrX and chrX_random do not match and fall into
    // the general classes.
    struct ClassCase {
        size_t ref, alt;
        const char* contig;
        RAzizazuvizuNovo::SynClass expected;
    } classes[] = {
        {1, 1, "chr1", RAzizazuvizuNovo::SYN_SNV},        {2, 2, "chr1", RAzizazuvizuNovo::SYN_SNV},
        {2, 1, "chrX", RAzizazuvizuNovo::SYN_INDEL_CHRX}, {1, 1, "chrx", RAzizazuvizuNovo::SYN_SNV_CHRX},
        {1, 1, "X", RAzizazuvizuNovo::SYN_SNV_CHRX},      {1, 3, "x", RAzizazuvizuNovo::SYN_INDEL_CHRX},
        {1, 1, "ChrX", RAzizazuvizuNovo::SYN_SNV},        {2, 1, "chrX_random", RAzizazuvizuNovo::SYN_INDEL},
        {1, 0, "chr2", RAzizazuvizuNovo::SYN_INDEL},
    };
    for (const ClassCase& c : classes)
        EXPECT_EQ(RAzizazuvizuNovo::synClass(c.ref, c.alt, c.contig), c.expected) << c.contig << " " << c.ref;
}

// The four states and the files each names.
TEST(SomaluxOptions, Modes)
{
    ScopedEnv noLevel("syndbgmode", nullptr);
    {
        // Detector names are taken in either case, as SV shows, and enabling a detector after
        // disabling it leaves it on. With SV on, a sharded run needs both temporary outputs, which
        // is why they are given here.
        Built b({"--disable_detector", "SV", "--enable_detector", "sv", "--sv_data_tmp_output", "d.vcf.gz",
                 "--sv_mate_tmp_output", "m.vcf.gz"},
                JOB_SHARDED_TRAVERSAL);
        EXPECT_EQ(b.algo->state, Somalux::STATE_SHARDED);
        EXPECT_FALSE(b.algo->run.svDisabled);
        EXPECT_TRUE(b.algo->svDetector);
        EXPECT_TRUE(b.algo->novoDetector);
        EXPECT_EQ(b.algo->smallVariantVcf, "out.vcf.gz");
        EXPECT_EQ(b.algo->svDataFile, "d.vcf.gz");
        // Without a name of its own, this file is named after the output with _sv.data added.
        EXPECT_EQ(b.algo->svNames[2], "out.vcf.gz_sv.data");
        // The order is part of the check: the calls first, then the data evidence, then the mate
        // evidence.
        EXPECT_EQ(b.algo->outputFiles(), (std::vector<std::string>{"out.vcf.gz", "d.vcf.gz", "m.vcf.gz"}));
        // modeMask has one bit for each job mode, at the position of the mode's number.
        EXPECT_TRUE(b.algo->modeMask & (1u << JOB_SHARDED_TRAVERSAL));
    }
    {
        // With SV off there is no evidence to write, so the shard is accepted without the two
        // temporary outputs and lists the call file alone.
        Built b({"--disable_detector", "sv"}, JOB_SHARDED_TRAVERSAL);
        EXPECT_EQ(b.algo->state, Somalux::STATE_SHARDED);
        EXPECT_FALSE(b.algo->svDetector);
        EXPECT_EQ(b.algo->outputFiles(), std::vector<std::string>{"out.vcf.gz"});
    }
    // Each entry breaks one rule and meets the others. The solver in sharded mode, for example,
    // gets its three output options, so that only the clash of the two modes is left to complain
    // about.
    struct Refused {
        std::vector<std::string> options;
        int mode;
        const char* message;
    } refused[] = {
        {{}, JOB_SHARDED_TRAVERSAL, "Somalux: sharded mode requires options --data_tmp_output --mate_tmp_output\n"},
        {{"--sv_data_tmp_output", "d"},
         JOB_SHARDED_TRAVERSAL,
         "Somalux: sharded mode requires options --data_tmp_output --mate_tmp_output\n"},
        {{"--disable_detector", "sv", "--pre_output", "p.vcf.gz"},
         JOB_SHARDED_TRAVERSAL,
         "Somalux: sharded mode doesn't need --pre_output\n"},
        {{"--sv_solver", "--pre_output", "p", "--sv_data_tmp_output", "d", "--sv_mate_tmp_output", "m"},
         JOB_SHARDED_TRAVERSAL,
         "Somalux: --sv_solver and sharded mode are exclusive"},
        {{"--sv_solver", "--pre_output", "p", "--sv_data_tmp_output", "d"},
         JOB_TRAVERSAL,
         "Somalux: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output"},
    };
    for (const Refused& c : refused) {
        // The refusal comes as an exception from the constructor, so reaching the line after it
        // means the options were accepted, which is recorded as a failure without ending the loop.
        try {
            Built b(c.options, c.mode);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            // The whole text is compared here, its line break included, where the runs through the
            // driver search for a part of it.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The header lines the small-variant detector adds, by syn level, read by
// bcftools; a given VCF is checked against the reference by length only.
TEST(SomaluxRun, HeaderAndGivenAlleles)
{
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir;
    // The LOD keys for low mapping quality are expected at levels 2 and 3 and not at 0, the
    // p-value keys at level 3 only. The checks below test absence as strictly as presence.
    const char* const lowmqLod[] = {"NLODLOWMQ", "NLODFLOWMQ", "TLODLOWMQ"};
    const char* const lowmqPv[] = {"PVLOWMQ", "PVLOWMQ2"};
    for (const char* level : {"0", "2", "3"}) {
        const std::string out = dir.path(std::string("h") + level + ".vcf.gz");
        ChildResult r =
            runDriver(pairArgs({"--disable_detector", "sv", out}), [level] { setenv("syndbgmode", level, 1); });
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string header = runCommand("bcftools view -h " + out);
        // The order of the redirections matters: stderr is joined to the pipe first, and only then
        // is stdout thrown away. What is captured is thus bcftools' complaints alone, and an empty
        // text means it read the file without a warning.
        EXPECT_EQ(runCommand("bcftools view " + out + " 2>&1 >/dev/null"), "") << level;
        // The last three entries stop after the ID, so their number, type and description are left
        // open; the others are compared to the end of the line.
        for (const char* line :
             {"##FORMAT=<ID=AFDP,Number=1,Type=Integer,Description=\"Read depth to calculate AF\">",
              "##FORMAT=<ID=DPHC,Number=1,Type=Integer,Description=\"Read depth of high confidence alt and ref\">",
              "##FORMAT=<ID=ALTHC,Number=1,Type=Integer,Description=\"Depth of high confidence alt\">",
              "##FORMAT=<ID=AFLOWMQ,Number=1,Type=Float,Description=\"Allele fraction of the event in the tumor with "
              "low mapq reads\">",
              "##FORMAT=<ID=ALTHCLOWMQ,Number=1,Type=Integer,Description=\"Depth of high confidence alt with low mapq "
              "reads\">",
              "##INFO=<ID=NLODF,Number=1,Type=Float,Description=\"Normal LOD score at tumor frac\">",
              "##INFO=<ID=PV,Number=1,Type=Float,Description=\"Fisher's exact test p-value\">",
              "##INFO=<ID=PV2,Number=1,Type=Float,Description=\"Fisher's exact test p-value for high-confidence "
              "reads\">",
              "##INFO=<ID=FS,", "##INFO=<ID=SOR,", "##FORMAT=<ID=MQRankSumPS,"})
            EXPECT_NE(header.find(line), std::string::npos) << level << ": " << line;
        for (const char* key : lowmqLod)
            EXPECT_EQ(header.find(std::string("##INFO=<ID=") + key + ",") != std::string::npos, level[0] != '0')
                << level << " " << key;
        // Both sides are yes-or-no values, so a key that shows up at the wrong level fails just as
        // a missing one does. The comma after the key keeps PVLOWMQ from being found in the line
        // of PVLOWMQ2.
        for (const char* key : lowmqPv)
            EXPECT_EQ(header.find(std::string("##INFO=<ID=") + key + ",") != std::string::npos, level[0] == '3')
                << level << " " << key;
        EXPECT_NE(header.find("##TarvesimCommandLine.Somalux=<ID=Somalux"), std::string::npos);
    }
    // w01 is 1500 bases long; zz9 is not in the reference at all.
    const std::string fine = dir.path("fine.vcf"), off = dir.path("off.vcf");
    // The column line alone, so both given files hold no record and what decides is their contig
    // lines.
    const std::string body = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Two contigs for the accepted file: one whose length agrees with the reference and one the
    // reference does not know, which must be let through.
    writeWhole(fine, "##fileformat=VCFv4.2\n##contig=<ID=w01,length=1500>\n##contig=<ID=zz9,length=77>\n" + body);
    // The same name with 99 in place of 1500 bases is the difference that must be refused.
    writeWhole(off, "##fileformat=VCFv4.2\n##contig=<ID=w01,length=99>\n" + body);
    runCommand("bgzip -f " + fine + " && tabix -p vcf " + fine + ".gz && bgzip -f " + off + " && tabix -p vcf " + off +
               ".gz");
    const std::string out = dir.path("given.vcf.gz");
    // No --disable_detector is needed, because --given turns the structural-variant detector off
    // by itself.
    ChildResult ok = runDriver(pairArgs({"--given", fine + ".gz", out}));
    EXPECT_EQ(ok.status, 0) << ok.err;
    // With given alleles only those are called. The file has none, so the run succeeds and writes
    // a header without records.
    EXPECT_EQ(runCommand("bcftools view -H " + out + " | wc -l"), "0\n");
    ChildResult bad = runDriver(pairArgs({"--given", off + ".gz", dir.path("bad.vcf.gz")}));
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_NE(bad.err.find("Somalux: contigs in vcf " + off + ".gz are not compatible with the reference"),
              std::string::npos)
        << bad.err;
    // The contigs are checked before the output is opened, so a refused run leaves no file behind.
    EXPECT_FALSE(fileExists(dir.path("bad.vcf.gz")));
}

// Sharded halves joined by --merge equal one run; evidence parts joined by
// --merge_sv_data and --merge_sv_mate hold the records of their
// concatenation, and parts that are not the shards of one run's evidence of
// that kind are refused.
TEST(SomaluxRun, MergeRuns)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScopedEnv noLevel("syndbgmode", nullptr);
    ScratchDir dir;
    const std::string p1 = dir.path("p1.vcf.gz"), p2 = dir.path("p2.vcf.gz"), out = dir.path("out.vcf.gz");
    const std::string whole = dir.path("whole.vcf.gz");
    // The two lists split w01 to w16 between them at a contig boundary, in reference order and
    // with nothing left out, so that their join can equal the whole run.
    for (const auto& part : {std::make_pair(std::string("w01,w02,w03,w04,w05,w06,w07,w08"), p1),
                             std::make_pair(std::string("w09,w10,w11,w12,w13,w14,w15,w16"), p2)}) {
        // -t and --shard are driver options and have to come before --algo, hence the words of
        // pairArgs are appended to them.
        std::vector<std::string> args = {"-t", "2", "--shard", part.first};
        std::vector<std::string> rest = pairArgs({"--disable_detector", "sv", part.second});
        args.insert(args.end(), rest.begin(), rest.end());
        ChildResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A merge takes the output first and then the parts in order. It is run without -r and -i,
    // since it refuses them.
    ChildResult m = runDriver({"--algo", "Somalux", "--merge", out, p1, p2});
    ASSERT_EQ(m.status, 0) << m.err;
    ChildResult w = runDriver(pairArgs({"--disable_detector", "sv", whole}));
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(runCommand("bcftools view " + out + " 2>&1 >/dev/null"), "");
    // Compared without headers, because the recorded command lines of the runs differ while the
    // records must not.
    EXPECT_EQ(runCommand("bcftools view -H " + out), runCommand("bcftools view -H " + whole));
    // Prints each contig, position, REF and ALT that occurs more than once. A call made by both
    // shards would show here.
    EXPECT_EQ(runCommand("bcftools view -H " + out + " | cut -f1,2,4,5 | sort | uniq -d"), "");

    // Evidence parts of two shards, each saying its kind, samples and run
    // (the lines TNsv adds), or in the header form alone.
    auto evidence = [&](const std::string& name, const std::string& kind, const std::string& shards, const char* tumor,
                        const std::string& body, bool runLines = true,
                        const std::string& contigs = "##contig=<ID=w01,length=1500>\n##contig=<ID=w02,length=1500>\n",
                        const std::string& samples = "") {
        const std::string path = dir.path(name);
        std::string head = "##fileformat=VCFv4.2\n" + contigs;
        // Without the run lines the arguments kind, shards and tumor leave no trace in the file,
        // which is why the callers for the plain header form pass empty strings for the last two.
        if (runLines)
            head += "##TNsvEvidence=" + kind + "\n##TNsvTumorSample=" + tumor +
                    "\n##TNsvNormalSample=NORMAL\n##TNsvRun=driver -r ref.fa -i tumor.bam -i normal.bam" + shards +
                    " --algo Somalux\n";
        writeWhole(path, head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + samples + "\n" + body);
        // bgzip replaces the plain file by path.gz, the name returned. The -f lets names used for
        // both kinds, such as other.vcf, be written again on the second turn.
        runCommand("bgzip -f " + path);
        return path + ".gz";
    };
    // Builds two records of 8 columns. The kinds differ in the INFO keys and in the columns before
    // them: data evidence at w01:10 has five stars and end=11, while mate evidence has the read
    // name r10 and 99 in the QUAL column.
    auto lines = [](const std::string& kind, const char* contig, int a, int b) {
        std::string text;
        for (int pos : {a, b})
            text += std::string(contig) + "\t" + std::to_string(pos) +
                    (kind == "data" ? "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
                                          ";rct=3;type=L;ref=ACGTACGT;alt=TTGCA;tmapq=180;rd=9\n"
                                    : "\tr" + std::to_string(pos) + "\t*\t*\t99\t*\tAR=0;TN=1;OR=1;aprrname=" + contig +
                                          ";aprpos=1200;aprmapq=60;aprend=1300\n");
        return text;
    };
    const std::string joined = dir.path("joined.vcf.gz");
    // Read as plain text and not through bcftools, so that the records are compared byte for byte
    // with what was written.
    auto records = [](const std::string& vcf) { return runCommand("zcat " + shellQuote(vcf) + " | grep -v '^#'"); };
    auto runLine = [](const std::string& vcf) {
        // grep ends with status 1 when nothing matches, and a joined file without these lines is
        // an expected result here. The || true keeps that from counting as a failed command.
        return runCommand("zcat " + shellQuote(vcf) + " | grep '^##TNsv' || true");
    };
    // Both kinds go through the same checks. The other kind is needed too, to build parts that
    // must not be joined with this one.
    for (const std::string kind : {"data", "mate"}) {
        const std::string option = "--merge_sv_" + kind, otherKind = kind == "data" ? "mate" : "data";
        const std::string w1 = lines(kind, "w01", 10, 300), w2 = lines(kind, "w02", 1, 900);
        const std::string e1 = evidence("e1" + kind + ".vcf", kind, " --shard w01", "TUMOR", w1);
        const std::string e2 = evidence("e2" + kind + ".vcf", kind, " --shard w02", "TUMOR", w2);
        ChildResult j = runDriver({"--algo", "Somalux", option, joined, e1, e2});
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(j.err.find("hdr contig set size"), std::string::npos) << j.err;
        // The records come out in the order of the parts, unchanged: w01 at 10 and 300, then w02
        // at 1 and 900.
        EXPECT_EQ(records(joined), w1 + w2) << option;
        // The joined file names every part's shard, so that a solver run
        // can tell it from one part.
        EXPECT_EQ(runLine(joined), "##TNsvEvidence=" + kind +
                                       "\n##TNsvTumorSample=TUMOR\n##TNsvNormalSample=NORMAL\n##TNsvRun=driver -r "
                                       "ref.fa -i tumor.bam -i normal.bam --shard w01 --shard w02 --algo Somalux\n");
        // Joined as well: the shards of runs over intervals (no gap is looked
        // for: the intervals are not in the parts), a NO_COOR shard's part
        // anywhere, parts in the header form alone (the checks that need
        // the added lines left out, in one warning), and a mix (the joined
        // file then says nothing of its run).
        const std::string i1 = evidence("i1" + kind + ".vcf", kind, " --shard w01 --interval given", "TUMOR", w1);
        const std::string i2 = evidence("i2" + kind + ".vcf", kind, " --shard w02 --interval given", "TUMOR", w2);
        // A part without records. Its shard has no place among the contigs, so it may stand
        // before, between or after the others.
        const std::string nc = evidence("nc" + kind + ".vcf", kind, " --shard NO_COOR", "TUMOR", "");
        const std::string f1 = evidence("f1" + kind + ".vcf", kind, "", "", w1, false);
        const std::string f2 = evidence("f2" + kind + ".vcf", kind, "", "", w2, false);
        // With neither records nor the added lines, nothing in this part tells its kind, which the
        // longer warning has to say.
        const std::string fEmpty = evidence("fe" + kind + ".vcf", kind, "", "", "", false);
        const std::string warning = " no TNsvEvidence, TNsvTumorSample, TNsvNormalSample or TNsvRun header lines: "
                                    "the samples, runs and shards of the parts (their order, repeats and gaps) are "
                                    "not checked";
        // runLine is the end of the expected ##TNsvRun line, with the shards in the order of the
        // parts; empty means that no ##TNsv line may be there at all. An empty warning means that
        // the run must not warn.
        const struct {
            std::vector<std::string> parts;
            std::string records, runLine, warning;
        } joins[] = {
            {{i1, i2}, w1 + w2, "--shard w01 --shard w02 --interval given --algo Somalux\n", ""},
            {{i1}, w1, "--shard w01 --interval given --algo Somalux\n", ""},
            {{e1, nc, e2}, w1 + w2, "--shard w01 --shard NO_COOR --shard w02 --algo Somalux\n", ""},
            {{nc, e1, e2}, w1 + w2, "--shard NO_COOR --shard w01 --shard w02 --algo Somalux\n", ""},
            {{f1, f2}, w1 + w2, "", "Warning: Somalux: " + f1 + " " + f2 + " have" + warning + "\n"},
            {{e1, f2, fEmpty},
             w1 + w2,
             "",
             "Warning: Somalux: " + f2 + " " + fEmpty + " have" + warning + ", nor whether " + fEmpty +
                 ", which holds no record, is data or mate evidence\n"},
        };
        for (const auto& c : joins) {
            std::vector<std::string> args = {"--algo", "Somalux", option, joined};
            args.insert(args.end(), c.parts.begin(), c.parts.end());
            ChildResult m = runDriver(args);
            // An ASSERT, since all joins write to the same file: after a failed run the checks
            // below would read the result of the one before.
            ASSERT_EQ(m.status, 0) << testing::PrintToString(c.parts) << "\n" << m.err;
            EXPECT_EQ(records(joined), c.records) << testing::PrintToString(c.parts);
            const std::string line = runLine(joined);
            // One part without the lines is enough to leave them out of the joined file, even
            // though e1 in the mixed case has them.
            if (c.runLine.empty()) {
                EXPECT_EQ(line, "") << testing::PrintToString(c.parts);
            } else {
                EXPECT_NE(line.find("##TNsvRun=driver -r ref.fa -i tumor.bam -i normal.bam " + c.runLine),
                          std::string::npos)
                    << line;
            }
            if (c.warning.empty()) {
                EXPECT_EQ(m.err.find("Warning"), std::string::npos) << m.err;
            } else {
                EXPECT_NE(m.err.find(c.warning), std::string::npos) << m.err;
            }
        }
        // Refused before anything is joined: the parts out of order, one
        // given twice or missing, a part of the other kind or of other
        // samples or contigs, a VCF that is no evidence (records of other
        // keys, sample columns), a part cut short.
        const std::string other =
            evidence("other.vcf", otherKind, " --shard w02", "TUMOR", lines(otherKind, "w02", 1, 9));
        const std::string otherForm = evidence("otherf.vcf", otherKind, "", "", lines(otherKind, "w02", 1, 9), false);
        // Agrees with the first part in kind, contigs and shard and differs only in the tumor's
        // name, so the refusal can come only from the samples.
        const std::string stranger = evidence("stranger.vcf", kind, " --shard w02", "TUMOR2", w2);
        const std::string elsewhere = evidence("elsewhere.vcf", kind, "", "", w2, false,
                                               "##contig=<ID=w01,length=1500>\n##contig=<ID=w02,length=999>\n");
        const std::string plain = evidence("plain.vcf", kind, "", "", "w01\t10\ta\tA\tC\t.\t.\t.\n", false);
        const std::string calls =
            evidence("calls.vcf", kind, "", "", "", false,
                     "##contig=<ID=w01,length=1500>\n##contig=<ID=w02,length=1500>\n", "\tFORMAT\tTUMOR");
        // A bgzip file ends with an empty block of 28 bytes that marks its end. Taking off 30
        // bytes removes this mark and the last 2 bytes of the data before it, so the file stops
        // inside a block.
        const std::string cut = dir.path("cut.vcf.gz");
        const std::string whole2 = readWhole(e2);
        writeWhole(cut, whole2.substr(0, whole2.size() - 30));
        // The first part alone is refused here, as w02 is not covered, while the same shard of a
        // run over intervals is accepted above. The NO_COOR part does not fill the gap either.
        // Parts out of order and repeated parts share one message, which names the later part
        // first and then the one it collides with.
        const struct {
            std::vector<std::string> parts;
            std::string message;
        } refused[] = {
            {{e2, e1}, "Somalux: " + option + " " + e1 + " covers what " + e2 + " before it covers or passes"},
            {{e1, e1, e2}, "Somalux: " + option + " " + e1 + " covers what " + e1 + " before it covers or passes"},
            {{i2, i1}, "Somalux: " + option + " " + i1 + " covers what " + i2 + " before it covers or passes"},
            {{e1}, "Somalux: " + option + ": no part covers w02: a part is missing"},
            {{e1, nc}, "Somalux: " + option + ": no part covers w02: a part is missing"},
            {{e1, other}, "Somalux: " + option + " " + other + " holds "},
            {{e1, otherForm},
             "Somalux: " + option + " " + otherForm + " holds " + otherKind + " evidence, not " + kind + " evidence"},
            {{e1, stranger},
             "Somalux: " + option + " " + stranger + " holds the evidence of other samples (tumor \"TUMOR2\""},
            {{e1, elsewhere},
             "Somalux: " + option + " " + elsewhere + " has the contigs w01:1500 w02:999, not those of "},
            {{plain, e2},
             "Somalux: " + option + " " + plain +
                 " is not an evidence file of a TNsv or Somalux run (its first record"},
            {{e1, calls},
             "Somalux: " + option + " " + calls + " is not an evidence file of a TNsv or Somalux run (its header has " +
                 "the sample columns TUMOR)"},
            {{e1, cut}, "Failed to open file " + cut + ": "},
        };
        for (const auto& r : refused) {
            std::vector<std::string> args = {"--algo", "Somalux", option, joined};
            args.insert(args.end(), r.parts.begin(), r.parts.end());
            ChildResult m = runDriver(args);
            EXPECT_EQ(m.status, 1) << r.message << "\n" << m.err;
            EXPECT_NE(m.err.find(r.message), std::string::npos) << r.message << "\n" << m.err;
            // A refusal must speak to the user in terms of the files; the name of the internal
            // class that reads them must not show through.
            EXPECT_EQ(m.err.find("VcfHandle"), std::string::npos) << m.err;
        }
        // The last successful join and its index are removed, so the turn for the other kind
        // starts without them. The results are ignored, since either file may be absent.
        unlink(joined.c_str());
        unlink((joined + ".tbi").c_str());
    }
}

// The kit's small set with SV off, at syn 0 and with --syn_mode: outputs
// that bcftools reads without a word and tabix indexes.
TEST(SomaluxRun, SmallKit)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScopedEnv noLevel("syndbgmode", nullptr);
    ScratchDir dir;
    // The two turns differ in more than the syn option: the plain output is taken from a run
    // shared with another test, the other is made here with 4 as the thread argument.
    for (bool syn : {false, true}) {
        const std::string out = dir.path(syn ? "syn.vcf.gz" : "plain.vcf.gz");
        if (syn) {
            std::vector<std::string> args = kitPair(kit, "4");
            args.insert(args.end(), {"--algo", "Somalux", "--disable_detector", "sv", "--tumor_sample", "TUMOR",
                                     "--normal_sample", "NORMAL", "-d", kit + "/dbsnp.vcf.gz", "--syn_mode", out});
            ChildResult r = runDriver(args);
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            // The plain run is the kit call test's run on 8 threads.
            const std::string shared = somaluxKitRun();
            // An empty string means there is no shared run to read from, so the test must stop
            // before building a path from it.
            ASSERT_FALSE(shared.empty());
            // Copied into the scratch directory so that the index made below is written beside the
            // copy and the shared directory stays as it is.
            writeWhole(out, readWhole(shared + "/o.vcf.gz"));
        }
        EXPECT_EQ(runCommand("bcftools view " + out + " 2>&1 >/dev/null"), "") << syn;
        runCommand("tabix -f -p vcf " + out);
        EXPECT_TRUE(fileExists(out + ".tbi"));
        // A file that reads well could still be empty, so at least one record has to pass the
        // filters.
        EXPECT_NE(runCommand("bcftools view -H -f PASS " + out + " | wc -l"), "0\n") << syn;
    }
}

// A debug locus of the slice (dbgloc w02:701, its somatic C>T) at a syn
// level: the call's lines of which TNInfo and counts it computes (the
// LOWMQ forms too), the normal threshold, numPass and the ALT index, the
// clips concerned under "recover filtered reads" and "annotation read
// likelihoods per allele", the values of calcTNInfo and calcAltRefCnt, and
// the active-locus test's line; the output is that of a run without.
TEST(SomaluxRun, DebugLocusTraces)
{
    REQUIRE_PROGRAM("bgzip");
    ScopedEnv noLevel("syndbgmode", nullptr);
    ScratchDir dir;
    std::vector<std::string> args = pairArgs({"--syn_mode", dir.path("out.vcf.gz")});
    // --interval belongs to the driver and so goes to the front, before --algo. It keeps the run
    // to the contig that holds the locus.
    args.insert(args.begin(), {"--interval", "w02"});
    // The line break that begins each text ties it to the start of a trace line, and one at the
    // end closes the line, so numPass 1 cannot match numPass 10. The colon after OVERLAP keeps the
    // plain form from being satisfied by the LOWMQ one.
    tracedRunChangesNothing(args, "w02:701#452",
                            {"\nCalculat TNInfo for CLIP_ALLELE_PASS_OVERLAP: w02:701\n  best normal genotype 0/0 ",
                             "\nCalculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ: w02:701\n",
                             "\nnormal threshold 2.2000 ", "\nnumPass 1 call_alt_idx 0\n",
                             "\ncalcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n  ALT 0 mean margin ",
                             "\ncalcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", "\nrecover filtered reads\n",
                             "\nannotation read likelihoods per allele\n  ", "\nACTIVE locus w02:701 "});
}

// A region of the kit's pair holding a somatic deletion, at a syn level
// (typed SV records): the same output at -t 1, 2, 4 and 8, and every REF the
// reference's base at POS (bcftools norm -c e), breakend records included.
TEST(SomaluxRun, KitRegionTheSameAtAnyThreadCount)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    ScopedEnv noLevel("syndbgmode", nullptr);
    ScratchDir dir;
    std::string first;
    // The last entry is no thread count but marks the run without --syn_mode, in which structural
    // variants are written as breakend records. It runs with 4 threads.
    for (const char* threads : {"1", "2", "4", "8", "bnd"}) {
        const bool breakends = std::string(threads) == "bnd";
        const std::string out = dir.path(std::string("t") + threads + ".vcf.gz");
        std::vector<std::string> args = kitPair(kit, breakends ? "4" : threads);
        args.insert(args.end(), {"--interval", "chr1:160000-170000", "--algo", "Somalux", "--tumor_sample", "TUMOR",
                                 "--normal_sample", "NORMAL"});
        if (!breakends)
            args.push_back("--syn_mode");
        args.push_back(out);
        const ChildResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // With -c e bcftools ends with an error at the first REF that differs from the reference,
        // so the exit status is the whole result and the normalized output is thrown away.
        const ChildResult norm =
            runShell("bcftools norm -f " + shellQuote(kit + "/ref.fa") + " -c e " + shellQuote(out) + " -o /dev/null");
        EXPECT_EQ(norm.status, 0) << threads << ": " << norm.err;
        // This run has other options than the rest, so its records are checked against the
        // reference only and not compared with the syn runs.
        if (breakends)
            continue;
        // The recorded command line holds the thread count and the output's name, which differ
        // from run to run, so it is left out. The other header lines are compared together with
        // the records.
        const std::string body = runCommand("bgzip -dc " + shellQuote(out) + " | grep -v '^##TarvesimCommandLine'");
        // The run on 1 thread comes first and becomes the measure for the others. The deletion is
        // looked for only once: the later texts have to equal this one, and without it the test
        // could pass on outputs that are alike but lack the call.
        if (first.empty()) {
            first = body;
            EXPECT_NE(body.find(";SVTYPE=DEL;"), std::string::npos) << body;
        }
        EXPECT_EQ(body, first) << threads << " threads";
    }
}

}  // namespace
