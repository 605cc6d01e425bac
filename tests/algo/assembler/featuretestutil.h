#ifndef TESTS_ALGO_ASSEMBLER_FEATURETESTUTIL_H
#define TESTS_ALGO_ASSEMBLER_FEATURETESTUTIL_H

// Reads for the feature-graph tests: made from a name, a position, CIGAR
// text and bases, owning everything they point at, with their whole-read
// clip (soft clips included); and features made from allele lists.

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "algo/assembler/readfeatures.h"

struct ClipRead : Read {
    std::string nameText, baseText;
    std::vector<uint8_t> qualValues;
    std::vector<uint32_t> cigarWords;
    uint32 leadSoft = 0, trailSoft = 0;

    ClipRead(const std::string& readName, Locus at, const std::string& cigarText, const std::string& readBases,
             uint8_t qual = 30)
        : nameText(readName), baseText(readBases), qualValues(readBases.size(), qual)
    {
        for (size_t i = 0; i < cigarText.size();) {
            uint32_t len = 0;
            while (isdigit(static_cast<unsigned char>(cigarText[i])))
                len = len * 10 + static_cast<uint32_t>(cigarText[i++] - '0');
            const int op = static_cast<int>(strchr("MIDNSHP=XB", cigarText[i++]) - "MIDNSHP=XB");
            if (op == CIGAR_SOFT)
                (cigarWords.empty() ? leadSoft : trailSoft) = len;
            cigarWords.push_back(makeCigarWord(op, len));
        }
        uint32 refLen = 0;
        for (uint32_t w : cigarWords)
            if (consumesRef(cigarOpOf(w)))
                refLen += cigarLenOf(w);
        name = nameText.c_str();
        basesPtr = baseText.data();
        qualsPtr = qualValues.data();
        length = static_cast<int32>(baseText.size());
        cigar = cigarWords.data();
        nCigar = static_cast<int32>(cigarWords.size());
        pos = at;
        end = at + refLen;
        mapq = 60;
    }

    ReadClip clip() const
    {
        ReadClip c{};
        c.read = const_cast<ClipRead*>(this);
        c.readStart = 0;
        c.readEnd = length;
        c.refStart = pos - leadSoft;
        c.refEnd = end + trailSoft;
        c.alignStart = pos;
        c.alignEnd = end;
        return c;
    }
};

// A feature at pos with the alleles added in order (depth = their number).
inline Feature makeFeature(uint32 pos, char ref, std::initializer_list<FeatureAllele> alleles)
{
    Feature f;
    f.pos = pos;
    f.refBase = ref;
    for (const FeatureAllele& a : alleles)
        f.addAllele(a.seq, a.count);
    return f;
}

#endif
