// The tumor/normal phaser and the choice of supported haplotypes.

#include "algo/onco/somalux/tnphaser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

BuggyTNPhaser::BuggyTNPhaser(const std::vector<Allele>& haps, std::vector<VCFRecord>& recs,
                             const std::vector<int32_t>& chosen)
    : TNPhaser(haps, recs), selected(&chosen)
{}

void BuggyTNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps, bool germline)
{
    int live = 0, first = -1;
    for (size_t j = 0; j < alts.size(); ++j)
        if (alts[j].length != 0) {
            ++live;
            if (first < 0)
                first = static_cast<int>(j);
        }
    // A germline site needs exactly one live ALT. Other sites may have none or several, but only
    // the first live one is used below.
    if (alts.empty() || (germline && live != 1))
        return;
    const std::vector<int32_t>& sel = *selected;
    const size_t nHap = sel.size();
    // The anchor is the first selected haplotype after index 0; if there is none it stays nHap,
    // which is no haplotype's index.
    size_t anchor = nHap;
    for (size_t h = 1; h < nHap && anchor == nHap; ++h)
        if (sel[h])
            anchor = h;
    // A site without a live ALT marks nothing: all its bits stay 0.
    static const std::vector<int> none;
    const std::vector<int>& carriers = first >= 0 ? alleleHaps[static_cast<size_t>(first) + 1] : none;
    const bool flag = std::find(carriers.begin(), carriers.end(), static_cast<int>(anchor)) != carriers.end();
    // Starting from the anchor's state and flipping the carriers gives a site and its complement
    // the same mask. With four selected haplotypes and anchor 1, carriers {1, 3} and carriers {0,
    // 2} both give 1,0,1,0; only the sign of the record number tells them apart.
    work_.assign(nHap, flag);
    for (int h : carriers)
        if (h >= 0 && static_cast<size_t>(h) < nHap)
            work_[static_cast<size_t>(h)] = !flag;
    // Clearing unselected haplotypes keeps them from separating sites that agree on all the
    // selected ones.
    for (size_t h = 0; h < nHap; ++h)
        if (!sel[h])
            work_[h] = false;
    siteMasks.push_back(work_);
    // The record must already be appended, as its number is the current size. Counting from 1
    // matters because 0 could not carry a sign.
    const int n = static_cast<int>(records->size());
    siteRecords.push_back(flag ? n : -n);
    siteGermline.push_back(germline);
}

