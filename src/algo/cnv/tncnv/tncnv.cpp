#include "algo/cnv/tncnv/tncnv.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "algo/cnv/tncnv/acnvmodel.h"
#include "algo/cnv/tncnv/segmentjoin.h"
#include "algo/tnsamples/tumornormalsamples.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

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

// A real option's value: the whole text a finite number, else
// "NAME: invalid OPTION VALUE" (read as far as it goes, "0.5x" or "abc"
// silently became 0.5 or 0).
double tncnvReal(const std::string& name, const char* option, const char* value)
{
    char* end = nullptr;
    errno = 0;
    const double v = strtod(value, &end);
    if (end == value || *end || errno == ERANGE || !std::isfinite(v))
        throw std::invalid_argument(name + ": invalid " + option + " " + value);
    return v;
}

}  // namespace

TNcnv::TNcnv(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
{
    copyRatio = makeCopyRatioInputs();
    OptionParser parser;
    parser.addTable(tncnvOptions);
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
        if (!*option)
            throw std::invalid_argument(name + ": invalid option");
        applyOption(option, optarg);
    }
}

void TNcnv::applyOption(const std::string& option, const char* value)
{
    const char* o = option.c_str();
    if (option == "tumor_sample")
        tumor_sample = value;
    else if (option == "normal_sample")
        normal_sample = value;
    else if (option == "debug")
        tncnvDebugLevel = optionInteger(name, o, value);
    else if (option == "tan_normal")
        copyRatio->loadTangentNormal(value);
    else if (option == "cnv")
        cnvPath = value;
    else if (option == "min_map_qual")
        min_map_qual = optionInteger(name, o, value);
    else if (option == "min_base_qual")
        min_base_qual = optionInteger(name, o, value);
    else if (option == "min_raw_reads")
        min_raw_reads = optionInteger(name, o, value);
    else if (option == "pThresh") {
        pThresh = tncnvReal(name, o, value);
        if (pThresh < 0 || pThresh > 1)
            throw std::invalid_argument("pThresh should be between 0 and 1.");
    } else if (option == "no_merge_neutral")
        no_merge_neutral = true;
    else if (option == "max_snp_iter") {
        max_snp_iter = optionInteger(name, o, value);
        if (max_snp_iter <= 0)
            throw std::invalid_argument("Maximum SNP segmentation iteration has to be positive.");
    } else if (option == "min_snp_width") {
        min_snp_width = optionInteger(name, o, value);
        if (min_snp_width < 2 || min_snp_width > 5)
            throw std::invalid_argument("Minimum SNP segmentation width has to be between 2 and 5.");
    } else if (option == "tumor_het")
        tumor_het = value;
    else if (option == "num_copyratio_samples")
        num_copyratio_samples = optionInteger(name, o, value);
    else if (option == "num_allelefraction_samples")
        num_allelefraction_samples = optionInteger(name, o, value);
    else if (option == "num_copyratio_burnin")
        num_copyratio_burnin = optionInteger(name, o, value);
    else if (option == "num_allelefraction_burnin")
        num_allelefraction_burnin = optionInteger(name, o, value);
    else if (option == "copyratio_thresh")
        copyratio_thresh = tncnvReal(name, o, value);
    else if (option == "allelefraction_thresh")
        allelefraction_thresh = tncnvReal(name, o, value);
    else if (option == "segment_merging_iter")
        segment_merging_iter = optionInteger(name, o, value);
    else if (option == "resample_after_iterations")
        resample_after_iterations = optionInteger(name, o, value);
}

void TNcnv::checkSettings()
{
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    pileup = settings->reads == nullptr;
    if (tncnvDebugLevel)
        printOptions();
    intervals = settings->intervals;
    if (!intervals)
        throw std::invalid_argument(name + ": missing interval list or bed file.");
    if (tumor_sample.empty() || normal_sample.empty())
        throw std::invalid_argument(name + ": required to specify tumor and normal sample name.");
    if (!copyRatio->loaded())
        throw std::invalid_argument(name + ": missing tangent normal input file");
    if (cnvPath.empty())
        throw std::invalid_argument(name + ": missing CNV variant call input file");
}

