/*
 * Measures, for each library and flanking context, how often read bases differ from the reference
 * in ways that favour one read orientation or one reference strand, and reports the rates as six
 * tables. The constructor reads the options, numbers the libraries and sizes the tallies, and init
 * opens the outputs. Each engine then counts a shard in exec and countRead, endShard hands over a
 * copy, mergeResult adds it to the shared tallies, and finish renders and writes the tables.
 * Counting, merging and rendering share one flat layout, substitution * 16^k + context, with k the
 * context size, so a change to it must be made in all of them.
 */
#include "algo/metrics/sequenceartifact.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/algo/optionfile.h"
#include "algo/algo/optionparser.h"
#include "algo/metrics/metricsetup.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

namespace {

// The largest --context_size (see the check in the constructor).
const int kMaxContextSize = 4;

// The names must match the comparisons in the constructor's option callback, which does nothing
// with a name it does not list. The defaults quoted in the texts are set elsewhere and have to be
// kept in step by hand.
const OptionEntry artifactOptions[] = {
    {"dbsnp", 1, 0, "exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "the minimum base quality score for a base to be included (default: 20)"},
    {"min_map_qual", 1, 0, "the minimum mapping quality to include a read (default: 30)"},
    {"min_insert_size", 1, 0, "the minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "the maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "if mate pairs are being sequenced from the same strand (default: false)"},
    {"context_size", 1, 0, "the number of context bases to include on each side (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> artifactBuilder("SequenceArtifactMetricsAlgo");

// The order fixes the indices of paths, files and writeErrors. Rendering uses another order, so a
// table reaches its file only through fileOfTable: table 1, the bait-bias detail, goes to file 2.
const char* const suffixes[6] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                 ".error_summary_metrics",      ".oxog_metrics"};
// Where each table goes among the files above, in rendering order.
const int fileOfTable[6] = {0, 2, 1, 3, 4, 5};

// The order carries meaning: 3 - code is the complement (A 0 with T 3, C 1 with G 2), and
// ascending codes are also alphabetical, which gives the tables sorted contexts.
const char alphabet[4] = {'A', 'C', 'G', 'T'};
// Keeps the logarithm in phred finite. It scores exactly 100, the value a row without evidence
// shows.
const double rateFloor = 1e-10;

// Base letter to code: A 0, C 1, G 2, T 3, anything else 0 (an IUPAC
// reference base in a flank counts as A).
struct BaseCodes {
    // Zero-filled, so a letter never entered is coded like A. Only the acgt table tells a real A
    // from such a fallback, which is why read bases are tested against it before their code is
    // used.
    uint8_t code[256] = {};
    bool acgt[256] = {};
    BaseCodes()
    {
        for (int c = 0; c < 4; ++c) {
            code[static_cast<uint8_t>(alphabet[c])] = static_cast<uint8_t>(c);
            acgt[static_cast<uint8_t>(alphabet[c])] = true;
        }
    }
};
const BaseCodes bases;

inline int codeOf(char b)
{
    // The cast matters where char is signed: a byte above 127 would otherwise index before the
    // table.
    return bases.code[static_cast<uint8_t>(b)];
}

inline bool isNoBase(char b)
{
    return b == 'N' || b == 'n' || b == '.';
}

// The slot of alternative `a` among the three bases other than `r`.
inline int slotOf(int a, int r)
{
    // Closes the gap left by r: for r = 2 (G), A, C and T get slots 0, 1 and 2. The two must
    // differ, since a == r would return the slot of the next base.
    return a > r ? a - 1 : a;
}

// The rate must be above zero, which computeRates ensures by raising its rates to rateFloor. A
// rate of 0.001 gives 30.
double phred(double rate)
{
    // + 0.0: a rate of 1 scores 0, not -0.
    return std::round(-10.0 * std::log10(rate)) + 0.0;
}

// Reads the index as k base-4 digits, the first base being the most significant, and so fills the
// text from its right end. With k = 2, index 6 is 1 * 4 + 2, "CG". With k = 0 the text is empty.
std::string flankText(int32 index, int32 k)
{
    std::string s(static_cast<size_t>(k), 'A');
    for (int32 j = k - 1; j >= 0; --j, index /= 4)
        s[static_cast<size_t>(j)] = alphabet[index % 4];
    return s;
}

// The index of the reverse complement of flank `index`.
int32 reverseComplementFlank(int32 index, int32 k)
{
    int32 out = 0;
    // Takes the last base first, complements it and pushes it in as the leading digit. "AC" with k
    // = 2 is index 1: the C gives 2, then the A gives 2 * 4 + 3 = 11, which is "GT".
    for (int32 j = 0; j < k; ++j, index /= 4)
        out = out * 4 + (3 - index % 4);
    return out;
}

// The bait-bias names are a complementary pair, G>T and C>A, because that view compares the two
// reference strands. In the pre-adapter view the complement of a named substitution stays "NA".
const char* artifactName(int r, int a, bool preAdapter)
{
    if (preAdapter) {
        if (r == 2 && a == 3)
            return "OxoG";
        if (r == 1 && a == 3)
            return "Deamination";
    } else {
        if (r == 2 && a == 3)
            return "Gref";
        if (r == 1 && a == 0)
            return "Cref";
    }
    return "NA";
}

// Declared apart from its definition because the format attribute, which lets the compiler check
// the arguments, is not accepted after the declarator of a function definition.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...)
{
    // One call adds at most 255 characters and cuts the rest. Sample names, library names and
    // contexts have no such bound, so callers append them with += instead.
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, or a negative number on failure.
    // Clamping keeps the append inside what the buffer really holds.
    out.append(text, static_cast<size_t>(std::min<int>(std::max(n, 0), static_cast<int>(sizeof text) - 1)));
}

// The worst (lowest-scoring, first on ties) of `aggregates` by the
// pre-adapter or the bait-bias score.
int32 findWorstFlank(const std::vector<ArtifactCounts>& aggregates, bool preAdapter)
{
    // Element 0 is read unconditionally, so the vector must not be empty. It holds 4^k entries,
    // which is one even when k is 0.
    int32 worst = 0;
    double score = preAdapter ? aggregates[0].preScore : aggregates[0].baitScore;
    for (size_t i = 1; i < aggregates.size(); ++i) {
        double s = preAdapter ? aggregates[i].preScore : aggregates[i].baitScore;
        if (s < score) {
            score = s;
            worst = static_cast<int32>(i);
        }
    }
    return worst;
}

// One C-centred context of the oxidation table. Two substitutions fill it, C>A and G>T, each
// setting its own fields, so neither overwrites the other whichever is rendered first.
struct OxoRow {
    int64 totalBases = 0, refNonOxo = 0, refOxo = 0, refTotal = 0, altNonOxo = 0, altOxo = 0;
    int64 cRefRef = 0, gRefRef = 0, cRefAlt = 0, gRefAlt = 0;
    double oxidationRate = rateFloor, oxidationQ = 100, cRefRate = rateFloor, cRefQ = 100, gRefRate = rateFloor,
           gRefQ = 100;
};

}  // namespace

// Sums raw counts only. Rates cannot be added, so computeRates has to run again after the last
// add.
void ArtifactTally::add(const ArtifactTally& o)
{
    proRef += o.proRef;
    proAlt += o.proAlt;
    conRef += o.conRef;
    conAlt += o.conAlt;
    fwdRef += o.fwdRef;
    fwdAlt += o.fwdAlt;
    revRef += o.revRef;
    revAlt += o.revAlt;
}

// An artifact arising on one read orientation shows up in proAlt without a match in conAlt, while
// a true variant shows up in both and cancels. With 60 proAlt, 10 conAlt and 2000 bases in total,
// the rate is 50 / 2000 = 0.025 and the score 16. When conAlt is the larger, the negative rate is
// raised to the floor and scores 100.
void ArtifactCounts::computeRates()
{
    int64 total = proRef + proAlt + conRef + conAlt;
    preRate = total > 0 ? static_cast<double>(proAlt - conAlt) / static_cast<double>(total) : rateFloor;
    preRate = std::max(preRate, rateFloor);
    preScore = phred(preRate);
    int64 fwd = fwdRef + fwdAlt, rev = revRef + revAlt;
    // Each strand gets its own rate before they are compared, so unequal depth does not look like
    // bias. 10 of 1000 forward against 1 of 1000 reverse gives 0.01 - 0.001 = 0.009, a score of
    // 20. A strand without bases counts as the floor rate.
    fwdRate = std::max(fwd > 0 ? static_cast<double>(fwdAlt) / static_cast<double>(fwd) : rateFloor, rateFloor);
    revRate = std::max(rev > 0 ? static_cast<double>(revAlt) / static_cast<double>(rev) : rateFloor, rateFloor);
    baitRate = std::max(fwdRate - revRate, rateFloor);
    baitScore = phred(baitRate);
}

std::string formatRate6(double rate)
{
    // Rounds to millionths in single precision before printing, with halves going away from zero:
    // 5e-7 becomes 0.5, then 1, and prints as 0.000001. Doing this in double could change last
    // digits. The floor rate prints as 0.000000 although its score is 100.
    double rounded = static_cast<double>(roundf(static_cast<float>(rate * 1000000.0))) / 1000000.0;
    char text[64];
    snprintf(text, sizeof text, "%.6f", rounded);
    return text;
}

// ---- Algorithm ----

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(AlgoSettings* settings, int argc, char** argv)
    : Algo(settings, argv[0])
{
    OptionParser parser;
    parser.addTable(artifactOptions);
    // On this return the libraries, paths and tallies are still empty, as they are set up further
    // down.
    if (printMetricHelp(*this, " artifact_metrics", &parser))
        return;
    int first = parseMetricOptions(
        parser, argc, argv, name, ": invalid option ", true, [&](const char* option, const char* value) {
            std::string o = option;
            if (o == "dbsnp") {
                // Opened while the algorithm is built: a FIFO would block.
                refuseUnseekableInput(value);
                if (!openOptionFile(option, value, [&] { return checkVcfContigs(settings->ref, value, true); }))
                    throw std::invalid_argument(name + ": Contigs in vcf " + value +
                                                " are not compatible with reference");
                param.dbsnp = value;
            } else if (o == "min_base_qual")
                param.minBaseQual = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "min_map_qual")
                param.minMapQual = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "min_insert_size")
                param.minInsertSize = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "max_insert_size")
                param.maxInsertSize = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "context_size")
                param.contextSize = static_cast<int32>(optionInteger(name, option, value));
            else if (o == "include_unpaired")
                param.includeUnpaired = parseTrueFalse(name, option, value);
            else if (o == "include_duplicates")
                param.includeDuplicates = parseTrueFalse(name, option, value);
            else if (o == "include_non_pf_reads")
                param.includeNonPfReads = parseTrueFalse(name, option, value);
            else if (o == "tandem_reads")
                param.tandemReads = parseTrueFalse(name, option, value);
        });
    // 12 * 16^k tallies per library and engine, and as many lines per
    // library in the detail files: on examples/ with one thread 4 takes
    // 183 MB and 6 s and writes 95 MB, 5 takes 2.8 GB and 231 s and writes
    // 1.5 GB, and 6 would take sixteen times that again (about 100 GB at
    // eight threads). Contexts of nine bases are the most a run affords.
    if (param.contextSize < 0 || param.contextSize > kMaxContextSize)
        throw std::invalid_argument(name + ": context_size must be between 0 and " + std::to_string(kMaxContextSize));
    prefix = metricPrefixArgument(name, argc, argv, first);
    // Has to come before the read groups are walked below, since that goes through
    // settings->reads.
    requireReferenceAndReads(name, settings);
    // This cache serves as the model that each engine copies, so it must exist before the first
    // engine is built.
    if (!param.dbsnp.empty()) {
        dbsnp.reset(new VCFCache(param.dbsnp.c_str()));
        dbsnp->requireSoundRecords();
    }

    for (const char* suffix : suffixes)
        paths.push_back(prefix + suffix);

    std::map<std::string, int32> libraryIndex;
    // Numbers libraries by first appearance, which is also the order of their rows in the tables.
    // Read groups with the same LB share one number, and those without LB are pooled under
    // "UnknownLibrary".
    auto libraryNumber = [&](const std::string& library) {
        auto it = libraryIndex.find(library);
        if (it != libraryIndex.end())
            return it->second;
        int32 index = static_cast<int32>(libraries.size());
        libraryIndex[library] = index;
        libraries.push_back(library);
        return index;
    };
    std::vector<std::string> samples;
    const std::vector<InputReadGroup>& groups = settings->reads->inputSet->readGroups;
    for (const InputReadGroup& rg : groups) {
        int32 library = libraryNumber(rg.LB ? rg.LB : "UnknownLibrary");
        // Read group indices may leave gaps. A gap holds -1, and countRead drops reads whose
        // library is negative.
        if (static_cast<size_t>(rg.index) >= libraryOfReadGroup.size())
            libraryOfReadGroup.resize(static_cast<size_t>(rg.index) + 1, -1);
        libraryOfReadGroup[static_cast<size_t>(rg.index)] = library;
        // The alias joins the distinct sample names with commas, in order of first appearance, and
        // the same text stands on the rows of each library, whichever samples that library holds.
        std::string sample = rg.SM ? rg.SM : "UnknownSample";
        if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
            if (!samples.empty())
                sampleAlias += ",";
            sampleAlias += sample;
            samples.push_back(sample);
        }
    }
    // Reads without a read group are counted here too, but only if some read group has already
    // brought this library into being.
    auto unknown = libraryIndex.find("UnknownLibrary");
    if (unknown != libraryIndex.end())
        unknownLibrary = unknown->second;
    // Twelve substitutions times 4^k left and 4^k right flanks: 192 for k = 1 and 786432 for k =
    // 4. The engine sizes its own tallies by the same formula.
    size_t records = 12u << (4 * param.contextSize);
    counts.assign(libraries.size(), std::vector<ArtifactTally>(records));
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo()
{
    // Only after a failed run: finish closes them with a check otherwise.
    for (size_t i = 0; i < files.size(); ++i) {
        // An entry is null where init could not open the path, so the check is needed even before
        // finish has run.
        if (files[i]) {
            fclose(files[i]);
            discardOutput(paths[i]);
        }
    }
}

