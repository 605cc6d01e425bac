/*
 * Takes VCF header text through parse, edit, merge and write, and checks the results against
 * literal text, the header's own fields or what bcftools prints. Some inputs hold data lines after
 * the header, which lets a test see that parsing stops right before the first of them. Writing
 * uses a fixed order of its own, so the output may differ from the input, but parsing and writing
 * it again must change nothing. The comparisons with outside tools need bcftools installed and
 * work on files in a scratch directory.
 */
#include "readdata/vcf/vcfheader.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "readdata/vcf/commandlineheader.h"
#include "readdata/vcftestutil.h"

namespace {

// A header as bcftools prints it: items out of order, meta lines between
// them, an older fileformat, a Description with commas.
const char InputHeader[] =
    "##fileformat=VCFv4.1\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##source=caller\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS mapping quality\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth, some reads filtered, or not\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n"
    "##contig=<ID=chr1,length=248956422,assembly=hg38>\r\n"
    "##contig=<ID=chr2,length=242193529,assembly=hg38>\n"
    "##reference=file:///ref/hg38.fa\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";

// These records use only the contigs, FILTER, INFO and FORMAT names that InputHeader declares. The
// bcftools test relies on this when it expects an empty error stream, so a new key here needs a
// header line too.
const char DataLines[] = "chr1\t100\trs1\tACG\tT\t30.5\tPASS\tDP=12;AC=1\tGT:AD\t0/1:5,7\t./.:.\n"
                         "chr2\t200\t.\tA\t<NON_REF>\t.\t.\t.\tGT:AD\t0/0:3\t.:4\n";

// InputHeader as write must print it. The version becomes 4.2, the carriage return after chr1 is
// gone, and the categories run ALT, FILTER, FORMAT, INFO, contig. INFO goes from MQ, DP, AC to AC,
// DP, MQ, yet PASS stays ahead of LowQual. Plain meta lines keep their input order and follow the
// structured ones.
const char ExpectedHeader[] =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth, some reads filtered, or not\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS mapping quality\">\n"
    "##contig=<ID=chr1,length=248956422,assembly=hg38>\n"
    "##contig=<ID=chr2,length=242193529,assembly=hg38>\n"
    "##source=caller\n"
    "##reference=file:///ref/hg38.fa\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";

// Shortcut for tests that don't care where the handle stops after the header.
VCFHeader parsed(const std::string& text)
{
    VCFHeader header;
    StringHandle in(text);
    header.parse(&in);
    return header;
}

// The IDs of the structured lines of a header text, as "category:ID".
std::set<std::string> structuredIds(const std::string& text)
{
    std::set<std::string> ids;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // For "##INFO=<ID=MQ,Number=1" open is 6, so the category is the 4 characters from 2,
        // INFO. The ID starts 5 further on, after "=<ID=", and runs to the next comma or bracket,
        // which gives "INFO:MQ".
        size_t open = line.find("=<ID=");
        // compare returns nonzero when the line doesn't begin with ##, so the column line is
        // skipped along with meta lines that have no ID.
        if (line.compare(0, 2, "##") || open == std::string::npos)
            continue;
        size_t end = line.find_first_of(",>", open + 5);
        ids.insert(line.substr(2, open - 2) + ":" + line.substr(open + 5, end - open - 5));
    }
    return ids;
}

// A multiset ignores the order of lines but still counts repeats, so a line written twice doesn't
// pass for one written once.
std::multiset<std::string> sortedLines(const std::string& text)
{
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

}  // namespace

