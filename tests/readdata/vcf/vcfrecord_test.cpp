/*
 * Fills records through their setters and checks the printed line or the stored values against
 * literal text, printf output or what bcftools reads back. The text helper prints a record into
 * memory, and fillExample builds the record that two of the tests share. Several tests run many
 * cases through one record with a clear between them, so that anything left over from an earlier
 * case shows up as a difference. The last two tests write files to a scratch directory and need
 * bcftools, and one of them tabix, on the path.
 */
#include "readdata/vcf/vcfrecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>

#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcftestutil.h"

namespace {

std::string text(const VCFRecord& record, const std::vector<std::string>& samples)
{
    StringHandle out;
    record.print(&out, samples);
    return out.data;
}

// The record of the worked example: contig 1, position 99, REF acg, ALT T
// with two trailing REF bases, QUAL 30.5, DP=12 and the flag DB, sample S.
void fillExample(VCFRecord& r)
{
    // Static storage keeps the bases valid after this function returns, when the caller prints the
    // record.
    static const char ref[] = "acg";
    r.clear();
    r.chrom = "1";
    // Positions are held zero-based, so 99 prints as POS 100.
    r.pos = 99;
    r.ref = Allele(ref, 3);
    // The third argument asks for the last two REF bases after the T. With REF acg that gives Tcg:
    // the appended bases keep their case, while the REF column itself is upper-cased.
    r.alts.push_back(Allele("T", 1, 2));
    r.qual = 30.5;
    r.addInfoInt("DP", 12);
    r.setInfoFlag("DB", true);
    r.addFormat("S", "GT", "%s", "0/1");
    r.addFormatInt("S", "AD", 5);
    // A second call with the same sample and key appends, so AD holds 5 and 7 and prints as 5,7.
    r.addFormatInt("S", "AD", 7);
}

}  // namespace

TEST(Allele, SymbolicCodes)
{
    // The lookup returns a pointer to a code byte, not the byte itself, and takes the length of
    // the name, so the name need not end in a zero.
    EXPECT_EQ(*symbolicAlleleCode("<NON_REF>", 9), 14);
    EXPECT_EQ(symbolicAlleleCode("<NON_REF>", 9), NonRefAllele.bases);
    // With eight characters the closing bracket is cut off and nothing matches. The result is then
    // an empty string, not null, so callers can test the first byte without a null check.
    EXPECT_STREQ(symbolicAlleleCode("<NON_REF>", 8), "");
    EXPECT_EQ(*symbolicAlleleCode("<*:DEL>", 7), 4);
    EXPECT_STREQ(NonRefAllele.symbolicName(), "<NON_REF>");
    // The spanning deletion prints as a plain * and does not go through the symbolic names.
    EXPECT_FALSE(SpanDelAllele.isSymbolic());
    EXPECT_EQ(EmptyAllele.length, 0);
    EXPECT_EQ(*EmptyAllele.bases, 0);
    // Not every place in the code table has a name, so symbolicName can return null and its result
    // must be checked before it is used as text.
    EXPECT_EQ(Allele(SymbolicAlleleCodes + 3, 1).symbolicName(), nullptr);
}

TEST(VCFRecord, PrintsTheWorkedExample)
{
    VCFRecord r;
    fillExample(r);
    EXPECT_EQ(text(r, {"S"}), "1\t100\t.\tACG\tTcg\t30.50\t.\tDB;DP=12\tGT:AD\t0/1:5,7\n");
    // U is asked for but the record holds nothing for it, so its column is ./. alone, without a
    // filler for AD.
    EXPECT_EQ(text(r, {"S", "U"}), "1\t100\t.\tACG\tTcg\t30.50\t.\tDB;DP=12\tGT:AD\t0/1:5,7\t./.\n");
    // Reused after clear, the record prints the same line again.
    fillExample(r);
    EXPECT_EQ(text(r, {"S"}), "1\t100\t.\tACG\tTcg\t30.50\t.\tDB;DP=12\tGT:AD\t0/1:5,7\n");
}