std::vector<std::string> SequenceArtifactMetricsAlgo::derivedOutputFiles() const
{
    return paths;
}

Algo::Engine* SequenceArtifactMetricsAlgo::createEngine(EngineContext* context)
{
    return new Engine(context, this);
}

void SequenceArtifactMetricsAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    // Takes ownership before the type is tested, so the result is freed on the early return as
    // well.
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    // The merge is plain addition, so the order in which shards arrive does not change the totals
    // and the shard itself is not needed.
    for (size_t l = 0; l < counts.size() && l < r->counts.size(); ++l) {
        std::vector<ArtifactTally>& into = counts[l];
        const std::vector<ArtifactTally>& from = r->counts[l];
        for (size_t i = 0; i < into.size() && i < from.size(); ++i)
            into[i].add(from[i]);
    }
}

// Appends the rows of one library to the six tables: 0 and 1 are the pre-adapter and bait-bias
// details, 2 and 3 their summaries, 4 the folded error rates and 5 the oxidation view. The shared
// tallies are only read.
void SequenceArtifactMetricsAlgo::renderLibrary(size_t library, std::string* out) const
{
    const int32 k = param.contextSize;
    // A context code is left * flanks + right, so c / flanks and c % flanks recover the two sides.
    // With k = 1, c = 6 is left C (1) and right G (2).
    const int32 flanks = 1 << (2 * k);
    const int32 n = flanks * flanks;
    const std::string& lib = libraries[library];
    const std::vector<ArtifactTally>& tallies = counts[library];
    std::vector<std::string> flank(static_cast<size_t>(flanks));
    for (int32 f = 0; f < flanks; ++f)
        flank[static_cast<size_t>(f)] = flankText(f, k);
    const std::string none(static_cast<size_t>(k), 'N');
    std::vector<OxoRow> oxo(static_cast<size_t>(n));
    // These pool the contexts sharing a left flank (pre) or a right flank (post). They are reused,
    // so they are cleared for each substitution.
    std::vector<ArtifactCounts> pre(static_cast<size_t>(flanks)), post(static_cast<size_t>(flanks));
    ArtifactTally errorCounts[12];

    for (int sub = 0; sub < 12; ++sub) {
        // Undoes slotOf. Sub 8 is r = 2, slot 2, and as the slot is not below r, a = 3: G>T. Sub 3
        // is r = 1, slot 0, a = 0: C>A.
        int r = sub / 3, slot = sub % 3;
        int a = slot >= r ? slot + 1 : slot;
        std::string ref(1, alphabet[r]), alt(1, alphabet[a]);
        ArtifactCounts total;
        std::fill(pre.begin(), pre.end(), ArtifactCounts());
        std::fill(post.begin(), post.end(), ArtifactCounts());
        int32 worstPre = 0, worstBait = 0;
        double worstPreScore = 0, worstBaitScore = 0;
        for (int32 c = 0; c < n; ++c) {
            ArtifactCounts rec;
            // Copies the counts only; the rates of rec mean nothing until computeRates has run on
            // the next step.
            static_cast<ArtifactTally&>(rec) =
                tallies[static_cast<size_t>(sub) * static_cast<size_t>(n) + static_cast<size_t>(c)];
            rec.computeRates();
            const std::string context =
                flank[static_cast<size_t>(c / flanks)] + ref + flank[static_cast<size_t>(c % flanks)];
            std::string head = sampleAlias + "\t" + lib + "\t" + ref + "\t" + alt + "\t" + context + "\t";
            out[0] += head;
            appendf(out[0], "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\t%.0f\t\n", rec.proRef, rec.proAlt,
                    rec.conRef, rec.conAlt, formatRate6(rec.preRate).c_str(), rec.preScore);
            out[1] += head;
            appendf(out[1], "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\t%s\t%s\t%.0f\t\n", rec.fwdRef,
                    rec.fwdAlt, rec.revRef, rec.revAlt, formatRate6(rec.fwdRate).c_str(),
                    formatRate6(rec.revRate).c_str(), formatRate6(rec.baitRate).c_str(), rec.baitScore);

            // The first context seeds the minimum, and the strict comparison keeps the earliest on
            // ties. With no data at all, each score is 100 and context 0 is reported as the worst.
            if (c == 0 || rec.preScore < worstPreScore) {
                worstPre = c;
                worstPreScore = rec.preScore;
            }
            if (c == 0 || rec.baitScore < worstBaitScore) {
                worstBait = c;
                worstBaitScore = rec.baitScore;
            }
            total.add(rec);
            pre[static_cast<size_t>(c / flanks)].add(rec);
            post[static_cast<size_t>(c % flanks)].add(rec);

            if (sub == 8) {  // G>T: the oxidation view of the C-centred reverse complement
                // The reverse complement swaps the sides: the new left flank comes from the old
                // right one. With k = 1, AGC is c = 1, and its row is 2 * 4 + 3 = 11, GCT. The
                // mapping is one to one, so no row is written twice.
                int32 row = reverseComplementFlank(c % flanks, k) * flanks + reverseComplementFlank(c / flanks, k);
                OxoRow& o = oxo[static_cast<size_t>(row)];
                o.totalBases = rec.proRef + rec.proAlt + rec.conRef + rec.conAlt;
                o.refTotal = rec.proRef + rec.conRef;
                o.refNonOxo = rec.conRef;
                o.refOxo = rec.proRef;
                o.altNonOxo = rec.conAlt;
                o.altOxo = rec.proAlt;
                o.oxidationRate = rec.preRate;
                o.oxidationQ = rec.preScore;
                o.gRefRate = rec.baitRate;
                o.gRefQ = rec.baitScore;
            } else if (sub == 3) {  // C>A
                // C>A is already centred on C, so the context code is the row. Its reverse counts
                // come from places where the reference has G, hence their use for the G columns.
                OxoRow& o = oxo[static_cast<size_t>(c)];
                o.cRefRef = rec.fwdRef;
                o.gRefRef = rec.revRef;
                o.cRefAlt = rec.fwdAlt;
                o.gRefAlt = rec.revAlt;
                o.cRefRate = rec.baitRate;
                o.cRefQ = rec.baitScore;
            }
        }
        // Pooled rates are worked out from the summed counts, after the last context, so that deep
        // contexts weigh more than shallow ones.
        total.computeRates();
        for (ArtifactCounts& g : pre)
            g.computeRates();
        for (ArtifactCounts& g : post)
            g.computeRates();
        for (int view = 0; view < 2; ++view) {
            // The two passes differ only in the score they compare and the table they append to.
            // Each names the worst full context, then the worst left and right flank, with N
            // standing for the side that was pooled.
            bool preAdapter = view == 0;
            int32 worst = preAdapter ? worstPre : worstBait;
            int32 p = findWorstFlank(pre, preAdapter), q = findWorstFlank(post, preAdapter);
            auto score = [&](const ArtifactCounts& x) { return preAdapter ? x.preScore : x.baitScore; };
            std::string& o = out[2 + view];
            o += sampleAlias + "\t" + lib + "\t" + ref + "\t" + alt + "\t";
            appendf(o, "%g\t", score(total));
            o += flank[static_cast<size_t>(worst / flanks)] + ref + flank[static_cast<size_t>(worst % flanks)];
            appendf(o, "\t%g\t", preAdapter ? worstPreScore : worstBaitScore);
            o += flank[static_cast<size_t>(p)] + ref + none;
            appendf(o, "\t%g\t", score(pre[static_cast<size_t>(p)]));
            o += none + ref + flank[static_cast<size_t>(q)];
            appendf(o, "\t%g\t%s\t\n", score(post[static_cast<size_t>(q)]), artifactName(r, a, preAdapter));
        }
        errorCounts[sub] = total;
    }

    // Each substitution folded with its complement: 6 rows.
    for (int i = 0; i < 6; ++i) {
        const ArtifactTally& x = errorCounts[i];
        // Complementary substitutions have numbers that add up to 11: C>A is 3 and G>T is 8.
        // Walking the first six therefore covers each pair once, under its A or C reference.
        const ArtifactTally& y = errorCounts[11 - i];
        int64 refCount = x.proRef + x.conRef + y.proRef + y.conRef;
        int64 altCount = x.proAlt + x.conAlt + y.proAlt + y.conAlt;
        int r = i / 3, slot = i % 3;
        int a = slot >= r ? slot + 1 : slot;
        // Guards the division: without any bases the rate is a plain 0 here, not the floor used
        // for the scores.
        double rate =
            refCount + altCount != 0 ? static_cast<double>(altCount) / static_cast<double>(refCount + altCount) : 0;
        appendf(out[4], "%c\t%c\t%c>%c\t%" PRId64 "\t%" PRId64 "\t%s\t\n", alphabet[r], alphabet[a], alphabet[r],
                alphabet[a], refCount, altCount, formatRate6(rate).c_str());
    }

    // Rows by context code: the order of their context texts.
    for (int32 c = 0; c < n; ++c) {
        const OxoRow& o = oxo[static_cast<size_t>(c)];
        std::string& t = out[5];
        t += sampleAlias + "\t" + lib + "\t" + flank[static_cast<size_t>(c / flanks)] + "C" +
             flank[static_cast<size_t>(c % flanks)] + "\t";
        appendf(t, "0\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\t%.0f\t",
                o.totalBases, o.refNonOxo, o.refOxo, o.refTotal, o.altNonOxo, o.altOxo,
                formatRate6(o.oxidationRate).c_str(), o.oxidationQ);
        appendf(t, "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\t%.0f\t%s\t%.0f\t\n", o.cRefRef, o.gRefRef,
                o.cRefAlt, o.gRefAlt, formatRate6(o.cRefRate).c_str(), o.cRefQ, formatRate6(o.gRefRate).c_str(),
                o.gRefQ);
    }
}

