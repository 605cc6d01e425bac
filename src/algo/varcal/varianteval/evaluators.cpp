/*
 * Gathers the statistics tables of a variant evaluation. For each site pair an evaluator's update
 * raises raw counts in a cell, merge adds the cells of two engines, and print derives rates and
 * ratios from the sums. Only summable counts are stored, because ratios could not be merged. A
 * cell stays null until its evaluator first counts something, and both merge and print expect
 * existing counters. The evaluators hold no counts themselves; some keep a pointer to the shared
 * number of processed loci, which is read only when printing.
 */
#include "algo/varcal/varianteval/evaluators.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "algo/varcal/varianteval/evalrecord.h"

namespace vareval {

namespace {

typedef VariantEvalTypes::Evaluation Evaluation;
typedef VariantEvalTypes::SitePair SitePair;
typedef VariantEvalTypes::Column Column;
// The type that %llu expects, whatever type uint64_t is on the platform.
typedef unsigned long long ull;

// x / y in double, an empty divisor counting as 1.
double ratio(double x, double y)
{
    // Only the divisor is replaced, so a count over nothing prints as the count itself: ratio(7,
    // 0) is 7 and ratio(0, 0) is 0.
    return x / (y == 0 ? 1.0 : y);
}

// Counters of N fields of type T, added field by field.
template <class T, size_t N>
class FieldCounters : public Evaluation {
public:
    // The array lies inside the object, so sizeof covers the whole footprint.
    size_t bytes() const override { return sizeof(*this); }
    void add(const FieldCounters& o)
    {
        for (size_t i = 0; i < N; ++i)
            v[i] += o.v[i];
    }
    // The braces zero the fields, so fresh counters can be raised or added to at once.
    std::array<T, N> v{};
};

// An evaluator whose counters are one FieldCounters type C.
template <class C>
class FieldEvaluator : public VariantEvalTypes::Evaluator {
public:
    // The casts are unchecked: both cells must hold counters made by the same kind of evaluator.
    // The source keeps its values.
    void merge(Evaluation** target, Evaluation** source) const override
    {
        static_cast<C*>(*target)->add(*static_cast<const C*>(*source));
    }

protected:
    // Makes the counters on first use and leaves them to the owner of the cell. Calling this is
    // what makes a cell non-empty, so an update that should leave no trace has to return before
    // it.
    static C& counters(Evaluation** cell)
    {
        if (!*cell)
            *cell = new C;
        return *static_cast<C*>(*cell);
    }
    // The reading side, for print; it creates nothing and needs a non-null pointer.
    static const C& counters(const Evaluation* e) { return *static_cast<const C*>(e); }
};

// ---- CompOverlap ----

enum {
    // The counts nest: a concordant site is also at a comparison site, and that is also an
    // evaluated one. Adding cells keeps this, so the subtraction in print cannot go below zero.
    kOverlapEval,
    kOverlapAtComp,
    kOverlapConcordant
};
typedef FieldCounters<uint64_t, 3> OverlapCounters;

// Measures how many evaluated sites meet an unfiltered comparison record, and how many of those
// also agree in their alleles.
class CompOverlap : public FieldEvaluator<OverlapCounters> {
public:
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    // The entries must stand in the order in which print writes its values, since nothing else
    // ties a value to its heading. The static list is built once, on the first call. The same
    // holds for the other evaluators.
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
        // A pair with only a comparison record adds nothing, so sites the evaluation track lacks
        // do not lower the rates.
        if (!pair.eval.line)
            return;
        OverlapCounters& c = counters(cell);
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
        // The novel count is a difference, so a site whose comparison record is filtered counts as
        // novel. With 200 evaluated, 150 at comparison sites and 120 concordant, the row is 200,
        // 50, 150, 75.00, 120, 80.00.
        fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", static_cast<ull>(nEval), static_cast<ull>(nEval - atComp),
                static_cast<ull>(atComp), ratio(100.0 * static_cast<double>(atComp), static_cast<double>(nEval)),
                static_cast<ull>(concordant),
                ratio(100.0 * static_cast<double>(concordant), static_cast<double>(atComp)));
    }
};

// ---- CountVariants ----

enum {
    // These are storage indices only. The print order differs, for example in the place of
    // kNComplex, and print picks its fields by name.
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
    // Gives the size of the counter array, so it must stay last.
    kNCountFields
};
typedef FieldCounters<uint64_t, kNCountFields> VariantCounters;

