// RAzizazuvizuNovo: its parameter record and syn tables, the constructor's
// given-alleles check, the temporary output, the header lines it adds, and
// its engine's band mode and read selection.

#include "algo/onco/somalux/razizazuvizunovo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/vcalgo/givenalleles.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

// There are fourteen names here and fourteen numbers in each row of kSynDefaults, listed in the
// same order. Adding, removing or moving a threshold means changing this list, all four rows and
// the count together.
const char* const RAzizazuvizuNovo::kSynThresholdNames[kSynThresholdCount] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

// The prefixes follow the order of the rows in kSynDefaults: substitutions, substitutions on X,
// indels, indels on X.
const char* const RAzizazuvizuNovo::kSynClassPrefixes[4] = {"snv:", "snv:chrx:", "indel:", "indel:chrx:"};

// One row per class, one column per threshold name. For example, the first column is
// syn_min_tlod_lowmq, 16.8 for substitutions outside X and 20.55 for indels there.
const RAzizazuvizuNovo::SynThresholds RAzizazuvizuNovo::kSynDefaults[4] = {
    {{16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0.0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5}},
    {{12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5}},
    {{20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0.0, 0.02, 1.5, 0.5, 17.0, 7.5, 2.5, 3.5}},
    {{20.3, 0.0, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 0.0, 4.5, 1.5, 0.5}},
};

// Only the lengths decide between the two kinds, so a substitution of several bases, such as 2 for
// 2, is classed as SNV, and 3 for 1 as an indel. A null contig, or a spelling other than the four
// tested, falls into the classes outside X.
RAzizazuvizuNovo::SynClass RAzizazuvizuNovo::synClass(size_t refLength, size_t altLength, const char* contig)
{
    const bool chrX =
        contig && (!strcmp(contig, "X") || !strcmp(contig, "x") || !strcmp(contig, "chrX") || !strcmp(contig, "chrx"));
    if (refLength == altLength)
        return chrX ? SYN_SNV_CHRX : SYN_SNV;
    return chrX ? SYN_INDEL_CHRX : SYN_INDEL;
}

// The base defaults are set first and then partly replaced; in the other order the base call could
// undo the values below.
void RAzizazuvizuNovo::Param::setDefaults()
{
    RAzizazuvizu::Param::setDefaults();
    filter_str_contraction = false;
    rankSumPerSample = true;
    pcr_indel_model = 3;
    filter_t_alt_frac = 0.015;
    haplotypeEntropy = false;
    max_normalAlt_active = 4;
    max_fisher_pv_active = 0;
}

// Meant to be applied on top of setDefaults: that method sets pcr_indel_model to 3, so calling it
// afterwards would undo the 0 set here.
void RAzizazuvizuNovo::Param::applySynPresets()
{
    no_mapq_cap = true;
    ignore_normal_lod_loc = true;
    pcr_indel_model = 0;
    max_error_per_read = 3.0;
    // One limit of 6 is given to all three settings, two of which the region pipeline reads:
    // region_min_map_qual when it drops clips and min_map_qual for the feature graph.
    min_map_qual = active_min_map_qual = region_min_map_qual = 6;
    // Mode 4 has bit 8 clear, so if a k-mer assembler is chosen in assembleRegion it is
    // HCLocalAssembler.
    assemble_mode = 4;
}

// The environment setting takes precedence over the given level when it lies between 0 and 4. A
// value of 3 replaces the level, while 7 or -1 leaves it as it was, as does an unset variable.
int32_t RAzizazuvizuNovo::synModeFromEnvironment(int32_t level)
{
    const char* text = envText(kEnvSynDebugMode);
    if (!text)
        return level;
    const long value = strtol(text, nullptr, 10);
    return value >= 0 && value <= 4 ? static_cast<int32_t>(value) : level;
}

RAzizazuvizuNovo::RAzizazuvizuNovo(AlgoSettings* settings, const char* algoName, const Param& param, const Names& names)
    : RAzizazuvizu(settings, algoName, param, names), preOutputName(names.preOutputName), novoParam(param)
{
    if (!names.givenPath.empty())
        openGiven(names.givenPath);
    // The override changes novoParam only, not the record passed to the base class. It happens in
    // the constructor, so initHeader and the engines, which read novoParam later, agree on the
    // level.
    novoParam.synMode = synModeFromEnvironment(novoParam.synMode);
    // Reads the pair-HMM explains poorly still count here.
    pairHmm->setParams({{"filterPoorlyModeledRead", 0.0}});
}

RAzizazuvizuNovo::~RAzizazuvizuNovo() {}

// Only records with an ALT of bases that PASS (or carry no FILTER) are
// called; the others are named, not dropped without a word.
void RAzizazuvizuNovo::warnUncalledGiven(const std::string& path) const
{
    const GivenRecordsNotCalled left = countGivenRecordsNotCalled(name, path);
    warnGivenRecordsNotCalled(name, path, left.noAlt,
                              "have no ALT that can be called (ALT *, a symbolic allele such as <DEL>, a breakend or "
                              "other than bases)");
    warnGivenRecordsNotCalled(name, path, left.filtered, "have a FILTER other than PASS or .");
}