// The outputs are made here, once the driver has checked them against the
// run's inputs, never while the algorithm is built. All six are tried;
// the first failure is reported.
void SequenceArtifactMetricsAlgo::init()
{
    Algo::init();
    int firstError = 0;
    for (const std::string& path : paths) {
        FILE* f = openStagedFile(path);
        // errno is saved at the first failure, since later opens may overwrite it.
        if (!f && !firstError)
            firstError = errno;
        // A failed open is stored as null too, which keeps files and paths in step for the
        // destructor.
        files.push_back(f);
    }
    if (firstError)
        throw std::invalid_argument("cannot open file " + prefix + ", " + strerror(firstError));
}

void SequenceArtifactMetricsAlgo::finish()
{
    // Indexed in rendering order, not file order. Each table starts as its header line, and the
    // rows of the libraries are added behind it.
    std::string tables[6] = {
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
        "CON_ALT_BASES\tERROR_RATE\tQSCORE\n",
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
        "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE\n",
        "",
        "",
        "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t\n",
        "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
        "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
        "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
        "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q\n"};
    tables[2] = tables[3] = "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\t"
                            "WORST_PRE_CXT\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\t"
                            "ARTIFACT_NAME\t\n";
    for (size_t l = 0; l < libraries.size(); ++l)
        renderLibrary(l, tables);
    std::vector<int> writeErrors(files.size(), 0);
    for (int t = 0; t < 6; ++t) {
        // Errors are kept by file number, not table number, because closing walks the files.
        const size_t file = static_cast<size_t>(fileOfTable[t]);
        writeMetricText(files[file], tables[t], writeErrors[file]);
    }
    // Every file is closed; the first failure is reported.
    std::string failure;
    for (size_t i = 0; i < files.size(); ++i) {
        // The catch keeps one failed close from leaving the later files open. The message is held
        // until the loop is over.
        try {
            closeMetricFile(files[i], name, paths[i], writeErrors[i]);
        } catch (const std::exception& e) {
            if (failure.empty())
                failure = e.what();
        }
    }
    if (!failure.empty())
        throw std::runtime_error(failure);
    dbsnp.reset();
}

