/*
 * Sets up a tumor-normal SNV caller and puts its output files together. The constructor parses the
 * options and either takes a list of partial files to join or checks the inputs and builds the
 * statistical tables; init then opens site caches and outputs and writes headers. Shard results go
 * through mergeResult, which appends their temporary parts in arrival order and leaves out a
 * coverage header where a shard carries on from the last one. finish closes the outputs, or in
 * merge mode does the whole join. The text join recognises files by the header lines writeHeaders
 * makes.
 */
#include "algo/onco/tnsnv/tnsnv.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include "algo/algo/optionparser.h"
#include "algo/tnsamples/tumornormalsamples.h"
#include "algo/vcall/callerunit.h"
#include "algo/vcalgo/partialvcfs.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/commandlineheader.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

// Shared by the whole process, not held per caller: once --more_info_in_vcf sets it nothing here
// clears it, and buildVcfHeader declares the extra fields from it.
bool TNsnv::moreInfoInVcf = false;

namespace {

TemplateAlgoBuilder<TNsnv> tnsnvBuilder("TNsnv", "TNsnv");

}  // namespace

// The loci traced on standard error ("dbgloc") and the lock that keeps one
// locus's trace together.
CallerUnit& TNsnv::debugUnit()
{
    // Built on the first call and shared by later ones; C++ makes that construction happen once
    // even when threads race to it.
    static CallerUnit unit("TNsnv");
    return unit;
}

namespace {

// Used for the help text and for parsing. parseOptions matches these names by string and passes
// over one it has no branch for, so a new entry needs a branch there too or it has no effect. The
// null entry ends the table.
const OptionEntry kTNsnvOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    kNormalSampleOption,
    kTumorSampleOption,
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, "Sample name used in PON mode"},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The value is read as a double and then narrowed, so a number within the range may still not fit:
// 1e39 is a valid double but becomes infinite as a float, and is refused.
float floatOption(const std::string& name, const char* option, const char* text, double min, double max)
{
    double v = optionDouble(name, option, text, min, max);
    float f = static_cast<float>(v);
    if (!std::isfinite(f))
        throw std::invalid_argument(name + ": invalid " + option + " " + text);
    return f;
}

}  // namespace

// In step with failureDescriptions: buildVcfHeader pairs the two by index, so a new reason goes at
// the same place in both.
const char* const TNsnv::failureNames[FAIL_COUNT] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

const char* const TNsnv::failureDescriptions[FAIL_COUNT] = {
    "Rejected due to low fstar tumor lod",
    "Rejected due to nearby indels",
    "Rejected due to possible contamination",
    "Rejected due to germline risk",
    "Rejected due to low normal lod",
    "Rejected due to alt allele in normal",
    "Rejected due to clustered read position",
    "Rejected due to strand artifact",
    "Rejected due to too many mapq0 reads in poor_mapping_region",
    "Rejected due to low alternate_allele_mapq in poor_mapping_region",
    "Rejected due to panel_of_normals has the same variant",
    "Rejected due to triallelic site",
};

// There are three ways out: after printing help, after collecting the parts for a merge, and after
// the full set-up for calling. The merge path returns before the reference and read checks and
// builds no tables, since joining needs neither.
TNsnv::TNsnv(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    modeMask = 1u << JOB_TRAVERSAL;
    OptionParser parser;
    parser.addTable(kTNsnvOptions);
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                          &parser))
        return;
    addCommandLineItem(argc, argv);
    bool merge = false;
    parseOptions(argc, argv, merge, mergeKind_);
    outputs[OUT_VCF] = outputArgument(*this, argc, argv, merge);
    if (merge) {
        if (settings->jobMode != JOB_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        // argv[optind] is the output and the parts follow it, so two arguments are the least that
        // works: the output and one part.
        if (argc - optind < 2)
            throw std::invalid_argument(name + ": no partial files for merge");
        // The join is written by finish: no output may be made before the
        // driver has checked the output against the parts it reads.
        mergeParts_.assign(argv + optind + 1, argv + argc);
        checkPartsGivenOnce(name, mergeParts_);
        // The VCFs are appended as given, so they are checked as the other
        // callers' parts are; the texts carry their places in their lines,
        // checked while they are joined.
        if (mergeKind_ == MERGE_VCF)
            checkPartialVcfs(name, outputs[OUT_VCF], mergeParts_, true);
        modeMask |= 1u << JOB_NON_TRAVERSAL;
        return;
    }
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    // buildTables feeds this into the tumor power table and the tumor model, so it must be set
    // first. The larger of the two wins: 0.02 contamination and 0 mutated cells give 0.02.
    minAlleleFraction = std::max(static_cast<double>(min_cell_mutation_frac), static_cast<double>(contamination_frac));
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
    buildTables();
    debugUnit().loadDebugLoci();
    selectSamples();
}

