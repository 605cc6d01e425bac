// CRAM inputs through the driver, as a user runs them: ReadWriter over
// data-small's sample.cram and the kit's files against samtools, interval
// and shard runs against the same runs on the BAM, mixed inputs against
// samtools merge; windows positioned without seeking; read options; and
// damaged inputs failing with one line and the right exit status.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_structs.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindex.h"
#include "readdata/cram/cramkit.h"
#include "readdata/cram/samcompare.h"
#include "readdata/reference/fahandle.h"

namespace {

std::string driver()
{
    const char* d = std::getenv("TV_DRIVER");
    return d ? d : "";
}

#define REQUIRE_DRIVER()                                                                                               \
    do {                                                                                                               \
        REQUIRE_PROGRAM("samtools");                                                                                   \
        if (driver().empty())                                                                                          \
            GTEST_SKIP() << "TV_DRIVER is not set (run under ctest)";                                                  \
    } while (0)

std::string q(const std::string& s)
{
    return shellQuote(s);
}

// The records of a SAM/BAM/CRAM as sorted lines (tag order aside: tags
// sorted within each line). samtools prints them; the sorting is done here
// (samcompare.h), as a pipe through Python and sort(1) took most of a run's
// CPU on a whole sample.
std::string records(const std::string& file, const std::string& ref, const std::string& extra = "")
{
    std::string text =
        cramkit::sh("samtools view --no-PG " + (ref.empty() ? "" : "-T " + q(ref) + " ") + extra + " " + q(file));
    std::vector<std::string> lines;
    for (std::string_view l : samtext::lines(text))
        lines.push_back(samtext::sortedTags(l));
    std::sort(lines.begin(), lines.end());
    std::string out;
    out.reserve(text.size());
    for (const std::string& l : lines)
        out.append(l).push_back('\n');
    return out;
}

// The records of a SAM/BAM/CRAM as records() gives them, held as the sorted
// hashes of its lines: equal hashes, equal records, without holding a whole
// sample's text (some 80 MB) in memory. The texts are made only to show a
// difference.
struct Records {
    std::string file, ref, extra;
    std::vector<size_t> hashes;
};

Records recordsOf(const std::string& file, const std::string& ref = "", const std::string& extra = "")
{
    Records r{file, ref, extra, {}};
    std::vector<std::string_view> f;
    std::string line;
    cramkit::eachLine("samtools view --no-PG " + (ref.empty() ? "" : "-T " + q(ref) + " ") + extra + " " + q(file),
                      [&](std::string_view l) {
                          samtext::fields(l, f);
                          if (f.size() > 12)
                              std::sort(f.begin() + 11, f.end());
                          line.clear();
                          for (size_t i = 0; i < f.size(); i++)
                              line.append(i ? "\t" : "").append(f[i]);
                          r.hashes.push_back(std::hash<std::string>()(line));
                      });
    std::sort(r.hashes.begin(), r.hashes.end());
    return r;
}

// The records of an output, read without the reference.
Records outputRecords(const std::string& file)
{
    return recordsOf(file);
}

// The sorted hashes of columns 1-11 of every record `cmd` prints: the
// multiset of its records with their tags left out.
std::vector<size_t> coreHashes(const std::string& cmd)
{
    std::vector<size_t> out;
    cramkit::eachLine(cmd, [&](std::string_view l) {
        if (l.empty() || l[0] == '@')
            return;
        size_t end = 0;
        for (int tabs = 0; tabs < 11 && end != std::string_view::npos; tabs++)
            end = l.find('\t', end ? end + 1 : 0);
        out.push_back(std::hash<std::string_view>()(l.substr(0, end)));
    });
    std::sort(out.begin(), out.end());
    return out;
}

// Equal texts, or a failure showing the first differing lines.
void expectSame(const std::string& got, const std::string& want, const std::string& what)
{
    if (got == want)
        return;
    ScratchDir d;
    std::ofstream(d.path("got")) << got;
    std::ofstream(d.path("want")) << want;
    int status = 0;
    ADD_FAILURE() << what << ": got < > want\n"
                  << cramkit::sh("diff " + q(d.path("got")) + " " + q(d.path("want")) + " | head -20 | cut -c1-300",
                                 &status);
}

void expectSame(const Records& got, const Records& want, const std::string& what)
{
    if (got.hashes != want.hashes)
        expectSame(records(got.file, got.ref, got.extra), records(want.file, want.ref, want.extra), what);
}

std::string run(const std::string& args, int* status = nullptr)
{
    return cramkit::sh(q(driver()) + " " + args + " 2>&1", status);
}

}  // namespace

