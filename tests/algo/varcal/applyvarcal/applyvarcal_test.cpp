// ApplyVarCal: the FILTER decision and the line edits as tables, then whole
// runs on the synthetic training set, checked against an independent
// model of the join and the filter, bcftools and tabix, and the refusals.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/varcal/applyvarcal/applyvarcal.h"
#include "algo/varcal/vqsrmodel.h"
#include "common/kit.h"
#include "common/peers.h"
#include "readdata/vcf/vcfline.h"
#include "algo/varcal/varcaltestkit.h"

namespace {

// Checks how filterFor maps a VQSLOD to a FILTER value, on models built in memory without files.
// In tranche mode at sensitivity 99 the pass line is the threshold of the target 99 tranche, 1.
// Lower scores take the name of the band they fall in, and scores under the last threshold take
// the lowest tranche's name with "+".
TEST(ApplyVarCalRules, FilterFor)
{
    // Tranches 100, 99.9, 99 and 90 at thresholds -10, -2, 1 and 3.
    auto tranche = [](double target, double lod, const char* name) {
        // The lambda takes target and threshold first, while the constructor wants the name first,
        // so a swapped call here would not be obvious. The counts and rates are left at zero: the
        // expected names rest on target, threshold and name alone.
        return std::unique_ptr<Tranche>(new Tranche(name, target, lod, 0, 0, 0, 0, kVarTypeSnp, 0, 0));
    };
    VqsrModel m;
    m.sensitivity = 99;
    // The tranches go in from the highest target to the lowest, which is the order of rising
    // thresholds. The tranches files written further down list the lowest target first, so a model
    // built by hand must keep this reverse order.
    m.tranches.push_back(tranche(100, -10, "T100"));
    m.tranches.push_back(tranche(99.9, -2, "T99.9"));
    m.tranches.push_back(tranche(99, 1, "T99"));
    // The edges are inclusive from below: 1 equals the threshold of target 99 and passes, 0.5
    // drops into T99.9, -2 is still T99.9, and -3 is T100. -11 lies under the last threshold, -10,
    // and gets the "+". NaN belongs to no band and takes the lowest name too, so an unusable score
    // does not pass here.
    struct Case {
        double x;
        const char* filter;
    } bands[] = {{5, "PASS"}, {1, "PASS"}, {0.5, "T99.9"}, {-2, "T99.9"}, {-3, "T100"}, {-11, "T100+"}, {NAN, "T100+"}};
    for (const Case& c : bands)
        EXPECT_EQ(m.filterFor(c.x), c.filter) << c.x;
    // Cutoff mode fails a score strictly below the cutoff: -1.6 is LOW_VQSLOD, while -1.5 itself
    // passes. NaN is not below anything, so it passes here, the opposite of tranche mode. A change
    // that merges the two branches has to keep that difference.
    VqsrModel cutoff;
    cutoff.vqslodCutoff = -1.5;
    EXPECT_EQ(cutoff.filterFor(-1.6), "LOW_VQSLOD");
    EXPECT_EQ(cutoff.filterFor(-1.5), "PASS");
    EXPECT_EQ(cutoff.filterFor(NAN), "PASS");
    // A tranche-mode model without tranches lets everything pass.
    VqsrModel empty;
    empty.sensitivity = 99;
    EXPECT_EQ(empty.filterFor(-100), "PASS");
}

// Runs a record through the same three steps in each row: VCFLine::parse splits the text,
// EditedLine takes it over, and print writes it back with the FILTER merged and the INFO keys
// sorted. A second table covers headerLineId, which finds the ID of a header line.
TEST(ApplyVarCalRules, EditedLines)
{
    // The rows fix the merge rules. A FILTER of "." or "pass" in any of the shown cases is
    // replaced, a real filter such as LowQual is kept and the new value appended after ";", and a
    // name already present is not added twice. INFO keys come out in byte order, so DP=10;AC=1;DB
    // becomes AC=1;DB;DP=10, and sample columns stay as they were.
    struct Case {
        std::string line;
        const char* added;  // null: no filter added
        std::string out;
    } cases[] = {
        {"c\t5\t.\tA\tG\t50\tPASS\tDP=10;AC=1;DB", nullptr, "c\t5\t.\tA\tG\t50\tPASS\tAC=1;DB;DP=10\n"},
        {"c\t5\t.\tA\tG\t50\t.\t.", "T1", "c\t5\t.\tA\tG\t50\tT1\t.\n"},
        {"c\t5\t.\tA\tG\t50\tpass\tX=1", "PASS", "c\t5\t.\tA\tG\t50\tPASS\tX=1\n"},
        {"c\t5\t.\tA\tG\t50\tLowQual\tX=1", "PASS", "c\t5\t.\tA\tG\t50\tLowQual;PASS\tX=1\n"},
        {"c\t5\t.\tA\tG\t50\tLowQual;T1\tX=1", "T1", "c\t5\t.\tA\tG\t50\tLowQual;T1\tX=1\n"},
        {"c\t5\trs1\tA\tG\t50\tPASS\tX=1\tGT\t0/1\t1/1", nullptr, "c\t5\trs1\tA\tG\t50\tPASS\tX=1\tGT\t0/1\t1/1\n"},
    };
    for (Case& c : cases) {
        // parse gets a writable pointer into the buffer, so the text is a private copy of the
        // table row. It is declared before the line and the edited line and is therefore destroyed
        // after them, which keeps the buffer valid for as long as either could point into it.
        std::string text = c.line;
        VCFLine line;
        ASSERT_EQ(line.parse(&text[0]), 0);
        EditedLine e;
        e.parse(&line);
        // With null no filter is added, and the row then checks that FILTER stays as read while
        // INFO is still sorted.
        if (c.added)
            e.addFilter(c.added);
        std::string out;
        // print ends the record with a newline that the input text does not have, which is why the
        // expected strings carry one.
        e.print(out);
        EXPECT_EQ(out, c.out);
    }
    // The ID has to be found as a key of the header line, not as plain text. Two rows hide a decoy
    // "ID=" inside a quoted Description, one of them behind escaped quotes, so a plain search
    // would give X or Q instead of Y or Z. The ID need not be the first key, the final newline may
    // be absent, and a line without an ID gives an empty string.
    struct Id {
        const char* line;
        const char* id;
    } ids[] = {
        {"##INFO=<ID=DP,Number=1>\n", "DP"},
        {"##INFO=<Number=1,Description=\"a, ID=X\",ID=Y>\n", "Y"},
        {"##INFO=<Description=\"say \\\"ID=Q, no\\\"\",ID=Z>", "Z"},
        {"##fileformat=VCFv4.2\n", ""},
        {"##contig=<length=5>\n", ""},
    };
    for (const Id& i : ids)
        EXPECT_EQ(headerLineId(i.line), i.id) << i.line;
}

// Fixture for whole runs. SetUp makes the synthetic training set in the scratch directory and
// trains on it once under the tag "t", so t.recal.vcf.gz and t.tranches exist before a test body
// starts. Tests then call apply for ApplyVarCal, and compare query, which reads an output, with
// model, which works out the same table independently. More training runs need another tag, or
// they overwrite the files of "t".
class ApplyVarCalRun : public testing::Test {
protected:
    static void SetUpTestSuite() {}
    void SetUp() override
    {
        REQUIRE_PROGRAM("bcftools");
        REQUIRE_PROGRAM("tabix");
        // The script writes calls, truth and agg as plain VCF into the scratch directory. bgzip
        // has to come before tabix, which indexes block-compressed files and not plain gzip or
        // text. The cd affects the child shell alone, so the test process keeps its own directory.
        runCommand("cd " + shellQuote(d.dir()) + " && /usr/bin/python3 " +
                   shellQuote(varcalSource("training_model.py")) +
                   " make . && for f in calls truth agg; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
        // train returns its result rather than asserting, since a fatal gtest assertion needs a
        // void function. The check is made here, and a fatal failure in SetUp keeps the test body
        // from running on files that were not made.
        ChildResult r = train("t", {});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // VarCal on the calls (or `vcf`), writing TAG.recal.vcf.gz and
    // TAG.tranches, with `extra` before the output.
    ChildResult train(const std::string& tag, const std::vector<std::string>& extra, const std::string& vcf = "")
    {
        // One resource serves as known, training and truth set at once. Each --resource is
        // followed by its --resource_param, and the annotations named here are the INFO keys that
        // hand-made records in the tests must carry to be scored like the others.
        std::vector<std::string> w{"-t",
                                   "4",
                                   "-r",
                                   d.path("ref.fa"),
                                   "--algo",
                                   "VarCal",
                                   "--vcf",
                                   vcf.empty() ? calls() : vcf,
                                   "--resource",
                                   d.path("truth.vcf.gz"),
                                   "--resource_param",
                                   "truth,known=true,training=true,truth=true,prior=12",
                                   "--annotation",
                                   "QD",
                                   "--annotation",
                                   "FS",
                                   "--annotation",
                                   "SOR",
                                   "--tranches_file",
                                   d.path(tag + ".tranches")};
        // The output path is the positional last word, so further options have to be inserted
        // ahead of it.
        w.insert(w.end(), extra.begin(), extra.end());
        w.push_back(d.path(tag + ".recal.vcf.gz"));
        return runDriver(w);
    }
    std::string calls() const { return d.path("calls.vcf.gz"); }
    // Builds an ApplyVarCal command in three zones: driver options such as -t go before --algo,
    // the algorithm's own words after --vcf, and the output name last. The input is the fixture's
    // call set in all cases; a test that needs another --vcf builds its own command, as the
    // split-site test does.
    ChildResult apply(const std::vector<std::string>& driverWords, const std::vector<std::string>& words,
                      const std::string& out)
    {
        std::vector<std::string> w = driverWords;
        w.insert(w.end(), {"-r", d.path("ref.fa"), "--algo", "ApplyVarCal", "--vcf", calls()});
        w.insert(w.end(), words.begin(), words.end());
        w.push_back(d.path(out));
        return runDriver(w);
    }
    // Gives one line per record with the five columns that model prints too, so that two results
    // can be compared as whole strings, order of records included. bcftools prints "." for an INFO
    // key the record lacks, which makes records left without a VQSLOD visible in the comparison.
    std::string query(const std::string& out)
    {
        return runCommand("bcftools query -f '%CHROM\\t%POS\\t%FILTER\\t%INFO/VQSLOD\\t%INFO/culprit\\n' " +
                          shellQuote(d.path(out)));
    }
    // Works out the expected table with the Python script from the same calls, recal file and
    // tranches. The level is a sensitivity such as "99", or a cutoff marked by a leading c, such
    // as "c-1.5". The files are those of the tag "t", so outputs made from another training run
    // cannot be compared with it.
    std::string model(const std::string& level)
    {
        return runOracle("training_model.py", "apply " + shellQuote(calls()) + " " +
                                                  shellQuote(d.path("t.recal.vcf.gz")) + " " +
                                                  shellQuote(d.path("t.tranches")) + " " + level);
    }
    // gtest builds a new fixture object for each test, so the directory and the files trained in
    // it are not shared between tests.
    ScratchDir d;
};

// Filters the training calls in tranche mode with one and with eight threads, checks values, index
// and header of the result, repeats the value check in cutoff mode, and ends with two-model runs
// that have to be refused. The earlier outputs are read again by later steps, so f1.vcf.gz must
// not be reused as a name.
TEST_F(ApplyVarCalRun, TranchesAndCutoffs)
{
    const std::vector<std::string> tranche{
        "--recal", d.path("t.recal.vcf.gz"), "--tranches_file", d.path("t.tranches"), "--sensitivity", "99"};
    ChildResult r = apply({"-t", "1"}, tranche, "f1.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    r = apply({"-t", "8"}, tranche, "f8.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    // Thread count must not change the result. Decompressed text is compared, so the layout of the
    // compressed blocks does not matter. ApplyVarCal's own command line is left out because it
    // differs in -t and in the output name.
    EXPECT_EQ(runCommand("zcat " + shellQuote(d.path("f1.vcf.gz")) + " | grep -v '^##TarvesimCommandLine.Apply'"),
              runCommand("zcat " + shellQuote(d.path("f8.vcf.gz")) + " | grep -v '^##TarvesimCommandLine.Apply'"));
    // The agreement between thread counts says nothing about the values being right; this
    // comparison with the independent model does.
    EXPECT_EQ(query("f1.vcf.gz"), model("99"));
    int status = 0;
    // The order of the redirections matters: stderr is sent to the pipe first, then stdout is
    // dropped, so grep sees the messages alone. grep exits with 1 when it selects no line, hence
    // the expected status 1 means that bcftools had nothing to report about the file.
    runCommand("bcftools view " + shellQuote(d.path("f1.vcf.gz")) + " 2>&1 >/dev/null | grep .", &status);
    EXPECT_EQ(status, 1) << "bcftools printed something";
    // tabix -l reads the contig names from the index, so this shows that the index was written
    // beside the output and holds both contigs in order.
    EXPECT_EQ(runCommand("tabix -l " + shellQuote(d.path("f1.vcf.gz"))), "c1\nc2\n");
    // Every FILTER value written is declared; FILTER then INFO lines come
    // last, each sorted, then the command lines.
    const std::string header = runCommand("zcat " + shellQuote(d.path("f1.vcf.gz")) + " | grep '^#'");
    for (const std::string& f : splitLines(runCommand("bcftools query -f '%FILTER\\n' " +
                                                      shellQuote(d.path("f1.vcf.gz")) + " | tr ';' '\\n' | sort -u")))
        if (f != ".") {
            // The comma after the name makes the match exact. Without it, an undeclared
            // VQSRTrancheSNP99.90to100.00 would be found as the beginning of the declared name
            // that ends in "+". The value "." is the missing FILTER and has no declaration.
            EXPECT_NE(header.find("##FILTER=<ID=" + f + ","), std::string::npos) << f;
        }
    // Reduces each header line to its kind and ID. The first cut keeps three "=" fields, for
    // instance ##FILTER=<ID=LowQual,Description, and the second drops what follows the comma,
    // leaving ##FILTER=<ID=LowQual.
    const std::string ids =
        runCommand("zcat " + shellQuote(d.path("f1.vcf.gz")) + " | grep '^##' | cut -d= -f1-3 | cut -d, -f1");
    // The block is searched as one string, so a line missing, added or out of place within it
    // fails the check. The order is by bytes, with capitals ahead of small letters, which puts
    // culprit after VQSLOD.
    EXPECT_NE(ids.find("##FILTER=<ID=LowQual\n##FILTER=<ID=PASS\n##FILTER=<ID=VQSRTrancheSNP99.00to99.90\n"
                       "##FILTER=<ID=VQSRTrancheSNP99.90to100.00\n##FILTER=<ID=VQSRTrancheSNP99.90to100.00+\n"
                       "##INFO=<ID=END\n##INFO=<ID=FS\n##INFO=<ID=NEGATIVE_TRAIN_SITE\n##INFO=<ID=POSITIVE_TRAIN_SITE\n"
                       "##INFO=<ID=QD\n##INFO=<ID=SOR\n##INFO=<ID=VQSLOD\n##INFO=<ID=culprit\n"
                       "##TarvesimCommandLine.VarCal=<ID=VarCal\n##TarvesimCommandLine.ApplyVarCal=<ID=ApplyVarCal\n"),
              std::string::npos)
        << ids;
    // At sensitivity 99 the band from 90 to 99 passes, so its name is never written to a record
    // and must not be declared either.
    EXPECT_EQ(header.find("VQSRTrancheSNP90.00to99.00"), std::string::npos);
    // Cutoff mode, given and by default (0).
    for (const char* level : {"-1.5", "0"}) {
        std::vector<std::string> words{"--recal", d.path("t.recal.vcf.gz"), "--tranches_file", d.path("t.tranches")};
        if (std::string(level) != "0")
            words.insert(words.end(), {"--vqslod_cutoff", level});
        r = apply({"-t", "3"}, words, "c.vcf.gz");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(query("c.vcf.gz"), model(std::string("c") + level)) << level;
        EXPECT_NE(readWhole(d.path("c.vcf.gz")).size(), 0u);
        const std::string h = runCommand("bcftools view -h " + shellQuote(d.path("c.vcf.gz")));
        EXPECT_NE(h.find(std::string("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < ") +
                         (std::string(level) == "0" ? "0.000000" : "-1.500000") + "\">"),
                  std::string::npos);
    }
    // Two models whose INDEL one is given the SNP run's files, which put SNP
    // thresholds and names on indel records, or none: the SNP tranches are
    // refused for an INDEL model, and with tranches of its type the recal
    // file, which has a line for no indel record (two models that fit are
    // ApplyVarCalJoin's).
    runCommand("sed s/SNP/INDEL/g " + shellQuote(d.path("t.tranches")) + " > " + shellQuote(d.path("i.tranches")));
    const std::string snpModel =
        "var_type=SNP,recal=" + d.path("t.recal.vcf.gz") + ",tranches_file=" + d.path("t.tranches") + ",sensitivity=99";
    for (const char* tranches : {"t.tranches", "i.tranches"}) {
        // The SNP model is the same valid one in both runs, so the refusal comes from the second
        // model. Its var_type is given in small letters and still matched, as the INDEL in the
        // expected messages shows.
        r = apply({},
                  {"--vqsr_model", snpModel, "--vqsr_model",
                   "var_type=indel,recal=" + d.path("t.recal.vcf.gz") + ",tranches_file=" + d.path(tranches) +
                       ",sensitivity=99.9"},
                  "two.vcf.gz");
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(std::string(tranches) == "t.tranches"
                                 ? "Error: vqsl_model_indel: tranches file " + d.path("t.tranches") +
                                       " holds SNP tranches (VQSRTrancheSNP99.90to100.00), the model is for var_type "
                                       "INDEL\n"
                                 : "Error: ApplyVarCal: none of the "),
                  std::string::npos)
            << r.err;
        // A refused run must not leave an output that a later step could take for a finished one.
        EXPECT_FALSE(std::ifstream(d.path("two.vcf.gz")).good());
    }
    // r still holds the last run of the loop, the one with i.tranches, so this check depends on
    // the order of the two names in the loop. The number of records is not fixed here, since it
    // comes from the generated calls.
    EXPECT_NE(r.err.find(" INDEL records of " + calls() + " has a line in the recal file " + d.path("t.recal.vcf.gz") +
                         ": it belongs to another call set or variant type\n"),
              std::string::npos)
        << r.err;
}

// A target given twice gives two identical tranches, the second named from
// the target to itself; three times, two rows of that name. VarCal refused
// the targets and ApplyVarCal the rows of one name: both are taken, and the
// records get the FILTER values of the targets given once.
TEST_F(ApplyVarCalRun, TargetsGivenMoreThanOnce)
{
    const std::vector<std::string> sensitivity{"--sensitivity", "99"};
    // Builds the ApplyVarCal words for the files of one training tag; tag, recal file and tranches
    // file are tied together so that files of two runs are not mixed, which would be refused.
    auto files = [&](const std::string& tag) {
        std::vector<std::string> w{"--recal", d.path(tag + ".recal.vcf.gz"), "--tranches_file",
                                   d.path(tag + ".tranches")};
        w.insert(w.end(), sensitivity.begin(), sensitivity.end());
        return w;
    };
    // The reference result uses the files SetUp trained with no --tranche given. The later runs
    // name 100, 99.9, 99 and 90 themselves, so equal results also need those targets to cut at the
    // same thresholds as the default ones do.
    ChildResult r = apply({}, files("t"), "once.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int times : {2, 3}) {
        const std::string tag = times == 2 ? "twice" : "thrice";
        // The targets other than 99 are given once, and the loop then adds 99 two or three times.
        std::vector<std::string> targets{"--tranche", "100", "--tranche", "99.9", "--tranche", "90"};
        for (int k = 0; k < times; ++k)
            targets.insert(targets.end(), {"--tranche", "99"});
        r = train(tag, targets);
        ASSERT_EQ(r.status, 0) << tag << "\n" << r.err;
        // A band is named from the target before it to its own, so of n rows for target 99 the
        // first is 90.00to99.00 and the other n - 1 are 99.00to99.00: one such row for two, two
        // for three. The commas around the name tie the match to the whole field.
        EXPECT_EQ(runCommand("grep -c ',VQSRTrancheSNP99.00to99.00,' " + shellQuote(d.path(tag + ".tranches"))),
                  std::to_string(times - 1) + "\n");
        r = apply({}, files(tag), tag + ".vcf.gz");
        ASSERT_EQ(r.status, 0) << tag << "\n" << r.err;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
        // A band from 99.00 to itself is empty, so repeating the target must leave FILTER, VQSLOD
        // and culprit of the records as they were.
        EXPECT_EQ(query(tag + ".vcf.gz"), query("once.vcf.gz")) << tag;
    }
}

// A site split by allele (bcftools norm -m-): one PASS SNP of the calls
// repeated under another ALT with other QD and FS. VarCal writes a recal
// line for each, in the order of its --vcf; ApplyVarCal refused the file
// ("a record cannot tell which is its own"), and by the first line of the
// site it would give the second record the first one's VQSLOD. Each now
// takes its own; a --vcf whose site holds fewer or more scored records
// than the site's lines is refused.
TEST_F(ApplyVarCalRun, SplitSitesTakeTheirLinesInOrder)
{
    // split is the call set with one record added at a chosen site, triple the same with two.
    // split is what VarCal scores; triple and the plain calls serve as inputs with too many and
    // too few records for its recal lines.
    std::string split, triple, site;
    for (const std::string& line : splitLines(runCommand("zcat " + shellQuote(calls())))) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string w; std::getline(in, w, '\t');)
            f.push_back(w);
        split += line + "\n";
        triple += line + "\n";
        // Picks the first passing SNP and no later one, since site is then no longer empty. The
        // test for "#" has to stand before the fields are read: header lines have too few columns
        // for f[6]. A PASS record is needed because VarCal has to score it.
        if (site.empty() && line[0] != '#' && f[6] == "PASS" && f[3].size() == 1 && f[4].size() == 1) {
            site = f[0] + ":" + f[1];
            // Removing REF and ALT from the four bases leaves two that can serve as new ALTs: for
            // A and G, "CT" remains, so the added records have C and T. Both letters must be among
            // the four, since erase throws when find has returned npos.
            std::string other = "ACGT";
            other.erase(other.find(f[3]), 1);
            other.erase(other.find(f[4]), 1);
            const std::string prefix = f[0] + "\t" + f[1] + "\t.\t" + f[3] + "\t";
            // The new record goes right after the one it was copied from, at the same position,
            // which keeps the file sorted for the index and fixes the order in which the site's
            // recal lines are expected. Its annotations are set by hand, so that the model has a
            // reason to score it differently.
            split += prefix + other[0] + "\t50\tPASS\tQD=1.5;FS=40.0;SOR=3.1\n";
            triple += prefix + other[0] + "\t50\tPASS\tQD=1.5;FS=40.0;SOR=3.1\n";
            triple += prefix + other[1] + "\t50\tPASS\tQD=20.5;FS=0.5;SOR=0.7\n";
        }
    }
    ASSERT_FALSE(site.empty());
    const std::string splitVcf = indexedVcf(d, "split.vcf", split), tripleVcf = indexedVcf(d, "triple.vcf", triple);
    ChildResult r = train("split", {}, splitVcf);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string recal = d.path("split.recal.vcf.gz");
    // Lists the recal scores at the site in file order, one for each of the two records.
    const std::vector<std::string> lods =
        splitLines(runCommand("bcftools query -r " + site + " -f '%INFO/VQSLOD\n' " + shellQuote(recal)));
    ASSERT_EQ(lods.size(), 2u);
    // Two equal scores would make the check of the order below pass whichever line each record
    // took.
    EXPECT_NE(lods[0], lods[1]);
    // The recal and tranches files are those of the split run in all calls; the call set is what
    // changes, so a refusal comes from the pairing of records and lines.
    auto applyTo = [&](const std::string& vcf, const std::string& out) {
        return runDriver({"-t", "2", "-r", d.path("ref.fa"), "--algo", "ApplyVarCal", "--vcf", vcf, "--recal", recal,
                          "--tranches_file", d.path("split.tranches"), "--sensitivity", "99", d.path(out)});
    };
    r = applyTo(splitVcf, "applied.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    // The first record must show the first score and the second the second. Joining by position
    // alone would give one of them twice.
    EXPECT_EQ(splitLines(runCommand("bcftools query -r " + site + " -f '%INFO/VQSLOD\n' " +
                                    shellQuote(d.path("applied.vcf.gz")))),
              lods);
    // Every record VarCal scored has the VQSLOD of its line, in order.
    EXPECT_EQ(runCommand("bcftools query -f '%CHROM:%POS\t%INFO/VQSLOD\n' -e 'INFO/VQSLOD=\".\"' " +
                         shellQuote(d.path("applied.vcf.gz"))),
              runCommand("bcftools query -f '%CHROM:%POS\t%INFO/VQSLOD\n' " + shellQuote(recal)));
    // The prefix stops before the line number, which depends on where the generated data puts the
    // site. The other parts of the message are then searched from this point on, so they cannot be
    // matched in some earlier message.
    const std::string refused = "Error: ApplyVarCal: recal file " + recal + ", line ";
    // The plain calls have one record for two lines, and triple has three. The second count reads
    // "at least 3" in the expected message, so a change that counts the site's records to the end
    // has to change this text as well.
    for (const auto& c :
         {std::make_pair(calls(), " has 1 record there"), std::make_pair(tripleVcf, " has at least 3 records there")}) {
        r = applyTo(c.first, "bad.vcf.gz");
        EXPECT_EQ(r.status, 255) << r.err;
        const size_t at = r.err.find(refused);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" (" + site + "): the site (END ", at), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(") has 2 lines that differ, and " + c.first + c.second +
                                 " that VarCal scores: the records cannot be paired with their lines\n",
                             at),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::ifstream(d.path("bad.vcf.gz")).good());
    }
}

