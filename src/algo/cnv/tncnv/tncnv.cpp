/*
 * Runs the tumor and normal copy-number algorithm from its options to its result files. The
 * constructor parses and checks the settings, and init selects the tumor's targets and loads its
 * copy-ratio segments. The sites then come either from the engines' shard results, through
 * mergeResult, or from a pileup file read in init; the pileup flag decides which. Finish segments
 * the tumor sites, joins them with the copy-ratio segments, and passes the joint segments to the
 * model that fits, merges and writes. The steps depend on this order, since each reads members
 * that the one before has filled.
 */
#include "algo/cnv/tncnv/tncnv.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/cnv/cnvoptions.h"
#include "algo/cnv/tncnv/acnvmodel.h"
#include "algo/cnv/tncnv/segmentjoin.h"
#include "algo/tnsamples/tumornormalsamples.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/redact.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

// The code here tests the level only against zero, so any other value turns on the messages and
// the debug files.
int tncnvDebugLevel = 0;

namespace {

// clang-format off
const OptionEntry tncnvOptions[] = {
    kTumorSampleOption,
    kNormalSampleOption,
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0, "p-value threshold for binomial test for heterozygous SNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", 1, 0, "Number of 95% credible interval widths to use for copy ratio segment merging."},
    {"allelefraction_thresh", 1, 0, "Number of 95% credible interval widths to use for allele fraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is updated."},
    {nullptr, 0, 0, nullptr},
};
// clang-format on

TemplateAlgoBuilder<TNcnv> tncnvBuilder("TNcnv", "TNcnv");

// The draws of one chain: each costs a pass over every segment's targets
// or sites (about a millisecond for both chains on a panel of 500 targets,
// and every merging round fits again), and each segment keeps its draws, so
// a hundred million of them ran for hours. The bound is a hundred times the
// copy-ratio default (100) and fifty times the allele-fraction one (200).
const int kMaxChainSamples = 10000;

// The integer options with their ranges (negative counts, qualities and
// iterations were taken as given).
struct TncnvIntOption {
    const char* name;
    // A pointer to member lets one loop in applyOption store any of these options in its own
    // field.
    int TNcnv::*field;
    int min, max;
};

// Options found here are finished by the table loop in applyOption and never reach the chain of
// names after it. max_snp_iter and min_snp_width stay out because their refusals carry texts of
// their own. The burn-in bounds are one below the sample bound, as checkSettings requires a
// burn-in smaller than its number of samples.
const TncnvIntOption kTncnvIntOptions[] = {
    {"min_map_qual", &TNcnv::min_map_qual, 0, 255},
    {"min_base_qual", &TNcnv::min_base_qual, 0, 255},
    {"min_raw_reads", &TNcnv::min_raw_reads, 0, INT_MAX},
    {"num_copyratio_samples", &TNcnv::num_copyratio_samples, 1, kMaxChainSamples},
    {"num_allelefraction_samples", &TNcnv::num_allelefraction_samples, 1, kMaxChainSamples},
    {"num_copyratio_burnin", &TNcnv::num_copyratio_burnin, 0, kMaxChainSamples - 1},
    {"num_allelefraction_burnin", &TNcnv::num_allelefraction_burnin, 0, kMaxChainSamples - 1},
    {"segment_merging_iter", &TNcnv::segment_merging_iter, 0, INT_MAX},
    {"resample_after_iterations", &TNcnv::resample_after_iterations, 0, INT_MAX},
};

}  // namespace

TNcnv::TNcnv(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    // This must exist before the options are parsed, because tan_normal loads its table straight
    // into it.
    copyRatio = makeCopyRatioInputs();
    OptionParser parser;
    parser.addTable(tncnvOptions);
    // A help request ends construction before the output is set or any setting is checked. The
    // empty output is what makes derivedOutputFiles return no names.
    if (printUsageForHelp(*this, "", &parser))
        return;
    parseOptions(argc, argv);
    output = outputArgument(*this, argc, argv);
    checkSettings();
}

TNcnv::~TNcnv() {}

void TNcnv::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addTable(tncnvOptions);
    for (;;) {
        const char* option = parser.next(argc, argv);
        if (!option)
            break;
        // An empty name, unlike the null that ends the loop, reports an option the parser did not
        // accept.
        if (!*option)
            throw std::invalid_argument(name + ": invalid option");
        applyOption(option, optarg);
    }
}