TEST(VCFHeader, WritesCategoriesInOrderThenMetaThenColumns)
{
    StringHandle in(std::string(InputHeader) + DataLines);
    VCFHeader header;
    header.parse(&in);
    EXPECT_EQ(in.rest(), DataLines);  // the handle waits at the first data line

    StringHandle out;
    header.write(&out);
    EXPECT_EQ(out.data, ExpectedHeader);
    // Written text parses back to the same header.
    EXPECT_EQ(parsed(out.data).toString(), ExpectedHeader);

    const char *number, *type, *description;
    ASSERT_TRUE(header.getInfo("DP", number, type, description));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(description, "\"Approximate read depth");  // cut at the first comma
    // DP is declared only under INFO, so the FORMAT lookup must fail. A failed lookup also resets
    // number to null instead of leaving the value from the call before.
    EXPECT_FALSE(header.getFormat("DP", number, type, description));
    EXPECT_EQ(number, nullptr);
    EXPECT_EQ(header.samples, (std::vector<std::string>{"S1", "S2"}));
}

TEST(VCFHeader, BcftoolsAcceptsWhatWeWrite)
{
    ScratchDir dir;
    writeWhole(dir.path("in.vcf"), std::string(InputHeader) + DataLines);
    // Without --no-version bcftools would add its own version and command lines, and the
    // comparison of line sets below would fail on them.
    std::string theirs = runCommand("bcftools view --no-version -h '" + dir.path("in.vcf") + "'");
    // Everything below is measured against theirs, so the test ends here if anything has failed so
    // far.
    ASSERT_FALSE(HasFailure());

    VCFHeader header = parsed(theirs);
    writeWhole(dir.path("ours.vcf"), header.toString() + DataLines);
    ChildResult again = runShell("bcftools view --no-version -h '" + dir.path("ours.vcf") + "'");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(structuredIds(again.out), structuredIds(theirs));
    // bcftools adds nothing and drops nothing (it only moves PASS first).
    EXPECT_EQ(sortedLines(again.out), sortedLines(header.toString()));

    // The data lines read the same under our header as under theirs.
    std::string recordsIn = runCommand("bcftools view -H '" + dir.path("in.vcf") + "'");
    ChildResult recordsOut = runShell("bcftools view -H '" + dir.path("ours.vcf") + "'");
    EXPECT_EQ(recordsOut.status, 0);
    EXPECT_EQ(recordsOut.out, recordsIn);
    // bcftools warns on its error stream about undeclared contigs and keys, so empty output shows
    // that our header still declares what the records use.
    EXPECT_EQ(recordsOut.err, "");
}

TEST(VCFHeader, ParsingEdgeCases)
{
    struct Case {
        const char* name;
        std::string input;
        std::string written;  // empty: the input itself
    };
    // Ends at INFO, since a header without samples is written without a FORMAT column.
    const std::string column = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    std::string longMeta = "##note=" + std::string(5000, 'x');
    std::string cohort = column + "\tFORMAT";
    // Together with the nine fixed columns the 600 names make a line of 6535 characters, so the
    // column line is tested for length as well as the 5007 characters of longMeta.
    for (int i = 0; i < 600; ++i)
        cohort += "\tsample_" + std::to_string(i);
    const Case cases[] = {
        {"fileformat of any version is replaced", "##fileformat=VCFv4.3\n" + column + "\n",
         "##fileformat=VCFv4.2\n" + column + "\n"},
        {"no FORMAT column without samples", "##fileformat=VCFv4.2\n" + column + "\n", ""},
        {"carriage return dropped", "##contig=<ID=1,length=5>\r\n" + column + "\n",
         "##fileformat=VCFv4.2\n##contig=<ID=1,length=5>\n" + column + "\n"},
        {"meta line without equals kept", "##fileformat=VCFv4.2\n##just text\n" + column + "\n", ""},
        {"lines longer than the read buffer are kept", "##fileformat=VCFv4.2\n" + longMeta + "\n" + cohort + "\n", ""},
        {"quoted ID= inside a description is not the id",
         "##fileformat=VCFv4.2\n##INFO=<ID=X,Number=1,Type=String,Description=\"a,ID=Y,b\">\n" + column + "\n", ""},
        {"structured line without ID stays without one",
         "##fileformat=VCFv4.2\n##PEDIGREE=<Derived=A,Original=B>\n" + column + "\n", ""},
        {"lines after #CHROM are still header lines", "##fileformat=VCFv4.2\n" + column + "\n##late=1\n",
         "##fileformat=VCFv4.2\n##late=1\n" + column + "\n"},
    };
    for (const Case& c : cases) {
        // Each input gets a data line after its header. Its first character isn't #, which is what
        // ends the header, and the check on rest() shows that none of it was consumed.
        StringHandle in(c.input + "1\t5\t.\tA\tC\t.\t.\t.\n");
        VCFHeader header;
        header.parse(&in);
        EXPECT_EQ(header.toString(), c.written.empty() ? c.input : c.written) << c.name;
        EXPECT_EQ(in.rest(), "1\t5\t.\tA\tC\t.\t.\t.\n") << c.name;
    }
    EXPECT_EQ(parsed(cohort + "\n").samples.size(), 600u);
    size_t index = 0;
    // Attributes are split at every comma, even inside quotes, so the last piece of the
    // description is b with the closing quote. Finding the item under X shows that ID=Y didn't
    // replace the real ID. The temporary header lives until the comparison is done, which keeps
    // the pointer valid.
    EXPECT_STREQ(parsed("##fileformat=VCFv4.2\n##INFO=<ID=X,Number=1,Type=String,Description=\"a,ID=Y,b\">\n")
                     .findItem("INFO", "X", index)
                     ->attributes.back()
                     .c_str(),
                 "b\"");

    // A file of header lines only leaves the handle at its end.
    StringHandle only{std::string(InputHeader)};
    VCFHeader header;
    header.parse(&only);
    EXPECT_EQ(only.rest(), "");
    // The buffer form returns how many bytes it consumed, here all of them. sizeof counts the
    // terminating null too, hence the minus one.
    EXPECT_EQ(header.parse(InputHeader, sizeof InputHeader - 1), sizeof InputHeader - 1);
}