// Goes through option values and combinations that must stop the run, then through sensitivities
// that no tranche covers, which must let it go on, with a warning in the two cases where the
// tranches file lacks a high enough target.
TEST_F(ApplyVarCalRun, Refusals)
{
    const std::string recal = d.path("t.recal.vcf.gz"), tranches = d.path("t.tranches");
    const std::string snp = "var_type=SNP,recal=" + recal + ",tranches_file=" + tranches;
    // In this table status 1 belongs to words refused while the options are parsed, and 255 to
    // errors met when the model is loaded, such as both modes set at once or an absent file. The
    // texts are looked up one by one in stderr, so their order is not checked. Each row leaves the
    // other options valid, or lists the messages of all its faults, as the row with an unknown
    // param does.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::vector<std::string> texts;
    } cases[] = {
        {{"--recal", recal, "--tranches_file", tranches, "--sensitivity", "100.5"},
         1,
         {"Error: ApplyVarCal: sensitivity val 100.5 is out of range [0.000000, 100.000000]\n",
          "Error: ApplyVarCal: Failed to parse recal model\n"}},
        {{"--recal", recal, "--tranches_file", tranches, "--var_type", "MNP"},
         1,
         {"Error: ApplyVarCal: Invalid var_type value MNP\n"}},
        // Not finite, or not wholly a number: a NaN passed the range check
        // and turned the filtering off.
        {{"--recal", recal, "--tranches_file", tranches, "--sensitivity", "nan"},
         1,
         {"Error: ApplyVarCal: Invalid sensitivity value nan\n", "Error: ApplyVarCal: Failed to parse recal model\n"}},
        {{"--recal", recal, "--tranches_file", tranches, "--sensitivity", "99x"},
         1,
         {"Error: ApplyVarCal: Invalid sensitivity value 99x\n"}},
        {{"--recal", recal, "--tranches_file", tranches, "--vqslod_cutoff", "nan"},
         1,
         {"Error: ApplyVarCal: Invalid vqslod_cutoff value nan\n"}},
        {{"--recal", recal, "--tranches_file", tranches, "--vqslod_cutoff", "-inf"},
         1,
         {"Error: ApplyVarCal: Invalid vqslod_cutoff value -inf\n"}},
        {{"--vqsr_model", snp + ",sensitivity=nan"},
         1,
         {"Error: recal_mode: Invalid sensitivity value nan\n", "Error: ApplyVarCal: Failed to parse recal model \""}},
        {{"--vqsr_model", snp + ",vqslod_cutoff=inf"}, 1, {"Error: recal_mode: Invalid vqslod_cutoff value inf\n"}},
        {{"--vqsr_model", "var_type=SNP,colour=red"},
         1,
         {"Error: recal_mode: Unknown param colour\n", "Error: recal_mode: Missing param recal\n",
          "Error: recal_mode: Missing param tranches_file\n",
          "Error: ApplyVarCal: Failed to parse recal model \"var_type=SNP,colour=red\"\n"}},
        {{"--vqsr_model", snp, "--vqsr_model", "var_type=snp,recal=x,tranches_file=y"},
         1,
         {"Error: ApplyVarCal: Duplicated vqsr model for var_type snp\n"}},
        {{"--vqsr_model", snp, "--vqsr_model", "var_type=BOTH,recal=x,tranches_file=y"},
         1,
         {"Error: ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP\n"}},
        {{"--vqsr_model", snp, "--recal", recal},
         1,
         {"Error: ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
          "vqslod_cutoff] are exclusive\n"}},
        {{"--recal", recal, "--tranches_file", tranches, "--sensitivity", "99", "--vqslod_cutoff", "1"},
         255,
         {"Error: ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff\n",
          "Error: ApplyVarCal: Failed to load vqsr model\n"}},
        {{"--recal", d.path("absent.vcf.gz"), "--tranches_file", tranches}, 255, {"absent.vcf.gz"}},
        {{"--recal", recal, "--tranches_file", d.path("absent.tranches")},
         255,
         {"cannot open file " + d.path("absent.tranches")}},
    };
    for (const Case& c : cases) {
        // All rows write to the same name. That works because none may leave an output; a row that
        // did would also make the rows after it fail.
        ChildResult r = apply({}, c.words, "bad.vcf.gz");
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.words) << r.err;
        for (const std::string& t : c.texts)
            EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n" << r.err;
        EXPECT_FALSE(std::ifstream(d.path("bad.vcf.gz")).good());
    }
    // A sensitivity above every tranche: a warning, and everything passes.
    ChildResult r = apply(
        {}, {"--recal", recal, "--tranches_file", tranches, "--sensitivity", "100", "--var_type", "SNP"}, "all.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    writeWhole(d.path("high.tranches"), readWhole(tranches));
    // The same run without --var_type must be accepted too, so the type has a default that fits
    // SNP tranches.
    r = apply({}, {"--recal", recal, "--tranches_file", tranches, "--sensitivity", "100"}, "ok.vcf.gz");
    EXPECT_EQ(r.status, 0);
    std::string rows = readWhole(tranches);
    // Cuts the file before its first row, the one for target 90, and keeps the comments and the
    // column line. The column line is what makes a file without rows acceptable: comments alone
    // are refused, as a later test checks.
    rows = rows.substr(0, rows.find("90.00,"));
    writeWhole(d.path("none.tranches"), rows);
    r = apply({}, {"--recal", recal, "--tranches_file", d.path("none.tranches"), "--sensitivity", "99"}, "n.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: no tranche in the tranches file " + d.path("none.tranches") +
                         "\nApplyVarCal: the file holds no tranche, so every record passes\n"),
              std::string::npos)
        << r.err;
    // Above the file's highest target: the warning is followed by the
    // targets it has.
    rows = readWhole(tranches);
    // The leading newline ties the search to the start of a row, and the + 1 keeps the newline
    // that ends the row before. With the 100 row gone, 99.95 lies above the highest target left,
    // 99.90, while the full file would have covered it.
    writeWhole(d.path("top.tranches"), rows.substr(0, rows.find("\n100.00,") + 1));
    r = apply({}, {"--recal", recal, "--tranches_file", d.path("top.tranches"), "--sensitivity", "99.95"}, "h.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: no tranche in the tranches file " + d.path("top.tranches") +
                         "\nApplyVarCal: its targets are 90.00, 99.00, 99.90: sensitivity 99.95 is above them all, so "
                         "every record passes; give one of them or less\n"),
              std::string::npos)
        << r.err;
    // Counts FILTER values that are neither passing, missing nor LowQual; with no tranche to apply
    // there must be none. grep exits with 1 when it prints nothing, which is the wanted case here,
    // so "|| true" keeps that from counting as a failure.
    EXPECT_EQ(runCommand("bcftools query -f '%FILTER\\n' " + shellQuote(d.path("n.vcf.gz")) +
                         " | { grep -v -e PASS -e LowQual -e '^[.]$' || true; } | wc -l"),
              "0\n");
}

}  // namespace