void BuggyTNPhaser::phase(const char* sample)
{
    typedef std::vector<bool> Mask;
    const Mask zero(selected->size(), false);
    std::map<Mask, std::vector<int>> germlineSites, otherSites;
    for (size_t s = 0; s < siteMasks.size(); ++s) {
        // A site that splits no selected haplotypes says nothing about phase.
        if (siteMasks[s] == zero)
            continue;
        (siteGermline[s] ? germlineSites : otherSites)[siteMasks[s]].push_back(siteRecords[s]);
    }
    std::map<Mask, std::vector<int>> groups = germlineSites;
    struct Candidate {
        const Mask* a;
        const Mask* c;
        int count;
    };
    std::vector<Candidate> candidates;
    for (const auto& c : otherSites)
        for (const auto& a : germlineSites) {
            // Masks nest when one's haplotypes all lie in the other; count is how many haplotypes
            // differ. 0110 and 0100 nest with count 1, while 0110 and 0011 do not nest.
            bool cInA = true, aInC = true;
            int count = 0;
            for (size_t b = 0; b < zero.size(); ++b) {
                const bool x = c.first[b], y = a.first[b];
                cInA = cInA && (!x || y);
                aInC = aInC && (!y || x);
                count += x != y;
            }
            if (cInA || aInC)
                candidates.push_back(Candidate{&a.first, &c.first, count});
        }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return x.count < y.count; });
    std::map<Mask, bool> joinedA, joinedC;
    // The closest pairs come first, so a germline group takes the nesting group that differs least
    // and no second one. Equal masks have count 0 and so always join.
    for (const Candidate& k : candidates) {
        if (joinedA[*k.a])
            continue;
        std::vector<int>& into = groups[*k.a];
        const std::vector<int>& from = otherSites[*k.c];
        into.insert(into.end(), from.begin(), from.end());
        joinedA[*k.a] = true;
        joinedC[*k.c] = true;
    }
    for (const auto& c : otherSites)
        if (!joinedC[c.first]) {
            // Equal masks have joined above, so this mask is not yet a key and starts a new group.
            std::vector<int>& into = groups[c.first];
            into.insert(into.end(), c.second.begin(), c.second.end());
        }
    for (const auto& g : groups) {
        const std::vector<int>& numbers = g.second;
        if (numbers.size() < 2)
            continue;
        // The first number names the set and fixes its orientation. A first record at 0-based
        // position 99 with REF A and ALT T gives PID "100_A_T"; numbers 5 and -7 give record 5
        // "0|1" and record 7 "1|0".
        const int first = numbers.front();
        const VCFRecord& f = (*records)[static_cast<size_t>(std::abs(first) - 1)];
        std::string text = std::to_string(f.pos + 1) + "_" + std::string(f.ref.bases, f.ref.length) + "_";
        if (!f.alts.empty())
            text.append(f.alts[0].bases, f.alts[0].length);
        for (int q : numbers) {
            VCFRecord& rec = (*records)[static_cast<size_t>(std::abs(q) - 1)];
            setField(rec, sample, "PID", text);
            setField(rec, sample, "PGT", (q < 0) != (first < 0) ? "1|0" : "0|1");
        }
        const VCFRecord& last = (*records)[static_cast<size_t>(std::abs(numbers.back()) - 1)];
        phasedSpan += static_cast<int>(last.pos) - static_cast<int>(f.pos);
    }
}

void selectSupportedHaplotypes(size_t nClips, size_t nHap, const std::vector<double>& likelihoods,
                               std::vector<int32_t>& selected, int minSupport)
{
    if (nHap == 0)
        return;
    std::vector<std::vector<int>> clipHaps(nClips), hapClips(nHap);
    std::vector<int> support(nHap, 0), unique(nHap, 0);
    for (size_t r = 0; r < nClips; ++r) {
        const double* row = likelihoods.data() + r * nHap;
        if (std::isnan(row[0]))
            continue;
        size_t best = 0;
        for (size_t h = 1; h < nHap; ++h)
            if (row[h] > row[best] || std::isnan(row[best]))
                best = h;
        const double max = row[best];
        // A NaN cell fails this comparison and so gives no support.
        for (size_t h = 0; h < nHap; ++h)
            if (row[h] > max - 1e-6) {
                clipHaps[r].push_back(static_cast<int>(h));
                hapClips[h].push_back(static_cast<int>(r));
                ++support[h];
            }
        if (clipHaps[r].size() == 1)
            ++unique[best];
    }
    std::vector<bool> covered(nClips, false);
    // Selecting a haplotype uses up its clips, so the rest count only clips not yet covered. If
    // haplotype 1 has clips 0, 1, 2 and haplotype 2 has clips 1, 2, 3, selecting 1 lowers the
    // support of 2 from 3 to 1.
    auto select = [&](size_t h) {
        selected[h] = 1;
        for (int r : hapClips[h]) {
            if (covered[static_cast<size_t>(r)])
                continue;
            covered[static_cast<size_t>(r)] = true;
            for (int other : clipHaps[static_cast<size_t>(r)])
                if (!selected[static_cast<size_t>(other)])
                    --support[static_cast<size_t>(other)];
        }
    };
    // select leaves the unique counts alone, so this pass picks the same haplotypes in any order.
    for (size_t h = 0; h < nHap; ++h)
        if (unique[h] >= minSupport)
            select(h);
    for (;;) {
        size_t best = nHap;
        // Only a larger support replaces best, so ties go to the lowest index.
        for (size_t h = 0; h < nHap; ++h)
            if (!selected[h] && (best == nHap || support[h] > support[best]))
                best = h;
        if (best == nHap || support[best] < minSupport)
            break;
        select(best);
    }
}