// Stores one option. The integer table is searched first, then the chain of names.
// no_merge_neutral is declared without an argument, so its branch must not read value.
void TNcnv::applyOption(const std::string& option, const char* value)
{
    const char* o = option.c_str();
    for (const TncnvIntOption& n : kTncnvIntOptions)
        if (option == n.name) {
            this->*n.field = cnvIntOption(name, o, value, n.min, n.max);
            return;
        }
    if (option == "tumor_sample")
        tumor_sample = value;
    else if (option == "normal_sample")
        normal_sample = value;
    else if (option == "debug")
        tncnvDebugLevel = optionInteger(name, o, value);
    else if (option == "tan_normal") {
        // Read while the algorithm is built: a FIFO would block.
        refuseUnseekableInput(value);
        // The path is kept after loading for inputFiles and for the message of checkTumorColumn.
        tanNormalPath = value;
        copyRatio->loadTangentNormal(value);
    } else if (option == "cnv")
        cnvPath = value;
    else if (option == "pThresh") {
        // The conversion is given the whole range of a double, so that a number such as 1.5 gets
        // past it and is refused by the test below with its own text.
        pThresh = cnvDoubleOption(name, o, value, -DBL_MAX, DBL_MAX);
        if (pThresh < 0 || pThresh > 1)
            throw std::invalid_argument("pThresh should be between 0 and 1.");
    } else if (option == "no_merge_neutral")
        no_merge_neutral = true;
    else if (option == "max_snp_iter") {
        // The full int range is allowed here on purpose: a value of 0 is converted first and then
        // refused below, with the message that names the iteration limit.
        max_snp_iter = cnvIntOption(name, o, value, INT_MIN, INT_MAX);
        if (max_snp_iter <= 0)
            throw std::invalid_argument(formatMessage(
                "Maximum SNP segmentation iteration has to be positive.\n%s: max_snp_iter value %s is %s.",
                name.c_str(), value, intRangeMessage(1, INT_MAX).c_str()));
    } else if (option == "min_snp_width") {
        // As for max_snp_iter, the range is left to the test below. Widths 2, 3, 4 and 5 pass,
        // while 1 and 6 are refused.
        min_snp_width = cnvIntOption(name, o, value, INT_MIN, INT_MAX);
        if (min_snp_width < 2 || min_snp_width > 5)
            throw std::invalid_argument(formatMessage(
                "Minimum SNP segmentation width has to be between 2 and 5.\n%s: min_snp_width value %s is %s.",
                name.c_str(), value, intRangeMessage(2, 5).c_str()));
    } else if (option == "tumor_het")
        tumor_het = value;
    else if (option == "copyratio_thresh")
        copyratio_thresh = cnvDoubleOption(name, o, value, 0, DBL_MAX);
    else if (option == "allelefraction_thresh")
        allelefraction_thresh = cnvDoubleOption(name, o, value, 0, DBL_MAX);
}

