// TNsnv's per-locus calls on small BAMs written here: one site with reads
// laid out for each rule (mapping quality 0 share, read positions, two
// alternate bases, panel-of-normals and COSMIC sites, PON mode).

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/driverrun.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// One 60-base read over the site.
struct ReadSpec {
    // Zero-based index into the read, so it must stay below kReadLength. The read starts at kSite
    // - offset, and an offset of 15 gives a start at 986.
    int offset;  // the site's offset in the read
    char base;   // the read's base at the site ('.' for the reference)
    int mapq = 60;
    bool reverse = false;
    // Applies to all 60 bases of the read, not just the one at the site.
    int qual = 35;
};

constexpr int kSite = 1001;  // 1-based
constexpr int kReadLength = 60;

// Holds one random reference plus every file made from it. Files are named after the `name` passed
// in, so reusing a name within a fixture overwrites the earlier file.
class CallFixture {
public:
    explicit CallFixture(const std::string& tag) : dir(tag)
    {
        ref = dir.path("ref.fa");
        // The length of 3000 is repeated in the SAM and VCF headers written below, so the three
        // have to change together.
        bases = writeRandomReference(ref, "chr1", 3000, 11);
    }

    char refBase() const { return bases[static_cast<size_t>(kSite - 1)]; }
    // A base other than the reference: the first (k = 0) or the second.
    char altBase(int k) const
    {
        int seen = 0;
        // `seen` counts only non-reference bases, because the short-circuit skips the increment on
        // the reference. With reference C, k = 0 returns A and k = 1 returns G.
        for (char c : std::string("ACGT"))
            if (c != refBase() && seen++ == k)
                return c;
        return 'N';
    }

    std::string bam(const std::string& name, const std::string& sample, const std::vector<ReadSpec>& reads)
    {
        // Keyed by start position so that the reads come out in coordinate order, as the header
        // declares and samtools index needs. Reads with equal starts keep the order in which they
        // were given.
        std::multimap<int, std::string> lines;
        int serial = 0;
        for (const ReadSpec& r : reads) {
            int pos = kSite - r.offset;  // 1-based start
            // The read is cut from the reference, so it can differ from it only at the site.
            std::string seq = bases.substr(static_cast<size_t>(pos - 1), kReadLength);
            if (r.base != '.')
                seq[static_cast<size_t>(r.offset)] = r.base;
            // The serial number gives each read its own name, so no two look like mates. Reverse
            // reads get flag 16 but the same sequence, since SAM stores bases in reference
            // orientation. Quality 35 is written as character 68, 'D'.
            std::string line = name + std::to_string(serial++) + "\t" + (r.reverse ? "16" : "0") + "\tchr1\t" +
                               std::to_string(pos) + "\t" + std::to_string(r.mapq) + "\t" +
                               std::to_string(kReadLength) + "M\t*\t0\t0\t" + seq + "\t" +
                               std::string(kReadLength, static_cast<char>(33 + r.qual)) + "\tRG:Z:" + name + "\n";
            lines.emplace(pos, line);
        }
        // The RG tag of the reads points to this read group, whose SM value is the name that the
        // --tumor_sample and --normal_sample options refer to.
        std::string sam =
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:" + name + "\tSM:" + sample + "\n";
        for (const auto& l : lines)
            sam += l.second;
        writeWhole(dir.path(name + ".sam"), sam);
        std::string out = dir.path(name + ".bam");
        runCommand("samtools view -b -o " + shellQuote(out) + " " + shellQuote(dir.path(name + ".sam")) +
                   " && samtools index " + shellQuote(out));
        return out;
    }

    // A sites VCF with one record at the site.
    std::string sites(const std::string& name)
    {
        // The two AC values add up to 3, the count that the panel-of-normals cases expect in
        // column 48.
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                           "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"count\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t" +
                           std::to_string(kSite) + "\trs1\t" + std::string(1, refBase()) + "\t" +
                           std::string(1, altBase(0)) + "\t.\t.\tAC=2,1\n";
        writeWhole(dir.path(name + ".vcf"), text);
        // tabix can index only block-compressed files, hence bgzip rather than plain gzip.
        std::string out = dir.path(name + ".vcf.gz");
        runCommand("bgzip -c " + shellQuote(dir.path(name + ".vcf")) + " > " + shellQuote(out) + " && tabix -p vcf " +
                   shellQuote(out));
        return out;
    }

