#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/peers.h"
#include "common/scopedenv.h"
#include "e2e/e2eutil.h"

// A refusal keeps its own line whole and says, on the line after it, what to
// do: the command that makes the missing index, the order that no index can
// mend, the samples the read groups do carry, the side of --algo an option
// goes on, the algorithm's name as registered, the values an option takes.

namespace {

const std::string kExamples = std::string(TV_SOURCE_DIR) + "/examples";

// The line of `text` after the first one holding `kept`; "(none)" when no
// line holds it, "(last)" when it is the last line.
std::string lineAfter(const std::string& text, const std::string& kept)
{
    const std::vector<std::string> all = lines(text);
    for (size_t k = 0; k < all.size(); ++k)
        if (all[k].find(kept) != std::string::npos)
            return k + 1 < all.size() ? all[k + 1] : "(last)";
    return "(none)";
}

struct Case {
    std::string words;
    int status;
    std::string kept;    // the refusal's own line, or a part of it
    std::string hint;    // what the line after it must hold
    bool whole = false;  // kept and hint are both whole lines
};

void expectHints(const std::vector<Case>& cases, const std::string& env = "")
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DriverRun r = driver(c.words, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.whole) {
            // The refusal's line must be there, whatever the hint.
            const std::string after = lineAfter(r.err, c.kept);
            EXPECT_TRUE(after != "(none)" && after.find(c.hint) != std::string::npos)
                << "after \"" << c.kept << "\" expected \"" << c.hint << "\" in:\n"
                << r.err;
            continue;
        }
        const std::vector<std::string> all = lines(r.err);
        const auto kept = std::find(all.begin(), all.end(), c.kept);
        EXPECT_TRUE(kept != all.end() && kept + 1 != all.end() && kept[1] == c.hint)
            << "expected the line \"" << c.kept << "\", then \"" << c.hint << "\", in:\n"
            << r.err;
    }
}

// The command a hint line gives: the text between `before` and `after`
// (the line's end when `after` is empty); "" when the line lacks them.
std::string commandIn(const std::string& line, const std::string& before, const std::string& after)
{
    const size_t from = line.find(before);
    if (from == std::string::npos)
        return "";
    const size_t start = from + before.size();
    const size_t end = after.empty() ? line.size() : line.find(after, start);
    return end == std::string::npos ? "" : line.substr(start, end - start);
}