TEST(VCFRecord, TextOfFields)
{
    // Static, so the lambdas below can use it without a capture. The byte lies in this array, not
    // in the table of symbolic codes, and is expected to print as it is.
    static const char code1[] = {1};
    struct Case {
        const char* name;
        std::function<void(VCFRecord&)> fill;
        std::vector<std::string> samples;
        const char* line;
    };
    const Case cases[] = {
        {"missing QUAL, FILTER, INFO and ALT",
         [](VCFRecord& r) {
             r.chrom = "2";
             // The position is left unset here: a cleared record has position 0 and so prints POS
             // 1. The cases below that set no chrom print a dot for it.
             r.ref = Allele("A", 1);
         },
         {},
         "2\t1\t.\tA\t.\t.\t.\t.\n"},
        {"REF upper-cased, other letters N",
         [](VCFRecord& r) {
             r.ref = Allele("acgtnR", 6);
             r.alts.push_back(Allele("a", 1));
         },
         {},
         ".\t1\t.\tACGTNN\ta\t.\t.\t.\n"},
        {"symbolic ALTs and a raw code byte",
         [](VCFRecord& r) {
             r.ref = Allele("A", 1);
             r.alts.push_back(NonRefAllele);
             r.alts.push_back(Allele(symbolicAlleleCode("<*:DEL>", 7), 1));
             r.alts.push_back(SpanDelAllele);
             r.alts.push_back(Allele(code1, 1));
         },
         {},
         ".\t1\t.\tA\t<NON_REF>,<*:DEL>,*,\x01\t.\t.\t.\n"},
        {"aux not below the REF length appends nothing",
         [](VCFRecord& r) {
             r.ref = Allele("AC", 2);
             // Two trailing bases of a two-base REF would be the whole REF, so nothing is added
             // and the ALT stays G.
             r.alts.push_back(Allele("G", 1, 2));
         },
         {},
         ".\t1\t.\tAC\tG\t.\t.\t.\n"},
        {"QUAL format, filters, id",
         [](VCFRecord& r) {
             r.chrom = "X";
             r.pos = 4;
             r.id = "rs7";
             r.ref = Allele("G", 1);
             r.qual = 1234.567;
             r.addFilter("LowQual");
             r.addFilter("q10");
         },
         {},
         "X\t5\trs7\tG\t.\t1234.57\tLowQual;q10\t.\n"},
        {"small QUAL padded to four",
         [](VCFRecord& r) {
             r.ref = Allele("G", 1);
             // Zero is a real quality and prints as 0.00; only NaN stands for a missing QUAL.
             r.qual = 0;
         },
         {},
         ".\t1\t.\tG\t.\t0.00\t.\t.\n"},
        {"empty sample list gives eight columns whatever the samples hold",
         [](VCFRecord& r) {
             r.ref = Allele("G", 1);
             r.addFormat("S", "GT", "0/1");
         },
         {},
         ".\t1\t.\tG\t.\t.\t.\t.\n"},
        {"absent sample and a DP-only sample",
         [](VCFRecord& r) {
             r.ref = Allele("G", 1);
             r.addFormat("A", "GT", "0/1");
             r.addFormatInt("A", "DP", 9);
             // B has an entry but no GT, so it gets ./. in the GT place and its DP after it. C has
             // no entry at all and gets ./. with nothing behind it.
             r.addFormatInt("B", "DP", 4);
         },
         {"A", "B", "C"},
         ".\t1\t.\tG\t.\t.\t.\t.\tGT:DP\t0/1:9\t./.:4\t./.\n"},
        {"GT first, others in byte order, trailing missing kept",
         [](VCFRecord& r) {
             r.ref = Allele("G", 1);
             r.addFormatInt("A", "PL", 0);
             r.addFormatInt("A", "AD", 1);
             r.addFormat("A", "GT", "1/1");
             r.addFormat("B", "GT", "0/0");
             r.addFormatInt("B", "Z", 0);
             // B was the only sample with Z, so removing it must take Z out of the FORMAT column
             // too. B still prints a dot for each of AD and PL, which only A has.
             r.removeFormat("B", "Z");
         },
         {"A", "B"},
         ".\t1\t.\tG\t.\t.\t.\t.\tGT:AD:PL\t1/1:1:0\t0/0:.:.\n"},
        {"no FORMAT keys at all prints GT",
         [](VCFRecord& r) {
             r.ref = Allele("G", 1);
             r.addFormat("A", "GT", "x");
             // The sample is left without a single key, yet the line still needs a FORMAT column,
             // so it falls back to GT and ./.
             r.removeFormat("A", "GT");
         },
         {"A"},
         ".\t1\t.\tG\t.\t.\t.\t.\tGT\t./.\n"},
        {"flag set on a key with values",
         [](VCFRecord& r) {
             r.ref = Allele("G", 1);
             r.addInfoInt("F", 3);
             // Turning a key into a flag drops the values it had: F=3 becomes F.
             r.setInfoFlag("F", true);
             r.addInfoDouble("AF", 2);
             // 0.125 is exact in binary and lies halfway between 0.12 and 0.13; the tie goes to
             // the even digit, giving 0.12.
             r.addInfoDouble("AF", 0.125);
             r.addInfoInt("X", -5);
             // Setting a flag to false removes the key, along with the value -5 added just before.
             r.setInfoFlag("X", false);
             // An empty value is still a value, so E does not turn into a flag. With the 1 added
             // next the list has two entries and prints as E=,1.
             r.addInfo("E", "%s", "");
             r.addInfo("E", "%d", 1);
         },
         {},
         ".\t1\t.\tG\t.\t.\t.\tAF=2.00,0.12;E=,1;F\n"},
    };
    VCFRecord r;
    for (const Case& c : cases) {
        r.clear();
        // Starts each case without the REF of the case before it; a case that needs one sets it in
        // its fill function.
        r.ref = Allele("", 0);
        c.fill(r);
        EXPECT_EQ(text(r, c.samples), c.line) << c.name;
    }
}