// Counts each evaluation record once by the kind of its ALT alleles, and each of its sample
// columns by genotype class. The comparison half plays no part.
class CountVariants : public FieldEvaluator<VariantCounters> {
public:
    // Keeps the address and not the number, so print shows the count as it stands at that moment.
    // The counter must live as long as the evaluator.
    explicit CountVariants(const uint64_t* processedLoci) : processedLoci(processedLoci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    const std::vector<Column>& columns() const override
    {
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
        // ALT copies over the samples: two for a homozygous variant, one for a het. A het of two
        // different ALT alleles, "1/2", also adds one.
        uint64_t ac = 0;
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
            // Unparsed columns, a haploid "1" among them, enter no genotype count and leave ac
            // alone.
            default:
                break;
            }
        });
        ++c.v[kNCalledLoci];
        // The whole flag value is compared and not single bits, so a case matches only a site of
        // one kind. A SNP and a length change together give 3 and reach the default.
        switch (r.typeFlags) {
        case 0:
            ++c.v[kNRefLoci];
            break;
        case 1:
        case 4:
            ++c.v[kNVariantLoci];
            ++c.v[r.typeFlags == 1 ? kNSNPs : kNMNPs];
            // One copy in total means a single het sample and no homozygous variant. Samples 0/1
            // and 0/0 give 1 and count; a lone 1/1 gives 2 and does not.
            if (ac == 1)
                ++c.v[kNSingletons];
            break;
        case 2:
            ++c.v[kNVariantLoci];
            // A simple indel has one ALT that starts with the first base of REF, and the side of
            // one base tells the direction. REF A with ALT ATT is an insertion, REF ATT with ALT A
            // a deletion. REF ATT with ALT AT is complex, as is a site with several ALT alleles.
            if (r.refLength >= 1 && r.altLength >= 1 && r.ref[0] == r.alt[0] && r.alleleCount == 1)
                ++c.v[r.refLength == 1 ? kNInsertions : r.altLength == 1 ? kNDeletions : kNComplex];
            else
                ++c.v[kNComplex];
            break;
        // A symbolic site is a called locus but not a variant locus, so it stays out of the
        // variant rate.
        case 8:
            ++c.v[kNSymbolic];
            break;
        // Sites that mix kinds count once as mixed and under none of the single kinds.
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
        // The second value is the inverse of the first: 4 variant loci among 1000 processed print
        // 0.00400000 and 250.00000000.
        fprintf(out, "\t%.8f\t%.8f", ratio(d(kNVariantLoci), p), ratio(p, d(kNVariantLoci)));
        for (int f : {kNSNPs, kNMNPs, kNInsertions, kNDeletions, kNComplex, kNSymbolic, kNMixed, kNNoCalls, kNHets,
                      kNHomRef, kNHomVar, kNSingletons})
            fprintf(out, "\t%llu", static_cast<ull>(c.v[f]));
        // Complex sites are included, and with them the indel sites of several ALT alleles. Mixed
        // sites are not.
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

// Shows how the simple indels of one to ten bases are spread over the lengths. Longer ones are
// left out of the total as well, so the printed shares add up to 1, apart from rounding, once an
// indel was counted.
class IndelLengthHistogram : public FieldEvaluator<LengthCounters> {
public:
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {{"Length", "%d"}, {"Freq", "%.2f"}};
        return list;
    }
    // One row for each difference from -10 to 10 except 0.
    int rowCount() const override { return 20; }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        const VariantEvalTypes::TrackRecord& r = pair.eval;
        // The lengths are tested before the first bases are read. One side must be exactly one
        // base long, so REF ATT with ALT AT is passed over. These tests precede counters(), so a
        // cell without a fitting indel stays empty.
        if (!r.line || r.typeFlags != 2 || r.refLength < 1 || r.altLength < 1 || r.ref[0] != r.alt[0] ||
            r.alleleCount != 1 || (r.refLength != 1 && r.altLength != 1))
            return;
        const int32_t d = r.altLength - r.refLength;
        // Keeps the index d + 10 within 0 to 20, and keeps 0 out because that bin serves as the
        // total.
        if (d == 0 || d < -10 || d > 10)
            return;
        LengthCounters& c = counters(cell);
        // A deletion of two bases has d = -2 and goes to bin 8. The total rises with it, so the
        // two stay in step through merges.
        ++c.v[static_cast<size_t>(d + 10)];
        ++c.v[10];
    }
    void print(FILE* out, const Evaluation* e, int row) const override
    {
        const LengthCounters& c = counters(e);
        // Steps over the total's bin: rows 0 to 9 stand for -10 to -1, rows 10 to 19 for 1 to 10.
        const int d = row <= 9 ? row - 10 : row - 9;
        fprintf(out, "\t%d\t%.2f", d, ratio(c.v[static_cast<size_t>(d + 10)], c.v[10]));
    }
};

