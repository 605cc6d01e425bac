// Which ALTs of a given-alleles record the callers genotype: a symbolic name
// outside the table ("<DEL>", "<*>") is one zero byte, which must be refused
// like any other symbolic ALT, never written as a base.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "algo/vcalgo/givenalleles.h"

namespace {

Allele named(const char* text)
{
    return Allele(symbolicAlleleCode(text, std::strlen(text)), 1);
}

}  // namespace

TEST(GivenAlleles, OnlyPlainBasesAreUsable)
{
    const struct {
        Allele alt;
        bool usable;
        const char* what;
    } cases[] = {
        {Allele("A", 1), true, "A"},
        {Allele("ACGTN", 5), true, "ACGTN"},
        {Allele(), false, "empty"},
        {Allele("*", 1), false, "*"},
        {Allele("a", 1), false, "lower case"},
        {Allele("AR", 2), false, "AR"},
        {Allele("A\0C", 3), false, "a zero byte inside"},
        {named("<NON_REF>"), false, "<NON_REF>"},
        {named("<*:DEL>"), false, "<*:DEL>"},
        {named("<DEL>"), false, "<DEL>"},
        {named("<*>"), false, "<*>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usableGivenAlt(c.alt), c.usable) << c.what;
}
