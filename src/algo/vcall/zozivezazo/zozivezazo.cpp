// Zozivezazo on the algorithm side: the option table and its checks, the
// pair-HMM and reference-confidence table the engines share, the multi-k-mer
// depth parameters of this algorithm, shard merging and the histogram report.

#include "algo/vcall/zozivezazo/zozivezazo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "algo/algo/optionparser.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/kmersizes.h"
#include "base/coop/threadcoop.h"
#include "base/numeric.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "readdata/alignfiles/readwriterfactory.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/outputheader.h"
#include "readdata/reads/inputset.h"
#include "readdata/window/readcache.h"

CallerUnit Zozivezazo::unit("Zozivezazo");

namespace {

// The largest --prune_factor: the assembly depth table costs the square of
// the factor (a million takes hours), and a factor in the thousands already
// prunes every k-mer of any real region.
const int kMaxPruneFactor = 1000;

// Each row holds the long name, whether it takes an argument, the short letter or 0, and the help
// text; the row of nulls ends the table. parseOptions tells options apart by name, so a new row
// also needs a branch there or it fails as unknown. Names handled there but absent here, such as
// var_type or trim_adaptor, can only arrive through another table given to the second constructor.
const OptionEntry zozivezazoOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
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
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Names and bin counts are parallel arrays over the same index, so both must keep one order.
const char* const AssemblyHistograms::kNames[COUNT] = {"hist_org_hcnt", "hist_unmatched_read_ratio", "hist_hcnt",
                                                       "hist_poor_read_ratio"};
// Result::memoryFootprint repeats these four sizes as literals; a change here has to be made there
// too.
const int AssemblyHistograms::kBins[COUNT] = {129, 101, 129, 101};

// The sizes set here hold for the object's life, and add relies on that.
AssemblyHistograms::AssemblyHistograms()
{
    for (int i = 0; i < COUNT; ++i)
        bins[i].assign(static_cast<size_t>(kBins[i]), 0);
}

// Adds bin by bin using this object's sizes as the bounds, which is sound because every instance
// is built from the same kBins.
void AssemblyHistograms::add(const AssemblyHistograms& other)
{
    for (int i = 0; i < COUNT; ++i)
        for (size_t b = 0; b < bins[i].size(); ++b)
            bins[i][b] += other.bins[i][b];
}

// Zeroes the counts but keeps the vectors' sizes, so a cleared object can still be added to or
// added from.
void AssemblyHistograms::clear()
{
    for (auto& h : bins)
        std::fill(h.begin(), h.end(), 0);
}

// Writes for each histogram a line with its name, its counts separated by tabs, and the sum of
// those counts.
void AssemblyHistograms::print(FILE* out) const
{
    for (int i = 0; i < COUNT; ++i) {
        fprintf(out, "%s : \n", kNames[i]);
        long total = 0;
        for (int64_t v : bins[i]) {
            fprintf(out, "%ld\t", static_cast<long>(v));
            total += static_cast<long>(v);
        }
        fprintf(out, "\ntot_cnt=%ld\n", total);
    }
}

// Fills the log10 likelihood tables for one ploidy P. Entry k of a row is the likelihood of one
// base when k of the P copies are non-reference: log10(((P - k) * ref + k * alt) / P). The other
// tables rearrange these rows or, for the evidence rows, compute the mixture directly. May be
// called again, since each table is reassigned or cleared first.
void RefConfidenceTable::build(int ploidy)
{
    ploidy_ = ploidy;
    const int P = ploidy;
    rows_.assign(257 * static_cast<size_t>(P + 1), 0.0);
    const double log10P = std::log10(static_cast<double>(P));
    auto fill = [&](double* row, double log10Ref, double log10Alt) {
        row[0] = log10Ref;
        row[P] = log10Alt;
        // The two end entries are set apart because log10(0) would enter the sum there. For P = 2
        // only k = 1 is mixed: the log10 sum of ref and alt, less log10(2).
        for (int k = 1; k < P; ++k)
            row[k] = approxSumLog10(std::log10(static_cast<double>(P - k)) + log10Ref,
                                    std::log10(static_cast<double>(k)) + log10Alt) -
                     log10P;
    };
    // The error e = 10^(-q/10) is shared equally by the three other bases. For q = 20, e is 0.01,
    // the reference entry is log10(0.99), about -0.0044, and the other end is -2 - 0.477 = -2.477.
    // At q = 0 the reference entry is minus infinity.
    for (int q = 0; q < 256; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        fill(rows_.data() + static_cast<size_t>(q) * (P + 1), std::log10(1 - e), -q / 10.0 - std::log10(3.0));
    }
    // Row 256 lies past every 8-bit quality, so no base quality can select it. Its ends are
    // log10(1 - e) and log10(e) for e = 10^-4.5, without the division by three.
    fill(rows_.data() + 256 * static_cast<size_t>(P + 1), -1.3733814532412263e-05, -4.5);
    // Two rows per quality: 2q for a base equal to the reference, 2q + 1 for one that differs. The
    // second is the first read backwards, because a differing base supports g non-reference copies
    // as a matching one supports P - g. Quality 30 thus uses rows 60 and 61.
    baseRows_.assign(2 * 256 * static_cast<size_t>(P + 1), 0.0);
    for (int q = 0; q < 256; ++q)
        for (int g = 0; g <= P; ++g) {
            baseRows_[(2 * static_cast<size_t>(q)) * (P + 1) + g] = row(q)[g];
            baseRows_[(2 * static_cast<size_t>(q) + 1) * (P + 1) + g] = row(q)[P - g];
        }
    // Left empty for any ploidy but 2, also when an earlier build had filled it.
    diploidRows_.clear();
    if (P == 2) {
        // operator new aligns to 16 bytes: two doubles to spare put the rows
        // on a 32-byte boundary.
        static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "rows need 16-byte alignment");
        diploidRows_.assign(2 * 256 * 4 + 2, 0.0);
        double* rows = alignedRows(diploidRows_);
        // Starting at 7 leaves the rows of quality 6 or less at 0, in step with the kernels, which
        // count depth only above 6. It also keeps the minus infinity of quality 0 out of the sums.
        // The fourth entry of each row stays 0 as padding.
        for (int q = 7; q < 256; ++q)
            for (int nonRef = 0; nonRef < 2; ++nonRef)
                for (int g = 0; g <= P; ++g)
                    rows[(2 * static_cast<size_t>(q) + nonRef) * 4 + g] =
                        baseRows_[(2 * static_cast<size_t>(q) + nonRef) * (P + 1) + g];
    }