TEST(VCFHeader, Editing)
{
    VCFHeader header;
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("AD", ".", "Integer", "\"Depths\"");
    // Adding an ID that exists keeps its position but drops its old attributes, so Type and
    // Description are gone afterwards. A null pointer ends the list of keys and values.
    header.addItem("FORMAT", "GT", "Number", "1", static_cast<const char*>(nullptr));
    ASSERT_EQ(header.items["FORMAT"].size(), 2u);
    EXPECT_EQ(header.items["FORMAT"][0].id, "GT");  // replaced in place
    EXPECT_EQ(header.items["FORMAT"][0].attributes, std::vector<std::string>{"Number=1"});

    header.addStandardFormat("PL");
    // XX is not a standard format, so this must add nothing, as the failed lookup below confirms.
    header.addStandardFormat("XX");
    const char *number, *type, *description;
    ASSERT_TRUE(header.getFormat("PL", number, type, description));
    EXPECT_STREQ(description, "\"The phred-scaled genotype likelihoods rounded to the closest integer\"");
    EXPECT_FALSE(header.getFormat("XX", number, type, description));

    header.removeFormat("AD");
    // A null ID removes the whole category. GT and PL are still in it at this point, and
    // afterwards even the FORMAT key is gone from items.
    header.removeItem("FORMAT", nullptr);
    EXPECT_EQ(header.items.count("FORMAT"), 0u);
    header.removeItem("NOPE", "x");

    std::string longValue(300, 'v');
    header.addMeta("note", longValue.c_str());
    // The key "notes" begins with "note", so the lookups and removals below would go wrong if they
    // compared only a prefix.
    header.addMeta("notes", "b");
    // Credentials are masked when the line is added: the user and password before the @ and the
    // signature value are replaced, while the host, the path and part=1 stay.
    header.addMeta("reference", "https://user:pw@host/ref.fa?X-Amz-Signature=abc&part=1");
    EXPECT_EQ(header.meta[0], "note=" + longValue);  // program lines are not cut
    EXPECT_EQ(header.meta[2], "reference=https://REDACTED@host/ref.fa?X-Amz-Signature=REDACTED&part=1");
    // index is where the search starts and, after a hit, one past the match. "notes" sits at 1, so
    // index becomes 2, and the next call searches only from there and finds nothing.
    size_t index = 0;
    EXPECT_STREQ(header.findMeta("notes", index), "b");
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(header.findMeta("notes", index), nullptr);
    index = 1;
    // A null key matches whatever entry is at index and returns the whole line, key included.
    EXPECT_STREQ(header.findMeta(nullptr, index), "notes=b");
    header.removeMeta("note");
    EXPECT_EQ(header.meta.size(), 2u);
    header.removeMeta("notes");
    EXPECT_EQ(header.meta.size(), 1u);

    header.addItem("contig", "1", "length", "100", "assembly", "b37", static_cast<const char*>(nullptr));
    header.addItem("contig", "2", static_cast<const char*>(nullptr));
    header.addItem("contig", "3", "assembly", "hg19", "length", "7", static_cast<const char*>(nullptr));
    // Contigs are grouped by assembly. Contig 2 names none and lands in b37 with the contig before
    // it, and its absent length reads as 4294967295, the largest 32-bit value. Contig 3 gives its
    // assembly before its length, so attribute order must not matter.
    auto contigs = header.getContigs();
    ASSERT_EQ(contigs["b37"].size(), 2u);
    EXPECT_STREQ(contigs["b37"][0].name, "1");
    EXPECT_EQ(contigs["b37"][0].length, 100u);
    EXPECT_EQ(contigs["b37"][1].length, 4294967295u);
    ASSERT_EQ(contigs["hg19"].size(), 1u);
    EXPECT_EQ(contigs["hg19"][0].length, 7u);
}

