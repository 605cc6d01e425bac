/*
 * Checks the CIGAR helpers: parsing and printing, trimming to a window, composing a read's CIGAR
 * with its haplotype's, and moving indels to the left. Tables of worked cases fix the edge
 * behaviour, and random cases are compared with independent answers from pysam, a base-by-base
 * mapping, the Python CIGAR checker and bcftools. The random tests first collect all their cases
 * as text, then run the outside tool once and match its output to the cases. Generators are seeded
 * with constants, so a failing case comes back on the next run.
 */
#include "algo/assembler/cigarutils.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "algo/assembler/assemblertestutil.h"
#include "base/basecodes.h"
#include "readdata/bam/bamrecord.h"

namespace {

// The parser answers bad text with an empty CIGAR, so the check here catches a mistyped table
// entry before it can pass for a real case.
Cigar C(const std::string& text)
{
    Cigar c = parseCigarString(text);
    EXPECT_FALSE(c.empty()) << text;
    return c;
}

std::string S(const Cigar& c)
{
    return cigarToString(c);
}

TEST(CigarText, ParseTable)
{
    struct Case {
        const char* text;
        const char* cigar;  // printed back; "" for the empty CIGAR
        size_t elements;
    };
    // Bad text voids the whole result, not just its tail: "10M5" gives an empty CIGAR, not 10M.
    // Neighbours of one operation are merged, so "3M2M" reads as a single 5M.
    const Case cases[] = {
        {"10M5I20M", "10M5I20M", 3},
        {"3M2M", "5M", 1},
        {"", "", 0},
        {"M", "", 0},
        {"10", "", 0},
        {"10Q", "", 0},
        {"0M", "", 0},
        {"-5M", "", 0},
        {"10M5", "", 0},
        {"268435456M", "", 0},  // 2^28 spills into the operation bits
        {"99999999999999999999M", "", 0},
        {"268435455M", "268435455M", 1},
        {"+10M", "10M", 1},
        {" 10M", "10M", 1},
        {"5S10M3D2N1=1X4H", "5S10M3D2N1=1X4H", 7},
        {"10m", "", 0},
    };
    for (const Case& c : cases) {
        Cigar got = parseCigarString(c.text);
        EXPECT_EQ(c.cigar, S(got)) << '"' << c.text << '"';
        EXPECT_EQ(c.elements, got.size()) << '"' << c.text << '"';
    }
}

TEST(CigarText, PrintsAllTenLetters)
{
    Cigar c;
    // Length op + 1 gives each operation its own number, so a swapped letter shows up in the text.
    for (uint32 op = 0; op < 10; ++op)
        c.push_back(makeCigarWord(op, op + 1));
    EXPECT_EQ("1M2I3D4N5S6H7P8=9X10B", S(c));
    EXPECT_EQ("", S(Cigar()));
}

TEST(CigarText, SpansAndMergingAdd)
{
    Cigar c;
    cigarAdd(c, 3, CIGAR_SOFT);
    cigarAdd(c, 4, CIGAR_MATCH);
    // Same operation as the last element, so 4M and 2M become one 6M; the = and X added below stay
    // apart from each other.
    cigarAdd(c, 2, CIGAR_MATCH);
    cigarAdd(c, 2, CIGAR_INS);
    cigarAdd(c, 5, CIGAR_DEL);
    cigarAdd(c, 7, CIGAR_SKIP);
    cigarAdd(c, 1, CIGAR_EQUAL);
    cigarAdd(c, 1, CIGAR_DIFF);
    cigarAdd(c, 9, CIGAR_HARD);
    EXPECT_EQ("3S6M2I5D7N1=1X9H", S(c));
    // M, D, N, = and X use up reference bases, which gives 20 here.
    EXPECT_EQ(6 + 5 + 7 + 1 + 1, getReferenceLength(c));
    // M, I, S, = and X use up read bases, which gives 13; the 9H counts in neither length.
    EXPECT_EQ(3 + 6 + 2 + 1 + 1, getReadLength(c));
}

// Random CIGARs without neighbours of one operation read as pysam reads them.
TEST(CigarText, RoundTripsAgainstPysam)
{
    std::mt19937 rng(7);
    std::string texts;
    std::vector<Cigar> made;
    for (int i = 0; i < 300; ++i) {
        Cigar c;
        int n = 1 + rng() % 12;
        for (int k = 0; k < n; ++k) {
            uint32 op = rng() % 10;
            // Parsing merges neighbours of one operation, which would change the tuples, so a
            // repeated operation moves on to the next code, with 9 wrapping to 0.
            if (!c.empty() && cigarOpOf(c.back()) == static_cast<int>(op))
                op = (op + 1) % 10;
            uint32 len = rng() % 4 == 0 ? 1 + rng() % 100000 : 1 + rng() % 200;
            c.push_back(makeCigarWord(op, len));
        }
        made.push_back(c);
        texts += S(c) + "\n";
    }
    ScratchDir dir;
    writeWhole(dir.path("cigars.txt"), texts);
    // For each CIGAR the script prints the text as pysam holds it, a tab, and pysam's
    // operation:length pairs.
    writeWhole(dir.path("peer.py"),
               "import sys, pysam\n"
               "for line in open(sys.argv[1]):\n"
               "    a = pysam.AlignedSegment()\n"
               "    a.cigarstring = line.strip()\n"
               "    print(a.cigarstring + '\\t' + ' '.join('%d:%d' % t for t in a.cigartuples))\n");
    int status = -1;
    std::istringstream out(
        runCommand("/usr/bin/python3 " + dir.path("peer.py") + " " + dir.path("cigars.txt"), &status));
    ASSERT_EQ(0, status);
    size_t i = 0;
    for (std::string line; std::getline(out, line); ++i) {
        ASSERT_LT(i, made.size());
        std::string tuples;
        // Our parser reads the text that pysam printed, and its numeric operation codes must equal
        // pysam's.
        for (uint32 e : parseCigarString(line.substr(0, line.find('\t'))))
            tuples += (tuples.empty() ? "" : " ") + std::to_string(cigarOpOf(e)) + ":" + std::to_string(cigarLenOf(e));
        EXPECT_EQ(S(made[i]), line.substr(0, line.find('\t')));
        EXPECT_EQ(line.substr(line.find('\t') + 1), tuples) << line;
    }
    // Catches output that ends early, which the loop alone would accept.
    EXPECT_EQ(made.size(), i);
}

TEST(TrimCigar, Table)
{
    struct Case {
        const char* cigar;
        int start, end;
        const char* trimmed;
    };
    // The window counts bases of the sequence that the CIGAR describes, from 0 and with both ends
    // included. In 10M5I10M the insertion holds bases 10 to 14 and the second M starts at 15, so
    // 12 to 20 keeps 3I and 6M. A deletion holds no base and stays when it touches the window: 0
    // to 9 of 10M3D10M keeps the 3D. A window past the end leaves an empty CIGAR.
    const Case cases[] = {
        {"10M5I10M", 12, 20, "3I6M"}, {"10M3D10M", 0, 9, "10M3D"},
        {"5S10M", 5, 14, "10M"},      {"10M3D10M", 10, 19, "3D10M"},  // a deletion at the window's start stays
        {"10M3D10M", 11, 19, "9M"},   {"10M", 0, 9, "10M"},
        {"10M", 3, 3, "1M"},          {"10M", 12, 20, ""},
        {"4M2=3X", 1, 7, "3M2=2X"},   {"10M4N10M", 12, 15, "4M"},  // the N lies before the window's reach
    };
    for (const Case& c : cases) {
        Cigar cigar = C(c.cigar);
        // The scan towards base 12 meets the N right after base 9, so this row expects a throw in
        // place of a trimmed CIGAR.
        if (std::string(c.cigar) == "10M4N10M") {
            EXPECT_THROW(trimCigar(cigar, c.start, c.end), std::runtime_error);
            continue;
        }
        trimCigar(cigar, c.start, c.end);
        EXPECT_EQ(c.trimmed, S(cigar)) << c.cigar << " " << c.start << "-" << c.end;
    }
}

TEST(TrimCigar, UnsupportedOperatorsThrowAndLeaveTheCigar)
{
    for (const char* text : {"5M3N5M", "5M3H", "5M2P5M", "5M2B5M"}) {
        Cigar cigar = C(text);
        try {
            trimCigar(cigar, 0, 20);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Unsupported cigar operator in trimCigar", e.what());
        }
        // The CIGAR is trimmed in place, so a throw halfway must not leave it partly changed.
        EXPECT_EQ(text, S(cigar));
    }
    Cigar past = C("5M3H");
    trimCigar(past, 0, 3);  // the scan ends before it reaches the H
    EXPECT_EQ("4M", S(past));
}

TEST(ComposeCigars, Table)
{
    struct Case {
        const char* read;
        const char* hap;
        int hapOffset;
        const char* out;
        int refOffset;
    };
    // The read starts at base hapOffset of the haplotype, and the returned offset is where it
    // starts on the reference. For 10M on 5M2I8M at 3, haplotype bases 3 and 4 give 2M, bases 5
    // and 6 give 2I and the other six give 6M. At offset 6 the read starts on the last inserted
    // base, so it opens with 1I and its reference offset is 5. A read deletion that covers a
    // haplotype insertion cancels it, as in 3M2D5M on 3M2I10M. A leading deletion only moves the
    // offset.
    const Case cases[] = {
        {"10M", "5M2I8M", 3, "2M2I6M", 3},  {"10M", "5M2I8M", 6, "1I9M", 5},
        {"10M", "5M3D10M", 0, "5M3D5M", 0}, {"3M2D5M", "3M2I10M", 0, "8M", 0},
        {"2D8M", "10M", 0, "8M", 2},        {"10M", "5M", 7, "10M", 7},
        {"2S8M", "3S10M", 0, "2S3I5M", 0},  {"4M2I4M", "20M", 5, "4M2I4M", 5},
        {"10M", "6M", 2, "10M", 2},  // the read runs past the haplotype's CIGAR
        {"3M", "2M4N6M", 0, "3M", 0},
    };
    for (const Case& c : cases) {
        Cigar out;
        int32 ref = composeCigars(C(c.read), C(c.hap), out, c.hapOffset);
        EXPECT_EQ(c.out, S(out)) << c.read << " on " << c.hap << " at " << c.hapOffset;
        EXPECT_EQ(c.refOffset, ref) << c.read << " on " << c.hap << " at " << c.hapOffset;
    }
    // With an empty read CIGAR the haplotype offset comes back unchanged and the output is not
    // even cleared.
    Cigar untouched = C("1M");
    EXPECT_EQ(3, composeCigars(Cigar(), C("5M2I8M"), untouched, 3));
    EXPECT_EQ("1M", S(untouched));
}

// A sequence made from base[from, to) with random substitutions, insertions
// and deletions, and its CIGAR against base from `from`. Events keep two
// bases apart and away from both ends.
struct Mutated {
    std::string seq;
    Cigar cigar;
    // An M element does not show a substitution, so they are counted here and later allowed as
    // differing bases in the checker.
    int substitutions = 0;
};

Mutated mutate(std::mt19937& rng, const std::string& base, size_t from, size_t to, int events)
{
    Mutated m;
    size_t i = from;
    while (i < to) {
        // Two bases must precede an event. The 8 bases left before `to` hold the longest deletion,
        // 5, and the match copied after it. The chance per base is 2 * events in to - from, so
        // zero events gives a plain copy.
        const bool event = i > from + 1 && i + 8 < to && static_cast<int>(rng() % (to - from)) < events * 2 &&
                           (m.cigar.empty() || cigarOpOf(m.cigar.back()) == CIGAR_MATCH);
        if (!event) {
            m.seq += base[i++];
            cigarAdd(m.cigar, 1, CIGAR_MATCH);
            continue;
        }
        switch (rng() % 3) {
        case 0:
            // Adding 1 to 3 modulo 4 never comes back to the same base, provided baseCode numbers
            // the bases in the order of "ACGT".
            m.seq += "ACGT"[(baseCode(base[i]) + 1 + rng() % 3) % 4];
            ++m.substitutions;
            ++i;
            cigarAdd(m.cigar, 1, CIGAR_MATCH);
            break;
        case 1: {
            int n = 1 + rng() % 5;
            m.seq += randomBases(rng, n);
            cigarAdd(m.cigar, n, CIGAR_INS);
            break;
        }
        default: {
            int n = 1 + rng() % 5;
            i += n;
            cigarAdd(m.cigar, n, CIGAR_DEL);
            break;
        }
        }
        // The base after an event is copied as a match, so an insertion never touches a deletion
        // and the CIGAR does not end in an indel.
        m.seq += base[i++];
        cigarAdd(m.cigar, 1, CIGAR_MATCH);
    }
    return m;
}

// Reference base paired with each sequence base by M elements, -1 elsewhere.
std::vector<long> pairs(const Cigar& cigar, long refStart, size_t seqLen)
{
    std::vector<long> p(seqLen, -1);
    long ref = refStart;
    size_t pos = 0;
    for (uint32 e : cigar) {
        const int op = cigarOpOf(e);
        const long n = cigarLenOf(e);
        // Takes = and X as well as M. For example, 2M1I1M from reference base 5 gives 5, 6, -1, 7.
        // The bound on seqLen keeps a CIGAR that is too long from writing past p.
        if (consumesRef(op) && consumesRead(op))
            for (long k = 0; k < n && pos + k < seqLen; ++k)
                p[pos + k] = ref + k;
        if (consumesRef(op))
            ref += n;
        if (consumesRead(op))
            pos += n;
    }
    return p;
}

TEST(ComposeCigars, AgreesWithTheTwoStepMapping)
{
    std::mt19937 rng(11);
    std::string checks;
    for (int t = 0; t < 400; ++t) {
        const std::string ref = randomBases(rng, 400);
        Mutated hap = mutate(rng, ref, 0, ref.size(), 1 + rng() % 4);
        const size_t readLen = 60 + rng() % 90;
        // The modulo below needs a haplotype longer than the read.
        if (hap.seq.size() < readLen + 2)
            continue;
        const size_t hapOffset = rng() % (hap.seq.size() - readLen);
        // The read is cut from the mutated haplotype, not from the reference, so its CIGAR counts
        // haplotype bases from hapOffset. The same offset must therefore go to composeCigars and
        // to pairs.
        Mutated read = mutate(rng, hap.seq, hapOffset, hapOffset + readLen, rng() % 3);

        Cigar out;
        const int32 refOffset = composeCigars(read.cigar, hap.cigar, out, static_cast<int>(hapOffset));
        // Composing may turn an M into an I, but it must neither drop nor add read bases.
        ASSERT_EQ(getReadLength(read.cigar), getReadLength(out)) << S(read.cigar) << " on " << S(hap.cigar);

        const std::vector<long> readToHap = pairs(read.cigar, static_cast<long>(hapOffset), read.seq.size());
        const std::vector<long> hapToRef = pairs(hap.cigar, 0, hap.seq.size());
        const std::vector<long> composed = pairs(out, refOffset, read.seq.size());
        for (size_t i = 0; i < read.seq.size(); ++i) {
            // A read base is unpaired if the read inserted it, or if it lies on a base that the
            // haplotype inserted; the second case is the -1 already in hapToRef.
            const long twoStep = readToHap[i] < 0 ? -1 : hapToRef[readToHap[i]];
            ASSERT_EQ(twoStep, composed[i]) << "read base " << i << ": " << S(read.cigar) << " at " << hapOffset
                                            << " on " << S(hap.cigar) << " gives " << S(out) << " at " << refOffset;
        }
        // The allowance is an upper bound, since some of the haplotype's substitutions may lie
        // outside the read.
        checks += cigarCheckLine(ref, refOffset, S(out), read.seq, getReferenceLength(out),
                                 read.substitutions + hap.substitutions);
    }
    int status = -1;
    for (const std::string& v : runCigarChecker(checks, &status))
        EXPECT_EQ("ok", v);
    EXPECT_EQ(0, status);
}

TEST(LeftAlign, Examples)
{
    struct Case {
        const char* cigar;
        const char* ref;
        const char* read;
        const char* aligned;
    };
    // In the first row the inserted CA lies in the repeat CACA. Moving it left gives the same
    // read, until it stands right after TT: 2M2I6M. An indel stops at the one before it: in
    // 4M1D4M1I3M the deletion moves to the front, and the insertion then stops four matches behind
    // it.
    const Case cases[] = {
        {"6M2I2M", "TTCACAGG", "TTCACACAGG", "2M2I6M"},
        {"6M2D2M", "TTCACACAGG", "TTCACAGG", "2M2D6M"},
        {"2S6M2I2M", "TTCACAGG", "GGTTCACACAGG", "2S6M2I2M"},
        {"4M1D4M1I3M", "AAAAAAAAAAAA", "AAAAAAAAAAAA", "1D4M1I7M"},  // not past the previous indel
        {"5M1I1D4M", "CCCCCCCCCC", "CCCCCCCCCC", "1I5M1D4M"},        // the D right after the I stays
    };
    for (const Case& c : cases) {
        Cigar out;
        const std::string ref = c.ref, read = c.read;
        leftAlignCigarSequentially(C(c.cigar), ref.data(), ref.size(), read.data(), read.size(), 0, 0, out);
        EXPECT_EQ(c.aligned, S(out)) << c.cigar;
        // The output may be the input itself, so the result must not depend on a separate object.
        Cigar inPlace = C(c.cigar);
        leftAlignCigarSequentially(inPlace, ref.data(), ref.size(), read.data(), read.size(), 0, 0, inPlace);
        EXPECT_EQ(c.aligned, S(inPlace)) << c.cigar;
    }
    // An empty input clears the output, unlike composeCigars, which leaves it alone.
    Cigar empty = C("3M");
    leftAlignCigarSequentially(Cigar(), "A", 1, "A", 1, 0, 0, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(LeftAlign, CigarsReachingPastTheBasesThrow)
{
    const std::string ref = "TTCACAGG", read = "TTCACACAGG";
    Cigar out = C("1M");
    // 6M2I3M needs 9 reference and 11 read bases, one more of each than there are.
    EXPECT_THROW(leftAlignCigarSequentially(C("6M2I3M"), ref.data(), ref.size(), read.data(), read.size(), 0, 0, out),
                 std::runtime_error);
    // 6M2I2M fits exactly, with 8 reference and 10 read bases, so an offset of 1 on either
    // sequence runs past its end. A negative offset is refused too.
    EXPECT_THROW(leftAlignCigarSequentially(C("6M2I2M"), ref.data(), ref.size(), read.data(), read.size(), 1, 0, out),
                 std::runtime_error);
    EXPECT_THROW(leftAlignCigarSequentially(C("6M2I2M"), ref.data(), ref.size(), read.data(), read.size(), 0, 1, out),
                 std::runtime_error);
    EXPECT_THROW(leftAlignCigarSequentially(C("6M2I2M"), ref.data(), ref.size(), read.data(), read.size(), -1, 0, out),
                 std::runtime_error);
    // None of the throwing calls has touched the output.
    EXPECT_EQ("1M", S(out));
}

TEST(ShiftIndelLeft, LeavesOtherSegmentsAlone)
{
    for (const char* text : {"3M", "2S2I", "3M2I1M", "2I3M", "3M2N"}) {
        Cigar seg = C(text);
        shiftIndelLeft(seg, "AAAAAAAAAA", "AAAAAAAAAA");
        EXPECT_EQ(text, S(seg));
    }
    Cigar seg = C("4M2D");
    shiftIndelLeft(seg, "ACACAC", "ACAC");
    // All four matches move behind the deletion, and no 0M is left in front.
    EXPECT_EQ("2D4M", S(seg));  // the M before the indel is used up
}

// Single indels placed inside random repeats, on reads that start before the
// repeat, land where `bcftools norm` puts the same VCF record.
TEST(LeftAlign, AgreesWithBcftoolsNorm)
{
    std::mt19937 rng(5);
    ScratchDir dir;
    std::string fasta, vcf = "##fileformat=VCFv4.2\n", records, checks;
    std::vector<long> aligned;
    const int kCases = 150;
    for (int t = 0; t < kCases; ++t) {
        // The repeat is a unit of 1 to 4 bases, 3 to 8 times over, between flanks of 20 random
        // bases. The flank in front gives the indel an anchor, and the one behind leaves room for
        // a deletion of up to 6 that starts at the repeat's end.
        const std::string unit = randomBases(rng, 1 + rng() % 4);
        std::string ref = randomBases(rng, 20);
        for (int k = 3 + rng() % 6; k > 0; --k)
            ref += unit;
        const size_t repeatEnd = ref.size();
        ref += randomBases(rng, 20);
        const long p = 20 + static_cast<long>(rng() % (repeatEnd - 20 + 1));
        const int n = 1 + rng() % 6;
        std::string read, cigar, refAllele, altAllele;
        if (rng() % 2) {
            read = ref.substr(0, p) + ref.substr(p + n);
            cigar = std::to_string(p) + "M" + std::to_string(n) + "D" + std::to_string(ref.size() - p - n) + "M";
            // A VCF indel includes the base before it. That base has index p - 1 in ref, so its
            // 1-based POS is p.
            refAllele = ref.substr(p - 1, n + 1);
            altAllele = ref.substr(p - 1, 1);
        } else {
            // Half of the insertions copy the n bases before p, so they can move left by n or
            // more; the random ones often cannot move.
            const std::string ins = rng() % 2 ? ref.substr(p - n, n) : randomBases(rng, n);
            read = ref.substr(0, p) + ins + ref.substr(p);
            cigar = std::to_string(p) + "M" + std::to_string(n) + "I" + std::to_string(ref.size() - p) + "M";
            refAllele = ref.substr(p - 1, 1);
            altAllele = refAllele + ins;
        }
        Cigar out;
        leftAlignCigarSequentially(C(cigar), ref.data(), ref.size(), read.data(), read.size(), 0, 0, out);
        ASSERT_GE(out.size(), 2u) << cigar;
        // The length of this first M is read as the position, so an indel moved to the very front
        // would leave nothing to compare.
        ASSERT_EQ(CIGAR_MATCH, cigarOpOf(out[0])) << cigar << " -> " << S(out);
        aligned.push_back(cigarLenOf(out[0]));  // the anchor's 1-based POS
        // The read was built without substitutions, so the checker allows no differing base:
        // moving the indel must still spell the same read.
        checks += cigarCheckLine(ref, 0, S(out), read, ref.size());

        const std::string name = "c" + std::to_string(t);
        fasta += ">" + name + "\n" + ref + "\n";
        vcf += "##contig=<ID=" + name + ",length=" + std::to_string(ref.size()) + ">\n";
        records += name + "\t" + std::to_string(p) + "\t.\t" + refAllele + "\t" + altAllele + "\t.\t.\t.\n";
    }
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + records;
    writeWhole(dir.path("ref.fa"), fasta);
    writeWhole(dir.path("in.vcf"), vcf);
    int status = -1;
    // bcftools needs the index that samtools writes first. With -c e it stops with an error when a
    // REF allele differs from the FASTA, so a badly built record shows up in the status.
    runCommand("samtools faidx " + dir.path("ref.fa") + " && bcftools norm -c e -f " + dir.path("ref.fa") + " -o " +
                   dir.path("norm.vcf") + " " + dir.path("in.vcf") + " 2>" + dir.path("norm.err"),
               &status);
    std::istringstream norm(readWhole(dir.path("norm.vcf")));
    ASSERT_EQ(0, status);
    int seen = 0;
    for (std::string line; std::getline(norm, line);) {
        if (line[0] == '#')
            continue;
        ++seen;
        std::istringstream f(line);
        std::string chrom;
        long pos = 0;
        f >> chrom >> pos;
        // The contig name holds the case number, so the match does not rely on the order of the
        // output.
        const int t = std::stoi(chrom.substr(1));
        EXPECT_EQ(pos, aligned[t]) << line;
    }
    // Every record must come back, or a dropped one would go unchecked.
    EXPECT_EQ(kCases, seen);
    for (const std::string& v : runCigarChecker(checks, &status))
        EXPECT_EQ("ok", v);
    EXPECT_EQ(0, status);
}

}  // namespace
