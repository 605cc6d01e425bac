// Somalux on the algorithm side: its option table, the checked numbers, the
// syn level and its presets, the choice of mode and files, and the building
// of the two detectors. The run-time side (engine, results, finish, the
// joins of merge runs) is in somaluxengine.cpp.

#include "algo/onco/somalux/somalux.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include "algo/TNsv/pipeline/alignercommand.h"
#include "algo/TNsv/evidenceheader.h"
#include "algo/TNsv/pipeline/svrealign.h"
#include "algo/algo/partialrun.h"
#include "algo/algo/optionparser.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/tnsamples/tumornormalsamples.h"
#include "algo/vcall/kmersizes.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reference/intervalset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcfmerger.h"

// Registers the algorithm and turns its command line into checked settings, a run state and the
// detectors to run. The constructor first sorts the options into direct fields and a map of texts,
// then applies the map in a fixed order, then settles the mode; each step leans on the one before,
// as presets must precede their overrides and the state decides the file names. The detectors are
// built last, from parameters and names that must be final by then. Merge and solver runs build
// none: they join or check the files of earlier runs. Bad input is reported by throwing.
static TemplateAlgoBuilder<Somalux> somaluxBuilder("Somalux", "Somalux");

namespace {

// Options whose value is read only by the option map.
const OptionEntry kSomaluxOwnOptions[] = {
    {"sv_mask_ext", 1, 0, "Mask range for detected sv (default: 1000)"},
    {"sv_map_cmd", 1, 0, "Command to re-align low mapping qual reads"},
    {"output_sv_pileup", 0, 0, nullptr},
    {"sv_debug", 0, 0, nullptr},
    {"disable_detector", 1, 0, nullptr},
    {"enable_detector", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_sv_data", 0, 0, nullptr},
    {"merge_sv_mate", 0, 0, nullptr},
    {"sv_solver", 0, 0, nullptr},
    {"keep_tmp_output", 0, 0, nullptr},
    {"pre_output", 1, 0, nullptr},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"syn_mode", 0, 0, nullptr},
    {"ann_entropy", 0, 0, nullptr},
    // Structural variants.
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"sv_data_tmp_output", 1, 0, nullptr},
    {"sv_mate_tmp_output", 1, 0, nullptr},
    {"MinSVSize", 1, 0, nullptr},
    {"MaxSVSize", 1, 0, nullptr},
    {"max_isize", 1, 0, nullptr},
    {"min_isize", 1, 0, nullptr},
    // Accepted and left without effect (the pipeline keeps its own values),
    // but for gaptolinit, MinSVMatchedLen, isize_margin and
    // MinReadPairSupport, which set the pipeline's parameters of like names.
    {"MinMutLen", 1, 0, nullptr},
    {"MinReadSupport", 1, 0, nullptr},
    {"InitMinMutLen", 1, 0, nullptr},
    {"InitMinReadSupport", 1, 0, nullptr},
    {"gaptolinit", 1, 0, nullptr},
    {"svtype", 1, 0, nullptr},
    {"MinSVMatchedLen", 1, 0, nullptr},
    {"isize_margin", 1, 0, nullptr},
    {"MinReadPairSupport", 1, 0, nullptr},
    // Small variants.
    kNormalSampleOption,
    kTumorSampleOption,
    {"min_map_qual", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimal base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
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
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_noramlLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"max_fisher_pv_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
};

// The syn rows' names: each class prefix before each threshold name.
const std::vector<std::string>& synRowNames()
{
    // Built once on first use and kept until the program ends, because the option table stores
    // c_str() pointers into these strings.
    static const std::vector<std::string> names = [] {
        // The prefix loop is the outer one, so the row of class k and threshold t sits at k *
        // kSynThresholdCount + t. applySynOptions and describe compute that index themselves;
        // swapping the loops would silently pair names with the wrong thresholds.
        std::vector<std::string> n;
        for (const char* prefix : RAzizazuvizuNovo::kSynClassPrefixes)
            for (const char* threshold : RAzizazuvizuNovo::kSynThresholdNames)
                n.push_back(std::string(prefix) + threshold);
        return n;
    }();
    return names;
}

// A sharded run's partial VCF marks its shard's edges with "#FGQB" lines,
// the first right after the column line; a merge drops them.
bool isPartialVcf(const std::string& path)
{
    // Cleared so that an open that fails without setting errno is reported as ENOENT and not as
    // the leftover of some earlier call.
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s", path.c_str(), errorText(errno ? errno : ENOENT));
    std::string line;
    // The scan ends at the first line that does not start with '#', so the records are not
    // searched. The read count is tested first, which keeps line[0] from being looked at after the
    // end of the file.
    while (readLine(*in, line, 1 << 20) > 0 && line[0] == '#')
        if (line.compare(0, 6, "#FGQB\t") == 0)
            return true;
    return false;
}

// The first record of the file that is a structural-variant call (its
// INFO holds the key SVTYPE), as "CHROM:POS"; empty when none is.
std::string firstStructuralVariant(const std::string& path)
{
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s", path.c_str(), errorText(errno ? errno : ENOENT));
    std::string line;
    // Declared outside the loop because its last value is needed afterwards, to tell the end of
    // the file from a failed read.
    ssize_t n;
    VCFLine record;
    while ((n = readLine(*in, line, 1 << 20)) > 0) {
        // Lines that do not parse are passed over without an error, so they can never be the
        // record named in the result.
        if (line[0] == '#' || record.parse(&line[0]) < 0)
            continue;
        // Length and bytes must both match: a longer key such as SVTYPEX does not count, nor does
        // a shorter one that SVTYPE starts with.
        for (VCFFieldIterator it(&record, -1); it.index >= 0; it.next())
            if (it.keyLength == 6 && std::memcmp(it.key, "SVTYPE", 6) == 0)
                // POS as written: the column after CHROM's NUL.
                return std::string(record.getChrom()) + ":" + (record.getChrom() + std::strlen(record.getChrom()) + 1);
    }
    // A negative count is a read failure. Without this test a file that breaks off in the middle
    // would pass as one that holds no structural variant.
    if (n < 0)
        THROW_ERROR(std::runtime_error, "Failed to read file %s: %s", path.c_str(), in->strerror());
    return "";
}

// Both %s take the algorithm's name, so the call has to pass it twice.
const char* const kSomaluxUsage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                  "         --algo %s [algo_options] output.vcf[.gz]\n\n";

}  // namespace

