/*
 * Turns the haplotypes that carry each site's alleles into phase sets, by two methods that share
 * the caller's record list and reach it through 1-based record numbers. One gives each site a
 * normalised set of haplotypes and groups sites whose sets match, with a sign for the opposite
 * phase. The other counts the called alleles and asks a least-squares solver which haplotype paths
 * add up to them exactly. Both gather sites in add() and write to records only in phase(), once a
 * result stands, so giving up earlier leaves the records as they were.
 */
#include "algo/vcalgo/phaser.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

bool isNonRef(const Allele& a)
{
    return a.length == NonRefAllele.length && memcmp(a.bases, NonRefAllele.bases, static_cast<size_t>(a.length)) == 0;
}

// Alleles of zero length and the non-reference allele take no part in phasing; both phasers apply
// this same test.
bool isKeptAlt(const Allele& a)
{
    return a.length != 0 && !isNonRef(a);
}

void appendBases(std::string& out, const Allele& a)
{
    if (const char* sym = a.symbolicName())
        out += sym;
    else
        out.append(a.bases, static_cast<size_t>(a.length));
}

}  // namespace

void Phaser::setField(VCFRecord& record, const char* sample, const char* key, const std::string& value)
{
    // Removing the key first leaves one value when the field was already set. The "%s" keeps the
    // value from being read as a format string.
    record.removeFormat(sample, key);
    record.addFormat(sample, key, "%s", value.c_str());
}

BuggyPhaser::BuggyPhaser(const std::vector<Allele>& haps, std::vector<VCFRecord>& recs) : Phaser(haps, recs)
{
    reset(haps, recs);
}

// Keeps pointers to both arguments, so they must outlive the phaser's use of them. The first
// haplotype with a non-zero aux becomes the reference, and refHap stays -1 if there is none.
void BuggyPhaser::reset(const std::vector<Allele>& haps, std::vector<VCFRecord>& recs)
{
    haplotypes = &haps;
    records = &recs;
    phasedSpan = 0;
    refHap = -1;
    for (size_t i = 0; i < haps.size(); ++i) {
        if (haps[i].aux != 0) {
            refHap = static_cast<int>(i);
            break;
        }
    }
    siteRecords.clear();
    siteHaps_.clear();
}

bool BuggyPhaser::sameHaps(size_t i, size_t j) const
{
    const size_t n = haplotypes->size();
    // With no haplotypes every row is empty, so all sites compare equal.
    return n == 0 || memcmp(siteHaps_.data() + i * n, siteHaps_.data() + j * n, n) == 0;
}

bool BuggyPhaser::noHaps(size_t i) const
{
    const size_t n = haplotypes->size();
    const uint8_t* row = siteHaps_.data() + i * n;
    for (size_t h = 0; h < n; ++h)
        if (row[h])
            return false;
    return true;
}

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps)
{
    int alt = -1;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (!isKeptAlt(alts[i]))
            continue;
        // A single set of haplotypes can describe only one ALT, so a site with two or more kept
        // ALTs, or none, adds no entry and stays unphased.
        if (alt >= 0)
            return;  // more than one kept ALT
        alt = static_cast<int>(i);
    }
    if (alt < 0)
        return;
    const size_t n = haplotypes->size();
    carriers_.assign(n, 0);
    if (static_cast<size_t>(alt) + 1 < alleleHaps.size())
        for (int h : alleleHaps[alt + 1])
            if (h >= 0 && static_cast<size_t>(h) < n)
                carriers_[h] = 1;
    // The test haplotype is the first one that is not the reference. Each set is stored from the
    // side that lacks it, so complementary ALTs end up with the same bytes.
    const size_t test = refHap == 0 ? 1 : 0;
    const bool testCarries = test < n && carriers_[test];
    const size_t row = siteHaps_.size();
    siteHaps_.resize(row + n);
    uint8_t* set = siteHaps_.data() + row;
    for (size_t h = 0; h < n; ++h)
        set[h] = testCarries ? !carriers_[h] : carriers_[h];
    // The reference is cleared after the complement, which would otherwise put it in. With
    // haplotypes 0 to 3 and 0 the reference, an ALT on {1,2} becomes {0,3}, then {3}; an ALT on
    // {3} is stored as {3} too. The sets match, and only the sign of the record number tells the
    // two apart.
    if (refHap >= 0)
        set[refHap] = 0;
    // The site's record must already be in the list: its number is the list's size, and a 0 could
    // not carry a sign.
    int rec = static_cast<int>(records->size());
    siteRecords.push_back(testCarries ? rec : -rec);
}

