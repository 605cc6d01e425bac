// "TNModelApply" through the built driver, as a user runs it: a synthetic
// two-sample call set over three contigs scored with a forest trained
// here, checked against an independent model (apply_model.py: pysam,
// OpenCV's Python binding, its own expression parser), bcftools and tabix;
// the same output at every thread count and step size; the error texts;
// and a real call set of the benchmark kit filtered against its truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "algo/model/ml/defaultmodelkeys.h"
#include "algo/model/ml/tnmodel.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "modeltestkit.h"

namespace {

// The TV_DRIVER variable, when set, replaces the driver of the build tree, so the same tests can
// run against a binary elsewhere. The result is a bare path, and callers quote it for the shell.
std::string driverPath()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

// The contigs declared in CallHeader must agree with this reference: a header giving chr1 length
// 99 is refused as incompatible in ErrorsStopBeforeAnyOutput.
std::string fixtureRef()
{
    return sourcePath("tests/e2e/data/ref.fa");
}

// MLrejected and ML_PROB are already defined here with other descriptions, so a run has to replace
// them, and the header checks expect exactly one of each afterwards. The tumor column comes first
// and the normal second, the order syntheticCalls writes its sample fields in.
const char* const CallHeader = "##fileformat=VCFv4.2\n"
                               "##FILTER=<ID=LowQual,Description=\"low quality\">\n"
                               "##FILTER=<ID=MLrejected,Description=\"an older definition\">\n"
                               "##contig=<ID=chr1,length=12000>\n"
                               "##contig=<ID=chr2,length=12000>\n"
                               "##contig=<ID=chr3,length=8000>\n"
                               "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                               "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"an older definition\">\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
                               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"allele depths\">\n"
                               "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// One feature list for each of the two forests, in the same order as the forests and cutoffs in
// makeKit. ErrorsStopBeforeAnyOutput looks the second list up in the model's JSON by this exact
// text, so it has to appear there unchanged.
const std::string Features[2] = {"DP,AD<0>[1],AD<1>[1]", "AD<0>[1]/(DP<0>+1),AD<1>[1],QUAL"};

// Draws one number per base and maps it by remainder, not through a standard distribution, whose
// results may differ between libraries. A given generator state therefore yields the same bases
// everywhere.
std::string randomBases(std::mt19937& random, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "ACGT"[random() % 4];
    return s;
}

// About 500 calls: SNPs, multi-allelic sites, insertions, deletions (some
// a few hundred bases long, over step and shard seams), ALT "."; filters
// ".", "PASS" and "LowQual"; missing INFO DP, AD and QUAL now and then.
// Somatic-looking calls (tumor alt reads, none in the normal) are true.
std::string syntheticCalls()
{
    // A fixed seed makes every test see the same calls. All the values below come from this one
    // generator in sequence, so an added, removed or moved draw changes every later record.
    std::mt19937 random(20261216);
    std::string text = CallHeader;
    const std::pair<const char*, int> contigs[] = {{"chr1", 12000}, {"chr2", 12000}, {"chr3", 8000}};
    for (const auto& contig : contigs) {
        // Positions strictly increase within a contig, as tabix needs, with gaps of 10 to 69
        // bases. The 400 bases left free at the end hold the longest REF: 1 + 349 = 350 bases, so
        // a deletion at the last possible POS of chr1, 11599, ends at 11948, inside the 12000.
        for (int pos = 1 + static_cast<int>(random() % 40); pos < contig.second - 400;
             pos += 10 + static_cast<int>(random() % 60)) {
            // Shapes 0 to 5 stay single-base calls, which makes them six in ten; the other four
            // each change one or both alleles below.
            const int shape = static_cast<int>(random() % 10);
            // REF is drawn, not read from the reference file, so the records don't depend on the
            // fixture's sequence, only on its contig names and lengths.
            std::string ref = randomBases(random, 1), alt = randomBases(random, 1);
            if (shape == 6)
                alt += "," + randomBases(random, 2);
            else if (shape == 7)
                alt = ref + randomBases(random, 1 + static_cast<int>(random() % 5));
            else if (shape == 8)
                ref += randomBases(random, random() % 4 == 0 ? 150 + static_cast<int>(random() % 200)
                                                             : 1 + static_cast<int>(random() % 6));
            else if (shape == 9)
                alt = random() % 2 ? "." : randomBases(random, 2);
            // About a third of the calls get the somatic pattern. It steers the alt counts below,
            // while the label written to the record is settled separately in truth.
            const bool somatic = random() % 3 == 0;
            const int dpT = 10 + static_cast<int>(random() % 60), dpN = 10 + static_cast<int>(random() % 60);
            // The two patterns overlap in the tumor, 3 to 22 alt reads against 0 to 5, so a count
            // of 4 can come from either and the forests need the normal's count as well.
            const int altT = somatic ? 3 + static_cast<int>(random() % 20) : static_cast<int>(random() % 6);
            const int altN = somatic ? (random() % 8 == 0 ? 1 : 0) : static_cast<int>(random() % 12);
            // The comparison acts as an exclusive or: one draw in twelve flips the label. A
            // somatic-looking call with a draw of 0 gets ID "." and a germline-looking one gets
            // "true", so the classes can't be separated perfectly and the scores spread out.
            const bool truth = somatic != (random() % 12 == 0);
            const char* filters[] = {".", "PASS", "LowQual"};
            // The fixed buffer is ample for the longest REF of 350 bases plus the short fields;
            // snprintf would cut a longer line and lose its newline, joining two records.
            char line[2048];
            std::string qual = random() % 15 == 0 ? "." : std::to_string(5 + random() % 200) + ".5";
            std::string info = random() % 10 == 0 ? "." : "DP=" + std::to_string(dpT + dpN);
            std::string adT = random() % 12 == 0 ? "." : std::to_string(dpT - altT) + "," + std::to_string(altT);
            // The label travels in the ID column, where makeKit reads it back. Neither feature
            // list names ID, so the forests don't see the answer.
            snprintf(line, sizeof line, "%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\tGT:AD:DP\t0/1:%s:%d\t0/0:%d,%d:%d\n",
                     contig.first, pos, truth ? "true" : ".", ref.c_str(), alt.c_str(), qual.c_str(),
                     filters[random() % 3], info.c_str(), adT.c_str(), dpT, dpN - altN, altN, dpN);
            text += line;
        }
    }
    return text;
}

// calls and model are paths inside dir, while json is the model text itself, kept so that tests
// can alter it and seal a changed model.
struct Kit {
    ScratchDir dir{"tnmodelapply"};
    std::string calls, model, json;
};

// The call set, bgzipped and indexed, and a model trained on it (IDs
// "true" mark the true calls).
void makeKit(Kit& kit)
{
    const std::string text = syntheticCalls();
    // The plain file stays beside the compressed one because bgzip writes to standard output here.
    // ErrorsStopBeforeAnyOutput reads it again to build its damaged variants.
    writeWhole(kit.dir.path("calls.vcf"), text);
    kit.calls = kit.dir.path("calls.vcf.gz");
    runCommand("bgzip -c " + shellQuote(kit.dir.path("calls.vcf")) + " > " + shellQuote(kit.calls) +
               " && tabix -p vcf " + shellQuote(kit.calls));
    std::set<modeltest::Site> truth;
    // Columns 1, 2, 4 and 5 are CHROM, POS, REF and ALT. ALT is taken whole, so a multi-allelic
    // site counts as one site under its comma-joined text.
    std::string lines = runCommand("bcftools view -H -i 'ID==\"true\"' " + shellQuote(kit.calls) + " | cut -f 1,2,4,5");
    std::istringstream in(lines);
    std::string chrom, ref, alt;
    long pos;
    while (in >> chrom >> pos >> ref >> alt)
        truth.insert(modeltest::Site(chrom, pos, ref, alt));
    modeltest::Rows rows[2];
    // Training uses all three contigs, the same records the model is later applied to. That does
    // no harm here, since the tests compare the driver with another implementation and don't
    // measure how well the model predicts.
    modeltest::rowsFromVcf(text, {"chr1", "chr2", "chr3"}, truth, Features, rows);
    const std::string forests[2] = {modeltest::forestYaml(rows[0], 15, 7), modeltest::forestYaml(rows[1], 15, 8)};
    const float cutoffs[2] = {0.5f, 0.4f};
    kit.json = modeltest::modelJson(forests, Features, cutoffs);
    // The same JSON goes out twice: in plain form for apply_model.py and sealed for the driver. A
    // test that changes one has to rewrite the other, or the two sides score different models.
    writeWhole(kit.dir.path("model.json"), kit.json);
    kit.model = kit.dir.path("model.bin");
    modeltest::writeSealedModel(kit.model, kit.json);
}

// The driver's own options go before the algorithm name, and the algorithm's options and output
// path after it. Both strings reach the shell as they are, so callers quote paths themselves and
// may use shell syntax such as process substitution.
ChildResult runApply(const std::string& options, const std::string& words)
{
    return runShell(shellQuote(driverPath()) + " " + options + " -r " + shellQuote(fixtureRef()) +
                    " --algo TNModelApply " + words);
}

// CHROM, POS, the ML_PROB text as written and FILTER of every record.
std::string query(const std::string& path)
{
    // The text is cut out with awk so that the digits of ML_PROB are compared as written, without
    // a VCF library reformatting the number. "ML_PROB=" has 8 characters, so the value starts at
    // character 9. A record without the key gives an empty third column, which then shows up in
    // the comparison.
    return runCommand("bgzip -dcf " + shellQuote(path) +
                      " | awk -F '\\t' '!/^#/ { n = split($8, a, \";\"); p = \"\"; for (i = 1; i <= n; ++i) "
                      "if (a[i] ~ /^ML_PROB=/) p = substr(a[i], 9); print $1 \"\\t\" $2 \"\\t\" p \"\\t\" $7 }'");
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Builds the report the driver should print from the lines of the independent model: every line is
// a record, and every line without MLrejected counts as positive. Three lines with one rejected
// give 2 out of 3 and a rate of 0.666667. Empty input gives 0 of 0 and the rate 0.000000, without
// a division by zero.
std::string reportOf(const std::string& output, const std::string& expected)
{
    long passed = 0, total = 0;
    std::istringstream in(expected);
    std::string line;
    while (std::getline(in, line)) {
        ++total;
        passed += line.find("MLrejected") == std::string::npos;
    }
    // The quotient passes through float before printing, so that its rounding matches a rate held
    // in single precision.
    char text[256];
    snprintf(text, sizeof text,
             "Output File %s is produced\nTotal predicted positive cases: %ld, out of total %ld records. The rate is "
             "%f\n",
             output.c_str(), passed, total,
             total ? static_cast<double>(static_cast<float>(1.0 * passed / total)) : 0.0);
    return text;
}

TEST(TNModelApply, ScoresEveryRecordAsTheIndependentModelDoes)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    // The probe uses the same interpreter path as the scoring command below, so a Python found
    // elsewhere on PATH can't make it succeed. An empty string means nothing is missing.
    SKIP_OR_FAIL_MISSING(runShell("/usr/bin/python3 -c 'import cv2, pysam'").status == 0
                             ? ""
                             : "python3-opencv or python3-pysam is not installed");
    Kit kit;
    makeKit(kit);
    const std::string expected =
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/model/ml/apply_model.py")) + " " +
                   shellQuote(kit.dir.path("model.json")) + " " + shellQuote(kit.calls));
    // Both outcomes have to occur often enough; otherwise a driver that passed or rejected
    // everything could still match.
    ASSERT_GT(count(expected, "MLrejected"), 20u);
    ASSERT_GT(count(expected, "PASS"), 20u);