    // Evidence rows: W - 1 = max(P, 2) copies, the exact mixture.
    evidenceWidth_ = (P < 2 ? 2 : P) + 1;
    // At ploidy 1 this is still 2, so the row has three entries and a middle one for an even
    // mixture.
    const int n = evidenceWidth_ - 1;
    evidence_.assign(256 * static_cast<size_t>(evidenceWidth_), 0.0);
    for (int q = 0; q < 256; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        double* row = evidence_.data() + static_cast<size_t>(q) * evidenceWidth_;
        // For q = 20, n = 2 and k = 1 this is log10((0.99 + 0.00333) / 2), about -0.304. No
        // approximate log sum is involved, unlike in rows_.
        for (int k = 0; k <= n; ++k)
            row[k] = std::log10(((n - k) * (1 - e) + k * e / 3) / n);
    }
}

// The largest number n of ALT alleles for which the genotype count C(n + ploidy, ploidy) stays
// within the limit. At ploidy 2, n = 1412 gives 998991 and n = 1413 gives 1000405, so the result
// is 1412. The ploidy must be at least 1, as the search ends only when the count passes the limit.
int maxAltAllelesForPloidy(int ploidy)
{
    // C(n + ploidy, ploidy) grows with n; the first n above the limit gives n - 1.
    const uint64_t limit = 1000000;
    for (int n = 2;; ++n) {
        uint64_t c = 1;
        bool over = false;
        // The partial products only grow with i, so stopping at the first one above the limit
        // cannot change the answer, and it keeps the multiplication within 64 bits.
        for (int i = 1; i <= ploidy && !over; ++i) {
            // c * (n + i) / i stays exact: c is C(n + i - 1, i - 1).
            c = c * static_cast<uint64_t>(n + i) / static_cast<uint64_t>(i);
            over = c > limit;
        }
        if (over)
            return n - 1;
    }
}

