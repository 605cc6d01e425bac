// Reading CRAM records: whole files and ranges against samtools, generated
// MD/NM against samtools calmd, read names, the reference checks and the
// messages of damaged input, positioning on a slice.

#include "readdata/cram/cram_decode.h"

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
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramkit.h"
#include "readdata/cram/cramref.h"
#include "readdata/cram/samcompare.h"
#include "readdata/reference/fahandle.h"

namespace {

using Setup = std::function<void(cram_fd*)>;

// An open CRAM file with its own reference cache.
struct Reader {
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<CramRef> ref;
    cram_fd* fd = nullptr;

    Reader(const std::string& cram, const std::string& fasta)
    {
        fa = std::make_unique<FAHandle>(fasta.c_str());
        ref = std::make_unique<CramRef>(fa.get(), false);
        fd = cram_open(cram.c_str(), "rb");
        if (fd)
            cram_set_ref_provider(fd, ref.get());
    }
    ~Reader()
    {
        if (fd)
            cram_close(fd);
    }
};

struct Decoded {
    std::string sam;  // records of `samtools view --no-PG` of what we wrote
    int ret = 0;      // the last cram_next_bam_record result
    int err = 0;
    std::string message;
    int64 records = 0;
    int eof = 0;
    cram_read_stats stats;
};

BamHeader* headerOf(cram_fd* fd)
{
    BamHeader* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
    int n = static_cast<int>(fd->refs->ref_id().size());
    h->nTargets = n;
    h->targetName = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    h->targetLen = static_cast<uint32*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(uint32)));
    for (int i = 0; i < n; i++) {
        h->targetName[i] = strdup(fd->refs->ref_id()[static_cast<size_t>(i)].name.c_str());
        h->targetLen[i] = static_cast<uint32>(fd->refs->ref_id()[static_cast<size_t>(i)].length);
    }
    std::string text(cram_sam_header_text(fd->header), cram_sam_header_length(fd->header));
    h->text = strdup(text.c_str());
    h->textLen = static_cast<uint32>(text.size());
    return h;
}

// The test-only reader: every record of the file (or of the range the
// setup sets) through cram_next_bam_record into a BAM, printed as SAM by
// samtools.
Decoded decode(const std::string& cram, const std::string& fasta, const std::string& bam, const Setup& setup = {})
{
    Decoded out;
    Reader r(cram, fasta);
    EXPECT_NE(r.fd, nullptr) << cram;
    if (!r.fd)
        return out;
    if (setup)
        setup(r.fd);
    BamHeader* h = headerOf(r.fd);
    {
        std::map<std::string, std::string> options;
        BamWriter w(bam, options, 1);
        w.open(nullptr, h, 1, 0);
        BamRecord* b = nullptr;
        while ((out.ret = cram_next_bam_record(r.fd, &b)) >= 0) {
            w.write(*b);
            out.records++;
        }
        if (b)
            freeBamRecord(b);
        w.close();
    }
    destroyBamHeader(h);
    std::free(h);
    out.err = r.fd->err;
    out.message = r.fd->message;
    out.stats = r.fd->stats;
    out.eof = r.fd->eof;
    out.sam = cramkit::sh("samtools view --no-PG '" + bam + "'");
    return out;
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    return out;
}

