// RAzizazuvizu on the algorithm side: the option table and its checks, sample
// matching, the objects the engines share, the header, the shard merge and
// the area-information table. The engine is in razizazuvizuengine.cpp.

#include "algo/onco/razizazuvizu/razizazuvizu.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "algo/algo/optionfile.h"
#include "algo/algo/optionparser.h"
#include "algo/onco/razizazuvizu/oncoannotators.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/tnsamples/tumornormalsamples.h"
#include "algo/vcall/kmersizes.h"
#include "base/errfmt.h"
#include "base/numeric.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/reads/inputset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

// Annotator keys first: the algorithm's header enables them by name.
static TemplateAnnotatorBuilder<PositionInReadAnnotator> positionInReadBuilder(PositionInReadAnnotator::keyTable);
// The builders are not referred to again below: constructing them at program start is what
// registers each annotator, with the key table that the enable calls in initHeader() pick from.
static TemplateAnnotatorBuilder<OxoGReadCountsAnnotator> oxoGBuilder(OxoGReadCountsAnnotator::keyTable);
static TemplateAnnotatorBuilder<RankSumPerSampleAnnotator> rankSumPSBuilder(RankSumPerSampleAnnotator::keyTable);
static TemplateAnnotatorBuilder<BaseQualSumPerAlleleAnnotator> qssBuilder(BaseQualSumPerAlleleAnnotator::keyTable);
static TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(TandemRepeatAnnotator::keyTable);
// Static objects of one source file are constructed from top to bottom, so this one has to stay
// below the annotator builders.
static TemplateAlgoBuilder<RAzizazuvizu> razizazuvizuBuilder("RAzizazuvizu", "RAzizazuvizu");

CallerUnit RAzizazuvizu::unit("Onco2Algo");
// No option sets this. When it is not null, init() opens it as the source of given alleles.
const char* RAzizazuvizu::givenAllelesForTests = nullptr;

// openAreaInfo() writes this line once. appendAreaPart() copies the shards' parts byte for byte,
// so a part with a header line of its own would put that line in the middle of the table.
const char* const kAreaInfoHeader = "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\t"
                                    "diploid_read_ratio\tpoor_read_ratio\tentropy\thap_cnt\tphase_span\n";