    std::string first;
    // Each round overwrites the same output file and is checked in full against the independent
    // model. The first, on one thread, also supplies the text that the later ones must repeat.
    for (const char* options : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/100", "-t 3 --traverse_param 1000/37"}) {
        SCOPED_TRACE(options);
        const std::string out = kit.dir.path("out.vcf.gz");
        ChildResult run = runApply(options, "--vcf " + shellQuote(kit.calls) + " --model " + shellQuote(kit.model) +
                                                " " + shellQuote(out));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, reportOf(out, expected));
        EXPECT_EQ(query(out), expected);
        int status = 0;
        // The order of the redirections matters: standard error goes to the captured pipe first,
        // and only then is standard output discarded. The text is therefore just the warnings,
        // which bcftools can print while still exiting with 0.
        std::string view = runCommand("bcftools view " + shellQuote(out) + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(view, "");
        // tabix answers this from the index, so the check also proves that the driver wrote a
        // usable index next to its output.
        EXPECT_EQ(runCommand("tabix -l " + shellQuote(out)), "chr1\nchr2\nchr3\n");
        const std::string header = runCommand("bcftools view -h " + shellQuote(out));
        // The input header already defines both IDs, so a count of 1 shows the older definition
        // was replaced and not kept beside the new one.
        EXPECT_EQ(count(header, "##FILTER=<ID=MLrejected,"), 1u) << header;
        EXPECT_EQ(count(header, "##INFO=<ID=ML_PROB,"), 1u) << header;
        EXPECT_NE(header.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning probability\">"),
                  std::string::npos);
        EXPECT_NE(header.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"),
                  std::string::npos);
        // Apart from the score and the decision, the records are the input's.
        const std::string strip = "bcftools annotate -x INFO/ML_PROB,FILTER ";
        // Both sides go through the same bcftools commands, so any reformatting bcftools does
        // affects them equally and only real changes to the records remain.
        EXPECT_EQ(runCommand(strip + shellQuote(out) + " | bcftools view -H"),
                  runCommand(strip + shellQuote(kit.calls) + " | bcftools view -H"));
        // The decompressed text is compared, header included, so a different division into
        // compressed blocks would not count as a difference.
        const std::string text = runCommand("bgzip -dc " + shellQuote(out));
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first);
    }
}