// Differences between two SAM texts, record by record: the 11 columns and
// the tag multiset. A quality "*" of the peer against ours all 30 ("?") is
// the one known difference and not listed. Lines and fields are views into
// the texts (samcompare.h): a whole sample is some 200,000 records.
std::vector<std::string> samDifferences(const std::string& ours, const std::string& peer)
{
    std::vector<std::string_view> a = samtext::lines(ours), b = samtext::lines(peer);
    std::vector<std::string> diffs;
    if (a.size() != b.size())
        diffs.push_back("record counts " + std::to_string(a.size()) + " vs " + std::to_string(b.size()));
    std::vector<std::string_view> x, y;
    for (size_t i = 0; i < std::min(a.size(), b.size()) && diffs.size() < 10; i++) {
        if (a[i] == b[i])
            continue;
        samtext::fields(a[i], x);
        samtext::fields(b[i], y);
        bool same = x.size() >= 11 && y.size() >= 11;
        for (size_t k = 0; same && k < 11; k++) {
            if (k == 10 && y[k] == "*" && x[k] == std::string(x[9] == "*" ? 1 : x[9].size(), '?'))
                continue;
            same = x[k] == y[k];
        }
        std::vector<std::string_view> tx(x.begin() + std::min<size_t>(11, x.size()), x.end());
        std::vector<std::string_view> ty(y.begin() + std::min<size_t>(11, y.size()), y.end());
        std::sort(tx.begin(), tx.end());
        std::sort(ty.begin(), ty.end());
        if (!same || tx != ty)
            diffs.push_back("ours: " + std::string(a[i]) + "\npeer: " + std::string(b[i]));
    }
    return diffs;
}

std::string tagOf(const std::string& line, const std::string& tag)
{
    for (const std::string& f : split(line, '\t'))
        if (f.compare(0, 3, tag + ":") == 0)
            return f;
    return "";
}

std::string viewPeer(const std::string& cram, const std::string& fasta, const std::string& extra = "")
{
    return cramkit::sh("samtools view --no-PG " + extra + " -T '" + fasta + "' '" + cram + "'");
}

// A copy of the FASTA with `edit` applied to its sequence text, indexed.
std::string editedReference(const std::string& fasta, const std::string& out, const std::string& pythonEdit)
{
    cramkit::sh(std::string(cramkit::python()) + " - '" + fasta + "' '" + out +
                "' <<'EOF'\n"
                "import sys\n"
                "names=[]; seqs={}\n"
                "for line in open(sys.argv[1]):\n"
                "    line=line.rstrip('\\n')\n"
                "    if line.startswith('>'): names.append(line[1:].split()[0]); seqs[names[-1]]=[]\n"
                "    else: seqs[names[-1]].append(line)\n"
                "seqs={k:''.join(v) for k,v in seqs.items()}\n" +
                pythonEdit +
                "\nwith open(sys.argv[2],'w') as f:\n"
                "    for n in names:\n"
                "        if n not in seqs: continue\n"
                "        f.write('>'+n+'\\n')\n"
                "        s=seqs[n]\n"
                "        for i in range(0,len(s),60): f.write(s[i:i+60]+'\\n')\n"
                "EOF\n"
                "samtools faidx '" +
                out + "'");
    return out;
}

TEST(CramDecode, PeerFilesReadAsSamtoolsReadsThem)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    int n = 0;
    for (const auto& [cram, fasta] : cramkit::peerFiles()) {
        std::string bam = d.path("out" + std::to_string(n++) + ".bam");
        Decoded got = decode(cram, fasta, bam);
        EXPECT_EQ(got.err, 0) << cram << ": " << got.message;
        std::vector<std::string> diffs = samDifferences(got.sam, viewPeer(cram, fasta));
        EXPECT_TRUE(diffs.empty()) << cram << "\n" << diffs.front();
        EXPECT_EQ(got.stats.reads, got.records) << cram;
        if (cram.find("sample.cram") != std::string::npos) {
            EXPECT_EQ(got.records, 196468);
        }

        // Without generated tags, as samtools without them.
        Decoded plain = decode(cram, fasta, bam, [](cram_fd* fd) { cram_set_option(fd, CRAM_OPT_DECODE_MD, 0); });
        diffs = samDifferences(plain.sam, viewPeer(cram, fasta, "--input-fmt-option decode_md=0"));
        EXPECT_TRUE(diffs.empty()) << cram << " decode_md=0\n" << diffs.front();
    }
}