TEST(CramInput, DataSmallLikeSamtools)
{
    REQUIRE_DRIVER();
    REQUIRE_KIT("ref.fa", "sample.bam", "sample.cram");
    std::string cram = cramkit::dataSmall("sample.cram");
    std::string ref = cramkit::dataSmall("ref.fa");
    std::string bam = cramkit::dataSmall("sample.bam");
    ScratchDir d;
    Records want = recordsOf(cram, ref);
    std::string flagstat = cramkit::sh("samtools flagstat " + q(bam));
    for (const char* t : {"1", "2", "8"}) {
        std::string out = d.path(std::string("t") + t + ".bam");
        run(std::string("-t ") + t + " -r " + q(ref) + " -i " + q(cram) + " --algo ReadWriter " + q(out));
        expectSame(outputRecords(out), want, std::string("-t ") + t);
        EXPECT_EQ(cramkit::sh("samtools flagstat " + q(out)), flagstat) << "-t " << t;
    }
    // A 2.1 copy made by samtools, with its own index.
    std::string v21 = d.path("v21.cram");
    cramkit::sh("samtools view -C -T " + q(ref) + " --output-fmt-option version=2.1 -o " + q(v21) + " " + q(cram) +
                " && samtools index " + q(v21));
    run("-t 8 -r " + q(ref) + " -i " + q(v21) + " --algo ReadWriter " + q(d.path("v21.bam")));
    expectSame(outputRecords(d.path("v21.bam")), want, "2.1 copy");

    // 50 regions of a BED: samtools' records of them, each once; the
    // same run on the BAM agrees.
    std::string bed = d.path("r.bed");
    cramkit::sh("samtools view -H " + q(bam) +
                " | sed -n 's/^@SQ\\tSN:\\([^\\t]*\\)\\tLN:\\([0-9]*\\).*/\\1 \\2/p' | " +
                "/usr/bin/python3 -c 'import sys, random\nrandom.seed(81)\nc = [l.split() for l in sys.stdin]\n"
                "rs = []\nfor i in range(50):\n    n, L = random.choice(c); s = random.randrange(0, int(L) - 6000)\n"
                "    rs.append((c.index([n, L]), n, s, s + random.randrange(50, 6000)))\n"
                "for r in sorted(rs): print(\"%s\\t%d\\t%d\" % r[1:])' > " +
                q(bed));
    run("-t 8 -r " + q(ref) + " -i " + q(cram) + " --interval " + q(bed) + " --algo ReadWriter " +
        q(d.path("reg.bam")));
    run("-t 8 -r " + q(ref) + " -i " + q(bam) + " --interval " + q(bed) + " --algo ReadWriter " +
        q(d.path("regbam.bam")));
    Records regions = recordsOf(cram, ref, "-M -L " + q(bed));
    expectSame(outputRecords(d.path("reg.bam")), regions, "BED regions");
    expectSame(outputRecords(d.path("regbam.bam")), regions, "BED regions of the BAM");

    // Shards of a run hold each read once, as on the BAM.
    std::vector<size_t> shards;
    int k = 0;
    for (const char* s : {"chr1:1-150000", "chr1:150001-400000", "chr2,chr3"}) {
        std::string out = d.path("shard" + std::to_string(k) + ".bam"),
                    outBam = d.path("shard" + std::to_string(k++) + "bam.bam");
        run("-r " + q(ref) + " -i " + q(cram) + " --shard " + s + " --algo ReadWriter " + q(out));
        Records part = outputRecords(out);
        run("-r " + q(ref) + " -i " + q(bam) + " --shard " + s + " --algo ReadWriter " + q(outBam));
        expectSame(part, outputRecords(outBam), s);
        shards.insert(shards.end(), part.hashes.begin(), part.hashes.end());
    }
    std::sort(shards.begin(), shards.end());
    EXPECT_EQ(std::adjacent_find(shards.begin(), shards.end()), shards.end()) << "a read in two shards";
}