TEST(VCFRecord, ValuesAndLookups)
{
    VCFRecord r;
    std::string longValue(100, 'q');
    r.addInfo("LONG", "%s", longValue.c_str());
    EXPECT_EQ(r.getInfo("LONG")[0], longValue);
    r.addInfoDouble("D", 2);
    EXPECT_EQ(r.getInfo("D")[0], "2.00");
    EXPECT_TRUE(r.getInfo("NONE").empty());
    // The formatted text is 200 characters long and must come back whole, whatever buffer the
    // formatting starts with.
    r.addFormat("S", "K", "%s%s", longValue.c_str(), longValue.c_str());
    EXPECT_EQ(r.getFormat("S", "K")[0].size(), 200u);
    EXPECT_TRUE(r.getFormat("S", "NONE").empty());
    // Asking for an unknown sample gives an empty list, the same as asking for an unknown key of a
    // known sample.
    EXPECT_TRUE(r.getFormat("T", "K").empty());
    r.addFilter("a");
    EXPECT_TRUE(r.hasFilter("a"));
    EXPECT_FALSE(r.hasFilter("b"));
    r.clear();
    EXPECT_TRUE(std::isnan(r.qual));
    EXPECT_TRUE(r.info.empty() && r.samples.empty() && r.filters.empty());
    // Keys stay in byte order whatever order they were added in.
    for (const char* key : {"b", "B", "a", "_", "aa"})
        r.addInfoInt(key, 1);
    std::string keys;
    for (const auto& item : r.info)
        keys += item.first + " ";
    // Byte order puts capitals before the underscore and the underscore before small letters, and
    // a key before any longer key that starts with it, so a comes before aa.
    EXPECT_EQ(keys, "B _ a aa b ");
}

