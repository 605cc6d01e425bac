// The allele classes, FILTER and annotation rules that turn a VCF line into
// a data point, as tables of lines.

#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/varcal/variantdatum.h"
#include "readdata/vcf/vcfline.h"

namespace {

TEST(VarCalSites, AlleleClasses)
{
    struct Case {
        const char* ref;
        const char* alt;
        int bits, count;
    } cases[] = {
        {"A", "G", 1, 1},     {"C", "A,<NON_REF>", 3, 2},  // a base and a symbolic allele: SNP and INDEL
        {"GC", "AT", 4, 1},                                // MNP only
        {"A", "AT", 2, 1},    {"AT", "A", 2, 1},
        {"A", "<DEL>", 2, 1}, {"A", "A", 0, 1},  // equal to REF adds nothing
        {"A", "a", 1, 1},                        // compared exactly
        {"A", "A,", 0, 2},                       // empty entries count but add nothing
        {"A", ",G", 1, 2},    {"ACG", "ACG,TCG,A", 6, 3},
        {"A", ".", 1, 1},  // "." is an entry that differs (the engine drops it)
    };
    for (const Case& c : cases) {
        int count = -1;
        EXPECT_EQ(classifyAlleles(c.ref, c.alt, count), c.bits) << c.ref << " " << c.alt;
        EXPECT_EQ(count, c.count) << c.ref << " " << c.alt;
    }
}

TEST(VarCalSites, AnnotationValues)
{
    struct Case {
        const char* text;
        bool ok;
        double value;  // NaN: missing
    } cases[] = {
        {"", true, NAN},
        {".", true, NAN},
        {"nan", true, NAN},
        {"NaN", true, NAN},
        {"NAN", true, NAN},
        {"1.5", true, 1.5},
        {"-2e-3", true, -2e-3},
        {"3.25,7", true, 3.25},  // a list gives its first
        // Beyond the plain reader (too many digits, too large a power):
        // strtod's value all the same.
        {"12345678901234567890123", true, 12345678901234567890123.0},
        {"1e23", true, 1e23},
        {"-0", true, -0.0},
        {"+.5", true, 0.5},
        {"7.,1", true, 7.0},
        // No finite number, whole: these were read as the number at their
        // start (or 0) without a word.
        {"abc", false, 0},
        {"2x", false, 0},
        {"2=1", false, 0},
        {"inf", false, 0},
        {"-Infinity", false, 0},
        {"1e400", false, 0},
        {" 5", false, 0},
        {"1e", false, 0},
        {"0x10", false, 0},
        {",7", false, 0},
    };
    for (const Case& c : cases) {
        std::string s = std::string(c.text) + ";NEXT=1";
        double v = 42;
        EXPECT_EQ(annotationValue(s.c_str(), static_cast<int>(strlen(c.text)), v), c.ok) << c.text;
        if (!c.ok)
            continue;
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.text;
        else
            EXPECT_EQ(v, c.value) << c.text;
    }
}

// The packed flags and the inline values against the vectors they stand
// for, under random resizes across the inline room (64 flags, 6 values),
// writes, copies and moves.
TEST(VarCalSites, PackedFlagsAndValuesActAsVectors)
{
    std::mt19937 rng(7);
    MissingFlags flags, flagsCopy;
    std::vector<bool> flagsModel, flagsCopyModel;
    AnnotationValues values, valuesCopy;
    std::vector<double> valuesModel, valuesCopyModel;
    for (int step = 0; step < 20000; ++step) {
        const size_t n = rng() % 140;
        switch (rng() % 7) {
        case 0: {
            const bool v = rng() % 2;
            flags.resize(n, v);
            flagsModel.resize(n, v);
            values.resize(n % 12, 0.5);
            valuesModel.resize(n % 12, 0.5);
            break;
        }
        case 1:
            if (!flagsModel.empty()) {
                const size_t k = rng() % flagsModel.size();
                flags[k] = flagsModel[k] = !flagsModel[k];
            }
            if (!valuesModel.empty()) {
                const size_t k = rng() % valuesModel.size();
                values[k] = valuesModel[k] = step;
            }
            break;
        case 2:
            flagsCopy = flags;
            flagsCopyModel = flagsModel;
            valuesCopy = values;
            valuesCopyModel = valuesModel;
            break;
        case 3:
            flags = std::move(flagsCopy);
            flagsModel = flagsCopyModel;
            flagsCopy = MissingFlags();
            flagsCopyModel.clear();
            values = std::move(valuesCopy);
            valuesModel = valuesCopyModel;
            valuesCopy = AnnotationValues();
            valuesCopyModel.clear();
            break;
        case 4: {
            const bool v = rng() % 2;
            flags.assign(n, v);
            flagsModel.assign(n, v);
            values.push_back(step);
            valuesModel.push_back(step);
            break;
        }
        case 5: {
            // A word's flags, over inline and heap-held flags of any size.
            const size_t m = n % 65;
            const uint64_t word = (static_cast<uint64_t>(rng()) << 32) ^ rng();
            flags.assignWord(m, word);
            flagsModel.assign(m, false);
            for (size_t k = 0; k < m; ++k)
                flagsModel[k] = (word >> k) & 1;
            break;
        }
        default: {
            MissingFlags moved(std::move(flags));
            flags = moved;
            AnnotationValues movedValues(std::move(values));
            values = movedValues;
            break;
        }
        }
        ASSERT_EQ(flags, flagsModel) << step;
        ASSERT_EQ(flagsCopy, flagsCopyModel) << step;
        ASSERT_EQ(values, valuesModel) << step;
        ASSERT_EQ(valuesCopy, valuesCopyModel) << step;
        size_t set = 0;
        for (bool f : flagsModel)
            set += f;
        ASSERT_EQ(flags.setCount(), set) << step;
        ASSERT_EQ(flags.any(), set > 0) << step;
    }
}

// Numbers as annotators and callers print them read to strtod's value, bit
// for bit, alone, first in a list and cut short by the next entry.
TEST(VarCalSites, AnnotationValuesEqualStrtod)
{
    std::mt19937_64 rng(17);
    char text[64];
    for (int i = 0; i < 200000; ++i) {
        const double x = std::ldexp(double(rng() >> 11), int(rng() % 80) - 90) * (rng() % 2 ? 1 : -1);
        const int digits = int(rng() % 18) + 1;
        const int n = rng() % 2 ? snprintf(text, sizeof text, "%.*g", digits, x)
                                : snprintf(text, sizeof text, "%.*f", int(rng() % 8), x);
        const double expect = strtod(text, nullptr);
        for (const char* tail : {";NEXT=1", ",2.5;NEXT=1"}) {
            const std::string s = std::string(text) + tail;
            double got = 0;
            ASSERT_TRUE(annotationValue(s.c_str(), static_cast<int>(tail[0] == ',' ? s.size() - 7 : n), got)) << s;
            ASSERT_EQ(std::signbit(got), std::signbit(expect)) << s;
            ASSERT_EQ(got, expect) << s;
        }
    }
}

TEST(VarCalSites, FillFromLines)
{
    const std::vector<std::string> names{"QD", "MQ", "FS"};
    const std::set<std::string> ignored{"LowQual"};
    struct Case {
        std::string line;
        bool kept;
        bool snp, transition;
        double qual;
        std::vector<double> values;  // NaN: missing
    } cases[] = {
        {"c\t10\t.\tA\tG\t50\tPASS\tQD=2;MQ=60;FS=1", true, true, true, 50, {2, 60, 1}},
        {"c\t10\t.\ta\tg\t.\tpass\tMQ=;FS=.;QD", true, true, true, 0, {NAN, NAN, NAN}},
        {"c\t10\t.\tA\tg\t1\t.\tDB;FS=nan", true, true, false, 1, {NAN, NAN, NAN}},
        {"c\t10\t.\tC\tT\t1\t\tQD=1;QD=4", true, true, true, 1, {4, NAN, NAN}},       // the last of a repeated key
        {"c\t10\t.\tC\tA\t1\tLowQual\tqd=1", true, true, false, 1, {NAN, NAN, NAN}},  // keys exactly
        {"c\t10\t.\tC\tA\t1\tLowQual;PASS\t.", true, true, false, 1, {NAN, NAN, NAN}},
        {"c\t10\t.\tC\tA\t1\tq10\tQD=1", false, true, false, 1, {}},
        {"c\t10\t.\tC\tA\t1\tLowQual;q10\tQD=1", false, true, false, 1, {}},
        {"c\t10\t.\tC\tA,T\t1\tPASS\tQD=1", true, false, false, 1, {1, NAN, NAN}},  // two entries: no snp
        // Items as the INFO grammar cuts them: empty ones, a leading and a
        // trailing ';', a flag before its valued key, '=' inside a value,
        // names that are prefixes or extensions of a key.
        {"c\t10\t.\tC\tT\t1\t.\t;QD=3;;MQ=7;", true, true, true, 1, {3, 7, NAN}},
        {"c\t10\t.\tC\tT\t1\t.\tMQ;MQ=9;QD=1,2;FS=2,1=1", true, true, true, 1, {1, 9, 2}},
        {"c\t10\t.\tC\tT\t1\t.\tQDX=1;Q=2;F=3;FSS=4;MQ=5", true, true, true, 1, {NAN, 5, NAN}},
        {"c\t10\t.\tC\tT\t1\t.\tFS=6;MQ", true, true, true, 1, {NAN, NAN, 6}},
    };
    for (Case& c : cases) {
        std::string text = c.line;
        VCFLine line;
        ASSERT_EQ(line.parse(&text[0]), 0);
        VariantDatum d;
        int count = 0;
        d.alleleClass = static_cast<uint16_t>(classifyAlleles(line.getRef(), line.getAlt(), count));
        d.alleleCount = static_cast<uint16_t>(count);
        ASSERT_EQ(fillVariantDatum(line, d, names, 3, ignored), c.kept) << c.line;
        if (!c.kept)
            continue;
        EXPECT_EQ(d.snp, c.snp) << c.line;
        EXPECT_EQ(d.transition, c.transition) << c.line;
        EXPECT_EQ(d.qual, c.qual) << c.line;
        EXPECT_EQ(d.pos, 9u);
        EXPECT_EQ(d.contig, 3);
        ASSERT_EQ(d.annotations.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            if (std::isnan(c.values[k]))
                EXPECT_TRUE(std::isnan(d.annotations[k])) << c.line << " " << k;
            else
                EXPECT_EQ(d.annotations[k], c.values[k]) << c.line << " " << k;
        }
        EXPECT_TRUE(d.isNull.empty());
    }
    // A value that is no finite number is named; a filtered line is not
    // read.
    struct Bad {
        std::string line;
        std::string error;
    } bad[] = {
        {"c\t10\t.\tC\tT\t1\t.\tQD=2;MQ=60x;FS=1", "annotation MQ value 60x is not a finite number"},
        {"c\t10\t.\tC\tT\t1\t.\tFS=2=1", "annotation FS value 2=1 is not a finite number"},
        {"c\t10\t.\tC\tT\t1\t.\tQD=inf;FS=abc", "annotation QD value inf is not a finite number"},
        {"c\t10\t.\tC\tT\t1\tq10\tQD=inf", ""},
    };
    for (Bad& b : bad) {
        VCFLine line;
        ASSERT_EQ(line.parse(&b.line[0]), 0);
        VariantDatum d;
        d.alleleClass = kAlleleSnp;
        d.alleleCount = 1;
        try {
            fillVariantDatum(line, d, names, 0, ignored);
            EXPECT_EQ(b.error, "") << b.line;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), b.error) << b.line;
        }
    }
    Datum d;
    d.annotations = {1.0};
    d.resize(3);
    EXPECT_EQ(d.annotations, (std::vector<double>{1.0, 0.0, 0.0}));
    EXPECT_EQ(d.isNull, (std::vector<bool>{true, true, true}));
}