// ---- IndelSummary ----

enum {
    kSNPAlleles,
    kSingletonSNPs,
    kIndelAlleles,
    kSingletonIndels,
    kGoldMatches,
    kIndelSites,
    kMultiallelicIndelSites,
    kNovelIndels,
    kIsInsertions,
    kIsDeletions,
    kLargeDeletions,
    kLargeInsertions,
    kFrameshifting,
    kInFrame,
    kSNPHets,
    kSNPHoms,
    kIndelHets,
    kIndelHoms,
    // The three insertion fields must stay consecutive and in this order, and so must the three
    // deletion fields, because classify computes its index from the length.
    kIns1,
    kIns2,
    kIns3,
    kDel1,
    kDel2,
    kDel3,
    kIndelSummaryFields
};
typedef FieldCounters<int32_t, kIndelSummaryFields> IndelSummaryCounters;

// Sums up SNPs and indels with their genotypes, singletons, novelty and lengths. Indels are mostly
// weighted by ALT alleles, so a site with two of them counts twice in the totals that classify and
// the novelty count add to.
class IndelSummary : public FieldEvaluator<IndelSummaryCounters> {
public:
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {
            {"n_SNPs", "%d"},
            {"n_singleton_SNPs", "%d"},
            {"n_indels", "%d"},
            {"n_singleton_indels", "%d"},
            {"n_indels_matching_gold_standard", "%d"},
            {"gold_standard_matching_rate", "%s"},
            {"n_multiallelic_indel_sites", "%s"},
            {"percent_of_sites_with_more_than_2_alleles", "%s"},
            {"SNP_to_indel_ratio", "%s"},
            {"SNP_to_indel_ratio_for_singletons", "%s"},
            {"n_novel_indels", "%d"},
            {"indel_novelty_rate", "%s"},
            {"n_insertions", "%s"},
            {"n_deletions", "%s"},
            {"insertion_to_deletion_ratio", "%s"},
            {"n_large_deletions", "%s"},
            {"n_large_insertions", "%s"},
            {"insertion_to_deletion_ratio_for_large_indels", "%s"},
            {"n_coding_indels_frameshifting", "%s"},
            {"n_coding_indels_in_frame", "%s"},
            {"frameshift_rate_for_coding_indels", "%s"},
            {"SNP_het_to_hom_ratio", "%s"},
            {"indel_het_to_hom_ratio", "%s"},
            {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
            {"ratio_of_1_and_2_to_3_bp_deletions", "%s"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        const VariantEvalTypes::TrackRecord& r = pair.eval;
        if (!r.line)
            return;
        // Counters exist for every evaluation record, even one counted
        // nowhere else (an MNP, a symbolic site).
        IndelSummaryCounters& c = counters(cell);
        int32_t hets = 0, homs = 0;
        forEachGenotypeClass(r.line, [&](int g) {
            // The comparisons yield 0 or 1, so each sample adds to at most one of the two sums.
            hets += g == kHet;
            homs += g == kHomVar;
        });
        // Exactly one het sample and no homozygous variant. No-calls and unparsed columns do not
        // stand in the way.
        const bool singleton = homs == 0 && hets == 1;
        if (r.typeFlags == 1) {
            c.v[kSNPAlleles] += r.alleleCount;
            c.v[kSNPHets] += hets;
            c.v[kSNPHoms] += homs;
            c.v[kSingletonSNPs] += singleton;
        } else if (r.typeFlags == 2) {
            ++c.v[kIndelSites];
            c.v[kIndelHets] += hets;
            c.v[kIndelHoms] += homs;
            // The weight of this site in the allele counts below; it becomes the ALT count when
            // there are several.
            int32_t alleles = 1;
            if (r.alleleCount == 1) {
                classify(c, r.altLength - r.refLength);
            } else {
                ++c.v[kMultiallelicIndelSites];
                // Each ALT is classed by its own length against REF. REF AT with ALT A,ATTT gives
                // one deletion of one base and one insertion of two.
                for (AltCursor a(r); a.next();)
                    classify(c, a.allele.length - r.refLength);
                alleles = r.alleleCount;
            }
            c.v[kIndelAlleles] += alleles;
            if (singleton)
                c.v[kSingletonIndels] += alleles;
            // Novel means that the pair has no comparison record. One that is there counts as
            // known whatever its alleles or FILTER.
            if (!pair.comp.line)
                c.v[kNovelIndels] += alleles;
        }
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const IndelSummaryCounters& c = counters(e);
        auto d = [&](int field) { return static_cast<double>(c.v[field]); };
        // The percentages have different bases: the multiallelic one divides by indel sites, the
        // novelty rate by indel alleles. With 10 sites, 2 of them multiallelic, the former prints
        // 20.00.
        fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d\t%.2f\t%.2f\t%.2f\t%d\t%.2f", c.v[kSNPAlleles],
                c.v[kSingletonSNPs], c.v[kIndelAlleles], c.v[kSingletonIndels], c.v[kGoldMatches],
                ratio(100.0 * d(kGoldMatches), d(kIndelAlleles)), c.v[kMultiallelicIndelSites],
                ratio(100.0 * d(kMultiallelicIndelSites), d(kIndelSites)), ratio(d(kSNPAlleles), d(kIndelAlleles)),
                ratio(d(kSingletonSNPs), d(kSingletonIndels)), c.v[kNovelIndels],
                ratio(100.0 * d(kNovelIndels), d(kIndelAlleles)));
        fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", c.v[kIsInsertions], c.v[kIsDeletions],
                ratio(d(kIsInsertions), d(kIsDeletions)), c.v[kLargeDeletions], c.v[kLargeInsertions],
                ratio(d(kLargeInsertions), d(kLargeDeletions)), c.v[kFrameshifting], c.v[kInFrame],
                ratio(100.0 * d(kFrameshifting), d(kFrameshifting) + d(kInFrame)));
        // The last two ratios set lengths one and two together against length three: 6 and 3
        // insertions over 3 print 3.00.
        fprintf(out, "\t%.2f\t%.2f\t%.2f\t%.2f", ratio(d(kSNPHets), d(kSNPHoms)), ratio(d(kIndelHets), d(kIndelHoms)),
                ratio(d(kIns1) + d(kIns2), d(kIns3)), ratio(d(kDel1) + d(kDel2), d(kDel3)));
    }

private:
    // Files one ALT by its length difference d, positive for an insertion and negative for a
    // deletion. A difference of 0 is counted nowhere.
    static void classify(IndelSummaryCounters& c, int32_t d)
    {
        if (d > 0) {
            ++c.v[kIsInsertions];
            // The limit is exclusive: 11 extra bases are large, 10 are not.
            c.v[kLargeInsertions] += d > 10;
            // Only lengths one to three have a field of their own; d = 2 gives kIns1 + 1, which is
            // kIns2.
            if (d <= 3)
                ++c.v[static_cast<size_t>(kIns1 + d - 1)];
        } else if (d < 0) {
            ++c.v[kIsDeletions];
            c.v[kLargeDeletions] += d < -10;
            // Subtracting the negative d turns it into a length: d = -3 gives kDel1 + 2, which is
            // kDel3.
            if (d >= -3)
                ++c.v[static_cast<size_t>(kDel1 - d - 1)];
        }
    }
};

