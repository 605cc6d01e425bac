/*
 * Five evaluators that count properties of paired evaluation and comparison records and print them
 * as tab-separated columns. makeVariantEvaluators builds them; update then adds one site to a
 * cell, merge adds one cell to another, and print works out rates from the sums. The counts live
 * in the cells and not in the evaluators, so one evaluator can serve many cells. A cell stays null
 * until its first count, and print and merge need cells that exist. Rates are computed in print
 * alone, because sums can be merged and ratios cannot.
 */
#include "algo/varcal/evaluators.h"

#include <array>

#include "algo/varcal/evalrecord.h"

namespace vareval {

namespace {

typedef VariantEvalTypes::Evaluation Evaluation;
typedef VariantEvalTypes::SitePair SitePair;
typedef VariantEvalTypes::Column Column;
typedef unsigned long long ull;

// x / y in double, an empty divisor counting as 1.
double ratio(double x, double y)
{
    // With nothing to divide by, the result is x itself: ratio(7, 0) is 7 and ratio(0, 0) is 0, so
    // the output never shows an infinity for a zero divisor.
    return x / (y == 0 ? 1.0 : y);
}

// Counters of N fields of type T, added field by field.
template <class T, size_t N>
class FieldCounters : public Evaluation {
public:
    // The array is held inline, so the object's size is its whole memory use.
    size_t bytes() const override { return sizeof(*this); }
    void add(const FieldCounters& o)
    {
        for (size_t i = 0; i < N; ++i)
            v[i] += o.v[i];
    }
    // The braces zero the counters, which a new cell relies on.
    std::array<T, N> v{};
};

// An evaluator whose counters are one FieldCounters type C.
template <class C>
class FieldEvaluator : public VariantEvalTypes::Evaluator {
public:
    void merge(Evaluation** target, Evaluation** source) const override
    {
        // Both cells must already hold counters of type C, as neither the pointers nor the types
        // are checked. The source is left unchanged and is not freed here.
        static_cast<C*>(*target)->add(*static_cast<const C*>(*source));
    }

protected:
    // Creates the counters on first use, so update should call it only once it has something to
    // count; otherwise an empty cell would come into being. The object is handed over to the
    // holder of the cell.
    static C& counters(Evaluation** cell)
    {
        if (!*cell)
            *cell = new C;
        return *static_cast<C*>(*cell);
    }
    static const C& counters(const Evaluation* e) { return *static_cast<const C*>(e); }
};

// ---- CompOverlap ----

enum {
    kOverlapEval,
    kOverlapAtComp,
    kOverlapConcordant
};
// The size must match the enumerators above, which index the array directly.
typedef FieldCounters<uint64_t, 3> OverlapCounters;

// The three counters are nested: a concordant site is also at a comparison site, and that one is
// also an evaluation site. The subtraction in print therefore cannot go below zero, and merging
// keeps this true.
class CompOverlap : public FieldEvaluator<OverlapCounters> {
public:
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {
            {"nEvalVariants", "%d"}, {"novelSites", "%d"},  {"nVariantsAtComp", "%d"},
            {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        if (!pair.eval.line)
            return;
        OverlapCounters& c = counters(cell);
        // Counted before the comparison record is looked at, so a site whose comparison record is
        // absent or filtered ends up among the novel ones.
        ++c.v[kOverlapEval];
        // The evaluation record's own FILTER is not looked at.
        if (pair.comp.line && !isFiltered(pair.comp.line)) {
            ++c.v[kOverlapAtComp];
            if (allelesConcordant(pair.eval, pair.comp))
                ++c.v[kOverlapConcordant];
        }
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const OverlapCounters& c = counters(e);
        const uint64_t nEval = c.v[kOverlapEval], atComp = c.v[kOverlapAtComp], concordant = c.v[kOverlapConcordant];
        // With 200 evaluation sites, 150 of them at comparison sites and 120 concordant, this
        // prints 200, 50 novel, 150, 75.00, 120 and 80.00. The concordance rate is relative to the
        // 150, not to the 200.
        fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", static_cast<ull>(nEval), static_cast<ull>(nEval - atComp),
                static_cast<ull>(atComp), ratio(100.0 * static_cast<double>(atComp), static_cast<double>(nEval)),
                static_cast<ull>(concordant),
                ratio(100.0 * static_cast<double>(concordant), static_cast<double>(atComp)));
    }
};

// ---- CountVariants ----

enum {
    // These index the counters and do not follow the column order: nComplex is printed before
    // nSymbolic and nMixed but comes after them here. The last enumerator gives the array its
    // size, so new fields go before it.
    kNCalledLoci,
    kNRefLoci,
    kNVariantLoci,
    kNSNPs,
    kNMNPs,
    kNInsertions,
    kNDeletions,
    kNSymbolic,
    kNMixed,
    kNComplex,
    kNNoCalls,
    kNHets,
    kNHomRef,
    kNHomVar,
    kNSingletons,
    kNHomDerived,
    kNCountFields
};
typedef FieldCounters<uint64_t, kNCountFields> VariantCounters;

// Counts each evaluation record twice over: once per genotype by its class, and once per site by
// its variant type.
class CountVariants : public FieldEvaluator<VariantCounters> {
public:
    // Keeps the pointer and not the number, since the count is read when print runs. It must
    // outlive the evaluator and be final before printing.
    explicit CountVariants(const uint64_t* processedLoci) : processedLoci(processedLoci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    const std::vector<Column>& columns() const override
    {
        // The order must match the order in which print writes its values; nothing checks that the
        // two agree.
        static const std::vector<Column> list = {
            {"nProcessedLoci", "%d"},
            {"nCalledLoci", "%d"},
            {"nRefLoci", "%d"},
            {"nVariantLoci", "%d"},
            {"variantRate", "%.8f"},
            {"variantRatePerBp", "%.8f"},
            {"nSNPs", "%d"},
            {"nMNPs", "%d"},
            {"nInsertions", "%d"},
            {"nDeletions", "%d"},
            {"nComplex", "%d"},
            {"nSymbolic", "%d"},
            {"nMixed", "%d"},
            {"nNoCalls", "%d"},
            {"nHets", "%d"},
            {"nHomRef", "%d"},
            {"nHomVar", "%d"},
            {"nSingletons", "%d"},
            {"nHomDerived", "%d"},
            {"heterozygosity", "%.2e"},
            {"heterozygosityPerBp", "%.2f"},
            {"hetHomRatio", "%.2f"},
            {"indelRate", "%.2e"},
            {"indelRatePerBp", "%.2f"},
            {"insertionDeletionRatio", "%.2f"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        const VariantEvalTypes::TrackRecord& r = pair.eval;
        if (!r.line)
            return;
        VariantCounters& c = counters(cell);
        // Tallies variant alleles over the genotypes, two for each homozygous variant and one for
        // each heterozygote. It is 1 only when a single heterozygote is the sole variant genotype,
        // which makes the site a singleton.
        uint64_t ac = 0;
        // Runs for whatever type the record has, so genotypes at reference and symbolic sites are
        // counted too.
        forEachGenotypeClass(r.line, [&](int g) {
            switch (g) {
            case kNoCall:
                ++c.v[kNNoCalls];
                break;
            case kHomRef:
                ++c.v[kNHomRef];
                break;
            case kHomVar:
                ++c.v[kNHomVar];
                ac += 2;
                break;
            case kHet:
                ++c.v[kNHets];
                ac += 1;
                break;
            default:
                break;
            }
        });
        ++c.v[kNCalledLoci];
        // The flags are bits, and a record with just one set has a pure type: 1 for SNPs, 2 for
        // indels, 4 for MNPs and 8 for symbolic alleles. A combination such as 1 + 2 = 3 falls to
        // the default and counts as mixed. Symbolic records have their own counter and are left
        // out of the variant loci.
        switch (r.typeFlags) {
        case 0:
            ++c.v[kNRefLoci];
            break;
        case 1:
        case 4:
            ++c.v[kNVariantLoci];
            ++c.v[r.typeFlags == 1 ? kNSNPs : kNMNPs];
            if (ac == 1)
                ++c.v[kNSingletons];
            break;
        case 2:
            ++c.v[kNVariantLoci];
            // A plain insertion or deletion needs a single ALT that shares its first base with
            // REF. A to ATG is an insertion, ATG to A a deletion, and ATG to AC is complex because
            // neither allele is one base long. The length tests come first so that the first bases
            // can be read.
            if (r.refLength >= 1 && r.altLength >= 1 && r.ref[0] == r.alt[0] && r.alleleCount == 1)
                ++c.v[r.refLength == 1 ? kNInsertions : r.altLength == 1 ? kNDeletions : kNComplex];
            else
                ++c.v[kNComplex];
            break;
        case 8:
            ++c.v[kNSymbolic];
            break;
        default:
            ++c.v[kNVariantLoci];
            ++c.v[kNMixed];
            break;
        }
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const VariantCounters& c = counters(e);
        const double p = static_cast<double>(*processedLoci);
        auto d = [&](int field) { return static_cast<double>(c.v[field]); };
        fprintf(out, "\t%llu", static_cast<ull>(*processedLoci));
        for (int f : {kNCalledLoci, kNRefLoci, kNVariantLoci})
            fprintf(out, "\t%llu", static_cast<ull>(c.v[f]));
        // The same relation both ways round: 1000 variant loci in 3000000 processed give a rate of
        // 0.00033333 and one variant per 3000 loci.
        fprintf(out, "\t%.8f\t%.8f", ratio(d(kNVariantLoci), p), ratio(p, d(kNVariantLoci)));
        for (int f : {kNSNPs, kNMNPs, kNInsertions, kNDeletions, kNComplex, kNSymbolic, kNMixed, kNNoCalls, kNHets,
                      kNHomRef, kNHomVar, kNSingletons})
            fprintf(out, "\t%llu", static_cast<ull>(c.v[f]));
        // Complex indels count towards the indel rates but not towards the insertion to deletion
        // ratio, which compares the two plain kinds.
        const double indels = d(kNInsertions) + d(kNDeletions) + d(kNComplex);
        fprintf(out, "\t%llu\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", 0ULL, ratio(d(kNHets), p), ratio(p, d(kNHets)),
                ratio(d(kNHets), d(kNHomVar)), ratio(indels, p), ratio(p, indels),
                ratio(d(kNInsertions), d(kNDeletions)));
    }

private:
    const uint64_t* processedLoci;
};

// ---- IndelLengthHistogram ----

// Bins of the length differences -10..10 at index d + 10; the bin of 0
// holds the number of indels counted.
typedef FieldCounters<int32_t, 21> LengthCounters;

// Only indels with one ALT, a shared first base and one allele of a single base are binned, so
// that the length difference is the exact number of bases gained or lost.
class IndelLengthHistogram : public FieldEvaluator<LengthCounters> {
public:
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {{"Length", "%d"}, {"Freq", "%.2f"}};
        return list;
    }
    // One row for each length from -10 to 10 except 0, whose bin holds the total.
    int rowCount() const override { return 20; }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        const VariantEvalTypes::TrackRecord& r = pair.eval;
        if (!r.line || r.typeFlags != 2 || r.refLength < 1 || r.altLength < 1 || r.ref[0] != r.alt[0] ||
            r.alleleCount != 1 || (r.refLength != 1 && r.altLength != 1))
            return;
        const int32_t d = r.altLength - r.refLength;
        // Longer indels are dropped before the total is raised, so the frequencies are shares of
        // the indels within 10 bases and not of all indels.
        if (d == 0 || d < -10 || d > 10)
            return;
        LengthCounters& c = counters(cell);
        // A to ATG gives d = 2 and bin 12; ATG to A gives d = -2 and bin 8.
        ++c.v[static_cast<size_t>(d + 10)];
        ++c.v[10];
    }
    void print(FILE* out, const Evaluation* e, int row) const override
    {
        const LengthCounters& c = counters(e);
        // Steps over the length 0: rows 0 to 9 are -10 to -1, and rows 10 to 19 are 1 to 10.
        const int d = row <= 9 ? row - 10 : row - 9;
        // A fraction and not a percentage: 5 of 20 indels print as 0.25.
        fprintf(out, "\t%d\t%.2f", d, ratio(c.v[static_cast<size_t>(d + 10)], c.v[10]));
    }
};

// ---- TiTvVariantEvaluator ----

enum {
    kTi,
    kTv,
    kTiInComp,
    kTvInComp,
    kTiDerived,
    kTvDerived
};
typedef FieldCounters<uint64_t, 6> TiTvCounters;

// Splits SNPs with a single ALT into transitions and transversions, separately for the evaluation
// and the comparison track. With one ALT, the first bases of REF and ALT settle the kind.
class TiTvVariantEvaluator : public FieldEvaluator<TiTvCounters> {
public:
    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {
            {"nTi", "%d"},        {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
            {"nTiInComp", "%d"},  {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
            {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        if (pair.eval.line && pair.eval.typeFlags == 1 && pair.eval.alleleCount == 1)
            ++counters(cell).v[isTransition(pair.eval.ref[0], pair.eval.alt[0]) ? kTi : kTv];
        // Independent of the evaluation record, so a site found in the comparison track alone is
        // counted and may be what creates the cell.
        if (pair.comp.line && pair.comp.typeFlags == 1 && pair.comp.alleleCount == 1)
            ++counters(cell).v[isTransition(pair.comp.ref[0], pair.comp.alt[0]) ? kTiInComp : kTvInComp];
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const TiTvCounters& c = counters(e);
        auto d = [&](int field) { return static_cast<double>(c.v[field]); };
        fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", static_cast<ull>(c.v[kTi]),
                static_cast<ull>(c.v[kTv]), ratio(d(kTi), d(kTv)), static_cast<ull>(c.v[kTiInComp]),
                static_cast<ull>(c.v[kTvInComp]), ratio(d(kTiInComp), d(kTvInComp)), 0ULL, 0ULL, ratio(0, 0));
    }
};

// ---- ValidationReport ----

// M[comparison class][evaluation class] at index 4 * row + column.
enum {
    // Serve both as row and as column numbers of the matrix, so their values must stay 0 to 3.
    kClassNoCall,
    kClassFiltered,
    kClassMono,
    kClassPoly
};
typedef FieldCounters<int32_t, 16> ValidationCounters;

// The order of the tests decides the class. A missing record or one without a variant type is a
// no-call even if it is filtered, and a filtered one is never judged by its genotypes.
int validationClass(const VariantEvalTypes::TrackRecord& r)
{
    if (!r.line || r.typeFlags == 0)
        return kClassNoCall;
    if (isFiltered(r.line))
        return kClassFiltered;
    const char* samples = r.line->getSamples();
    // Without sample data there are no genotypes to contradict the record, so an unfiltered
    // variant counts as polymorphic.
    if (samples[0] == 0 || samples[0] == '\t')
        return kClassPoly;
    bool poly = false;
    // One heterozygous or homozygous variant genotype is enough; a site with only reference
    // genotypes or no-calls is monomorphic.
    forEachGenotypeClass(r.line, [&](int g) { poly |= g == kHomVar || g == kHet; });
    return poly ? kClassPoly : kClassMono;
}

// Takes the comparison track as the truth and tallies each of its sites in a four by four matrix
// of classes. The evaluation record may be missing, which makes it a no-call and not a skipped
// site.
class ValidationReport : public FieldEvaluator<ValidationCounters> {
public:
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override
    {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {
            {"nComp", "%d"},
            {"TP", "%d"},
            {"FP", "%d"},
            {"FN", "%d"},
            {"TN", "%d"},
            {"sensitivity", "%.2f"},
            {"specificity", "%.2f"},
            {"PPV", "%.2f"},
            {"FDR", "%.2f"},
            {"CompMonoEvalNoCall", "%d"},
            {"CompMonoEvalFiltered", "%d"},
            {"CompMonoEvalMono", "%d"},
            {"CompMonoEvalPoly", "%d"},
            {"CompPolyEvalNoCall", "%d"},
            {"CompPolyEvalFiltered", "%d"},
            {"CompPolyEvalMono", "%d"},
            {"CompPolyEvalPoly", "%d"},
            {"CompFiltered", "%d"},
            {"nDifferentAlleleSites", "%d"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        if (!pair.comp.line)
            return;
        // A polymorphic comparison site called monomorphic adds to index 4 * 3 + 2 = 14.
        ++counters(cell).v[static_cast<size_t>(4 * validationClass(pair.comp) + validationClass(pair.eval))];
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const ValidationCounters& c = counters(e);
        auto m = [&](int row, int column) { return c.v[static_cast<size_t>(4 * row + column)]; };
        auto rowSum = [&](int row) { return m(row, 0) + m(row, 1) + m(row, 2) + m(row, 3); };
        // Each update adds exactly one, so the sum over the matrix is the number of comparison
        // records seen.
        int32_t all = 0;
        for (int32_t x : c.v)
            all += x;
        const int32_t tp = m(kClassPoly, kClassPoly), fp = m(kClassMono, kClassPoly);
        // False negatives are the rest of the polymorphic row, and true negatives the rest of the
        // monomorphic one. Evaluation sites that are uncalled, filtered or monomorphic thus all
        // count as not found.
        const int32_t row3 = rowSum(kClassPoly), row2 = rowSum(kClassMono);
        // An empty row yields 100 percent, as there was nothing to get wrong. With 45 of 50
        // polymorphic sites found and 5 of 20 monomorphic ones called polymorphic, sensitivity is
        // 90, specificity 75, PPV 45 / 50 = 90 and FDR 10.
        const double sensitivity = row3 <= 0 ? 100.0 : 100.0 * tp / row3;
        const double specificity = row2 <= 0 ? 100.0 : 100.0 * (row2 - fp) / row2;
        const double ppv = tp + fp <= 0 ? 100.0 : 100.0 * tp / (tp + fp);
        const double fdr = tp + fp <= 0 ? 0.0 : 100.0 - ppv;
        fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", all, tp, fp, row3 - tp, row2 - fp, sensitivity,
                specificity, ppv, fdr);
        // Row by row in enumerator order, which is the order of the eight column names from
        // CompMonoEvalNoCall on.
        for (int row : {kClassMono, kClassPoly}) {
            for (int column = 0; column < 4; ++column)
                fprintf(out, "\t%d", m(row, column));
        }
        fprintf(out, "\t%d\t%d", rowSum(kClassFiltered), 0);
    }
};

}  // namespace

}  // namespace vareval

// The pointer is passed on to CountVariants, which reads it at print time, so the counter must
// live as long as the returned evaluators.
std::vector<std::unique_ptr<VariantEvalTypes::Evaluator>> makeVariantEvaluators(const uint64_t* processedLoci)
{
    using namespace vareval;
    std::vector<std::unique_ptr<VariantEvalTypes::Evaluator>> list;
    list.emplace_back(new CompOverlap);
    list.emplace_back(new CountVariants(processedLoci));
    list.emplace_back(new IndelLengthHistogram);
    list.emplace_back(new TiTvVariantEvaluator);
    list.emplace_back(new ValidationReport);
    return list;
}
