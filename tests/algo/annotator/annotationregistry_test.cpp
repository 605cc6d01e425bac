/*
 * Checks which builder the registry returns for an INFO or FORMAT key, and what that builder then
 * makes: an accumulator for raw values, or an annotator that declares header lines. Builders are
 * compared by address, because several keys can share one. The registry is common to the whole
 * test program, so a test that replaces an entry has to put the old one back. The header tests run
 * bcftools and read back the lines it accepted.
 */
#include <gtest/gtest.h>

#include <memory>

#include "algo/annotator/annotator/rawdata.h"
#include "algo/annotator/annotatortestutil.h"
#include "readdata/scratchfiles.h"

TEST(AnnotationRegistry, KeysByKind)
{
    const char* infoKeys[] = {"AN",
                              "AC",
                              "AF",
                              "MLEAC",
                              "MLEAF",
                              "DP",
                              "MQ",
                              "RAW_MQ",
                              "QD",
                              "AS_MQ",
                              "AS_RAW_MQ",
                              "AS_QD",
                              "CCC",
                              "NCC",
                              "GQ_MEAN",
                              "GQ_STDDEV",
                              "InbreedingCoeff",
                              "AS_InbreedingCoeff",
                              "ExcessHet",
                              "MQ0",
                              "BaseQRankSum",
                              "ClippingRankSum",
                              "MQRankSum",
                              "ReadPosRankSum",
                              "ReadPosEndDist",
                              "NBQ",
                              "AS_BaseQRankSum",
                              "AS_MQRankSum",
                              "AS_ReadPosRankSum",
                              "AS_RAW_BaseQRankSum",
                              "AS_RAW_MQRankSum",
                              "AS_RAW_ReadPosRankSum",
                              "FS",
                              "SOR",
                              "AS_FS",
                              "AS_SOR",
                              "AS_SB_TABLE"};
    // INFO and FORMAT lookups are separate: a key known to one must give null in the other, even
    // where both kinds belong to the same builder, as with FS and SB.
    for (const char* k : infoKeys) {
        EXPECT_NE(AnnotationRegistry::findInfo(k), nullptr) << k;
        EXPECT_EQ(AnnotationRegistry::findFormat(k), nullptr) << k;
    }
    for (const char* k : {"MIN_DP", "SB", "SAC"}) {
        EXPECT_NE(AnnotationRegistry::findFormat(k), nullptr) << k;
        EXPECT_EQ(AnnotationRegistry::findInfo(k), nullptr) << k;
    }
    // An unregistered key gives null and no failure, and makeAnnotators relies on this to skip
    // such keys.
    for (const char* k : {"GT", "GQ", "PL", "AD", "XYZ"})
        EXPECT_EQ(AnnotationRegistry::findFormat(k), nullptr);
    // Keys of one class share its builder.
    EXPECT_EQ(AnnotationRegistry::findInfo("FS"), AnnotationRegistry::findFormat("SB"));
    EXPECT_EQ(AnnotationRegistry::findInfo("DP"), AnnotationRegistry::findFormat("MIN_DP"));
    EXPECT_NE(AnnotationRegistry::findInfo("DP"), AnnotationRegistry::findInfo("AN"));
}

namespace {
// Serves only as an address to recognise. It must not stay registered: makeAnnotators dereferences
// what create returns, which is null here.
class NullBuilder : public AnnotatorBuilder {
public:
    Annotator* create(bool) override { return nullptr; }
    Annotator::RawData* createRawData(const char*) override { return nullptr; }
};
}  // namespace

TEST(AnnotationRegistry, LaterRegistrationWins)
{
    // Static because the registry hands back this very pointer, so the object must outlive its
    // registration.
    static NullBuilder other;
    AnnotatorBuilder* before = AnnotationRegistry::findInfo("MQ0");
    registerAnnotator("MQ0", 1, &other);
    EXPECT_EQ(AnnotationRegistry::findInfo("MQ0"), &other);
    // Without this, later tests that look up MQ0 would get the null builder; RawDataByBuilder
    // needs the real one.
    registerAnnotator("MQ0", 1, before);
    EXPECT_EQ(AnnotationRegistry::findInfo("MQ0"), before);
}

TEST(AnnotationRegistry, RawDataByBuilder)
{
    // The key, not just the builder, picks the accumulator. The DP builder gives a sum for DP, a
    // median for MQ and nothing for QD. AS_RAW_Anything is in no key list above and still gets a
    // histogram, while MQRankSum from the same builder takes a single number.
    struct Case {
        const char* builderKey;
        const char* key;
        const char* formatted;  // after accumulating "1" or the text below; "null": no accumulator
        const char* text;
    } cases[] = {
        {"AN", "AN", "null", ""},
        {"GQ_MEAN", "GQ_MEAN", "null", ""},
        {"ExcessHet", "ExcessHet", "null", ""},
        {"MQ0", "MQ0", "MQ0=5", "5"},  // sum
        {"DP", "DP", "DP=5", "5"},
        {"DP", "RAW_MQ", "RAW_MQ=5", "5"},
        {"DP", "AS_RAW_MQ", "AS_RAW_MQ=1.000|2.000", "1|2"},  // one double per allele
        {"DP", "QD", "null", ""},
        {"DP", "AS_QD", "null", ""},
        {"DP", "MQ", "MQ=5", "5"},  // median
        {"MQRankSum", "AS_RAW_Anything", "AS_RAW_Anything=1,2|", "1,2|"},
        {"MQRankSum", "MQRankSum", "MQRankSum=5", "5"},
        {"FS", "AS_SB_TABLE", "AS_SB_TABLE=1,2|3,4", "1,2|3,4"},
        {"FS", "FS", "FS=5", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.builderKey) + " " + c.key);
        AnnotatorBuilder* b = AnnotationRegistry::findInfo(c.builderKey);
        ASSERT_NE(b, nullptr);
        // The caller owns the accumulator that createRawData returns.
        std::unique_ptr<Annotator::RawData> d(b->createRawData(c.key));
        if (std::string(c.formatted) == "null") {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        // The map {0, 1} sends input groups 0 and 1 to alleles 0 and 1, so "1|2" comes out as
        // 1.000|2.000. Accumulators of a single number are given the same map and still succeed.
        EXPECT_TRUE(d->accumulate({0, 1}, c.text, std::strlen(c.text)));
        std::string key, value;
        ASSERT_TRUE(d->format(key, value));
        EXPECT_EQ(key + "=" + value, c.formatted);
    }
}