// ---- MultiallelicSummary ----

enum {
    kMaSNPs,
    kMaMultiSNPs,
    kMaIndels,
    kMaMultiIndels,
    kMaTi,
    kMaTv,
    kKnownPartial,
    kKnownComplete,
    kMaFields
};
typedef FieldCounters<int32_t, kMaFields> MultiallelicCounters;

// Tells how many SNP and indel sites carry more than one ALT. For such SNP sites it also counts
// transitions and transversions, and how far the comparison record covers their ALT alleles.
class MultiallelicSummary : public FieldEvaluator<MultiallelicCounters> {
public:
    explicit MultiallelicSummary(const uint64_t* processedLoci) : processedLoci(processedLoci) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {
            {"nProcessedLoci", "%d"},
            {"nSNPs", "%d"},
            {"nMultiSNPs", "%d"},
            {"processedMultiSnpRatio", "%.5f"},
            {"variantMultiSnpRatio", "%.3f"},
            {"nIndels", "%d"},
            {"nMultiIndels", "%d"},
            {"processedMultiIndelRatio", "%.5f"},
            {"variantMultiIndelRatio", "%.3f"},
            {"nTi", "%d"},
            {"nTv", "%d"},
            {"TiTvRatio", "%.2f"},
            {"knownSNPsPartial", "%d"},
            {"knownSNPsComplete", "%d"},
            {"SNPNoveltyRate", "%s"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        const VariantEvalTypes::TrackRecord& r = pair.eval;
        // Only pure SNP and pure length-change sites go on; MNP, symbolic and mixed ones leave the
        // cell as it is.
        if (!r.line || (r.typeFlags != 1 && r.typeFlags != 2))
            return;
        MultiallelicCounters& c = counters(cell);
        ++c.v[r.typeFlags == 1 ? kMaSNPs : kMaIndels];
        // A set kind flag needs at least one counted ALT, so past this point the record has two or
        // more.
        if (r.alleleCount == 1)
            return;
        // Multiallelic indels are only counted; the base and sharing tests below are for SNPs.
        if (r.typeFlags == 2) {
            ++c.v[kMaMultiIndels];
            return;
        }
        ++c.v[kMaMultiSNPs];
        int32_t alts = 0, shared = 0;
        for (AltCursor a(r); a.next();) {
            ++alts;
            // Each ALT is judged alone, so REF A with ALT G,T adds one transition and one
            // transversion.
            ++c.v[isTransition(r.ref[0], a.allele.bases[0]) ? kMaTi : kMaTv];
            if (pair.comp.line) {
                for (AltCursor b(pair.comp); b.next();) {
                    if (sameAllele(a.allele, b.allele)) {
                        ++shared;
                        // Leaving at the first match counts an ALT once at most, which keeps
                        // shared from passing alts.
                        break;
                    }
                }
            }
        }
        if (!pair.comp.line)
            return;
        // The site is completely known when each ALT occurs in the comparison record, which may
        // hold more. ALT G,T is complete against G,T,C and partial against G alone. Without a
        // shared ALT neither count rises.
        if (shared == alts)
            ++c.v[kKnownComplete];
        else if (shared > 0)
            ++c.v[kKnownPartial];
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const MultiallelicCounters& c = counters(e);
        const double p = static_cast<double>(*processedLoci);
        auto d = [&](int field) { return static_cast<double>(c.v[field]); };
        // Partly known sites count as known in the novelty rate. Of 10 multiallelic SNPs with 3
        // partial and 5 complete, 20.00 percent are novel; with none at all it prints 100.00.
        fprintf(out, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f",
                static_cast<ull>(*processedLoci), c.v[kMaSNPs], c.v[kMaMultiSNPs], ratio(d(kMaMultiSNPs), p),
                ratio(d(kMaMultiSNPs), d(kMaSNPs)), c.v[kMaIndels], c.v[kMaMultiIndels], ratio(d(kMaMultiIndels), p),
                ratio(d(kMaMultiIndels), d(kMaIndels)), c.v[kMaTi], c.v[kMaTv], ratio(d(kMaTi), d(kMaTv)),
                c.v[kKnownPartial], c.v[kKnownComplete],
                100.0 - ratio(100.0 * (d(kKnownPartial) + d(kKnownComplete)), d(kMaMultiSNPs)));
    }

private:
    const uint64_t* processedLoci;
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

// Counts transitions and transversions of biallelic SNPs, separately for each half of the pair, so
// that the ratio of the evaluation track can be set beside that of the comparison track.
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
        // The two halves are tested independently, so one pair may count in both, in one or in
        // neither. A pair with only a comparison record still counts here.
        if (pair.eval.line && pair.eval.typeFlags == 1 && pair.eval.alleleCount == 1)
            ++counters(cell).v[isTransition(pair.eval.ref[0], pair.eval.alt[0]) ? kTi : kTv];
        if (pair.comp.line && pair.comp.typeFlags == 1 && pair.comp.alleleCount == 1)
            ++counters(cell).v[isTransition(pair.comp.ref[0], pair.comp.alt[0]) ? kTiInComp : kTvInComp];
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const TiTvCounters& c = counters(e);
        auto d = [&](int field) { return static_cast<double>(c.v[field]); };
        // Without transversions a ratio shows the number of transitions, as the empty divisor
        // counts as 1.
        fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", static_cast<ull>(c.v[kTi]),
                static_cast<ull>(c.v[kTv]), ratio(d(kTi), d(kTv)), static_cast<ull>(c.v[kTiInComp]),
                static_cast<ull>(c.v[kTvInComp]), ratio(d(kTiInComp), d(kTvInComp)), 0ULL, 0ULL, ratio(0, 0));
    }
};

