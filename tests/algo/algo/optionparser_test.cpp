/*
 * Checks OptionParser, which reads option words by getopt_long's rules and prints the usage text
 * for them. Parsing reports through getopt's globals: optarg holds an option's value and optind
 * the first word not taken, so the tests that parse share this state and the order of their calls
 * matters. One helper turns the printed usage into a string; another runs a parse to its end and
 * gathers the results as text to compare.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/algo/optionparser.h"

namespace {

std::string printed(const OptionParser& p, const char* title)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    p.print(f, title);
    // The stream settles buf and len when it is closed, so the copy must come after fclose. The
    // buffer then belongs to the caller, who frees it.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Help text starts after 24 characters: 8 up to and including the dashes, a name padded to 15, and
// a blank. A longer name pushes the help to the next line, and an entry with null help prints
// nothing.
TEST(OptionParser, PrintLayout)
{
    struct Case {
        OptionEntry entry;
        const char* expected;
    } cases[] = {
        {{"reference", 1, 'r', "Reference file (FASTA)"}, "  -r, --reference       Reference file (FASTA)\n"},
        {{"interval", 1, 0, "Intervals"}, "      --interval        Intervals\n"},
        // 15 characters still fit the first column; 16 do not.
        {{"abcdefghijklmno", 0, 0, "fits"}, "      --abcdefghijklmno fits\n"},
        {{"abcdefghijklmnop", 0, 0, "wraps"}, "      --abcdefghijklmnop\n                        wraps\n"},
        {{"abcdefghijklmnop", 0, 'x', "wraps"}, "  -x, --abcdefghijklmnop\n                        wraps\n"},
        {{"two", 0, 0, "first\nsecond"}, "      --two             first\n                        second\n"},
        {{"trail", 0, 0, "line\n"}, "      --trail           line\n                        \n"},
        {{"hidden", 0, 'z', nullptr}, ""},
    };
    for (const Case& c : cases) {
        OptionParser p;
        p.addOption(c.entry);
        EXPECT_EQ(printed(p, nullptr), c.expected) << c.entry.name;
    }
    OptionParser p;
    EXPECT_EQ(printed(p, "\nOptions:"), "\nOptions:\n");
}

struct Parsed {
    std::vector<std::string> seen;  // "letter=arg" or "long:name=arg"
    std::vector<std::string> rest;
};

// argv and optarg point into the strings of words, so words may not change size during the parse,
// and values are copied out before the return.
Parsed parseAll(OptionParser& p, std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    Parsed r;
    int index = -1, c;
    while ((c = p.parse(argc, argv.data(), &index)) != -1) {
        // Code 0 means an option without a letter, and index then tells which entry it was.
        // Otherwise the code is the letter itself, or '?' for a refused word.
        std::string s = c == 0 ? std::string("long:") + p.entry(index).name : std::string(1, static_cast<char>(c));
        if (optarg)
            s += "=" + std::string(optarg);
        r.seen.push_back(s);
    }
    for (int i = optind; i < argc; ++i)
        r.rest.push_back(argv[i]);
    return r;
}

TEST(OptionParser, Parse)
{
    static const OptionEntry table[] = {
        {"dbsnp", 1, 'd', "dbSNP"}, {"flag", 0, 0, nullptr},  {"maybe", 2, 'm', "optional"},
        {"level", 1, 0, "level"},   {nullptr, 0, 0, nullptr},
    };
    OptionParser p;
    p.addTable(table);
    testing::internal::CaptureStderr();
    // An optional value counts when joined by '='. So "--maybe" followed by "word" gives a bare m
    // and leaves "word" in the rest, while "--level" must have a value and takes the "3".
    Parsed r = parseAll(p, {"X", "-d", "a.vcf", "out.vcf", "--dbsnp=b.vcf", "--flag", "--maybe", "word", "--maybe=v",
                            "--level", "3", "--nope"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"d=a.vcf", "d=b.vcf", "long:flag", "m", "m=v", "long:level=3", "?"}));
    // Non-option words are moved behind the options.
    EXPECT_EQ(r.rest, (std::vector<std::string>{"out.vcf", "word"}));
    EXPECT_EQ(err, "X: unrecognized option '--nope'\n");

    // A second parse of a vector with existing caches needs a reset.
    std::vector<std::string> words{"Y", "--flag"};
    std::vector<char*> argv{&words[0][0], &words[1][0], nullptr};
    int index;
    OptionParser q;
    q.addTable(table);
    // The parse above left optind at 10, past the 2 words here, yet --flag is found: a new parser
    // does not go on from another's position.
    EXPECT_EQ(q.parse(2, argv.data(), &index), 0);
    EXPECT_EQ(q.parse(2, argv.data(), &index), -1);
    EXPECT_EQ(q.parse(2, argv.data(), &index), -1);
    optind = 0;
    EXPECT_EQ(q.parse(2, argv.data(), &index), 0);
    // A change to the table starts afresh by itself.
    q.addOption({"other", 0, 0, nullptr});
    EXPECT_EQ(q.parse(2, argv.data(), &index), 0);
}

TEST(OptionParser, NextNamesEveryOptionByItsLongName)
{
    static const OptionEntry table[] = {
        {"dbsnp", 1, 'd', "dbSNP"}, {"flag", 0, 0, nullptr},  {"maybe", 2, 'm', "optional"},
        {"level", 1, 0, "level"},   {nullptr, 0, 0, nullptr},
    };
    OptionParser p;
    p.addTable(table);
    std::vector<std::string> words{"X",         "-d",     "a.vcf",   "out.vcf", "--dbsnp=b.vcf", "--flag", "-m",
                                   "--maybe=v", "--nope", "--level", "3",       "--level"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> seen;
    testing::internal::CaptureStderr();
    // Null ends the loop, while a refused word comes back as an empty string, so testing for
    // emptiness instead would stop at "--nope".
    while (const char* option = p.next(static_cast<int>(words.size()), argv.data()))
        seen.push_back(std::string(option) + (optarg ? "=" + std::string(optarg) : ""));
    testing::internal::GetCapturedStderr();
    // Short letters by their long names; an unknown word and a missing value
    // are the empty name.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"dbsnp=a.vcf", "dbsnp=b.vcf", "flag", "maybe", "maybe=v", "", "level=3", ""}));
    EXPECT_STREQ(argv[static_cast<size_t>(optind)], "out.vcf");
}

TEST(OptionParser, UniqueAbbreviations)
{
    // A table name may end in a blank: users reach it by its unique prefix,
    // and the usage shows the name as it stands.
    static const OptionEntry table[] = {
        {"coverage_cap ", 1, 0, "cap"},
        {"count_type", 1, 0, "type"},
        {"cost", 0, 0, nullptr},
        // Two names that differ in nothing else: a shared prefix names
        // neither (getopt_long alone would take the first).
        {"min_qual", 1, 0, nullptr},
        {"min_qual_asm", 1, 0, nullptr},
        {nullptr, 0, 0, nullptr},
    };
    OptionParser p;
    p.addTable(table);
    testing::internal::CaptureStderr();
    // A prefix works when it fits one name: "--cov" and "--count" do, while "--co" fits three and
    // is refused.
    Parsed r = parseAll(p, {"W", "--coverage_cap", "300", "--cov=5", "--count", "2", "--cos", "--co", "1"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"long:coverage_cap =300", "long:coverage_cap =5", "long:count_type=2",
                                                "long:cost", "?"}));
    EXPECT_NE(err.find("ambiguous"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    optind = 0;
    // An exact name beats a longer one that begins with it, so "--min_qual" is accepted.
    // "--min_qual_a" fits one name, but "--min_q" fits both and is refused with or without a
    // joined value.
    r = parseAll(p, {"V", "--min_qual", "1", "--min_qual_a=2", "--min_q", "3", "--min_q=4"});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"long:min_qual=1", "long:min_qual_asm=2", "?", "?"}));
    EXPECT_EQ(err, "V: option '--min_q' is ambiguous; possibilities: '--min_qual' '--min_qual_asm'\n"
                   "V: option '--min_q' is ambiguous; possibilities: '--min_qual' '--min_qual_asm'\n");
    EXPECT_EQ(printed(p, nullptr), "      --coverage_cap    cap\n      --count_type      type\n");
}

TEST(OptionParser, FromGetoptTable)
{
    static const struct option table[] = {
        {"alpha", required_argument, nullptr, 'a'},
        {"beta", no_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    OptionParser p(table);
    // The closing entry with a null name is not counted. The two real ones carry no help, so they
    // parse as usual but do not appear in the usage.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.entry(0).shortName, 'a');
    EXPECT_EQ(p.entry(1).help, nullptr);
    Parsed r = parseAll(p, {"Z", "-a", "1", "--beta"});
    EXPECT_EQ(r.seen, (std::vector<std::string>{"a=1", "long:beta"}));
    EXPECT_EQ(printed(p, nullptr), "");
}

}  // namespace