    // Runs TNsnv and returns the call-statistics rows (fields) after the
    // two head lines.
    std::vector<std::vector<std::string>> run(const std::vector<std::string>& inputs, std::vector<std::string> options,
                                              int* records = nullptr)
    {
        // The order matters: inputs come first, then the algorithm with its own options, and the
        // output VCF last as the positional argument.
        std::vector<std::string> args = {"-r", ref};
        for (const std::string& i : inputs) {
            args.push_back("-i");
            args.push_back(i);
        }
        args.push_back("--algo");
        args.push_back("TNsnv");
        args.insert(args.end(), options.begin(), options.end());
        // Each run writes to the same two paths, so the results of a run are read back before this
        // method returns.
        std::string cs = dir.path("cs.txt"), vcf = dir.path("out.vcf.gz");
        args.push_back("--call_stats_out");
        args.push_back(cs);
        args.push_back(vcf);
        ChildResult r = runDriver(args);
        // A fatal ASSERT cannot be used in a function that returns a value, so after a failed run
        // the code goes on to read the outputs.
        EXPECT_EQ(r.status, 0) << r.err;
        // The -H option leaves out the header, so the line count equals the number of VCF records.
        if (records)
            *records = std::stoi(runCommand("bcftools view -H " + vcf + " | wc -l"));
        std::vector<std::vector<std::string>> rows;
        std::vector<std::string> lines = splitLines(readWhole(cs));
        for (size_t i = 2; i < lines.size(); ++i) {
            // Starting with one empty field and adding another at each tab keeps empty columns, so
            // the fixed column numbers used by the tests stay valid. For example, "a", tab, tab,
            // "b" gives three fields.
            std::vector<std::string> f(1);
            for (char c : lines[i])
                if (c == '\t')
                    f.emplace_back();
                else
                    f.back().push_back(c);
            rows.push_back(f);
        }
        return rows;
    }

    ScratchDir dir;
    std::string ref;
    std::string bases;
};

// n reads of `base` with the site at offsets spread over the middle of
// the read, strands alternating.
std::vector<ReadSpec> spread(int n, char base, int mapq = 60)
{
    std::vector<ReadSpec> out;
    for (int i = 0; i < n; ++i) {
        ReadSpec r;
        // Offsets stay within 15 to 44, away from both read ends. As 7 and 30 share no factor,
        // they repeat only after 30 reads; the first are 15, 22, 29, 36, 43 and 20.
        r.offset = 15 + (i * 7) % 30;
        r.base = base;
        r.mapq = mapq;
        r.reverse = i % 2 == 1;
        out.push_back(r);
    }
    return out;
}

std::vector<ReadSpec> join(std::vector<ReadSpec> a, const std::vector<ReadSpec>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Column 49 holds the comma-separated failure reasons. Wrapping both sides in commas makes a
// reason match only as a whole entry, at the start or end of the list too. The row needs at least
// 50 fields.
bool hasReason(const std::vector<std::string>& row, const std::string& reason)
{
    return ("," + row[49] + ",").find("," + reason + ",") != std::string::npos;
}

}  // namespace

TEST(TNsnvCall, MappingQualityZeroShare)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    CallFixture f("tnsnv-mapq0");
    // The share is 9/20 = 0.45 in the first round and 10/20 = 0.5 in the second, and only the
    // latter is expected to fail.
    for (int zeros : {9, 10}) {
        // 20 qualified reads: 10 alternate, 10 reference of which `zeros`
        // have mapping quality 0.
        std::vector<ReadSpec> reads = join(spread(10, f.altBase(0)), spread(10 - zeros, '.'));
        reads = join(reads, spread(zeros, '.', 0));
        std::string tumor = f.bam("t" + std::to_string(zeros), "TUMOR", reads);
        auto rows = f.run({tumor}, {"--tumor_sample", "TUMOR"});
        // Fatal, because the checks below index rows[0].
        ASSERT_EQ(rows.size(), 1u);
        // Column 15 counts the mapping quality 0 reads as well, so it stays at 20 while column 16
        // follows `zeros`.
        EXPECT_EQ(rows[0][15], "20");
        EXPECT_EQ(rows[0][16], std::to_string(zeros));
        EXPECT_EQ(hasReason(rows[0], "poor_mapping_region_mapq0"), zeros == 10) << rows[0][49];
    }
}

