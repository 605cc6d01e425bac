/*
 * Pins down how the text parsers treat numbers, booleans, split fields, key-value lists and blank
 * lines, and how streams opened on one file keep separate positions. The lenient number parsers
 * follow strtol and strtod, stopping at the first character that does not fit, while the strict
 * ones refuse such text. Parsers return 0, EINVAL or ERANGE and deliver the value through a
 * reference, so the tests preset that variable to see what a failure leaves in it. Splitters and
 * key-value parsers add to the container they are given.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "base/parsers.h"

namespace {

// The C library's own verdict, to compare the checked parsers against.
int referenceLong(const char* text, long& v)
{
    const char* p = text;
    // Looks past any run of signs and spaces just to choose the base. That is looser than strtol,
    // but harmless: "--5" selects base 10 and strtol itself then converts nothing.
    while (*p == '-' || *p == '+' || isspace(static_cast<unsigned char>(*p)))
        ++p;
    // The base follows the C prefixes: "0x1A" is 26, "010" is 8, and "08" is 0 because the octal
    // reading stops before the 8.
    int base = !*p ? 10 : (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? 16 : p[0] == '0' ? 8 : 10;
    // strtol sets errno on failure but does not clear it on success, so an old ERANGE would be
    // taken for this call's.
    errno = 0;
    char* end;
    v = strtol(text, &end, base);
    if (errno == ERANGE)
        return ERANGE;
    // An unmoved end pointer means that no digits were read; trailing text is accepted, so "12abc"
    // gives 12.
    return end == text ? EINVAL : 0;
}

}  // namespace

TEST(Parsers, IntegersAgreeWithTheCLibrary)
{
    const char* texts[] = {"0",
                           "1",
                           "-1",
                           "+7",
                           "  42",
                           "\t-9",
                           "0x1A",
                           "0X1a",
                           "-0x10",
                           "010",
                           "08",
                           "0",
                           "",
                           "abc",
                           "-",
                           "+",
                           "12abc",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "99999999999999999999",
                           "-99999999999999999999",
                           "9223372036854775807",
                           "9223372036854775808",
                           "-9223372036854775808",
                           "0x7fffffffffffffff",
                           "0xffffffffffffffffff",
                           "  +0x20",
                           "1e5",
                           "0.5",
                           "--5",
                           "+-5",
                           " ",
                           "0777",
                           "09",
                           "0x",
                           "4294967295",
                           "4294967296",
                           "-0"};
    for (const char* t : texts) {
        long ref;
        int refRc = referenceLong(t, ref);
        int64 v = -12345;
        int rc = parseLong(t, v);
        EXPECT_EQ(rc, refRc) << "'" << t << "'";
        // Holds for refused text as well: strtol yields 0 there, so parseLong must overwrite the
        // preset -12345 with 0, whereas parseInt below leaves its variable alone.
        EXPECT_EQ(v, ref) << "'" << t << "'";

        int iv = -777;
        int irc = parseInt(t, iv);
        if (refRc == EINVAL) {
            EXPECT_EQ(irc, EINVAL) << t;
            EXPECT_EQ(iv, -777) << t;
        } else if (refRc == ERANGE || ref < INT_MIN || ref > INT_MAX) {
            // A value that fits a long but not an int is also out of range and saturates by its
            // sign: 2147483648 gives INT_MAX, -2147483649 gives INT_MIN.
            EXPECT_EQ(irc, ERANGE) << t;
            EXPECT_EQ(iv, ref < 0 ? INT_MIN : INT_MAX) << t;
        } else {
            EXPECT_EQ(irc, 0) << t;
            EXPECT_EQ(iv, ref) << t;
        }
    }
}

TEST(Parsers, EdgeCases)
{
    struct IntCase {
        const char* text;
        int rc;
        int out;
    } ints[] = {{"0x1A", 0, 26},
                {"-0x10", 0, -16},
                {"010", 0, 8},
                {"08", 0, 0},
                {" 42", 0, 42},
                {"", EINVAL, 99},
                {"abc", EINVAL, 99},
                {"2147483648", ERANGE, INT_MAX},
                {"12345678901234567890", ERANGE, INT_MAX},
                {"-12345678901234567890", ERANGE, INT_MIN},
                {"12abc", 0, 12}};
    for (const auto& c : ints) {
        // The preset 99 is what the EINVAL rows expect back, which shows that refused text leaves
        // the variable untouched, while ERANGE rows store the nearest limit.
        int v = 99;
        EXPECT_EQ(parseInt(c.text, v), c.rc) << c.text;
        EXPECT_EQ(v, c.out) << c.text;
    }
    int r = 0;
    // Out of range stores the nearer bound along with the error: 5 in [1, 4] becomes 4, and 0
    // becomes 1.
    EXPECT_EQ(parseIntInRange("5", 1, 4, r), ERANGE);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(parseIntInRange("0", 1, 4, r), ERANGE);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(parseIntInRange("3", 1, 4, r), 0);
    EXPECT_EQ(r, 3);

    unsigned u = 0;
    EXPECT_EQ(parseUnsigned("4294967295", u), 0);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    u = 0;
    EXPECT_EQ(parseUnsigned("4294967296", u), ERANGE);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    u = 0;
    // A negative number is not wrapped silently: it reports ERANGE and stores the maximum, just as
    // overflow does.
    EXPECT_EQ(parseUnsigned("-1", u), ERANGE);
    EXPECT_EQ(u, 0xFFFFFFFFu);

    int64 l = 0;
    EXPECT_EQ(parseLong("9223372036854775808", l), ERANGE);
    EXPECT_EQ(l, LONG_MAX);
    EXPECT_EQ(parseLongInRange("-5", 0, 10, l), ERANGE);
    EXPECT_EQ(l, 0);

    uint64 ul = 0;
    EXPECT_EQ(parseUnsignedLong("18446744073709551615", ul), 0);
    EXPECT_EQ(ul, ULONG_MAX);
    EXPECT_EQ(parseUnsignedLong("9223372036854775808", ul), ERANGE);
    EXPECT_EQ(ul, 0u);

    bool b = false;
    EXPECT_EQ(parseBool("TRUE", b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(parseBool("False", b), 0);
    EXPECT_FALSE(b);
    for (const char* bad : {" true", "1", "yes", ""}) {
        // Preset to true so that a refused text which stored false would show up.
        b = true;
        EXPECT_EQ(parseBool(bad, b), EINVAL) << bad;
        EXPECT_TRUE(b);
    }
}

TEST(Parsers, Doubles)
{
    struct Case {
        const char* text;
        int rc;
        double out;
    } cases[] = {{"1e400", ERANGE, DBL_MAX}, {"-1e400", ERANGE, -DBL_MAX},
                 {"1e-400", ERANGE, 0},      {"0x1p3", 0, 8},
                 {"2.5x", 0, 2.5},           {"", EINVAL, 0},
                 {"inf", ERANGE, DBL_MAX},   {"-infinity", ERANGE, -DBL_MAX},
                 {"4.9e-324", 0, 4.9e-324}};
    for (const auto& c : cases) {
        // No row expects -1, so every call must store something, even for the empty text, which
        // yields 0 with EINVAL. Infinities count as out of range and become the largest finite
        // double, whereas the smallest subnormal, 4.9e-324, is an ordinary result.
        double d = -1;
        EXPECT_EQ(parseDouble(c.text, d), c.rc) << c.text;
        EXPECT_EQ(d, c.out) << c.text;
    }
    double d = 0;
    EXPECT_EQ(parseDouble("nan", d), 0);
    EXPECT_TRUE(std::isnan(d));
    EXPECT_EQ(parseDoubleInRange("1.5", 0, 1, d), ERANGE);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(parseDoubleInRange("-0.5", 0, 1, d), ERANGE);
    EXPECT_EQ(d, 0);
    // NaN is neither below nor above a bound, so the range check lets it through.
    EXPECT_EQ(parseDoubleInRange("nan", 0, 1, d), 0);
    // The overflowed value is clamped to the caller's bound, 1, and not left at DBL_MAX.
    EXPECT_EQ(parseDoubleInRange("1e400", 0, 1, d), ERANGE);
    EXPECT_EQ(d, 1);
}

// Option values a user typed: what strtol/strtod would half-read ("10x" as
// 10, "1.5" as 1, " 2" or "0x10") is refused, and so is a value out of range.
TEST(Parsers, StrictNumbers)
{
    // Unlike parseInt, a leading zero does not mean octal here: "010" is 10. Out-of-range rows
    // expect 0 and not a bound, so nothing is clamped either.
    struct WholeCase {
        const char* text;
        int rc;
        long out;
    } wholeCases[] = {{"42", 0, 42},      {"-5", 0, -5},       {"+7", 0, 7},
                      {"010", 0, 10},     {"", EINVAL, 0},     {"-", EINVAL, 0},
                      {" 1", EINVAL, 0},  {"1 ", EINVAL, 0},   {"10x", EINVAL, 0},
                      {"1.5", EINVAL, 0}, {"0x10", EINVAL, 0}, {"abc", EINVAL, 0},
                      {"101", ERANGE, 0}, {"-101", ERANGE, 0}, {"99999999999999999999", ERANGE, 0}};
    // The views read a field inside a longer text: what follows it counts
    // for nothing.
    for (const auto& c : wholeCases) {
        long v = 0;
        EXPECT_EQ(parseWholeNumber(c.text, -100, 100, v), c.rc) << c.text;
        EXPECT_EQ(v, c.out) << c.text;
        // The digit appended right after the field would change the number if the parser read past
        // the view: "42" is followed by 5, and 425 would be out of range.
        const std::string field = std::string(c.text) + "5;END=3";
        v = 0;
        EXPECT_EQ(parseWholeNumber(std::string_view(field.data(), strlen(c.text)), -100, 100, v), c.rc) << c.text;
        EXPECT_EQ(v, c.out) << c.text;
    }
    struct DecimalCase {
        const char* text;
        int rc;
        double out;
    } decimalCases[] = {{"2", 0, 2},          {"2.5", 0, 2.5},     {"-.5", 0, -0.5},     {"3.", 0, 3},
                        {"1e-3", 0, 1e-3},    {"+2.5E+1", 0, 25},  {"", EINVAL, 0},      {".", EINVAL, 0},
                        {"-", EINVAL, 0},     {"2.5x", EINVAL, 0}, {" 2", EINVAL, 0},    {"2 ", EINVAL, 0},
                        {"1e", EINVAL, 0},    {"1e+", EINVAL, 0},  {"0x1p3", EINVAL, 0}, {"inf", EINVAL, 0},
                        {"nan", EINVAL, 0},   {"1,5", EINVAL, 0},  {"1e400", ERANGE, 0}, {"101", ERANGE, 0},
                        {"-100.5", ERANGE, 0}};
    for (const auto& c : decimalCases) {
        double d = 0;
        EXPECT_EQ(parseDecimal(c.text, -100, 100, d), c.rc) << c.text;
        EXPECT_EQ(d, c.out) << c.text;
        // The appended 5 would also complete an unfinished exponent: "1e" must stay refused
        // although the buffer reads "1e5".
        const std::string field = std::string(c.text) + "5;END=3";
        d = 0;
        EXPECT_EQ(parseDecimal(std::string_view(field.data(), strlen(c.text)), -100, 100, d), c.rc) << c.text;
        EXPECT_EQ(d, c.out) << c.text;
    }
    double d = 0;
    // A default view has a null data pointer and no length, and counts as empty text.
    EXPECT_EQ(parseDecimal(std::string_view(), -1, 1, d), EINVAL);
    // A long one, past the plain reader and the copy's room on the stack.
    const std::string longText = std::string(70, '1') + "e-70";
    // Seventy ones scaled by 1e-70 make about 0.111, well inside the range, and the result must
    // equal strtod's to the last bit.
    EXPECT_EQ(parseDecimal(std::string_view(longText), -100, 100, d), 0);
    EXPECT_EQ(d, strtod(longText.c_str(), nullptr));
}

TEST(Parsers, Splitters)
{
    struct Case {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    } cases[] = {{"a,,b", ",", {"a", "", "b"}}, {",a", ",", {"", "a"}}, {"a,", ",", {"a"}}, {"", ",", {}},
                 {"a::b::", "::", {"a", "b"}},  {"abc", ",", {"abc"}}};
    for (const auto& c : cases) {
        // The entry already present must survive, since splitString appends. Empty pieces at the
        // start and in the middle are kept, but one after the last separator is dropped: "a,"
        // gives just "a".
        std::vector<std::string> out{"keep"};
        splitString(c.text, c.sep, out);
        std::vector<std::string> want{"keep"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, want) << c.text;

        // The in-place variant takes a writable buffer and returns pointers, so it works on a copy
        // that lives as long as they are read.
        std::string copy = c.text;
        std::vector<char*> ptrs;
        splitStringInPlace(&copy[0], c.sep, ptrs);
        ASSERT_EQ(ptrs.size(), c.pieces.size()) << c.text;
        for (size_t i = 0; i < ptrs.size(); ++i)
            EXPECT_EQ(std::string(ptrs[i]), c.pieces[i]);
    }
    std::string f, s;
    // Splits at the first separator alone, so the value may contain it again.
    splitFirst("k=v=w", "=", f, s);
    EXPECT_EQ(f, "k");
    EXPECT_EQ(s, "v=w");
    // Without a separator the second part is cleared; it still held "v=w" from the call before.
    splitFirst("novalue", "=", f, s);
    EXPECT_EQ(f, "novalue");
    EXPECT_EQ(s, "");
    char buf[] = "key::value";
    char *a, *b;
    EXPECT_EQ(splitFirstInPlace(buf, "::", a, b), 2);
    EXPECT_STREQ(a, "key");
    EXPECT_STREQ(b, "value");
    char buf2[] = "plain";
    // With no separator found, the return value is 0 and the second pointer is null, not an empty
    // string.
    EXPECT_EQ(splitFirstInPlace(buf2, "::", a, b), 0);
    EXPECT_EQ(b, nullptr);
}

TEST(Parsers, KeyValueMap)
{
    std::map<std::string, std::string> m{{"keep", "me"}};
    // Existing keys stay, and for a repeated key the last value wins; the list variant further
    // down keeps both entries in order.
    parseKeyValueMap("a=1,b=2,a=3", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"keep", "me"}}));
    m.clear();
    parseKeyValueMap("a", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", ""}}));
    m.clear();
    // The text splits into "a=1" and one empty piece, the final empty one being dropped as in
    // splitString, and the empty piece becomes an empty key with an empty value.
    parseKeyValueMap("a=1,,", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"", ""}, {"a", "1"}}));
    m.clear();
    parseKeyValueMap("x=y=z", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"x", "y=z"}}));
    std::vector<std::pair<std::string, std::string>> list;
    parseKeyValueList("a=1,a=2", ",", "=", list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].second, "2");
}

// A reader's blank lines: held until a line with text follows, then given
// back (the first one's number and how many); dropped at the end.
TEST(Parsers, BlankLineHold)
{
    BlankLineHold blanks;
    long count = -1;
    EXPECT_FALSE(blanks.hold("row\n", 1));
    // With nothing held, release returns 0 as the line number and sets the count to 0 as well.
    EXPECT_EQ(blanks.release(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(blanks.hold("\n", 2));
    EXPECT_TRUE(blanks.hold(" \t\r\n", 3));
    EXPECT_TRUE(blanks.hold("", 4));
    EXPECT_FALSE(blanks.hold(" x\n", 5));
    EXPECT_EQ(blanks.release(&count), 2);
    EXPECT_EQ(count, 3);
    // The release before emptied the hold; the count argument may be left out.
    EXPECT_EQ(blanks.release(), 0);
    EXPECT_TRUE(isBlankLine("\r\n"));
    EXPECT_FALSE(isBlankLine("#\n"));
}

TEST(Parsers, PreadFile)
{
    char path[] = "/tmp/tv_pread_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data;
    // The pattern repeats every 26 bytes, so a read from a wrong offset differs unless it is off
    // by a multiple of 26.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    FILE* base = fopen(path, "r");
    ASSERT_NE(base, nullptr);
    // Both streams are opened over the same file, yet each must keep its own position.
    FILE* s1 = openPreadFile(base, 0);
    FILE* s2 = openPreadFile(base, 4096);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    auto readAt = [&](FILE* s, long off, size_t n) {
        std::string out(n, '\0');
        EXPECT_EQ(fseek(s, off, SEEK_SET), 0);
        EXPECT_EQ(fread(&out[0], 1, n, s), n);
        return out;
    };
    // Seeks and reads on one stream run while the other does the same; with a shared file position
    // they would disturb each other and return the wrong bytes.
    std::thread t([&] { EXPECT_EQ(readAt(s1, 150000, 1000), data.substr(150000, 1000)); });
    EXPECT_EQ(readAt(s2, 7, 70000), data.substr(7, 70000));
    t.join();
    // Seeking exactly to the end is allowed, one byte further is refused.
    EXPECT_EQ(fseek(s1, static_cast<long>(data.size()), SEEK_SET), 0);
    EXPECT_NE(fseek(s1, static_cast<long>(data.size()) + 1, SEEK_SET), 0);
    // Neither stream's reads have moved the position of the file underneath.
    EXPECT_EQ(ftell(base), 0);
    fclose(s1);
    fclose(s2);
    fclose(base);
    unlink(path);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE* pf = fdopen(p[0], "r");
    // Cleared first so that the ESPIPE checked below comes from this call: a pipe has no positions
    // to read at.
    errno = 0;
    EXPECT_EQ(openPreadFile(pf, 0), nullptr);
    EXPECT_EQ(errno, ESPIPE);
    // This also closes p[0], which the stream took over in fdopen, so just the write end is left
    // to close.
    fclose(pf);
    close(p[1]);
}