// Inputs without what a run needs (an index, the order, a read group or
// its sample), in a folder whose name a shell would read as more than a
// name: each refusal's line stays whole, the line after it gives the
// command with the names quoted, and that command, run as printed, makes
// the input the run then reads. The new files go beside their inputs under
// names no file had: the inputs, the files of the user's that the commands
// once wrote over (sorted.bam, h.sam, an unrelated calls.vcf.gz) and those
// at the first names tried (qn.sorted.bam, a stale with_rg.rg.bam.bai,
// fixed.header.sam) are left as they were, and each new file holds every
// read or record of its input.
TEST(RefusalHints, MissingIndexesNameTheCommandThatMakesThem)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    ScratchDir scratch;
    const std::string top = scratch.path("it's a $(touch PWNED); x");
    const auto at = [&](const std::string& name) { return top + "/" + name; };
    const std::string w = shellQuote(top);
    runCommand("mkdir " + w + " && cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " +
               quote(kExamples) + "/sample.cram " + quote(kExamples) + "/dbsnp.vcf.gz* " + w);
    // Inputs without the index a run reads: none at all (one named with a
    // line feed too), a CSI one only, a name-sorted BAM (no index can be
    // made for it), a reference without its .fai, a plain VCF without its
    // .idx, a VCF indexed as CSI only, a BAM whose index is named
    // elsewhere; and indexed BAMs whose header has no @RG, or an @RG
    // without SM.
    const std::string lineFeed = "nl\nx.bam";
    runCommand(
        "cd " + w + " && cp sample.bam bare.bam && cp sample.bam " + shellQuote(lineFeed) +
        " && cp sample.cram bare.cram && cp sample.bam csi.bam && samtools index -c csi.bam"
        " && samtools sort -n -o qn.bam sample.bam && mkdir noidx idx"
        " && cp ref.fa noidx/ref.fa && bcftools view -Ov -o calls.vcf dbsnp.vcf.gz"
        " && cp dbsnp.vcf.gz csi.vcf.gz && bcftools index -c csi.vcf.gz && cp sample.bam named.bam"
        " && samtools view -h sample.bam | grep -v '^@RG' | sed 's/\tRG:Z:[^\t]*//' | samtools view -b -o with_rg.bam"
        " && samtools index with_rg.bam && samtools view -H sample.bam | sed 's/\tSM:[^\t]*//' > nosm.sam"
        // A CRAM without @RG whose header names no local reference (as the
        // example's): samtools decodes it only with the reference given.
        " && samtools view -h -T ref.fa sample.cram | grep -v '^@RG' | sed 's/\tRG:Z:[^\t]*//'"
        " | samtools view -C -T ref.fa -o norg.cram - && samtools view -H norg.cram | sed 's/\tUR:[^\t]*//' > nour.sam"
        " && samtools reheader -i nour.sam norg.cram && samtools index norg.cram"
        " && samtools reheader nosm.sam sample.bam > fixed.bam && samtools index fixed.bam"
        " && samtools view -h sample.bam | grep -v '^@HD' | samtools view -b -o noorder.bam -"
        // The user's own files, at the names the commands may choose.
        " && cp sample.bam sorted.bam && echo mine > qn.sorted.bam && echo stale > with_rg.rg.bam.bai"
        " && echo mine > h.sam && echo mine > fixed.header.sam && echo unrelated | bgzip > calls.vcf.gz");
    ASSERT_EQ(access(at("csi.bam.csi").c_str(), F_OK) | access(at("csi.vcf.gz.csi").c_str(), F_OK), 0);
    const std::string kept = "sorted.bam qn.sorted.bam with_rg.rg.bam.bai h.sam fixed.header.sam calls.vcf.gz qn.bam "
                             "with_rg.bam fixed.bam calls.vcf norg.cram";
    const std::string keptSums = runCommand("cd " + w + " && md5sum " + kept);
    const std::string run = "-r " + shellQuote(at("ref.fa")) + " -i ";
    const std::string out = " --algo ReadWriter " + quote(scratch.path("out.bam"));
    const std::string vcfOut = " " + quote(scratch.path("out.vcf.gz"));
    const auto in = [&](const std::string& name) { return run + shellQuote(at(name)) + out; };
    const auto known = [&](const std::string& vcf) {
        return run + shellQuote(at("sample.bam")) + " --algo Genotyper -d " + shellQuote(at(vcf)) + vcfOut;
    };
    const std::string named = at("named.bam") + "##idx##" + at("idx/named.bai");
    const auto q = [&](const std::string& name) { return shellQuote(at(name)); };
    // An input no index can be made for keeps the missing index's line,
    // first and whole; its order follows as the cause, then the commands.
    for (const auto& c :
         {std::make_pair(std::string("qn"), std::string("its header says SO:queryname")),
          std::make_pair(std::string("noorder"), std::string("its header gives no sort order (@HD SO:)"))}) {
        SCOPED_TRACE(c.first);
        DriverRun r = driver(in(c.first + ".bam"));
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string bam = at(c.first + ".bam");
        const std::string sorted = q(c.first == "qn" ? "qn.sorted.2.bam" : "noorder.sorted.bam");
        const std::string part =
            "Error: Failed to write load index file " + at(c.first + ".bai") + ", No such file or directory";
        const size_t from = r.err.find("\nError: ");
        ASSERT_NE(from, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(from + 1), part + "\nBAM file " + bam + " is not sorted by coordinate\n" + c.second +
                                              ", so no index can be made for it\nSort it by coordinate, then index the "
                                              "sorted file: samtools sort -o " +
                                              sorted + " " + shellQuote(bam) + " && samtools index " + sorted + "\n");
    }
    // The line feed of a name is escaped in the message's lines and read
    // back by the shell from $'...' in the command (the folder's quote
    // behind a backslash there).
    std::string dollarTop = top;
    for (size_t k = 0; (k = dollarTop.find('\'', k)) != std::string::npos; k += 2)
        dollarTop.insert(k, "\\");
    struct Fix {
        std::string words;  // the refused run
        int status;
        std::string kept;           // the refusal's line, whole
        std::string hint;           // the line after it
        std::string before, after;  // around the command in the hint
        std::string reads;          // the run that then reads the input
        std::string made = "";      // the file the command makes, with every read or record of
        std::string from = "";      // this input
    };
    const std::vector<Fix> fixes = {
        {in("bare.bam"), 1, "Error: Failed to write load index file " + at("bare.bai") + ", No such file or directory",
         "Index it: samtools index " + q("bare.bam"), "Index it: ", "", in("bare.bam")},
        {in(lineFeed), 1,
         "Error: Failed to write load index file " + at("nl\\x0ax.bai") + ", No such file or directory",
         "Index it: samtools index $'" + dollarTop + "/nl\\x0ax.bam'", "Index it: ", "", in(lineFeed)},
        {in("bare.cram"), 1, "Error: Failed to find index file for " + at("bare.cram") + ", either .crai or .bai",
         "Index it: samtools index " + q("bare.cram"), "Index it: ", "", in("bare.cram")},
        {in("csi.bam"), 1,
         at("csi.bam.csi") + " is a CSI index, which is not supported: make a BAI index beside it "
                             "(samtools index without -c).",
         "Index it: samtools index " + q("csi.bam"), "Index it: ", "", in("csi.bam")},
        {run + shellQuote(named) + out, 1,
         "Error: Failed to write load index file " + at("idx/named.bai") + ", No such file or directory",
         "Index it: samtools index -o " + q("idx/named.bai") + " " + q("named.bam"), "Index it: ", "",
         run + shellQuote(named) + out},
        // No index can be made for a file out of order: sorting it makes one.
        {in("qn.bam"), 1, "Error: Failed to write load index file " + at("qn.bai") + ", No such file or directory",
         "Sort it by coordinate, then index the sorted file: samtools sort -o " + q("qn.sorted.2.bam") + " " +
             q("qn.bam") + " && samtools index " + q("qn.sorted.2.bam"),
         "index the sorted file: ", "", in("qn.sorted.2.bam"), "qn.sorted.2.bam", "qn.bam"},
        {"-r " + q("noidx/ref.fa") + " -i " + q("sample.bam") + out, 1,
         "Error: Failed to find FASTA index file for " + at("noidx/ref.fa"),
         "Index it: samtools faidx " + q("noidx/ref.fa"), "Index it: ", "",
         "-r " + q("noidx/ref.fa") + " -i " + q("sample.bam") + out},
        {known("calls.vcf"), 255, "Error: Failed to load index for " + at("calls.vcf"),
         "A plain VCF needs a .idx beside it: bgzip and tabix it (bgzip -c " + q("calls.vcf") + " > " +
             q("calls.2.vcf.gz") + " && tabix -p vcf " + q("calls.2.vcf.gz") + "), then give " + q("calls.2.vcf.gz"),
         "bgzip and tabix it (", "), then give ", known("calls.2.vcf.gz"), "calls.2.vcf.gz", "calls.vcf"},
        {known("csi.vcf.gz"), 255, "Error: Failed to load index for " + at("csi.vcf.gz"),
         "Make a tabix index beside it: tabix -p vcf " + q("csi.vcf.gz") + " (or bcftools index -t " + q("csi.vcf.gz") +
             ")",
         "beside it: ", " (or ", known("csi.vcf.gz")},
        // A header without @RG, and one whose @RG lines lack SM: the
        // command ends with the index of the file it writes.
        {in("with_rg.bam"), 1, "Error: Invalid input BAM files",
         "Give it a read group with its sample: samtools addreplacerg -r 'ID:rg1' -r 'SM:NAME' -o " +
             q("with_rg.rg.2.bam") + " " + q("with_rg.bam") + " && samtools index " + q("with_rg.rg.2.bam"),
         "with its sample: ", "", in("with_rg.rg.2.bam"), "with_rg.rg.2.bam", "with_rg.bam"},
        {in("norg.cram"), 1, "Error: Invalid input BAM files",
         "Give it a read group with its sample: samtools addreplacerg -r 'ID:rg1' -r 'SM:NAME' --reference " +
             q("ref.fa") + " -o " + q("norg.rg.bam") + " " + q("norg.cram") + " && samtools index " + q("norg.rg.bam"),
         "with its sample: ", "", in("norg.rg.bam"), "norg.rg.bam", "norg.cram"},
        {in("fixed.bam"), 1, "Error: Invalid input BAM files",
         "Give its read groups their sample (each @RG line without SM gets SM:NAME): samtools view -H " +
             q("fixed.bam") + " | sed '/^@RG/{/\\tSM:/!s/$/\\tSM:NAME/}' > " + q("fixed.header.2.sam") +
             " && samtools reheader " + q("fixed.header.2.sam") + " " + q("fixed.bam") + " > " + q("fixed.sm.bam") +
             " && rm " + q("fixed.header.2.sam") + " && samtools index " + q("fixed.sm.bam"),
         "gets SM:NAME): ", "", in("fixed.sm.bam"), "fixed.sm.bam", "fixed.bam"},
    };
    std::string counts = "cd " + w;
    for (const Fix& f : fixes) {
        SCOPED_TRACE(f.words);
        DriverRun r = driver(f.words);
        EXPECT_EQ(r.status, f.status) << r.err;
        const std::vector<std::string> all = lines(r.err);
        // The refusal's line whole, the hint on a line after it.
        const auto kept = std::find(all.begin(), all.end(), f.kept);
        ASSERT_NE(kept, all.end()) << "no line \"" << f.kept << "\" in:\n" << r.err;
        const auto hint = std::find(kept + 1, all.end(), f.hint);
        ASSERT_NE(hint, all.end()) << "no line \"" << f.hint << "\" after the refusal in:\n" << r.err;
        const std::string command = commandIn(*hint, f.before, f.after);
        ASSERT_FALSE(command.empty()) << *hint;
        runCommand("cd " + w + " && " + command);
        DriverRun fixed = driver(f.reads);
        EXPECT_EQ(fixed.status, 0) << command << "\n" << fixed.err;
        if (f.made.empty())
            continue;
        const std::string count =
            f.made.find(".vcf") != std::string::npos ? "bcftools view -H %s | wc -l" : "samtools view -c %s";
        for (const std::string& file : {f.made, f.from}) {
            // A CRAM's reads are counted against the reference its header
            // does not name.
            std::string c = file.size() > 5 && file.compare(file.size() - 5, 5, ".cram") == 0
                                ? "samtools view -c -T ref.fa %s"
                                : count;
            c.replace(c.find("%s"), 2, shellQuote(file));
            counts += " && " + c;
        }
    }
    // Every read and record is in the new files; nothing there before was
    // touched, and the header's file is gone once used.
    const std::vector<std::string> numbers = lines(runCommand(counts));
    ASSERT_EQ(numbers.size() % 2, 0u);
    for (size_t k = 0; k < numbers.size(); k += 2) {
        EXPECT_EQ(numbers[k], numbers[k + 1]) << k / 2;
        EXPECT_GT(std::stol(numbers[k]), 0);
    }
    EXPECT_EQ(runCommand("cd " + w + " && md5sum " + kept), keptSums);
    EXPECT_NE(access(at("fixed.header.2.sam").c_str(), F_OK), 0);
    // No command ran what a name held.
    EXPECT_EQ(runCommand("find " + quote(scratch.dir()) + " -name PWNED"), "");
}