int64_t SequenceArtifactMetricsAlgo::Result::memoryFootprint() const
{
    // The tallies dominate, as each further context base multiplies them by 16. Capacity is used
    // since that is what is allocated, and the result is never below 1024.
    int64_t bytes = static_cast<int64_t>(sizeof(*this));
    for (const std::vector<ArtifactTally>& c : counts)
        bytes += static_cast<int64_t>(c.capacity() * sizeof(ArtifactTally));
    return std::max<int64_t>(1024, bytes);
}

// ---- Engine ----

SequenceArtifactMetricsAlgo::Engine::Engine(EngineContext* context, SequenceArtifactMetricsAlgo* algo)
    : Algo::Engine(context, algo), owner(algo), param(&algo->param), k(algo->param.contextSize),
      counts(algo->counts.size(), std::vector<ArtifactTally>(12u << (4 * algo->param.contextSize)))
{
    // A private copy per engine, because setContig and advance move the cache along with the shard
    // that this engine is working on.
    if (algo->dbsnp)
        dbsnp.reset(new VCFCache(*algo->dbsnp));
}

SequenceArtifactMetricsAlgo::Engine::~Engine() {}

void SequenceArtifactMetricsAlgo::Engine::beginShard()
{
    Algo::Engine::beginShard();
    // The tallies outlive a shard, so without this reset the counts of the previous shard would be
    // merged a second time.
    for (std::vector<ArtifactTally>& c : counts)
        std::fill(c.begin(), c.end(), ArtifactTally());
    if (dbsnp)
        dbsnp->setContig(context->shard.contig);
}