// Joins the fixed options with one option for each syn row. The parser receives just the data()
// pointer and no length, so the entry with the null name has to stay last as the end mark. The
// static vector keeps that pointer good for each parser that is given it.
const std::vector<OptionEntry>& Somalux::optionTable()
{
    static const std::vector<OptionEntry> table = [] {
        std::vector<OptionEntry> t(std::begin(kSomaluxOwnOptions), std::end(kSomaluxOwnOptions));
        // The loop variable must stay a reference: the entry keeps name.c_str(), and the buffer of
        // a copy would be gone after the round.
        for (const std::string& name : synRowNames())
            t.push_back(OptionEntry{name.c_str(), 1, 0, nullptr});
        t.push_back(OptionEntry{nullptr, 0, 0, nullptr});
        return t;
    }();
    return table;
}

// Returns the number if the text is one and lies in the range, and throws otherwise, naming the
// algorithm and the option. Two failures are told apart: code 22 means the text is no number and
// quotes it as invalid, while another nonzero code prints the range allowed. The value must not be
// null, as strtol reads it without a test.
int Somalux::parseIntOption(const char* value, const char* option, const std::string& algoName, int min, int max)
{
    int out = 0;
    int code = parseIntInRange(value, min, max, out);
    // The whole text is the number: read as far as its digits went, "1.5"
    // was 1 and "20x" 20.
    char* end = nullptr;
    errno = 0;
    (void)strtol(value, &end, 0);
    // This can only turn a pass into a failure; a code that is already nonzero is kept. Base 0
    // lets strtol take a hexadecimal prefix, so "0x10" is read to its end and gets through here,
    // while "20x" stops at the x and becomes invalid.
    if (code == 0 && *end != '\0')
        code = 22;
    if (code == 22)
        THROW_ERROR(std::runtime_error, "%s: Invalid %s value %s\n", algoName.c_str(), option, value);
    if (code != 0)
        THROW_ERROR(std::runtime_error, "%s: %s val %s is %s\n", algoName.c_str(), option, value,
                    intRangeMessage(min, max).c_str());
    return out;
}

// The counterpart of parseIntOption for doubles. A max of DBL_MAX or a min of -DBL_MAX stands for
// no limit on that side and picks the wording of the error: with no lower limit and a max of 1 the
// text reads "not a double <= 1.000000".
double Somalux::parseDoubleOption(const char* value, const char* option, const std::string& algoName, double min,
                                  double max)
{
    double out = 0;
    int code = parseDoubleInRange(value, min, max, out);
    // NaN compares false with both bounds: it is no number in any range.
    if (code == 0 && std::isnan(out))
        code = EINVAL;
    if (code == EINVAL)
        THROW_ERROR(std::runtime_error, "%s: Invalid %s value %s\n", algoName.c_str(), option, value);
    if (code != 0) {
        // Both open bounds print as the single-sided forms.
        std::string range = max == DBL_MAX    ? doubleRangeMessage(min, max)
                            : min == -DBL_MAX ? formatMessage("not a double <= %f", max)
                                              : doubleRangeMessage(min, max);
        THROW_ERROR(std::runtime_error, "%s: %s val %s is %s\n", algoName.c_str(), option, value, range.c_str());
    }
    return out;
}

// The command line is quoted for the header before any option is read, so it holds the words as
// the user gave them, whatever the later steps make of them.
Somalux::Somalux(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    smallVariantNames.commandLine = quotedHeaderValue(Algo::commandLine(settings, argc, argv));
    OptionParser parser;
    parser.addTable(optionTable().data());
    // A help run prints the table and leaves before the defaults are set and the arguments are
    // read. It therefore needs no output name, and no detector is built for it.
    if (settings->jobMode == JOB_HELP) {
        modeMask |= 1u << 31;
        fprintf(stderr, kSomaluxUsage, name.c_str(), name.c_str());
        fprintf(stderr, "Options for %s:\n", name.c_str());
        parser.print(stderr);
        return;
    }
    // The order of these four calls matters. Defaults set later would wipe out user values; the
    // map can be applied only once it is complete; and settleMode needs the detector switches and
    // names in their final form.
    smallParam.setDefaults();
    readOptions(argc, argv);
    applyOptionMap();
    settleMode(argc, argv);
}

Somalux::~Somalux() {}

// Walks the arguments once. Simple switches, detector lists and the evidence file names go
// straight into their members; the rest is kept as text in options_, where a repeated option
// replaces the earlier one. So the last value wins and is the only one checked: "--phasing 7
// --phasing 1" passes, though 7 alone would be refused. By contrast, sv_mask_ext is checked at
// each occurrence.
void Somalux::readOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(optionTable().data());
    int longIndex = 0;
    int c;
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        // dbsnp carries a letter in the table, so it comes back as 'd' instead of 0. It is filed
        // under its long name, where applyOptionMap looks for it.
        if (c == 'd') {
            options_["dbsnp"] = optarg;
            continue;
        }
        if (c != 0)
            throw std::invalid_argument(name + ": unknown option ");
        // longIndex points at the matched entry when the parser returned 0, which is why the other
        // results are dealt with first.
        const OptionEntry& e = parser.entry(longIndex);
        const std::string option = e.name;
        // A flag has no argument, and building a string from a null optarg would be undefined. The
        // empty text stored for it still makes option() return something other than null.
        const char* value = e.kind != 0 ? optarg : "";
        if (option == "sv_mask_ext") {
            run.svMaskExt = parseIntOption(value, e.name, name, 0, INT_MAX);
            svMaskExtGiven_ = true;
        } else if (option == "sv_map_cmd") {
            // An unset variable in a script gives a blank command, whose
            // script would be the reference path.
            if (tnsv::blankCommand(optarg))
                throw std::invalid_argument(name + ": --sv_map_cmd is empty");
            // sh would run the FASTA as a script, in the current folder.
            if (tnsv::commandRunsReference(optarg, settings->ref ? settings->ref->path() : ""))
                throw std::invalid_argument(name + ": --sv_map_cmd runs the reference itself: name the aligner first");
            run.svMapCmd = optarg;
        } else if (option == "output_sv_pileup") {
            run.outputSvPileup = true;
        } else if (option == "sv_debug") {
            run.svDebug = true;
        } else if (option == "sv_solver") {
            run.svSolver = true;
        } else if (option == "keep_tmp_output") {
            run.keepTmpOutput = true;
        } else if (option == "merge") {
            // Mode 1 joins partial VCF files, 2 and 3 join evidence files, and 0 means no merge.
            // If several merge flags are given, the last one wins.
            run.mergeMode = 1;
        } else if (option == "merge_sv_data") {
            run.mergeMode = 2;
        } else if (option == "merge_sv_mate") {
            run.mergeMode = 3;
        } else if (option == "disable_detector" || option == "enable_detector") {
            setDetectors(value, option == "disable_detector");
        } else if (option == "pre_output") {
            smallVariantNames.outputPath = value;
        } else if (option == "sv_data_tmp_output") {
            // svNames is addressed by position: 0 is the normal sample, 1 the tumor sample, 2 the
            // stem of the structural-variant files, 3 the data file and 4 the mate file.
            svNames[3] = value;
        } else if (option == "sv_mate_tmp_output") {
            svNames[4] = value;
        } else {
            options_[option] = value;
        }
    }
    // The words left over keep their order: the output comes first, followed by the partial files
    // if the run is a merge. settleMode checks their number.
    for (int i = optind; i < argc; ++i)
        argumentWords_.push_back(argv[i]);
}