// ---- ValidationReport ----

// M[comparison class][evaluation class] at index 4 * row + column.
enum {
    // The values serve as matrix indices and must stay 0 to 3. Their order is also the column
    // order in which print writes a row.
    kClassNoCall,
    kClassFiltered,
    kClassMono,
    kClassPoly
};
typedef FieldCounters<int32_t, 16> ValidationCounters;

// Puts one half of a pair into a class. The order of the tests matters: a record without a variant
// is a no-call even when its FILTER would reject it.
int validationClass(const VariantEvalTypes::TrackRecord& r)
{
    if (!r.line || r.typeFlags == 0)
        return kClassNoCall;
    if (isFiltered(r.line))
        return kClassFiltered;
    const char* samples = r.line->getSamples();
    // Without genotypes the variant is taken as present. The walk below would find no variant
    // genotype in an empty column and could call the site monomorphic.
    if (samples[0] == 0 || samples[0] == '\t')
        return kClassPoly;
    bool poly = false;
    // One sample with a het or homozygous variant genotype is enough; unparsed columns do not
    // count as one.
    forEachGenotypeClass(r.line, [&](int g) { poly |= g == kHomVar || g == kHet; });
    return poly ? kClassPoly : kClassMono;
}

// Takes the comparison track as the truth and sorts its records into a four by four matrix of
// comparison class against evaluation class, from which print derives the accuracy figures.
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
        // Without a comparison record there is no truth to judge by, so an evaluation record alone
        // is not a false positive.
        if (!pair.comp.line)
            return;
        // A missing evaluation half classes as a no-call. A monomorphic comparison site that the
        // evaluation calls polymorphic goes to 4 * 2 + 3 = 11, the false positives.
        ++counters(cell).v[static_cast<size_t>(4 * validationClass(pair.comp) + validationClass(pair.eval))];
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const ValidationCounters& c = counters(e);
        auto m = [&](int row, int column) { return c.v[static_cast<size_t>(4 * row + column)]; };
        auto rowSum = [&](int row) { return m(row, 0) + m(row, 1) + m(row, 2) + m(row, 3); };
        // The total takes in the no-call and filtered comparison rows too, though these enter none
        // of the rates.
        int32_t all = 0;
        for (int32_t x : c.v)
            all += x;
        // What the polymorphic row holds besides tp is a miss, be it a no-call, filtered or
        // monomorphic. A row of 1, 2, 7, 90 gives 90 true positives, 10 false negatives and a
        // sensitivity of 90.00.
        const int32_t tp = m(kClassPoly, kClassPoly), fp = m(kClassMono, kClassPoly);
        const int32_t row3 = rowSum(kClassPoly), row2 = rowSum(kClassMono);
        // An empty row gives 100 instead of a division by zero; specificity and PPV do the same.
        const double sensitivity = row3 <= 0 ? 100.0 : 100.0 * tp / row3;
        const double specificity = row2 <= 0 ? 100.0 : 100.0 * (row2 - fp) / row2;
        const double ppv = tp + fp <= 0 ? 100.0 : 100.0 * tp / (tp + fp);
        // The complement of the PPV, and 0 when the evaluation called nothing positive in these
        // two rows.
        const double fdr = tp + fp <= 0 ? 0.0 : 100.0 - ppv;
        fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", all, tp, fp, row3 - tp, row2 - fp, sensitivity,
                specificity, ppv, fdr);
        for (int row : {kClassMono, kClassPoly}) {
            for (int column = 0; column < 4; ++column)
                fprintf(out, "\t%d", m(row, column));
        }
        fprintf(out, "\t%d\t%d", rowSum(kClassFiltered), 0);
    }
};