// Records that stored no MD/NM get those samtools calmd computes.
TEST(CramDecode, GeneratedTagsEqualCalmd)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    for (const cramkit::KitFile& k : cramkit::files()) {
        if (k.sam != "main.sam" && k.sam != "multiref.sam")
            continue;
        std::string cram = cramkit::path(k.name), fasta = cramkit::path("ref.fa");
        Decoded plain =
            decode(cram, fasta, d.path("plain.bam"), [](cram_fd* fd) { cram_set_option(fd, CRAM_OPT_DECODE_MD, 0); });
        Decoded full = decode(cram, fasta, d.path("full.bam"));
        std::string calmd =
            cramkit::sh("samtools calmd '" + d.path("plain.bam") + "' '" + fasta + "' 2>/dev/null | grep -v '^@'");
        std::vector<std::string> p = split(plain.sam, '\n'), f = split(full.sam, '\n'), c = split(calmd, '\n');
        ASSERT_EQ(p.size(), f.size());
        ASSERT_EQ(p.size(), c.size());
        int checked = 0;
        for (size_t i = 0; i < p.size(); i++) {
            std::vector<std::string> cols = split(f[i], '\t');
            if (cols[5] == "*" || cols[2] == "*" || (std::stoi(cols[1]) & 4))
                continue;
            for (const char* tag : {"MD", "NM"}) {
                if (!tagOf(p[i], tag).empty())
                    continue;  // stored: kept as it was
                EXPECT_EQ(tagOf(f[i], tag), tagOf(c[i], tag)) << k.name << "\n" << f[i];
                checked++;
            }
        }
        EXPECT_GT(checked, 0) << k.name;
    }
}

// Ranges give exactly samtools' records for the same region.
TEST(CramDecode, RangesGiveSamtoolsRecords)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    std::mt19937 rng(79);
    std::string fasta = cramkit::path("ref.fa");
    FAHandle fa(fasta.c_str());
    std::vector<std::pair<std::string, int>> contigs;
    for (const std::string& name : fa.table()->names)
        contigs.emplace_back(name, static_cast<int>(fa.entry(name.c_str())->length));
    for (const char* name : {"main.v3.0.cram", "main.v2.1.cram", "multiref.v3.0.cram", "multiref.v2.0.cram"}) {
        std::string cram = d.path(name);
        cramkit::sh("cp '" + cramkit::path(name) + "' '" + cram + "' && samtools index '" + cram + "'");
        std::vector<std::string> regions;
        std::string listed;
        for (int i = 0; i < 250; i++) {
            const auto& [contig, len] = contigs[rng() % (name[0] == 'm' && name[1] == 'u' ? contigs.size() : 3)];
            int s = 1 + static_cast<int>(rng() % static_cast<unsigned>(len));
            int e = std::min(len, s + static_cast<int>(rng() % 3000));
            regions.push_back(contig + ":" + std::to_string(s) + "-" + std::to_string(e));
            listed += regions.back() + "\n";
        }
        // htslib's records of every region from one process (samtools
        // view's, without a process and a reference load per region): one
        // text per region, the lines after each "==" line.
        const std::string listFile = d.path(std::string(name) + ".regions");
        std::ofstream(listFile) << listed;
        std::vector<std::string> peer;
        const std::string text =
            cramkit::sh(std::string(cramkit::python()) + " '" + cramkit::script("region_records.py") + "' '" + cram +
                        "' '" + fasta + "' '" + listFile + "'");
        for (const std::string& line : split(text, '\n')) {
            if (line == "==")
                peer.emplace_back();
            else if (!peer.empty())
                peer.back() += line + "\n";
        }
        ASSERT_EQ(peer.size(), regions.size());
        for (size_t i = 0; i < regions.size(); i++) {
            std::string contig = regions[i].substr(0, regions[i].find(':'));
            int s = std::stoi(regions[i].substr(regions[i].find(':') + 1));
            int e = std::stoi(regions[i].substr(regions[i].find('-') + 1));
            int id = static_cast<int>(
                std::find_if(contigs.begin(), contigs.end(), [&](const auto& c) { return c.first == contig; }) -
                contigs.begin());
            // Records are named by name, flag and position: the columns the
            // range decides on (the whole records are compared above).
            Reader r(cram, fasta);
            ASSERT_NE(r.fd, nullptr);
            cram_set_option(r.fd, CRAM_OPT_RANGE, id, s, e);
            std::string got;
            BamRecord* b = nullptr;
            while (cram_next_bam_record(r.fd, &b) >= 0)
                got +=
                    std::string(b->qname()) + "\t" + std::to_string(b->flag) + "\t" + std::to_string(b->pos + 1) + "\n";
            freeBamRecord(b);
            ASSERT_EQ(r.fd->err, 0) << r.fd->message;
            ASSERT_EQ(got, peer[i]) << name << " " << regions[i];
        }
    }
}