// Takes a comma-separated list, ignoring case, and gives each detector named the same switch
// value; one that is not named keeps its setting. Options add up in the order given:
// "--disable_detector sv,snv_indel" and then "--enable_detector sv" leaves just snv_indel off.
// That is why having both off is no error here but is tested in applyOptionMap, once the whole
// line has been read.
void Somalux::setDetectors(const char* value, bool disable)
{
    std::vector<std::string> words;
    splitString(value, ",", words);
    for (const std::string& word : words) {
        if (strcasecmp(word.c_str(), "snv_indel") == 0)
            run.snvIndelDisabled = disable;
        else if (strcasecmp(word.c_str(), "sv") == 0)
            run.svDisabled = disable;
        else
            THROW_ERROR(std::invalid_argument, "%s: Unknown detector %s\n", name.c_str(), word.c_str());
    }
}

// Null means that the option was not given; a flag that was given yields an empty string. The
// pointer looks into options_ and is good until that entry changes.
const char* Somalux::option(const char* key) const
{
    auto it = options_.find(key);
    return it == options_.end() ? nullptr : it->second.c_str();
}

// For options known to be present: an absent one gives a null text, which parseIntOption would
// pass on to strtol. Callers therefore test given() first. The key doubles as the option name in
// error messages.
int Somalux::intOption(const char* key, int min, int max) const
{
    return parseIntOption(option(key), key, name, min, max);
}

// Needs the same test by the caller as intOption, as an absent option would be parsed as a null
// text.
double Somalux::doubleOption(const char* key, double min, double max) const
{
    return parseDoubleOption(option(key), key, name, min, max);
}

// Settings are applied in the order of this code, not of the command line, so swapping two
// different options there does not change the result. The syn presets go first: a single option
// given by the user then replaces whatever a preset put in its field.
void Somalux::applyOptionMap()
{
    // A given-alleles run calls small variants only; deciding that before
    // the detector check keeps such a run from having no detector at all.
    if (const char* path = option("given")) {
        // This also overrides "--enable_detector sv". As a result the two checks below refuse
        // --given together with a disabled snv_indel detector, and --given together with
        // --sv_solver.
        smallVariantNames.givenPath = path;
        run.svDisabled = true;
    }
    if (run.svDisabled && run.snvIndelDisabled)
        throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (run.svDisabled && run.svSolver)
        throw std::invalid_argument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
    // The flag means level 4. The environment variable is looked at afterwards and replaces it:
    // with the flag given and the variable set to 0 the run ends up at level 0, without syn mode.
    if (given("syn_mode"))
        smallParam.synMode = 4;
    if (const char* level = envText(kEnvSynDebugMode))
        smallParam.synMode = parseIntOption(level, "syndbgmode", name, 0, 4);
    applySynOptions();
    // One assignment fills the settings of both detectors, so the two cannot disagree about the
    // sample. requireSolverInputs later compares these names with the files of the earlier runs.
    if (const char* v = option("normal_sample"))
        smallVariantNames.normalSample = svNames[0] = v;
    if (const char* v = option("tumor_sample"))
        smallVariantNames.tumorSample = svNames[1] = v;
    // One value sets three thresholds of the small-variant side and one of the structural-variant
    // side. The last can still be replaced by its own option in applySvOptions.
    if (given("min_map_qual")) {
        smallParam.min_map_qual = smallParam.active_min_map_qual = smallParam.region_min_map_qual = svParam.min_maq_sv =
            intOption("min_map_qual", 0, 255);
        svParam.min_mapQ_given = true;
    }
    // The _given flags keep apart a size that the user typed and a default that happens to be the
    // same number; the value alone could not show this.
    if (given("MaxSVSize")) {
        svParam.MaxSVSize = intOption("MaxSVSize", 0, INT_MAX);
        svParam.MaxSVSize_given = true;
    }
    if (given("MinSVSize")) {
        svParam.MinSVSize = intOption("MinSVSize", 0, INT_MAX);
        svParam.MinSVSize_given = true;
    }
    applyReadOptions();
    if (const char* path = option("dbsnp")) {
        // Opened while the algorithm is built: a FIFO would block.
        refuseUnseekableInput(path);
        // An empty path is stored but not compared with the reference. For others the contigs are
        // compared now, so a dbSNP file of another reference stops the run before any detector is
        // built. The path goes through redactSecrets before it appears in the message.
        smallVariantNames.dbsnpPath = path;
        if (*path && !checkVcfContigs(settings->ref, path, false))
            throw std::invalid_argument(name + ": Contigs in vcf " + redactSecrets(path) +
                                        " are not compatible with reference");
    }
    // The last occurrence of each survives in the map: one path at most.
    if (const char* path = option("cosmic"))
        smallVariantNames.cosmicPaths = {path};
    if (const char* path = option("pon"))
        smallVariantNames.ponPaths = {path};
    applyThresholdOptions();
    applySvOptions();
    // Needs the final syn level, so it stands at the end. Without the option the initial mask
    // range is kept at level 4 and becomes 0 at other levels; "--sv_mask_ext 500" stays 500 at
    // either.
    if (!svMaskExtGiven_ && smallParam.synMode != 4)
        run.svMaskExt = 0;
}