const OptionEntry* Zozivezazo::optionTable()
{
    return zozivezazoOptions;
}

Zozivezazo::Zozivezazo(AlgoSettings* settings, int argc, char** argv)
    : Zozivezazo(settings, argc, argv, zozivezazoOptions, Param(), false)
{}

// Options are parsed first, then checked against each other, and only then are the pair-HMM and
// the tables built from the final values. The checks wait for the whole command line, so the order
// in which options are given does not matter. `defaults` supplies whatever the user leaves out.
Zozivezazo::Zozivezazo(AlgoSettings* settings, int argc, char** argv, const OptionEntry* options, const Param& defaults,
                       bool germlux)
    : VariantCallAlgo(settings, argv[0]), param(defaults), germlux_(germlux), options_(options)
{
    setCommandLine(argc, argv);
    // Help needs only the table: the constructor returns before any argument is parsed, and
    // nothing further is set up.
    if (settings->jobMode == JOB_HELP) {
        OptionParser parser;
        parser.addTable(options_);
        modeMask |= 1u << 31;
        printUsage(parser);
        return;
    }
    std::vector<std::string> annotations;
    std::string givenPath;
    bool merge = false;
    // Negative stands for "not given"; the default is chosen after parsing because it depends on
    // the variant types.
    int chimeric = -1;
    parseOptions(argc, argv, annotations, givenPath, merge, chimeric);
    if (germlux_) {
        // Reads of pairs split across contigs are left out of genotyping
        // unless breakends are called or the user says otherwise.
        if (chimeric < 0)
            chimeric = (variantTypes & VARIANT_SYMBOLIC) ? 0 : 1;
        if (chimeric != 0)
            param.genotype_read_mask |= 0x10000;
    }

    // When this returns true, construction ends here, without a pair-HMM, tables or depth
    // parameters.
    if (takeOutputArguments(argc, argv, merge))
        return;
    // Put in place last, the BAM would replace the calls.
    for (const std::string& out : VariantCallAlgo::outputFiles())
        if (sameOutputFile(bam_output, out))
            throw std::invalid_argument(name + ": bam output " + bam_output + " is the output file " + out);
    // The histograms are printed to standard output after the BAM is
    // closed there: a reader would take them for a damaged last block.
    if (param.output_assemble_metric && !bam_output.empty() && isStandardOutput(bam_output))
        throw std::invalid_argument(name + ": bam output " + bam_output +
                                    " is standard output, where --output_assemble_metric prints its histograms\n"
                                    "Name a file for --bam_output, or leave out --output_assemble_metric");
    if (!givenPath.empty()) {
        if (emitMode == EMIT_GVCF)
            throw std::invalid_argument(name + ": cannot specify a given vcf in gvcf emit mode");
        openGivenAlleles(givenPath.c_str());
    }
    disableInfoAnnotation("MQ0");
    if (!annotations.empty())
        parseAnnotations(annotations);
    // Comes after parsing, so in gVCF mode both thresholds are 0 even if the user set --call_conf
    // or --emit_conf.
    if (emitMode == EMIT_GVCF) {
        callConf = emitConf = 0.0;
        for (const char* key : {"AC", "AF", "AN", "QD"})
            disableInfoAnnotation(key);
    }
    // Zozivezazo phases in gVCF mode only, Germlux in every emit mode.
    if (emitMode == EMIT_GVCF || germlux_) {
        // The two FORMAT fields are declared only when phasing is on for a diploid sample. At
        // another ploidy an explicit 1 is refused, while an untouched default that is not positive
        // quietly becomes 0.
        if (param.phasing != 0 && param.ploidy == 2) {
            header.addFormat("PGT", "1", "String",
                             "\"Physical phasing haplotype information, describing how the alternate alleles are "
                             "phased in relation to one another\"");
            header.addFormat("PID", "1", "String",
                             "\"Physical phasing ID information, where each unique ID within a given sample (but "
                             "not across samples) connects records within a phasing group\"");
        } else if (param.ploidy != 2) {
            if (param.phasing > 0)
                throw std::invalid_argument(name + ": phasing is only support for diploid samples");
            param.phasing = 0;
        }
    } else {
        // In the other emit modes the setting is dropped without an error, even if the user asked
        // for phasing.
        param.phasing = 0;
    }
    // Built after parsing because the PCR indel model is a constructor argument; the user's own
    // settings are then applied over it.
    pairHmm = new PairHMM(param.pcr_indel_model);
    if (!param.phmm_param.empty())
        applyPairHMMSettings(*pairHmm, name, param.phmm_param);
    // 0 asks for the limit derived from the ploidy, 1412 for a diploid sample, so the ploidy must
    // be final by now.
    if (param.max_alt_alleles == 0)
        param.max_alt_alleles = maxAltAllelesForPloidy(param.ploidy);
    refConfidenceTable.build(param.ploidy);
    // Reads the first element unchecked: the list of k-mer sizes must not be empty.
    int minKmer = param.kmer_sizes[0];
    for (int k : param.kmer_sizes)
        minKmer = std::min(minKmer, k);
    // One set of depth parameters serves all k-mer sizes and is made for the smallest. The ratio
    // 0.5 / ploidy is 0.25 for a diploid sample.
    setAssemblyDepthParams(minKmer, param.prune_factor, 0.5 / param.ploidy, param.kmer_missing_rate, 80, depthParams);
    param.unit->loadDebugLoci();
}