// A forest our reader does not take (inverted splits, which the training
// never writes) is read and scored by OpenCV through the training's module,
// as the independent model scores it.
TEST(TNModelApply, OtherForestsScoredByTheLibrary)
{
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    SKIP_OR_FAIL_MISSING(runShell("/usr/bin/python3 -c 'import cv2, pysam'").status == 0
                             ? ""
                             : "python3-opencv or python3-pysam is not installed");
    Kit kit;
    makeKit(kit);
    std::string json = kit.json;
    // The replacement has the same length and can't match the search text again, so the search may
    // resume at the same place and still ends.
    for (size_t at = json.find("le:"); at != std::string::npos; at = json.find("le:", at))
        json.replace(at, 3, "gt:");
    // The altered JSON replaces the plain and the sealed model alike, so the independent model and
    // the driver again read the same forests.
    writeWhole(kit.dir.path("model.json"), json);
    modeltest::writeSealedModel(kit.model, json);
    const std::string expected =
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/model/ml/apply_model.py")) + " " +
                   shellQuote(kit.dir.path("model.json")) + " " + shellQuote(kit.calls));
    const std::string out = kit.dir.path("out.vcf.gz");
    ChildResult run = runApply("-t 4", "--vcf " + shellQuote(kit.calls) + " --model " + shellQuote(kit.model) + " " +
                                           shellQuote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, reportOf(out, expected));
    EXPECT_EQ(query(out), expected);
}