// Any level but 0 turns on the syn mode of the structural-variant side. Level 0 leaves before the
// presets are loaded, and threshold options given on the command line then have no effect. At
// levels 1 to 4 the presets fill the thresholds first and each option given replaces its one
// value; the other way round, the presets would wipe out the user's numbers.
void Somalux::applySynOptions()
{
    svParam.syn_mode = smallParam.synMode != 0;
    if (smallParam.synMode < 1 || smallParam.synMode > 4)
        return;
    smallParam.applySynPresets();
    const std::vector<std::string>& rows = synRowNames();
    // Four classes are walked here, so synRowNames must hold at least 4 * kSynThresholdCount
    // names. A change to the number of prefixes has to be carried over to this loop and to the one
    // in describe.
    for (int k = 0; k < 4; ++k)
        for (int t = 0; t < RAzizazuvizuNovo::kSynThresholdCount; ++t) {
            const std::string& row = rows[k * RAzizazuvizuNovo::kSynThresholdCount + t];
            if (given(row.c_str()))
                smallParam.synThresholds[k].value[t] = doubleOption(row.c_str(), 0, DBL_MAX);
        }
}

// The reads, assembly and pair-HMM options, in the map's fixed order.
void Somalux::applyReadOptions()
{
    // A reference, not a copy: the assignments below change smallParam itself, from which the
    // detector is built later.
    RAzizazuvizuNovo::Param& p = smallParam;
    if (given("ann_entropy"))
        p.haplotypeEntropy = true;
    // Sets the general minimum and the one for assembly together. fg_min_base_qual has an option
    // of its own and is not touched.
    if (given("min_base_qual"))
        p.min_base_qual = p.asm_min_base_qual = intOption("min_base_qual", 0, 255);
    if (const char* v = option("pcr_indel_model"))
        p.pcr_indel_model = parsePCRIndelModel(name, v);
    if (given("phasing"))
        p.phasing = intOption("phasing", 0, 1) != 0;
    if (given("phmm_chunk_size"))
        p.phmm_chunk_size = intOption("phmm_chunk_size", 0, INT_MAX);
    if (given("prune_factor"))
        p.prune_factor = intOption("prune_factor", 0, INT_MAX);
    if (given("assemble_mode")) {
        // The assembler choices 0 to 4, with or without the indel-base bit 8.
        p.assemble_mode = intOption("assemble_mode", 0, INT_MAX);
        // Clearing bit 8 leaves the assembler choice. 12 is 8 + 4 and leaves 4, which passes; 13
        // leaves 5 and 16 stays 16, so both are refused.
        if ((p.assemble_mode & ~8) > 4)
            throw std::invalid_argument(name + ": invalid assemble_mode " + option("assemble_mode"));
    }
    if (given("resample_depth"))
        p.resample_depth = intOption("resample_depth", 0, INT_MAX);
    // Depths are resampled in units of this length: 0 would divide by it.
    if (given("resample_read_len"))
        p.resample_read_len = intOption("resample_read_len", 1, INT_MAX);
    if (given("fg_min_base_qual"))
        p.fg_min_base_qual = intOption("fg_min_base_qual", 0, 255);
    // Pairs an option with the field it sets. The rows share the type int32_t and the range 0 to
    // INT_MAX; an option with other limits, such as fg_min_base_qual, needs its own statement.
    struct IntField {
        const char* name;
        int32_t RAzizazuvizu::Param::*field;
    };
    // The name is both the key looked up in the map and the option named in errors, so it must be
    // spelled as in the option table. A misspelt row would never be found and its option would do
    // nothing.
    static const IntField counts[] = {
        {"fg_min_depth", &RAzizazuvizu::Param::fg_min_depth},
        {"fg_min_indel_support", &RAzizazuvizu::Param::fg_min_indel_support},
        {"fg_min_snp_support", &RAzizazuvizu::Param::fg_min_snp_support},
        {"fg_min_scaffold_support", &RAzizazuvizu::Param::fg_min_scaffold_support},
        {"fg_max_haplotype", &RAzizazuvizu::Param::fg_max_haplotype},
    };
    for (const IntField& f : counts)
        if (given(f.name))
            p.*f.field = intOption(f.name, 0, INT_MAX);
    if (given("fg_min_indel_ratio"))
        p.fg_min_indel_ratio = doubleOption("fg_min_indel_ratio", 0, 1);
    if (given("fg_min_snp_ratio"))
        p.fg_min_snp_ratio = doubleOption("fg_min_snp_ratio", 0, 1);
    if (given("fg_extend_softclip"))
        p.fg_extend_softclip = intOption("fg_extend_softclip", 0, 1) != 0;
    if (given("fg_extend_softclip_thresh"))
        p.fg_extend_softclip_thresh = intOption("fg_extend_softclip_thresh", 0, INT_MAX);
}