Algo::Result* SequenceArtifactMetricsAlgo::Engine::endShard()
{
    Result* r = new Result;
    // A copy, not a move: beginShard refills the vectors in place, and a move would leave them
    // without the size that countRead relies on.
    r->counts = counts;
    return r;
}

void SequenceArtifactMetricsAlgo::Engine::exec(Locus from, Locus to)
{
    spanStart = to;
    const Shard& shard = context->shard;
    const Locus kk = static_cast<Locus>(k);
    // The first k positions of a contig have no full left flank and are left out, which also keeps
    // s - kk from dropping below 0.
    Locus s = std::max(from, kk);
    if (to <= s)
        return;
    ref.resize(to + 2 * kk - s);
    int got = fetchReferenceOrThrow(context->ref, algo->name, shard.contig, s - kk, to + kk, ref.data());
    if (got - 2 * k < 1)
        return;
    // The reference may come back short at the contig's end, and positions lacking a full right
    // flank are cut. With k = 1 and a request for 99 to 201 on a contig of 150 bases, got is 51,
    // so e = 100 + 49 = 149 and the last position counted is 148.
    Locus e = s + static_cast<Locus>(got - 2 * k);
    // countRead turns positions into offsets in ref and excluded with these two, so they must be
    // set before any read is counted.
    refStart = s - kk;
    countStart = s;
    excluded.assign(e - s, 0);
    if (dbsnp) {
        std::vector<VCFLine*> known;
        dbsnp->advance(from, to);
        dbsnp->fetch(from, to, known);
        // A record's span clamped to the counted positions.
        for (const VCFLine* v : known) {
            Locus lo = std::max<Locus>(v->pos, s), hi = std::min<Locus>(v->end, e);
            for (Locus p = lo; p < hi; ++p)
                excluded[p - s] = 1;
        }
    }
    fetched.clear();
    context->reads->fetchReads(s, e, 0x104, fetched);
    for (const Read* r : fetched)
        countRead(*r, s, e);
}