// After a finish that succeeded, writer and files are already null. Otherwise the text files are
// closed here without completeOutput, so a run that failed does not complete its staged outputs.
TNsnv::~TNsnv()
{
    delete writer;
    for (FILE*& f : files)
        if (f) {
            fclose(f);
            f = nullptr;
        }
    delete dbsnp;
    for (VCFCache* c : cosmic)
        delete c;
    for (VCFCache* c : pon)
        delete c;
}

void TNsnv::addCommandLineItem(int argc, char** argv)
{
    addCommandLineHeader(header, name, quotedHeaderValue(Algo::commandLine(settings, argc, argv)));
}

// Numeric options are looked up in the three tables below, which tie a name to its member and
// range; the rest go through the chain of comparisons. An option given twice keeps its last value,
// except cosmic and pon, which collect paths. merge is set but not cleared, so the caller must
// start it as false.
void TNsnv::parseOptions(int argc, char** argv, bool& merge, MergeKind& kind)
{
    OptionParser parser;
    parser.addTable(kTNsnvOptions);
    kind = MERGE_VCF;
    static const std::map<std::string, int> outputOption = {
        {"call_stats_out", OUT_CALL_STATS},   {"stdcov_out", OUT_STDCOV},
        {"q20cov_out", OUT_Q20COV},           {"power_out", OUT_POWER},
        {"tumor_depth_out", OUT_TUMOR_DEPTH}, {"normal_depth_out", OUT_NORMAL_DEPTH},
    };
    // Fractions and powers lie in [0, 1] (a clip fraction of -1 let no read
    // through); counts and qualities are never negative.
    const double anyValue = -DBL_MAX, fraction = 1;
    struct FloatOption {
        const char* option;
        float* value;
        double min, max;
    };
    const FloatOption floats[] = {
        {"min_init_tumor_lod", &min_init_tumor_lod, anyValue, DBL_MAX},
        {"min_tumor_lod", &min_tumor_lod, anyValue, DBL_MAX},
        {"contamination_frac", &contamination_frac, 0, fraction},
        {"min_cell_mutation_frac", &min_cell_mutation_frac, 0, fraction},
        {"min_strand_bias_lod", &min_strand_bias_lod, anyValue, DBL_MAX},
        {"min_strand_bias_power", &min_strand_bias_power, 0, fraction},
        {"min_dbsnp_normal_lod", &min_dbsnp_normal_lod, anyValue, DBL_MAX},
        {"min_normal_allele_frac", &min_normal_allele_frac, 0, fraction},
        {"min_tumor_allele_frac", &min_tumor_allele_frac, 0, fraction},
        {"max_read_clip_frac", &max_read_clip_frac, 0, fraction},
        {"max_mapq0_frac", &max_mapq0_frac, 0, fraction},
    };
    struct DoubleOption {
        const char* option;
        double* value;
        double min, max;
    };
    const DoubleOption doubles[] = {
        {"min_normal_lod", &min_normal_lod, anyValue, DBL_MAX},
        {"min_pir_median", &min_pir_median, 0, DBL_MAX},
        {"min_pir_mad", &min_pir_mad, 0, DBL_MAX},
        {"max_normal_alt_frac", &max_normal_alt_frac, 0, fraction},
        {"power_allele_frac", &power_allele_frac, 0, fraction},
    };
    struct IntOption {
        const char* option;
        int32_t* value;
        int min, max;
    };
    const IntOption ints[] = {
        {"min_base_qual", &min_base_qual, 0, 255},
        {"max_indel", &max_indel, 0, INT_MAX},
        {"max_normal_alt_cnt", &max_normal_alt_cnt, 0, INT_MAX},
        {"max_normal_alt_qsum", &max_normal_alt_qsum, 0, INT_MAX},
    };
    while (const char* option = parser.next(argc, argv)) {
        std::string o = option;
        if (o.empty())
            throw std::invalid_argument(name + ": unknown option ");
        bool done = false;
        for (const FloatOption& f : floats)
            if (o == f.option) {
                *f.value = floatOption(name, option, optarg, f.min, f.max);
                done = true;
            }
        for (const DoubleOption& d : doubles)
            if (o == d.option) {
                *d.value = optionDouble(name, option, optarg, d.min, d.max);
                done = true;
            }
        for (const IntOption& i : ints)
            if (o == i.option) {
                *i.value = optionInteger(name, option, optarg, i.min, i.max);
                done = true;
            }
        // pon_sample and tumor_sample fill the same member, and merge_vcf and merge_txt the same
        // kind, so of either pair the later one on the command line counts.
        auto out = outputOption.find(o);
        if (done)
            continue;
        if (out != outputOption.end())
            outputs[out->second] = optarg;
        else if (o == "dbsnp")
            dbsnpPath = optarg;
        else if (o == "normal_sample")
            normalSample = optarg;
        else if (o == "tumor_sample" || o == "pon_sample")
            tumorSample = optarg;
        else if (o == "cosmic")
            cosmicPaths.push_back(optarg);
        else if (o == "pon")
            ponPaths.push_back(optarg);
        else if (o == "detect_pon")
            detect_pon = true;
        else if (o == "out_only_pass")
            out_only_pass = true;
        else if (o == "out_all_locus")
            out_all_locus = true;
        else if (o == "out_all_allele")
            out_all_allele = true;
        else if (o == "verbose_wiggle_file")
            verbose_wiggle_file = true;
        else if (o == "more_info_in_vcf")
            moreInfoInVcf = true;
        else if (o == "merge")
            merge = true;
        else if (o == "merge_vcf")
            kind = MERGE_VCF;
        else if (o == "merge_txt")
            kind = MERGE_TXT;
        else if (o == "max_alt_mapq")
            // A mapping quality: 256 must not wrap to 0.
            max_alt_mapq = static_cast<uint8_t>(optionInteger(name, option, optarg, 0, 255));
    }
}