void TNcnv::printOptions() const
{
    fprintf(stderr, "cmdline = %s.\n", settings->cmdLine.c_str());
    fprintf(stderr, "tumor_sample = %s.\n", tumor_sample.c_str());
    fprintf(stderr, "normal_sample = %s.\n", normal_sample.c_str());
}

std::vector<std::string> TNcnv::outputFiles() const
{
    if (output.empty())
        return {};
    std::vector<std::string> files = {output + ".seg", output + ".af.param", output + ".cr.param"};
    if (!pileup)
        files.insert(files.end(), {output + "_normal.het", output + "_tumor.het"});
    return files;
}

void TNcnv::init()
{
    Algo::init();
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    settings->ref->getContigs(contigs, index);
    if (!copyRatio->selectTargets(contigs, tumor_sample))
        throw std::invalid_argument(name + ": Tumor sample is not found in the tangent norm input file.");
    targets = *intervals->getTargets();
    if (!copyRatio->loadSegments(tumor_sample, cnvPath))
        throw std::invalid_argument("Failed to load CNV variant call input file.");
    if (pileup) {
        if (tumor_het.empty())
            throw std::invalid_argument(
                "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        tumorSites = readTumorPileupFile(tumor_het.c_str());
        return;
    }
    checkReadSamples();
}

void TNcnv::checkReadSamples() const
{
    bool tumor = false, normal = false;
    const InputSet* set = settings->reads->inputSet;
    if (set) {
        for (const char* s : set->samples) {
            tumor = tumor || (s && tumor_sample == s);
            normal = normal || (s && normal_sample == s);
        }
    }
    if (!tumor)
        throw std::invalid_argument("Tumor sample not found in the input BAM file.");
    if (!normal)
        throw std::invalid_argument("Normal sample not found in the input BAM file.");
}

void TNcnv::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    std::unique_ptr<Algo::Result> owned(result);
    if (!result || pileup)
        return;
    Result* r = static_cast<Result*>(result);
    normalSites.insert(normalSites.end(), std::make_move_iterator(r->normalSites.begin()),
                       std::make_move_iterator(r->normalSites.end()));
    tumorSites.insert(tumorSites.end(), std::make_move_iterator(r->tumorSites.begin()),
                      std::make_move_iterator(r->tumorSites.end()));
}

void TNcnv::writeSites(const std::string& path, const std::vector<HetSite>& sites, const char* what) const
{
    if (!writeHetFile(path, sites))
        throw std::invalid_argument(std::string("Failed to create ") + what + " pileup output file " + path + ": " +
                                    strerror(errno));
}

void TNcnv::finish()
{
    if (!pileup) {
        writeSites(output + "_normal.het", normalSites, "normal");
        writeSites(output + "_tumor.het", tumorSites, "tumor");
    }
    if (!no_merge_neutral)
        copyRatio->segments()->mergeNeutralNeighbours();
    segmentSites();
    ACNVModeller model(jointSegments, allelic, num_copyratio_samples, num_copyratio_burnin, num_allelefraction_samples,
                       num_allelefraction_burnin);
    model.fit();
    model.mergeAndRefit(copyratio_thresh, allelefraction_thresh, segment_merging_iter, resample_after_iterations,
                        tncnvDebugLevel ? stderr : nullptr);
    model.writeResults(output, tumor_sample);
}

void TNcnv::segmentSites()
{
    allelic.inputSites = tumorSites;
    allelic.groupSitesByContig();
    allelic.prepare();
    allelic.debug = tncnvDebugLevel != 0;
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
    for (SegmentUnion& u : jointSegments)
        u.updateBounds();
    jointSegments = mergeSmallSegments(allelic, jointSegments, min_snp_width, debug);
    if (debug) {
        fprintf(stderr, "Number of segments after initial merging: %u.\n", static_cast<unsigned>(jointSegments.size()));
        fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }
}

Algo::Engine* TNcnv::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}