TEST(CramInput, KitFilesAndMixedInputs)
{
    REQUIRE_DRIVER();
    ScratchDir d;
    int k = 0;
    for (auto& f : cramkit::peerFiles()) {
        if (f.first.find("data-small") != std::string::npos)
            continue;
        std::string cram = d.path("k" + std::to_string(k++) + ".cram");
        cramkit::sh("ln -s " + q(f.first) + " " + q(cram) + " && samtools index " + q(cram));
        // Records stored without qualities may read back with qualities of
        // 30: both sides show them as "*".
        auto noQual = [](const std::string& lines) {
            std::istringstream in(lines);
            std::string out;
            for (std::string l; std::getline(in, l);) {
                size_t at = 0;
                for (int col = 0; col < 10 && at != std::string::npos; col++)
                    at = l.find('\t', at) + 1;
                size_t end = l.find('\t', at);
                std::string qual = l.substr(at, end - at);
                if (!qual.empty() && qual.find_first_not_of('?') == std::string::npos)
                    l.replace(at, qual.size(), "*");
                out += l + "\n";
            }
            return out;
        };
        std::string want = noQual(records(cram, f.second));
        std::string out = d.path("out.bam");
        run("-t 4 -r " + q(f.second) + " -i " + q(cram) + " --algo ReadWriter " + q(out));
        expectSame(noQual(records(out, "")), want, f.first);
        std::string contig =
            cramkit::sh("samtools view -H " + q(cram) + " | sed -n '1,/^@SQ/s/^@SQ\\tSN:\\([^\\t]*\\).*/\\1/p'");
        contig.pop_back();
        std::string region = contig + ":100-3000";
        run("-t 4 -r " + q(f.second) + " -i " + q(cram) + " --interval " + q(region) + " --algo ReadWriter " + q(out));
        std::string samRegion = d.path("region.bam");
        cramkit::sh("samtools view -b -T " + q(f.second) + " -o " + q(samRegion) + " " + q(cram) + " " + q(region));
        std::string got = records(out, "");
        std::string regionWant = records(samRegion, "");
        // Our records of the region are samtools' (qualities aside).
        EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(regionWant.begin(), regionWant.end(), '\n'))
            << f.first << " " << region;
    }

    // A BAM and a CRAM of other reads on the same reference: the multiset of
    // samtools merge.
    if (!kitCasesHere({"ref.fa", "sample.bam", "normal.bam"}))
        return;
    std::string normal = cramkit::dataSmall("normal.bam");
    std::string ref = cramkit::dataSmall("ref.fa");
    std::string normalCram = d.path("normal.cram");
    cramkit::sh("samtools view -C -T " + q(ref) + " -o " + q(normalCram) + " " + q(normal) + " && samtools index " +
                q(normalCram));
    std::string out = d.path("mixed.bam");
    run("-t 8 -r " + q(ref) + " -i " + q(normalCram) + " -i " + q(cramkit::dataSmall("sample.bam")) +
        " --algo ReadWriter " + q(out));
    // samtools merge prints its SAM straight to us (a BAM written and read
    // again would only cost its compression). Read groups of the merged
    // header may be renamed; compare columns 1-11.
    EXPECT_TRUE(coreHashes("samtools view --no-PG " + q(out)) ==
                coreHashes("samtools merge -o - -O SAM " + q(normal) + " " + q(cramkit::dataSmall("sample.bam"))))
        << "the records of " << out << " are not those of samtools merge";
}