// Works from the option values as they stand at this call: changing a threshold afterwards would
// leave the tables out of step with it. min_base_qual, the LOD limits and minAlleleFraction must
// be final here.
void TNsnv::buildTables()
{
    TimerScope timer(findNamedTimer("algo_cache_init"));
    tnsnv::buildTNsnvTables(min_base_qual);
    tumorPowerTable.build(powerTableSize, powerErrorRate, minAlleleFraction, min_tumor_lod, power_allele_frac, true);
    strandPowerTable.build(powerTableSize, powerErrorRate, 0, min_strand_bias_lod, 1.0);
    // The two normal tables differ only in the LOD limit they are built for, which gives dbSNP
    // loci a limit of their own.
    normalPowerTable.build(powerTableSize, powerErrorRate, min_normal_lod);
    dbsnpNormalPowerTable.build(powerTableSize, powerErrorRate, min_dbsnp_normal_lod);
    normalModel.build(0.5, 0);
    tumorModel.build(minAlleleFraction, 0);
}

// The names as given are matched first and checked by requireTumorNormal. A missing tumor name is
// filled in from the match afterwards, and just in panel mode, so that buildVcfHeader has a sample
// to declare.
void TNsnv::selectSamples()
{
    const InputSet& inputs = *settings->reads->inputSet;
    const TumorNormalMatch match = matchTumorNormal(inputs, tumorSample, normalSample, detect_pon);
    requireTumorNormal(name, inputs, match, tumorSample, normalSample);
    tumorIndex = match.tumorIndex;
    normalIndex = match.normalIndex;
    if (detect_pon && tumorSample.empty())
        tumorSample = match.panelSample;
}

// The local list hides the member of the same name. dbsnpPath goes in even when it is empty, so a
// user of this list must expect an empty entry; outputFiles leaves such paths out.
std::vector<std::string> TNsnv::inputFiles() const
{
    std::vector<std::string> files = mergeParts_;
    files.push_back(dbsnpPath);
    files.insert(files.end(), cosmicPaths.begin(), cosmicPaths.end());
    files.insert(files.end(), ponPaths.begin(), ponPaths.end());
    return files;
}

VCFCache* TNsnv::openCache(const std::string& path) const
{
    return openSiteVcf(settings->ref, path, name);
}