// Keys looked up by first byte, last byte and length: names that share
// them, a name that is a prefix of another, names past the longest length
// the tables tell apart (sharing their first 40 bytes), an empty name, and
// past 64 names (every key against every name) find the values a plain
// key-value reading of the items finds.
TEST(VarCalSites, FillFindsEveryNamedKey)
{
    const std::string longA(40, 'L'), longB = longA + "B", longC = longA + "C";
    const std::string info =
        "MQ=1;MR=2;M=3;MQRankSum=4;QD=5;" + longA + "=6;" + longC + "=7;=8;NM=9;mq=10;MQQ=11;SAP=12;SRP=13;SAR=14";
    // The reference: the last value of each key, the item split at its first '='.
    auto expected = [&](const std::string& name) {
        double v = NAN;
        size_t from = 0;
        for (;;) {
            const size_t semi = info.find(';', from);
            const std::string item = info.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
            const size_t eq = item.find('=');
            if (item.substr(0, eq) == name)
                v = eq == std::string::npos ? NAN : std::stod(item.substr(eq + 1));
            if (semi == std::string::npos)
                return v;
            from = semi + 1;
        }
    };
    std::vector<std::string> few{"MQ", "MR", "M", "MQRankSum", longB, longC, "", "QD", "mq", "NM", longA, "SRP", "SAP"};
    std::vector<std::string> many = few;
    for (int k = 0; many.size() < 70; ++k)
        many.push_back("X" + std::to_string(k));
    for (const std::vector<std::string>* names : {&few, &many}) {
        std::string text = "c\t10\t.\tC\tT\t1\t.\t" + info;
        VCFLine line;
        ASSERT_EQ(line.parse(&text[0]), 0);
        VariantDatum d;
        d.alleleClass = kAlleleSnp;
        d.alleleCount = 1;
        const AnnotationKeys keys(*names);
        BadAnnotation bad;
        ASSERT_TRUE(fillVariantDatum(line, d, keys, 0, {}, bad));
        EXPECT_EQ(bad.index, -1);
        ASSERT_EQ(d.annotations.size(), names->size());
        for (size_t k = 0; k < names->size(); ++k) {
            const double want = expected((*names)[k]);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(d.annotations[k])) << (*names)[k] << " of " << names->size();
            else
                EXPECT_EQ(d.annotations[k], want) << (*names)[k] << " of " << names->size();
        }
    }
}

}  // namespace
