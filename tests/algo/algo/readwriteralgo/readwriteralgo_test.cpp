/*
 * Checks what ReadWriterAlgo settles before it handles reads: which words its constructor accepts
 * and how it stores them, which modes and output names init() refuses, and the usage it prints.
 * Three tests build it by name through the registry and take the exception's text as the outcome.
 * The last constructs it directly, without an output, and follows an empty result from the engine
 * to the merge.
 */
#include <gtest/gtest.h>

#include <getopt.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo/readwriteralgo/readwriteralgo.h"
#include "readdata/reference/fahandle.h"

// The algorithm's own checks, in process; runs over real reads are in the
// end-to-end tests.

namespace {

// Builds "ReadWriter" from its words as the driver does; the exception
// text, or "" when it was built.
std::string buildError(AlgoSettings& settings, std::vector<std::string> words, Algo** out = nullptr)
{
    // The name goes in before the pointers are taken, because inserting moves the strings.
    words.insert(words.begin(), "ReadWriter");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Zero makes getopt start its scan afresh, whatever an earlier build left behind. Setting
    // opterr to 0 silences getopt's own messages, and it stays 0 for later tests.
    optind = 0;
    opterr = 0;
    try {
        // Exceptions of other kinds pass through and fail the test. When out is given, the caller
        // owns the algorithm.
        Algo* a = AlgoRegistry::find("ReadWriter")->build(&settings, static_cast<int>(words.size()), argv.data());
        if (out)
            *out = a;
        else
            delete a;
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// The constructor only asks whether a read source exists.
ReadCache* someReadSource()
{
    // This is just a non-null address: it points at one char, not at a ReadCache, so nothing may
    // read through it.
    static char placeholder;
    return reinterpret_cast<ReadCache*>(&placeholder);
}

// The level must be a number with nothing after it, so "5x" and "-1 " fail; -1 passes although -2
// does not. An option that lacks its value is reported as an unknown option.
TEST(ReadWriterAlgo, ConstructorChecks)
{
    struct Case {
        std::vector<std::string> words;
        bool reads;
        const char* error;
    } cases[] = {
        {{"out.bam"}, true, ""},
        {{"--bam_compression", "1", "out.bam"}, true, ""},
        {{"--bogus", "out.bam"}, true, "ReadWriter: unknown option"},
        {{"--bam_compression", "12", "out.bam"}, true, "ReadWriter: Invalid bam_compression 12"},
        {{"--bam_compression", "abc", "out.bam"}, true, "ReadWriter: Invalid bam_compression abc"},
        {{"--bam_compression", "-1", "out.bam"}, true, ""},
        {{"--bam_compression", "-2", "out.bam"}, true, "ReadWriter: Invalid bam_compression -2"},
        {{"--bam_compression", "5x", "out.bam"}, true, "ReadWriter: Invalid bam_compression 5x"},
        {{"--bam_compression", "-1 ", "out.bam"}, true, "ReadWriter: Invalid bam_compression -1 "},
        {{"--bam_compression"}, true, "ReadWriter: unknown option"},
        {{}, true, "ReadWriter: missing output file"},
        {{"--output_format", "cram"}, true, "ReadWriter: missing output file"},
        {{"a.bam", "b.bam"}, true, "ReadWriter: extra argument after output"},
        {{"out.bam"}, false, "ReadWriter: missing bam input"},
        // The output path is checked first, then the input.
        {{}, false, "ReadWriter: missing output file"},
    };
    for (const Case& c : cases) {
        AlgoSettings s;
        s.reads = c.reads ? someReadSource() : nullptr;
        std::string shown;
        for (const std::string& w : c.words)
            shown += " " + w;
        EXPECT_EQ(buildError(s, c.words), c.error) << shown;
    }
}

TEST(ReadWriterAlgo, OptionsAndModes)
{
    AlgoSettings s;
    s.reads = someReadSource();
    s.cmdLine = "driver -i in.bam";
    // A CRAM output's options and reference are checked when it is built.
    FAHandle ref((std::string(TV_SOURCE_DIR) + "/tests/e2e/data/ref.fa").c_str());
    s.ref = &ref;
    Algo* a = nullptr;
    ASSERT_EQ(buildError(s,
                         {"--bam_compression", "3", "--cram_write_options", "version=3.0,bam_compression=2", "out.bam",
                          "--output_format=CRAM"},
                         &a),
              "");
    ReadWriterAlgo* rw = static_cast<ReadWriterAlgo*>(a);
    EXPECT_EQ(rw->outputPath, "out.bam");
    EXPECT_EQ(rw->outputFormat, "cram");
    // The later option wins, and pairs join the same map.
    const std::map<std::string, std::string> options = {{"bam_compression", "2"}, {"version", "3.0"}};
    EXPECT_EQ(rw->outputOptions, options);
    // The words are recorded in the order given, with the output before --output_format, although
    // getopt moves such words behind the options as it parses.
    EXPECT_EQ(rw->cmdLine, "driver -i in.bam --algo ReadWriter --bam_compression 3 --cram_write_options "
                           "version=3.0,bam_compression=2 out.bam --output_format=CRAM");
    // 3 is bits 0 and 1, so sharded traversal is admitted too, while non-traversal would need bit
    // 2.
    EXPECT_EQ(rw->modeMask, 3u);
    EXPECT_FALSE(rw->ignoresUnmappedReads());

    // Non-traversal is refused by the base check; an output of "-" is
    // refused before anything is opened.
    s.jobMode = JOB_NON_TRAVERSAL;
    try {
        rw->init();
        ADD_FAILURE() << "init passed in non-traversal mode";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Algo ReadWriter does not support non-traversal mode");
    }
    // Sharded mode passes the mode check, so init() gets as far as the output name.
    s.jobMode = JOB_SHARDED_TRAVERSAL;
    rw->outputPath = "-";
    try {
        rw->init();
        ADD_FAILURE() << "init accepted \"-\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ReadWriter: Don't support using \"-\" as output file name");
    }
    delete a;
}

TEST(ReadWriterAlgo, HelpText)
{
    AlgoSettings s;
    s.jobMode = JOB_HELP;
    testing::internal::CaptureStderr();
    Algo* a = nullptr;
    // The constructor prints the usage in help mode and skips its checks: no output or read source
    // is given, yet no error comes back.
    std::string e = buildError(s, {}, &a);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, "");
    EXPECT_EQ(text, "Usage for ReadWriter:\n"
                    "  driver -i input.bam [driver_options] \\\n"
                    "         --algo ReadWriter [algo_options] output.bam\n"
                    "\n"
                    "Options for ReadWriter:\n"
                    "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
                    "      --output_format   Output file format: BAM or CRAM (default: BAM)\n"
                    "      --cram_write_options\n"
                    "                        CRAM output options\n");
    delete a;
}

// A result of another algorithm's kind, which tells when it is deleted.
struct CountedResult : Algo::Result {
    // Keeps a reference, so the count can be read after the object is gone; the counter must
    // outlive the result.
    explicit CountedResult(int& deleted) : deleted(deleted) {}
    ~CountedResult() override { ++deleted; }
    int& deleted;
};

TEST(ReadWriterAlgo, WithoutOutputEverythingIsDropped)
{
    AlgoSettings s;
    // Given a name instead of words, the algorithm has no output and its mask is 1, against 3 for
    // the one built from words above.
    ReadWriterAlgo a(&s, "Derived");
    EXPECT_EQ(a.modeMask, 1u);
    EXPECT_NO_THROW(a.init());

    // No part writer: the engine's results are empty and the merge frees them.
    EngineContext context;
    std::unique_ptr<Algo::Engine> engine(a.createEngine(&context));
    ReadWriterAlgo::Engine* e = static_cast<ReadWriterAlgo::Engine*>(engine.get());
    EXPECT_EQ(e->partWriter, nullptr);
    Algo::Result* r = e->endShard();
    ASSERT_NE(r, nullptr);
    ParallelReadWriter::Result* part = dynamic_cast<ParallelReadWriter::Result*>(r);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->path, "");
    EXPECT_EQ(part->partData, nullptr);
    Shard shard{};
    a.mergeResult(shard, r);

    int deleted = 0;
    // The merge owns what it is handed: a result of a foreign kind is deleted exactly once, and
    // null is accepted. Without an output, finish() still passes and no statistics are added.
    a.mergeResult(shard, new CountedResult(deleted));
    EXPECT_EQ(deleted, 1);
    a.mergeResult(shard, nullptr);
    a.finish();
    StatsMap stats;
    a.addStats(stats);
    EXPECT_TRUE(stats.empty());
}

}  // namespace