// Help and merge runs stop after the base init, as a merge opens its output in finish. In the
// other modes the outputs must be open before writeHeaders, which skips those that are null.
void TNsnv::init()
{
    if (settings->jobMode == JOB_HELP || settings->jobMode == JOB_NON_TRAVERSAL) {
        Algo::init();
        return;
    }
    Algo::init();
    if (!dbsnpPath.empty())
        dbsnp = openCache(dbsnpPath);
    for (const std::string& p : cosmicPaths)
        cosmic.push_back(openCache(p));
    for (const std::string& p : ponPaths)
        pon.push_back(openCache(p));
    for (int i = 0; i < OUT_COUNT; ++i) {
        if (outputs[i].empty())
            continue;
        if (i == OUT_VCF) {
            // Held by a unique_ptr until open has returned, so a throw there frees the writer and
            // leaves the member null.
            std::unique_ptr<VCFWriter> w(new VCFWriter(name));
            w->options.format = "vcf";
            w->options.partial = settings->jobMode == JOB_SHARDED_TRAVERSAL;
            w->open(outputs[i]);
            writer = w.release();
            continue;
        }
        files[i] = openStagedFile(outputs[i]);
        if (!files[i]) {
            perror(redactSecrets(outputs[i]).c_str());
            throw std::runtime_error(name + ": failed to open output file");
        }
    }
    writeHeaders();
}

