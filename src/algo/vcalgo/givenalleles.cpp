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