// The fixed-point writers give printf's own text: ties to even on exactly
// representable halves, values just off a half, signs of values that round
// to zero, whole and half values up to and past the largest whose double
// is exact at a half, numbers too long for a small buffer, NaN and the
// infinities.
TEST(VCFRecord, FixedPointValuesAsPrintf)
{
    // 0.49999999999999994 must print as 0 with no decimals, where adding a half and cutting off
    // would give 1. 4503599627370495.5 is 2^52 - 0.5, the largest double with a fraction; from
    // 2^52 on every double is whole.
    const double values[] = {0,
                             -0.0,
                             1,
                             -1,
                             -0.5,
                             3.5,
                             -7,
                             50,
                             123456.5,
                             4503599627370495.5,
                             -4503599627370495.5,
                             4503599627370496.0,
                             9007199254740991.0,
                             9007199254740992.0,
                             0.5000000000000001,
                             0.49999999999999994,
                             0.125,
                             0.375,
                             -0.125,
                             2.675,
                             1.005,
                             0.0005,
                             0.0015,
                             -0.0004,
                             -0.004,
                             0.5,
                             1.5,
                             2.5,
                             9.9995,
                             99.995,
                             -99.995,
                             1.0 / 3,
                             -2.0 / 3,
                             123456789.0125,
                             1e15 + 0.5,
                             1e20,
                             -1e22,
                             1e300,
                             -1e300,
                             1.7976931348623157e308,
                             4.9406564584124654e-324,
                             -2.2250738585072014e-308,
                             std::nan(""),
                             -std::nan(""),
                             HUGE_VAL,
                             -HUGE_VAL};
    // From 20 decimals on, the scale 10^20 no longer fits a 64-bit integer, so these two counts go
    // past what scaled integer arithmetic of that width can hold.
    for (int decimals : {0, 1, 2, 3, 4, 20, 21}) {
        for (double v : values) {
            // The longest text here is the largest double at 21 decimals: 309 digits, a point, 21
            // decimals and the closing zero make 332 bytes.
            char want[512];
            std::snprintf(want, sizeof want, "%.*f", decimals, v);
            // A new record for each value, because adding to a key appends and at(0) would
            // otherwise return the first value again.
            VCFRecord r;
            r.addInfoFixed("X", v, decimals);
            r.addFormatFixed("S", "X", v, decimals);
            EXPECT_EQ(r.getInfo("X").at(0), want) << v << " at " << decimals;
            EXPECT_EQ(r.getFormat("S", "X").at(0), want) << v << " at " << decimals;
            // addInfoDouble has no argument for decimals and must agree with the two-decimal form.
            if (decimals == 2) {
                r.addInfoDouble("D", v);
                EXPECT_EQ(r.getInfo("D").at(0), want) << v;
            }
        }
    }
}

TEST(VCFRecord, IntPairAsPrintf)
{
    // INT_MIN has no positive counterpart in int, so a writer that simply negates a negative
    // number would overflow on it.
    const int pairs[][2] = {{0, 0}, {1, -1}, {-7, 12345}, {INT_MAX, INT_MIN}, {INT_MIN, 0}};
    for (const auto& p : pairs) {
        char want[64];
        std::snprintf(want, sizeof want, "%d,%d", p[0], p[1]);
        VCFRecord r;
        r.addFormatIntPair("S", "AD", p[0], p[1]);
        r.addInfoIntPair("RPA", p[0], p[1]);
        // The pair is stored as one value with the comma inside it, not as two values, so the list
        // has a single entry.
        EXPECT_EQ(r.getFormat("S", "AD"), VCFValueList{want});
        EXPECT_EQ(r.getInfo("RPA"), VCFValueList{want});
    }
}

namespace {

// A record's INFO column as KEY=V1,V2;... in the map's order.
std::string infoText(const VCFRecord& r)
{
    // Each key gets an equals sign, even one without values, so the number of these signs in the
    // result is the number of keys.
    std::string text;
    for (const auto& item : r.info) {
        text += (text.empty() ? "" : ";") + item.first + "=";
        for (size_t k = 0; k < item.second.size(); ++k)
            text += (k ? "," : "") + item.second[k];
    }
    return text;
}

}  // namespace