// Contigs the reference lacks are allowed in the header; a contig whose
// length disagrees means another assembly.
void RAzizazuvizuNovo::openGiven(const std::string& path)
{
    // The new cache stays in the unique_ptr until every check has passed. If one throws, the cache
    // is freed and the member given still holds what it held before.
    std::unique_ptr<VCFCache> cache(new VCFCache(path.c_str()));
    // Without a reference there is nothing to compare with, so both the contig check and the check
    // of the record positions are left out.
    if (settings->ref) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        settings->ref->getContigs(contigs, index);
        if (!cache->checkContigs(contigs, index, false))
            throw std::invalid_argument(name + ": contigs in vcf " + redactSecrets(path) +
                                        " are not compatible with the reference");
        // Every given record is called: one on a contig the reference
        // lacks, past its contig's end or at POS 0 is of another reference,
        // not a site to leave out.
        refuseRecordsOutsideReference(settings->ref, path, name);
    }
    cache->requireSoundRecords();
    warnUncalledGiven(path);
    // The old object is deleted only at this point, after the last step that can refuse the file.
    // The member then takes over ownership from the unique_ptr.
    delete given;
    given = cache.release();
}

void RAzizazuvizuNovo::init()
{
    // The temporary path is set before the base init runs, so the base already finds it in
    // outputPath. Help and non-traversal jobs keep the path they have, as does a run without a
    // preOutputName.
    if (!preOutputName.empty() && settings->jobMode != JOB_NON_TRAVERSAL && settings->jobMode != JOB_HELP)
        outputPath = Algo::tempfile(std::string(), preOutputName, 7);
    RAzizazuvizu::init();
}

void RAzizazuvizuNovo::initHeader()
{
    // The base class fills the header first; the lines below are additions to it.
    RAzizazuvizu::initHeader();
    enableInfoAnnotation("FS");
    enableInfoAnnotation("SOR");
    // Each row holds the key, the type and the description. The descriptions carry their own
    // double quotes, so a new row needs them too.
    static const char* const formats[][3] = {
        {"AFDP", "Integer", "\"Read depth to calculate AF\""},
        {"DPHC", "Integer", "\"Read depth of high confidence alt and ref\""},
        {"ALTHC", "Integer", "\"Depth of high confidence alt\""},
        {"AFLOWMQ", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\""},
        {"AFDPLOWMQ", "Integer", "\"Read depth to calculate AF with low mapq reads\""},
        {"DPHCLOWMQ", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\""},
        {"ALTHCLOWMQ", "Integer", "\"Depth of high confidence alt with low mapq reads\""},
    };
    // All of these keys are declared with Number 1, so a record may give just a single value per
    // sample for each.
    for (const auto& f : formats)
        header.addFormat(f[0], "1", f[1], f[2]);
    header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // Records carry the three LOD keys from level 1 on and the p-values from
    // level 3 on: each is declared wherever it can appear.
    if (novoParam.synMode >= 1) {
        header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
        header.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
        header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
    }
    if (novoParam.synMode > 2) {
        header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
        header.addInfo("PVLOWMQ2", "1", "Float",
                       "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
    }
}

Algo::Engine* RAzizazuvizuNovo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

// The engine takes novoParam rather than the constructor's argument, so it works with the level
// after the environment override.
RAzizazuvizuNovo::Engine::Engine(EngineContext* context, RAzizazuvizuNovo* algo)
    : RAzizazuvizu::Engine(context, algo), novo(algo->novoParam)
{}

void RAzizazuvizuNovo::Engine::beginShard()
{
    // The base class starts the shard first, so the profile setting below is made after whatever
    // the base does to it, and is made again for each shard.
    RAzizazuvizu::Engine::beginShard();
    // Each active position's value spreads over its band (at most 50
    // positions) instead of piling up at the position.
    profile.bandPass = false;
}

void RAzizazuvizuNovo::Engine::selectReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                           std::vector<int>& status, std::vector<double>& matrix)
{
    // Levels 1 to 4 use the length rule below; level 0, or a number outside that range, keeps the
    // base selection.
    if (novo.synMode < 1 || novo.synMode > 4) {
        RAzizazuvizu::Engine::selectReads(alleles, clips, status, matrix);
        return;
    }
    // The matrix has one row per clip and H entries per row, so i * H is the clip's first entry.
    const size_t H = alleles.size();
    for (size_t i = 0; i < clips.size(); ++i) {
        // A clip of 30 bases or more gains the pass bit while its other bits stay. A shorter one
        // gets no bit and NaN in its first entry: with H = 3, clip 2 of 29 bases has matrix[6]
        // set. Comparisons with NaN are false, so margin tests like those in calcAltRefCnt skip
        // the clip even where no mask is checked. With no alleles there is no entry to write.
        if (clips[i].length() >= 30)
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            matrix[i * H] = std::numeric_limits<double>::quiet_NaN();
    }
}