// The first run restricts the output to intervals; the second shows that a passthru run still
// writes a valid file and a report, with no records in it.
TEST(TNModelApply, IntervalsAndPassthru)
{
    REQUIRE_PROGRAM("bcftools");
    Kit kit;
    makeKit(kit);
    const std::string words = "--vcf " + shellQuote(kit.calls) + " --model " + shellQuote(kit.model) + " ";
    const std::string out = kit.dir.path("part.vcf.gz");
    // BED counts from 0 and leaves out the end, while bcftools regions count from 1 and include
    // it: 2000 to 5000 here is 2001-5000 in the check below, and 100 to 300 is 101-300.
    writeWhole(kit.dir.path("regions.bed"), "chr2\t2000\t5000\nchr3\t100\t300\n");
    ChildResult run = runApply("-t 4 --interval " + shellQuote(kit.dir.path("regions.bed")), words + shellQuote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    // The -t option selects by POS, so a deletion that starts before an interval and reaches into
    // it is expected to be left out.
    EXPECT_EQ(runCommand("bcftools query -f '%CHROM:%POS\\n' " + shellQuote(out)),
              runCommand("bcftools query -f '%CHROM:%POS\\n' -t chr2:2001-5000,chr3:101-300 " + shellQuote(kit.calls)));

    const std::string none = kit.dir.path("none.vcf");
    run = runApply("--passthru", words + shellQuote(none));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Output File " + none +
                           " is produced\nTotal predicted positive cases: 0, out of total 0 records. The rate is "
                           "0.000000\n");
    EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(none)), "");
}