// ---- VariantSummary ----

// Records of {count, nKnown, nTi, nTv, withDP} at index row * 3 + class:
// row 0 the sites, row s + 1 sample s; class 0 SNP, 1 indel, 2 SV.
enum {
    kVsCount,
    kVsKnown,
    kVsTi,
    kVsTv,
    kVsWithDP,
    kVsFields
};
enum {
    kClassSNP,
    kClassIndel,
    kClassSV
};

// A table whose length depends on the number of sample columns, which is why the fixed
// FieldCounters does not serve here.
class VariantSummaryCounters : public Evaluation {
public:
    typedef std::array<int32_t, kVsFields> Record;
    explicit VariantSummaryCounters(size_t records) : records(records, Record{}) {}
    // Takes the capacity and not the size, since that is what the vector holds on the heap.
    size_t bytes() const override { return sizeof(*this) + records.capacity() * sizeof(Record); }
    // Adds a table no longer than this one, record by record.
    void add(const VariantSummaryCounters& o)
    {
        // The bound is the other table's length, so a longer one would write past the end here.
        // merge and sized both see to the order of sizes.
        for (size_t i = 0; i < o.records.size(); ++i) {
            for (size_t f = 0; f < kVsFields; ++f)
                records[i][f] += o.records[i][f];
        }
    }
    std::vector<Record> records;
};

