// The files of a run as the driver checks them before anything is written:
// every output of every algorithm (named by a word, or derived from another
// name, a key=value list or a parameter file) against every other output
// and every file the run reads (inputs named inside option values,
// parameter files, index files beside them); one file given twice where each
// is read once; inputs that are pipes; outputs named by links to no file
// yet; names too long for the index an output gets; an output's missing
// folder. A files probe registered only here
// declares what its options say. Each refused run must leave its folder
// byte for byte as it was. Also: two runs putting one output set in place
// at once leave one run's set.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/algo/optionparser.h"
#include "base/outputstage.h"
#include "common/driverrun.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::vector<std::string> splitAt(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// FilesProbe [options] OUT: writes "TAG\n" into every output it declares
// when it finishes.
//   --named P        another output, named by its word
//   --derived SUFFIX an output named OUT + SUFFIX (no word names it)
//   --in P           an input
//   --kv k=P,k=Q     inputs named inside a key=value list
//   --param FILE     a parameter file: read, and its lines "in=P" name
//                    inputs, "out=P" outputs
//   --set P,Q        inputs read as one set
//   --tag TEXT       what the outputs hold
//   --other V        a value the probe does not declare (the driver takes
//                    any word for a possible input)
class FilesProbe : public Algo {
public:
    FilesProbe(AlgoSettings* settings, int argc, char** argv) : Algo(settings, argv[0])
    {
        static const OptionEntry table[] = {
            {"named", 1, 0, nullptr}, {"derived", 1, 0, nullptr}, {"in", 1, 0, nullptr},
            {"kv", 1, 0, nullptr},    {"param", 1, 0, nullptr},   {"set", 1, 0, nullptr},
            {"tag", 1, 0, nullptr},   {"other", 1, 0, nullptr},   {nullptr, 0, 0, nullptr},
        };
        OptionParser parser;
        parser.addTable(table);
        if (printUsageForHelp(*this, "Usage for %s:\n", &parser))
            return;
        modeMask |= 1u << JOB_NON_TRAVERSAL;
        while (const char* option = nextOption(*this, parser, argc, argv)) {
            std::string o = option, v = optarg;
            if (o == "named")
                named.push_back(v);
            else if (o == "derived")
                suffixes.push_back(v);
            else if (o == "in")
                inputs.push_back(v);
            else if (o == "kv")
                for (const std::string& item : splitAt(v, ','))
                    inputs.push_back(item.substr(item.find('=') + 1));
            else if (o == "param")
                readParameters(v);
            else if (o == "set")
                set = splitAt(v, ',');
            else if (o == "tag")
                tag = v;
        }
        output = outputArgument(*this, argc, argv);
    }
    void readParameters(const std::string& file)
    {
        inputs.push_back(file);
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 3, "in=") == 0)
                inputs.push_back(line.substr(3));
            if (line.compare(0, 4, "out=") == 0)
                paramOutputs.push_back(line.substr(4));
        }
    }
    std::vector<std::string> outputFiles() const override
    {
        std::vector<std::string> files = {output};
        files.insert(files.end(), named.begin(), named.end());
        return files;
    }
    std::vector<std::string> derivedOutputFiles() const override
    {
        std::vector<std::string> files = paramOutputs;
        for (const std::string& s : suffixes)
            files.push_back(output + s);
        return files;
    }
    std::vector<std::string> inputFiles() const override
    {
        std::vector<std::string> files = inputs;
        files.insert(files.end(), set.begin(), set.end());
        return files;
    }
    std::vector<std::vector<std::string>> distinctInputSets() const override { return {set}; }
    void finish() override
    {
        std::vector<std::string> all = outputFiles();
        for (const std::string& d : derivedOutputFiles())
            all.push_back(d);
        for (const std::string& path : all) {
            StagedOutput out(path);
            FILE* f = fdopen(openForWriting(out.name()), "w");
            if (!f || fprintf(f, "%s\n", tag.c_str()) < 0 || fclose(f) != 0)
                throw std::runtime_error(name + ": cannot write " + path);
            out.complete();
        }
    }
    void mergeResult(const Shard&, Result* r) override { delete r; }
    Engine* createEngine(EngineContext*) override { return nullptr; }

    std::string output, tag = "probe";
    std::vector<std::string> named, suffixes, inputs, paramOutputs, set;
};

TemplateAlgoBuilder<FilesProbe> filesProbeBuilder("FilesProbe", "__TEST__");