void BuggyPhaser::phase(const char* sample)
{
    const size_t n = siteRecords.size();
    groups_.assign(n, 0);
    int k = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const bool sameSign = (siteRecords[i] > 0) == (siteRecords[j] > 0);
            const bool emptyI = noHaps(i), emptyJ = noHaps(j);
            int sign = 0;
            // Equal sets with equal signs are in phase, and with different signs in opposite
            // phase. An empty set, such as that of an ALT on every haplotype but the reference,
            // goes in phase with any site.
            if (sameHaps(i, j))
                sign = (sameSign || emptyI || emptyJ) ? 1 : -1;
            else if (emptyI || emptyJ)
                sign = 1;
            if (sign == 0)
                continue;
            // Happens when a later site was grouped past this one. With sets {3}, {2} and empty,
            // the first takes the third into its group, then the second meets the third already
            // numbered. No record has been written yet.
            if (groups_[i] == 0 && groups_[j] != 0)
                return;  // the region stays unphased
            if (groups_[i] == 0) {
                ++k;
                groups_[i] = k;
                groups_[j] = sign * k;
            } else if (groups_[j] == 0) {
                groups_[j] = sign * groups_[i];
            }
        }
    }
    for (int m = 1; m <= k; ++m) {
        uint32_t first = 0, last = 0;
        bool any = false;
        for (size_t s = 0; s < n; ++s) {
            if (std::abs(groups_[s]) != m)
                continue;
            VCFRecord& rec = (*records)[std::abs(siteRecords[s]) - 1];
            if (!any) {
                char buf[32];
                // The set is named after its first site, with POS made 1-based: pos 99 with REF A
                // and ALT G gives "100_A_G". Every member gets this same PID.
                snprintf(buf, sizeof(buf), "%u_", rec.pos + 1);
                pid_ = buf;
                appendBases(pid_, rec.ref);
                pid_ += '_';
                if (!rec.alts.empty())
                    appendBases(pid_, rec.alts[0]);
                first = rec.pos;
                any = true;
            }
            setField(rec, sample, "PID", pid_);
            setField(rec, sample, "PGT", groups_[s] > 0 ? "0|1" : "1|0");
            last = rec.pos;
        }
        if (any)
            phasedSpan += static_cast<int>(last - first);
    }
}

GraphPhaser::GraphPhaser(const std::vector<Allele>& haps, std::vector<VCFRecord>& recs)
    : Phaser(haps, recs), hapVarAllele(haps.size())
{}

void GraphPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps)
{
    altCounts.push_back(static_cast<int>(alts.size()));
    assert((alts.size() + 1) >= alleleHaps.size());
    vars.push_back(static_cast<int>(records->size()));
    int kept = 0;
    for (size_t a = 0; a < alleleHaps.size(); ++a) {
        // Kept alleles are renumbered without gaps, REF being 0: if the second of three ALTs is
        // dropped, the third becomes allele 2. Haplotypes of a dropped ALT get no number here.
        if (a > 0 && !isKeptAlt(alts[a - 1]))
            continue;
        for (int hidx : alleleHaps[a]) {
            assert((hidx >= 0) && (hidx < (int)hapVarAllele.size()));
            hapVarAllele[hidx].push_back(kept);
        }
        ++kept;
    }
    int keptAlleles = 1;
    for (const Allele& alt : alts)
        keptAlleles += isKeptAlt(alt);
    alleleCounts.push_back(keptAlleles);
    for (size_t i = 0; i < hapVarAllele.size(); ++i) {
        // Fills in haplotypes not listed under a kept allele, so every row has one entry per site.
        // ALTs + 1 is never below the site's kept count, so phase() ignores it.
        if (hapVarAllele[i].size() < vars.size())
            hapVarAllele[i].push_back(static_cast<int>(alts.size()) + 1);
        assert(hapVarAllele[i].size() == vars.size());
    }
}