// All cases share one kit and one output path, and each checks that the output doesn't exist. The
// one run that succeeds therefore has to come last, because it creates that file.
TEST(TNModelApply, ErrorsStopBeforeAnyOutput)
{
    Kit kit;
    makeKit(kit);
    const std::string out = kit.dir.path("out.vcf.gz");
    // Two header-only files that fail for different reasons: the first has a wrong length for
    // chr1, the second has the right length but no INFO definition of DP, which the first feature
    // list needs.
    writeWhole(kit.dir.path("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=99>\n"
                                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n");
    writeWhole(kit.dir.path("nodp.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=12000>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n");
    for (const char* name : {"other", "nodp"})
        runCommand("bgzip " + shellQuote(kit.dir.path(std::string(name) + ".vcf")) + " && tabix -p vcf " +
                   shellQuote(kit.dir.path(std::string(name) + ".vcf.gz")));
    // The two bad models are told apart by their messages: the first is reported as a failure to
    // open the seal, the plain JSON as a failure to decompress.
    writeWhole(kit.dir.path("damaged.bin"), "##Created\nAAAA\n");
    writeWhole(kit.dir.path("notsealed.bin"), "##Created\n" + kit.json + "\n");
    // Contigs and records no shard reaches: their records were left out of
    // the output without a word.
    const std::string calls = readWhole(kit.dir.path("calls.vcf"));
    // A newline, the contig name and a tab match only at the start of a record, since the header
    // mentions chr1 inside "ID=chr1,". Adding 1 steps over the newline, so body is the offset of
    // the first record.
    const size_t body = calls.find("\nchr1\t") + 1;
    const int headLines = static_cast<int>(std::count(calls.begin(), calls.begin() + body, '\n'));
    // Everything after POS for an otherwise ordinary record, so a variant built from it differs
    // only in its contig or position.
    const std::string record = "\t.\tA\tC\t50\tPASS\tDP=5\tGT:AD:DP\t0/1:1,2:3\t0/0:3,0:3\n";
    const std::string variants[][2] = {
        {"header", calls.substr(0, body) + "##contig=<ID=chrM,length=16569>\n" + calls.substr(body)},
        {"chr9", calls.substr(0, body) + "chr1\t5" + record + calls.substr(body) + "chr9\t100" + record},
        {"pastend", calls.substr(0, body) + "chr1\t5" + record + calls.substr(body) + "chr3\t8001" + record},
        {"pos0", calls.substr(0, body) + "chr1\t0" + record + calls.substr(body)},
        // Broken records: scored and written back with columns they never
        // had, or at the POS their digits gave.
        {"short5", calls.substr(0, body) + "chr1\t5\t.\tA\tC\n" + calls.substr(body)},
        {"short7", calls.substr(0, body) + "chr1\t5\t.\tA\tC\t50\tPASS\n" + calls.substr(body)},
        {"posx", calls.substr(0, body) + "chr1\t5x" + record + calls.substr(body)},
    };
    // Every variant becomes a compressed, indexed file under its own name, which is how the cases
    // below refer to it.
    for (const auto& v : variants) {
        writeWhole(kit.dir.path(v[0] + ".vcf"), v[1]);
        runCommand("bgzip -f " + shellQuote(kit.dir.path(v[0] + ".vcf")) + " && tabix -f -p vcf " +
                   shellQuote(kit.dir.path(v[0] + ".vcf.gz")));
    }
    const int records = static_cast<int>(std::count(calls.begin() + body, calls.end(), '\n'));
    // Another key pair, an EC key, and features that do not parse.
    runCommand("cd " + shellQuote(kit.dir.dir()) +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 2 -subj /CN=x "
               "2>/dev/null && openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null && "
               "openssl pkcs8 -topk8 -in rsa.key -v2 aes256 -passout pass:x -out enc.pem && "
               "openssl pkcs8 -topk8 -in rsa.key -v2 aes256 -passout pass:x -outform DER -out enc.der && "
               "openssl rsa -in rsa.key -aes256 -passout pass:x -traditional -out legacy.pem 2>/dev/null && "
               "chmod 600 rsa.key ec.key enc.pem enc.der legacy.pem");
    std::string broken = kit.json;
    // Only the second feature list is damaged. Counting from 1, the closing bracket in the new
    // text is character 21, right where the operand after the plus sign is missing, and that is
    // the position the expected message names.
    broken.replace(broken.find(Features[1]), Features[1].size(), "AD<0>[1] / (DP<0> + )");
    modeltest::writeSealedModel(kit.dir.path("broken.bin"), broken);
    const std::string vcf = "--vcf " + shellQuote(kit.calls) + " ";
    const std::string model = "--model " + shellQuote(kit.model) + " ";
    const std::string keySetting = "TARVESIM_MODEL_OPENING_KEY";
    // env holds an assignment with a trailing space, or nothing. It is placed after "env -u", so
    // the setting is first removed from the inherited environment and then set only for the cases
    // that name a key.
    struct Case {
        std::string words, text, env = "";
    } cases[] = {
        {"--model " + kit.dir.path("absent.bin") + " " + vcf + out, "TNModelApply: Cannot access the model file"},
        {vcf + model + "--vcf " + kit.dir.path("other.vcf.gz") + " " + out,
         "TNModelApply: Contigs in vcf " + kit.dir.path("other.vcf.gz") + " are not compatible with reference"},
        {vcf + model + "--what x " + out, "TNModelApply: unkown option"},
        {vcf + model, "TNModelApply:missing output file"},
        {vcf + model + out + " " + out, "TNModelApply: extra argument after output"},
        {model + out, "TNModelApply: no vcf file for analysis"},
        {vcf + out, "TNModelApply: no model file is provided"},
        {"--vcf " + kit.dir.path("nodp.vcf.gz") + " " + model + out,
         "Unknown info field DP. Please use Tarvesim Somalux tumor/normal vcf as input."},
        {vcf + "--model " + kit.dir.path("damaged.bin") + " " + out, "EVP SealInit failed in decryption"},
        {vcf + "--model " + kit.dir.path("notsealed.bin") + " " + out, "Failed to decompress model"},
        {"--vcf " + kit.dir.path("chr9.vcf.gz") + " " + model + out,
         "TNModelApply: " + kit.dir.path("chr9.vcf.gz") + " line " + std::to_string(headLines + records + 2) +
             ": record chr9:100 lies on a contig the reference lacks"},
        {"--vcf " + kit.dir.path("pastend.vcf.gz") + " " + model + out,
         "TNModelApply: " + kit.dir.path("pastend.vcf.gz") + " line " + std::to_string(headLines + records + 2) +
             ": record chr3:8001 lies past the end of chr3 (length 8000)"},
        {"--vcf " + kit.dir.path("pos0.vcf.gz") + " " + model + out,
         "TNModelApply: " + kit.dir.path("pos0.vcf.gz") + " line " + std::to_string(headLines + 1) +
             ": record chr1:0 lies at POS 0, before the first base of chr1"},
        // Key and file named: a file sealed for the built-in key opened
        // with another, and an EC key.
        {vcf + model + out,
         "EVP SealInit failed in decryption: model file " + kit.model + ", opened with the key " + keySetting +
             " names (" + kit.dir.path("rsa.key") + "): sealed for another key, or damaged",
         keySetting + "=" + shellQuote(kit.dir.path("rsa.key")) + " "},
        {vcf + "--model " + kit.dir.path("damaged.bin") + " " + out,
         "EVP SealInit failed in decryption: model file " + kit.dir.path("damaged.bin") +
             ", opened with the built-in key (" + keySetting + " is unset): sealed for another key, or damaged"},
        {vcf + model + out,
         "key cannot be found: " + keySetting + " names " + kit.dir.path("ec.key") +
             ", which holds a key of type EC; model files are opened with RSA keys only",
         keySetting + "=" + shellQuote(kit.dir.path("ec.key")) + " "},
        // A key under a passphrase: no prompt (it waited on the terminal),
        // the cause named.
        {vcf + model + out,
         "key cannot be found: " + keySetting + " names " + kit.dir.path("enc.pem") +
             ", the key is encrypted: give an unencrypted key",
         keySetting + "=" + shellQuote(kit.dir.path("enc.pem")) + " "},
        {vcf + model + out,
         "key cannot be found: " + keySetting + " names " + kit.dir.path("legacy.pem") +
             ", the key is encrypted: give an unencrypted key",
         keySetting + "=" + shellQuote(kit.dir.path("legacy.pem")) + " "},
        {vcf + model + out,
         "key cannot be found: " + keySetting + " names " + kit.dir.path("enc.der") +
             ", the key is encrypted: give an unencrypted key",
         keySetting + "=" + shellQuote(kit.dir.path("enc.der")) + " "},
        {vcf + "--model " + kit.dir.path("broken.bin") + " " + out,
         "boost::spirit::qi::expectation_failure: expected an operand at character 21 of \"AD<0>[1] / (DP<0> + "
         ")\". Please use Tarvesim Somalux tumor/normal vcf as input."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // The time limit turns a run that waits for input into a failed status check instead of a
        // hanging test: timeout exits with 124, not 1.
        ChildResult run = runShell("env -u " + keySetting + " " + c.env + "timeout 60 " + shellQuote(driverPath()) +
                                   " -r " + shellQuote(fixtureRef()) + " --algo TNModelApply " + c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        // OpenSSL's own prompt contains these words, so finding them would mean that the driver
        // had asked for a passphrase.
        EXPECT_EQ(run.err.find("pass phrase"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    // This case stands apart because the loop above gives every run a reference.
    ChildResult noRef = runShell(shellQuote(driverPath()) + " --algo TNModelApply " + vcf + model + out);
    EXPECT_EQ(noRef.status, 1);
    EXPECT_NE(noRef.err.find("TNModelApply: missing reference"), std::string::npos) << noRef.err;
    // Each broken record ends the run naming its file and line.
    for (const auto& broken : {std::make_pair("short5", "fewer than the 8 columns of a record"),
                               std::make_pair("short7", "fewer than the 8 columns of a record"),
                               std::make_pair("posx", "POS is not a whole number")}) {
        // The broken line comes directly after the header, so all three messages name line
        // headLines + 1. These runs are expected to exit with 255 where the cases above exit with
        // 1, which is why they have their own loop.
        const std::string path = kit.dir.path(std::string(broken.first) + ".vcf.gz");
        ChildResult run =
            runShell("env -u " + keySetting + " " + shellQuote(driverPath()) + " -r " + shellQuote(fixtureRef()) +
                     " --algo TNModelApply --vcf " + shellQuote(path) + " " + model + out);
        EXPECT_EQ(run.status, 255) << run.err;
        EXPECT_NE(run.err.find("Malformed vcf file " + path + ", line " + std::to_string(headLines + 1) + ": " +
                               broken.second),
                  std::string::npos)
            << run.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    // A header contig the reference lacks, with no record on it (a call set
    // made over a larger reference), passes: every record is scored.
    ChildResult header =
        runShell("env -u " + keySetting + " " + shellQuote(driverPath()) + " -r " + shellQuote(fixtureRef()) +
                 " --algo TNModelApply --vcf " + shellQuote(kit.dir.path("header.vcf.gz")) + " " + model + out);
    EXPECT_EQ(header.status, 0) << header.err;
    EXPECT_EQ(header.err.find("chrM"), std::string::npos) << header.err;
    // The left side counts the records of the original calls and the right side those of the
    // output, so a record dropped without a message would show up as a difference.
    EXPECT_EQ(count(calls.substr(body), "\n"),
              count(runCommand("bgzip -dc " + shellQuote(out) + " | grep -v '^#'"), "\n"));
}

// The opening key the setting names is an input of the run: an output named
// like it is refused, and the key (mode 0600) stays as it was; a pipe given
// as the calls or the model is refused instead of blocking in open.
TEST(TNModelApply, OpeningKeyAndPipesAreInputs)
{
    Kit kit;
    makeKit(kit);
    const std::string key = kit.dir.path("opening.der");
    // These are the bytes of the built-in opening key, which does open the kit's model. The
    // refusals below therefore come from the checks on inputs and outputs, not from a key that
    // doesn't fit.
    writeWhole(key, std::string(reinterpret_cast<const char*>(defaultModelOpeningKey), defaultModelOpeningKeySize));
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    const std::string fifo = kit.dir.path("fifo.vcf.gz");
    // Nothing ever writes to this pipe, so a plain open for reading would block; the time limit in
    // the loop catches that.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string vcf = "--vcf " + shellQuote(kit.calls) + " ", model = "--model " + shellQuote(kit.model) + " ";
    const std::string pipe = ": not a regular file, inputs must be seekable";
    // Copies of the model and the key at index names of the outputs below.
    const std::string keyAtIndex = kit.dir.path("k.vcf.gz.crai");
    // The model is copied to the .csi and .tbi names belonging to the output o.vcf.gz, and the key
    // to the .crai name belonging to k.vcf.gz. The -p option keeps the key copy's mode at 0600.
    runCommand("cd " + shellQuote(kit.dir.dir()) + " && cp " + shellQuote(kit.model) + " o.vcf.gz.csi && cp " +
               shellQuote(kit.model) + " o.vcf.gz.tbi && cp -p " + shellQuote(key) + " " + shellQuote(keyAtIndex));
    // Builds the expected message for output o.vcf.gz: name is the index file that collides, in
    // the input found there.
    auto index = [&](const std::string& name, const std::string& in) {
        return "Error: Output file " + kit.dir.path("o.vcf.gz") + "'s index file " + kit.dir.path(name) +
               " is also an input of the run (" + kit.dir.path(in) + ")";
    };
    struct Case {
        std::string words, text;
        std::string key = "";  // the opening key, when not the usual one
    } cases[] = {
        {vcf + model + shellQuote(key), "Error: Output file " + key + " is also an input of the run (" + key + ")"},
        {"--vcf " + shellQuote(fifo) + " " + model + shellQuote(kit.dir.path("out.vcf.gz")),
         "Failed to open " + fifo + pipe},
        // The model is read once, as a stream: a pipe serves (below), a
        // device would be read without end.
        {vcf + "--model /dev/zero " + shellQuote(kit.dir.path("out.vcf.gz")),
         "Failed to open /dev/zero: not a regular file or pipe"},
        // The model, and the key, where an index of the output goes or an
        // old one is removed.
        {vcf + "--model " + shellQuote(kit.dir.path("o.vcf.gz.csi")) + " " + shellQuote(kit.dir.path("o.vcf.gz")),
         index("o.vcf.gz.csi", "o.vcf.gz.csi")},
        {vcf + "--model " + shellQuote(kit.dir.path("o.vcf.gz.tbi")) + " " + shellQuote(kit.dir.path("o.vcf.gz")),
         index("o.vcf.gz.tbi", "o.vcf.gz.tbi")},
        {vcf + model + shellQuote(kit.dir.path("k.vcf.gz")),
         "Error: Output file " + kit.dir.path("k.vcf.gz") + "'s index file " + kit.dir.path("k.vcf.gz.crai") +
             " is also an input of the run (" + keyAtIndex + ")",
         keyAtIndex},
    };
    // The snapshot lists names, sizes and modes, with the empty time style leaving out the
    // timestamps, and adds a checksum for each regular file. Restricting find to regular files
    // matters: md5sum would block on the pipe.
    const std::string state =
        "cd " + shellQuote(kit.dir.dir()) + " && ls -l --time-style=+ && find . -type f | sort | xargs md5sum";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // Comparing the directory before and after each refusal catches a removed index, a changed
        // key and a leftover partial output alike, without naming them one by one.
        const std::string before = runCommand(state);
        ChildResult run =
            runShell("TARVESIM_MODEL_OPENING_KEY=" + shellQuote(c.key.empty() ? key : c.key) + " timeout 60 " +
                     shellQuote(driverPath()) + " -r " + shellQuote(fixtureRef()) + " --algo TNModelApply " + c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_EQ(runCommand(state), before);
    }
    // The model through a pipe scores the records as the file does.
    std::string records[2];
    // Round 0 reads the model from its file and round 1 through process substitution, where the
    // driver sees a pipe it can read only once and can't seek in.
    for (int piped = 0; piped < 2; ++piped) {
        const std::string out = kit.dir.path(piped ? "piped.vcf.gz" : "filed.vcf.gz");
        ChildResult run =
            runApply("", vcf + "--model " + (piped ? "<(cat " + shellQuote(kit.model) + ")" : shellQuote(kit.model)) +
                             " " + shellQuote(out));
        ASSERT_EQ(run.status, 0) << run.err;
        // Only lines starting with two hash signs are removed, so the column header line is
        // compared along with the records.
        records[piped] = runCommand("bgzip -dc " + shellQuote(out) + " | grep -v '^##'");
    }
    // Rejected records must be present, or two unscored outputs would compare equal as well.
    EXPECT_GT(count(records[0], "MLrejected"), 0u);
    EXPECT_EQ(records[1], records[0]);
}

}  // namespace

namespace {

// As a new user would: the benchmark kit's tumor and normal called together
// by bcftools, a forest trained on chr1 and chr2 against the somatic truth,
// applied to chr3 by the driver. Keeping the PASS records must score better
// than keeping every call.
TEST(TNModelApply, FiltersRealCallsBetterThanNoFilter)
{
    REQUIRE_KIT("ref.fa", "tumor.bam", "normal.bam", "truth.somatic.vcf.gz", "../score-vcf");
    const std::string kit = kitDir();
    const std::string score = kitPath("../score-vcf");
    REQUIRE_PROGRAM("bcftools");
    ScratchDir dir("tnmodelapply-real");
    const std::string ref = kit + "/ref.fa", calls = dir.path("calls.vcf.gz");
    // The tumor file is given first, so it becomes sample 0 in the feature expressions and the
    // normal sample 1. The AD and DP fields must be requested explicitly, as the features use
    // both. The index is needed later, when the chr3 calls are fetched by region.
    runCommand("bcftools mpileup -a FORMAT/AD,FORMAT/DP -f " + shellQuote(ref) + " " + shellQuote(kit + "/tumor.bam") +
               " " + shellQuote(kit + "/normal.bam") + " 2>/dev/null | bcftools call -mv -Oz -o " + shellQuote(calls) +
               " && tabix -p vcf " + shellQuote(calls));
    std::set<modeltest::Site> truth;
    std::istringstream sites(
        runCommand("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + shellQuote(kit + "/truth.somatic.vcf.gz")));
    std::string chrom, r, a;
    long pos;
    while (sites >> chrom >> pos >> r >> a)
        truth.insert(modeltest::Site(chrom, pos, r, a));
    // The added 1 keeps the allele fractions defined at zero depth: 5 alt reads at depth 19 give 5
    // / 20 = 0.25, and no reads at all give 0 / 1 = 0.
    const std::string features =
        "QUAL,DP,MQ,MQ0F,SGB,AD<0>[1]/(DP<0>+1),AD<1>[1]/(DP<1>+1),AD<0>[1],AD<1>[1],DP<0>,DP<1>";
    const std::string lists[2] = {features, features};
    modeltest::Rows rows[2];
    // chr3 must stay out of this list, because the comparison below is only meaningful on calls
    // the forests haven't seen.
    modeltest::rowsFromVcf(runCommand("bcftools view " + shellQuote(calls)), {"chr1", "chr2"}, truth, lists, rows);
    const std::string forests[2] = {modeltest::forestYaml(rows[0], 100, 3), modeltest::forestYaml(rows[1], 100, 4)};
    const float cutoffs[2] = {0.3f, 0.3f};
    const std::string model = dir.path("model.bin");
    modeltest::writeSealedModel(model, modeltest::modelJson(forests, lists, cutoffs));

    writeWhole(dir.path("chr3.bed"), "chr3\t0\t180000\n");
    const std::string out = dir.path("chr3.vcf.gz");
    ChildResult run = runShell(shellQuote(driverPath()) + " -t 8 -r " + shellQuote(ref) + " --interval " +
                               shellQuote(dir.path("chr3.bed")) + " --algo TNModelApply --vcf " + shellQuote(calls) +
                               " --model " + shellQuote(model) + " " + shellQuote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    int status = 0;
    EXPECT_EQ(runCommand("bcftools view " + shellQuote(out) + " 2>&1 >/dev/null", &status), "");
    EXPECT_EQ(status, 0);
    // The driver marks rejected calls in FILTER and keeps them, so the output has as many records
    // as the input has on chr3.
    EXPECT_EQ(runCommand("bcftools view -H " + shellQuote(out) + " | wc -l"),
              runCommand("bcftools view -H " + shellQuote(calls) + " chr3 | wc -l"));
    const std::string scoring =
        shellQuote(score) + " --tsv --sample TUMOR " + shellQuote(kit + "/truth.somatic.vcf.gz");
    // The unfiltered call set covers the other contigs too. Passing the same BED file to both
    // scoring runs limits them to chr3, so the two F1 values refer to the same region.
    const std::string bed = shellQuote(ref) + " " + shellQuote(dir.path("chr3.bed"));
    const double filtered = modeltest::scoreF1(runCommand(scoring + " " + shellQuote(out) + " " + bed));
    const double unfiltered = modeltest::scoreF1(runCommand(scoring + " " + shellQuote(calls) + " " + bed));
    EXPECT_GT(filtered, unfiltered) << run.out;
    // The property ends up in the test's result record and the printed line in the log, so both
    // scores can be read even when the test passes.
    RecordProperty("F1", std::to_string(filtered) + " against " + std::to_string(unfiltered) + " unfiltered");
    std::printf("chr3 F1 of PASS records %.4f, of all calls %.4f; %s", filtered, unfiltered, run.out.c_str());
}

}  // namespace

namespace {

// The driver links none of the modules' libraries, and the filter's module
// no OpenCV (only the training module does); help needs no module, and a
// run without the module beside the driver says so.
TEST(TNModelApply, ModuleLoadedOnlyWhenBuilt)
{
    // readelf lists the libraries this binary itself asks for, not what those libraries load in
    // turn. The check for a NEEDED entry comes first because empty output would let all the
    // absence checks pass.
    std::string needed = runCommand("readelf -d " + shellQuote(driverPath()));
    EXPECT_NE(needed.find("(NEEDED)"), std::string::npos);
    for (const char* lib : {"libopencv", "libssl", "libcrypto", "libopenblas"})
        EXPECT_EQ(needed.find(lib), std::string::npos) << lib;
    const std::string filter = runCommand("readelf -d " + shellQuote(std::string(TV_BINARY_DIR) + "/tv_model.so"));
    EXPECT_NE(filter.find("libcrypto"), std::string::npos) << filter;
    EXPECT_EQ(filter.find("libopencv"), std::string::npos) << filter;
    EXPECT_NE(
        runCommand("readelf -d " + shellQuote(std::string(TV_BINARY_DIR) + "/tv_modelforest.so")).find("libopencv_ml"),
        std::string::npos);

    ScratchDir dir("tnmodelapply-module");
    // Only the driver is copied, so no module lies beside it. Help has to work from there, while a
    // real run has to fail and name the place it looked in.
    runCommand("cp " + shellQuote(driverPath()) + " " + shellQuote(dir.path("driver")));
    ChildResult help = runShell(shellQuote(dir.path("driver")) + " -h --algo TNModelApply");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.err.find("Usage for TNModelApply: \n driver -r reference.fasta [driver_options] \\\n"
                            "        --algo TNModelApply [algo_options] --vcf/v input.vcf \\\n"
                            "        --model/-m model.file output.vcf \n\nOptions for TNModelApply:\n"
                            "  -m, --model           Model File\n"),
              std::string::npos)
        << help.err;
    // The model file has to exist, or the run could stop at the model access check instead of
    // reaching the module. x.vcf is never created, so the expected message also shows that the
    // missing module is reported ahead of the missing calls.
    writeWhole(dir.path("model.bin"), "#\n");
    ChildResult run =
        runShell(shellQuote(dir.path("driver")) + " -r " + shellQuote(fixtureRef()) +
                 " --algo TNModelApply --vcf x.vcf --model " + shellQuote(dir.path("model.bin")) + " out.vcf");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed to load the model module " + dir.path("tv_model.so")), std::string::npos) << run.err;
}

}  // namespace