TEST(RefusalHints, OptionsNamesAndValuesSayWhatIsMeant)
{
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/tumor.bam* " + quote(kExamples) +
               "/normal.bam* " + quote(d.path("")));
    const std::string in = "-r " + quote(d.path("ref.fa")) + " -i " + quote(d.path("tumor.bam"));
    const std::string vcf = " " + quote(d.path("out.vcf.gz"));
    expectHints({
        // A driver option after --algo, in the first segment or a later one.
        {in + " --algo ReadWriter -t 4 " + quote(d.path("out.bam")), 1, "ReadWriter: unknown option",
         "-t is a driver option: give it before the first --algo"},
        {in + " --algo ReadWriter " + quote(d.path("out.bam")) + " --algo Genotyper --interval chr1" + vcf, 1,
         "Genotyper: unknown option", "--interval is a driver option: give it before the first --algo"},
        // An algorithm's option before its --algo.
        {in + " --emit_mode all --algo Genotyper" + vcf, 1, "Unknown option",
         "--emit_mode is not a driver option; an algorithm's option goes after the algorithm's name: --algo Genotyper "
         "--emit_mode ..."},
        {in + " --algo genotyper" + vcf, 1, "Unknown algo genotyper", "did you mean Genotyper?"},
        {in + " --algo Genotyperr" + vcf, 1, "Unknown algo Genotyperr", "did you mean Genotyper?"},
        {in + " --algo Genotyper --emit_mode gvfc" + vcf, 1, "Genotyper: unknown emit mode gvfc",
         "--emit_mode takes one of: variant, confident, all"},
        {in + " --algo Zozivezazo --emit_mode gvfc" + vcf, 1, "Zozivezazo: unknown emit mode gvfc",
         "--emit_mode takes one of: variant, confident, all, gvcf"},
        {in + " --algo Germlux --var_type snp,dup" + vcf, 1, "Germlux: unknown variant type dup",
         "--var_type takes one or more of, separated by commas: snp, indel, bnd; or all alone"},
        {in + " --algo Dedup --fun dedupe " + quote(d.path("out.bam")), 1, "Dedup: unknown function dedupe",
         "--fun takes one of: dedup, fixmate"},
        {in + " --algo ReadWriter --output_format SAM " + quote(d.path("out.bam")), 1,
         "ReadWriter: Invalid output_format SAM", "--output_format takes one of: BAM, CRAM"},
        {in + " -i " + quote(d.path("normal.bam")) + " --algo TNsnv --tumor_sample TUMOX --normal_sample NORMAL" + vcf,
         1, "TNsnv: tumor sample SM tag \"TUMOX\" is not present in the bam file",
         "(the read groups' samples: \"TUMOR\", \"NORMAL\")"},
        // A misspelt option after --algo gets the algorithm's options
        // nearest it, given with its value joined or not; a driver option
        // there gets its line from every algorithm, whatever words its
        // refusal has.
        {in + " --algo Genotyper --emit_mdoe all" + vcf, 1, "Genotyper: unknown option", "did you mean --emit_mode?",
         true},
        {in + " --algo Genotyper --emit_mdoe=all" + vcf, 1, "Genotyper: unknown option", "did you mean --emit_mode?",
         true},
        {in + " --algo Genotyper --emit_mond all" + vcf, 1, "Genotyper: unknown option",
         "did you mean --emit_conf or --emit_mode?", true},
        {in + " --algo CNV -t 4 " + quote(d.path("out")), 1, "CNV: invalid option",
         "-t is a driver option: give it before the first --algo", true},
        {in + " --algo TNModelApply -t 4 " + quote(d.path("out.vcf.gz")), 1, "TNModelApply: unkown option",
         "-t is a driver option: give it before the first --algo", true},
        // An option spelt with '-' for '_', after --algo and before it.
        {in + " --algo Genotyper --emit-mode all" + vcf, 1, "Genotyper: unknown option", "did you mean --emit_mode?",
         true},
        {in + " --interval-padding 5 --algo Genotyper" + vcf, 1, "Error: Unknown option",
         "did you mean --interval_padding?", true},
        {in + " --emit-mode all --algo Genotyper" + vcf, 1, "Error: Unknown option",
         "--emit-mode is not a driver option; an algorithm's option goes after the algorithm's name: --algo Genotyper "
         "--emit_mode ...",
         true},
        // A misspelt driver option gets the driver options nearest it, not
        // the line that moves it after --algo, which no algorithm named
        // takes; nor does an option neither the driver nor it has.
        {in + " --refrence " + quote(d.path("ref.fa")) + " --algo Genotyper" + vcf, 1, "Error: Unknown option",
         "did you mean --reference?", true},
        {"-r " + quote(d.path("ref.fa")) + " --inptu " + quote(d.path("tumor.bam")) + " --algo Genotyper" + vcf, 1,
         "Error: Unknown option", "did you mean --input?", true},
        {in + " --intervl chr1 --algo Genotyper" + vcf, 1, "Error: Unknown option", "did you mean --interval?", true},
        {in + " --interval_pading 5 --algo Genotyper" + vcf, 1, "Error: Unknown option",
         "did you mean --interval_padding?", true},
        {in + " --foo --algo Genotyper" + vcf, 1, "Error: Unknown option",
         "--foo is neither a driver option nor an option of Genotyper (driver -h --algo Genotyper lists them)", true},
        {in + " --emit_mode all --algo ReadWriter " + quote(d.path("out.bam")), 1, "Error: Unknown option",
         "--emit_mode is neither a driver option nor an option of ReadWriter (driver -h --algo ReadWriter lists them)",
         true},
        {in + " --emit_mode all --algo ReadWriter " + quote(d.path("out.bam")) + " --algo Genotyper" + vcf, 1,
         "Error: Unknown option",
         "--emit_mode is not a driver option; an algorithm's option goes after the algorithm's name: --algo Genotyper "
         "--emit_mode ...",
         true},
        // A sample name's line feed is escaped, not a line of its own.
        {in + " -i " + quote(d.path("normal.bam")) + " --algo TNsnv --tumor_sample $'TUMOX\\nError: forged'" + vcf, 1,
         "TNsnv: tumor sample SM tag \"TUMOX\\nError: forged\" is not present in the bam file",
         "(the read groups' samples: \"TUMOR\", \"NORMAL\")"},
        // One dash: getopt reads -threads as -t with the value "hreads".
        {"-threads 2 " + in + " --algo Genotyper" + vcf, 1, "Error: Invalid thread count hreads",
         "-threads is read as -t hreads: give the thread count as -t 2 or --thread_count 2", true},
        // Intervals: a start after its end, thousands separators.
        {in + " --interval chr1:500-100 --algo Genotyper" + vcf, 1, "Failed to parse interval string chr1:500-100",
         "the start, 500, is after the end, 100: write the smaller position first (chr1:100-500)", true},
        {in + " --interval chr1:1,000-2,000 --algo Genotyper" + vcf, 1,
         "Failed to parse interval string chr1:1,000-2,000",
         "',' separates regions, and positions take no thousands separators: write chr1:1000-2000", true},
        // Text after a range's last number is refused, not cut off
        // (chr1:1-1e2 would run over chr1:1-1).
        {in + " --interval chr1:1-1e2 --algo Genotyper" + vcf, 1, "Failed to parse interval string chr1:1-1e2", ""},
    });
    // A name far from every algorithm's is given no guess; one with two
    // letters swapped is one slip away.
    DriverRun far = driver(in + " --algo Xq" + vcf);
    EXPECT_EQ(far.status, 1);
    EXPECT_EQ(far.err.find("did you mean"), std::string::npos) << far.err;
    expectHints({{in + " --algo Gentoyper" + vcf, 1, "Error: Unknown algo Gentoyper", "did you mean Genotyper?", true},
                 {in + " --algo $'Geno\\ntyper'" + vcf, 1, "Error: Unknown algo Geno\\x0atyper",
                  "did you mean Genotyper?", true}});
}