void SequenceArtifactMetricsAlgo::Engine::countRead(const Read& read, Locus s, Locus e)
{
    uint16_t flag = read.flag;
    if ((flag & BAM_FQCFAIL) && !param->includeNonPfReads)
        return;
    if ((flag & BAM_FDUP) && !param->includeDuplicates)
        return;
    if (read.mapq < param->minMapQual)
        return;
    // Pairing is judged by the insert size alone, by its absolute value as the sign depends on the
    // mate. A size of 0 falls below any positive minimum, and a maximum of 0 switches the upper
    // limit off.
    if (!param->includeUnpaired) {
        int64 insert = std::llabs(static_cast<int64>(read.isize));
        if ((param->maxInsertSize != 0 && insert > param->maxInsertSize) || insert < param->minInsertSize)
            return;
    }
    // A read without a usable group falls back to the unknown library. Where that is negative, the
    // read has no row to go to and is dropped.
    int32 library = owner->unknownLibrary;
    if (read.readGroup && static_cast<size_t>(read.readGroup->index) < owner->libraryOfReadGroup.size())
        library = owner->libraryOfReadGroup[static_cast<size_t>(read.readGroup->index)];
    if (library < 0)
        return;
    bool reverse = flag & BAM_FREVERSE;
    bool pro;
    if (param->tandemReads)
        pro = !reverse;
    else
        pro = ((flag & (BAM_FPAIRED | BAM_FREAD2)) == (BAM_FPAIRED | BAM_FREAD2)) ? reverse : !reverse;
    // Exactly one of the two is 1, so each tally below is updated without a branch.
    const int64 p1 = pro ? 1 : 0, c1 = pro ? 0 : 1;
    const int32 flanks = 1 << (2 * k);
    const size_t n = static_cast<size_t>(flanks) * static_cast<size_t>(flanks);
    ArtifactTally* tally = counts[static_cast<size_t>(library)].data();
    const char* readBases = read.bases();
    const uint8_t* quals = read.quals();
    // A record stored without qualities has no base that can pass the
    // quality threshold.
    if (!readBases || !quals || read.storedWithoutQuals())
        return;

    CigarBlockIter it;
    // Only aligned blocks pair a read base with a reference base; inserted and clipped bases have
    // no reference position. The bounds keep p within the flags and the reference window loaded by
    // exec.
    CigarBlockIter::init(read, it, s, e, CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        int32 o = it.blockReadStart;
        for (Locus p = it.blockRefStart; p < it.refCursor && o < read.length; ++p, ++o) {
            if (quals[o] < param->minBaseQual)
                continue;
            char b = readBases[o];
            // Only A, C, G and T have a substitution slot.
            if (!bases.acgt[static_cast<uint8_t>(b)])
                continue;
            if (excluded[p - countStart])
                continue;
            // The window runs from w[0] to w[2k]: left flank, reference base at w[k], right flank.
            // As p is at least countStart, the offset cannot be negative.
            const char* w = ref.data() + (p - refStart - static_cast<Locus>(k));
            bool skip = false;
            int32 left = 0, right = 0, rcLeft = 0, rcRight = 0;
            // Builds both strands' flanks in one pass. With k = 2 and the window ACGTT, left is AC
            // (1) and right TT (15); the reverse complement AACGT gives rcLeft AA (0) and rcRight
            // GT (2 * 4 + 3 = 11).
            for (int32 j = 0; j < k; ++j) {
                char l = w[j], r = w[k + 1 + j];
                if (isNoBase(l) || isNoBase(r)) {
                    skip = true;
                    break;
                }
                left = left * 4 + codeOf(l);
                right = right * 4 + codeOf(r);
                // The reverse complement reads the window backwards.
                rcLeft = rcLeft * 4 + (3 - codeOf(w[2 * k - j]));
                rcRight = rcRight * 4 + (3 - codeOf(w[k - 1 - j]));
            }
            char refBase = w[k];
            if (skip || isNoBase(refBase))
                continue;
            int u = codeOf(refBase), v = 3 - u;
            size_t g = static_cast<size_t>(left) * static_cast<size_t>(flanks) + static_cast<size_t>(right);
            size_t gr = static_cast<size_t>(rcLeft) * static_cast<size_t>(flanks) + static_cast<size_t>(rcRight);
            if (b == refBase) {
                // A matching base is evidence against each of the three alternatives, so it goes
                // into the denominator of all three.
                for (int slot = 0; slot < 3; ++slot) {
                    ArtifactTally& f = tally[static_cast<size_t>(u * 3 + slot) * n + g];
                    f.proRef += p1;
                    f.conRef += c1;
                    f.fwdRef += 1;
                    // The same base seen from the other strand: complemented reference, reversed
                    // context, and pro and con exchanged. A C read as C on a pro read adds proRef
                    // and fwdRef to substitutions 3 to 5, and conRef and revRef to 6 to 8.
                    ArtifactTally& r = tally[static_cast<size_t>(v * 3 + slot) * n + gr];
                    r.proRef += c1;
                    r.conRef += p1;
                    r.revRef += 1;
                }
                continue;
            }
            int a = codeOf(b);
            // An IUPAC reference base against the read base of its code.
            if (a == u)
                continue;
            // A mismatch names one alternative, so one slot per strand is raised. C read as A on a
            // pro read adds proAlt and fwdAlt to 1 * 3 + 0 = 3 (C>A).
            ArtifactTally& f = tally[static_cast<size_t>(u * 3 + slotOf(a, u)) * n + g];
            f.proAlt += p1;
            f.conAlt += c1;
            f.fwdAlt += 1;
            // Complementing both bases turns that C>A into G>T, 2 * 3 + 2 = 8, which gets conAlt
            // and revAlt. This pairing is what the folding in renderLibrary depends on.
            ArtifactTally& r = tally[static_cast<size_t>(v * 3 + slotOf(3 - a, v)) * n + gr];
            r.proAlt += c1;
            r.conAlt += p1;
            r.revAlt += 1;
        }
    }
}