TEST(AnnotationRegistry, CreatedAnnotators)
{
    AnnotatorBuilder* b = AnnotationRegistry::findInfo("FS");
    std::unique_ptr<Annotator> a(b->create(true));
    EXPECT_TRUE(a->gvcfMode);
    // A new annotator has no keys enabled; the caller inserts them, and a repeated key counts
    // once.
    EXPECT_TRUE(a->infoKeys.empty());
    a->infoKeys.insert("FS");
    a->infoKeys.insert("FS");
    EXPECT_EQ(a->infoKeys.size(), 1u);
    // FS, SOR and SB share one builder and DP has another, so four keys make two annotators.
    Annotators two = makeAnnotators({"FS", "SOR", "DP"}, {"SB"}, false);
    EXPECT_EQ(two.size(), 2u);
}

// The INFO and FORMAT lines bcftools reads back from a header written after
// the annotators' header lines, as "INFO:ID" and "FORMAT:ID", sorted.
static std::string headerLines(const std::set<std::string>& info, const std::set<std::string>& format, bool gvcf,
                               VCFHeader header)
{
    // The header is passed by value, so each call starts from the caller's unchanged header and no
    // lines pile up between cases.
    Annotators an = makeAnnotators(info, format, gvcf);
    for (auto& a : an)
        a->addHeaderLines(header);
    header.addItem("contig", "chr1", "length", "1000", static_cast<const char*>(nullptr));
    ScratchDir dir;
    writeWhole(dir.path("h.vcf"), header.toString());
    // The sed expression keeps just the kind and ID of INFO and FORMAT lines, so other header
    // lines don't matter. The final tr turns each newline into a space, which is why the expected
    // strings end in one; FORMAT sorts before INFO.
    return runCommand("bcftools view -h " + dir.path("h.vcf") +
                      " | sed -n 's/^##\\(INFO\\|FORMAT\\)=<ID=\\([^,]*\\),.*/\\1:\\2/p' | sort | tr '\\n' ' '");
}

TEST(AnnotationRegistry, HeaderLinesByMode)
{
    VCFHeader empty = headerWithSamples(1);
    // The mode decides which form of a value is declared, whichever form was asked for. With the
    // gVCF flag FS becomes FORMAT SB and MQ becomes RAW_MQ; without it SB becomes FS and SOR, and
    // RAW_MQ becomes MQ. Among the rank sums only the allele-specific ones change: AS_MQRankSum
    // turns into its raw key, MQRankSum stays as it is.
    struct Case {
        std::set<std::string> info, format;
        bool gvcf;
        const char* lines;
    } cases[] = {
        {{"FS"}, {}, true, "FORMAT:SB "},
        {{"FS"}, {}, false, "INFO:FS "},
        {{}, {"SB"}, false, "INFO:FS INFO:SOR "},
        {{"AS_SOR"}, {}, true, "INFO:AS_SB_TABLE "},
        {{"AS_SB_TABLE"}, {}, false, "INFO:AS_FS INFO:AS_SOR "},
        {{"DP"}, {}, true, "FORMAT:MIN_DP INFO:DP "},
        {{"MQ", "AS_MQ"}, {}, true, "INFO:AS_RAW_MQ INFO:RAW_MQ "},
        {{"RAW_MQ", "AS_RAW_MQ"}, {}, false, "INFO:AS_MQ INFO:MQ "},
        {{"DP"}, {"MIN_DP"}, false, "INFO:DP INFO:QD "},
        {{"AS_MQRankSum", "MQRankSum"}, {}, true, "INFO:AS_RAW_MQRankSum INFO:MQRankSum "},
        {{"AS_RAW_BaseQRankSum"}, {}, false, "INFO:AS_BaseQRankSum "},
        {{"CCC", "AN"}, {"SAC"}, false, "FORMAT:SAC INFO:AN INFO:CCC "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(headerLines(c.info, c.format, c.gvcf, empty), c.lines);
    }
}

TEST(AnnotationRegistry, InheritedLinesOfOwnedKeys)
{
    VCFHeader inherited = headerWithSamples(1);
    // AC and AN arrive with a wrong Number or Type. Only AN is enabled below, yet the stale AC
    // line has to go too, since it could contradict values written later; Other belongs to no
    // annotator here and stays.
    inherited.addInfo("AC", "1", "String", "\"old\"");
    inherited.addInfo("AN", "A", "String", "\"old\"");
    inherited.addInfo("Other", "1", "String", "\"kept\"");
    Annotators an = makeAnnotators({"AN"}, {}, false);
    for (auto& a : an)
        a->addHeaderLines(inherited);
    const char *number, *type, *description;
    EXPECT_FALSE(inherited.getInfo("AC", number, type, description));
    // The old AN line is replaced, not kept beside the new one: Number goes from A to 1 and Type
    // from String to Integer.
    ASSERT_TRUE(inherited.getInfo("AN", number, type, description));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(description, "\"Total number of alleles in called genotypes\"");
    EXPECT_TRUE(inherited.getInfo("Other", number, type, description));
}