// Skipped counts records passed one by one inside a decoded slice; dropped
// those left unread when the range ends inside a slice.
TEST(CramDecode, RangeCountersAndMultiReferenceSlices)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    std::string fasta = cramkit::path("ref.fa");
    // multiref: 20 small contigs of 3 reads each in one multi-reference
    // slice; a range on m05 filters it record by record.
    std::string cram = cramkit::path("multiref.v3.0.cram");
    Reader r(cram, fasta);
    int m05 = 0;
    while (r.fd->refs->ref_id()[static_cast<size_t>(m05)].name != "m05")
        m05++;
    cram_set_option(r.fd, CRAM_OPT_RANGE, m05, 1, 1000);
    std::vector<std::string> names;
    BamRecord* b = nullptr;
    while (cram_next_bam_record(r.fd, &b) >= 0) {
        EXPECT_EQ(b->tid, m05);
        names.push_back(b->qname());
    }
    freeBamRecord(b);
    EXPECT_EQ(r.fd->err, 0);
    std::string peer = cramkit::sh("samtools view -T '" + fasta + "' '" + cram + "' | awk '$3==\"m05\"' | cut -f1");
    EXPECT_EQ(names, split(peer, '\n'));
    // Records before m05 in its slice were passed one by one, the rest of
    // that slice after the range was dropped; nothing is counted twice.
    int total = std::stoi(cramkit::sh("samtools view -c -T '" + fasta + "' '" + cram + "'"));
    EXPECT_GT(r.fd->stats.skipped, 0);
    EXPECT_GT(r.fd->stats.dropped, 0);
    EXPECT_LE(r.fd->stats.skipped + r.fd->stats.dropped + static_cast<int64>(names.size()), total);
}

// Reads written by samtools for exact MD/NM, names and read groups.
struct Fixture {
    ScratchDir d;
    std::string fasta = cramkit::path("ref.fa");
    std::string chr1;

    Fixture()
    {
        FAHandle fa(fasta.c_str());
        chr1.resize(20000);
        chr1.resize(static_cast<size_t>(fa.fetch("chr1", 0, 20000, &chr1[0])));
    }
    // Writes the SAM lines (after a header naming the kit's contigs and the
    // read groups) as CRAM 3.0 with the given samtools options.
    std::string cram(const std::string& name, const std::string& records, const std::string& rgs = "",
                     const std::string& options = "")
    {
        std::string sam = d.path(name + ".sam");
        std::ofstream(sam) << rgs << records;
        std::string out = d.path(name);
        cramkit::sh("samtools view --no-PG -C -T '" + fasta + "' " + options + " -t '" + fasta + ".fai' -o '" + out +
                    "' '" + sam + "'");
        return out;
    }
    std::string read(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
                     const std::string& tags = "")
    {
        return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + tags + "\n";
    }
};

