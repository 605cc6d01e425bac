// Which ALTs of a given-alleles record the callers genotype: a symbolic name
// outside the table ("<DEL>", "<*>") is one zero byte, which must be refused
// like any other symbolic ALT, never written as a base; an ALT repeating REF
// or an earlier ALT is dropped.

#include <cstring>
#include <string>
#include <vector>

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

// REF against the reference window "ACGTNRacgt" at 100..110: case does not
// matter, N or an IUPAC code on either side matches, and bases outside the
// window are not judged.
TEST(GivenAlleles, RefAgainstTheReferenceWindow)
{
    const char* window = "ACGTNRacgt";
    const struct {
        const char* ref;
        uint32_t pos;
        bool matches;
    } cases[] = {
        {"A", 100, true},      {"C", 100, false},   {"acgt", 100, true}, {"ACGA", 100, false}, {"GTAA", 102, true},
        {"GACA", 102, false},  {"NNNN", 100, true}, {"W", 100, true},    {"TTGT", 106, false}, {"ACGT", 106, true},
        {"GTCCCC", 108, true}, {"CCA", 98, true},   {"CCC", 98, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(givenRefMatches(Allele(c.ref, static_cast<int32_t>(std::strlen(c.ref))), c.pos, window, 100, 110),
                  c.matches)
            << c.ref << " at " << c.pos;
    EXPECT_TRUE(givenRefMatches(named("<DEL>"), 100, window, 100, 110));
}

TEST(GivenAlleles, RepeatedAltsAreDropped)
{
    const struct {
        const char* ref;
        std::vector<const char*> alts, kept;
    } cases[] = {
        {"A", {"G", "C"}, {"G", "C"}},
        {"A", {"A", "G"}, {"G"}},
        {"A", {"G", "G", "C", "G"}, {"G", "C"}},
        {"AT", {"A", "AT", "ATT", "A"}, {"A", "ATT"}},
        {"A", {"A"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Allele> alts;
        for (const char* a : c.alts)
            alts.push_back(Allele(a, static_cast<int32_t>(std::strlen(a))));
        dropRepeatedGivenAlts(Allele(c.ref, static_cast<int32_t>(std::strlen(c.ref))), alts);
        std::vector<std::string> got;
        for (const Allele& a : alts)
            got.emplace_back(a.bases, static_cast<size_t>(a.length));
        EXPECT_EQ(got, std::vector<std::string>(c.kept.begin(), c.kept.end())) << c.ref << " " << c.alts.size();
    }
}