// Runs even when no VCF is asked for, so writer is tested before its index is touched. The
// reference's contigs go both into the header lines and into that index.
void TNsnv::buildVcfHeader()
{
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    settings->ref->getContigs(contigs, index);
    const std::string& refPath = settings->ref->path();
    const char* assembly = VariantCallAlgo::guessAssembly(refPath.c_str());
    for (const Contig& c : contigs) {
        char length[32];
        snprintf(length, sizeof(length), "%d", static_cast<int>(c.length));
        // The arguments after the name are key and value pairs, and a null const char* ends them;
        // leaving it out would let the reading run past the last one.
        header.addItem("contig", c.name, "length", length, "assembly", assembly, (const char*)nullptr);
    }
    header.addMeta("reference", ("file://" + refPath).c_str());
    if (writer)
        writer->index->setContigs(contigs);
    header.addItem("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", (const char*)nullptr);
    header.addItem("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"",
                   (const char*)nullptr);
    if (moreInfoInVcf) {
        for (int b = 0; b < FAIL_COUNT; ++b)
            header.addItem("FILTER", failureNames[b], "Description",
                           ("\"" + std::string(failureDescriptions[b]) + "\"").c_str(), (const char*)nullptr);
        header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    header.addStandardFormat("AD");
    header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    header.addStandardFormat("GQ");
    header.addStandardFormat("GT");
    header.addStandardFormat("PL");
    header.addFormat("SS", "1", "Integer",
                     "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                     "transcriptional modification,5=unknown\"");
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (moreInfoInVcf) {
        header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
        header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    // The samples are declared tumor first, and a run without a normal name declares one sample.
    // Code that fills the sample columns has to keep to this order.
    header.addSample(tumorSample.c_str());
    if (!normalSample.empty())
        header.addSample(normalSample.c_str());
}

// joinTextParts recognises these files by their opening: "##" means a table with two header lines,
// "track " a coverage track with one. Another header line here, or a different first word, would
// have to be followed there.
void TNsnv::writeHeaders()
{
    if (files[OUT_CALL_STATS]) {
        static const char* const columns[] = {"contig",
                                              "position",
                                              "context",
                                              "ref_allele",
                                              "alt_allele",
                                              "tumor_name",
                                              "normal_name",
                                              "score",
                                              "dbsnp_site",
                                              "covered",
                                              "power",
                                              "tumor_power",
                                              "normal_power",
                                              "normal_power_nsp",
                                              "normal_power_wsp",
                                              "total_reads",
                                              "map_Q0_reads",
                                              "init_t_lod",
                                              "t_lod_fstar",
                                              "t_lod_fstar_forward",
                                              "t_lod_fstar_reverse",
                                              "tumor_f",
                                              "contaminant_fraction",
                                              "contaminant_lod",
                                              "t_q20_count",
                                              "t_ref_count",
                                              "t_alt_count",
                                              "t_ref_sum",
                                              "t_alt_sum",
                                              "t_ref_max_mapq",
                                              "t_alt_max_mapq",
                                              "t_ins_count",
                                              "t_del_count",
                                              "normal_best_gt",
                                              "init_n_lod",
                                              "normal_f",
                                              "n_q20_count",
                                              "n_ref_count",
                                              "n_alt_count",
                                              "n_ref_sum",
                                              "n_alt_sum",
                                              "power_to_detect_positive_strand_artifact",
                                              "power_to_detect_negative_strand_artifact",
                                              "strand_bias_counts",
                                              "tumor_alt_fpir_median",
                                              "tumor_alt_fpir_mad",
                                              "tumor_alt_rpir_median",
                                              "tumor_alt_rpir_mad",
                                              "observed_in_normals_count",
                                              "failure_reasons",
                                              "judgement"};
        FILE* f = files[OUT_CALL_STATS];
        fprintf(f, "##tarvsim %s\n", name.c_str());
        size_t n = sizeof(columns) / sizeof(columns[0]);
        for (size_t i = 0; i < n; ++i)
            fprintf(f, i + 1 < n ? "%s\t" : "%s\n", columns[i]);
    }
    buildVcfHeader();
    if (writer)
        writer->writeHeader(header);
    // Counts on the enum placing the coverage outputs from OUT_STDCOV to the end, after the VCF
    // and the table; mergeResult makes the same assumption.
    for (int i = OUT_STDCOV; i < OUT_COUNT; ++i)
        if (files[i])
            fputs("track type=wiggle_0 name=SomaticCoverage\n", files[i]);
}

// Besides answering, this moves the join's state: when the shard does not carry on, its start
// becomes the start of a new run. nextPos is one past the last position, so a shard that ended
// with nextPos 1000 is continued by one starting at 1000 on the same contig. While fresh is set
// the answer is no.
bool TNsnv::WiggleJoin::continues(const std::string& contig, int32_t first)
{
    bool yes = !fresh && contig == lastContig && first == nextPos;
    if (!yes) {
        firstContig = contig;
        firstPos = first;
    }
    fresh = false;
    return yes;
}

// Call it after continues, which compares against the values stored here; calling it first would
// compare a shard with its own end.
void TNsnv::WiggleJoin::end(const std::string& contig, int32_t next)
{
    lastContig = contig;
    nextPos = next;
}

// Takes ownership of result and deletes it on return; null is accepted and does nothing. Shards
// have to arrive in genome order, since parts are appended as they come. A shard marked empty adds
// no coverage values and leaves the join's state alone, but its VCF and table parts are still
// copied.
void TNsnv::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    if (!result)
        return;
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        throw std::runtime_error(name + ": unexpected shard result");
    // Every part is removed whether or not joining it worked.
    struct RemoveParts {
        // Stays valid in the destructor: owned is declared earlier, so it is destroyed after this
        // guard.
        Result* r;
        ~RemoveParts()
        {
            for (const std::string& p : r->parts)
                if (!p.empty())
                    unlink(p.c_str());
        }
    } removeParts{r};
    bool trackHeader = false;
    if (!r->empty) {
        // continues must be the left operand: it updates the join, and with verbose_wiggle_file
        // first the short circuit would skip that. The verbose flag then forces a header for each
        // shard that is not empty.
        trackHeader = !join.continues(r->firstContig, r->firstPos) || verbose_wiggle_file;
        join.end(r->lastContig, r->nextPos);
    }
    for (int i = 0; i < OUT_COUNT; ++i) {
        if (outputs[i].empty() || r->parts[i].empty())
            continue;
        if (i == OUT_VCF) {
            writer->appendTempFile(r, r->parts[i].c_str());
            continue;
        }
        if (i >= OUT_STDCOV) {
            if (r->empty)
                continue;
            if (trackHeader)
                writeFixedStep(files[i], r->firstContig.c_str(), r->firstPos);
        }
        copyPart(i, r->parts[i]);
    }
}

// position is 0-based and wiggle starts are 1-based, so 0 is written as start=1.
void TNsnv::writeFixedStep(FILE* file, const char* contig, int32_t position)
{
    fprintf(file, "fixedStep chrom=%s start=%d step=1\n", contig, position + 1);
}

void TNsnv::copyPart(int index, const std::string& part)
{
    FILE* in = fopen(part.c_str(), "rb");
    if (!in) {
        perror(part.c_str());
        throw std::runtime_error(name + ": failed to open temp file");
    }
    std::unique_ptr<FILE, int (*)(FILE*)> guard(in, fclose);
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        if (fwrite(buf, 1, n, files[index]) != n)
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(),
                        redactSecrets(outputs[index]).c_str(), strerror(errno));
    // fread returns 0 at the end of the file and on an error alike; ferror tells the two apart, so
    // a part read halfway is not taken as whole.
    if (ferror(in)) {
        perror(part.c_str());
        throw std::runtime_error(name + ": failed to open temp file");
    }
}