// Throws at the first setting that cannot be used, and on the way sets pileup and intervals, which
// init relies on. Checks that need an earlier value come after it.
void TNcnv::checkSettings()
{
    // The outputs are the prefix followed by ".seg", "_normal.het" and the
    // rest: a prefix naming a folder made hidden files inside it.
    const std::string last = output.substr(output.rfind('/') + 1);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole output is taken as
    // the name. "results/" leaves an empty name and is refused with the suggestion "results/out";
    // for "results/.." the suggestion is "results/../out".
    if (last.empty() || last == "." || last == "..")
        THROW_ERROR(std::invalid_argument,
                    "%s: the output prefix %s names a folder; the outputs are PREFIX.seg, PREFIX.af.param, "
                    "PREFIX.cr.param, PREFIX_normal.het and PREFIX_tumor.het: give a prefix of file names, such as "
                    "%s/out",
                    name.c_str(), redactSecrets(output).c_str(),
                    redactSecrets(last.empty() ? output.substr(0, output.size() - 1) : output).c_str());
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    // Having no reads selects pileup mode. The engines then count nothing, mergeResult drops their
    // results, finish writes no .het files, and init needs tumor_het instead.
    pileup = settings->reads == nullptr;
    if (tncnvDebugLevel)
        printOptions();
    intervals = settings->intervals;
    if (!intervals)
        throw std::invalid_argument(name + ": missing interval list or bed file.");
    // The sites are piled up over the targets, which regions without names
    // are not.
    if (intervals->getKind() == IntervalSet::PLAIN)
        THROW_ERROR(std::invalid_argument,
                    "Interval list has no target information\n%s: the intervals (--interval%s%s) are regions, not "
                    "targets: give the targets CNV counted (its --target file: a BED file with names or a Picard "
                    "interval list)",
                    name.c_str(), intervals->getPath().empty() ? "" : " ", redactSecrets(intervals->getPath()).c_str());
    // Both names are needed in pileup mode too. The tumor's name still picks its column of the
    // table and its segments.
    if (tumor_sample.empty() || normal_sample.empty())
        throw std::invalid_argument(name + ": required to specify tumor and normal sample name.");
    // One sample for both: its own reads would be the normal's sites and
    // the tumor's counts, and the run would fail at its end.
    if (tumor_sample == normal_sample)
        THROW_ERROR(std::invalid_argument, "%s: --tumor_sample and --normal_sample both name %s: give the two samples",
                    name.c_str(), escapeControls(tumor_sample).c_str());
    // Each chain's posterior is summarised from the draws after its burn-in.
    if (num_copyratio_burnin >= num_copyratio_samples)
        THROW_ERROR(std::invalid_argument,
                    "%s: num_copyratio_burnin (%d) must be below num_copyratio_samples (%d): the draws after the "
                    "burn-in are the posterior",
                    name.c_str(), num_copyratio_burnin, num_copyratio_samples);
    // An equal burn-in is refused as well. The defaults of 200 samples and 100 burn-ins keep 100
    // draws, whereas 200 and 200 would keep none.
    if (num_allelefraction_burnin >= num_allelefraction_samples)
        THROW_ERROR(std::invalid_argument,
                    "%s: num_allelefraction_burnin (%d) must be below num_allelefraction_samples (%d): the draws "
                    "after the burn-in are the posterior",
                    name.c_str(), num_allelefraction_burnin, num_allelefraction_samples);
    // Tested before checkTumorColumn, which looks through the sample names of the loaded table.
    if (!copyRatio->loaded())
        throw std::invalid_argument(name + ": missing tangent normal input file");
    checkTumorColumn();
    // Only the presence of the path is checked here; the segments are loaded from it in init, once
    // the targets have been selected.
    if (cnvPath.empty())
        throw std::invalid_argument(name + ": missing CNV variant call input file");
}

namespace {

// "\"A\", \"B\"" for a message; "none" for no name.
std::string quotedNames(const std::vector<std::string>& names)
{
    std::string list;
    // The separator is left out while the list is still empty, so it stands only between names.
    for (const std::string& n : names)
        list += (list.empty() ? "" : ", ") + quotedName(n);
    return list.empty() ? "none" : list;
}

}  // namespace

// The tumor's copy ratios are a column of the tangent-normal table, read
// while the options were parsed: a table of other samples is refused
// before anything is counted.
void TNcnv::checkTumorColumn() const
{
    const std::vector<std::string>& names = copyRatio->sampleNames();
    // The match is exact, including letter case.
    if (std::find(names.begin(), names.end(), tumor_sample) != names.end())
        return;
    throw std::invalid_argument(
        formatMessage("%s: Tumor sample is not found in the tangent norm input file.\n%s: --tumor_sample %s names no "
                      "column of the tangent-normal table %s (--tan_normal; its samples: %s)",
                      name.c_str(), name.c_str(), quotedName(tumor_sample).c_str(), shownPath(tanNormalPath).c_str(),
                      quotedNames(names).c_str()));
}

void TNcnv::printOptions() const
{
    fprintf(stderr, "cmdline = %s.\n", settings->cmdLine.c_str());
    fprintf(stderr, "tumor_sample = %s.\n", escapeControls(tumor_sample).c_str());
    fprintf(stderr, "normal_sample = %s.\n", escapeControls(normal_sample).c_str());
}

std::vector<std::string> TNcnv::derivedOutputFiles() const
{
    // An empty output means that construction stopped at the help text, so there is nothing to
    // name.
    if (output.empty())
        return {};
    std::vector<std::string> files = {output + ".seg", output + ".af.param", output + ".cr.param"};
    // The two site files are listed under the same condition by which finish writes them; the two
    // places must change together.
    if (!pileup)
        files.insert(files.end(), {output + "_normal.het", output + "_tumor.het"});
    return files;
}