// Keys added in byte order, out of it, and again (the last key too): one
// entry per key, its values in the order added, the keys in byte order.
TEST(VCFRecord, KeysAddedInAnyOrder)
{
    const struct {
        std::vector<const char*> adds;
        std::string want;
    } cases[] = {
        {{"A", "B", "C"}, "A=0;B=1;C=2"},
        {{"A", "B", "B", "C", "C"}, "A=0;B=1,2;C=3,4"},
        {{"C", "A", "B", "C", "D"}, "A=1;B=2;C=0,3;D=4"},
        {{"MAD", "MEDIAN", "MAD", "HCNT", "TLOD", "NLOD", "TLOD"}, "HCNT=3;MAD=0,2;MEDIAN=1;NLOD=5;TLOD=4,6"},
    };
    VCFRecord r;
    for (const auto& c : cases) {
        r.clear();
        // The value is the index of the step that added it, which shows both the order and the
        // owner: C, A, B, C, D gives C the values 0 and 3.
        for (size_t i = 0; i < c.adds.size(); ++i)
            r.addInfoText(c.adds[i], std::to_string(i));
        const std::string got = infoText(r);
        EXPECT_EQ(got, c.want);
        // The record is reused for every case, so a GT left behind by an earlier one would show
        // here as a second value.
        r.addFormatText("S", "GT", "0/1");
        EXPECT_EQ(r.getFormat("S", "GT"), VCFValueList{"0/1"});
    }
}

// Keys removed and added again, in a reused record: the others keep their
// values and the byte order, a removed key is absent, and one added again
// comes back with only its new values.
TEST(VCFRecord, KeysRemovedAndAddedAgain)
{
    const struct {
        std::vector<std::string> steps;  // "-K": remove K; "K": add a value to K
        std::string want;
    } cases[] = {
        {{"A", "B", "C", "-B"}, "A=0;C=2"},
        {{"A", "B", "C", "-A"}, "B=1;C=2"},
        {{"A", "B", "C", "-C", "-A", "-B"}, ""},
        {{"C", "A", "B", "-C", "D", "C"}, "A=1;B=2;C=5;D=4"},
        {{"B", "A", "-A", "-Z", "A", "B"}, "A=4;B=0,5"},
        {{"HCNT", "NLOD", "ECNT", "-HCNT", "MIN_ED", "HCNT"}, "ECNT=2;HCNT=5;MIN_ED=4;NLOD=1"},
    };
    VCFRecord r;
    for (const auto& c : cases) {
        r.clear();
        // In B, A, -A, -Z, A, B the first A gets 1 and loses it at step 2, removing the absent Z
        // does nothing, the new A gets 4, and B collects 0 and 5.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i][0] == '-')
                r.removeInfo(c.steps[i].c_str() + 1);
            else
                r.addInfoText(c.steps[i].c_str(), std::to_string(i));
        }
        const std::string got = infoText(r);
        EXPECT_EQ(got, c.want);
        // Checks that size() counts only the keys still present, not entries whose storage is kept
        // for later use.
        EXPECT_EQ(r.info.size(), static_cast<size_t>(std::count(c.want.begin(), c.want.end(), '=')));
    }
}