// Every option an algorithm's usage lists, given before its --algo, is
// said to go after it: the options are read from what the algorithm
// builds in help mode, for each algorithm alike (its first and last).
TEST(RefusalHints, EveryAlgorithmsOptionsGoAfterItsName)
{
    const std::string listing = driver("--help").err;
    const size_t from = listing.find("Available algos:\n");
    ASSERT_NE(from, std::string::npos) << listing;
    std::vector<Case> cases;
    for (const std::string& line : lines(listing.substr(from))) {
        if (line.compare(0, 2, "  ") != 0)
            continue;
        const std::string algo = line.substr(2);
        std::vector<std::string> options;
        for (const std::string& usage : lines(driver("-h --algo " + algo).err)) {
            const size_t dashes = usage.find_first_not_of(' ');
            if (dashes == std::string::npos || dashes < 2 || usage.compare(dashes, 2, "--") != 0)
                continue;
            const size_t end =
                usage.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", dashes + 2);
            const std::string option = usage.substr(dashes, end == std::string::npos ? end : end - dashes);
            if (option != "--algo")
                options.push_back(option);
        }
        if (options.empty())
            continue;  // InsertSizeMetricAlgo, Python ... take none
        for (const std::string& option : {options.front(), options.back()})
            cases.push_back({option + " 1 --algo " + algo + " out", 1, "Error: Unknown option",
                             option +
                                 " is not a driver option; an algorithm's option goes after the algorithm's "
                                 "name: --algo " +
                                 algo + " " + option + " ...",
                             true});
    }
    // TNsv prints no usage (it is unlisted), and takes its options after
    // its name all the same.
    cases.push_back({"--tumor_sample T --algo TNsv out", 1, "Error: Unknown option",
                     "--tumor_sample is not a driver option; an algorithm's option goes after the algorithm's name: "
                     "--algo TNsv --tumor_sample ...",
                     true});
    expectHints(cases);
}