// Most values go straight into `param` or a member, a repeated option replacing the earlier value.
// What must be weighed against other options goes back through the reference arguments for the
// constructor to settle.
void Zozivezazo::parseOptions(int argc, char** argv, std::vector<std::string>& annotations, std::string& givenPath,
                              bool& merge, int& chimeric)
{
    OptionParser parser;
    parser.addTable(options_);
    // Integers take the whole text in base 10.
    auto integer = [&](const char* option, long lo, long hi) {
        // strtol sets errno only on failure, so it is zeroed first; a leftover ERANGE would reject
        // a good number.
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(optarg, &end, 10);
        // Refuses empty text, trailing characters as in "10x", and values outside [lo, hi]. The
        // range is tested on the long, so the cast to int below loses nothing as long as both
        // bounds fit an int.
        if (end == optarg || *end != '\0' || errno == ERANGE || v < lo || v > hi)
            throw std::invalid_argument(name + ": invalid " + option + " " + optarg);
        return static_cast<int>(v);
    };
    auto anyInt = [&](const char* option) { return integer(option, INT_MIN, INT_MAX); };
    int longIndex = 0;
    int c;
    while ((c = parser.parse(argc, argv, &longIndex)) != -1) {
        // The short letter is handled here and the long name in the chain below; both set the same
        // path.
        if (c == 'd') {
            dbsnpPath = optarg;
            continue;
        }
        if (c != 0)
            throw std::invalid_argument(name + ": unknown option");
        const std::string option = parser.entry(longIndex).name;
        Param& p = param;
        if (option == "annotation") {
            // Pieces are taken as written, so a '!' prefix stays on its name. The list grows with
            // each use of the option instead of being replaced.
            for (const char* s = optarg;;) {
                const char* q = std::strchr(s, ',');
                annotations.emplace_back(s, q ? static_cast<size_t>(q - s) : std::strlen(s));
                if (!q)
                    break;
                s = q + 1;
            }
        } else if (option == "dbsnp") {
            dbsnpPath = optarg;
        } else if (option == "call_conf") {
            callConf = parseConfidenceOption("call_conf", optarg);
        } else if (option == "emit_conf") {
            emitConf = parseConfidenceOption("emit_conf", optarg);
        } else if (option == "emit_mode") {
            const int mode = parseEmitMode(optarg);
            if (mode < 0)
                throw std::invalid_argument(name + ": unknown emit mode " + optarg + "\n" +
                                            valuesLine("emit_mode", {"variant", "confident", "all", "gvcf"}));
            emitMode = mode;
        } else if (option == "given") {
            givenPath = optarg;
        } else if (option == "gq_bands") {
            if (!parseGQBands(gqBands, optarg))
                throw std::invalid_argument(name + ": invalid GQ bands " + optarg);
        } else if (option == "kmer_sizes") {
            parseKmerSizesOption(name, optarg, p.kmer_sizes);
        } else if (option == "kmer_missing_rate") {
            p.kmer_missing_rate = parseNumberOption("kmer_missing_rate", optarg);
        } else if (option == "merge") {
            merge = true;
        } else if (option == "max_alt_alleles") {
            // 0 is allowed and means that the constructor derives the limit from the ploidy.
            p.max_alt_alleles = integer("max_alt_alleles", 0, INT_MAX);
        } else if (option == "min_base_qual") {
            p.min_base_qual = integer("min_base_qual", 0, 255);
            // Germlux gives the assembler a threshold of its own.
            if (!germlux_)
                p.min_base_qual_asm = p.min_base_qual;
        } else if (option == "min_base_qual_asm") {
            p.min_base_qual_asm = integer("min_base_qual_asm", 0, 255);
        } else if (option == "var_type") {
            variantTypes = parseVariantTypes(optarg);
        } else if (option == "filter_chimeric_reads") {
            // Text that is no number counted as 0 (chimeric reads kept)
            // without a word; a negative value means the default.
            chimeric = anyInt("filter_chimeric_reads");
        } else if (option == "trim_adaptor") {
            // Clip options are or-ed in, so this one and trim_soft_clip can be given together.
            p.clip_options |= CLIP_ADAPTER;
        } else if (option == "min_map_qual") {
            p.min_map_qual = integer("min_map_qual", 0, 255);
        } else if (option == "pcr_indel_model") {
            p.pcr_indel_model = parsePCRIndelModel(name, optarg);
        } else if (option == "phasing") {
            // Off or on: another value would read as on.
            p.phasing = integer("phasing", 0, 1);
        } else if (option == "phmm_chunk_size") {
            p.phmm_chunk_size = anyInt("phmm_chunk_size");
        } else if (option == "phmm_param") {
            p.phmm_param = optarg;
        } else if (option == "ploidy") {
            // Rows of ploidy + 1 values per position and quality: a ploidy in
            // the thousands is a typo, and one near INT_MAX would overflow them.
            p.ploidy = integer("ploidy", 1, 1000);
        } else if (option == "prune_factor") {
            // A negative factor would prune nothing and recover no dangling end.
            p.prune_factor = anyInt("prune_factor");
            // Checked apart from the parsing so that the message can name the permitted range.
            if (p.prune_factor < 0 || p.prune_factor > kMaxPruneFactor)
                throw std::invalid_argument(name + ": prune_factor must be between 0 and " +
                                            std::to_string(kMaxPruneFactor));
        } else if (option == "refconf_margin") {
            p.refconf_margin = anyInt("refconf_margin");
        } else if (option == "trim_soft_clip") {
            p.clip_options |= CLIP_ALIGNED;
        } else if (option == "assemble_mode") {
            p.assemble_mode = anyInt("assemble_mode");
        } else if (option == "assemble_qlen") {
            p.assemble_qlen = anyInt("assemble_qlen");
        } else if (option == "resample_depth") {
            p.resample_depth = anyInt("resample_depth");
        } else if (option == "resample_read_len") {
            p.resample_read_len = integer("resample_read_len", 1, INT_MAX);
        } else if (option == "fg_min_base_qual") {
            p.fg_min_base_qual = integer("fg_min_base_qual", 0, 255);
        } else if (option == "fg_min_depth") {
            p.fg_min_depth = anyInt("fg_min_depth");
        } else if (option == "fg_min_indel_support") {
            p.fg_min_indel_support = anyInt("fg_min_indel_support");
        } else if (option == "fg_min_indel_ratio") {
            p.fg_min_indel_ratio = parseNumberOption("fg_min_indel_ratio", optarg);
        } else if (option == "fg_min_snp_support") {
            p.fg_min_snp_support = anyInt("fg_min_snp_support");
        } else if (option == "fg_min_snp_ratio") {
            p.fg_min_snp_ratio = parseNumberOption("fg_min_snp_ratio", optarg);
        } else if (option == "fg_min_scaffold_support") {
            p.fg_min_scaffold_support = anyInt("fg_min_scaffold_support");
        } else if (option == "fg_max_haplotype") {
            p.fg_max_haplotype = anyInt("fg_max_haplotype");
        } else if (option == "fg_extend_softclip") {
            // Only the value 1 switches this on, whereas clean_nocall_base below takes any value
            // other than 0 as on.
            p.fg_extend_softclip = anyInt("fg_extend_softclip") == 1;
        } else if (option == "fg_extend_softclip_thresh") {
            p.fg_extend_softclip_thresh = anyInt("fg_extend_softclip_thresh");
        } else if (option == "bam_output") {
            bam_output = optarg;
        } else if (option == "max_region_size") {
            // Pieces of no length would never advance; the span widening adds
            // twice the size to positions.
            p.max_region_size = integer("max_region_size", 1, INT_MAX / 4);
        } else if (option == "expect_dcov_MK") {
            p.expect_dcov_MK = anyInt("expect_dcov_MK");
        } else if (option == "output_assemble_metric") {
            p.output_assemble_metric = true;
        } else if (option == "clean_nocall_base") {
            p.clean_nocall_base = anyInt("clean_nocall_base") != 0;
        } else {
            // Reached by an option that the table in use lists but no branch above handles.
            throw std::invalid_argument(name + ": unknown option");
        }
    }
}