// Loads what the engines and finish need, in a fixed order: the contigs select the targets, the
// targets are copied before any site is tested against them, and the copy-ratio segments follow.
void TNcnv::init()
{
    Algo::init();
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    settings->ref->getContigs(contigs, index);
    if (!copyRatio->selectTargets(contigs, tumor_sample))
        throw std::invalid_argument(name + ": Tumor sample is not found in the tangent norm input file.");
    // A copy owned by the algorithm. The engines look up their contig in it during exec, and
    // keepSitesOnTargets uses it below.
    targets = *intervals->getTargets();
    copyRatio->loadSegments(tumor_sample, cnvPath);
    // Without reads the tumor sites are complete at this point, and there are no read groups whose
    // samples could be checked.
    if (pileup) {
        if (tumor_het.empty())
            throw std::invalid_argument(
                "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        tumorSites = readTumorPileupFile(tumor_het, contigs);
        keepSitesOnTargets();
        return;
    }
    checkReadSamples();
}

// Requires both sample names among the samples of the inputs. The engines compare each read
// group's SM with these names, so a misspelt name would match no read and leave its counts at
// zero.
void TNcnv::checkReadSamples() const
{
    bool tumor = false, normal = false;
    std::vector<std::string> samples;
    const InputSet* set = settings->reads->inputSet;
    // Without an input set both flags stay false, and the tumor error is raised with "none" as the
    // list of samples.
    if (set) {
        for (const char* s : set->samples) {
            // The null test comes first because a std::string must not be compared with a null
            // pointer.
            tumor = tumor || (s && tumor_sample == s);
            normal = normal || (s && normal_sample == s);
            if (s)
                samples.push_back(s);
        }
    }
    // The two texts are printed as they are, without the "Error: " of the
    // catalogue's formats; the cause follows on its own line.
    if (!tumor)
        throw std::invalid_argument(formatMessage("Tumor sample not found in the input BAM file.\n%s: --tumor_sample "
                                                  "%s names no sample of the inputs (the read groups' samples: %s)",
                                                  name.c_str(), quotedName(tumor_sample).c_str(),
                                                  quotedNames(samples).c_str()));
    if (!normal)
        throw std::invalid_argument(formatMessage("Normal sample not found in the input BAM file.\n%s: --normal_sample "
                                                  "%s names no sample of the inputs (the read groups' samples: %s)",
                                                  name.c_str(), quotedName(normal_sample).c_str(),
                                                  quotedNames(samples).c_str()));
}

// Sites of a pileup file that no target holds: a run over the reads never
// has them, and each would stretch its contig's joint segment to it.
void TNcnv::keepSitesOnTargets()
{
    // The kept sites are moved to the front in place, which preserves their order. kept is the
    // next free slot and never passes i, so no unread site is overwritten.
    size_t kept = 0;
    for (size_t i = 0; i < tumorSites.size(); ++i) {
        const HetSite& site = tumorSites[i];
        auto found = targets.find(site.contig);
        bool held = false;
        if (found != targets.end()) {
            // Sorted by start: the last target starting at or before the site
            // may not be the one holding it when targets overlap.
            const std::vector<IntervalEntry>& list = found->second;
            // Finds the first target that starts after the site, since neither it nor a later one
            // can hold the site. With targets [100,200) and [150,160) and a site at 170, both are
            // candidates, and the scan below finds that the first holds it.
            auto after = std::upper_bound(list.begin(), list.end(), site.position,
                                          [](uint32_t p, const IntervalEntry& t) { return p < t.start; });
            for (auto t = list.begin(); t != after && !held; ++t)
                held = t->end > site.position;
        }
        if (held) {
            // Skips moving an element onto itself, which could leave its contig name unspecified.
            if (kept != i)
                tumorSites[kept] = std::move(tumorSites[i]);
            ++kept;
        }
    }
    // Counted before the resize, which loses the original number of sites. The message restores
    // that number as outside + kept.
    const size_t outside = tumorSites.size() - kept;
    tumorSites.resize(kept);
    if (outside > 0)
        fprintf(stderr,
                "%s: %zu of the %zu sites of the tumor pileup file %s lie outside every target (--interval) "
                "and are left out\n",
                name.c_str(), outside, outside + kept, redactSecrets(tumor_het).c_str());
    // Stops the run in init, whether the file was empty or lost all its sites above. The ending of
    // the message tells the two cases apart.
    if (tumorSites.empty())
        THROW_ERROR(std::runtime_error,
                    "TNcnv: no heterozygous sites to segment.\n%s: the tumor pileup file %s "
                    "(--tumor_het) holds no site%s",
                    name.c_str(), redactSecrets(tumor_het).c_str(), outside > 0 ? " inside the targets" : "");
}

void TNcnv::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    // Takes ownership before the first return, so the result is freed in pileup mode as well.
    std::unique_ptr<Algo::Result> owned(result);
    if (!result || pileup)
        return;
    Result* r = static_cast<Result*>(result);
    // Sites are appended in the order in which the results are handed in, with no sorting here, so
    // that order becomes the order of the .het files. The strings are moved, as the result is
    // destroyed on return.
    normalSites.insert(normalSites.end(), std::make_move_iterator(r->normalSites.begin()),
                       std::make_move_iterator(r->normalSites.end()));
    tumorSites.insert(tumorSites.end(), std::make_move_iterator(r->tumorSites.begin()),
                      std::make_move_iterator(r->tumorSites.end()));
}