TEST(TNsnvCall, ClusteredReadPosition)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    CallFixture f("tnsnv-pir");
    // Alternate reads start at the site or one or two bases before it.
    std::vector<ReadSpec> alts;
    for (int i = 0; i < 12; ++i) {
        ReadSpec r;
        r.offset = i % 3;
        r.base = f.altBase(0);
        // Each offset gets two forward and two reverse reads, so the clustering is not tied to one
        // strand.
        r.reverse = i % 2 == 1;
        alts.push_back(r);
    }
    std::string tumor = f.bam("t", "TUMOR", join(alts, spread(12, '.')));
    auto rows = f.run({tumor}, {"--tumor_sample", "TUMOR"});
    ASSERT_EQ(rows.size(), 1u);
    // Offsets 0, 1 and 2 occur four times each, so their median is 1. The distances from it are 0
    // four times and 1 eight times, so their median is 1 as well.
    EXPECT_EQ(rows[0][44], "1.000000");
    EXPECT_EQ(rows[0][45], "1.000000");
    EXPECT_TRUE(hasReason(rows[0], "clustered_read_position")) << rows[0][49];
    // Spread alternate reads pass the test.
    std::string spreadTumor = f.bam("s", "TUMOR", join(spread(12, f.altBase(0)), spread(12, '.')));
    rows = f.run({spreadTumor}, {"--tumor_sample", "TUMOR"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(hasReason(rows[0], "clustered_read_position")) << rows[0][49];
    // In PON mode only the tumor LOD and triallelic tests run.
    rows = f.run({tumor}, {"--detect_pon"});
    ASSERT_EQ(rows.size(), 1u);
    // The same BAM was rejected for clustered positions above, so an empty reason field shows that
    // the test was skipped here.
    EXPECT_EQ(rows[0][49], "");
}

TEST(TNsnvCall, TwoAlternateBases)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    CallFixture f("tnsnv-two");
    // Two alternate bases with the same reads: equal scores, so the later
    // base (in A, C, G, T order) is chosen, and both reach the tumor LOD.
    std::vector<ReadSpec> reads = join(spread(10, f.altBase(0)), spread(10, f.altBase(1)));
    reads = join(reads, spread(10, '.'));
    std::string tumor = f.bam("t", "TUMOR", reads);
    int records = 0;
    auto rows = f.run({tumor}, {"--tumor_sample", "TUMOR"}, &records);
    ASSERT_EQ(rows.size(), 1u);
    // With reference C the two alternates are A and G, and G is the one expected.
    EXPECT_EQ(rows[0][4], std::string(1, f.altBase(1)));
    EXPECT_TRUE(hasReason(rows[0], "triallelic_site")) << rows[0][49];
    // By default a rejected site still gets its VCF record.
    EXPECT_EQ(records, 1);
    rows = f.run({tumor}, {"--tumor_sample", "TUMOR", "--out_only_pass"}, &records);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(records, 0);
    // This option yields one row per alternate base, in base order, but no VCF record.
    rows = f.run({tumor}, {"--tumor_sample", "TUMOR", "--out_all_allele"}, &records);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][4], std::string(1, f.altBase(0)));
    EXPECT_EQ(rows[1][4], std::string(1, f.altBase(1)));
    EXPECT_EQ(records, 0);
}