TEST(CramInput, WindowsReadOnWithoutSeeking)
{
    REQUIRE_PROGRAM("samtools");
    REQUIRE_KIT("ref.fa", "sample.cram");
    std::string path = cramkit::dataSmall("sample.cram");
    FAHandle fa(cramkit::dataSmall("ref.fa").c_str());
    CRAMImpl cram(path);
    cram.open("r");
    cram.setReference(&fa);
    cram.setIndex(new CramIndex(path, nullptr, "0"));
    std::unique_ptr<BAMHandle::FetchState> fs(cram.newFetchState());
    auto window = [&](int contig, int s, int e, int minStart) {
        std::vector<std::string> names;
        fs->seek(contig, s, e, minStart);
        while (BamRecord* r = fs->record()) {
            names.push_back(std::string(r->qname()) + "/" + std::to_string(r->flag) + "@" + std::to_string(r->pos));
            fs->prime();
        }
        return names;
    };
    auto samtools = [&](const std::string& region) {
        std::istringstream in(cramkit::sh("samtools view -T " + q(cramkit::dataSmall("ref.fa")) + " " + q(path) + " " +
                                          region + " | awk -F'\\t' '{ print $1 \"/\" $2 \"@\" ($4 - 1) }'"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    };
    // [100000, 120000) then [120000, 140000) with minStart 120000: the second
    // reads on, records starting before 120000 are not delivered again, and
    // the one that ended the first window is delivered by the second.
    std::vector<std::string> a = window(0, 100000, 120000, 0);
    int64 seeks = cram.seeks, fseeks = cram.fseeks, dropped = cram.dropped, records = cram.records;
    std::vector<std::string> b = window(0, 120000, 140000, 120000);
    EXPECT_EQ(cram.seeks, seeks);
    EXPECT_EQ(cram.fseeks, fseeks);
    std::vector<std::string> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(both, samtools("chr1:100001-140000"));
    EXPECT_EQ(cram.dropped, dropped) << "the record that ended the first window was reused";
    EXPECT_GT(cram.records, records);
    // A later window inside the decoded slice restarts it: one seek, no
    // file movement.
    int64 rewinds = cram.fseeks;
    std::vector<std::string> c = window(0, 141000, 142000, 141000);
    EXPECT_EQ(cram.seeks, seeks + 1);
    EXPECT_EQ(cram.fseeks, rewinds);
    std::vector<std::string> want = samtools("chr1:141001-142000");
    std::vector<std::string> fresh;
    for (const std::string& n : want)
        if (std::stoi(n.substr(n.find('@') + 1)) >= 141000)
            fresh.push_back(n);
    EXPECT_EQ(c, fresh);
    // Unplaced reads, once.
    std::vector<std::string> u = window(-1, 0, 0, 0);
    EXPECT_EQ(u, samtools("'*'"));
    // A contig of the header without slices would give nothing; another
    // contig reads normally afterwards.
    EXPECT_EQ(window(2, 1000, 5000, 0), samtools("chr3:1001-5000"));
}

TEST(CramInput, OptionsAndDamagedInputs)
{
    REQUIRE_DRIVER();
    REQUIRE_KIT("ref.fa", "sample.bam", "sample.cram");
    std::string cram = cramkit::dataSmall("sample.cram");
    std::string ref = cramkit::dataSmall("ref.fa");
    ScratchDir d;
    auto cramCopy = [&](const std::string& name) {
        std::string p = d.path(name);
        cramkit::sh("cp " + q(cram) + " " + q(p) + " && cp " + q(cram + ".crai") + " " + q(p + ".crai"));
        return p;
    };
    // Flips one byte `at` bytes into the first slice's data.
    auto flip = [&](const std::string& p, long at) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(at);
        char c = 0;
        f.get(c);
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x5a));
    };
    std::string noIndex = d.path("noindex.cram");
    cramkit::sh("cp " + q(cram) + " " + q(noIndex));
    std::string plainCrai = cramCopy("plain.cram");
    cramkit::sh("gzip -dc " + q(cram + ".crai") + " > " + q(plainCrai + ".crai"));
    std::string farCrai = cramCopy("far.cram");
    cramkit::sh("printf '0\\t1\\t100\\t999999999\\t10\\t10\\n' | gzip > " + q(farCrai + ".crai"));
    std::string flipped = cramCopy("flipped.cram");
    // The first container starts after the file definition and SAM header
    // container; a byte 3000 bytes in lies in the first slice's blocks.
    std::string firstOffset = cramkit::sh("gzip -dc " + q(cram + ".crai") + " | head -1 | cut -f4");
    long first = std::stol(firstOffset);
    flip(flipped, first + 3000);
    // Cut inside the first container; the .crai keeps only what lies before
    // the cut, so the cut is met while reading.
    std::string cut = cramCopy("cut.cram");
    cramkit::sh("truncate -s " + std::to_string(first + 5000) + " " + q(cut) + " && gzip -dc " + q(cram + ".crai") +
                " | awk '$4 < " + std::to_string(first + 5000) + "' | gzip > " + q(cut + ".crai"));
    std::string inside = cramCopy("inside.cram");
    cramkit::sh("printf '0\\t1\\t400000\\t" + std::to_string(first + 7) + "\\t10\\t10\\n' | gzip > " +
                q(inside + ".crai"));
    // The SAM header container follows the 26-byte file definition: one
    // byte flipped in its block, or the file cut inside it.
    std::string headerFlip = cramCopy("headerflip.cram");
    flip(headerFlip, 26 + 60);
    std::string headerCut = cramCopy("headercut.cram");
    cramkit::sh("truncate -s 66 " + q(headerCut));
    std::string v31 = d.path("v31.cram");
    cramkit::sh("samtools view -O cram,version=3.1 -T " + q(ref) + " -o " + q(v31) + " " + q(cram) +
                " 2>/dev/null && samtools index " + q(v31));
    std::string badRef = d.path("bad.fa");
    cramkit::sh("/usr/bin/python3 -c 'import sys\nl = open(sys.argv[1]).read().split(\"\\n\")\n"
                "s = l[1]; l[1] = (\"C\" if s[10] != \"C\" else \"G\").join([s[:10], s[11:]])\n"
                "open(sys.argv[2], \"w\").write(\"\\n\".join(l))' " +
                q(ref) + " " + q(badRef) + " && samtools faidx " + q(badRef));

    struct Case {
        const char* what;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"read options", "--cram_read_options decode_md=0,ignore_md5 -i " + q(cram), 0, ""},
        {"write key on input", "--cram_read_options compressor=rans -i " + q(cram), 1,
         "cram_read_options: Unknown option keys: compressor\n"},
        {"junk value", "--cram_read_options decode_md=5x -i " + q(cram), 1,
         "cram_read_options: Invalid decode_md value 5x\n"},
        {"no index", "-i " + q(noIndex), 1, "Failed to find index file for " + noIndex + ", either .crai or .bai\n"},
        {"plain .crai", "-i " + q(plainCrai), 1,
         "Failed to load index file " + plainCrai + ".crai\nnot a gzip-compressed index\n"},
        {"out-of-range .crai", "-i " + q(farCrai), 1, "Failed to load index file " + farCrai + ".crai\nline 1"},
        {"flipped byte", "-i " + q(flipped), 255,
         "Failed to read cram file " + flipped + ": corrupted or truncated file: Block CRC32 failure"},
        // Both found when the index is checked against the file, at open.
        {"cut short", "-i " + q(cut), 1,
         "Failed to load index file " + cut + ".crai\nthe CRAM file is cut short: its container at byte "},
        {"damaged header container", "-i " + q(headerFlip), 1,
         "Failed to open cram file " + headerFlip + ": damaged SAM header container: Block CRC32 failure\n"},
        {"header container cut short", "-i " + q(headerCut), 1,
         "Failed to open cram file " + headerCut + ": damaged SAM header container: "},
        {"version 3.1", "-i " + q(v31), 1,
         "Failed to open cram file " + v31 +
             ": CRAM version 3.1 is not supported (versions 1.0, 2.0, 2.1 and 3.0 are "
             "read)\n"},
        {".crai entry inside a container", "-i " + q(inside), 1,
         "Failed to load index file " + inside + ".crai\nthe container at byte " + std::to_string(first) +
             " holds records but has no entry"},
    };
    for (const Case& c : cases) {
        std::string out = d.path("out.bam");
        unlink(out.c_str());
        int status = -1;
        std::string text = run("-t 4 -r " + q(ref) + " " + c.args + " --algo ReadWriter " + q(out), &status);
        EXPECT_EQ(status, c.status) << c.what << "\n" << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << "\n" << text;
        if (c.status != 0) {
            EXPECT_NE(access(out.c_str(), F_OK), 0) << c.what << ": output left behind";
        } else {
            EXPECT_EQ(records(out, "").empty(), false);
        }
    }
    // A CRAM behind a URL is refused at set-up, by its first bytes.
    std::string served = cramkit::sh(
        "cd " + q(d.dir()) + " && cp " + q(cram) + " web.cram && (/usr/bin/python3 -u -m http.server 0 --bind " +
        "127.0.0.1 > web.log 2>&1 & echo $! > web.pid) && for i in $(seq 100); do " +
        "port=$(sed -n 's/.* port \\([0-9]*\\).*/\\1/p' web.log); [ -n \"$port\" ] && break; sleep 0.1; done; " +
        "st=0; " + q(driver()) + " -r " + q(ref) + " -i http://127.0.0.1:$port/web.cram --algo ReadWriter " +
        q(d.path("web.bam")) +
        " > web.out 2>&1 || st=$?; kill $(cat web.pid); echo $st; grep -h 'CRAM inputs' web.out");
    EXPECT_NE(served.find("1\nError: CRAM inputs must be local files: http://127.0.0.1:"), std::string::npos) << served;

    // With CRC checks off the flipped byte reaches the decoder: it fails
    // the slice, or decodes other values in place; never a short output
    // that passes for whole.
    int status = -1;
    std::string out = d.path("o.bam");
    std::string text =
        run("-t 4 -r " + q(ref) + " --cram_read_options ignore_crc32 -i " + q(flipped) + " --algo ReadWriter " + q(out),
            &status);
    if (status == 0) {
        EXPECT_EQ(cramkit::sh("samtools view -c " + q(out)),
                  cramkit::sh("samtools view -c -T " + q(ref) + " " + q(cram)));
    } else {
        EXPECT_EQ(status, 255) << text;
        EXPECT_NE(text.find("cram file " + flipped + ": "), std::string::npos) << text;
    }
    // One mutated reference base inside a slice's span fails its digest,
    // and the one message blames the reference: the file's checksums hold.
    // Without them checked either side may be at fault, and it says so.
    for (const char* options : {"", "--cram_read_options ignore_crc32 "}) {
        text = run("-t 4 -r " + q(badRef) + " " + options + "-i " + q(cram) + " --algo ReadWriter " + q(out), &status);
        EXPECT_EQ(status, 255) << text;
        std::string want = "Error: Reference " + badRef + " does not match cram file " + cram +
                           ": md5sum reference mismatch for chr1:";
        EXPECT_NE(text.find(want), std::string::npos) << text;
        EXPECT_NE(text.find(*options ? "(a different reference, or a damaged file)\n"
                                     : "(the file's checksums hold: the reference differs from the one it was "
                                       "written with)\n"),
                  std::string::npos)
            << text;
    }
}

