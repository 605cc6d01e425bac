#ifndef ALGO_VARCAL_VARIANTDATUM_H
#define ALGO_VARCAL_VARIANTDATUM_H

// One variant site as the recalibration's training and scoring data, and
// the rules that make one from a VCF line. VarCal's engines fill data
// points shard by shard (fillVariantDatum), the training run prepares and
// scores them; ApplyVarCal shares the allele classification. A data point
// owns its two vectors; copies copy them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct VCFLine;
class MultivariateGaussian;

// Allele-class bits of a line.
enum AlleleClassBits {
    kAlleleSnp = 1,
    kAlleleIndel = 2,
    kAlleleMnp = 4
};

// What the models work on.
class Datum {
public:
    Datum() = default;
    // Declared, since the virtual destructor would otherwise leave the
    // data without moves and every vector growth would copy them.
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;
    virtual ~Datum() {}
    // `n` annotation values (added ones 0.0) and `n` missing flags (added
    // ones true).
    virtual void resize(size_t n);

    // Phred prior of the site while its shard is collected, log10 odds
    // from the end of the shard on.
    double prior = 2.0;
    double lod = 0;
    // Nearest component while a model is initialised.
    MultivariateGaussian* assignedGaussian = nullptr;
    // Index of the worst annotation, -1 when none.
    int culprit = -1;
    // One value per annotation, in VarCal's annotation order; NaN missing.
    std::vector<double> annotations;
    // One missing flag per annotation; empty until the training run fills
    // it, and while empty a NaN value counts as missing.
    std::vector<bool> isNull;
};

class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    // Some resource record at the position says bad=true, or the training
    // run chose the site for the negative set.
    bool bad = false;
    bool transition = false;
    bool snp = false;
    bool outlier = false;
    bool aggregate = false;
    int consensusCount = 0;
    uint16_t alleleClass = 0;
    uint16_t alleleCount = 0;
    double qual = 0;
    uint32_t pos = 0;  // 0-based
    int refLength = 0;
    int contig = -1;  // index in the reference's contig list, -1 when absent
};

// The allele-class bits of ALT against REF (SNP 1, INDEL 2, MNP 4; an
// entry equal to REF or empty adds nothing; symbolic alleles differ in
// length, so they are INDEL) and, in `count`, the number of ALT entries
// (empty ones count).
int classifyAlleles(const char* ref, const char* alt, int& count);

// Fills `datum` (its alleleClass and alleleCount already set) from `line`:
// place, SNP and transition flags, QUAL and one value per annotation name.
// False when a FILTER name of the line is neither empty, ".", "PASS" (any
// case) nor in `ignoredFilters`: the line is no data point.
bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const std::vector<std::string>& annotationNames,
                      int contigIndex, const std::set<std::string>& ignoredFilters);

// An INFO value as an annotation: NaN when empty, ".", or "nan" in any
// case; else the number at its start (the first of a list), 0 when it does
// not start with one.
double annotationValue(const char* value, int length);

#endif