// A record refilled line after line keeps its storage, with each line's
// keys added out of byte order, some lines holding keys the others lack,
// and long keys placed where short ones were: every key's text and value
// list of a later line sits in storage the line with the most keys left.
TEST(VCFRecord, RefillKeepsStorage)
{
    // The first line must have at least as many keys as any later one, in INFO and for each
    // sample. A later line with more would need new storage and fail the address check.
    const std::vector<std::vector<const char*>> lines = {
        {"HCNT", "RPA", "RU", "MEDIAN_RIGHT_OFFSET", "NLOD", "ECNT", "TUMOR_SB_POWER_FWD"},
        {"HCNT", "MAD_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "NLOD", "ECNT"},
        {"TUMOR_SB_POWER_FWD", "MEDIAN_RIGHT_OFFSET", "ECNT", "A"},
        {"ECNT", "TUMOR_SB_POWER_REV", "HCNT", "NLOD", "MEDIAN_RIGHT_OFFSET", "RU", "RPA"},
    };
    auto fill = [](VCFRecord& r, const std::vector<const char*>& keys) {
        r.clear();
        for (size_t i = 0; i < keys.size(); ++i) {
            r.addInfoInt(keys[i], static_cast<int>(i));
            r.addFormatInt(i % 2 ? "TUMOR" : "NORMAL", keys[i], static_cast<int>(i));
        }
    };
    // Collects the addresses of each key's text and value list. They are only compared, never read
    // through, so it does not matter that the record changes afterwards.
    auto storage = [](const VCFRecord& r) {
        std::vector<const void*> at;
        for (const auto& item : r.info) {
            at.push_back(item.first.data());
            at.push_back(item.second.data());
        }
        for (const auto& sample : r.samples)
            for (const auto& item : sample.second) {
                at.push_back(item.first.data());
                at.push_back(item.second.data());
            }
        return at;
    };
    VCFRecord r;
    fill(r, lines[0]);
    const std::vector<const void*> first = storage(r);
    for (size_t k = 1; k < lines.size(); ++k) {
        fill(r, lines[k]);
        // Only membership is checked, not position, since a key may land in an entry that held a
        // different key on the first line.
        for (const void* p : storage(r))
            EXPECT_NE(std::find(first.begin(), first.end(), p), first.end()) << "line " << k;
        std::vector<std::string> keys(lines[k].begin(), lines[k].end());
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> got;
        for (const auto& item : r.info)
            got.push_back(item.first);
        EXPECT_EQ(got, keys) << "line " << k;
    }
}

// A record given the shape of another is empty, and filled as that one
// was, or with other keys, prints what a new record filled so prints.
TEST(VCFRecord, ShapedLikeAnother)
{
    static const char ref[] = "A";
    auto fill = [](VCFRecord& r, const std::vector<const char*>& keys) {
        r.clear();
        r.chrom = "1";
        r.pos = 9;
        r.ref = Allele(ref, 1);
        r.alts.push_back(Allele("T", 1));
        for (size_t i = 0; i < keys.size(); ++i) {
            r.addInfoInt(keys[i], static_cast<int>(i));
            r.addFormatInt(i % 2 ? "TUMOR" : "NORMAL", keys[i], static_cast<int>(i));
        }
        r.setInfoFlag("STR");
    };
    const std::vector<std::vector<const char*>> lines = {
        {"HCNT", "MEDIAN_RIGHT_OFFSET", "NLOD", "ECNT", "TUMOR_SB_POWER_FWD"},
        {"ECNT", "A", "HCNT"},
        {"TLOD", "HCNT", "MEDIAN_RIGHT_OFFSET", "NLOD", "ECNT", "TUMOR_SB_POWER_FWD", "Z"},
    };
    const std::vector<std::string> samples = {"TUMOR", "NORMAL"};
    VCFRecord shape;
    fill(shape, lines[0]);
    for (const auto& keys : lines) {
        VCFRecord shaped, fresh;
        // Fills the record with the longest line first, so the two checks after reserveLike show
        // that it empties a record already in use.
        fill(shaped, lines[2]);
        shaped.reserveLike(shape);
        EXPECT_TRUE(shaped.info.empty());
        EXPECT_TRUE(shaped.samples.empty());
        fill(shaped, keys);
        fill(fresh, keys);
        EXPECT_EQ(text(shaped, samples), text(fresh, samples));
    }
}

// A record reused with FILTER names of other lengths (long ones past a
// string's own buffer, short ones after long) lists exactly the names added
// since the last clear.
TEST(VCFRecord, FiltersAfterReuse)
{
    const std::vector<std::vector<const char*>> rounds = {
        {"multi_event_alt_allele_in_normal", "a"},
        {"b"},
        {},
        {"c", "homologous_mapping_event", "clustered_read_position"},
        {"PASS"},
    };
    VCFRecord r;
    for (size_t k = 0; k < rounds.size(); ++k) {
        // Alternates the two ways of emptying the list. Round 2 adds no names, so there
        // clearFilters alone must leave the list empty.
        if (k % 2)
            r.clear();
        else
            r.clearFilters();
        for (const char* name : rounds[k])
            r.addFilter(name);
        EXPECT_EQ(r.filters, std::vector<std::string>(rounds[k].begin(), rounds[k].end())) << "round " << k;
    }
}

// Records written under a matching header read back in bcftools as set.
TEST(VCFRecord, BcftoolsReadsWhatWePrint)
{
    // Declares the contig and each FILTER, INFO and FORMAT ID that the records below use, because
    // bcftools complains about undeclared ones and the test expects its error output to be empty.
    VCFHeader header;
    header.addItem("contig", "1", "length", "1000", static_cast<const char*>(nullptr));
    header.addItem("ALT", "NON_REF", "Description", "\"Any other allele\"", static_cast<const char*>(nullptr));
    header.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", static_cast<const char*>(nullptr));
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    header.addInfo("DB", "0", "Flag", "\"dbSNP\"");
    header.addInfo("AF", "A", "Float", "\"Frequency\"");
    for (const char* id : {"GT", "AD", "DP"})
        header.addStandardFormat(id);
    for (const char* name : {"S1", "S2", "S3"})
        header.addSample(name);

    // This local hides the text helper for the rest of the test, which is why the records are
    // printed through a handle directly.
    std::string text = header.toString();
    VCFRecord r;
    static const char reference[] = "acgtACGTNN";
    fillExample(r);
    // The example's sample S is not in this header, so its data is dropped and entered again under
    // S1.
    r.samples.clear();
    r.addFormat("S1", "GT", "0/1");
    r.addFormatInt("S1", "AD", 5);
    r.addFormatInt("S1", "AD", 7);
    r.addFormatInt("S2", "DP", 4);
    StringHandle out;
    // Successive prints append to the same handle, so out.data ends up with all three lines. They
    // are printed by rising position, 100, 200, 300, as tabix needs sorted input.
    r.print(&out, header.samples);

    r.clear();
    r.chrom = "1";
    r.pos = 199;
    r.ref = Allele(reference + 4, 1);
    r.alts.push_back(Allele("C", 1));
    r.alts.push_back(NonRefAllele);
    r.addFilter("LowQual");
    r.addInfoDouble("AF", 0.5);
    // AF is declared with one value per ALT, and this record has two ALTs, so it needs exactly two
    // values.
    r.addInfoDouble("AF", 0);
    r.addFormat("S3", "GT", "1/2");
    r.addFormatInt("S3", "DP", 11);
    r.print(&out, header.samples);

    r.clear();
    r.chrom = "1";
    r.pos = 299;
    r.ref = Allele(reference, 2);
    r.alts.push_back(Allele(symbolicAlleleCode("<*:DEL>", 7), 1));
    // Rounds to 0.00 in the file, so bcftools reads a quality of 0, not a missing one.
    r.qual = 0.004;
    r.print(&out, header.samples);

    ScratchDir dir;
    writeWhole(dir.path("ours.vcf"), text + out.data);
    // Written as BGZF through our own stream, then indexed as a user would.
    std::string gz = dir.path("ours.vcf.gz");
    IOHandle* handle = openIOHandle(gz.c_str(), "w");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(handle->write(out.data.data(), out.data.size()), static_cast<ssize_t>(out.data.size()));
    // The file must be closed before tabix reads it, and the return value is checked because a
    // failed last write may only show up here.
    ASSERT_EQ(handle->close(), 0);
    delete handle;
    runCommand("tabix -p vcf '" + gz + "'");
    // The region option makes bcftools use the index, so this also shows that the compressed file
    // can be indexed and searched.
    ChildResult query = runShell("bcftools view -r 1 '" + gz +
                                 "' | bcftools query -f "
                                 "'%POS %REF %ALT %QUAL %FILTER %INFO/DP %INFO/DB %INFO/AF [ %GT/%AD/%DP]\\n'");
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.err, "");
    EXPECT_EQ(query.out, "100 ACG Tcg 30.5 . 12 1 .  0/1/5,7/. ./././4 ./././.\n"
                         "200 A C,<NON_REF> . LowQual . . 0.5,0  ./././. ./././. 1/2/./11\n"
                         "300 AC <*:DEL> 0 . . . .  ./././. ./././. ./././.\n");
}