namespace {

// A hand-made call set, recalibration file and tranches around the join
// rules: an SNP and a deletion at one POS, an END that differs, a record
// with its own VQSLOD, FILTER values to replace or keep, an ALT equal to
// REF. The values come from bcftools annotate (by position) and the END
// rule applied here; the FILTER column from the bands worked out by hand.
TEST(ApplyVarCalJoin, AgainstBcftoolsAnnotate)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir d;
    // The contig has the 300 bases that the VCF headers declare. The REF letters of the rows below
    // are written by hand and not read from this sequence.
    writeRandomReference(d.path("ref.fa"), "c1", 300, 5);
    // VQSLOD and culprit are declared in the input already, under another Description, because one
    // record brings its own values for them.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=300>\n"
                             "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                             "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
                             "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
                             "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Own\">\n"
                             "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Own\">\n"
                             "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                             "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Scores come from the recal lines below, at pass threshold 1. Position 25 sits on the
    // threshold and passes, with LowQual kept. At 30 the SNP ends at 30 and gets 2, while the
    // deletion ends at 32 and gets -3. At 50 the record's own -20 beats the recal 3 and falls
    // under -10. At 60 the recal END is 61, so nothing joins and FILTER stays. The record at 40,
    // whose ALT equals REF, is not written.
    struct Row {
        const char* line;    // input record
        const char* filter;  // FILTER written ("" : not written)
    } rows[] = {
        {"c1\t10\t.\tA\tG\t50\tPASS\tDP=10;AC=1;DB", "PASS"},
        {"c1\t20\t.\tA\tG\t50\tLowQual\tDP=3", "LowQual;VQSRTrancheSNP99.00to99.90"},
        {"c1\t25\t.\tA\tG\t50\tLowQual\t.", "LowQual;PASS"},
        {"c1\t30\t.\tA\tT\t50\t.\tDP=5", "PASS"},
        {"c1\t30\t.\tACG\tA\t50\tPASS\tDP=4", "VQSRTrancheINDEL99.90to100.00"},
        {"c1\t40\t.\tA\tA\t50\tPASS\tDP=5", ""},
        {"c1\t50\t.\tA\tG\t50\t.\tVQSLOD=-20;culprit=FS", "VQSRTrancheSNP99.90to100.00+"},
        {"c1\t60\t.\tA\tG\t50\tPASS\t.", "PASS"},
        {"c1\t70\t.\tA\tG,T\t50\tPASS\tDP=7", "VQSRTrancheSNP99.90to100.00"},
        {"c1\t80\t.\tA\tC\t50\tq10\tDP=8", "q10;VQSRTrancheSNP99.90to100.00+"},
    };
    std::string calls = head;
    for (const Row& r : rows)
        calls += std::string(r.line) + "\n";
    indexedVcf(d, "calls.vcf", calls);
    indexedVcf(d, "recal.vcf",
               "##fileformat=VCFv4.2\n##contig=<ID=c1,length=300>\n"
               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
               "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Lod\">\n"
               "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Culprit\">\n"
               "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"Positive\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
               "c1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=5;culprit=QD;POSITIVE_TRAIN_SITE\n"
               "c1\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=0.5;culprit=FS\n"
               "c1\t25\t.\tN\t<VQSR>\t.\t.\tEND=25;VQSLOD=1;culprit=FS\n"
               "c1\t30\t.\tN\t<VQSR>\t.\t.\tEND=30;VQSLOD=2;culprit=SOR\n"
               "c1\t30\t.\tN\t<VQSR>\t.\t.\tEND=32;VQSLOD=-3;culprit=MQ\n"
               "c1\t50\t.\tN\t<VQSR>\t.\t.\tEND=50;VQSLOD=3;culprit=QD;POSITIVE_TRAIN_SITE\n"
               "c1\t60\t.\tN\t<VQSR>\t.\t.\tEND=61;VQSLOD=-30;culprit=QD\n"
               "c1\t70\t.\tN\t<VQSR>\t.\t.\tEND=70;VQSLOD=-3;culprit=DP\n"
               "c1\t80\t.\tN\t<VQSR>\t.\t.\tEND=80;VQSLOD=-50;culprit=FS\n");
    // Tranches 100, 99.9, 99 and 90 at thresholds -10, -2, 1 and 3, per
    // model; at sensitivity 99 the bands are [1, inf) PASS, [-2, 1)
    // 99.00to99.90, [-10, -2) 99.90to100.00, below that with "+".
    for (const char* model : {"SNP", "INDEL"}) {
        // Each model gets its own file with the same thresholds, so a band name in the output
        // shows by its SNP or INDEL part which model filtered the record.
        std::string t = "# Variant quality score tranches file\n# Version number 5\n";
        const double targets[] = {90, 99, 99.9, 100}, lods[] = {3, 1, -2, -10};
        const char* names[] = {"0.00to90.00", "90.00to99.00", "99.00to99.90", "99.90to100.00"};
        char buf[256];
        for (int k = 0; k < 4; ++k) {
            snprintf(buf, sizeof buf, "%.2f,1,1,2.0,2.0,%.4f,VQSRTranche%s%s,%s,10,9,0.9\n", targets[k], lods[k], model,
                     names[k], model);
            t += buf;
        }
        writeWhole(d.path(std::string(model) + ".tranches"), t);
    }
    std::vector<std::string> words{"-t",     "2",           "-r",    d.path("ref.fa"),
                                   "--algo", "ApplyVarCal", "--vcf", d.path("calls.vcf.gz")};
    // Both models read the one recal file. What keeps them apart is the type of the record and the
    // END of the line, which is what the two records at position 30 test.
    for (const char* model : {"SNP", "INDEL"})
        words.insert(words.end(), {"--vqsr_model", std::string("var_type=") + model +
                                                       ",recal=" + d.path("recal.vcf.gz") + ",tranches_file=" +
                                                       d.path(std::string(model) + ".tranches") + ",sensitivity=99"});
    words.push_back(d.path("out.vcf.gz"));
    ChildResult r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    int status = 0;
    runCommand("bcftools view " + shellQuote(d.path("out.vcf.gz")) + " 2>&1 >/dev/null | grep .", &status);
    EXPECT_EQ(status, 1) << "bcftools printed something";