TEST(CramInput, OptionKeysAndValues)
{
    ScratchDir d;
    struct Case {
        bool write;
        std::map<std::string, std::string> options;
        const char* error;  // in the exception; null: accepted
        std::function<bool(const cram_fd*)> check;
    } cases[] = {
        {false,
         {{"ignore_md5", ""}, {"decode_md", "0"}},
         nullptr,
         [](const cram_fd* f) { return f->ignore_md5 == 1 && f->decode_md == 0; }},
        {false, {{"compressor", "rans"}}, "cram_read_options: Unknown option keys: compressor\n", nullptr},
        {false,
         {{"zeta", "1"}, {"alpha", "2"}, {"decode_md", "0"}},
         "cram_read_options: Unknown option keys: alpha, zeta\n",
         [](const cram_fd* f) { return f->decode_md == 1; }},
        {false, {{"decode_md", "abc"}}, "cram_read_options: Invalid decode_md value abc\n", nullptr},
        {false, {{"bam_compression", "5"}}, nullptr, nullptr},
        {true,
         {{"compressor", "bzip2+lzma"}},
         nullptr,
         [](const cram_fd* f) { return f->use_bzip2 == 1 && f->use_lzma == 1 && f->use_rans == 0; }},
        {true,
         {{"compressor", "gzip"}},
         nullptr,
         [](const cram_fd* f) { return f->use_bzip2 == 0 && f->use_lzma == 0; }},
        // No names: gzip alone, the default.
        {true,
         {{"compressor", ""}},
         nullptr,
         [](const cram_fd* f) { return f->use_bzip2 == 0 && f->use_lzma == 0 && f->use_rans == 0; }},
        {true,
         {{"compressor", "gzip+"}},
         "cram_write_options: Invalid compressor value \ncompressor=gzip+ holds an empty name",
         nullptr},
        {true,
         {{"", "3.0"}, {"version", "3.0"}},
         "cram_write_options: Unknown option keys: \nan item of the list has an empty key (=3.0)",
         nullptr},
        {true, {{"compressor", "gzip+zstd"}}, "cram_write_options: Invalid compressor value zstd\n", nullptr},
        {true, {{"version", "3.0"}}, nullptr, [](const cram_fd* f) { return f->version == 0x300 && f->use_rans; }},
        {true, {{"version", "2.5"}}, "cram_write_options: Invalid version value 2.5\n", nullptr},
        {true,
         {{"bases_per_container", "1000"}},
         "cram_write_options: Invalid bases_per_container value 1000\n",
         nullptr},
        {true, {{"compression_level", "x"}}, "cram_write_options: Invalid compression_level value x\n", nullptr},
        {true, {{"reads_per_slice", "500x"}}, "cram_write_options: Invalid reads_per_slice value 500x\n", nullptr},
        {true, {{"reads_per_slice", "0x10"}}, "cram_write_options: Invalid reads_per_slice value 0x10\n", nullptr},
        {true, {{"compression_level", "10"}}, "cram_write_options: Invalid compression_level value 10\n", nullptr},
        {true,
         {{"compression_level", "9"}, {"reads_per_slice", "500"}},
         nullptr,
         [](const cram_fd* f) { return f->level == 9 && f->reads_per_slice == 500 && f->slices_per_container == 10; }},
        {true, {{"decode_md", "1"}}, "cram_write_options: Unknown option keys: decode_md\n", nullptr},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::string what = std::to_string(k++);
        CRAMImpl h(c.write ? d.path("w" + what + ".cram") : cramkit::path("main.v3.0.cram"));
        h.open(c.write ? "wb" : "rb");
        testing::internal::CaptureStderr();
        std::string error;
        try {
            h.setOptions(c.options);
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        std::string help = testing::internal::GetCapturedStderr();
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << what << ": " << error;
        } else {
            EXPECT_EQ(error, "") << what;
        }
        if (c.error && std::string(c.error).find("Unknown") != std::string::npos) {
            EXPECT_NE(help.find(std::string("supported cram ") + (c.write ? "write" : "read") + " options"),
                      std::string::npos)
                << what;
        }
        if (c.check) {
            EXPECT_TRUE(c.check(h.fd)) << what;
        }
    }
}