// Every registered algorithm (the listed ones, TNsv and VariantEvaluator)
// answers an option misspelt after its name with the same refusal, status
// and lines as one far from every option, and one line more right after its
// refusal: "did you mean" naming the option meant, hidden ones included. A
// word near nothing gets no such line; nor does a short letter, an option
// the algorithm has whose value is missing, or another algorithm's option
// that none of its own is near.
TEST(RefusalHints, EveryAlgorithmsMisspeltOptionGetsItsNearest)
{
    const std::string listing = driver("--help").err;
    const size_t from = listing.find("Available algos:\n");
    ASSERT_NE(from, std::string::npos) << listing;
    std::vector<std::pair<std::string, std::vector<std::string>>> algos;
    for (const std::string& line : lines(listing.substr(from)))
        if (line.compare(0, 2, "  ") == 0)
            algos.push_back({line.substr(2), {}});
    algos.push_back({"TNsv", {}});
    algos.push_back({"VariantEvaluator", {}});
    for (auto& algo : algos) {
        std::vector<std::string> listed;
        for (const std::string& usage : lines(driver("-h --algo " + algo.first).err)) {
            // "  -d, --dbsnp ..." or "      --emit_mode ...".
            size_t dashes = usage.find_first_not_of(' ');
            if (dashes != std::string::npos && usage.compare(dashes, 1, "-") == 0 &&
                usage.compare(dashes + 2, 2, ", ") == 0)
                dashes += 4;
            if (dashes == std::string::npos || dashes < 2 || usage.compare(dashes, 2, "--") != 0)
                continue;
            const size_t end =
                usage.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", dashes + 2);
            const std::string option = usage.substr(dashes + 2, end == std::string::npos ? end : end - dashes - 2);
            if (option != "algo" && !option.empty())
                listed.push_back(option);
        }
        if (!listed.empty())
            algo.second = {listed.front()};
        if (listed.size() > 1)
            algo.second.push_back(listed.back());
    }
    // Options no usage lists.
    const std::vector<std::pair<std::string, std::string>> hidden = {
        {"TNsv", "tumor_sample"},
        {"TNsv", "min_maq_sv"},
        {"CNV", "num_eigen_samples"},
        {"TNsnv", "out_all_locus"},
        {"ContaminationAssessment", "min_genotype_ratio"},
        {"CoverageMetrics", "overlapping_transcript_count_multiple"},
    };
    for (const auto& h : hidden)
        for (auto& algo : algos)
            if (algo.first == h.first)
                algo.second.push_back(h.second);
    const std::string far = "zqxwv";
    const auto replaced = [&far](std::string text, const std::string& by) {
        for (size_t at = 0; (at = text.find(far, at)) != std::string::npos; at += by.size())
            text.replace(at, far.size(), by);
        return text;
    };
    for (const auto& algo : algos) {
        SCOPED_TRACE(algo.first);
        const DriverRun none = driver("--algo " + algo.first + " --" + far + " 1 out");
        EXPECT_EQ(none.status, 1) << none.err;
        EXPECT_EQ(none.err.find("did you mean"), std::string::npos) << none.err;
        for (const std::string& option : algo.second) {
            // Two letters swapped inside the name: one slip away.
            std::string typed = option;
            ASSERT_GE(typed.size(), 3u) << option;
            size_t k = typed.size() / 2;
            if (typed[k - 1] == typed[k])
                ++k;
            std::swap(typed[k - 1], typed[k]);
            SCOPED_TRACE(typed);
            const DriverRun near = driver("--algo " + algo.first + " --" + typed + " 1 out");
            EXPECT_EQ(near.status, none.status) << near.err;
            std::vector<std::string> got = lines(near.err);
            const auto hint = std::find_if(got.begin(), got.end(), [](const std::string& line) {
                return line.compare(0, 13, "did you mean ") == 0;
            });
            ASSERT_NE(hint, got.end()) << near.err;
            const std::string named = hint->substr(12, hint->size() - 13) + ",";
            EXPECT_TRUE(named.find(" --" + option + ",") != std::string::npos ||
                        named.find(" --" + option + " ") != std::string::npos)
                << *hint;
            // After the refusal (or, where the word is passed over, the
            // parser's own line about it), the rest as without the slip.
            const std::vector<std::string> farLines = lines(replaced(none.err, typed));
            ASSERT_FALSE(farLines.empty());
            const std::string before = hint == got.begin() ? "" : hint[-1];
            EXPECT_TRUE(before == farLines.back() || before == algo.first + ": unrecognized option '--" + typed + "'")
                << near.err;
            got.erase(hint);
            EXPECT_EQ(got, farLines) << near.err;
        }
    }
    // Refusals that are no slip of a name: the refusal's line is the last.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"Genotyper -x 1 out", "Genotyper: unknown option"},
             {"Genotyper --emit_mode", "Genotyper: unknown option"},
             {"Genotyper --merge=1 out", "Genotyper: unknown option"},
             {"Germlux --trim 1 out", "Germlux: unknown option"},
             {"ReadWriter --emit_mode all out.bam --algo Genotyper out.vcf.gz", "ReadWriter: unknown option"},
         }) {
        SCOPED_TRACE(c.first);
        const DriverRun r = driver("--algo " + c.first);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> got = lines(r.err);
        EXPECT_TRUE(!got.empty() && got.back() == c.second) << r.err;
    }
}

