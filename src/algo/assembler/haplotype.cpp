/*
 * Turns a haplotype's CIGAR into variant events and gives haplotypes their text form and listing
 * order. getEvents moves one cursor along the reference bases and one along the haplotype;
 * printEvents calls it and cuts each allele out of the haplotype by the event's offset and length.
 * Events hold a pointer to their haplotype, so they must not outlive it.
 */
#include "algo/assembler/haplotype.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/pairhmm/sw/swaligner.h"
#include "base/basecodes.h"
#include "readdata/bam/bamrecord.h"

std::string readLocusString(const GenomeLoc& loc)
{
    if (!loc.contig || !*loc.contig)
        return "unmapped";
    std::string s = loc.contig;
    s += ':';
    s += std::to_string(loc.start);
    s += '-';
    s += std::to_string(loc.stop);
    return s;
}

// The copy has its own bases even when the source only borrowed them, and the destructor releases
// them with delete[]. The contig name inside loc is still shared with the source.
Haplotype::Haplotype(const Haplotype& other)
    : bases(newStringCopy(other.bases, other.len)), len(other.len), loc(other.loc), isRef(other.isRef),
      score(other.score), cigar(other.cigar), ownsBases(true)
{}

Haplotype::~Haplotype()
{
    if (ownsBases)
        delete[] bases;
}

namespace {

bool allPlain(const char* s, int64 n)
{
    for (int64 i = 0; i < n; ++i)
        if (!isPlainBase(s[i]))
            return false;
    return true;
}

[[noreturn]] void walksPast(const char* which)
{
    throw std::runtime_error(std::string("getEvents: cigar walks past the ") + which);
}

}  // namespace

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events) const
{
    const int64 R = ref.loc.start;
    const int64 refLen = static_cast<int64>(ref.len);
    const int64 hapLen = static_cast<int64>(len);
    // Cursors are offsets into the base arrays: with the reference starting at 1000 and this
    // haplotype at 1005, refPos begins at 5. They are 64-bit so that adding an element's length
    // cannot overflow before the range checks.
    int64 refPos = loc.start - R;
    int64 hapPos = 0;
    if (refPos < 0)
        walksPast("reference haplotype");
    auto add = [&](int type, int64 start, int64 stop, int64 offset, int64 length) {
        Event e;
        e.type = type;
        e.loc.contigIndex = ref.loc.contigIndex;
        e.loc.contig = ref.loc.contig;
        e.loc.start = static_cast<int32>(R + start);
        e.loc.stop = static_cast<int32>(R + stop);
        e.haplotype = this;
        e.offset = static_cast<int32>(offset);
        e.length = static_cast<int32>(length);
        events.push_back(e);
    };
    const size_t nC = cigar.size();
    for (size_t iC = 0; iC < nC; ++iC) {
        const int op = cigarOpOf(cigar[iC]);
        const int64 n = cigarLenOf(cigar[iC]);
        // These checks come before the switch because its cases read n bases without testing the
        // range again.
        if (consumesRef(op) && refPos + n > refLen)
            walksPast("reference haplotype");
        if (consumesRead(op) && hapPos + n > hapLen)
            walksPast("haplotype");
        switch (op) {
        case CIGAR_MATCH:
        case CIGAR_EQUAL:
        case CIGAR_DIFF:
            for (int64 i = 0; i < n; ++i) {
                const char r = ref.bases[refPos + i];
                const char h = bases[hapPos + i];
                if (baseCode(r) != baseCode(h) && isPlainBase(r) && isPlainBase(h))
                    add(Event::MISMATCH, refPos + i, refPos + i + 1, hapPos + i, 1);
            }
            refPos += n;
            hapPos += n;
            break;
        case CIGAR_INS:
            // An insertion at either end of the CIGAR makes no event. The base before it is the
            // anchor: with refPos and hapPos at 5 and n = 2, the span is R+4 to R+5, and the
            // allele starts at offset 4 with 3 bases.
            if (iC != 0 && iC != nC - 1 && refPos > 0 &&
                (n == 0 || (isPlainBase(ref.bases[refPos - 1]) && allPlain(bases + hapPos, n))))
                add(Event::INSERTION, refPos - 1, refPos, hapPos - 1, n + 1);
            hapPos += n;
            break;
        case CIGAR_DEL:
            // The span covers the anchor and the deleted bases, the allele the anchor alone: with
            // refPos and hapPos at 5 and n = 3, the span is R+4 to R+8 and the allele is 1 base at
            // offset 4.
            if (refPos >= 1 && (n == 0 || (isPlainBase(ref.bases[refPos - 1]) && allPlain(ref.bases + refPos, n))))
                add(Event::DELETION, refPos - 1, refPos + n, hapPos - 1, 1);
            refPos += n;
            break;
        case CIGAR_SOFT: {
            // Called directly, this check also holds in builds with NDEBUG, where the assert below
            // disappears.
            if (!(iC == 0 || iC == nC - 1))
                __assert_fail("iC == 0 || iC == cigar.numCigarElements() - 1", __FILE__, __LINE__, __func__);
            // A leading clip is anchored on the aligned base after it, a trailing clip on the one
            // before. A trailing clip of 3 at refPos 10, hapPos 8 gives the span R+9 to R+10 and 4
            // bases from offset 7.
            const int64 delta = iC == 0 ? 0 : 1;
            assert(refPos - delta >= 0);
            if (refPos - delta >= refLen)
                walksPast("reference haplotype");
            if (isPlainBase(ref.bases[refPos - delta]) && allPlain(bases + hapPos, n))
                add(Event::SOFTCLIP, refPos - delta, refPos - delta + 1, hapPos - delta, n + 1);
            hapPos += n;
            break;
        }
        default:
            if (consumesRead(op))
                hapPos += n;
            if (consumesRef(op))
                refPos += n;
            break;
        }
    }
}