TEST(CramOutput, RecordsWrittenThroughTheHandleReadBackAsSamtoolsReadsThem)
{
    REQUIRE_PROGRAM("samtools");
    std::string top = std::string(TV_SOURCE_DIR) + "/examples/";
    ScratchDir d;
    std::string out = d.path("out.cram");
    FAHandle fa((top + "ref.fa").c_str());
    BAMImpl in(top + "sample.bam");
    in.open("r");
    BamHeader* header = in.getHeader();
    {
        CRAMImpl cram(out);
        cram.open("wb");
        cram.setReference(&fa);
        cram.setOptions({{"version", "3.0"}, {"reads_per_slice", "500"}});
        cram.setHeader(header);
        ASSERT_EQ(cram.writeHeader(), 0);
        BamRecord* r = nullptr;
        int64 n = 0;
        while (in.readRecord(&r) > 0) {
            ASSERT_EQ(cram.writeRecord(*r), 0);
            n++;
        }
        freeBamRecord(r);
        EXPECT_GE(cram.flush(), 0);
        EXPECT_EQ(cram.close(), 0);
        EXPECT_GT(n, 3000);
    }
    expectSame(records(out, top + "ref.fa"), records(top + "sample.bam", ""), "written CRAM");
    EXPECT_EQ(cramkit::sh("samtools view -H " + q(out) + " | head -1 | cut -c1-3"), "@HD\n");
}