// More threads than the processors the process may run on: one warning with
// both numbers, for -t and for the default (every processor online); none
// when they fit.
TEST(RefusalHints, ThreadsBeyondTheCpuAffinityAreSaidOnce)
{
    REQUIRE_PROGRAM("taskset");
    const ScopedEnv keep("TV_KEEP_AFFINITY_WARNING", "1");
    ScratchDir d;
    runCommand("cp " + quote(kExamples) + "/ref.fa* " + quote(kExamples) + "/sample.bam* " + quote(d.path("")));
    const std::string run = "-r " + quote(d.path("ref.fa")) + " -i " + quote(d.path("sample.bam"));
    const std::string out = " --algo ReadWriter " + quote(d.path("out.bam"));
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    DriverRun given = driver("-t 3 " + run + out, "taskset -c 0");
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(count(given.err, "Warning: -t 3 asks for more threads than the 1 processor this process may run on "
                               "(its CPU affinity)\nGive -t 1 for one thread per processor\n"),
              1u)
        << given.err;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 1) {
        DriverRun byDefault = driver(run + out, "taskset -c 0");
        EXPECT_EQ(byDefault.status, 0) << byDefault.err;
        EXPECT_EQ(count(byDefault.err, "Warning: the default thread count, " + std::to_string(online) +
                                           " (every processor online), is more than the 1 processor"),
                  1u)
            << byDefault.err;
    }
    DriverRun fits = driver("-t 1 " + run + out, "taskset -c 0");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err.find("CPU affinity"), std::string::npos) << fits.err;
}

}  // namespace
