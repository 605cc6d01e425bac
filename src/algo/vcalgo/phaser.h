#ifndef ALGO_VCALGO_PHASER_H
#define ALGO_VCALGO_PHASER_H

// Physical phasing of the heterozygous sites of one active region for one
// sample, from the region's haplotypes: the caller appends each called
// site's record to its pending list, calls add() with which haplotypes carry
// which allele, then phase() once, which writes the FORMAT fields PGT and
// PID into the phased records. A phaser serves one region of one engine at
// a time.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcfrecord.h"

class Phaser {
public:
    // haplotypes: the region's haplotypes; the one whose aux is non-zero is
    // the reference haplotype. records: the caller's pending records.
    Phaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records)
        : haplotypes(&haplotypes), records(&records)
    {}
    virtual ~Phaser() {}

    // The site whose record is the last of the pending list. alleleHaps[0]
    // lists the haplotypes carrying REF, alleleHaps[1 + i] those carrying
    // ALT i; each haplotype at most once per site.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) = 0;
    virtual void phase(const char* sample) = 0;

    const std::vector<Allele>* haplotypes;
    std::vector<VCFRecord>* records;
    int phasedSpan = 0;  // sum of last minus first POS over the phase sets written

protected:
    static void setField(VCFRecord& record, const char* sample, const char* key, const std::string& value);
};

// Groups sites whose single ALT lies on the same haplotypes (in phase) or on
// the complementary ones (opposite phase). An engine may keep one and reset
// it for each region: its lists keep their storage.
class BuggyPhaser : public Phaser {
public:
    BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records);
    // Starts over on another region's haplotypes and pending records.
    void reset(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) override;
    void phase(const char* sample) override;

    int refHap = -1;
    // 1-based record numbers, negative when the test haplotype lacks the ALT.
    std::vector<int> siteRecords;

private:
    // Whether site i's set of haplotypes equals site j's, and whether it is
    // empty.
    bool sameHaps(size_t i, size_t j) const;
    bool noHaps(size_t i) const;

    // Per site, one byte per haplotype: 1 for the haplotypes of its set.
    std::vector<uint8_t> siteHaps_;
    std::vector<uint8_t> carriers_;
    std::vector<int> groups_;
    std::string pid_;
};

// Explains the called genotypes of all sites as a non-negative integer
// combination of haplotype paths through the sites' kept alleles.
class GraphPhaser : public Phaser {
public:
    GraphPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) override;
    void phase(const char* sample) override;

    std::vector<int> vars;          // 1-based record numbers
    std::vector<int> altCounts;     // ALTs per site
    std::vector<int> alleleCounts;  // kept alleles per site, REF included
    // Per haplotype, per site: the kept allele carried, or ALTs + 1 for none.
    std::vector<std::vector<int>> hapVarAllele;
};

// Least squares over the paths (columns of A): x = round((AᵀA)⁻¹ Aᵀ counts).
// 0: AᵀA singular; 1: x is non-negative and A x equals counts exactly;
// 2: otherwise.
int solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& counts, std::vector<int>& x);

#endif