bool containsText(const char* text, const char* what)
{
    return strstr(text, what) != nullptr;
}

// Counts SNPs, indels and structural variants by site and by sample. Row 0 of the table is the
// site row that totals and novelty come from; the sample rows feed the per-sample means.
class VariantSummary : public VariantEvalTypes::Evaluator {
public:
    explicit VariantSummary(const uint64_t* processedLoci) : processedLoci(processedLoci) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    const std::vector<Column>& columns() const override
    {
        static const std::vector<Column> list = {
            {"nSamples", "%d"},
            {"nProcessedLoci", "%d"},
            {"nSNPs", "%d"},
            {"TiTvRatio", "%.2f"},
            {"SNPNoveltyRate", "%s"},
            {"nSNPsPerSample", "%d"},
            {"TiTvRatioPerSample", "%.2f"},
            {"SNPDPPerSample", "%.1f"},
            {"nIndels", "%d"},
            {"IndelNoveltyRate", "%s"},
            {"nIndelsPerSample", "%d"},
            {"IndelDPPerSample", "%.1f"},
            {"nSVs", "%d"},
            {"SVNoveltyRate", "%s"},
            {"nSVsPerSample", "%d"},
        };
        return list;
    }
    void update(Evaluation** cell, const SitePair& pair) const override
    {
        const VariantEvalTypes::TrackRecord& r = pair.eval;
        if (!r.line)
            return;
        // Long indels join the symbolic alleles as structural variants. Reference, MNP and mixed
        // sites return here, before counters are made.
        int variantClass;
        if (r.typeFlags == 1)
            variantClass = kClassSNP;
        else if (r.typeFlags == 2)
            variantClass = isStructural(r) ? kClassSV : kClassIndel;
        else if (r.typeFlags == 8)
            variantClass = kClassSV;
        else
            return;
        // The columns are counted first so that the table has its full size before references into
        // it are taken, because sized may replace it. Two samples need 3 * 3 = 9 records.
        int32_t entries = 0;
        forEachGenotypeClass(r.line, [&](int) { ++entries; });
        VariantSummaryCounters& c = sized(cell, 3 * (static_cast<size_t>(entries) + 1));
        // ti: 1 transition, 0 transversion, -1 none (no biallelic SNP).
        const int ti = variantClass == kClassSNP && r.alleleCount == 1 ? isTransition(r.ref[0], r.alt[0]) : -1;
        // Raises one record, of the site or of a sample. With ti at 1 or 0 exactly one of the two
        // fields rises by one; at -1 neither does.
        auto count = [&](VariantSummaryCounters::Record& rec, bool withDP) {
            ++rec[kVsCount];
            rec[kVsWithDP] += withDP;
            if (ti >= 0) {
                rec[kVsTi] += ti;
                rec[kVsTv] += 1 - ti;
            }
        };
        VariantSummaryCounters::Record& site = c.records[static_cast<size_t>(variantClass)];
        count(site, containsText(r.line->getInfo(), "DP="));
        // A comparison record is enough to be known, whatever its alleles or FILTER. Only the site
        // row keeps this count.
        site[kVsKnown] += pair.comp.line != nullptr;
        // Depth is looked up in FORMAT for the samples and in INFO for the site, once per line and
        // not per column.
        const bool formatDP = containsText(r.line->getFormat(), "DP");
        size_t s = 0;
        forEachGenotypeClass(r.line, [&](int g) {
            // Raised before use, so the first sample gets row 1 and row 0 stays with the site. An
            // indel in sample 2 goes to record 2 * 3 + 1 = 7.
            ++s;
            // Unparsed columns pass as carriers, so a line without sample columns counts the
            // variant in its single entry.
            if (g != kNoCall && g != kHomRef)
                count(c.records[s * 3 + static_cast<size_t>(variantClass)], formatDP);
        });
    }
    void merge(Evaluation** target, Evaluation** source) const override
    {
        // The larger table stays; the smaller is added into it.
        if (static_cast<VariantSummaryCounters*>(*target)->records.size() <
            static_cast<VariantSummaryCounters*>(*source)->records.size())
            std::swap(*target, *source);
        // Target is now at least as long as source, as add requires. Only the pointers changed
        // places, so each table still has one owner.
        static_cast<VariantSummaryCounters*>(*target)->add(*static_cast<const VariantSummaryCounters*>(*source));
    }
    void print(FILE* out, const Evaluation* e, int) const override
    {
        const std::vector<VariantSummaryCounters::Record>& rec = static_cast<const VariantSummaryCounters*>(e)->records;
        // The site row is taken off. update asks for two rows or more, so there is at least one
        // sample and the divisions below have a divisor.
        const int32_t samples = static_cast<int32_t>(rec.size() / 3) - 1;
        int32_t sumCount[3] = {0, 0, 0}, sumDP[3] = {0, 0, 0};
        double sumTiTv = 0;
        for (size_t row = 1; row <= static_cast<size_t>(samples); ++row) {
            for (size_t k = 0; k < 3; ++k) {
                sumCount[k] += rec[row * 3 + k][kVsCount];
                sumDP[k] += rec[row * 3 + k][kVsWithDP];
            }
            // Sums the ratio of each sample, so the printed figure is a mean of ratios and not a
            // ratio of sums. Samples with 4 to 2 and 9 to 3 give (2 + 3) / 2 = 2.50.
            sumTiTv += ratio(rec[row * 3 + kClassSNP][kVsTi], rec[row * 3 + kClassSNP][kVsTv]);
        }
        // The share of sites without a comparison record: 30 known of 40 give 25.00. A class
        // without sites prints 100.00.
        auto novelty = [&](int k) { return 100.0 - ratio(100.0 * rec[k][kVsKnown], rec[k][kVsCount]); };
        const double n = samples;
        const VariantSummaryCounters::Record& snp = rec[kClassSNP];
        // The counts per sample are integer quotients, so 7 SNPs over 2 samples print 3, while the
        // depth column divides in double and keeps its fraction.
        fprintf(out, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", samples, static_cast<ull>(*processedLoci),
                snp[kVsCount], ratio(snp[kVsTi], snp[kVsTv]), novelty(kClassSNP), sumCount[kClassSNP] / samples,
                sumTiTv / n, sumDP[kClassSNP] / n);
        fprintf(out, "\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d", rec[kClassIndel][kVsCount], novelty(kClassIndel),
                sumCount[kClassIndel] / samples, sumDP[kClassIndel] / n, rec[kClassSV][kVsCount], novelty(kClassSV),
                sumCount[kClassSV] / samples);
    }

private:
    // An indel more than 50 bases longer or shorter than REF in any ALT.
    static bool isStructural(const VariantEvalTypes::TrackRecord& r)
    {
        // The limit is exclusive: REF of 1 base with ALT of 52 differs by 51 and is structural,
        // with ALT of 51 it stays an indel.
        if (r.alleleCount == 1)
            return std::abs(r.altLength - r.refLength) > 50;
        for (AltCursor a(r); a.next();) {
            if (std::abs(a.allele.length - r.refLength) > 50)
                return true;
        }
        return false;
    }
    // The cell's counters with at least `records` records: made, or grown
    // by adding the old ones into a larger table.
    static VariantSummaryCounters& sized(Evaluation** cell, size_t records)
    {
        VariantSummaryCounters* c = static_cast<VariantSummaryCounters*>(*cell);
        // A table that is already long enough is kept as it is, so a line with fewer columns does
        // not shrink it.
        if (c && c->records.size() >= records)
            return *c;
        VariantSummaryCounters* grown = new VariantSummaryCounters(records);
        if (c) {
            // A record's index does not depend on the table length, so the old counts land in the
            // same rows. References into the old table end with the delete.
            grown->add(*c);
            delete c;
        }
        *cell = grown;
        return *grown;
    }

    const uint64_t* processedLoci;
};

}  // namespace

}  // namespace vareval

// Builds one evaluator of each kind and hands them to the caller, in the order of the list. Three
// of them keep processedLoci, so the counter has to outlive the returned list.
std::vector<std::unique_ptr<VariantEvalTypes::Evaluator>> makeVariantEvaluators(const uint64_t* processedLoci)
{
    using namespace vareval;
    std::vector<std::unique_ptr<VariantEvalTypes::Evaluator>> list;
    list.emplace_back(new CompOverlap);
    list.emplace_back(new CountVariants(processedLoci));
    list.emplace_back(new IndelLengthHistogram);
    list.emplace_back(new IndelSummary);
    list.emplace_back(new MultiallelicSummary(processedLoci));
    list.emplace_back(new TiTvVariantEvaluator);
    list.emplace_back(new ValidationReport);
    list.emplace_back(new VariantSummary(processedLoci));
    return list;
}
