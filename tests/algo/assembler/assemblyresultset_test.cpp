/*
 * Adds haplotypes built on the stack to an AssemblyResultSet and checks what it reports and keeps.
 * add() answers whether a haplotype was new, judged by its length and bases. A new one is copied
 * into the set, and the first new one marked as reference becomes refHaplotype. One test then
 * changes its own objects to show that the stored copies do not depend on them.
 */
#include "algo/assembler/assemblyresultset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "algo/assembler/cigarutils.h"

namespace {

GenomeLoc at(int start, int stop)
{
    GenomeLoc l;
    l.contigIndex = 2;
    l.contig = "chr3";
    l.start = start;
    l.stop = stop;
    return l;
}

TEST(AssemblyResultSet, KeepsTheFirstOfEqualBasesInInsertionOrder)
{
    std::string refBases = "ACGTACGT", other = "ACGTTCGT", again = "ACGTACGT", ref2 = "TTTTTTTT";
    Haplotype ref(refBases.c_str(), refBases.size(), at(10, 18), true);
    ref.cigar = parseCigarString("8M");
    Haplotype alt(other.c_str(), other.size(), at(10, 18));
    alt.score = -2;
    alt.cigar = parseCigarString("8M");
    Haplotype same(again.c_str(), again.size(), at(50, 58));  // equal bases elsewhere
    same.score = 3;
    Haplotype secondRef(ref2.c_str(), ref2.size(), at(10, 18), true);
    Haplotype shorter(other.c_str(), 5, at(10, 15));

    AssemblyResultSet set;
    EXPECT_TRUE(set.add(&ref));
    EXPECT_TRUE(set.add(&alt));
    EXPECT_FALSE(set.add(&same));
    EXPECT_FALSE(set.add(&alt));
    // A second reference with new bases is stored, but refHaplotype stays at the first one.
    EXPECT_TRUE(set.add(&secondRef));
    // Its five bases ACGTT are a prefix of alt's, so the length alone makes it new.
    EXPECT_TRUE(set.add(&shorter));
    ASSERT_EQ(4u, set.getHaplotypeCount());
    EXPECT_EQ(4u, set.haplotypeSet.size());
    EXPECT_EQ(set.haplotypes[0], set.refHaplotype);
    EXPECT_EQ(std::string("ACGTACGT"), set.refHaplotype->bases);
    EXPECT_EQ(std::string("ACGTT"), set.haplotypes[3]->bases);

    // Copies own NUL-terminated bases and deep copies of the rest.
    other[0] = 'G';
    alt.cigar.clear();
    const Haplotype* copy = set.haplotypes[1];
    EXPECT_NE(&alt, copy);
    EXPECT_TRUE(copy->ownsBases);
    EXPECT_EQ(std::string("ACGTTCGT"), copy->bases);
    EXPECT_EQ(8u, copy->length());
    EXPECT_EQ("8M", cigarToString(copy->cigar));
    EXPECT_EQ(-2, copy->score);
    EXPECT_FALSE(copy->isRef);
    EXPECT_EQ(alt.loc.contig, copy->loc.contig);  // the name is shared, not copied
    EXPECT_EQ(10, copy->loc.start);
    EXPECT_EQ(18, copy->loc.stop);
    EXPECT_EQ(2, copy->loc.contigIndex);
}

TEST(AssemblyResultSet, NullIsRefusedWithItsText)
{
    AssemblyResultSet set;
    Haplotype h("ACGT", 4, at(0, 4), true);
    set.add(&h);
    // The thrown value is a plain const char*, not a std::exception, so it is caught by that type.
    try {
        set.add(nullptr);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ("input haplotype == NULL", text);
    }
    // The refused call leaves the earlier entry and the reference as they were.
    EXPECT_EQ(1u, set.getHaplotypeCount());
    EXPECT_EQ(set.haplotypes[0], set.refHaplotype);
}

TEST(AssemblyResultSet, DuplicatesAreByLengthAndBasesOnly)
{
    const char* a = "ACGTACGTNN";
    Haplotype x(a, 8, at(0, 8));
    Haplotype y(a, 8, at(0, 8), true);  // same pointer, same length
    Haplotype z("ACGTACGT", 8, at(5, 13));
    Haplotype w(a, 10, at(0, 10));
    HaplotypeLess less;
    // Neither order may call equal haplotypes smaller, or the set would keep both; location,
    // pointer and reference flag must not count.
    EXPECT_FALSE(less(&x, &x));
    EXPECT_FALSE(less(&x, &y));
    EXPECT_FALSE(less(&y, &x));
    EXPECT_FALSE(less(&x, &z));
    EXPECT_FALSE(less(&z, &x));
    EXPECT_TRUE(less(&x, &w));
    EXPECT_FALSE(less(&w, &x));

    AssemblyResultSet set;
    EXPECT_TRUE(set.add(&x));
    EXPECT_FALSE(set.add(&y));
    EXPECT_EQ(nullptr, set.refHaplotype);  // the reference was a duplicate
    EXPECT_FALSE(set.add(&z));
    EXPECT_TRUE(set.add(&w));
}

}  // namespace