std::string quoteAll(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words)
        s += " " + shellQuote(w);
    return s;
}

// The names and MD5 sums of everything in the folder: what a refused run
// must leave as it was.
std::string folderState(const std::string& dir)
{
    return runCommand("cd " + shellQuote(dir) + " && ls -A && find . -type f -print0 | sort -z | xargs -0 -r md5sum");
}

struct Case {
    std::vector<std::string> args;  // after "driver"
    int status;
    std::string message;  // a part of standard error
};

void runCases(const std::string& dir, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(quoteAll(c.args));
        const std::string before = folderState(dir);
        ChildResult r = runDriver(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(folderState(dir), before);
        }
    }
}

class RunFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* f : {"b.txt", "o.txt", "o.txt.w", "t.seg", "t.seg.weights"})
            writeWhole(path(f), std::string(f) + "\n");
        // A bgzipped VCF and its index: where readers look for its index is
        // told by what it holds.
        writeWhole(path("a.vcf.gz"), readWhole(sourcePath("examples/dbsnp.vcf.gz")));
        writeWhole(path("a.vcf.gz.tbi"), readWhole(sourcePath("examples/dbsnp.vcf.gz.tbi")));
    }
    std::string path(const std::string& name) const { return d.path(name); }
    std::vector<std::string> probe(std::vector<std::string> words) const
    {
        words.insert(words.begin(), {"--algo", "FilesProbe"});
        return words;
    }
    std::string input(const std::string& out, const std::string& in) const
    {
        return "Error: Output file " + path(out) + " is also an input of the run (" + path(in) + ")";
    }
    std::string other(const std::string& out, const std::string& first) const
    {
        return "Error: Output file " + path(out) + " is also another output of the run (" + path(first) + ")";
    }
    ScratchDir d{"runfiles"};
};

// Files named inside option values (a key=value list), inside a parameter
// file, and the index beside such a file, are inputs: an output may not
// replace them. The parameter file itself is one too, even where the file
// names it as an output.
TEST_F(RunFiles, FilesNamedInsideValuesAndParameterFilesAreInputs)
{
    writeWhole(path("param"), "in=" + path("b.txt") + "\nout=" + path("o.txt.out") + "\n");
    writeWhole(path("self"), "out=" + path("self") + "\n");
    runCases(d.dir(),
             {
                 {probe({"--kv", "x=1,recal=" + path("a.vcf.gz"), path("a.vcf.gz")}), 1, input("a.vcf.gz", "a.vcf.gz")},
                 {probe({"--kv", "recal=" + path("a.vcf.gz"), path("a.vcf.gz.tbi")}), 1,
                  input("a.vcf.gz.tbi", "a.vcf.gz.tbi")},
                 {probe({"--param", path("param"), path("b.txt")}), 1, input("b.txt", "b.txt")},
                 {probe({"--param", path("self"), path("o.txt")}), 1, input("self", "self")},
                 // A read filter's table.
                 {{"--read_filter", "QualCalFilter,table=" + path("b.txt"), "--algo", "FilesProbe", path("b.txt")},
                  1,
                  input("b.txt", "b.txt")},
                 // Named by the other algorithm's declaration.
                 {probe({"--kv", "k=" + path("b.txt"), path("o.txt"), "--algo", "FilesProbe", path("b.txt")}), 1,
                  input("b.txt", "b.txt")},
             });
}

// An input named like a derived output stays an input: only the output's
// own word is dropped from the words the driver takes for inputs.
TEST_F(RunFiles, InputNamedLikeADerivedOutputIsRefused)
{
    runCases(
        d.dir(),
        {
            // The panel named like the output's weights table.
            {probe({"--in", path("t.seg.weights"), "--derived", ".weights", path("t.seg")}), 1,
             input("t.seg.weights", "t.seg.weights")},
            // Also when only a word the probe does not declare names it.
            {probe({"--other", path("o.txt.w"), "--derived", ".w", path("o.txt")}), 1, input("o.txt.w", "o.txt.w")},
            {probe({"--other=" + path("o.txt.w"), "--derived", ".w", path("o.txt")}), 1, input("o.txt.w", "o.txt.w")},
            // The output's own word, in either form, is no input:
            // writing the outputs again is allowed.
            {probe({"--named=" + path("b.txt"), "--derived", ".w", path("o.txt")}), 0, ""},
            {probe({path("o.txt"), "--named", path("b.txt")}), 0, ""},
        });
    EXPECT_EQ(readWhole(path("o.txt.w")), "probe\n");
}