    // The peer's join: by position only, existing entries kept (+), the
    // recal line's END carried along as RECEND.
    runCommand("cd " + shellQuote(d.dir()) +
               " && bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%INFO/VQSLOD\\t%INFO/culprit\\n' recal.vcf.gz"
               " | bgzip > ann.gz && tabix -s1 -b2 -e2 ann.gz"
               " && printf '##INFO=<ID=RECEND,Number=1,Type=Integer,Description=\"x\">\\n' > hdr.txt"
               " && bcftools annotate -a ann.gz -c CHROM,POS,INFO/RECEND,+INFO/VQSLOD,+INFO/culprit -h hdr.txt "
               "calls.vcf.gz -Oz -o peer.vcf.gz");
    const std::vector<std::string> ours =
        splitLines(runCommand("bcftools query -f '%POS\\t%REF\\t%ALT\\t%FILTER\\t%INFO/VQSLOD\\t%INFO/culprit\\n' " +
                              shellQuote(d.path("out.vcf.gz"))));
    // bcftools annotate keeps the record whose ALT equals REF, which ApplyVarCal drops. awk
    // removes it here, so that the two lists can be walked side by side.
    const std::vector<std::string> peer = splitLines(
        runCommand("bcftools query -f '%POS\\t%REF\\t%ALT\\t%INFO/RECEND\\t%INFO/VQSLOD\\t%INFO/culprit\\n' " +
                   shellQuote(d.path("peer.vcf.gz")) + " | awk -F'\\t' '$2 != $3'"));
    std::vector<std::string> ann = splitLines(runCommand("zcat " + shellQuote(d.path("ann.gz"))));
    ASSERT_EQ(ours.size(), peer.size());
    // k counts records written, row counts input rows; they part at the row that is not written.
    // At k = 5 the row is position 40, with an empty filter, so row moves on to position 50 and
    // stays one ahead from then on.
    size_t row = 0, compared = 0;
    for (size_t k = 0; k < ours.size(); ++k, ++row) {
        while (!*rows[row].filter)
            ++row;
        // Splits at tabs and keeps empty fields between them. The two lists share their layout
        // except for the fourth field, which is FILTER in ours and RECEND in the peer's.
        auto fields = [](const std::string& line) {
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string w; std::getline(in, w, '\t');)
                f.push_back(w);
            return f;
        };
        const std::vector<std::string> o = fields(ours[k]), p = fields(peer[k]);
        ASSERT_EQ(o[0], p[0]);
        EXPECT_EQ(o[3], rows[row].filter) << ours[k];
        // The last reference base the record covers: for ACG at 30 this is 30 + 3 - 1 = 32, for an
        // SNP the position itself.
        const int end = std::stoi(o[0]) + static_cast<int>(o[1].size()) - 1;
        // The END rule: the recal line of this POS whose END is the
        // record's end, when there is one.
        std::string lod = ".", culprit = ".";
        // Looks for the recal line with the same position and the same end. If there is none, as
        // for position 60 with END 61, both values stay "." and the output must show that the
        // record was left alone.
        for (const std::string& a : ann) {
            std::istringstream in(a);
            std::string c, pos, e, v, cu;
            in >> c >> pos >> e >> v >> cu;
            if (pos == o[0] && std::stoi(e) == end) {
                lod = v;
                culprit = cu;
            }
        }
        // The peer can be used as a witness where its line is also the one the END rule picks. At
        // 30 it sees two lines at one position and may settle on the other one, and at 60 it takes
        // a line that must not join.
        if (p[3] == std::to_string(end)) {  // the peer took the same line
            EXPECT_EQ(o[4] + " " + o[5], p[4] + " " + p[5]) << ours[k];
            ++compared;
        }
        // This compares with the rule worked out above and so covers the rows where the peer gave
        // no answer. Position 50 is known by its own score -20; its culprit must stay FS, not
        // become the QD of the recal line.
        if (o[4] != "-20")  // the record's own VQSLOD wins
            EXPECT_EQ(o[4] + " " + o[5], lod + " " + culprit) << ours[k];
        else
            EXPECT_EQ(o[5], "FS");
    }
    // Positions 10, 20, 25, 50, 70 and 80 have one recal line with the right END, which makes six
    // sure comparisons. Fewer would mean that the condition above had skipped rows it should not.
    EXPECT_GE(compared, 6u);
    // Written as the input: INFO keys in byte order, 8 columns.
    const std::string body = runCommand("zcat " + shellQuote(d.path("out.vcf.gz")) + " | grep -v '^#'");
    // The recal line's POSITIVE_TRAIN_SITE flag is carried over with the score, and the joined
    // keys are sorted in with the record's own, culprit last because small letters follow
    // capitals.
    EXPECT_NE(body.find("c1\t10\t.\tA\tG\t50\tPASS\tAC=1;DB;DP=10;POSITIVE_TRAIN_SITE;VQSLOD=5;culprit=QD\n"),
              std::string::npos)
        << body;
    // Existing values win key by key: VQSLOD and culprit stay the record's own, while the flag,
    // which it did not have, is still added from the recal line.
    EXPECT_NE(
        body.find("c1\t50\t.\tA\tG\t50\tVQSRTrancheSNP99.90to100.00+\tPOSITIVE_TRAIN_SITE;VQSLOD=-20;culprit=FS\n"),
        std::string::npos)
        << body;
    // A record that no recal line joins keeps its FILTER and its empty INFO.
    EXPECT_NE(body.find("c1\t60\t.\tA\tG\t50\tPASS\t.\n"), std::string::npos) << body;
    EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(d.path("out.vcf.gz")) + " | wc -l"),
              runCommand("bcftools view -H " + shellQuote(d.path("calls.vcf.gz")) + " | awk '$4 != $5' | wc -l"));
}

}  // namespace