// Turns a comma-separated list into a mask, ignoring case: "snp,indel" sets two bits and a
// repeated word changes nothing. "all" is compared with the whole text only, so "snp,all" is
// refused, as is the empty word after a trailing comma.
int Zozivezazo::parseVariantTypes(const char* text) const
{
    if (strcasecmp(text, "all") == 0)
        return VARIANT_SNP | VARIANT_INDEL | VARIANT_SYMBOLIC;
    int mask = 0;
    for (const char* piece = text;;) {
        const char* comma = std::strchr(piece, ',');
        const std::string word(piece, comma ? static_cast<size_t>(comma - piece) : std::strlen(piece));
        if (strcasecmp(word.c_str(), "snp") == 0)
            mask |= VARIANT_SNP;
        else if (strcasecmp(word.c_str(), "indel") == 0)
            mask |= VARIANT_INDEL;
        else if (strcasecmp(word.c_str(), "bnd") == 0)
            mask |= VARIANT_SYMBOLIC;
        else {
            std::string values = valuesLine("var_type", {"snp", "indel", "bnd"}, true);
            // The note goes in before the last character of the line that lists the values.
            values.insert(values.size() - 1, "; or all alone");
            throw std::invalid_argument(name + ": unknown variant type " + word + "\n" + values);
        }
        if (!comma)
            return mask;
        piece = comma + 1;
    }
}