TEST(CramDecode, GeneratedMdAndNm)
{
    REQUIRE_PROGRAM("samtools");
    Fixture fx;
    const std::string& ref = fx.chr1;
    auto at = [&](int pos, int n) { return ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(n)); };
    std::string sub = at(2001, 100);
    sub[0] = sub[0] == 'A' ? 'C' : 'A';
    struct Case {
        std::string cigar;
        int pos;
        std::string seq;
        std::string md;
        std::string nm;
    } cases[] = {
        {"100M", 1001, at(1001, 100), "MD:Z:100", "NM:i:0"},
        {"100M", 2001, sub, "MD:Z:0" + at(2001, 1) + "99", "NM:i:1"},
        {"10M3D90M", 3001, at(3001, 10) + at(3014, 90), "MD:Z:10^" + at(3011, 3) + "90", "NM:i:3"},
        {"50M1000N50M", 4001, at(4001, 50) + at(5051, 50), "MD:Z:100", "NM:i:0"},
        {"5S90M2I3M", 7001, "GGGGG" + at(7001, 90) + "TT" + at(7091, 3), "MD:Z:93", "NM:i:2"},
    };
    std::string records;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        records += fx.read("c" + std::to_string(i), 0, cases[i].pos, cases[i].cigar, cases[i].seq);
    std::string cram = fx.cram("md.cram", records);
    Decoded got = decode(cram, fx.fasta, fx.d.path("md.bam"));
    std::vector<std::string> lines = split(got.sam, '\n');
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(tagOf(lines[i], "MD"), cases[i].md) << lines[i];
        EXPECT_EQ(tagOf(lines[i], "NM"), cases[i].nm) << lines[i];
        EXPECT_EQ(split(lines[i], '\t')[9], cases[i].seq);
    }
}

// Names that were not stored: the prefix and the record's 1-based number in
// the file, shared by a pair inside the slice; the last read group named
// "UNKNOWN" stands for none.
TEST(CramDecode, GeneratedNamesAndUnknownReadGroup)
{
    REQUIRE_PROGRAM("samtools");
    Fixture fx;
    std::string records;
    std::string seq = fx.chr1.substr(100, 50);
    for (int i = 0; i < 1010; i++) {
        if (i == 1005 || i == 1006) {
            // A pair inside the second slice.
            int flag = i == 1005 ? 99 : 147;
            records += "pair\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(101 + i) + "\t60\t50M\t=\t" +
                       std::to_string(i == 1005 ? 1107 : 1106) + "\t" + (i == 1005 ? "51" : "-51") + "\t" + seq + "\t" +
                       std::string(50, 'I') + "\tRG:Z:UNKNOWN\n";
            continue;
        }
        records += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(101 + i) + "\t60\t50M\t*\t0\t0\t" + seq +
                   "\t" + std::string(50, 'I') + "\tRG:Z:" + (i % 2 ? "grpA" : "UNKNOWN") + "\n";
    }
    std::string cram = fx.cram("sample.cram", records, "@RG\tID:grpA\n@RG\tID:UNKNOWN\n",
                               "--output-fmt-option lossy_names=1 --output-fmt-option seqs_per_slice=1000");
    Decoded got = decode(cram, fx.fasta, fx.d.path("names.bam"));
    std::vector<std::string> lines = split(got.sam, '\n');
    ASSERT_EQ(lines.size(), 1010u);
    EXPECT_EQ(split(lines[1005], '\t')[0], "sample.cram:1006");
    EXPECT_EQ(split(lines[1006], '\t')[0], "sample.cram:1006");
    EXPECT_EQ(tagOf(lines[3], "RG"), "RG:Z:grpA");
    EXPECT_EQ(tagOf(lines[4], "RG"), "");
    EXPECT_EQ(tagOf(lines[1005], "RG"), "");

    // A read-group index equal to the count fails the conversion.
    Reader r(cram, fx.fasta);
    cram_record* rec = cram_next_record(r.fd);
    ASSERT_NE(rec, nullptr);
    rec->rg = static_cast<int32>(r.fd->header->rg.size());
    BamRecord* b = nullptr;
    EXPECT_EQ(cram_record_to_bam(r.fd, r.fd->ctr->slice, 0, &b), -1);
    EXPECT_NE(r.fd->err & CRAM_ERR_IO, 0);
    freeBamRecord(b);
}