TEST(VCFHeader, MergeAndUniquify)
{
    VCFHeader mine =
        parsed("##contig=<ID=1,length=5>\n##a=1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n");
    VCFHeader other = parsed("##INFO=<ID=X,Number=1>\n##contig=<ID=1,length=5>\n##a=1\n##b=2\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n");
    std::vector<int> map;
    // map tells where each sample of other ended up: its A is now sample 1 and its B sample 2.
    // Merging keeps the repeated name A, which is left to uniquifySamples. The shared contig and
    // a=1 aren't doubled.
    EXPECT_TRUE(mine.merge(other, map));
    EXPECT_EQ(map, (std::vector<int>{1, 2}));
    EXPECT_EQ(mine.samples, (std::vector<std::string>{"A", "A", "B"}));
    EXPECT_EQ(mine.meta, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(mine.items["INFO"].size(), 1u);
    EXPECT_EQ(mine.items["contig"].size(), 1u);

    VCFHeader extra =
        parsed("##contig=<ID=2,length=9>\n##c=3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tC\n");
    // The contigs differ, so merge returns false, but samples and meta lines are taken over all
    // the same. Only the contig list stays as it was.
    EXPECT_FALSE(mine.merge(extra, map));
    EXPECT_EQ(mine.samples.back(), "C");
    EXPECT_EQ(mine.meta.back(), "c=3");
    EXPECT_EQ(mine.items["contig"].size(), 1u);

    struct Case {
        std::vector<std::string> in, out;
        bool repeated;
    };
    const Case cases[] = {
        {{"A", "A", "B", "A"}, {"A", "A:1", "B", "A:2"}, true},
        {{"A", "B"}, {"A", "B"}, false},
        // A rename never meets an existing name.
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
        {{"A", "A", "A", "A:1"}, {"A", "A:2", "A:3", "A:1"}, true},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        // Renaming happens in place, and the result says whether any name was repeated. In the
        // third case the second A can't become A:1, because a later sample already has that name,
        // so it gets A:2.
        EXPECT_EQ(h.uniquifySamples(), c.repeated);
        EXPECT_EQ(h.samples, c.out);
    }
}

TEST(VCFHeader, FilesThroughHandles)
{
    ScratchDir dir;
    std::string cohort = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int i = 0; i < 3000; ++i)
        cohort += "\tsample_" + std::to_string(i);
    // 52 is the length of InputHeader's column line with its newline. Taking off that and the
    // terminating null leaves the ## lines, and the 3000-sample column line goes in its place.
    // Changing the last line of InputHeader means changing this number.
    writeWhole(dir.path("in.vcf"), std::string(InputHeader, sizeof InputHeader - 1 - 52) + cohort + "\n" + DataLines);
    IOHandle* in = openIOHandle(dir.path("in.vcf").c_str(), "r");
    ASSERT_NE(in, nullptr);
    VCFHeader header;
    header.parse(in);
    EXPECT_EQ(header.samples.size(), 3000u);
    std::string line;
    // Reading must go on exactly where parse stopped, with nothing lost that was read ahead. The
    // line is only compared as text, so its two sample columns needn't match the 3000 names.
    readLine(*in, line);
    EXPECT_EQ(line, "chr1\t100\trs1\tACG\tT\t30.5\tPASS\tDP=12;AC=1\tGT:AD\t0/1:5,7\t./.:.\n");
    delete in;

    IOHandle* out = openIOHandle(dir.path("out.vcf").c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_GT(header.write(out), 0);
    // Closing before the delete gives a status to check, and the file must be complete before
    // bcftools opens it.
    EXPECT_EQ(out->close(), 0);
    delete out;
    EXPECT_EQ(runCommand("bcftools query -l '" + dir.path("out.vcf") + "' | wc -l"), "3000\n");

    EXPECT_TRUE(isVcfFile(dir.path("out.vcf").c_str()));
    // The same header through a BGZF stream, read back by both sides.
    std::string gz = dir.path("out.vcf.gz");
    out = openIOHandle(gz.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_GT(header.write(out), 0);
    EXPECT_EQ(out->close(), 0);
    delete out;
    EXPECT_TRUE(isVcfFile(gz.c_str()));
    EXPECT_EQ(runCommand("bcftools query -l '" + gz + "' | wc -l"), "3000\n");
    in = openIOHandle(gz.c_str(), "r");
    ASSERT_NE(in, nullptr);
    VCFHeader again;
    again.parse(in);
    delete in;
    EXPECT_EQ(again.toString(), header.toString());
    // One character short of "##fileformat", so a file that ends inside the marker must be
    // refused, and so must one that doesn't exist.
    writeWhole(dir.path("short.vcf"), "##fileforma");
    EXPECT_FALSE(isVcfFile(dir.path("short.vcf").c_str()));
    EXPECT_FALSE(isVcfFile(dir.path("missing.vcf").c_str()));
}

// The run line that callers add to a VCFHeader and the text form that
// ApplyVarCal copies into its header are one line, byte for byte but for
// the second they were made in.
TEST(VCFHeader, CommandLineLineInBothForms)
{
    // The value already carries its outer quotes and a backslash before the inner one, and it must
    // appear in the header line exactly so.
    const std::string quoted = "\"driver -t 2 --algo Some --in a\\\"b\"";
    VCFHeader header;
    header.addMeta("fileformat", "VCFv4.2");
    addCommandLineHeader(header, "Some", quoted);
    const std::string text = header.toString();
    const size_t at = text.find("##TarvesimCommandLine.Some=");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the added line with its newline, because commandLineHeaderLine returns one that
    // ends in a newline too.
    const std::string added = text.substr(at, text.find('\n', at) + 1 - at);
    const std::string line = commandLineHeaderLine("Some", quoted);
    const std::regex form("##TarvesimCommandLine\\.Some=<ID=Some,Version=\"Tarvesim [^\"]+\","
                          "Date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\","
                          "CommandLine=\"driver -t 2 --algo Some --in a\\\\\"b\">\n");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    const std::regex date("Date=\"[^\"]*\"");
    // The two lines are made one after the other and may fall in different seconds, so the dates
    // are blanked before comparing.
    EXPECT_EQ(std::regex_replace(added, date, "Date"), std::regex_replace(line, date, "Date"));
}