// The LOD thresholds, normal evidence, contamination, k-mers and switches.
void Somalux::applyThresholdOptions()
{
    RAzizazuvizuNovo::Param& p = smallParam;
    // Single-precision fields hold the value as a float.
    auto single = [&](const char* key, double max) { return static_cast<float>(doubleOption(key, 0, max)); };
    if (given("min_init_tumor_lod"))
        p.min_init_tumor_lod = single("min_init_tumor_lod", DBL_MAX);
    if (given("min_init_normal_lod"))
        p.min_init_normal_lod = doubleOption("min_init_normal_lod", 0, DBL_MAX);
    // The cast rounds to the nearest float: 6.3 is held as about 6.3000002. Code that compares
    // this field with the double 6.3 will not find them equal.
    if (given("min_tumor_lod"))
        p.min_tumor_lod = single("min_tumor_lod", DBL_MAX);
    if (given("min_normal_lod"))
        p.min_normal_lod = doubleOption("min_normal_lod", 0, DBL_MAX);
    if (given("min_dbsnp_normal_lod"))
        p.min_dbsnp_normal_lod = single("min_dbsnp_normal_lod", DBL_MAX);
    if (given("max_normal_alt_cnt"))
        p.max_normal_alt_cnt = intOption("max_normal_alt_cnt", 0, INT_MAX);
    if (given("max_normal_alt_qsum"))
        p.max_normal_alt_qsum = intOption("max_normal_alt_qsum", 0, INT_MAX);
    // Fractions are bounded by 0 and 1, so a percentage typed by mistake, such as 5 for five
    // percent, is an error and not a limit that nothing can reach.
    if (given("max_normal_alt_frac"))
        p.max_normal_alt_frac = doubleOption("max_normal_alt_frac", 0, 1);
    if (given("min_tumor_allele_frac"))
        p.min_tumor_allele_frac = single("min_tumor_allele_frac", 1);
    if (given("tumor_contamination_frac"))
        p.tumor_contamination_frac = doubleOption("tumor_contamination_frac", 0, 1);
    if (given("normal_contamination_frac"))
        p.normal_contamination_frac = doubleOption("normal_contamination_frac", 0, 1);
    if (given("contamination_downsample_mode"))
        p.contamination_downsample_mode = intOption("contamination_downsample_mode", 0, INT_MAX);
    if (const char* v = option("kmer_sizes"))
        parseKmerSizesOption(name, v, p.kmer_sizes);
    if (given("min_map_qual"))
        p.min_map_qual = p.active_min_map_qual = p.region_min_map_qual = intOption("min_map_qual", 0, 255);
    // The same scheme as the table in applyReadOptions, for fields of type bool.
    struct Switch {
        const char* name;
        bool RAzizazuvizu::Param::*field;
    };
    static const Switch switches[] = {
        {"no_mapq_cap", &RAzizazuvizu::Param::no_mapq_cap},
        {"ignore_normal_lod_loc", &RAzizazuvizu::Param::ignore_normal_lod_loc},
        {"filter_str_contraction", &RAzizazuvizu::Param::filter_str_contraction},
    };
    // Just 0 and 1 are accepted, so 2 is an error and does not count as true. A 0 is written as
    // well, which lets the user turn off a switch that is already on.
    for (const Switch& s : switches)
        if (given(s.name))
            p.*s.field = intOption(s.name, 0, 1) != 0;
    if (given("max_error_per_read"))
        p.max_error_per_read = doubleOption("max_error_per_read", 0, DBL_MAX);
    if (given("clip_by_minbq"))
        p.clip_by_minbq = intOption("clip_by_minbq", 0, 1) != 0;
    if (given("filter_t_alt_frac"))
        p.filter_t_alt_frac = doubleOption("filter_t_alt_frac", 0, 1);
    if (given("min_noramlLOD_active"))
        p.min_noramlLOD_active = doubleOption("min_noramlLOD_active", 0, DBL_MAX);
    if (given("max_normalAlt_active"))
        p.max_normalAlt_active = intOption("max_normalAlt_active", 0, INT_MAX);
    if (given("max_fisher_pv_active"))
        p.max_fisher_pv_active = doubleOption("max_fisher_pv_active", 0, 1);
    if (const char* v = option("area_info"))
        smallVariantNames.areaInfoPath = v;
}

void Somalux::applySvOptions()
{
    // Unlike the table in applyReadOptions, each row has its own upper limit, because min_maq_sv
    // stops at 255 as min_map_qual does. The lower limit is 0 for all rows, which is why
    // MinSVMatchedLen, starting at 4, is handled apart.
    struct IntField {
        const char* name;
        int32_t TNsv::OncoSVAlgoParam::*field;
        int max;
    };
    // min_maq_sv comes after min_map_qual, so it wins.
    static const IntField fields[] = {
        {"max_locus_gap", &TNsv::OncoSVAlgoParam::max_locus_gap, INT_MAX},
        {"min_read_support", &TNsv::OncoSVAlgoParam::min_read_support, INT_MAX},
        {"max_seq_padding", &TNsv::OncoSVAlgoParam::max_seq_padding, INT_MAX},
        {"min_mut_len", &TNsv::OncoSVAlgoParam::min_mut_len, INT_MAX},
        {"init_min_read_support", &TNsv::OncoSVAlgoParam::init_min_read_support, INT_MAX},
        {"max_isize", &TNsv::OncoSVAlgoParam::max_isize, INT_MAX},
        {"min_isize", &TNsv::OncoSVAlgoParam::min_isize, INT_MAX},
        {"min_maq_sv", &TNsv::OncoSVAlgoParam::min_maq_sv, 255},
        {"gaptolinit", &TNsv::OncoSVAlgoParam::gaptolinit, INT_MAX},
        {"isize_margin", &TNsv::OncoSVAlgoParam::isize_margin, INT_MAX},
        {"MinReadPairSupport", &TNsv::OncoSVAlgoParam::minReadPairSupport, INT_MAX},
    };
    for (const IntField& f : fields)
        if (given(f.name))
            svParam.*f.field = intOption(f.name, 0, f.max);
    // The seeded stages cut k-mers of min(20, this) bases down to a multiple
    // of 4: below 4 they would have none.
    if (given("MinSVMatchedLen"))
        svParam.minMatchLen = intOption("MinSVMatchedLen", 4, INT_MAX);
}