// Does nothing for a slot with no open file, which lets finish call it for the whole range, the
// VCF slot included. The stream counts as failed if the flush, an earlier write or the close
// failed. Without a failure the staged output is completed; otherwise it is discarded before the
// throw.
void TNsnv::closeTextOutput(int index)
{
    FILE* f = files[index];
    if (!f)
        return;
    // Cleared before the close, so a throw below cannot lead the destructor to close the stream a
    // second time.
    files[index] = nullptr;
    int err = 0;
    if (fflush(f) != 0)
        err = errno;
    // ferror reports a write that failed earlier, whose errno may be long gone; err can then stay
    // 0 and the message falls back on EIO.
    bool failed = err != 0 || ferror(f);
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (!failed) {
        completeOutput(outputs[index]);
        return;
    }
    discardOutput(outputs[index]);
    THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(),
                redactSecrets(outputs[index]).c_str(), strerror(err ? err : EIO));
}

void TNsnv::finish()
{
    if (!mergeParts_.empty()) {
        joinPartialFiles();
        return;
    }
    if (writer) {
        // Moved into a local owner, with the member cleared before close: if close throws, the
        // writer is freed once, here, and not again by the destructor.
        std::unique_ptr<VCFWriter> w(writer);
        writer = nullptr;
        w->close();
    }
    // Every output is closed; the first failure is reported.
    std::string failure;
    for (int i = 0; i < OUT_COUNT; ++i) {
        try {
            closeTextOutput(i);
        } catch (const std::exception& e) {
            if (failure.empty())
                failure = e.what();
        }
    }
    if (!failure.empty())
        throw std::runtime_error(failure);
}

// Parts go in as listed on the command line, with no sorting. The constructor has already passed
// VCF parts to checkPartialVcfs; text parts are checked during their own join.
void TNsnv::joinPartialFiles()
{
    if (mergeKind_ == MERGE_TXT) {
        joinTextParts();
        return;
    }
    std::unique_ptr<VCFWriter> merged(new VCFWriter(name));
    merged->options.format = "vcf";
    merged->open(outputs[OUT_VCF]);
    for (const std::string& part : mergeParts_)
        merged->merge(part);
    merged->close();
}

namespace {

// Hands `piece` each stretch of the `n` bytes at `p` that holds no newline
// (a line, or the part of one that a block boundary cut), and calls
// `lineEnd` at each newline; a line cut by the block's end goes on in the
// next call.
template <class Piece, class LineEnd>
void forEachLinePiece(const char* p, size_t n, Piece&& piece, LineEnd&& lineEnd)
{
    // "ab\ncd" gives piece "ab", lineEnd, piece "cd" and no lineEnd. An empty line gives a piece
    // of length 0 whose pointer is at the newline, so a callback may still read its first byte, as
    // TrackCursor does.
    while (n) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', n));
        size_t len = nl ? static_cast<size_t>(nl - p) : n;
        piece(p, len);
        if (!nl)
            return;
        lineEnd();
        p = nl + 1;
        n -= len + 1;
    }
}

// The places a text join has copied up to, where the text names them (a
// table's contig and position columns, a track's "fixedStep" lines): each
// part must start after the place where the part before it ended, as the
// VCF parts must, or the joined text would hold a stretch twice or out of
// order. The texts name no contig order: a part that starts on a contig
// copied before, other than the last, is out of place; a new contig is
// taken to follow the last.
struct TextPlaces {
    TextPlaces(const std::string& caller, const std::vector<std::string>& parts) : caller(caller), parts(parts) {}

    // The part being copied, from its first byte.
    void begin(size_t part)
    {
        current = part;
        placed = false;
    }

    // A place (1-based) in the part being copied; its first is refused
    // when it is not after the last place copied.
    void reach(std::string_view c, long p)
    {
        if (!placed) {
            placed = true;
            // After chr2:500, a part opening at chr2:501 passes and one at chr2:500 is refused; so
            // is one opening on chr1 if chr1 was copied before. Later places in the part are
            // recorded without a test.
            if (last != kNone && (c == contig ? p <= pos : contigs.count(c) > 0))
                refusePartOutOfOrder(caller, parts[current], std::string(c), p, parts[last], contig, pos);
        }
        if (c != contig) {
            contig.assign(c.data(), c.size());
            contigs.insert(contig);
        }
        pos = p;
        last = current;
    }

    static constexpr size_t kNone = SIZE_MAX;
    const std::string& caller;
    const std::vector<std::string>& parts;
    // The transparent comparison lets count take a string_view without building a string.
    std::set<std::string, std::less<>> contigs;  // every contig copied
    std::string contig;                          // the last place copied
    long pos = 0;
    size_t last = kNone;  // the part of the last place
    size_t current = 0;
    bool placed = false;  // the part being copied gave a place
};