void TNcnv::writeSites(const std::string& path, const std::vector<HetSite>& sites, const char* what) const
{
    // The return value is 0 for success or an error number that strerror turns into text.
    const int err = writeHetFile(path, sites);
    if (err != 0)
        throw std::invalid_argument(std::string("Failed to create ") + what + " pileup output file " +
                                    redactSecrets(path) + ": " + strerror(err));
}

void TNcnv::finish()
{
    // The site files are written before any segmentation or fitting. If a later step throws, they
    // are already there and the tumor file can be given to another run through --tumor_het.
    if (!pileup) {
        writeSites(output + "_normal.het", normalSites, "normal");
        writeSites(output + "_tumor.het", tumorSites, "tumor");
    }
    // Has to come before segmentSites, which joins the SNP segments with these copy-ratio
    // segments.
    if (!no_merge_neutral)
        copyRatio->segments()->mergeNeutralNeighbours();
    segmentSites();
    // The model is built from jointSegments and allelic, both of which are filled by segmentSites,
    // so it cannot be made any earlier.
    ACNVModeller model(jointSegments, allelic, num_copyratio_samples, num_copyratio_burnin, num_allelefraction_samples,
                       num_allelefraction_burnin);
    model.fit();
    // A null stream stands for no progress messages.
    model.mergeAndRefit(copyratio_thresh, allelefraction_thresh, segment_merging_iter, resample_after_iterations,
                        tncnvDebugLevel ? stderr : nullptr);
    model.writeResults(output, tumor_sample);
}

void TNcnv::segmentSites()
{
    // A copy, so tumorSites itself stays as it was gathered. Grouping and preparing follow before
    // snpSegmentation, which throws when the sites are empty.
    allelic.inputSites = tumorSites;
    allelic.groupSitesByContig();
    allelic.prepare();
    allelic.debug = tncnvDebugLevel != 0;
    // Debug files take the output prefix and so appear beside the results.
    allelic.debugPrefix = output;
    if (tncnvDebugLevel)
        fprintf(stderr, "Performing SNP segmentation.\n");
    allelic.snpSegmentation(max_snp_iter);
    if (tncnvDebugLevel) {
        fprintf(stderr, "Number of SNP segments: %u.\n", static_cast<unsigned>(allelic.snpSegments->segments.size()));
        fprintf(stderr, "Merging SNP and CNV segments.\n");
    }
    const bool debug = tncnvDebugLevel != 0;
    jointSegments = joinSnpAndCopyRatioSegments(allelic, *copyRatio->segments(), debug);
    // The bounds are refreshed on the joined segments before mergeSmallSegments receives them.
    for (SegmentUnion& u : jointSegments)
        u.updateBounds();
    // The merged list replaces the joined one and is what the model later fits. min_snp_width is 3
    // unless the option changes it.
    jointSegments = mergeSmallSegments(allelic, jointSegments, min_snp_width, debug);
    if (debug) {
        fprintf(stderr, "Number of segments after initial merging: %u.\n", static_cast<unsigned>(jointSegments.size()));
        fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }
}

Algo::Engine* TNcnv::createEngine(EngineContext* context)
{
    // The engine keeps a pointer to this object and reads its options and targets during exec, so
    // the algorithm must outlive it.
    return new Engine(context, this);
}