// Picks one of four states, tried in the order merge, solver, sharded and normal, refuses options
// that do not fit the state, and fills in the file names it needs. A merge does its whole work
// here and returns. The other states go on to the naming of intermediates and the building of
// detectors, both of which depend on the state chosen.
void Somalux::settleMode(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    const size_t n = argumentWords_.size();
    if (n < 1 || argumentWords_[0].empty())
        throw std::invalid_argument(name + ": missing output file");
    // Further words have a meaning only in a merge, where they are the partial files.
    if (n > 1 && run.mergeMode == 0)
        throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argumentWords_[0];
    // A reference to the detector's own name field: assigning to preOutput below changes where the
    // small-variant calls are written.
    std::string& preOutput = smallVariantNames.outputPath;
    // These three notes are taken before the branches below fill in names themselves. Taken later,
    // they could no longer tell a name given by the user from one set here, and nameIntermediates
    // relies on that difference.
    preOutputGiven_ = !preOutput.empty();
    svDataGiven_ = !svNames[3].empty();
    svMateGiven_ = !svNames[4].empty();
    if (run.mergeMode != 0) {
        // A merge reads the partial files alone, so a job that would also walk reads or a
        // reference is refused.
        if (settings->jobMode != JOB_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (n < 2)
            throw std::invalid_argument(name + ": no partial files for merge");
        state = STATE_MERGE;
        std::vector<std::string> parts(argumentWords_.begin() + 1, argumentWords_.end());
        // All parts are tested before the first one is joined, so a pipe at the end of the list
        // stops the merge at its start and not halfway.
        for (const std::string& part : parts)
            refuseUnseekableInput(part);
        if (run.mergeMode == 1)
            mergePartialFiles(parts);
        else
            mergeEvidenceFiles(parts);
        return;
    }
    if (run.svSolver) {
        // The solver needs the joined evidence of all shards, so it cannot itself be run as one
        // shard.
        if (settings->jobMode == JOB_SHARDED_TRAVERSAL)
            throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
        if (preOutput.empty() || svNames[3].empty() || svNames[4].empty())
            throw std::invalid_argument(name + ": --sv_solver requires options " +
                                        "--pre_output -data_tmp_output --mate_tmp_output");
        state = STATE_SOLVER;
        // requireSolverInputs reads these three members and not the option fields, so they have to
        // be filled before the call.
        smallVariantVcf = preOutput;
        svDataFile = svNames[3];
        svMateFile = svNames[4];
        requireSolverInputs();
    } else if (settings->jobMode == JOB_SHARDED_TRAVERSAL) {
        if (!preOutput.empty())
            throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output\n");
        // The evidence files are demanded only while the structural-variant detector is on; a
        // sharded run for small variants needs just its output.
        if (!run.svDisabled && (svNames[3].empty() || svNames[4].empty()))
            throw std::invalid_argument(name + ": sharded mode requires options --data_tmp_output --mate_tmp_output\n");
        state = STATE_SHARDED;
        // The output of a sharded run is itself a pre-output, to be joined later. The
        // small-variant detector writes straight to it, which is why a separate --pre_output is
        // refused above.
        preOutput = outputPath;
        smallVariantVcf = preOutput;
        svDataFile = svNames[3];
        svMateFile = svNames[4];
    } else {
        state = STATE_NORMAL;
        // With no structural variants to add, the small-variant calls are the finished result and
        // go directly to the output. Otherwise preOutput keeps the user's name, or stays empty for
        // the steps below to settle.
        if (run.svDisabled) {
            preOutput = outputPath;
            smallVariantVcf = preOutput;
        }
    }
    // Must come before nameIntermediates, which builds the default names of slots 3 and 4 from
    // this one.
    svNames[2] = outputPath + "_sv.data";
    nameIntermediates();
    // The name is still empty only in a normal run with the structural-variant detector on and
    // neither --pre_output nor --keep_tmp_output. The default then goes into preOutputName, and
    // outputPath stays empty.
    if (preOutput.empty())
        smallVariantNames.preOutputName = outputPath + "_pre.vcf.gz";
    refuseUnseekableInput(smallVariantNames.givenPath);
    // The detectors receive the parameters and names as they stand at this moment, so whatever
    // changes either has to come before this call.
    buildDetectors();
    modeMask |= 1u << JOB_SHARDED_TRAVERSAL;
}

// The solver run's three inputs are the files of the sharded runs of these
// samples, joined: the data and the mate evidence each of its kind, over
// this reference and these inputs, covering the run, and a pre-output with
// the samples' columns (dbSNP given there put its records out as calls)
// that is no single part (the calls of the other shards were lost).
void Somalux::requireSolverInputs() const
{
    const std::string& tumor = smallVariantNames.tumorSample;
    const std::string& normal = smallVariantNames.normalSample;
    const PartialRun ownRun = describedRun(*settings, name);
    // The map is filled only if the run has intervals. The checks below get a null pointer
    // otherwise, which keeps "no intervals given" apart from "intervals that are empty".
    RegionMap intervals;
    if (settings->intervals) {
        settings->intervals->toRegionMap(intervals);
        mergeRegionMap(intervals);
    }
    // Names and lengths of the reference contigs, handed to the checks of what the shards cover.
    // The list stays empty if the run has no reference.
    std::vector<std::pair<std::string, long>> contigs;
    std::vector<Contig> reference;
    std::map<std::string, int> index;
    if (settings->ref)
        settings->ref->getContigs(reference, index);
    for (const Contig& c : reference)
        contigs.emplace_back(c.name, long(c.length));
    // Shared by both rounds of the loop and reported after it, so that what could not be checked
    // in the two files comes out in one place.
    EvidenceChecksLeftOut leftOut;
    const std::pair<const char*, const std::string*> files[] = {{"--sv_data_tmp_output", &svDataFile},
                                                                {"--sv_mate_tmp_output", &svMateFile}};
    for (const auto& f : files) {
        const EvidenceHeader header = readEvidenceHeader(*f.second);
        // Comparing the pointers is enough to tell the two kinds apart: f refers to an element of
        // files, so in the first round f.first is the very pointer held in files[0]. That round
        // asks for "data", the second for "mate".
        requireEvidenceFile(name, f.first, *f.second, header, f.first == files[0].first ? "data" : "mate", &tumor,
                            &normal, leftOut);
        requireSolverEvidence(name, f.first, *f.second, header, ownRun, settings->intervals ? &intervals : nullptr,
                              contigs);
    }
    leftOut.warn(name, "their samples, the inputs of their run and the shards they cover are",
                 "the inputs of its run and the shards it covers");
    VCFHeader pre;
    readVcfHeaderFile(smallVariantVcf.c_str(), pre);
    // A sample without a name is passed over, so a run that names no normal sample is not refused
    // for lacking its column.
    for (const std::string* sample : {&tumor, &normal})
        if (!sample->empty() && std::find(pre.samples.begin(), pre.samples.end(), *sample) == pre.samples.end())
            throw std::invalid_argument(name + ": --pre_output " + smallVariantVcf + " has no column of the sample \"" +
                                        *sample + "\": give the small-variant output of the sharded runs' --merge");
    if (isPartialVcf(smallVariantVcf))
        throw std::invalid_argument(name + ": --pre_output " + smallVariantVcf +
                                    " is the partial output of one --shard run (its #FGQB header lines say so): give " +
                                    "the output of the --merge of every sharded run's part");
    // Comes last because it may read the pre-output to its end while looking for
    // structural-variant records; the checks above end sooner.
    requirePreOutputRun(pre, ownRun, settings->intervals ? &intervals : nullptr, contigs);
}

// Returns what follows the prefix in each header key that starts with it:
// "TarvesimCommandLine.Somalux" gives "Somalux". A key shorter than the prefix compares unequal
// and is skipped, so substr never starts past the end. An empty result means that the header names
// no writer.
std::vector<std::string> Somalux::commandLineAlgorithms(const VCFHeader& header)
{
    static const std::string prefix = "TarvesimCommandLine.";
    std::vector<std::string> names;
    for (const auto& category : header.items)
        if (category.first.compare(0, prefix.size(), prefix) == 0)
            names.push_back(category.first.substr(prefix.size()));
    return names;
}

namespace {

// Whether the quoted text `value` ends at its last character: a '"' after
// an even number of backslashes.
bool closesQuote(const std::string& value, size_t open)
{
    // The open argument is the index of the opening quote. The length test keeps that quote from
    // being taken for the closing one when nothing follows it.
    if (value.size() <= open + 1 || value.back() != '"')
        return false;
    size_t slashes = 0;
    // Counts the backslashes directly before the last quote and stops at the opening one. One
    // backslash means that the quote is escaped and the text goes on; two are an escaped
    // backslash, after which the quote does close the text.
    for (size_t i = value.size() - 1; i > open + 1 && value[i - 1] == '\\'; --i)
        ++slashes;
    return slashes % 2 == 0;
}

}  // namespace

// Looks under the algorithm's header key for the first attribute that starts with the quoted
// command line and parses it into run. Later attributes of that kind are not tried. The result is
// false if the key or the attribute is absent, if the quote never closes, or if the text does not
// parse.
bool Somalux::commandLineRun(const VCFHeader& header, const std::string& algorithm, PartialRun& run)
{
    const auto found = header.items.find("TarvesimCommandLine." + algorithm);
    if (found == header.items.end())
        return false;
    static const std::string key = "CommandLine=\"";
    for (const VCFHeaderItem& item : found->second) {
        const std::vector<std::string>& a = item.attributes;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].compare(0, key.size(), key) != 0)
                continue;
            // The header cuts an item at every comma, quoted text included
            // (a shard "chr1,chr2"): the pieces up to the closing quote are
            // the command line.
            std::string value = a[i];
            // Each round puts back the comma at which the text was cut. The test comes before each
            // addition, so joining stops at the closing quote and the attributes after it are left
            // out.
            for (size_t k = i + 1; !closesQuote(value, key.size() - 1) && k < a.size(); ++k)
                value += "," + a[k];
            if (!closesQuote(value, key.size() - 1))
                return false;
            // Cuts off the key and the closing quote, then undoes the escaping. For CommandLine="a
            // b" the value has 17 characters and the key 13, so 17 - 13 - 1 = 3 characters remain:
            // a b.
            return run.parse(unescapedHeaderValue(value.substr(key.size(), value.size() - key.size() - 1)));
        }
    }
    return false;
}