// A reference that does not match the file, in each way it can.
TEST(CramDecode, ReferenceChecks)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    std::string cram = cramkit::path("main.v3.0.cram");
    std::string fasta = cramkit::path("ref.fa");
    // The first slice on chr1 covers position 5000.
    std::string mutated = editedReference(
        fasta, d.path("mut.fa"), "s=list(seqs['chr1']); s[4999]='T' if s[4999]!='T' else 'G'; seqs['chr1']=''.join(s)");
    std::string shortChr1 = editedReference(fasta, d.path("short.fa"), "seqs['chr1']=seqs['chr1'][:5000]");
    std::string noChr1 = editedReference(fasta, d.path("none.fa"), "del seqs['chr1']");
    struct Case {
        std::string fasta;
        bool ignoreMd5;
        bool decodeMd;
        std::string message;  // kept in the file object
        std::string printed;  // on standard error
    } cases[] = {
        {mutated, false, true, "md5sum reference mismatch for chr1:", "ERROR: md5sum reference mismatch for ref 0 pos"},
        {shortChr1, false, true, "md5sum reference mismatch", "Slice ends beyond reference end.\n"},
        {noChr1, false, true, "Unable to fetch reference #0 ", "Failure to decode slice\n"},
        {mutated, true, true, "", ""},
        // Bases past the reference's end: N, after one message; a deletion
        // there cannot give its MD bases, so the slice fails.
        {shortChr1, true, false, "", "Ref pos outside of ref sequence boundary\n"},
        {shortChr1, true, true, "out of reach", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Decoded got = decode(cram, c.fasta, d.path("ref.bam"), [&](cram_fd* fd) {
            cram_set_option(fd, CRAM_OPT_IGNORE_MD5, c.ignoreMd5 ? 1 : 0);
            cram_set_option(fd, CRAM_OPT_DECODE_MD, c.decodeMd ? 1 : 0);
        });
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message.empty()) {
            EXPECT_EQ(got.err, 0) << c.fasta << ": " << got.message;
            EXPECT_GT(got.records, 1000);
        } else {
            // A failed digest is the reference's fault, told apart from
            // damaged data.
            EXPECT_NE(got.err & CRAM_ERR_IO, 0) << c.fasta;
            EXPECT_EQ((got.err & CRAM_ERR_REFERENCE) != 0, c.message.rfind("md5sum", 0) == 0) << c.fasta;
            EXPECT_NE(got.message.find(c.message), std::string::npos) << got.message;
        }
        if (!c.printed.empty()) {
            EXPECT_NE(err.find(c.printed), std::string::npos) << err;
        }
        if (c.message.rfind("md5sum", 0) == 0 && c.printed.rfind("ERROR", 0) == 0) {
            // The two digests, 32 lower-case hex digits each.
            EXPECT_NE(err.find("\nCRAM: "), std::string::npos) << err;
            EXPECT_NE(err.find("\nRef : "), std::string::npos) << err;
            size_t at = err.find("Ref : ") + 6;
            EXPECT_EQ(err.substr(at, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << err;
        }
    }
}

// A file whose data bytes were damaged ends with the error flag, never with
// a clean end of data.
TEST(CramDecode, DamagedSliceDataIsAnError)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    std::string fasta = cramkit::path("ref.fa");
    std::string cram = d.path("raw.cram");
    // 2.1 without compression: no CRC, bytes of the core block as stored.
    cramkit::sh("samtools view --no-PG -C -T '" + fasta +
                "' --output-fmt-option version=2.1 --output-fmt-option level=0 "
                "-o '" +
                cram + "' '" + cramkit::path("main.sam") + "'");
    int64 total = std::stoll(cramkit::sh("samtools view -c -T '" + fasta + "' '" + cram + "'"));
    std::string bytes = readWhole(cram);
    std::vector<cramkit::WalkedBlock> blocks = cramkit::walkBlocks(cram, d.path("walk"));
    int damaged = 0;
    for (const cramkit::WalkedBlock& b : blocks) {
        if (b.contentType != CORE || b.rawSize < 64)
            continue;
        for (int k = 0; k < 4; k++) {
            std::string copy = bytes;
            long at = b.dataOffset + b.rawSize / 5 * (k + 1) - 1;
            copy[static_cast<size_t>(at)] = static_cast<char>(~copy[static_cast<size_t>(at)]);
            writeWhole(d.path("bad.cram"), copy);
            testing::internal::CaptureStderr();
            Decoded got = decode(d.path("bad.cram"), fasta, d.path("bad.bam"));
            testing::internal::GetCapturedStderr();
            // Either every record still decodes, or the file ends with the
            // error flag, or (a damaged block size) it seems to end without
            // its end-of-file container, which readers warn about.
            if (got.err == 0 && got.eof != 2) {
                EXPECT_EQ(got.records, total) << at;
            } else {
                damaged++;
            }
        }
    }
    EXPECT_GT(damaged, 0);
}

