#include "algo/vcalgo/givenalleles.h"

#include <cstring>

bool usableGivenAlt(const Allele& a)
{
    if (a.length == 0 || a.isSymbolic())
        return false;
    if (a.length == 1 && a.bases[0] == '*')
        return false;
    // memchr, not strchr: strchr finds a zero byte (the code of a symbolic
    // name outside the table, "<DEL>") as the text's terminator.
    for (int i = 0; i < a.length; ++i)
        if (!std::memchr("ACGTN", a.bases[i], 5))
            return false;
    return true;
}

void dropRepeatedGivenAlts(const Allele& ref, std::vector<Allele>& alts)
{
    auto same = [](const Allele& a, const Allele& b) {
        return a.length == b.length && std::memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
    };
    size_t kept = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
        bool repeated = same(alts[i], ref);
        for (size_t j = 0; j < kept && !repeated; ++j)
            repeated = same(alts[i], alts[j]);
        if (!repeated)
            alts[kept++] = alts[i];
    }
    alts.resize(kept);
}

void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos)
{
    for (;;) {
        bool ok = ref.length > 1;
        for (const Allele& a : alts)
            ok = ok && a.length > 1 && a.bases[a.length - 1] == ref.bases[ref.length - 1];
        if (!ok)
            break;
        --ref.length;
        for (Allele& a : alts)
            --a.length;
    }
    for (;;) {
        bool ok = ref.length > 1;
        for (const Allele& a : alts)
            ok = ok && a.length > 1 && a.bases[0] == ref.bases[0];
        if (!ok)
            break;
        ++ref.bases;
        --ref.length;
        for (Allele& a : alts) {
            ++a.bases;
            --a.length;
        }
        ++pos;
    }
}