// Tries three sources, the best first: the line of a merged run, the line of a single run, then
// the command line. The recorded flag tells the caller whether a run line was there; it is true
// even if that line does not parse, and the command line is then not tried in its place. Callers
// need the flag because a command line tells less than a run line.
bool Somalux::smallVariantRun(const VCFHeader& header, const std::string& algorithm, PartialRun& run, bool& recorded)
{
    for (const char* key : {kMergedRunKey, kRunKey}) {
        size_t at = 0;
        if (const char* line = header.findMeta(key, at)) {
            recorded = true;
            return run.parse(line);
        }
    }
    recorded = false;
    return commandLineRun(header, algorithm, run);
}

namespace {

// Words the input list for an error message, as in "the inputs a.bam b.bam over intervals".
std::string inputNames(const PartialRun& run)
{
    std::string text = "the inputs";
    for (const std::string& input : run.inputs)
        text += " " + input;
    return text + (run.intervals ? " over intervals" : "");
}

// Puts one blank between two shards and none at the start; a run without shards gives an empty
// text.
std::string shardNames(const PartialRun& run)
{
    std::string text;
    for (const std::string& shard : run.shards)
        text += (text.empty() ? "" : " ") + shard;
    return text;
}

}  // namespace

// The pre-output is the small-variant calls of Somalux runs: another
// caller's calls would come out as Somalux's, a finished output (its
// structural-variant records) would give each of them twice, and a merge
// that lost a part the calls of that part's shards.
void Somalux::requirePreOutputRun(const VCFHeader& pre, const PartialRun& ownRun, const RegionMap* intervals,
                                  const std::vector<std::pair<std::string, long>>& contigs) const
{
    const std::string what = name + ": --pre_output " + smallVariantVcf;
    const std::string give = ": give the small-variant output of the --merge of the sharded runs' parts";
    bool any = false;
    // A single line of another writer is enough for refusal, even if a line of this algorithm
    // stands beside it.
    for (const std::string& writer : commandLineAlgorithms(pre)) {
        any = true;
        if (writer != name)
            throw std::invalid_argument(what + " was written by " + writer + " (its ##TarvesimCommandLine." + writer +
                                        " line), not by " + name + give);
    }
    // A header without such a line brings a warning and no error, as there is nothing to compare.
    // The search for structural-variant records below is still made.
    if (!any)
        fprintf(stderr,
                "Warning: %s: --pre_output %s has no ##TarvesimCommandLine line: whether it holds the small-variant "
                "calls of %s runs, and of which shards, is not checked\n",
                name.c_str(), smallVariantVcf.c_str(), name.c_str());
    const std::string sv = firstStructuralVariant(smallVariantVcf);
    if (!sv.empty())
        throw std::invalid_argument(what + " holds structural-variant records (the first at " + sv +
                                    "): it is a finished output, whose structural-variant calls this run makes again" +
                                    give);
    // Compared as the evidence is: by each input's size and header digest
    // where the file records them (the same BAM under another name or
    // through a link is the same input, a subsample written as tumor.bam is
    // not), by name where it does not.
    PartialRun run;
    bool recorded = false;
    if (!smallVariantRun(pre, name, run, recorded))
        return;
    // Digests help only if both sides have them. One missing on either side, or a run known from
    // its command line alone, brings the comparison down to names.
    const bool byName = !recorded || !hasInputDigests(run) || !hasInputDigests(ownRun);
    if (byName) {
        if (!namesTheInputs(run, ownRun) || run.intervals != ownRun.intervals)
            throw std::invalid_argument(what + " holds the calls of runs over " + inputNames(run) + ", not " +
                                        inputNames(ownRun) + give);
    }
    // Made whichever way the inputs were compared. An empty text means that no difference was
    // found; otherwise the text completes the sentence of the message.
    const std::string other = otherRunContent(run, ownRun);
    if (!other.empty())
        throw std::invalid_argument(what + " holds the calls of a run " + other + give);
    // Without a run line the command line is the first part's: its shards
    // are not the merge's.
    if (recorded) {
        // Holds the shards recorded in the pre-output against the extent of this run. An empty
        // list means that nothing is left uncovered; if there are gaps, the message names both the
        // shards held and the stretches missing.
        const std::vector<std::string> gaps = uncoveredByShards(run, intervals, contigs);
        if (!gaps.empty())
            throw std::invalid_argument(what + " is the merge of the shards " + shardNames(run) +
                                        " only: none covers " + gapsText(gaps) + give);
    }
    // The warnings stand after the checks, so they appear only for a pre-output that was accepted.
    // At most one of the two is printed: either there is no run line, or there is one that allows
    // a comparison by name alone.
    if (!recorded)
        fprintf(stderr,
                "Warning: %s: --pre_output %s has no ##%s line: its inputs are compared by name with its "
                "##TarvesimCommandLine line, and which shards it holds is not checked\n",
                name.c_str(), smallVariantVcf.c_str(), kMergedRunKey);
    else if (byName)
        fprintf(stderr,
                "Warning: %s: --pre_output %s records the inputs of its run by name only (no --input_digest): a "
                "file of another content under the same name is not told apart\n",
                name.c_str(), smallVariantVcf.c_str());
}

