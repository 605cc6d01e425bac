#include "algo/vcalgo/givenalleles.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/redact.h"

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

bool givenRefMatches(const Allele& ref, uint32_t pos, const char* window, uint32_t windowStart, uint32_t windowEnd)
{
    if (ref.isSymbolic())
        return true;
    auto acgt = [](char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; };
    for (int i = 0; i < ref.length; ++i) {
        const uint32_t p = pos + static_cast<uint32_t>(i);
        if (p < windowStart || p >= windowEnd)
            continue;
        const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(ref.bases[i])));
        const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(window[p - windowStart])));
        if (acgt(a) && acgt(b) && a != b)
            return false;
    }
    return true;
}

void throwGivenRefMismatch(const std::string& algo, const std::string& path, const char* contig, uint32_t pos,
                           const Allele& ref)
{
    THROW_ERROR(std::runtime_error,
                "%s: the record at %s:%u of the given-alleles file %s has REF %.*s, which the reference does not "
                "hold there\n",
                algo.c_str(), contig, pos + 1, redactSecrets(path).c_str(), ref.length, ref.bases);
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
