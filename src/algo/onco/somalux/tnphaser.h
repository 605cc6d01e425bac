#ifndef ALGO_ONCO_TNPHASER_H
#define ALGO_ONCO_TNPHASER_H

// Physical phasing of the records of one tumor/normal region, from the
// haplotypes the reads support: records whose ALTs sit on the same selected
// haplotypes (or exactly on the others) share a phase set (FORMAT PID) and
// get a genotype order (PGT). Records with "germline_risk" form a family of
// their own, joined with the others where their haplotype patterns nest.
// It shares the germline phaser's interface and field writing.

#include <cstdint>
#include <vector>

#include "algo/vcalgo/phaser.h"

class TNPhaser : public Phaser {
public:
    using Phaser::Phaser;
    // The record last appended; `germline`: it carries "germline_risk".
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                     bool germline) = 0;
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) override
    {
        add(alts, alleleHaps, false);
    }
};

class BuggyTNPhaser : public TNPhaser {
public:
    // `selected`: per haplotype, non-zero when the reads support it.
    BuggyTNPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records,
                  const std::vector<int32_t>& selected);
    using TNPhaser::add;
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps, bool germline) override;
    void phase(const char* sample) override;

    const std::vector<int32_t>* selected;
    // Per site: the haplotypes whose carrying differs from the anchor's
    // (selected ones only), the signed 1-based record number (+ when the
    // anchor carries the ALT) and the germline flag.
    std::vector<std::vector<bool>> siteMasks;
    std::vector<int> siteRecords;
    std::vector<bool> siteGermline;

private:
    std::vector<bool> work_;
};

// Marks in `selected` (nHap values, 0 on entry) the haplotypes the clips
// support: each scored clip (first cell not NaN) supports the haplotypes
// within 1e-6 of its row's maximum; haplotypes with at least `minSupport`
// unique supporters first, then greedily by remaining support.
void selectSupportedHaplotypes(size_t nClips, size_t nHap, const std::vector<double>& likelihoods,
                               std::vector<int32_t>& selected, int minSupport);

#endif