// Input lines seen through VCFLine and printed again through VCFRecord read
// the same in bcftools.
TEST(VCFRecord, RoundTripThroughLineView)
{
    const std::string input = "##fileformat=VCFv4.2\n"
                              "##contig=<ID=1,length=1000>\n"
                              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                              "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
                              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                              "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n"
                              "1\t10\trs1\tACG\tA,T\t50\tPASS\tDB;DP=3\tGT:AD:DP\t0/1:1,2,0:3\t1|1:0,0,3:3\n"
                              "1\t20\t.\tC\t<NON_REF>\t.\t.\tEND=30\tGT:DP\t0/0:7\t./.:.\n"
                              "1\t40\t.\tT\t<*:DEL>\t3.25\t.\t.\tGT\t0/1\t./.\n";
    ScratchDir dir;
    writeWhole(dir.path("in.vcf"), input);

    VCFHeader header;
    // The return value is the length of the header text, so the records start at that offset.
    size_t headerLength = header.parse(input.data(), input.size());
    std::string ours = header.toString();
    std::vector<char> buffer(input.begin() + headerLength, input.end());
    // The closing zero ends the loop below once the last line has been taken.
    buffer.push_back(0);
    VCFRecord r;
    for (char* line = buffer.data(); *line;) {
        // Every input line ends in a newline, so the search always finds one. Overwriting it with
        // a zero makes the line a string of its own for the parser.
        char* newline = std::strchr(line, '\n');
        *newline = 0;
        VCFLine view;
        ASSERT_EQ(view.parse(line), 0);
        r.clear();
        r.chrom = view.getChrom();
        r.pos = view.pos;
        r.end = view.end;
        if (std::strcmp(view.getID(), "."))
            r.id = view.getID();
        r.ref = Allele(view.getRef(), static_cast<int32_t>(std::strlen(view.getRef())));
        for (const char* alt = view.getAlt(); *alt;) {
            size_t n = std::strcspn(alt, ",");
            // A name without a code gives an empty string, so a zero first byte means plain bases,
            // which are then taken from the line with their length.
            const char* code = symbolicAlleleCode(alt, n);
            r.alts.push_back(*code ? Allele(code, 1) : Allele(alt, static_cast<int32_t>(n)));
            // Steps over the comma only if there is one. For A,T the first step moves two
            // characters to T and the second moves one to the closing zero, which ends the loop.
            alt += n + (alt[n] == ',');
        }
        // A missing QUAL has to stay NaN: atof would turn the dot into 0 and the record would
        // print 0.00.
        if (std::strcmp(view.getQual(), "."))
            r.qual = std::atof(view.getQual());
        if (std::strcmp(view.getFilter(), "."))
            r.addFilter(view.getFilter());
        // Index -1 walks the INFO column, and the sample numbers used further down walk the sample
        // columns. The iterator is done when its index turns negative.
        for (VCFFieldIterator it(&view, -1); it.index >= 0; it.next()) {
            std::string key(it.key, it.keyLength);
            if (key == ".")
                continue;
            // The value starting right where the key ends means there was no equals sign, so the
            // entry is a flag.
            if (it.value == it.key + it.keyLength)
                r.setInfoFlag(key.c_str(), true);
            else
                r.addInfo(key.c_str(), "%.*s", it.valueLength, it.value);
        }
        for (size_t s = 0; s < header.samples.size(); ++s)
            for (VCFFieldIterator it(&view, static_cast<int>(s)); it.index >= 0; it.next())
                if (it.valueLength && std::string(it.value, it.valueLength) != ".")
                    r.addFormat(header.samples[s].c_str(), std::string(it.key, it.keyLength).c_str(), "%.*s",
                                it.valueLength, it.value);
        r.format(ours, header.samples);
        line = newline + 1;
    }
    writeWhole(dir.path("ours.vcf"), ours);
    // Both files go through bcftools because the texts may differ in form, such as QUAL 50 against
    // 50.00, and still mean the same.
    std::string theirs = runCommand("bcftools view -H '" + dir.path("in.vcf") + "'");
    ChildResult again = runShell("bcftools view -H '" + dir.path("ours.vcf") + "'");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, theirs);
}