namespace {

// The second field tells whether an option takes a value: the constructor stores the argument when
// it is 1 and null when it is 0. The third is the short letter, which the parser returns in place
// of 0. The entry with a null name ends the table; applyOptions() walks the table up to it.
const OptionEntry razizazuvizuOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    kNormalSampleOption,
    kTumorSampleOption,
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"filter_clustered_read_position", 1, 0, "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
    {"min_pir_median", 1, 0, "Threshold of median read position for clustered \nread position filter (default: 10.)"},
    {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
    {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_noramlLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The germline INFO keys the base enables by default, switched off here.
const char* const kGermlineInfoKeys[] = {
    "AC",
    "AF",
    "AN",
    "DP",
    "MLEAC",
    "MLEAF",
    "MQ",
    "MQ0",
    "QD",
    "FS",
    "SOR",
    "BaseQRankSum",
    "ClippingRankSum",
    "MQRankSum",
    "ReadPosRankSum",
    "InbreedingCoeff",
    "ExcessHet",
};

// The names must match the texts in oncofilters.cpp, or a record would carry a filter the header
// does not declare. clustered_read_position and strand_artifact are left out here because
// initHeader() declares them only when their option is on. The descriptions bring their own
// quotation marks.
const char* const kTumorNormalFilters[][2] = {
    {"PASS", "\"Accept as a confident somatic mutation\""},
    {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
    {"clustered_events", "\"Clustered events observed in the tumor\""},
    {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
    {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
    {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
    {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
    {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
    {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
    {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
    {"low_t_alt_frac", "\"Site filtered due to low alt allele fraction\""},
};

// The lowest bit of a decimal option value.
bool flagBit(int value)
{
    // Only odd values switch a flag on: 1 and 3 do, 0 and 2 do not.
    return (value & 1) != 0;
}

}  // namespace

// Called by the command-line constructor before the options are applied, so that a given option
// replaces its default. The constructor that takes a finished Param does not call it and keeps the
// caller's values.
void RAzizazuvizu::Param::setDefaults()
{
    max_normal_alt_cnt = 1;
    min_base_qual = 10;
    pcr_indel_model = 1;
    resample_depth = 10000;
    fg_extend_softclip_thresh = -10;
    min_tumor_allele_frac = 1e-5f;
    // The one default that gives way to a value already present; the other assignments overwrite
    // the field.
    if (kmer_sizes.empty())
        kmer_sizes = {10, 25};
    prune_factor = 2;
    asm_min_base_qual = 10;
    phmm_chunk_size = 12800;
    assemble_mode = 1;
    resample_read_len = 100;
}

const OptionEntry* RAzizazuvizu::optionTable()
{
    return razizazuvizuOptions;
}

RAzizazuvizu::RAzizazuvizu(AlgoSettings* settings, int argc, char** argv, bool mergeInputsByName)
    : VariantCallAlgo(settings, argv[0])
{
    this->mergeInputsByName = mergeInputsByName;
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.addTable(razizazuvizuOptions);
    // Help leaves before the options are applied, since setup() would throw where no reference or
    // reads are given. init() returns early in this mode too, so no output is opened.
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << 31;
        printUsage(parser);
        return;
    }
    // An option given twice keeps its last value; they are applied in the
    // order of their names, so the first bad one by name is reported.
    std::map<std::string, const char*> options;
    int longIndex = 0;
    int c;
    // The short -d is filed under the long name, so "-d a.vcf --dbsnp b.vcf" counts as one option
    // given twice and keeps b.vcf.
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        if (c == 'd')
            options["dbsnp"] = optarg;
        else if (c == 0)
            options[parser.entry(longIndex).name] = parser.entry(longIndex).kind != 0 ? optarg : nullptr;
        else
            throw std::invalid_argument(name + ": unknown option ");
    }
    // The defaults have to come before applyOptions(): in the other order they would overwrite
    // what the user gave.
    param.setDefaults();
    applyOptions(options, argc, argv, true);
    // Needs the final assemble_mode, so it follows the options. A value of 9 is assembler choice 1
    // with bit 8 set and marks the indel bases; the default 1 does not.
    trimmer.markIndelBases = (param.assemble_mode & 8) != 0;
}

// For a caller that has its parameters ready. The range checks of applyOption() are not run on
// them, so the caller must keep the ranges given there; setup() still checks the reference and
// reads and matches the samples.
RAzizazuvizu::RAzizazuvizu(AlgoSettings* settings, const char* algoName, const Param& p, const Names& names)
    : VariantCallAlgo(settings, algoName), param(p)
{
    normalSample = names.normalSample;
    tumorSample = names.tumorSample;
    dbsnpPath = names.dbsnpPath;
    areaInfoPath = names.areaInfoPath;
    outputPath = names.outputPath;
    cosmicPaths = names.cosmicPaths;
    ponPaths = names.ponPaths;
    if (!names.commandLine.empty())
        addCommandLineHeader(names.commandLine);
    setup();
}

RAzizazuvizu::~RAzizazuvizu()
{
    delete pairHmm;
    // The cosmic and pon caches opened in init() belong to this object.
    for (VCFCache* c : cosmicCaches)
        delete c;
    for (VCFCache* c : ponCaches)
        delete c;
    // Only after a failed run: finish closes it otherwise, and the staged
    // name is removed with the run's other outputs.
    if (areaInfoFile)
        fclose(areaInfoFile);
}

// Applies the options in name order, then either leaves a merge job to the base or runs setup().
// With `strict` a name that is not in the table throws; without it the name is skipped, so a map
// may also hold options that are not this algorithm's.
void RAzizazuvizu::applyOptions(const std::map<std::string, const char*>& options, int argc, char** argv, bool strict)
{
    bool merge = false;
    for (const auto& o : options) {
        bool known = false;
        for (const OptionEntry* e = razizazuvizuOptions; e->name && !known; ++e)
            known = o.first == e->name;
        if (!known) {
            if (strict)
                throw std::invalid_argument(name + ": unknown option " + o.first);
            continue;
        }
        applyOption(o.first, o.second, merge);
    }
    // Has to wait for the last option, because `merge` is only known once the whole map has been
    // walked. On a true return setup() is skipped: no samples are matched and no pair-HMM is made.
    if (takeOutputArguments(argc, argv, merge)) {
        // A merge joins VCFs only: partial area tables are not joined.
        areaInfoPath.clear();
        return;
    }
    setup();
}

// Sets the field of one option. Names without a branch here go on to applyThresholdOption(), the
// only place that sets `merge`. `value` is null for options that take no argument (detect_pon,
// output_original_names, merge), so their branches must not read it.
void RAzizazuvizu::applyOption(const std::string& option, const char* value, bool& merge)
{
    Param& p = param;
    const char* o = option.c_str();
    // integer() accepts the whole int range, integer(0) is bounded below only, and integer(0, 255)
    // on both sides.
    auto integer = [&](int lo = INT_MIN, int hi = INT_MAX) { return optionInteger(name, o, value, lo, hi); };
    auto real = [&]() { return parseNumberOption(o, value); };
    if (option == "min_base_qual") {
        // One option moves both thresholds, just as setDefaults() gives both the value 10.
        p.min_base_qual = p.asm_min_base_qual = integer(0, 255);
    } else if (option == "pcr_indel_model") {
        p.pcr_indel_model = parsePCRIndelModel(name, value);
    } else if (option == "phasing") {
        p.phasing = integer() != 0;
    } else if (option == "phmm_chunk_size") {
        p.phmm_chunk_size = integer(0);
    } else if (option == "prune_factor") {
        p.prune_factor = integer();
    } else if (option == "assemble_mode") {
        // The assembler choices 0 to 4, with or without the indel-base bit 8.
        p.assemble_mode = integer(0);
        // Clearing bit 8 leaves the assembler choice: 12 becomes 4 and passes, while 13 becomes 5
        // and is refused. A negative value would slip through this test, as -1 becomes -9, so the
        // lower bound in integer(0) above is needed as well.
        if ((p.assemble_mode & ~8) > 4)
            throw std::invalid_argument(name + ": invalid assemble_mode " + value);
    } else if (option == "resample_depth") {
        p.resample_depth = integer();
    } else if (option == "resample_read_len") {
        // Regions are resampled in units of this length.
        p.resample_read_len = integer(1);
    } else if (option == "fg_min_base_qual") {
        p.fg_min_base_qual = integer(0, 255);
    } else if (option == "fg_min_depth") {
        p.fg_min_depth = integer();
    } else if (option == "fg_min_indel_support") {
        p.fg_min_indel_support = integer();
    } else if (option == "fg_min_snp_support") {
        p.fg_min_snp_support = integer();
    } else if (option == "fg_min_scaffold_support") {
        p.fg_min_scaffold_support = integer();
    } else if (option == "fg_max_haplotype") {
        p.fg_max_haplotype = integer();
    } else if (option == "fg_extend_softclip_thresh") {
        p.fg_extend_softclip_thresh = integer();
    } else if (option == "fg_min_indel_ratio") {
        p.fg_min_indel_ratio = real();
    } else if (option == "fg_min_snp_ratio") {
        p.fg_min_snp_ratio = real();
    } else if (option == "fg_extend_softclip") {
        // Only 1 switches this on; 2 or -1 leaves it off, unlike phasing, where any non-zero value
        // counts as on.
        p.fg_extend_softclip = integer() == 1;
    } else if (option == "normal_sample") {
        normalSample = value;
    } else if (option == "tumor_sample") {
        tumorSample = value;
    } else if (option == "dbsnp") {
        dbsnpPath = value;
        // Checked while the options are read, so a dbSNP file with other contigs fails before the
        // samples are matched or an output is made. The cosmic and pon paths are only stored at
        // this point and are opened in init().
        if (!openOptionFile("dbsnp", value, [&] { return checkVcfContigs(settings->ref, value, false); }))
            throw std::invalid_argument(name + ": Contigs in vcf " + redactSecrets(value) +
                                        " are not compatible with reference");
    } else if (option == "cosmic") {
        // The option map holds one value per name, so the command line adds at most one path here.
        // The constructor that takes Names can bring several. The same holds for pon.
        cosmicPaths.push_back(value);
    } else if (option == "pon") {
        ponPaths.push_back(value);
    } else if (option == "detect_pon") {
        p.detect_pon = true;
    } else {
        applyThresholdOption(option, value, merge);
    }
}

// The end of the option chain. A name that is in the table but has no branch in either method is
// accepted and changes nothing, so a new table entry needs its branch in one of them.
void RAzizazuvizu::applyThresholdOption(const std::string& option, const char* value, bool& merge)
{
    Param& p = param;
    const char* o = option.c_str();
    auto integer = [&](int lo = INT_MIN, int hi = INT_MAX) { return optionInteger(name, o, value, lo, hi); };
    auto real = [&]() { return parseNumberOption(o, value); };
    // Single-precision fields hold the value as a float.
    auto single = [&]() { return static_cast<float>(parseNumberOption(o, value)); };
    // Fractions and powers lie in [0, 1]; a MAD is never negative.
    auto fraction = [&]() { return optionDouble(name, o, value, 0, 1); };
    if (option == "min_init_tumor_lod") {
        p.min_init_tumor_lod = single();
    } else if (option == "min_init_normal_lod") {
        p.min_init_normal_lod = real();
    } else if (option == "min_tumor_lod") {
        p.min_tumor_lod = single();
    } else if (option == "min_normal_lod") {
        // The field is a double, but the value is rounded to single precision first: 2.2 is stored
        // as about 2.2000000477. min_init_normal_lod, by contrast, keeps the full double.
        p.min_normal_lod = static_cast<double>(single());
    } else if (option == "min_dbsnp_normal_lod") {
        p.min_dbsnp_normal_lod = single();
    } else if (option == "max_normal_alt_cnt") {
        // Counts and sums of qualities: -1 filtered every call.
        p.max_normal_alt_cnt = integer(0);
    } else if (option == "max_normal_alt_qsum") {
        p.max_normal_alt_qsum = integer(0);
    } else if (option == "max_normal_alt_frac") {
        p.max_normal_alt_frac = fraction();
    } else if (option == "min_tumor_allele_frac") {
        p.min_tumor_allele_frac = static_cast<float>(fraction());
    } else if (option == "tumor_contamination_frac") {
        p.tumor_contamination_frac = fraction();
    } else if (option == "normal_contamination_frac") {
        p.normal_contamination_frac = fraction();
    } else if (option == "contamination_downsample_mode") {
        p.contamination_downsample_mode = integer();
    } else if (option == "kmer_sizes") {
        parseKmerSizesOption(name, value, p.kmer_sizes);
    } else if (option == "min_map_qual") {
        // One option sets three mapping quality thresholds to the same value, with no bounds on
        // it.
        p.min_map_qual = p.active_min_map_qual = p.region_min_map_qual = integer();
    } else if (option == "no_mapq_cap") {
        p.no_mapq_cap = flagBit(integer());
    } else if (option == "ignore_normal_lod_loc") {
        p.ignore_normal_lod_loc = flagBit(integer());
    } else if (option == "filter_str_contraction") {
        p.filter_str_contraction = flagBit(integer());
    } else if (option == "filter_clustered_read_position") {
        // The usage says 0 or 1: 2 turned the filter off without a word.
        p.filter_clustered_read_position = integer(0, 1) != 0;
    } else if (option == "min_pir_median") {
        // A read position: below 0 it filters nothing, as 0 does.
        p.min_pir_median = optionDouble(name, o, value, 0, DBL_MAX);
    } else if (option == "min_pir_mad") {
        p.min_pir_mad = optionDouble(name, o, value, 0, DBL_MAX);
    } else if (option == "filter_strand_bias") {
        p.filter_strand_bias = integer(0, 1) != 0;
    } else if (option == "min_strand_bias_lod") {
        p.min_strand_bias_lod = single();
    } else if (option == "min_strand_bias_power") {
        p.min_strand_bias_power = static_cast<float>(fraction());
    } else if (option == "output_original_names") {
        // The sample columns carry the SM names in any case.
        useRealSampleNames = true;
    } else if (option == "max_error_per_read") {
        p.max_error_per_read = real();
    } else if (option == "clip_by_minbq") {
        p.clip_by_minbq = integer() != 0;
    } else if (option == "filter_t_alt_frac") {
        // Takes a fraction from 0 to 1, although the other options that start with filter_ are
        // switches.
        p.filter_t_alt_frac = fraction();
    } else if (option == "min_noramlLOD_active") {
        p.min_noramlLOD_active = real();
    } else if (option == "max_normalAlt_active") {
        p.max_normalAlt_active = integer();
    } else if (option == "area_info") {
        areaInfoPath = value;
    } else if (option == "merge") {
        // Only noted here; applyOptions() acts on it after the last option.
        merge = true;
    }
}

// The common end of both constructors, left out only for help and for a merge job. The order
// matters: the reads are checked before matchSamples() dereferences them, and the samples are
// matched before the pair-HMM is given normalSampleIndex.
void RAzizazuvizu::setup()
{
    // The case where both are missing is tested first, so that one message names both; after it,
    // each remaining test can blame a single input.
    if (!settings->ref && !settings->reads)
        throw std::invalid_argument(name + ": missing reference and bam input");
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    // Depends on min_strand_bias_lod, so it can be built only after the options are applied. It is
    // built whether or not the strand filter is on.
    strandPower.build(param.powerTableSize, param.powerErrorRate, 0, param.min_strand_bias_lod, 0);
    unit.loadDebugLoci();
    matchSamples();
    pairHmm = new PairHMM(PairHMM::TumorNormal{}, param.pcr_indel_model, normalSampleIndex);
    // The option passes the pair-HMM a cap of 60; without it the pair-HMM keeps the cap it was
    // constructed with.
    if (param.no_mapq_cap)
        pairHmm->setParams({{"tumor:mapQualCap", 60}});
    // Calls only: the output is never a gVCF, and no germline INFO key stays.
    emitMode = EMIT_VARIANT;
    // This concerns the INFO keys only: AF and DP still appear per sample, since initHeader()
    // declares them as FORMAT fields.
    for (const char* key : kGermlineInfoKeys)
        disableInfoAnnotation(key);
    trimmer.padForSnps = 50;
}

// Every read group's sample must be the tumor or the normal; with detect_pon
// the one sample of the input is the tumor, whatever its name.
void RAzizazuvizu::matchSamples()
{
    const InputSet& inputs = *settings->reads->inputSet;
    const TumorNormalMatch match = matchTumorNormal(inputs, tumorSample, normalSample, param.detect_pon);
    requireTumorNormal(name, inputs, match, tumorSample, normalSample);
    // The normal's index is negative when the run has no normal sample; initHeader() then adds the
    // tumor column alone.
    tumorSampleIndex = match.tumorIndex;
    normalSampleIndex = match.normalIndex;
    // initHeader() names the tumor column after tumorSample, so with detect_pon it has to take the
    // name found in the input, replacing one given as an option.
    if (param.detect_pon)
        tumorSample = match.panelSample;
}

void RAzizazuvizu::init()
{
    // One bit per job mode, set before Algo::init() so that the base sees the complete mask when
    // it runs.
    modeMask |= (1u << JOB_SHARDED_TRAVERSAL) | (1u << JOB_NON_TRAVERSAL);
    Algo::init();
    // Neither mode traverses the input, so the site caches, the priors, the header and the writer
    // are not made, and the area table is not opened.
    if (settings->jobMode == JOB_NON_TRAVERSAL || settings->jobMode == JOB_HELP)
        return;
    // Outputs are made only once the run's files are checked: here, not in
    // the constructor.
    openAreaInfo();
    growLog10Tables(5);
    if (!dbsnpPath.empty())
        dbsnp = openSiteVcf(settings->ref, dbsnpPath, name);
    if (givenAllelesForTests)
        openGivenAlleles(givenAllelesForTests);
    for (const std::string& path : cosmicPaths)
        cosmicCaches.push_back(openSiteVcf(settings->ref, path, name));
    for (const std::string& path : ponPaths)
        ponCaches.push_back(openSiteVcf(settings->ref, path, name));
    // The vectors get their sizes here because the loop below fills them in place: in both tables
    // entry 0 holds 3 values and entry 1 holds 5.
    snpPriors.assign({std::vector<double>(3), std::vector<double>(5)});
    indelPriors.assign({std::vector<double>(3), std::vector<double>(5)});
    for (int k = 0; k < 2; ++k) {
        fillLog10Priors(snpPriors[k], AlleleCountPriors::kSnpHeterozygosity);
        fillLog10Priors(indelPriors[k], AlleleCountPriors::kIndelHeterozygosity);
    }
    // initHeader() switches annotation keys on, so initAnnotators() has to follow it. Both come
    // before openOutput() and writeHeader(), because a line added to the header after that would
    // not reach the file.
    initHeader();
    initAnnotators();
    IndexOptions options;
    options.format = "vcf";
    options.partial = settings->jobMode == JOB_SHARDED_TRAVERSAL;
    options.gvcf = false;
    writer = openOutput(name, outputPath, splitGroups, header, options);
    // The header gives its contigs in groups under a text key. The index takes the first group in
    // key order, and gets no contigs when the header has none.
    std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    if (!groups.empty())
        writer->index->setContigs(groups.begin()->second);
    writer->writeHeader(header);
}

// Declares the fields and filters that records may carry and enables the annotators' keys. What
// depends on an option (phasing, the read position filter, the strand filter) is declared only
// when that option is on, so a new optional field needs the same condition here as at the place
// that writes it.
void RAzizazuvizu::initHeader()
{
    for (const auto& f : kTumorNormalFilters)
        header.addItem("FILTER", f[0], "Description", f[1], (const char*)nullptr);
    header.addStandardFormat("AD");
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addStandardFormat("GQ");
    header.addStandardFormat("GT");
    if (param.phasing) {
        header.addFormat("PGT", "1", "String",
                         "\"Physical phasing haplotype information, describing how the alternate alleles are "
                         "phased in relation to one another\"");
        header.addFormat("PID", "1", "String",
                         "\"Physical phasing ID information, where each unique ID within a given sample (but not "
                         "across samples) connects records within a phasing group\"");
    }
    header.addStandardFormat("PL");
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    for (const char* key : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        enableFormatAnnotation(key);
    for (const char* key : {"RPA", "RU", "STR"})
        enableInfoAnnotation(key);
    // No command-line option sets rankSumPerSample or the haplotypeEntropy tested further down:
    // they come from the defaults of Param or from the constructor that is given a Param.
    if (param.rankSumPerSample)
        for (const char* key :
             {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
            enableFormatAnnotation(key);
    // Tumor first, then the normal, whatever the order of the read groups.
    header.samples.clear();
    header.addSample(tumorSample.c_str());
    if (normalSampleIndex >= 0)
        header.addSample(normalSample.c_str());
    // The filter and its four INFO keys go together: the offsets are the medians and MADs that
    // min_pir_median and min_pir_mad are thresholds for.
    if (param.filter_clustered_read_position) {
        header.addItem("FILTER", "clustered_read_position", "Description",
                       "\"Evidence for somatic variant clusters near the ends of reads\"", (const char*)nullptr);
        for (const char* key : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            enableInfoAnnotation(key);
    }
    if (param.filter_strand_bias) {
        header.addItem("FILTER", "strand_artifact", "Description",
                       "\"Evidence for alt allele comes from one read direction only\"", (const char*)nullptr);
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
    if (param.haplotypeEntropy)
        header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

// After a merge job's options are applied areaInfoPath is empty, so the area table is not listed
// for it.
std::vector<std::string> RAzizazuvizu::outputFiles() const
{
    std::vector<std::string> files = VariantCallAlgo::outputFiles();
    if (!areaInfoPath.empty())
        files.push_back(areaInfoPath);
    return files;
}

std::vector<std::string> RAzizazuvizu::inputFiles() const
{
    std::vector<std::string> files = VariantCallAlgo::inputFiles();
    files.insert(files.end(), cosmicPaths.begin(), cosmicPaths.end());
    files.insert(files.end(), ponPaths.begin(), ponPaths.end());
    return files;
}

// Opens the table under a staged name and writes its header line. The file counts as a finished
// output only after closeAreaInfo() has called completeOutput().
void RAzizazuvizu::openAreaInfo()
{
    if (areaInfoPath.empty())
        return;
    areaInfoFile = openStagedFile(areaInfoPath);
    if (!areaInfoFile)
        throw std::runtime_error(name + ": failed to create area info file.");
    // A success here may only mean that the line fits the stream's buffer; a full disk can show up
    // as late as the flush in closeAreaInfo().
    if (fputs(kAreaInfoHeader, areaInfoFile) < 0)
        THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(),
                    redactSecrets(areaInfoPath).c_str(), strerror(errno));
}

// Closed and checked here, not at the end of the process: a full disk must
// fail the run, not leave a short table behind a status of 0.
void RAzizazuvizu::closeAreaInfo()
{
    // Covers a run without an area table and also a second call, since the pointer is cleared
    // below.
    if (!areaInfoFile)
        return;
    FILE* f = areaInfoFile;
    // Cleared before anything can throw: the destructor closes a non-null areaInfoFile, and
    // closing the same stream twice is undefined behaviour.
    areaInfoFile = nullptr;
    // errno is saved at once, because the later fclose() may change it. The first error is the one
    // reported.
    int err = fflush(f) != 0 ? errno : 0;
    // ferror() also finds a write that failed earlier, which a flush that succeeds now would not
    // report. It gives no errno, so the message below falls back to EIO.
    bool failed = err != 0 || ferror(f);
    // fclose() stands first in the condition so that the stream is closed even when an error is
    // already known.
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (failed)
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", name.c_str(),
                    redactSecrets(areaInfoPath).c_str(), strerror(err ? err : EIO));
    // Reached only when the flush and the close both worked, so a short table is never completed
    // under its final name.
    completeOutput(areaInfoPath);
}

void RAzizazuvizu::finish()
{
    // The base finishes first. If it throws, the table is still open and uncompleted, and the
    // destructor closes it.
    VariantCallAlgo::finish();
    closeAreaInfo();
}

// Adds one shard's rows to the end of the table, which must be open. Rows follow the order of the
// calls, so the table is in shard order only when the results are merged in that order.
void RAzizazuvizu::appendAreaPart(const std::string& part)
{
    // The part is removed whether or not appending it worked.
    struct RemovePart {
        const std::string& path;
        ~RemovePart() { unlink(path.c_str()); }
    } removePart{part};
    FILE* in = fopen(part.c_str(), "r");
    if (!in) {
        fprintf(stderr, "%s: %s\n", part.c_str(), strerror(errno));
        throw std::runtime_error(name + ": failed to open temp file");
    }
    // Declared after removePart and therefore destroyed before it: the part is closed first and
    // then unlinked, on the throwing paths too.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, fclose);
    char block[16384];
    size_t got;
    // A part of 40000 bytes is copied in blocks of 16384, 16384 and 7232. The block's own length
    // is passed on, so the last one does not bring stale bytes from the buffer.
    while ((got = fread(block, 1, sizeof(block), in)) > 0)
        if (fwrite(block, 1, got, areaInfoFile) != got)
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", name.c_str(),
                        redactSecrets(areaInfoPath).c_str(), strerror(errno));
    // fread() returns 0 at the end of the file and on an error alike; without this test a failed
    // read would pass for a shorter part.
    if (ferror(in)) {
        fprintf(stderr, "%s: %s\n", part.c_str(), strerror(errno));
        throw std::runtime_error(name + ": failed to open temp file");
    }
}

// Takes over `result` and frees it. The VCF part goes to the base and the area rows to the open
// table. A null result adds nothing.
void RAzizazuvizu::mergeResult(const Shard& shard, Algo::Result* result)
{
    if (!result)
        return;
    // Held from here on, so that the result is also freed when the cast fails or a later step
    // throws.
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        throw std::runtime_error(name + ": unexpected shard result");
    VariantCallAlgo::Result* vcf = r->vcf;
    // Detached before the hand-over: ~Result() deletes vcf, so a pointer left in place would be
    // freed a second time after the base has taken it.
    r->vcf = nullptr;
    VariantCallAlgo::mergeResult(shard, vcf);
    if (!r->areaPath.empty()) {
        // With no table open the rows are not wanted, but the shard's temporary file still has to
        // be removed.
        if (areaInfoFile)
            appendAreaPart(r->areaPath);
        else
            unlink(r->areaPath.c_str());
    }
}

Algo::Engine* RAzizazuvizu::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

RAzizazuvizu::Result::~Result()
{
    // Deletes only a VCF part that was not merged; mergeResult() has set the pointer to null
    // otherwise.
    delete vcf;
}

int64_t RAzizazuvizu::Result::memoryFootprint() const
{
    // A result without a VCF part counts 1024 bytes in its place. The path adds its capacity, not
    // its length, as that is what the string holds: with no VCF part and a capacity of 15 the sum
    // is 1024 + sizeof(*this) + 15.
    return (vcf ? vcf->memoryFootprint() : 1024) + static_cast<int64_t>(sizeof(*this) + areaPath.capacity());
}