namespace {

void appendLocus(std::string& s, const GenomeLoc& loc)
{
    s += readLocusString(loc);
}

}  // namespace

std::string Haplotype::toString(bool withScore) const
{
    std::string s = "bases=";
    // Appended by length, since borrowed bases need not end in NUL.
    s.append(bases, len);
    s += ",len=";
    s += std::to_string(static_cast<int>(len));
    s += ",GenomeLoc=";
    appendLocus(s, loc);
    s += ",isRef=";
    s += isRef ? 't' : 'f';
    s += ",score=";
    s += std::to_string(withScore ? static_cast<int>(std::lround(1000 * score)) : 0);
    s += "*.001,cigar=";
    s += cigarToString(cigar);
    return s;
}

// The line is built in full and written with one call. Each event ends with a comma, the last one
// too, as in "chr1:104-105/AGG,}".
void Haplotype::printEvents(FILE* out, const Haplotype* hap, const Haplotype* ref, bool withScore)
{
    std::vector<Event> events;
    hap->getEvents(*ref, events);
    std::string s = hap->toString(withScore);
    s += ",events=EventMap{";
    for (const Event& e : events) {
        appendLocus(s, e.loc);
        s += '/';
        s.append(hap->bases + e.offset, e.length);
        s += ',';
    }
    s += '}';
    fwrite(s.data(), 1, s.size(), out);
}

namespace {

// score x 1e6 as a 32-bit integer, saturated at the ends of the range (a
// plain conversion of an out-of-range value is undefined).
int32 scoreMillionths(double score)
{
    const double v = std::trunc(score * 1e6);
    // NaN gets the lowest value, so the comparison below stays a consistent order.
    if (std::isnan(v))
        return std::numeric_limits<int32>::min();
    if (v >= static_cast<double>(std::numeric_limits<int32>::max()))
        return std::numeric_limits<int32>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32>::min()))
        return std::numeric_limits<int32>::min();
    return static_cast<int32>(v);
}

}  // namespace

// A strict ordering: an object never precedes itself, and two reference haplotypes tie whatever
// their bases. Scores are compared as whole millionths, so 0.0000012 and 0.0000018 both become 1
// and the length decides.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b)
{
    if (a == b)
        return false;
    if (a->isRef || b->isRef)
        return a->isRef && !b->isRef;
    const int32 sa = scoreMillionths(a->score);
    const int32 sb = scoreMillionths(b->score);
    if (sa != sb)
        return sa > sb;
    if (a->len != b->len)
        return a->len < b->len;
    // The lengths are equal here, so a->len bounds both arrays.
    return strncmp(a->bases, b->bases, a->len) < 0;
}