// With --keep_tmp_output the intermediates of a normal run that the user did
// not name get fixed names beside the output, and are published with it
// when the run succeeds. Otherwise they are made in the run's private
// directory, which goes at the end of the run whatever its outcome.
void Somalux::nameIntermediates()
{
    // Leaves the names alone unless all three conditions hold. Sharded and solver runs work with
    // files named on the command line, and without the structural-variant detector the
    // small-variant output is no intermediate.
    if (!run.keepTmpOutput || run.svDisabled || state != STATE_NORMAL)
        return;
    // Each name is decided on its own, so a user may give one and leave two. For the output
    // out.vcf.gz the defaults are out.vcf.gz_pre.vcf.gz, out.vcf.gz_sv.data.data.vcf.gz and
    // out.vcf.gz_sv.data.mat.vcf.gz. Setting outputPath here also keeps settleMode from filling
    // preOutputName, since its preOutput is this same field.
    if (!preOutputGiven_)
        smallVariantNames.outputPath = outputPath + "_pre.vcf.gz";
    if (!svDataGiven_)
        svNames[3] = svNames[2] + ".data.vcf.gz";
    if (!svMateGiven_)
        svNames[4] = svNames[2] + ".mat.vcf.gz";
}

void Somalux::buildDetectors()
{
    // The solver run starts from the files of earlier runs and walks no reads, so both detector
    // pointers stay empty.
    if (run.svSolver)
        return;
    // Built even if snv_indel is disabled: that switch is not looked at here, and the run line
    // below needs this detector's header. Code that uses the pointer must consult
    // run.snvIndelDisabled itself.
    novoDetector.reset(new RAzizazuvizuNovo(settings, name.c_str(), smallParam, smallVariantNames));
    // What a --merge and the solver run compare: a part of a run over other
    // inputs or intervals would be taken as this run's. With the
    // structural-variant detector off a normal run writes its output itself,
    // as before; the join leaves the line out of the output.
    if (state == STATE_SHARDED || !run.svDisabled)
        novoDetector->header.addMeta(kRunKey, evidenceRunText(describedRun(*settings, name)).c_str());
    // Left empty when the structural-variant detector is off, so the pointer has to be tested
    // before use.
    if (!run.svDisabled)
        svDetector.reset(new TNsv(settings, name.c_str(), svParam, svNames));
}

// Writes the settled settings as lines of the form key=value, after presets, overrides and
// defaults have taken effect, so it shows what the run will use and not what was typed. It changes
// nothing and can be called in any state.
std::string Somalux::describe() const
{
    std::ostringstream out;
    const RAzizazuvizuNovo::Param& p = smallParam;
    out << "state=" << state << "\nsynMode=" << p.synMode << "\nsvMaskExt=" << run.svMaskExt
        << "\nsvDisabled=" << run.svDisabled << "\nsnvIndelDisabled=" << run.snvIndelDisabled
        << "\nmergeMode=" << run.mergeMode << "\nsvSolver=" << run.svSolver << "\nmin_map_qual=" << p.min_map_qual
        << "\nactive_min_map_qual=" << p.active_min_map_qual << "\nregion_min_map_qual=" << p.region_min_map_qual
        << "\nmin_maq_sv=" << svParam.min_maq_sv << "\nmin_mapQ_given=" << svParam.min_mapQ_given
        << "\nsv_syn_mode=" << svParam.syn_mode << "\npcr_indel_model=" << p.pcr_indel_model
        << "\nassemble_mode=" << p.assemble_mode << "\nmax_error_per_read=" << p.max_error_per_read
        << "\nno_mapq_cap=" << p.no_mapq_cap << "\nignore_normal_lod_loc=" << p.ignore_normal_lod_loc
        << "\nmin_isize=" << svParam.min_isize << "\nmax_isize=" << svParam.max_isize
        << "\ngaptolinit=" << svParam.gaptolinit << "\nisize_margin=" << svParam.isize_margin
        << "\nminReadPairSupport=" << svParam.minReadPairSupport << "\nminMatchLen=" << svParam.minMatchLen
        << "\nMaxSVSize=" << svParam.MaxSVSize << "\nMaxSVSize_given=" << svParam.MaxSVSize_given
        << "\nsmallVariantVcf=" << smallVariantVcf << "\npreOutput=" << smallVariantNames.outputPath
        << "\npreOutputName=" << smallVariantNames.preOutputName << "\nsvData=" << svDataFile
        << "\nsvMate=" << svMateFile << "\ngiven=" << smallVariantNames.givenPath << '\n';
    // The same class and threshold order as in applySynOptions, so each name is printed beside the
    // value that its option sets.
    const std::vector<std::string>& rows = synRowNames();
    char value[64];
    for (int k = 0; k < 4; ++k)
        for (int t = 0; t < RAzizazuvizuNovo::kSynThresholdCount; ++t) {
            // Seventeen digits let any double be read back exactly, so two thresholds that differ
            // in their last bit print differently; 0.1 comes out as 0.10000000000000001. The
            // longest such text has 24 characters and fits the buffer.
            snprintf(value, sizeof(value), "%.17g", p.synThresholds[k].value[t]);
            out << rows[k * RAzizazuvizuNovo::kSynThresholdCount + t] << '=' << value << '\n';
        }
    return out.str();
}