// Follows a call-statistics table's rows while it is copied: the contig and
// position of each row (the comment and column lines have none).
struct RowCursor {
    explicit RowCursor(TextPlaces& places) : places(places) {}

    // A row may be cut by a block's end, so its opening bytes gather in head over several calls,
    // at most kHead of them, and endRow uses them once the newline comes.
    void feed(const char* p, size_t n)
    {
        forEachLinePiece(
            p, n,
            [this](const char* piece, size_t len) {
                // The first columns are all a row's place needs.
                if (head.size() < kHead)
                    head.append(piece, std::min(len, kHead - head.size()));
            },
            [this] { endRow(); });
    }

    // The comment line has no tab and the column line no number after its first tab, so neither
    // gives a place. A row that opens with chr1, a tab, 123 and a tab gives chr1 and 123.
    void endRow()
    {
        size_t tab = head.find('\t');
        if (tab != std::string::npos && tab > 0) {
            const char* at = head.c_str() + tab + 1;
            char* end = nullptr;
            long pos = strtol(at, &end, 10);
            // A position the head cut short is no place.
            if (end != at && (*end == '\t' || (*end == '\0' && head.size() < kHead)))
                places.reach(std::string_view(head.data(), tab), pos);
        }
        // Cleared even when the row gave no place, or its bytes would run into the next row.
        head.clear();
    }

    static constexpr size_t kHead = 1024;
    TextPlaces& places;
    std::string head;  // the row's first bytes, as far as read
};

// Follows the positions of a coverage track while it is copied, so that a
// later part whose first block continues the last one joins it, and tells
// `places` where each block starts.
struct TrackCursor {
    explicit TrackCursor(TextPlaces& places) : places(places) {}

    TextPlaces& places;
    std::string chrom;
    long next = 0;         // 1-based position of the next value
    long blockValues = 0;  // values since the last "fixedStep" line
    long values = 0;       // values copied
    bool atLineStart = true;
    bool inHeader = false;
    std::string pending;

    void feed(const char* p, size_t n)
    {
        forEachLinePiece(
            p, n,
            [this](const char* piece, size_t len) {
                // The kind of line is settled by its first byte, as the line may come in several
                // pieces: 'f' or 't' opens a "fixedStep" or "track" line, another byte a value.
                // Header lines alone are gathered in pending.
                if (atLineStart) {
                    inHeader = *piece == 'f' || *piece == 't';
                    pending.clear();
                    atLineStart = false;
                }
                if (inHeader)
                    pending.append(piece, len);
            },
            [this] { endLine(); });
    }

    // A value moves next on by one, as the step is 1: after "fixedStep chrom=chr1 start=101
    // step=1" and three values, next is 104 and blockValues 3. A "track" line fails parseFixedStep
    // and changes no position.
    void endLine()
    {
        atLineStart = true;
        if (!inHeader) {
            ++next;
            ++blockValues;
            ++values;
            return;
        }
        std::string c;
        long start = 0;
        if (parseFixedStep(pending, c, start)) {
            places.reach(c, start);
            chrom = c;
            next = start;
            blockValues = 0;
        }
    }

    // A "fixedStep" line's contig and start.
    static bool parseFixedStep(const std::string& line, std::string& contig, long& start)
    {
        if (line.compare(0, 10, "fixedStep ") != 0)
            return false;
        // Both keys are 7 characters long with their leading space, hence the + 7 below to reach
        // the value; strtol stops at whatever follows the digits.
        size_t c = line.find(" chrom="), s = line.find(" start=");
        if (c == std::string::npos || s == std::string::npos)
            return false;
        size_t ce = line.find(' ', c + 7);
        contig = line.substr(c + 7, ce == std::string::npos ? std::string::npos : ce - c - 7);
        start = strtol(line.c_str() + s + 7, nullptr, 10);
        return true;
    }

    // A later part's first line continues the block copied last. A block of
    // one value may come from a track with a "fixedStep" line before every
    // value, which must keep them all.
    bool continues(const std::string& line) const
    {
        std::string c;
        long start = 0;
        // With chr1 copied up to 103, next is 104, so a line with chrom=chr1 start=104 continues
        // the block if at least two values came since its header.
        return parseFixedStep(line, c, start) && c == chrom && start == next && blockValues >= 2;
    }
};

