/*
 * Checks what Algo provides to concrete algorithms: the job-mode check in init(), help and option
 * words, the registry, part-file names, the recorded command line and an engine's span. Tiny
 * algorithms and an idle engine stand in for real ones, and builders at namespace scope enter them
 * in the registry as the program starts. An algorithm gets a pointer to its test's settings, so a
 * setting changed later still reaches it. The option tests also depend on getopt's globals optind
 * and optarg.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "base/rundirectory.h"
#include "common/scratchdir.h"

namespace {

// The smallest concrete Algo: argv[0] becomes its name, which the expected messages repeat, and
// modeMask stays at the base class's 1, which admits mode 0.
class Plain : public Algo {
public:
    Plain(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0]) { (void)argc; }
    void mergeResult(const Shard&, Result* r) override { delete r; }
    Engine* createEngine(EngineContext*) override { return nullptr; }
};

// Adds the bit for mode 2, non-traversal: 1 | 4 = 5. The Registry test relies on this to tell an
// Other from a Plain.
class Other : public Plain {
public:
    Other(AlgoSettings* settings, int argc, char** argv) : Plain(settings, argc, argv) { modeMask |= 4; }
};

class NoOp : public Algo::Engine {
public:
    using Engine::Engine;
    void exec(Locus, Locus) override {}
    Algo::Result* endShard() override { return nullptr; }
};

TemplateAlgoBuilder<Plain> plainBuilder("Plain");
TemplateAlgoBuilder<Plain> hiddenBuilder("Hidden", "__INTERNAL__");
TemplateAlgoBuilder<Plain> taggedBuilder("Tagged", "extra");
TemplateAlgoBuilder<Plain> replacedBuilder("Replaced");
// Objects in one source file are constructed in the order they stand, so this builder must follow
// the other "Replaced": the later registration takes over the name.
TemplateAlgoBuilder<Other> replacingBuilder("Replaced");

// Mode m passes init() when bit m of modeMask is set. With a mask of 1, mode 0 passes, modes 1 and
// 2 are refused by description, and 5 and 31 by number.
TEST(Algo, ModeCheck)
{
    AlgoSettings s;
    char name[] = "Plain";
    char* argv[] = {name, nullptr};
    Plain a(&s, 1, argv);
    struct Case {
        int mode;
        const char* message;  // null: accepted
    } cases[] = {
        {0, nullptr},
        {1, "Algo Plain does not support sharded traversal mode"},
        {2, "Algo Plain does not support non-traversal mode"},
        {5, "Algo Plain unknown mode 5"},
        {31, "Algo Plain unknown mode 31"},
    };
    for (const Case& c : cases) {
        s.jobMode = c.mode;
        if (!c.message) {
            EXPECT_NO_THROW(a.init());
            continue;
        }
        try {
            a.init();
            ADD_FAILURE() << c.mode;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // jobMode is still 31 from the last case, so a case added after that one would break this
    // step. With bit 31 set, the same mode now passes.
    a.modeMask |= 1u << 31;
    EXPECT_NO_THROW(a.init());
}

TEST(Algo, HelpUsageOptionsAndOutput)
{
    AlgoSettings s;
    char name[] = "Plain";
    char* argv[] = {name, nullptr};
    Plain a(&s, 1, argv);
    static const OptionEntry table[] = {{"level", 1, 'l', "how much"}, {nullptr, 0, 0, nullptr}};
    OptionParser parser;
    parser.addTable(table);
    const char* usage = "Usage for %s:\n  driver --algo %s out\n\n";

    // Outside help mode nothing is printed and the mode mask stays.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(printUsageForHelp(a, usage, &parser));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a.modeMask, 1u);

    s.jobMode = JOB_HELP;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(printUsageForHelp(a, usage, &parser));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Usage for Plain:\n  driver --algo Plain out\n\n"
                                                      "Options for Plain:\n  -l, --level           how much\n");
    EXPECT_NO_THROW(a.init());
    testing::internal::CaptureStderr();
    // A lone percent sign is kept and the name replaces %s; a null parser leaves out the options
    // section.
    EXPECT_TRUE(printUsageForHelp(a, "100% %s", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "100% Plain");

    char level[] = "-l", value[] = "2", bad[] = "--levels";
    char* words[] = {name, level, value, bad, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_STREQ(nextOption(a, parser, 4, words), "level");
    EXPECT_STREQ(optarg, "2");
    try {
        nextOption(a, parser, 4, words);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Plain: unknown option");
    }
    testing::internal::GetCapturedStderr();

    char out[] = "out", extra[] = "extra", empty[] = "";
    char* outputs[] = {name, out, extra, nullptr};
    char* blank[] = {name, empty, nullptr};
    struct Case {
        char** words;
        int argc;
        bool more;
        const char* expected;  // the word, or the exception's text
    } cases[] = {
        {outputs, 1, false, "Plain: missing output file"},
        {blank, 2, false, "Plain: missing output file"},
        {outputs, 2, false, "out"},
        {outputs, 3, false, "Plain: extra argument after output"},
        {outputs, 3, true, "out"},
    };
    for (const Case& c : cases) {
        // outputArgument reads from optind, which the option calls above have moved, so each case
        // sets it back to the first word after the name.
        optind = 1;
        try {
            // Both outcomes are compared with the same text, so a word returned where an exception
            // was due fails here.
            EXPECT_STREQ(outputArgument(a, c.argc, c.words, c.more), c.expected);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST(Algo, Registry)
{
    const auto& all = AlgoRegistry::builders();
    ASSERT_TRUE(all.count("Plain") && all.count("Hidden") && all.count("Tagged"));
    EXPECT_TRUE(AlgoRegistry::find("Plain")->listed());
    EXPECT_FALSE(AlgoRegistry::find("Hidden")->listed());
    EXPECT_TRUE(AlgoRegistry::find("Tagged")->listed());
    EXPECT_EQ(AlgoRegistry::find("plain"), nullptr);
    EXPECT_EQ(AlgoRegistry::find("Replaced"), &replacingBuilder);

    AlgoSettings s;
    // Plain would refuse this mode, so the passing init() below shows that the later builder made
    // an Other. The caller owns what build() returns.
    s.jobMode = JOB_NON_TRAVERSAL;
    s.cmdLine = "driver --passthru";
    char name[] = "Replaced", arg[] = "out.txt";
    char* argv[] = {name, arg, nullptr};
    Algo* a = AlgoRegistry::find("Replaced")->build(&s, 2, argv);
    EXPECT_EQ(a->name, "Replaced");
    EXPECT_NO_THROW(a->init());
    EXPECT_EQ(Algo::commandLine(&s, 2, argv), "driver --passthru --algo Replaced out.txt");
    delete a;
}

TEST(Algo, ResultFootprint)
{
    struct R : Algo::Result {};
    R r;
    EXPECT_EQ(r.memoryFootprint(), 1024);
}

// The number passed to tempfile is the length of the suffix to keep at the end. For shard 12,
// "some/where/out.bam" with 4 becomes "out_12_", six varying characters and ".bam"; the leading
// directories are dropped.
TEST(Algo, Tempfile)
{
    ScratchDir scratch("algo");
    const char* dir = scratch.dir().c_str();
    AlgoSettings s;
    char name[] = "Plain";
    char* argv[] = {name, nullptr};
    Plain a(&s, 1, argv);
    EngineContext ctx;
    ctx.shard.number = 12;
    NoOp e(&ctx, &a);

    // The run's directory: in a run the driver's, here the program's own.
    RunDirectory run;
    ASSERT_TRUE(run.create(std::string(dir) + "/run.XXXXXX"));
    for (const std::string& setting : {run.path(), std::string()}) {
        s.tempDir = setting;
        std::string part = e.tempfile("some/where/out.bam", 4);
        std::string prefix = run.path() + "/out_12_";
        ASSERT_EQ(part.size(), prefix.size() + 6 + 4) << part;
        EXPECT_EQ(part.compare(0, prefix.size(), prefix), 0) << part;
        EXPECT_EQ(part.substr(part.size() - 4), ".bam");
        struct stat st;
        // lstat does not follow links, so a symbolic link would fail the S_ISREG check. The file
        // must already exist when its name is returned, empty and open to its owner alone.
        ASSERT_EQ(lstat(part.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(e.tempfile("some/where/out.bam", 4), part);
    }
    // A length of 0 cuts nothing off, so "out.vcf" is the whole base, and the 12 characters
    // compared are "/out.vcf_12_".
    std::string vcfPart = e.tempfile("out.vcf", 0);
    EXPECT_EQ(vcfPart.compare(0, run.path().size() + 12, run.path() + "/out.vcf_12_"), 0) << vcfPart;

    // The variant that keeps the file open: writing through the descriptor
    // reaches the named file.
    int fd = -1;
    std::string kept = Algo::tempfile("", "graph.dot", 4, &fd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "digraph", 7), 7);
    close(fd);
    EXPECT_EQ(kept.compare(0, run.path().size() + 7, run.path() + "/graph_"), 0) << kept;
    EXPECT_EQ(kept.substr(kept.size() - 4), ".dot");
    std::ifstream in(kept);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "digraph");

    // Another directory named by the caller.
    std::string chunk = Algo::tempfile(dir, "chunk", 0);
    EXPECT_EQ(chunk.compare(0, strlen(dir) + 7, std::string(dir) + "/chunk_"), 0);

    // No fall-back to a bare name: a directory that cannot take the file is
    // a failure.
    try {
        Algo::tempfile("/nonexistent/dir", "x.bam", 4);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(),
                     "Error: Failed to create temporary file in /nonexistent/dir: No such file or directory\n");
    }
    // Something must remain before the suffix: ".bam" has 4 characters and 4 > 4 is false, so both
    // forms abort. The static form measures the last path component, not all of "a/.bam".
    EXPECT_DEATH(Algo::tempfile(dir, "a/.bam", 4), "base.size\\(\\) > \\(size_t\\)slen");
    EXPECT_DEATH(e.tempfile(".bam", 4), "file.size\\(\\) > \\(size_t\\)slen");
    run.remove();
}

TEST(Algo, CommandLineKeepsNoSecrets)
{
    AlgoSettings s;
    s.cmdLine = "driver -i in.bam";
    char name[] = "Plain", dbsnp[] = "https://u:p@host/dbsnp.vcf.gz?sig=abc", out[] = "out.vcf";
    // There is no closing null here, so commandLine has to stop by the count of 3.
    char* argv[] = {name, dbsnp, out};
    EXPECT_EQ(Algo::commandLine(&s, 3, argv),
              "driver -i in.bam --algo Plain https://REDACTED@host/dbsnp.vcf.gz?sig=REDACTED out.vcf");
}

TEST(Algo, EngineSpan)
{
    AlgoSettings s;
    char name[] = "Plain";
    char* argv[] = {name, nullptr};
    Plain a(&s, 1, argv);
    EngineContext ctx;
    NoOp e(&ctx, &a);
    EXPECT_EQ(e.spanStart, 0u);
    EXPECT_EQ(e.spanEnd, 0u);
    // The engine reads its context through a pointer, so limits set after construction are seen.
    // beginShard() copies them to the span, which is 0 to 0 until then.
    ctx.shard.start = 1000;
    ctx.shard.end = 2000;
    e.beginShard();
    EXPECT_EQ(e.spanStart, 1000u);
    EXPECT_EQ(e.spanEnd, 2000u);
}

}  // namespace