// Positioning on a slice by number or by landmark, and restarting it.
TEST(CramDecode, SeekToSliceAndRestart)
{
    REQUIRE_PROGRAM("samtools");
    ScratchDir d;
    std::string fasta = cramkit::path("ref.fa");
    std::string cram = d.path("slices.cram");
    cramkit::sh("samtools view --no-PG -C -T '" + fasta +
                "' --output-fmt-option seqs_per_slice=200 "
                "--output-fmt-option slices_per_container=3 -o '" +
                cram + "' '" + cramkit::path("qual_walk.sam") + "'");
    std::vector<std::string> all = split(viewPeer(cram, fasta), '\n');

    Reader r(cram, fasta);
    // The first container and its landmarks, by reading one record.
    ASSERT_NE(cram_next_record(r.fd), nullptr);
    cram_container* c = r.fd->ctr;
    int64 offset = c->file_pos;
    ASSERT_EQ(c->num_landmarks, 3);
    std::vector<int32> landmarks(c->landmark, c->landmark + 3);

    // Slice 1 by number: its first record is record 200 of the file.
    ASSERT_EQ(cram_seek_to_slice(r.fd, offset, 1, 0), 0);
    BamRecord* b = nullptr;
    ASSERT_GE(cram_next_bam_record(r.fd, &b), 0);
    EXPECT_EQ(std::string(b->qname()), split(all[200], '\t')[0]);

    // The loaded slice again: a rewind, no bytes read.
    long at = std::ftell(r.fd->fp);
    int64 rewinds = r.fd->stats.rewind_slices;
    ASSERT_EQ(cram_seek_to_slice(r.fd, offset, landmarks[1], 1), 0);
    EXPECT_EQ(r.fd->stats.rewind_slices, rewinds + 1);
    EXPECT_EQ(std::ftell(r.fd->fp), at);
    ASSERT_GE(cram_next_bam_record(r.fd, &b), 0);
    EXPECT_EQ(std::string(b->qname()), split(all[200], '\t')[0]);

    // A restart for a range inside the loaded slice.
    cram_slice_header* h = r.fd->ctr->slice->hdr;
    EXPECT_EQ(cram_set_range_in_slice(r.fd, h->ref_seq_id, h->ref_seq_start + 1), 1);
    EXPECT_EQ(cram_set_range_in_slice(r.fd, h->ref_seq_id + 1, h->ref_seq_start), 0);

    // Offsets that match no landmark, and a slice number past the last.
    EXPECT_EQ(cram_seek_to_slice(r.fd, offset, landmarks[1] + 1, 1), -1);
    EXPECT_EQ(r.fd->message, "slice offset within container does not match to numbers in landmarks: container offset " +
                                 std::to_string(offset) + ", slice offset " + std::to_string(landmarks[1] + 1) + "\n");
    EXPECT_EQ(cram_seek_to_slice(r.fd, offset, 3, 0), -1);

    // From another container back to this one: slice 2 by landmark.
    r.fd->range_refid = -2;
    ASSERT_EQ(cram_seek_to_slice(r.fd, offset, landmarks[2], 1), 0);
    int n = 0;
    while (cram_next_bam_record(r.fd, &b) >= 0)
        EXPECT_EQ(std::string(b->qname()), split(all[static_cast<size_t>(400 + n++)], '\t')[0]);
    EXPECT_EQ(n, static_cast<int>(all.size()) - 400);
    EXPECT_EQ(r.fd->err, 0);
    freeBamRecord(b);
}

}  // namespace