// One line with its newline ("" at the end of the file).
std::string readLine(FILE* in)
{
    std::string line;
    int c;
    // c is an int so that byte 0xFF is not mistaken for EOF. Stopping at the newline leaves the
    // stream right after it, where joinTextParts goes on with fread.
    while ((c = fgetc(in)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return line;
}

}  // namespace

// In a text join the OUT_VCF slot holds the plain output stream, opened by joinTextParts. A count
// of 0 is accepted and writes nothing.
void TNsnv::writeJoined(const char* data, size_t n)
{
    if (n && fwrite(data, 1, n, files[OUT_VCF]) != n)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(),
                    redactSecrets(outputs[OUT_VCF]).c_str(), strerror(errno));
}

// The first part's opening line decides whether the join follows a track, a table or neither; with
// neither, text is copied without a check of places. The first part is copied whole, while later
// ones lose the header lines that would repeat. If a part cannot be read or a write fails,
// files[OUT_VCF] stays open for the destructor, which closes it without completing the output.
void TNsnv::joinTextParts()
{
    const std::string& out = outputs[OUT_VCF];
    files[OUT_VCF] = openStagedFile(out);
    if (!files[OUT_VCF])
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s, %s", name.c_str(), redactSecrets(out).c_str(),
                    strerror(errno));
    TextPlaces places(name, mergeParts_);
    TrackCursor cursor(places);
    RowCursor rows(places);
    bool track = false, table = false;
    auto feed = [&](const char* data, size_t n) {
        if (track)
            cursor.feed(data, n);
        else if (table)
            rows.feed(data, n);
    };
    for (size_t k = 0; k < mergeParts_.size(); ++k) {
        const std::string& part = mergeParts_[k];
        FILE* in = fopen(part.c_str(), "rb");
        if (!in)
            THROW_ERROR(std::runtime_error, "%s: Failed to open file %s, %s", name.c_str(), redactSecrets(part).c_str(),
                        strerror(errno));
        std::unique_ptr<FILE, int (*)(FILE*)> guard(in, fclose);
        places.begin(k);
        // Compared with the count at the end of this part: a part without values could otherwise
        // report the previous part's last place as its own first and be refused.
        const long values = cursor.values;
        std::string first = readLine(in);
        // The first line is written but not fed to the cursors: in a track or table it names no
        // place.
        if (k == 0) {
            track = first.compare(0, 6, "track ") == 0;
            table = first.compare(0, 2, "##") == 0;
            writeJoined(first.data(), first.size());
        } else if (first.compare(0, 2, "##") == 0) {
            // A call-statistics table: its comment and column lines.
            readLine(in);
        } else if (first.compare(0, 6, "track ") == 0) {
            // A track: its "track" line, and a first "fixedStep" line that
            // only continues the block copied last.
            std::string second = readLine(in);
            // A line that continues the block is dropped and not fed either, so next simply runs
            // on. If the last part ended at 103 and this one brings three values, they count as
            // 104 to 106, and reach gets 106 as this part's first place, which is after 103 and
            // passes.
            if (!cursor.continues(second)) {
                writeJoined(second.data(), second.size());
                cursor.feed(second.data(), second.size());
            }
        } else {
            writeJoined(first.data(), first.size());
            feed(first.data(), first.size());
        }
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
            writeJoined(buf, n);
            feed(buf, n);
        }
        if (ferror(in))
            THROW_ERROR(std::runtime_error, "%s: Failed to open file %s, %s", name.c_str(), redactSecrets(part).c_str(),
                        strerror(errno));
        // Where the part's last block ends.
        if (cursor.values != values)
            places.reach(cursor.chrom, cursor.next - 1);
    }
    closeTextOutput(OUT_VCF);
}

Algo::Engine* TNsnv::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void TNsnv::addStats(StatsMap& stats)
{
    // The size is read from the path, so the figure is final once finish has completed the output.
    stats["output file size"].push_back(std::to_string(static_cast<long>(fileSize(outputs[OUT_VCF].c_str()))));
}

// Outputs with no path are left out. The local list hides the member array of the same name, so
// the open streams are not touched here.
std::vector<std::string> TNsnv::outputFiles() const
{
    std::vector<std::string> files;
    // The VCF first: the run directory goes beside it.
    if (!outputs[OUT_VCF].empty())
        files.push_back(outputs[OUT_VCF]);
    for (int i = 0; i < OUT_COUNT; ++i)
        if (i != OUT_VCF && !outputs[i].empty())
            files.push_back(outputs[i]);
    return files;
}