Zozivezazo::~Zozivezazo()
{
    delete pairHmm;
    // Only after a failed run: finish() has released both otherwise.
    delete hapBamOutput;
    // Two steps: destroyBamHeader, then free for the header structure itself.
    if (hapBamHeader) {
        destroyBamHeader(hapBamHeader);
        free(hapBamHeader);
    }
}

// Opens the haplotype BAM, after the base class has set itself up, and only if one was asked for
// and the job walks the genome. Otherwise the writer and header stay unset, which finish and
// mergeResult test for.
void Zozivezazo::init()
{
    VariantCallAlgo::init();
    if (bam_output.empty() || settings->jobMode == JOB_NON_TRAVERSAL)
        return;
    // The inputs' header and the reference's contigs, no lines of our own.
    OutputHeaderSource source;
    settings->reads->inputSet->fillOutputHeaderSource(source);
    OutputHeaderBuilder builder(&source);
    // Kept as a member so that it outlives the open writer; finish releases it after closing.
    hapBamHeader = builder.build();
    hapBamOutput = createParallelReadWriter(bam_output, settings->ref, std::map<std::string, std::string>(), "bam");
    hapBamOutput->open(hapBamHeader);
}

// The haplotype BAM must stay the last entry, since isHapBam recognises it by its position.
std::vector<std::string> Zozivezazo::outputFiles() const
{
    std::vector<std::string> files = VariantCallAlgo::outputFiles();
    if (!bam_output.empty())
        files.push_back(bam_output);
    return files;
}