namespace {

// Small hand-made inputs for the refusals of what ApplyVarCal reads: a call
// set of three SNPs and a deletion on a 300-base contig, a recalibration
// file with a line for each, SNP and INDEL tranches at thresholds 3, 1,
// -2 and -10 (targets 90, 99, 99.9 and 100).
class ApplyVarCalInputs : public testing::Test {
protected:
    // Writes a set of files that fit one another. A test swaps one of them for a faulty variant,
    // so that the refusal can be put down to that one change.
    void SetUp() override
    {
        REQUIRE_PROGRAM("tabix");
        writeRandomReference(d.path("ref.fa"), "c1", 300, 5);
        calls = indexedVcf(d, "calls.vcf", callsText());
        recal = indexedVcf(d, "recal.vcf", recalText());
        for (const char* model : {"SNP", "INDEL"})
            writeWhole(d.path(std::string(model) + ".tranches"), tranchesText(model));
    }
    // Two lines. Expected messages name file lines, so adding a line here shifts the numbers in
    // all of them.
    static std::string head() { return "##fileformat=VCFv4.2\n##contig=<ID=c1,length=300>\n"; }
    // Two header lines and the column line put the records on the fourth to seventh lines;
    // whatever is passed in is appended from the eighth on. Three records are SNPs and the one at
    // 30 is a deletion, which is where the "3 SNP records" of the messages come from.
    static std::string callsText(const std::string& more = "")
    {
        return head() + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
               "c1\t10\t.\tA\tG\t50\tPASS\tDP=1\nc1\t20\t.\tA\tT\t50\tPASS\tDP=2\n"
               "c1\t30\t.\tACG\tA\t50\tPASS\tDP=3\nc1\t40\t.\tC\tT\t50\tPASS\tDP=4\n" +
               more;
    }
    // The END of a line is the last base of its record, so the deletion at 30 has 32. Without a
    // run line the records start on the sixth line and appended ones on the tenth; a run line goes
    // between the contig and INFO lines and moves them down.
    static std::string recalText(const std::string& runLine = "", const std::string& more = "")
    {
        return head() + runLine + "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n" +
               "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Lod\">\n" +
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
               "c1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=5\nc1\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=-3\n"
               "c1\t30\t.\tN\t<VQSR>\t.\t.\tEND=32;VQSLOD=0.5\nc1\t40\t.\tN\t<VQSR>\t.\t.\tEND=40;VQSLOD=2\n" +
               more;
    }
    // Writes four rows after two comment lines, so target 90 is on the third line, 99 on the
    // fourth, 99.9 on the fifth and 100 on the sixth, as the messages expect. A run line shifts
    // them. There is no column line, so the rows alone have to make the file valid.
    static std::string tranchesText(const std::string& model, const std::string& runLine = "")
    {
        std::string t = "# Variant quality score tranches file\n# Version number 5\n" + runLine;
        const double targets[] = {90, 99, 99.9, 100}, lods[] = {3, 1, -2, -10};
        char buf[256];
        double previous = 0;
        for (int k = 0; k < 4; ++k) {
            // A band runs from the previous target to this one, starting at 0: the names go
            // 0.00to90.00, 90.00to99.00, 99.00to99.90, 99.90to100.00. previous must be updated
            // after the row is printed, or the bands would start at their own end.
            snprintf(buf, sizeof buf, "%.2f,1,1,2.0,2.0,%.4f,VQSRTranche%s%.2fto%.2f,%s,10,9,0.9\n", targets[k],
                     lods[k], model.c_str(), previous, targets[k], model.c_str());
            t += buf;
            previous = targets[k];
        }
        return t;
    }
    // ApplyVarCal with `words` after the input and before the output.
    ChildResult apply(const std::vector<std::string>& words, const std::string& input = "")
    {
        // The output name is the same for all runs of a test, so a test with runs that succeed has
        // to remove the file before the next one.
        std::vector<std::string> w{"-r",          d.path("ref.fa"), "--algo",
                                   "ApplyVarCal", "--vcf",          input.empty() ? calls : input};
        w.insert(w.end(), words.begin(), words.end());
        w.push_back(d.path("out.vcf.gz"));
        return runDriver(w);
    }
    // Names no var_type; the default is SNP, as the refusal of INDEL tranches in the tests below
    // shows.
    std::vector<std::string> snpModel(const std::string& recalPath, const std::string& tranches) const
    {
        return {"--recal", recalPath, "--tranches_file", tranches, "--sensitivity", "99"};
    }
    bool outputLeft() const { return std::ifstream(d.path("out.vcf.gz")).good(); }