TEST(TNsnvCall, PanelOfNormalsCosmicAndDbsnpSites)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    REQUIRE_PROGRAM("bgzip");
    CallFixture f("tnsnv-sites");
    std::string tumor = f.bam("t", "TUMOR", join(spread(12, f.altBase(0)), spread(12, '.')));
    // A normal with one alternate read: its LOD passes min_normal_lod (2.2)
    // but not min_dbsnp_normal_lod (5.5).
    std::string normal = f.bam("n", "NORMAL", join(spread(1, f.altBase(0)), spread(24, '.')));
    // All three files hold the same record, so the cases differ only in the option through which
    // it is passed.
    std::string pon = f.sites("pon"), cosmic = f.sites("cosmic"), dbsnp = f.sites("dbsnp");
    const std::vector<std::string> base = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    // One option set with its expected site label, rejections and panel count. COSMIC membership
    // lifts both the panel rejection and the stricter dbSNP limit on the normal.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* site;
        bool ponRejected, germline;
        const char* observed;
    } cases[] = {
        {"no site", {}, "NOVEL", false, false, "0"},
        {"panel of normals", {"--pon", pon}, "NOVEL", true, false, "3"},
        {"panel of normals and COSMIC", {"--pon", pon, "--cosmic", cosmic}, "COSMIC", false, false, "3"},
        {"dbSNP", {"-d", dbsnp}, "DBSNP", false, true, "0"},
        {"dbSNP and COSMIC", {"-d", dbsnp, "--cosmic", cosmic}, "DBSNP+COSMIC", false, false, "0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = base;
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto rows = f.run({tumor, normal}, options);
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0][8], c.site) << c.what;
        EXPECT_EQ(hasReason(rows[0], "seen_in_panel_of_normals"), c.ponRejected) << c.what << ": " << rows[0][49];
        EXPECT_EQ(hasReason(rows[0], "germline_risk"), c.germline) << c.what << ": " << rows[0][49];
        // The normal's LOD is above the lower limit of 2.2 in all five cases, so this reason must
        // not appear.
        EXPECT_FALSE(hasReason(rows[0], "normal_lod")) << c.what << ": " << rows[0][49];
        // The panel count stays at 3 even where COSMIC lifts the rejection.
        EXPECT_EQ(rows[0][48], c.observed) << c.what;
    }
}

TEST(TNsnvCall, TumorDepthTrackEqualsSamtoolsDepth)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_PROGRAM("bcftools");
    CallFixture f("tnsnv-depth");
    // Single reads: some of mapping quality 0, some of base quality 4 and 5.
    std::vector<ReadSpec> reads = join(spread(12, f.altBase(0)), spread(9, '.'));
    reads = join(reads, spread(4, '.', 0));
    // At the site only the quality 5 read of these three counts, giving a depth of 12 + 9 + 1 =
    // 22.
    for (int q : {4, 5, 4}) {
        ReadSpec r;
        r.offset = 20 + q;
        r.base = '.';
        r.qual = q;
        reads.push_back(r);
    }
    std::string tumor = f.bam("t", "TUMOR", reads);
    std::string track = f.dir.path("t.wig");
    f.run({tumor}, {"--tumor_sample", "TUMOR", "--tumor_depth_out", track});
    // The track's loci with their depths.
    std::map<long, std::string> ours;
    long pos = 0;
    for (const std::string& line : splitLines(readWhole(track))) {
        if (line.compare(0, 6, "track ") == 0)
            continue;
        size_t start = line.find(" start=");
        if (line.compare(0, 10, "fixedStep ") == 0) {
            // A fixedStep line sets the position of the next value. Later values advance by one,
            // so the parser relies on a step of 1.
            pos = std::stol(line.substr(start + 7));
            continue;
        }
        ours[pos++] = line;
    }
    // With an empty track the final count check would compare 0 with 0 and pass.
    ASSERT_FALSE(ours.empty());
    // Here -q is the lowest base quality and -Q the lowest mapping quality. The -a option also
    // prints positions of depth 0, without which such track loci would find no partner.
    std::string depth = runCommand("samtools depth -a -s -q 5 -Q 1 -r chr1 " + tumor);
    size_t compared = 0;
    for (const std::string& line : splitLines(depth)) {
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        long p = std::stol(line.substr(t1 + 1, t2 - t1 - 1));
        auto found = ours.find(p);
        if (found == ours.end())
            continue;
        EXPECT_EQ(found->second, line.substr(t2 + 1)) << "position " << p;
        ++compared;
    }
    // Loci missing from the track are skipped above, so this checks the other direction: samtools
    // reported every locus of the track.
    EXPECT_EQ(compared, ours.size());
}