// If the base class lists one file, position 1 is the BAM. This holds only while outputFiles
// appends it directly after the base class's files.
bool Zozivezazo::isHapBam(size_t position) const
{
    return !bam_output.empty() && position == VariantCallAlgo::outputFiles().size();
}

// Files of the base class keep their own rule. For the BAM the index name is the full file name
// with ".bai" added, as in out.bam.bai, and an empty string means that no index is written beside
// it.
std::string Zozivezazo::indexBeside(const std::string& output, size_t position) const
{
    if (!isHapBam(position))
        return VariantCallAlgo::indexBeside(output, position);
    return output != "-" && isStreamOutput(output) ? std::string() : output + ".bai";
}

// The calls are finished first, then the BAM is closed, and the histograms are printed last, when
// all shards have been added to them. The pointers are set to null on release so that the
// destructor does not free them again.
void Zozivezazo::finish()
{
    VariantCallAlgo::finish();
    if (hapBamOutput) {
        hapBamOutput->close();
        delete hapBamOutput;
        hapBamOutput = nullptr;
    }
    // Freed only now that the writer opened with it is closed and deleted.
    if (hapBamHeader) {
        destroyBamHeader(hapBamHeader);
        free(hapBamHeader);
        hapBamHeader = nullptr;
    }
    if (param.output_assemble_metric && settings->jobMode != JOB_NON_TRAVERSAL) {
        histograms.print(stdout);
        fflush(stdout);
    }
}

// Takes ownership of `result` and splits it among the three outputs: histograms here, the BAM part
// to the writer, the calls to the base class. A null result is ignored.
void Zozivezazo::mergeResult(const Shard& shard, Algo::Result* result)
{
    if (!result)
        return;
    Result* r = dynamic_cast<Result*>(result);
    if (!r) {
        // The result is owned here, so it is deleted before the throw; nobody else would release
        // it.
        delete result;
        throw std::runtime_error(name + ": unexpected shard result");
    }
    // Both parts are detached before `r` is deleted, because its destructor deletes whatever it
    // still holds.
    VariantCallAlgo::Result* base = r->base;
    r->base = nullptr;
    ParallelReadWriter::Result* part = r->bamPart;
    r->bamPart = nullptr;
    // Has to happen while `r` is still alive.
    if (param.output_assemble_metric)
        histograms.add(r->histograms);
    delete r;
    // The writer deletes the part file and the result.
    if (part && hapBamOutput)
        hapBamOutput->append(part);
    else
        delete part;
    // Hands the calls on to the base class, which receives its own result type and not the
    // wrapper.
    VariantCallAlgo::mergeResult(shard, base);
}

// Each engine gets a pointer to this object, through which engines share the pair-HMM and the
// tables, so it must outlive them.
Algo::Engine* Zozivezazo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

// Frees the parts of a result that was never merged. After mergeResult has detached them, both
// pointers are null and this does nothing.
Zozivezazo::Result::~Result()
{
    delete base;
    delete bamPart;
}

int64_t Zozivezazo::Result::memoryFootprint() const
{
    // Adds the object itself, the calls, the BAM part with its path's storage, and the histogram
    // bins, which the vectors keep outside the object: 460 counters of 8 bytes, 3680 in all.
    // Missing parts count as 0.
    return static_cast<int64_t>(sizeof *this) + (base ? base->memoryFootprint() : 0) +
           (bamPart ? static_cast<int64_t>(sizeof *bamPart + bamPart->path.capacity()) : 0) +
           static_cast<int64_t>((129 + 101 + 129 + 101) * sizeof(int64_t));
}

// A static object built at program start; nothing else here refers to it.
static TemplateAlgoBuilder<Zozivezazo> zozivezazoBuilder("Zozivezazo", "Zozivezazo");