    // These are built anew for each test. calls and recal hold the paths of the compressed files
    // that indexedVcf returned, not the text.
    ScratchDir d;
    std::string calls, recal;
};

// Records the reference cannot hold and short lines, in the call set or in
// the recalibration file, are named with the file and line; a header
// without its column line gave an output without one.
TEST_F(ApplyVarCalInputs, RefusesRecordsTheReferenceCannotHoldAndShortLines)
{
    const std::string snpTranches = d.path("SNP.tranches");
    // An empty input stands for the fixture's call set, so the last two rows test the recal file
    // alone. Faults in the call set end with status 1, those in the recal file with 255. The bad
    // record is the appended one: the eighth line of a call set, the tenth of a recal file.
    struct Case {
        std::string input;  // "" the fixture's
        std::string recalPath;
        int status;
        std::string error;
    } cases[] = {
        {indexedVcf(d, "unknown.vcf", callsText("c9\t5\t.\tA\tG\t50\tPASS\t.\n")), recal, 1,
         "ApplyVarCal: vcf file " + d.path("unknown.vcf.gz") + ", line 8: contig c9 is not in the reference\n"},
        {indexedVcf(d, "past.vcf", callsText("c1\t301\t.\tA\tG\t50\tPASS\t.\n")), recal, 1,
         "ApplyVarCal: vcf file " + d.path("past.vcf.gz") + ", line 8: POS 301 lies past the end of c1 (300 bases)\n"},
        {indexedVcf(d, "nocolumns.vcf", head() + "c1\t10\t.\tA\tG\t50\tPASS\tDP=1\n"), recal, 1,
         "ApplyVarCal: vcf file " + d.path("nocolumns.vcf.gz") + " has no #CHROM line after its header\n"},
        {indexedVcf(d, "short.vcf", callsText("c1\t50\t.\tA\tG\t50\n")), recal, 1,
         "Malformed vcf file " + d.path("short.vcf.gz") + ", line 8: fewer than the 8 columns of a record\n"},
        {"", indexedVcf(d, "recalpast.vcf", recalText("", "c1\t400\t.\tN\t<VQSR>\t.\t.\tEND=400;VQSLOD=1\n")), 255,
         "ApplyVarCal: recal file " + d.path("recalpast.vcf.gz") +
             ", line 10: POS 400 lies past the end of c1 (300 bases)\n"},
        {"", indexedVcf(d, "recalshort.vcf", recalText("", "c1\t50\t.\tN\t<VQSR>\n")), 255,
         "Malformed vcf file " + d.path("recalshort.vcf.gz") + ", line 10: fewer than the 8 columns of a record\n"},
    };
    for (const Case& c : cases) {
        // No row may succeed or leave an output, so nothing has to be removed between runs.
        ChildResult r = apply(snpModel(c.recalPath, snpTranches), c.input);
        EXPECT_EQ(r.status, c.status) << c.error << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.error << r.err;
        EXPECT_FALSE(outputLeft());
    }
}

// The recal file, the tranches file and the call set must belong together:
// files of two VarCal runs, tranches of another variant type, a recal file
// of another call set (one that joins no record, or only some), and values
// that are no numbers were taken without a word.
TEST_F(ApplyVarCalInputs, RefusesFilesThatDoNotBelongTogether)
{
    // Gives the header item without its leading marks, because a VCF header needs "##" before it
    // and a tranches file "# ". The date is the part that tells the two runs apart.
    auto run = [](const char* date) {
        return std::string("TarvesimCommandLine.VarCal=<ID=VarCal,Version=\"Tarvesim x\",Date=\"") + date +
               "\",CommandLine=\"driver --algo VarCal\">";
    };
    // Replaces the first match only, so the pattern has to be specific enough to hit the intended
    // row. The check for npos gives a readable message before replace throws on it; a fatal
    // assertion is not possible in a lambda that returns a value.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string one = run("2024-01-01T00:00:00Z"), two = run("2024-01-02T00:00:00Z");
    const std::string recalOne = indexedVcf(d, "recal1.vcf", recalText("##" + one + "\n"));
    writeWhole(d.path("one.tranches"), tranchesText("SNP", "# " + one + "\n"));
    writeWhole(d.path("two.tranches"), tranchesText("SNP", "# " + two + "\n"));
    writeWhole(d.path("empty.tranches"), "");
    // ",1.0000," is the threshold of target 99, on the fourth line, which is the line the message
    // has to name.
    writeWhole(d.path("nan.tranches"), replaced(tranchesText("SNP"), ",1.0000,", ",nan,"));
    writeWhole(d.path("semicolon.tranches"), replaced(tranchesText("SNP"), "VQSRTrancheSNP90.00to99.00", "A;B"));
    // Rows that do not go together: a band named as passing records are,
    // one name on two rows, a threshold above a lower target's; a file of
    // comments alone. Each let records pass or fall in the wrong band.
    writeWhole(d.path("pass.tranches"), replaced(tranchesText("SNP"), "VQSRTrancheSNP90.00to99.00", "PASS"));
    writeWhole(d.path("dot.tranches"), replaced(tranchesText("SNP"), "VQSRTrancheSNP99.00to99.90", "."));
    // Gives the row of target 99.9 the name of the row before it, so the error is found on the
    // fifth line and points back to the fourth.
    writeWhole(d.path("twice.tranches"),
               replaced(tranchesText("SNP"), "VQSRTrancheSNP99.00to99.90", "VQSRTrancheSNP90.00to99.00"));
    // Lowering the threshold of target 99 from 1 to -5 leaves the next row, at -2, above it. The
    // message therefore names the fifth line, though the edit was on the fourth.
    writeWhole(d.path("order.tranches"), replaced(tranchesText("SNP"), ",1.0000,", ",-5.0000,"));
    writeWhole(d.path("comments.tranches"), "# Variant quality score tranches file\n# Version number 5\n");
    // The run identity tells apart two runs whose command-line items agree
    // (one command line, one second); files without one are still read.
    const std::string recalId = indexedVcf(d, "recalid.vcf", recalText("##" + one + "\n##VarCalRunId=aaaa\n"));
    writeWhole(d.path("idb.tranches"), tranchesText("SNP", "# " + one + "\n# VarCalRunId=bbbb\n"));
    writeWhole(d.path("ida.tranches"), tranchesText("SNP", "# " + one + "\n# VarCalRunId=aaaa\n"));
    // Three outcomes are told apart by status and text: 0 with an empty text must run without a
    // warning, 0 with a text is a warning and still an output, and 255 is a refusal. For example,
    // removing the line at 20 leaves 1 of 3 SNP records unmatched and warns, while a recal file
    // that matches none of the 3 is refused.
    struct Case {
        std::string recalPath, tranches, input;
        int status;
        std::string text;  // "" : no error and no warning
    } cases[] = {
        {recal, d.path("SNP.tranches"), "", 0, ""},
        {recalOne, d.path("one.tranches"), "", 0, ""},
        {recalOne, d.path("two.tranches"), "", 255,
         "Error: ApplyVarCal: recal file " + recalOne + " and tranches file " + d.path("two.tranches") +
             " come from different VarCal runs (of 2024-01-01T00:00:00Z and 2024-01-02T00:00:00Z): give the two "
             "files of one run\n"},
        {recal, d.path("INDEL.tranches"), "", 255,
         "Error: ApplyVarCal: tranches file " + d.path("INDEL.tranches") +
             " holds INDEL tranches (VQSRTrancheINDEL99.90to100.00), the model is for var_type SNP\n"},
        {indexedVcf(d, "half.vcf", replaced(recalText(), "c1\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=-3\n", "")),
         d.path("SNP.tranches"), "", 0,
         "Warning: ApplyVarCal: 1 of the 3 SNP records of " + calls + " have no line in the recal file " +
             d.path("half.vcf.gz") + " and are not recalibrated by it\n"},
        {calls, d.path("SNP.tranches"), "", 255,
         "Error: ApplyVarCal: none of the 3 SNP records of " + calls + " has a line in the recal file " + calls +
             ": it belongs to another call set or variant type\n"},
        {recal, d.path("empty.tranches"), "", 255,
         "Unsupported tranche file " + d.path("empty.tranches") + "\nthe file is empty\n"},
        {recal, d.path("nan.tranches"), "", 255,
         "Unsupported tranche file " + d.path("nan.tranches") + "\nline 4: minVQSLod nan is not a finite number\n"},
        {recal, d.path("semicolon.tranches"), "", 255,
         "Unsupported tranche file " + d.path("semicolon.tranches") +
             "\nline 4: filterName \"A;B\" holds a blank, tab, ';' or control character\n"},
        {recal, d.path("pass.tranches"), "", 255,
         "Unsupported tranche file " + d.path("pass.tranches") +
             "\nline 4: filterName PASS is the FILTER of records that pass: its band would pass\n"},
        {recal, d.path("dot.tranches"), "", 255,
         "Unsupported tranche file " + d.path("dot.tranches") +
             "\nline 5: filterName . is the FILTER of records that pass: its band would pass\n"},
        {recal, d.path("twice.tranches"), "", 255,
         "Unsupported tranche file " + d.path("twice.tranches") +
             "\nline 5: filterName VQSRTrancheSNP90.00to99.00 is on line 4 too\n"},
        {recal, d.path("order.tranches"), "", 255,
         "Unsupported tranche file " + d.path("order.tranches") +
             "\nline 5: minVQSLod -2.0000 of target 99.90 is above minVQSLod -5.0000 of the lower target 99.00 (line "
             "4): a higher target keeps more sites, at a threshold no higher\n"},
        {recal, d.path("comments.tranches"), "", 255,
         "Unsupported tranche file " + d.path("comments.tranches") +
             "\nline 2: the file ends with neither a tranche row nor the column line (targetTruthSensitivity,...)\n"},
        {recalId, d.path("idb.tranches"), "", 255,
         "Error: ApplyVarCal: recal file " + recalId + " and tranches file " + d.path("idb.tranches") +
             " come from different VarCal runs (run aaaa of 2024-01-01T00:00:00Z and run bbbb of "
             "2024-01-01T00:00:00Z): give the two files of one run\n"},
        {recalId, d.path("ida.tranches"), "", 0, ""},
        {recalId, d.path("one.tranches"), "", 0,
         "Warning: ApplyVarCal: the recal file " + recalId +
             " carries the identity of its VarCal run and the tranches file " + d.path("one.tranches") +
             " none: whether they come from one run cannot be checked\n"},
        // Two lines of one site for one record: the first was taken
        // silently; one repeated as it is says the same.
        {indexedVcf(d, "repeat.vcf",
                    replaced(recalText(), "END=10;VQSLOD=5\n",
                             "END=10;VQSLOD=5\nc1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=-7\n")),
         d.path("SNP.tranches"), "", 255,
         "Error: ApplyVarCal: recal file " + d.path("repeat.vcf.gz") +
             ", line 6 (c1:10): the site (END 10) has 2 lines that differ, and " + calls +
             " has 1 record there that VarCal scores: the records cannot be paired with their lines\na site's records "
             "take its recal lines in the order of the --vcf that VarCal scored: give that file, with the FILTER "
             "values "
             "and --ignore_input_filters it had\n"},
        {indexedVcf(d, "same.vcf",
                    replaced(recalText(), "END=10;VQSLOD=5\n",
                             "END=10;VQSLOD=5\nc1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=5\n")),
         d.path("SNP.tranches"), "", 0, ""},
        {indexedVcf(d, "lodnan.vcf", replaced(recalText(), "END=10;VQSLOD=5", "END=10;VQSLOD=nan")),
         d.path("SNP.tranches"), "", 255,
         "Error: ApplyVarCal: " + d.path("lodnan.vcf.gz") + ", line 6 (c1:10): VQSLOD nan is not a finite number\n"},
        {indexedVcf(d, "endx.vcf", replaced(recalText(), "END=20;", "END=20x;")), d.path("SNP.tranches"), "", 255,
         "Error: Malformed vcf file " + d.path("endx.vcf.gz") + ", line 7: INFO END is not a whole number\n"},
        // END=abc was read as 0: the line overlapped nothing and its record
        // was counted as one without a recal line.
        {indexedVcf(d, "endabc.vcf", replaced(recalText(), "END=20;", "END=abc;")), d.path("SNP.tranches"), "", 255,
         "Error: Malformed vcf file " + d.path("endabc.vcf.gz") + ", line 7: INFO END is not a whole number\n"},
        {recal, d.path("SNP.tranches"), indexedVcf(d, "ownlod.vcf", replaced(callsText(), "DP=4", "VQSLOD=abc")), 255,
         "Error: ApplyVarCal: " + d.path("ownlod.vcf.gz") + ", line 7 (c1:40): VQSLOD abc is not a finite number\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = apply(snpModel(c.recalPath, c.tranches), c.input);
        EXPECT_EQ(r.status, c.status) << c.text << r.err;
        if (c.text.empty()) {
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
            EXPECT_TRUE(outputLeft());
        } else {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << c.text << r.err;
            // A warning must not cost the output, and a refusal must not leave one, so the file
            // has to exist exactly when the expected status is 0.
            EXPECT_EQ(outputLeft(), c.status == 0) << c.text;
        }
        // Some rows succeed, and a file left by them would make the next refusal look as if it had
        // written an output. The index goes as well; for refused runs there is nothing to remove
        // and the result of unlink is ignored.
        unlink(d.path("out.vcf.gz").c_str());
        unlink(d.path("out.vcf.gz.tbi").c_str());
    }
}

// Empty values were taken as files of no name ("cannot open file , ...")
// or printed with a blank where the value goes: refused at set-up, naming
// the option and the key.
TEST_F(ApplyVarCalInputs, RefusesEmptyValues)
{
    const std::string tranches = d.path("SNP.tranches");
    // The empty value stands at the middle, the end and the start of the model string and as a
    // word of its own, so both the key=value parser and the plain option are covered. The message
    // names the key or the option, since there is no value to quote.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> texts;
    } cases[] = {
        {{"--vqsr_model", "var_type=SNP,recal=,tranches_file=" + tranches},
         {"Error: recal_mode: recal is empty: give a value\n",
          "Error: ApplyVarCal: Failed to parse recal model \"var_type=SNP,recal=,tranches_file=" + tranches + "\"\n"}},
        {{"--vqsr_model", "var_type=SNP,recal=" + recal + ",tranches_file="},
         {"Error: recal_mode: tranches_file is empty: give a value\n"}},
        {{"--vqsr_model", "var_type=,recal=" + recal + ",tranches_file=" + tranches},
         {"Error: recal_mode: var_type is empty: give a value\n"}},
        {{"--recal", "", "--tranches_file", tranches}, {"Error: ApplyVarCal: --recal is empty: give a value\n"}},
    };
    for (const Case& c : cases) {
        ChildResult r = apply(c.words);
        // Status 1 means that the run stops at the options, before it tries to open a file of an
        // empty name.
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.words) << r.err;
        for (const std::string& t : c.texts)
            EXPECT_NE(r.err.find(t), std::string::npos) << t << r.err;
        EXPECT_FALSE(outputLeft());
    }
}

}  // namespace

