#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/shell.h"

TEST(RedactSecrets, Table)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/data/ref.fa", "/data/ref.fa"},
        {"file:///data/ref.fa", "file:///data/ref.fa"},
        {"https://host/ref.fa", "https://host/ref.fa"},
        {"https://user:pass@host:8443/ref.fa", "https://REDACTED@host:8443/ref.fa"},
        {"s3://AKIA:secret@bucket/a@b.fa", "s3://REDACTED@bucket/a@b.fa"},
        {"https://b.s3.amazonaws.com/x.bam?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F1&"
         "X-Amz-Signature=ab12&x-amz-security-token=tok",
         "https://b.s3.amazonaws.com/x.bam?X-Amz-Algorithm=AWS4&X-Amz-Credential=REDACTED&"
         "X-Amz-Signature=REDACTED&x-amz-security-token=REDACTED"},
        {"https://acct.blob.core.windows.net/c/x.bam?sv=2020&sig=abc%3D#frag",
         "https://acct.blob.core.windows.net/c/x.bam?sv=2020&sig=REDACTED#frag"},
        {"driver -i https://u:p@h/a.bam?token=t1 -r /ref.fa --token x",
         "driver -i https://REDACTED@h/a.bam?token=REDACTED -r /ref.fa --token x"},
        {"\"http://h/a?sig=1\",x", "\"http://h/a?sig=REDACTED\",x"},
        // The colon of a message after the URL stays; one inside it is kept.
        {"Failed to open http://h/a.bam?sig=1: timed out", "Failed to open http://h/a.bam?sig=REDACTED: timed out"},
        {"Failed to open http://u:p@h:80/a.bam: refused", "Failed to open http://REDACTED@h:80/a.bam: refused"},
        {"at http://h/a?sig=1:", "at http://h/a?sig=REDACTED:"},
        {"http://h/a?sig=1:2", "http://h/a?sig=REDACTED"},
        // An input named with its index: two URLs, each with its secrets.
        {"-i https://h/a.bam?token=t1##idx##https://u:p@h/a.bai?X-Amz-Signature=s2 -t 2",
         "-i https://h/a.bam?token=REDACTED##idx##https://REDACTED@h/a.bai?X-Amz-Signature=REDACTED -t 2"},
        {"https://h/a.bam##idx##https://h/a.bai?sig=s2", "https://h/a.bam##idx##https://h/a.bai?sig=REDACTED"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
}

// A name in a suggested command is printed as it is when no shell reads
// anything into it, and otherwise quoted so that bash and sh, given the
// word, see the name itself.
TEST(ShownShellWord, QuotesOnlyWhatAShellWouldRead)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"sample.bam", "sample.bam"},
        {"/data/run_1/S-2.sorted.bam", "/data/run_1/S-2.sorted.bam"},
        {"x+y,z:1@h%2=3.bam", "x+y,z:1@h%2=3.bam"},
        {"\xc3\xa9"
         "chantillon.bam",
         "\xc3\xa9"
         "chantillon.bam"},
        {"a b.bam", "'a b.bam'"},
        {"a;rm x.bam", "'a;rm x.bam'"},
        {"$(touch pwned).bam", "'$(touch pwned).bam'"},
        {"`id`.bam", "'`id`.bam'"},
        {"it's.bam", R"('it'\''s.bam')"},
        {"''", R"(''\'''\''')"},
        {"*.bam", "'*.bam'"},
        {R"(a"b\c!{1,2}[x]&|<>()#~^?.bam)", R"('a"b\c!{1,2}[x]&|<>()#~^?.bam')"},
        {"=ls", "'=ls'"},
        {"~/in.bam", "'~/in.bam'"},
        {"", "''"},
        // What a message may not show is not shown here either.
        {"https://u:p@h/a b.bam", "'https://REDACTED@h/a b.bam'"},
        // A control character is written so that the shell reads its byte
        // (in single quotes "\x0a" would be four characters of the name).
        {"a\nb.bam", R"($'a\x0ab.bam')"},
        {"it's\ta\\b $x.bam\x7f", R"($'it\'s\x09a\\b $x.bam\x7f')"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shownShellWord(c.in), c.out) << c.in;
        // bash and sh read the word back as the name (sh as Debian has it,
        // dash, knows no $'...').
        if (c.in.find('@') != std::string::npos)
            continue;
        EXPECT_EQ(runCommand("printf %s " + shownShellWord(c.in)), c.in) << c.in;
        if (c.out.compare(0, 2, "$'") != 0) {
            EXPECT_EQ(runCommand("sh -c " + shellQuote("printf %s " + shownShellWord(c.in))), c.in) << c.in;
        }
    }
}

// A name from outside is quoted as a JSON string: its control characters
// escaped, so that no line of a message is its.
TEST(QuotedName, EscapesWhatWouldBreakTheLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"TUMOR", R"("TUMOR")"},
        {"", R"("")"},
        {"XX\nError: forged", R"("XX\nError: forged")"},
        {"a\tb\rc\x01\x1b[31m\x7f", R"("a\tb\rc\u0001\u001b[31m\u007f")"},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"\xc3\xa9"
         "chantillon",
         "\"\xc3\xa9"
         "chantillon\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotedName(c.first), c.second) << c.first;
}