void GraphPhaser::phase(const char* sample)
{
    const size_t n = vars.size();
    if (n < 2)
        return;
    // Start of each site's alleles in one flat vector: kept counts of 2 and 3 give offsets 0, 2
    // and 5, with T = 5.
    std::vector<int> offset(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        offset[i + 1] = offset[i] + alleleCounts[i];
    const int T = offset[n];

    // Haplotypes alike at all sites collapse into one path; duplicates would make the solver's
    // matrix singular.
    std::set<std::vector<int>> rows;
    for (const std::vector<int>& hap : hapVarAllele) {
        std::vector<int> row(T, 0);
        for (size_t i = 0; i < n; ++i)
            if (hap[i] >= 0 && hap[i] < alleleCounts[i])
                row[offset[i] + hap[i]] = 1;
        rows.insert(row);
    }
    // How often each allele was called, in the same layout as the paths. A GT of "0/1" at a site
    // with offset 2 adds one to entries 2 and 3.
    std::vector<int> counts(T, 0);
    for (size_t i = 0; i < n; ++i) {
        const VCFValueList& gts = (*records)[vars[i] - 1].getFormat(sample, "GT");
        assert(gts.size() == 1);
        const std::string& gt = gts[0];
        for (size_t p = 0; p <= gt.size();) {
            size_t q = gt.find_first_of("/|", p);
            if (q == std::string::npos)
                q = gt.size();
            int v = 0;
            for (size_t c = p; c < q; ++c)
                if (gt[c] >= '0' && gt[c] <= '9')
                    v = v * 10 + (gt[c] - '0');
            if (v >= 0 && v < alleleCounts[i])
                ++counts[offset[i] + v];
            p = q + 1;
        }
    }

    std::vector<std::vector<int>> paths(rows.begin(), rows.end());
    std::vector<int> x;
    // For two sites called 0/1, paths 1010 and 0101 are each used once. If 1001 and 0110 exist as
    // well, either pair explains the calls, the matrix is singular and nothing is written.
    if (solve(paths, counts, x) != 1)
        return;
    std::vector<const std::vector<int>*> chosen;
    for (size_t p = 0; p < paths.size(); ++p)
        for (int c = 0; c < x[p]; ++c)
            chosen.push_back(&paths[p]);
    // The set sorts ascending, so reversing puts the path with REF at the first site in front:
    // 1010 before 0101, giving "0|1" at both sites.
    std::vector<const std::vector<int>*> list(chosen.rbegin(), chosen.rend());

    const VCFRecord& firstRec = (*records)[vars.front() - 1];
    const VCFRecord& lastRec = (*records)[vars.back() - 1];
    char pid[64];
    snprintf(pid, sizeof(pid), "%u_%u", firstRec.pos + 1, lastRec.pos + 1);
    phasedSpan += static_cast<int>(lastRec.pos - firstRec.pos);
    for (size_t i = 0; i < n; ++i) {
        std::string pgt;
        for (size_t l = 0; l < list.size(); ++l) {
            const std::vector<int>& path = *list[l];
            for (int j = 0; j < alleleCounts[i]; ++j) {
                if (path[offset[i] + j] == 1) {
                    char buf[16];
                    snprintf(buf, sizeof(buf), l == 0 ? "%d" : "|%d", j);
                    pgt += buf;
                    break;
                }
            }
        }
        VCFRecord& rec = (*records)[vars[i] - 1];
        setField(rec, sample, "PID", pid);
        setField(rec, sample, "PGT", pgt);
    }
}

// Builds AᵀA and Aᵀcounts, then solves by elimination. A non-singular matrix means that at most
// one combination of paths fits, so a result of 1 is also unique.
int solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& counts, std::vector<int>& x)
{
    const size_t P = paths.size();
    const size_t T = counts.size();
    std::vector<double> m(P * P, 0.0), b(P, 0.0);
    for (size_t p = 0; p < P; ++p) {
        for (size_t q = 0; q < P; ++q) {
            double s = 0;
            for (size_t t = 0; t < T; ++t)
                s += static_cast<double>(paths[p][t]) * paths[q][t];
            m[p * P + q] = s;
        }
        double s = 0;
        for (size_t t = 0; t < T; ++t)
            s += static_cast<double>(paths[p][t]) * counts[t];
        b[p] = s;
    }
    // LU with partial pivoting; the row exchanges are applied to b as they
    // happen, which is the permutation of the right-hand side.
    for (size_t k = 0; k < P; ++k) {
        size_t piv = k;
        for (size_t r = k + 1; r < P; ++r)
            if (std::fabs(m[r * P + k]) > std::fabs(m[piv * P + k]))
                piv = r;
        // No usable pivot means the paths are linearly dependent; an all-zero path has the same
        // effect.
        if (std::fabs(m[piv * P + k]) < 1e-9)
            return 0;
        if (piv != k) {
            // Whole rows are swapped, including the multipliers stored left of the diagonal, so
            // they stay matched with the entries of b.
            for (size_t c = 0; c < P; ++c)
                std::swap(m[k * P + c], m[piv * P + c]);
            std::swap(b[k], b[piv]);
        }
        for (size_t r = k + 1; r < P; ++r) {
            double f = m[r * P + k] / m[k * P + k];
            m[r * P + k] = f;
            for (size_t c = k + 1; c < P; ++c)
                m[r * P + c] -= f * m[k * P + c];
        }
    }
    std::vector<double> y(b);
    for (size_t r = 0; r < P; ++r)
        for (size_t c = 0; c < r; ++c)
            y[r] -= m[r * P + c] * y[c];
    for (size_t r = P; r-- > 0;) {
        for (size_t c = r + 1; c < P; ++c)
            y[r] -= m[r * P + c] * y[c];
        y[r] /= m[r * P + r];
    }
    x.assign(P, 0);
    for (size_t p = 0; p < P; ++p) {
        // Written as a negation so that NaN is caught along with huge values before the cast to
        // int.
        if (!(std::fabs(y[p]) < 1e9))
            return 2;
        x[p] = static_cast<int>(std::floor(y[p] + 0.5));
    }
    assert(x.size() == paths.size());
    for (int v : x)
        if (v < 0)
            return 2;
    // Least squares returns a nearest fit even when none is exact, so the rounded answer is
    // checked in integers. Path 1010 alone against counts 1111 gives x = 1, but entry 1 sums to 0,
    // not 1, so the result is 2.
    for (size_t t = 0; t < T; ++t) {
        long s = 0;
        for (size_t p = 0; p < P; ++p)
            s += static_cast<long>(paths[p][t]) * x[p];
        if (s != counts[t])
            return 2;
    }
    return 1;
}