namespace {

// Genotyper calls on the kit, trained on half of dbSNP and measured on the
// other half, filtered at 99 % truth sensitivity: PASS keeps at least 97 %
// of the raw calls' recall. With one resource as both training and truth
// set, the 99 % holds on the training sites only; on this small call set
// (about 600 training sites) the held-out true sites then score lower and
// recall falls to 0.94-0.99, depending on the seed.
TEST(ApplyVarCalKit, FiltersGenotyperCallsAsANewUserWould)
{
    REQUIRE_KIT("MANIFEST", "ref.fa", "sample.bam", "truth.vcf.gz", "dbsnp.vcf.gz");
    const std::string kit = kitDir();
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    ScratchDir d;
    // The annotations asked for here are the ones VarCal is given below; a name missing from this
    // list would not be in the calls for it to train on.
    ChildResult r = runDriver({"-t", "4", "-r", kit + "/ref.fa", "-i", kit + "/sample.bam", "--algo", "Genotyper",
                               "--annotation", "QD,FS,SOR,ReadPosRankSum", d.path("calls.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Header lines go to both files, so each half is a complete VCF. Records alternate: the first,
    // third and so on go to train.vcf, the second, fourth and so on to held.vcf, which spreads
    // both halves evenly over the genome and keeps their order for tabix.
    runCommand("cd " + shellQuote(d.dir()) + " && zcat " + shellQuote(kit + "/dbsnp.vcf.gz") +
               " | awk '/^#/ { print > \"train.vcf\"; print > \"held.vcf\"; next }"
               " { if (++n % 2) print > \"train.vcf\"; else print > \"held.vcf\" }'"
               " && for f in train held; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
    // The first half is used for training and not as truth, the second as truth and not for
    // training, so the thresholds for the targets come from sites the model has not seen. The
    // fixed --srand makes the run repeatable; the recall depends on the seed.
    std::vector<std::string> words{"-t",
                                   "4",
                                   "-r",
                                   kit + "/ref.fa",
                                   "--algo",
                                   "VarCal",
                                   "--vcf",
                                   d.path("calls.vcf.gz"),
                                   "--srand",
                                   "1",
                                   "--resource",
                                   d.path("train.vcf.gz"),
                                   "--resource_param",
                                   "train,known=true,training=true,truth=false,prior=12",
                                   "--resource",
                                   d.path("held.vcf.gz"),
                                   "--resource_param",
                                   "held,known=true,training=false,truth=true,prior=12",
                                   "--max_gaussians",
                                   "4",
                                   "--tranches_file",
                                   d.path("out.tranches")};
    for (const char* a : {"QD", "FS", "SOR", "ReadPosRankSum"})
        words.insert(words.end(), {"--annotation", a});
    words.push_back(d.path("out.recal.vcf.gz"));
    r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    // One and eight threads filter with the same files; the outputs are compared below, and
    // f1.vcf.gz serves for the other checks.
    for (const char* t : {"1", "8"}) {
        r = runDriver({"-t", t, "-r", kit + "/ref.fa", "--algo", "ApplyVarCal", "--vcf", d.path("calls.vcf.gz"),
                       "--recal", d.path("out.recal.vcf.gz"), "--tranches_file", d.path("out.tranches"),
                       "--sensitivity", "99", d.path(std::string("f") + t + ".vcf.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The recorded command lines differ in -t and in the output name, so they are left out of the
    // comparison.
    EXPECT_EQ(runCommand("zcat " + shellQuote(d.path("f1.vcf.gz")) + " | grep -v '^##TarvesimCommandLine.Apply'"),
              runCommand("zcat " + shellQuote(d.path("f8.vcf.gz")) + " | grep -v '^##TarvesimCommandLine.Apply'"));
    int status = 0;
    // stdout is dropped after stderr has been sent to the pipe, so a grep status of 1 means that
    // bcftools printed no message.
    runCommand("bcftools view " + shellQuote(d.path("f1.vcf.gz")) + " 2>&1 >/dev/null | grep .", &status);
    EXPECT_EQ(status, 1) << "bcftools printed something";
    EXPECT_NE(runCommand("tabix -l " + shellQuote(d.path("f1.vcf.gz"))), "");
    // Reads column 8 of the SNP row from the scoring tool's table. If the row is missing the text
    // is empty and strtod gives 0, so a failed scoring shows up in the checks below rather than
    // passing.
    auto snpRecall = [&](const std::string& vcf) {
        const std::string table = runCommand(
            shellQuote(kit + "/../score-vcf") + " --tsv " + shellQuote(kit + "/truth.vcf.gz") + " " + shellQuote(vcf) +
            " " + shellQuote(kit + "/ref.fa") + " | awk -F'\\t' '$1 == \"SNP\" { print $8; exit }'");
        return strtod(table.c_str(), nullptr);
    };
    const double raw = snpRecall(d.path("calls.vcf.gz")), filtered = snpRecall(d.path("f1.vcf.gz"));
    // Checks the starting point first: with a raw recall near 0 the ratio below would hold for
    // almost any filter.
    EXPECT_GT(raw, 0.9);
    // The bound is relative to the unfiltered calls, so sites the Genotyper missed do not count
    // against the filter. With a raw recall of 0.96, for instance, the filtered file must reach
    // 0.97 * 0.96 = 0.9312.
    EXPECT_GE(filtered, 0.97 * raw) << filtered << " against " << raw;
}

}  // namespace
