/*
 * Tests the accumulators that merge the text values of several inputs into one annotation: sums,
 * medians, per-allele sums and per-allele histograms. Each table row builds an accumulator, feeds
 * it inputs while checking which are accepted, and compares the formatted result. Two further
 * tests cover reuse after a reset and the splitter that cuts text at a separator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/annotator/rawdata.h"

namespace {

struct Input {
    // Indexed by output allele; the value is the input's group for that allele, or -1 if the input
    // lacks it. {0, -1, 1} with "1,2|3,4" gives 1,2|0,0|3,4.
    std::vector<int> amap;
    const char* text;
    bool ok;
};

std::string formatted(const Annotator::RawData& d)
{
    std::string key, value;
    // A refusal to format differs from an empty value, which would read "K=".
    if (!d.format(key, value))
        return "<false>";
    return key + "=" + value;
}

void feed(Annotator::RawData& d, const std::vector<Input>& inputs)
{
    // Feeding goes on after a refused input, so the final text also shows what that input left
    // behind.
    for (const Input& in : inputs)
        EXPECT_EQ(d.accumulate(in.amap, in.text, std::strlen(in.text)), in.ok) << in.text;
}

}  // namespace

TEST(RawData, Table)
{
    // A refused input is not rolled back: "1,2|3" fails at its second group, but the 1,2 of the
    // first stays in the sum. An input may also be accepted and add nothing, as when its map holds
    // only -1, and format then returns false.
    struct Case {
        const char* name;
        // A factory, so that each row starts with a fresh accumulator, which the loop below then
        // owns.
        std::function<Annotator::RawData*()> make;
        std::vector<Input> inputs;
        // A sum of plain digits prints as an integer; one input of another form, even "-3",
        // switches it to three decimals. The median of an even count is the upper middle value, so
        // 1, 4, 3, 2 gives 3. Histograms are value,count pairs, and equal values add their counts:
        // 20,3,25,1 and 20,1 make 20,4,25,1.
        const char* expected;
    } cases[] = {
        {"sum of integers", [] { return new SumRawData("DP"); }, {{{}, "3", true}, {{}, "4", true}}, "DP=7"},
        {"sum turns decimal", [] { return new SumRawData("DP"); }, {{{}, "3", true}, {{}, "4.5", true}}, "DP=7.500"},
        {"sign is not an integer", [] { return new SumRawData("DP"); }, {{{}, "-3", true}}, "DP=-3.000"},
        {"trailing letters refused",
         [] { return new SumRawData("DP"); },
         {{{}, "3", true}, {{}, "4abc", false}},
         "DP=3"},
        {"hexadecimal double", [] { return new SumRawData("DP"); }, {{{}, "0x10", true}}, "DP=16.000"},
        {"fresh sum", [] { return new SumRawData("DP"); }, {}, "<false>"},
        {"median even count",
         [] { return new MedianRawData("MQ"); },
         {{{}, "1", true}, {{}, "4", true}, {{}, "3", true}, {{}, "2", true}},
         "MQ=3"},
        {"median one decimal", [] { return new MedianRawData("MQ"); }, {{{}, "2.5", true}}, "MQ=2.500"},
        {"median refuses junk", [] { return new MedianRawData("MQ"); }, {{{}, "x", false}}, "<false>"},
        {"fresh median", [] { return new MedianRawData("MQ"); }, {}, "<false>"},
        {"allele-specific sum",
         [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, -1, 1}, "1,2|3,4", true}},
         "AS_SB_TABLE=1,2|0,0|3,4"},
        {"allele-specific sum of two inputs",
         [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, -1, 1}, "1,2|3,4", true}, {{0, 1, -1}, "1,1|1,1", true}},
         "AS_SB_TABLE=2,3|1,1|3,4"},
        {"group of three numbers",
         [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 1}, "1,2,3|3,4", false}},
         "AS_SB_TABLE=0,0|0,0"},
        {"group of one number",
         [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 1}, "1,2|3", false}},
         "AS_SB_TABLE=1,2|0,0"},
        {"missing group",
         [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 1}, "1,2", false}},
         "AS_SB_TABLE=1,2|0,0"},
        {"octal and hex integers", [] { return new ASSumRawData<int>("X", 2); }, {{{0}, "010,0x10", true}}, "X=8,16"},
        {"empty piece reads 0", [] { return new ASSumRawData<int>("X", 2); }, {{{0}, ",5", true}}, "X=0,5"},
        {"only absent alleles", [] { return new ASSumRawData<int>("X", 2); }, {{{-1, -1}, "1,2", true}}, "<false>"},
        {"raw MQ doubles",
         [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); },
         {{{0, 1}, "3600|1800.5", true}, {{0, 1}, "0|100", true}},
         "AS_RAW_MQ=3600.000|1900.500"},
        {"fresh allele-specific sum", [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); }, {}, "<false>"},
        {"histograms",
         [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); },
         {{{0, 1}, "20,3,25,1|30,2", true}, {{0, -1}, "20,1", true}},
         "AS_RAW_MQRankSum=20,4,25,1|30,2"},
        {"histogram odd count", [] { return new ASKVRawData<int, int>("K"); }, {{{0}, "20,3,25", false}}, "K="},
        {"histogram empty map", [] { return new ASKVRawData<int, int>("K"); }, {{{}, "junk", true}}, "<false>"},
        {"histogram empty groups",
         [] { return new ASKVRawData<int, int>("K"); },
         {{{0, 1, 2}, "20,3||25,1", true}},
         "K=20,3||25,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Annotator::RawData> d(c.make());
        feed(*d, c.inputs);
        EXPECT_EQ(formatted(*d), c.expected);
    }
}

TEST(RawData, ResetBetweenSites)
{
    ASKVRawData<int, int> kv("K");
    feed(kv, {{{0, 1}, "20,3,25,1|30,2", true}});
    kv.reset();
    // Reset empties the histograms but keeps the two allele slots, hence the lone separator.
    EXPECT_EQ(formatted(kv), "K=|");
    feed(kv, {{{0, 1}, "5,1|", true}});
    EXPECT_EQ(formatted(kv), "K=5,1|");

    SumRawData sum("DP");
    feed(sum, {{{}, "2.5", true}});
    // Reset also clears the switch to decimals: the next sum prints 2, not 2.000.
    sum.reset();
    feed(sum, {{{}, "2", true}});
    EXPECT_EQ(formatted(sum), "DP=2");

    ASSumRawData<int> as("X", 2);
    feed(as, {{{0, 1}, "1,1|1,1", true}});
    as.reset();
    // Unlike the histograms, this sum forgets its allele count, so the next site may have three
    // alleles after two.
    EXPECT_EQ(formatted(as), "<false>");
    feed(as, {{{0, 1, 2}, "1,1|1,1|2,2", true}});
    EXPECT_EQ(formatted(as), "X=1,1|1,1|2,2");
}

TEST(RawData, SplitText)
{
    // Each separator adds a piece, even an empty one at either end, but empty text gives no piece
    // at all.
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}}, {"a", {"a"}}, {"a|b", {"a", "b"}}, {"a|", {"a", ""}}, {"|", {"", ""}}, {"||x", {"", "", "x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        EXPECT_TRUE(splitText(c.text, std::strlen(c.text), '|', [&](const char* p, size_t n) {
            got.emplace_back(p, n);
            return true;
        }));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
    int calls = 0;
    // The callback returns false on its second call, which ends the walk before "c" and becomes
    // the result.
    EXPECT_FALSE(splitText("a|b|c", 5, '|', [&](const char*, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}