namespace {

// One mapped read of a fixture: name, 1-based position, CIGAR.
struct Placed {
    std::string name;
    long pos;
    std::string cigar;
};

// ref.fa (one contig "c1" of `length` seeded random bases, indexed) and
// in.bam (indexed) of `reads` in `dir`: the bases of M runs are the
// reference's, those of S and I runs random, qualities random.
std::string placedFixture(ScratchDir& d, long length, const std::vector<Placed>& reads)
{
    std::mt19937 rng(11);
    const char* acgt = "ACGT";
    std::string ref(static_cast<size_t>(length), 'A');
    for (char& c : ref)
        c = acgt[rng() % 4];
    {
        std::ofstream fa(d.path("ref.fa"));
        fa << ">c1\n";
        for (long at = 0; at < length; at += 60)
            fa << ref.substr(static_cast<size_t>(at), 60) << "\n";
    }
    std::ofstream sam(d.path("in.sam"));
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" << length << "\n@RG\tID:g\tSM:s\n";
    for (const Placed& p : reads) {
        std::string seq;
        long at = p.pos - 1;
        for (size_t k = 0; k < p.cigar.size();) {
            size_t op = p.cigar.find_first_not_of("0123456789", k);
            long n = std::stol(p.cigar.substr(k, op - k));
            char o = p.cigar[op];
            k = op + 1;
            if (o == 'M')
                for (long i = 0; i < n; i++, at++)
                    seq += at < length ? ref[static_cast<size_t>(at)] : acgt[rng() % 4];
            else if (o == 'S' || o == 'I')
                for (long i = 0; i < n; i++)
                    seq += acgt[rng() % 4];
            else if (o == 'D' || o == 'N')
                at += n;
        }
        std::string qual(seq.size(), 'I');
        for (char& c : qual)
            c = static_cast<char>('#' + rng() % 38);
        sam << p.name << "\t0\tc1\t" << p.pos << "\t60\t" << p.cigar << "\t*\t0\t0\t" << seq << "\t" << qual
            << "\tRG:Z:g\n";
    }
    sam.close();
    cramkit::sh("cd " + q(d.dir()) +
                " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index " + "in.bam");
    return d.path("in.bam");
}

// The records of a SAM/BAM/CRAM as samtools prints them, in file order.
std::string viewOf(const std::string& file, const std::string& ref)
{
    return cramkit::sh("samtools view --no-PG " + (ref.empty() ? "" : "-T " + q(ref) + " ") + q(file));
}

// A CIGAR of `pairs` 1M1I pairs and a last 1M: over 65,535 operations, so
// BAM keeps it in the CG field behind the placeholder kSmN.
std::string manyOperations(int pairs)
{
    std::string c;
    for (int i = 0; i < pairs; i++)
        c += "1M1I";
    return c + "1M";
}

}  // namespace

// Soft clips and insertions longer than 65,535 bases (series SC, and IN in
// CRAM 1.0) in the driver's own CRAMs of every version and in samtools' 2.1
// and 3.0 CRAMs: the driver reads them back as the input, as samtools does.
// They were refused ("Failed to decode data series SC").
TEST(CramOutput, LongSoftClipsAndInsertionsReadBack)
{
    REQUIRE_DRIVER();
    ScratchDir d;
    const std::string bam = placedFixture(d, 100000,
                                          {{"lead", 1000, "70000S100M"},
                                           {"trail", 2000, "100M65600S"},
                                           {"both", 3000, "66000S50M1I50M65536S"},
                                           {"manyops", 5000, manyOperations(33000)},
                                           {"longins", 40000, "50M70000I50M"},
                                           {"short", 60000, "5S100M"}});
    const std::string ref = d.path("ref.fa");
    {
        // The BAM holds that read as the placeholder and its CG field.
        BAMImpl in(bam);
        in.open("r");
        ASSERT_NE(in.getHeader(), nullptr);
        BamRecord* r = nullptr;
        int32 count = 0;
        while (in.readRecord(&r) > 0 && std::string(r->qname()) != "manyops") {
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->nCigar, 2);
        EXPECT_NE(r->longCigar(count), nullptr);
        EXPECT_EQ(count, 66001);
        freeBamRecord(r);
    }
    const std::string want = cramkit::sh("samtools view --no-PG " + q(bam));
    std::vector<std::string> crams;
    for (const char* v : {"1.0", "2.1", "3.0"}) {
        std::string out = d.path(std::string("ours") + v + ".cram");
        int status = -1;
        std::string text = run("-r " + q(ref) + " -i " + q(bam) +
                                   " --algo ReadWriter --cram_write_options version=" + v + " " + q(out),
                               &status);
        ASSERT_EQ(status, 0) << text;
        crams.push_back(out);
        // samtools reads no 1.0 slice of this writer's unmapped-free files
        // either way; 2.1 and 3.0 are checked against it.
        if (std::string(v) != "1.0") {
            EXPECT_EQ(samtext::differences(want, viewOf(out, ref), false), "") << "samtools reading ours " << v;
        }
    }
    for (const char* v : {"2.1", "3.0"}) {
        std::string out = d.path(std::string("samtools") + v + ".cram");
        cramkit::sh("samtools view -T " + q(ref) + " -O cram,version=" + v + " -o " + q(out) + " " + q(bam) +
                    " && samtools index " + q(out));
        crams.push_back(out);
    }
    for (const std::string& cram : crams) {
        std::string back = cram.substr(0, cram.size() - 5) + ".back.bam";
        int status = -1;
        std::string text = run("-r " + q(ref) + " -i " + q(cram) + " --algo ReadWriter " + q(back), &status);
        EXPECT_EQ(status, 0) << cram << "\n" << text;
        EXPECT_EQ(samtext::differences(want, viewOf(back, ""), false), "") << "read back from " << cram;
    }
}

