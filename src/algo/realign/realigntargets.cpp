/*
 * Sorts VCF alleles into kinds by comparing their text with REF, counts the aligned blocks of a
 * CIGAR, and builds and merges the events that become realignment targets. An event begins with an
 * indel span, a point position, both or neither, according to its type bits. Merging later events
 * stretches that span, and two close points can create one.
 */
#include "algo/realign/realigntargets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int classifyAllele(const char* ref, int refLength, const char* alt, int altLength)
{
    (void)ref;
    if (altLength > 2 && alt[0] == '<' && alt[altLength - 1] == '>')
        return ALLELE_SYMBOLIC;
    if (altLength == 1 && static_cast<unsigned char>(alt[0]) < 32)
        return ALLELE_SYMBOLIC;
    if (altLength > 0 &&
        (alt[0] == '.' || alt[altLength - 1] == '.' || memchr(alt, '[', altLength) || memchr(alt, ']', altLength)))
        return ALLELE_SYMBOLIC;
    // The symbolic tests come first because length says something only about plain bases: REF "A"
    // with "AT" is an indel, "AC" with "GT" an MNP.
    if (altLength != refLength)
        return ALLELE_INDEL;
    return refLength == 1 ? ALLELE_SNP : ALLELE_MNP;
}

int classifyAlleles(const char* ref, int refLength, const std::vector<const char*>& alts)
{
    int kind = 0;
    for (const char* alt : alts) {
        int k = classifyAllele(ref, refLength, alt, static_cast<int>(strlen(alt)));
        if (kind == 0)
            kind = k;
        else if (k != kind)
            return ALLELE_MIXED;
    }
    return kind;
}

int countAlignedBlocks(const CigarWord* cigar, int nCigar)
{
    int n = 0;
    for (int i = 0; i < nCigar; ++i) {
        int op = cigarOpOf(cigar[i]);
        n += op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF;
    }
    return n;
}

TargetEvent::TargetEvent(const char* contig, uint32 start, uint32 stop, int32 farestPos, int32 type, bool known)
    : contig(contig), start(start), stop(stop), farestPos(farestPos), eventStart(-1), eventStop(-1), type(type),
      known(known)
{
    if (type & INDEL) {
        eventStart = static_cast<int32>(start);
        eventStop = static_cast<int32>(stop);
    }
    if (type & POINT)
        pointPositions.push_back(static_cast<int32>(start));
}

void TargetEvent::merge(const TargetEvent& n)
{
    if (n.known)
        known = true;
    if (n.type & INDEL) {
        if (eventStart == -1)
            eventStart = n.eventStart;
        eventStop = n.eventStop;
        farestPos = n.farestPos;
    }
    if ((n.type & POINT) && !n.pointPositions.empty()) {
        // Only the newest stored point is compared, so events must arrive in ascending order:
        // after 100, a point at 109 opens the span 100 to 109, while 110 is stored without
        // touching the span.
        int32 p = n.pointPositions.front();
        // Two point events close together read as an indel span: a target.
        if (!pointPositions.empty() && p <= pointPositions.back() + 9) {
            farestPos = n.farestPos;
            eventStop = std::max(eventStop, p);
            eventStart = eventStart == -1 ? pointPositions.back() : std::min(eventStart, pointPositions.back());
        }
        pointPositions.push_back(p);
    }
}