// Two outputs of one algorithm under one name: one would replace the other.
TEST_F(RunFiles, TwoOutputsOfOneAlgorithmUnderOneNameAreRefused)
{
    ScratchDir elsewhere("runfiles-link");
    ASSERT_EQ(symlink(path("o.txt").c_str(), elsewhere.path("link").c_str()), 0);
    runCases(d.dir(), {
                          {probe({"--named", path("n.txt"), path("n.txt")}), 1, other("n.txt", "n.txt")},
                          {probe({"--named", elsewhere.path("link"), path("o.txt")}), 1,
                           "Error: Output file " + elsewhere.path("link") + " is also another output of the run (" +
                               path("o.txt") + ")"},
                          {probe({"--derived", ".w", "--named", path("n.txt.w"), path("n.txt")}), 1,
                           other("n.txt.w", "n.txt.w")},
                          {probe({"--named", path("n.txt.tbi"), "--derived", ".tbi", path("n.txt")}), 1,
                           other("n.txt.tbi", "n.txt.tbi")},
                      });
}

// The index files an output gets, or removes as old ones when it is put in
// place (OUT.tbi, .csi, .idx, .bai, .crai, and OUT without ".bam" + ".bai"),
// are never files the run reads, by any name or link; and no output is
// named where a reader looks for an input's index, whether or not that
// index exists yet (the next run over the input, or samtools and bcftools,
// which try a ".csi" first, with the input's last extension replaced too,
// would read ours). Those names follow what the input is: a BAM's .bai and
// .csi, a CRAM's .crai, .csi and .bai, a bgzipped file's .tbi and .csi, a VCF's
// .idx (and a plain one's .tbi), a FASTA's .fai; an index name of another
// kind is an output as any other (s.tbi beside s.bam was refused).
TEST_F(RunFiles, OutputsAndTheirIndexesStayOffTheInputsAndTheirIndexSlots)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    const std::string bam = sourcePath("examples/sample.bam"), ref = sourcePath("examples/ref.fa");
    const std::string cram = sourcePath("examples/sample.cram");
    for (const char* f : {"o.vcf.gz.csi", "o.vcf.gz.tbi", "o.vcf.gz.idx", "x.bai", "key", "z.txt"})
        writeWhole(path(f), std::string(f) + "\n");
    runCommand("cp " + shellQuote(bam) + " " + shellQuote(path("s.bam")) + " && cp " + shellQuote(bam + ".bai") + " " +
               shellQuote(path("s.bam.bai")) + " && cp " + shellQuote(cram) + " " + shellQuote(path("c.cram")) +
               " && cp " + shellQuote(cram + ".crai") + " " + shellQuote(path("c.cram.crai")) + " && cp " +
               shellQuote(ref) + " " + shellQuote(path("genome.fa")) + " && cp " + shellQuote(ref + ".fai") + " " +
               shellQuote(path("genome.fa.fai")) + " && cp " + shellQuote(sourcePath("examples/truth.somatic.vcf")) +
               " " + shellQuote(path("v.vcf")) + " && ln -s o.vcf.gz.tbi " + shellQuote(path("m.link")) +
               " && ln -s key " + shellQuote(path("o.txt.crai")));
    auto index = [&](const std::string& out, const std::string& index, const std::string& in) {
        return "Error: Output file " + path(out) + "'s index file " + path(index) + " is also an input of the run (" +
               path(in) + ")";
    };
    auto slot = [&](const std::string& out, const std::string& in) {
        return "Error: Output file " + path(out) + " is also an index file of an input of the run (" + in + ")";
    };
    auto withReads = [&](const std::string& reads, std::vector<std::string> words) {
        const std::vector<std::string> driver = {"-r", ref, "-i", path(reads), "--algo", "FilesProbe"};
        words.insert(words.begin(), driver.begin(), driver.end());
        return words;
    };
    runCases(
        d.dir(),
        {
            // An input where the output's index goes or an old one is
            // removed, named by itself, inside a list, through a link
            // (the input names the slot) or at a slot that is a link
            // to the input, beside a derived output.
            {probe({"--in", path("o.vcf.gz.csi"), path("o.vcf.gz")}), 1,
             index("o.vcf.gz", "o.vcf.gz.csi", "o.vcf.gz.csi")},
            {probe({"--kv", "tranches=" + path("o.vcf.gz.idx"), path("o.vcf.gz")}), 1,
             index("o.vcf.gz", "o.vcf.gz.idx", "o.vcf.gz.idx")},
            {probe({"--in", path("m.link"), path("o.vcf.gz")}), 1, index("o.vcf.gz", "o.vcf.gz.tbi", "m.link")},
            {probe({"--in", path("key"), path("o.txt")}), 1, index("o.txt", "o.txt.crai", "key")},
            {probe({"--other", path("o.vcf.gz.tbi"), "--derived", ".vcf.gz", path("o")}), 1,
             index("o.vcf.gz", "o.vcf.gz.tbi", "o.vcf.gz.tbi")},
            {probe({"--in", path("x.bai"), path("x.bam")}), 1, index("x.bam", "x.bai", "x.bai")},
            // An output at an input's index slot that is still free, by
            // what the input is, in both forms where readers try both:
            // a BAM's (s.csi: samtools then read ours), a CRAM's, a
            // bgzipped VCF's (the reader takes a.vcf.gz.idx before its
            // .tbi; bcftools a.vcf.csi before it), a plain VCF's, beside
            // a declared input, a derived output's slot.
            {withReads("s.bam", {path("s.bam.csi")}), 1, slot("s.bam.csi", path("s.bam"))},
            {withReads("s.bam", {"--named", path("s.bai"), path("p.txt")}), 1, slot("s.bai", path("s.bam"))},
            {withReads("s.bam", {path("s.csi")}), 1, slot("s.csi", path("s.bam"))},
            {withReads("c.cram", {path("c.cram.bai")}), 1, slot("c.cram.bai", path("c.cram"))},
            {withReads("c.cram", {path("c.crai")}), 1, slot("c.crai", path("c.cram"))},
            {withReads("c.cram", {path("c.csi")}), 1, slot("c.csi", path("c.cram"))},
            {probe({"--in", path("a.vcf.gz"), path("a.vcf.gz.csi")}), 1, slot("a.vcf.gz.csi", path("a.vcf.gz"))},
            {probe({"--in", path("a.vcf.gz"), path("a.vcf.gz.idx")}), 1, slot("a.vcf.gz.idx", path("a.vcf.gz"))},
            {probe({"--in", path("a.vcf.gz"), path("a.vcf.csi")}), 1, slot("a.vcf.csi", path("a.vcf.gz"))},
            {probe({"--in", path("a.vcf.gz"), "--named", path("a.vcf.tbi"), path("p.txt")}), 1,
             slot("a.vcf.tbi", path("a.vcf.gz"))},
            {probe({"--in", path("v.vcf"), "--derived", ".vcf.idx", path("v")}), 1, slot("v.vcf.idx", path("v.vcf"))},
            {probe({"--in", path("v.vcf"), path("v.vcf.tbi")}), 1, slot("v.vcf.tbi", path("v.vcf"))},
            // Where the reference's index is looked for when REF.fai is
            // missing.
            {{"-r", path("genome.fa"), "--algo", "FilesProbe", path("genome.fai")},
             1,
             slot("genome.fai", path("genome.fa"))},
            // No reader of the input takes these: outputs as any other.
            {withReads("s.bam", {path("s.tbi")}), 0, ""},
            {withReads("s.bam", {path("s.bam.tbi")}), 0, ""},
            {withReads("c.cram", {"--named", path("c.tbi"), path("c.bai")}), 0, ""},
            {probe({"--in", path("a.vcf.gz"), "--named", path("a.vcf.bai"), path("a.vcf.gz.bai")}), 0, ""},
            {probe({"--in", path("v.vcf"), path("v.vcf.csi")}), 0, ""},
            {probe({"--in", path("z.txt"), "--derived", ".txt.idx", path("z")}), 0, ""},
            // Names that only begin with an input's name are outputs as
            // any other.
            {{"-r", path("genome.fa"), "--algo", "FilesProbe", path("genome.fa.calls.vcf.gz")}, 0, ""},
            {withReads("s.bam", {path("s.bam.calls.txt")}), 0, ""},
        });
    EXPECT_EQ(readWhole(path("genome.fa.calls.vcf.gz")), "probe\n");
    EXPECT_EQ(readWhole(path("s.tbi")), "probe\n");
    // The inputs still read by region beside what was written, by samtools
    // and bcftools, and by the driver through their own indexes.
    const std::string region = "chr1:1-20000";
    EXPECT_EQ(runCommand("samtools view -c " + shellQuote(path("s.bam")) + " " + region),
              runCommand("samtools view -c " + shellQuote(bam) + " " + region));
    EXPECT_EQ(runCommand("samtools view -c -T " + shellQuote(ref) + " " + shellQuote(path("c.cram")) + " " + region),
              runCommand("samtools view -c -T " + shellQuote(ref) + " " + shellQuote(cram) + " " + region));
    EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(path("a.vcf.gz")) + " chr1 | wc -l"),
              runCommand("bcftools view -H " + shellQuote(sourcePath("examples/dbsnp.vcf.gz")) + " chr1 | wc -l"));
    for (const char* reads : {"s.bam", "c.cram"}) {
        ChildResult again = runDriver({"-r", ref, "-i", path(reads), "--interval", region, "--algo", "FilesProbe",
                                       path(std::string(reads) + ".again.txt")});
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

// An output named by a link to no file yet is made where the link's chain
// ends (the link is kept): that name and its index names are checked
// there, as for a link to a file. An input at an old index name of that
// file (removed as the output is put in place), an input's index slot
// taken as the file itself, another output there, are refused; a link
// whose end is free is written through.
TEST_F(RunFiles, OutputsThroughLinksToNoFileAreCheckedWhereTheLinksEnd)
{
    runCommand("cd " + shellQuote(d.dir()) +
               " && mkdir o o2 && echo model > o2/real.vcf.gz.csi && ln -s ../o2/real.vcf.gz o/x.vcf.gz" +
               " && ln -s x.vcf.gz o/chain.vcf.gz && ln -s ../a.vcf.gz.csi o/y.vcf.gz && ln -s ../o2/t.txt o/t.txt" +
               " && ln -s ../o2/free.vcf.gz o/free.vcf.gz");
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(d.dir().c_str(), real));
    const std::string model = path("o2/real.vcf.gz.csi");
    auto index = [&](const std::string& out) {
        return "Error: Output file " + path(out) + "'s index file " + std::string(real) +
               "/o2/real.vcf.gz.csi is also an input of the run (" + model + ")";
    };
    runCases(d.dir(), {
                          {probe({"--in", model, path("o/x.vcf.gz")}), 1, index("o/x.vcf.gz")},
                          {probe({"--in", model, path("o/chain.vcf.gz")}), 1, index("o/chain.vcf.gz")},
                          {probe({"--in", path("a.vcf.gz"), path("o/y.vcf.gz")}), 1,
                           "Error: Output file " + path("o/y.vcf.gz") +
                               " is also an index file of an input of the run (" + path("a.vcf.gz") + ")"},
                          {probe({path("o/t.txt"), "--named", path("o2/t.txt")}), 1, other("o2/t.txt", "o/t.txt")},
                          {probe({"--in", model, "--tag", "through", path("o/free.vcf.gz")}), 0, ""},
                      });
    struct stat st;
    ASSERT_EQ(lstat(path("o/free.vcf.gz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readWhole(path("o2/free.vcf.gz")), "through\n");
    EXPECT_EQ(readWhole(model), "model\n");
}

// A name no file system takes (a name in the path over 255 bytes, or the
// whole path of 4096 bytes or more) is refused at set-up for an output, a
// derived output and every index name an output gets or removes, before
// any work: nothing is left behind.
TEST_F(RunFiles, OutputNamesTooLongAreRefusedAtSetUp)
{
    REQUIRE_PROGRAM("samtools");
    const std::string longest(255, 'n'), over(256, 'n');
    const std::string nearly = std::string(250, 'n') + ".vcf";       // 254: its ".idx" is 258
    const std::string bgzipped = std::string(245, 'n') + ".vcf.gz";  // 252: its ".tbi" is 256
    std::string deep = d.dir();
    while (deep.size() < 4096)
        deep += "/" + std::string(200, 'd');
    auto tooLong = [&](const std::string& file) {
        return "Error: " + file + ": File name too long (a name in a path has at most 255 bytes, a path at most 4095)";
    };
    runCases(d.dir(), {
                          {probe({path(over)}), 1, tooLong("Output file " + path(over))},
                          {probe({path("o.txt"), "--derived", std::string(252, 's')}), 1,
                           tooLong("Output file " + path("o.txt" + std::string(252, 's')))},
                          {probe({path(nearly)}), 1,
                           tooLong("Output file " + path(nearly) + "'s index file " + path(nearly + ".idx"))},
                          {probe({path(bgzipped)}), 1,
                           tooLong("Output file " + path(bgzipped) + "'s index file " + path(bgzipped + ".tbi"))},
                          {probe({path(std::string(248, 'n') + ".bam")}), 1,
                           tooLong("Output file " + path(std::string(248, 'n') + ".bam") + "'s index file " +
                                   path(std::string(248, 'n') + ".bam.bai"))},
                          {probe({deep + "/o.txt"}), 1, tooLong("Output file " + deep + "/o.txt")},
                      });
    // Only the index an output gets must fit: a file that gets none may
    // have 255 bytes, a BAM 251 (its .bai has 255). Old index names no file
    // can have (NAME.crai of 256 bytes) are nothing to remove.
    const std::string bam = std::string(247, 'b') + ".bam";
    runCases(d.dir(), {
                          {probe({path(longest)}), 0, ""},
                          {probe({path(std::string(243, 't') + ".tranches")}), 0, ""},
                          {probe({path(std::string(247, 'p') + ".bam")}), 0, ""},
                          {{"-r", sourcePath("examples/ref.fa"), "-i", sourcePath("examples/sample.bam"), "--algo",
                            "ReadWriter", path(bam)},
                           0,
                           ""},
                      });
    EXPECT_EQ(readWhole(path(longest)), "probe\n");
    EXPECT_EQ(readWhole(path(std::string(243, 't') + ".tranches")), "probe\n");
    EXPECT_EQ(runCommand("cd " + shellQuote(d.dir()) + " && samtools quickcheck " + bam + " && samtools view -c " +
                         bam + " chr1:1-10000"),
              runCommand("samtools view -c " + shellQuote(sourcePath("examples/sample.bam")) + " chr1:1-10000"));
}

// An output whose folder does not exist, named directly or through a link
// whose chain ends in it: the open's line stays whole, and the next names
// the folder and the command that makes it, which works as printed (the
// output then made through the link, where it ends). A loop of links is
// named as such; through one the run ended at open with status 255.
TEST_F(RunFiles, MissingOutputFolderIsNamed)
{
    ASSERT_EQ(symlink("nolink/deeper/o.txt", path("dangling.txt").c_str()), 0);
    ASSERT_EQ(symlink(path("far away/o.txt").c_str(), path("absolute.txt").c_str()), 0);
    struct Missing {
        std::string out, folder, named;  // the output, its missing folder, the line's head
    };
    const std::vector<Missing> missing = {
        {path("nodir/deeper/o.txt"), path("nodir/deeper"), "The output's folder " + path("nodir/deeper")},
        {path("no dir/o.txt"), path("no dir"), "The output's folder " + path("no dir")},
        {path("dangling.txt"), path("nolink/deeper"),
         "The output " + path("dangling.txt") + " is a symbolic link: its folder " + path("nolink/deeper") +
             ", where the link ends,"},
        {path("absolute.txt"), path("far away"),
         "The output " + path("absolute.txt") + " is a symbolic link: its folder " + path("far away") +
             ", where the link ends,"},
    };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.out);
        ChildResult r = runDriver(probe({m.out}));
        EXPECT_EQ(r.status, 1);
        const std::string open = "Error: Failed to open file " + m.out + ", No such file or directory\n";
        const std::string named = m.named + " does not exist: make it first (mkdir -p ";
        const size_t at = r.err.find(open);
        ASSERT_NE(at, std::string::npos) << r.err;
        ASSERT_EQ(r.err.compare(at + open.size(), named.size(), named), 0) << r.err;
        const size_t command = at + open.size() + named.size() - 9, end = r.err.find(")\n", command);
        ASSERT_NE(end, std::string::npos) << r.err;
        runCommand(r.err.substr(command, end - command));
        ChildResult again = runDriver(probe({m.out}));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(readWhole(m.folder + "/o.txt"), "probe\n");
    }
    struct stat st;
    ASSERT_EQ(lstat(path("dangling.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A link to itself, and two links to each other.
    ASSERT_EQ(symlink("self.txt", path("self.txt").c_str()), 0);
    ASSERT_EQ(symlink("b.loop", path("a.loop").c_str()), 0);
    ASSERT_EQ(symlink("a.loop", path("b.loop").c_str()), 0);
    auto loop = [&](const std::string& name) {
        return "Error: Failed to open file " + path(name) + ", Too many levels of symbolic links\nThe output " +
               path(name) +
               " is a loop of symbolic links (or a chain of more than 40): point it at a file, or name "
               "another output\n";
    };
    runCases(d.dir(), {
                          {probe({path("self.txt")}), 1, loop("self.txt")},
                          {probe({path("o.txt"), "--named", path("a.loop")}), 1, loop("a.loop")},
                      });
}

// One file given twice where each file is read once, by one name, a link
// or a hard link: refused with status 1 before anything is read.
TEST_F(RunFiles, SameInputGivenTwiceIsRefused)
{
    const std::string bam = sourcePath("examples/sample.bam");
    runCommand("cp " + shellQuote(bam) + " " + shellQuote(path("s.bam")) + " && cp " + shellQuote(bam + ".bai") + " " +
               shellQuote(path("s.bam.bai")) + " && ln -s s.bam " + shellQuote(path("link.bam")) + " && ln " +
               shellQuote(path("s.bam")) + " " + shellQuote(path("hard.bam")) + " && ln -s b.txt " +
               shellQuote(path("b.link")));
    const std::string ref = sourcePath("examples/ref.fa");
    auto twice = [&](const std::string& again, const std::string& first) {
        return "Error: Input file " + path(again) + " is given more than once (" + path(first) +
               "): give each input once";
    };
    std::vector<Case> cases;
    for (const char* again : {"s.bam", "link.bam", "hard.bam"})
        cases.push_back({{"-r", ref, "-i", path("s.bam"), "-i", path(again), "--algo", "FilesProbe", path("o.txt")},
                         1,
                         twice(again, "s.bam")});
    cases.push_back({probe({"--set", path("b.txt") + "," + path("a.vcf.gz") + "," + path("b.link"), path("o.txt")}), 1,
                     "Error: FilesProbe: input file " + path("b.link") + " is given more than once (" + path("b.txt") +
                         "): give each file once"});
    runCases(d.dir(), cases);
}

// An input that is a FIFO is refused by name instead of blocking in open.
TEST_F(RunFiles, PipeGivenAsAnInputIsRefused)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const std::string refused = "Failed to open " + path("fifo") + ": not a regular file, inputs must be seekable";
    runCases(d.dir(),
             {
                 {probe({"--in", path("fifo"), path("o.txt")}), 1, refused},
                 {probe({"--kv", "recal=" + path("fifo"), path("o.txt")}), 1, refused},
                 {probe({"--set", path("fifo"), path("o.txt")}), 1, refused},
                 {{"--read_filter", "QualCalFilter,table=" + path("fifo"), "--algo", "FilesProbe", path("o.txt")},
                  1,
                  refused},
                 // Interval files are read twice (a pipe would lose its
                 // first lines), and a FIFO without a writer or a device
                 // would block or never end; -q tables the same.
                 {{"--interval", path("fifo"), "--algo", "FilesProbe", path("o.txt")}, 1, refused},
                 {{"--interval", "/dev/zero", "--algo", "FilesProbe", path("o.txt")},
                  1,
                  "Error: Failed to open /dev/zero: not a regular file, inputs must be seekable"},
                 {{"-q", "/dev/zero", "--algo", "FilesProbe", path("o.txt")},
                  1,
                  "Error: Failed to open /dev/zero: not a regular file, inputs must be seekable"},
             });
    // A BAM given as standard input, redirected from the file: no index
    // can lie beside /dev/stdin, and the cause said is the descriptor.
    const std::string bam = sourcePath("examples/sample.bam");
    ChildResult r =
        runDriver({"-r", sourcePath("examples/ref.fa"), "-i", "/dev/stdin", "--algo", "FilesProbe", path("o.txt")},
                  [&] { EXPECT_TRUE(freopen(bam.c_str(), "r", stdin)); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Failed to open /dev/stdin: it names a descriptor (standard input, /dev/fd/N), not a "
                         "file: give the input by its own path"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("index"), std::string::npos) << r.err;
}

// An index (.bai, .fai, .crai) that is a device, a FIFO or a file of zeros
// as large as a disk is refused before it is read on: a device by what it
// is, a huge file by its first bytes. The children run under a bound on
// their memory, which reading such an index whole would pass.
TEST_F(RunFiles, IndexThatIsNoIndexIsRefusedBeforeItIsRead)
{
    const std::string bam = path("s.bam"), cram = path("s.cram"), ref = path("ref.fa");
    ASSERT_EQ(symlink(sourcePath("examples/sample.bam").c_str(), bam.c_str()), 0);
    ASSERT_EQ(symlink(sourcePath("examples/sample.cram").c_str(), cram.c_str()), 0);
    ASSERT_EQ(symlink(sourcePath("examples/ref.fa").c_str(), ref.c_str()), 0);
    const std::string notRegular = "not a regular file, inputs must be seekable";
    struct Index {
        std::string input;  // the -i input, empty: the index is the reference's
        std::string index;
        std::string refused;      // the message's head, naming the index
        std::string hugeMessage;  // what a 20 GB file of zeros gets after it
        std::string deviceTail;   // what follows the cause for a device or FIFO
    };
    const std::vector<Index> indexes = {
        {bam, bam + ".bai", "Error: Failed to write load index file " + bam + ".bai, ",
         "Error: Incorrect bam index file format for file " + bam + ".bai",
         "\nNo index for BAM file " + bam + ": looked for " + bam + ".bai"},
        {cram, cram + ".crai", "Error: Failed to load index file " + cram + ".crai\n",
         "Error: Failed to load index file " + cram + ".crai\nnot a gzip-compressed index", ""},
        {"", ref + ".fai", "Error: Invalid input file " + ref + ".fai\n",
         "Error: Invalid input file " + ref + ".fai\nFASTA: index line 1 is longer than 1048576 bytes", ""},
    };
    if (symlink(sourcePath("examples/ref.fa.fai").c_str(), (ref + ".fai").c_str()) != 0)
        FAIL() << strerror(errno);
    for (const Index& x : indexes) {
        for (const char* kind : {"/dev/zero", "/dev/urandom", "fifo", "huge"}) {
            SCOPED_TRACE(x.index + " as " + kind);
            unlink(x.index.c_str());
            if (!strcmp(kind, "fifo")) {
                ASSERT_EQ(mkfifo(x.index.c_str(), 0600), 0);
            } else if (!strcmp(kind, "huge")) {
                int fd = open(x.index.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(ftruncate(fd, off_t(20) << 30), 0) << "no sparse file of 20 GB here";
                close(fd);
            } else {
                ASSERT_EQ(symlink(kind, x.index.c_str()), 0);
            }
            std::vector<std::string> args = {"-r", ref, "--algo", "FilesProbe", path("o.txt")};
            if (!x.input.empty())
                args.insert(args.begin() + 2, {"-i", x.input});
            ChildResult r = runDriver(args, [] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
                const struct rlimit limit = {rlim_t(4) << 30, rlim_t(4) << 30};
                setrlimit(RLIMIT_AS, &limit);
#endif
            });
            EXPECT_EQ(r.status, 1) << r.err;
            const std::string want =
                !strcmp(kind, "huge") ? x.hugeMessage : x.refused + notRegular + x.deviceTail + "\n";
            EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
        }
        // The index as it was, for the next kind of input.
        unlink(x.index.c_str());
        if (x.input.empty())
            ASSERT_EQ(symlink(sourcePath("examples/ref.fa.fai").c_str(), x.index.c_str()), 0);
        else
            ASSERT_EQ(
                symlink(sourcePath(x.index == bam + ".bai" ? "examples/sample.bam.bai" : "examples/sample.cram.crai")
                            .c_str(),
                        x.index.c_str()),
                0);
    }
}

// A run putting its outputs in place holds every output folder's lock
// until the whole set is there: while another run holds one of those
// folders, none of its files appears, so two runs writing one set at once
// never leave one run's file beside the other's.
TEST_F(RunFiles, OutputSetAppearsWhole)
{
    ScratchDir second("runfiles-second");
    const std::string first = path("set1.txt"), last = second.path("set2.txt");
    for (const std::string& held : {d.dir(), second.dir()}) {
        SCOPED_TRACE(held);
        unlink(first.c_str());
        unlink(last.c_str());
        int fd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ChildResult r = runDriver(probe({"--named", last, "--tag", "run", first}));
            _exit(r.status == 0 ? 0 : 1);
        }
        // The run ends its work at once and waits for the held folder;
        // with the set put in place file by file one of its files would
        // appear meanwhile.
        bool appeared = false;
        for (int k = 0; k < 50 && !appeared; ++k) {
            usleep(20000);
            appeared = access(first.c_str(), F_OK) == 0 || access(last.c_str(), F_OK) == 0;
        }
        EXPECT_FALSE(appeared);
        flock(fd, LOCK_UN);
        close(fd);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(readWhole(first), "run\n");
        EXPECT_EQ(readWhole(last), "run\n");
    }
}

}  // namespace