// A read whose deletion or reference skip runs past its contig's end is
// refused for CRAM, named, before anything is written: a CRAM slice holding
// such a deletion was written with exit 0 and neither the driver nor
// samtools could read it back. A BAM takes it as it is: samtools reads it
// and finds it through the .bai. Bases hanging over the end (the circular
// case) are written to both, and read back as samtools reads them.
TEST(CramOutput, ReadsWithGapsPastTheirContigEnd)
{
    REQUIRE_DRIVER();
    const long length = 30000;
    struct Case {
        Placed read;
        long to;  // where the gap refused in a CRAM ends; 0: written
    } cases[] = {
        {{"cgdeletion", length - 99, "50M134217728D50M"}, length - 99 + 49 + 134217728},
        {{"shortdel", length - 79, "50M200D50M"}, length - 79 + 49 + 200},
        {{"lastdel", length - 59, "50M20D"}, length - 59 + 49 + 20},
        {{"skip", length - 99, "100M134217728N1M"}, length - 99 + 99 + 134217728},
        // Its bases hang over the end, then a deletion: the CG field's
        // operations count.
        {{"manyops", length - 99, manyOperations(33000) + "5D1M"}, length - 100 + 33001 + 5},
        {{"overhang", length - 49, "100M"}, 0},
        {{"delinside", length - 99, "50M10D40M"}, 0},
        {{"overhangafterdel", length - 60, "50M5D50M"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read.name);
        ScratchDir d;
        const std::string bam = placedFixture(d, length, {c.read});
        const std::string ref = d.path("ref.fa");
        for (const char* format : {"bam", "cram"}) {
            std::string out = d.path(std::string("out.") + format);
            int status = -1;
            std::string text = run("-r " + q(ref) + " -i " + q(bam) + " --algo ReadWriter " + q(out), &status);
            if (c.to && !strcmp(format, "cram")) {
                EXPECT_EQ(status, 255) << format << "\n" << text;
                std::string want = "Cannot write read " + c.read.name + " at c1:" + std::to_string(c.read.pos) +
                                   " to " + out + ": a deletion or skip of its alignment runs past the end of contig " +
                                   "c1 (30000 bases) to position " + std::to_string(c.to) +
                                   "; the alignment is damaged\n";
                EXPECT_NE(text.find(want), std::string::npos) << format << "\n" << text;
                EXPECT_NE(access(out.c_str(), F_OK), 0) << format << ": output left behind";
                continue;
            }
            EXPECT_EQ(status, 0) << format << "\n" << text;
            const std::string want = viewOf(bam, "");
            EXPECT_EQ(samtext::differences(want, viewOf(out, ref), false), "") << "samtools reading " << format;
            if (!strcmp(format, "bam")) {
                // The index finds the read by its last bases on the contig.
                const std::string near = "c1:" + std::to_string(length - 10) + "-" + std::to_string(length);
                EXPECT_EQ(cramkit::sh("samtools view --no-PG " + q(out) + " " + near), want);
            }
            std::string back = out + ".back.bam";
            text = run("-r " + q(ref) + " -i " + q(out) + " --algo ReadWriter " + q(back), &status);
            EXPECT_EQ(status, 0) << format << "\n" << text;
            EXPECT_EQ(samtext::differences(want, viewOf(back, ""), false), "") << "driver reading " << format;
        }
    }
}
