// The CRAM file object: modes and options, statistics at close, BAM records
// built from decoded fields (checked by samtools through a BAM written from
// them), and the reference digests of @SQ lines against samtools dict.

#include "readdata/cram/cram_file.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/bamwriter.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_refdigest.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramkit.h"
#include "readdata/cram/cramref.h"
#include "readdata/reference/fahandle.h"

namespace {

// The trailing container depends on the CRAM version, so its length comes back through n. Building
// the string from pointer and length keeps any zero bytes inside it, which a C string conversion
// would cut off.
std::string eofBytes(int version)
{
    size_t n;
    const unsigned char* b = cram_eof_container(version, &n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

TEST(CramFile, ModesAndOptions)
{
    ScratchDir d;
    std::string out = d.path("o.cram");
    // The digit in the mode sets the compression level. With no version option the writer starts
    // at 2.1 with rANS off, and the loop over the cases later moves it to 3.0.
    cram_fd* fd = cram_open(out.c_str(), "w9");
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->level, 9);
    EXPECT_EQ(fd->version, 0x201);
    EXPECT_EQ(fd->use_rans, 0);
    EXPECT_EQ(fd->prefix, "o.cram");
    // The file definition holds four magic bytes, two version bytes and then a 20-byte file id,
    // hence the offset 6. The id takes the front of the whole path while prefix takes only the
    // base name. The comparison needs a path of at least 20 characters, since the left side is 20
    // bytes long whatever they are.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fd->file_def) + 6, 20), out.substr(0, 20));

    // The rejected settings come first and the accepted "3.0" last. That order matters: the checks
    // after the loop, and the trailer written at close, rely on the version the last row leaves
    // behind.
    const struct Case {
        int code;
        const char* value;
        int result;
        const char* report;
    } cases[] = {
        {CRAM_OPT_VERSION, "2.2", -1, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {CRAM_OPT_VERSION, "three", -1, "Malformed version string three\n"},
        {9, nullptr, -1, "Unknown CRAM option code 9\n"},
        {CRAM_OPT_VERSION, "3.0", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        // Without clearing, the empty report expected of the accepted option would be compared
        // with the message left by the row before it.
        cram_clear_report();
        EXPECT_EQ(cram_set_option(fd, c.code, c.value), c.result);
        EXPECT_STREQ(cram_last_report(), c.report);
    }
    EXPECT_EQ(fd->version, 0x300);
    EXPECT_EQ(fd->use_rans, 1);
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_IGNORE_MD5, 1), 0);
    EXPECT_EQ(fd->ignore_md5, 1);
    // The option arguments are variadic, so their number and types depend on the code: one string
    // for a version, one int for the MD5 switch, three ints (reference, start, end) for a range.
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_RANGE, 2, 100, 200), 0);
    EXPECT_EQ(fd->range_refid, 2);
    EXPECT_EQ(fd->range_end, 200);
    ASSERT_EQ(cram_close(fd), 0);
    // Nothing was written before the close, so the whole file is the end-of-file container and has
    // no file definition in front. It is the 3.0 form because the version in force at close
    // counts, not the 2.1 the writer opened with.
    EXPECT_EQ(readWhole(out), eofBytes(0x300));

    // A reader takes the file's version and header, and level 5.
    std::string kit = cramkit::path("multiref.v3.0.cram");
    fd = cram_open(kit.c_str(), "r");
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->level, 5);
    EXPECT_EQ(fd->version, 0x300);
    EXPECT_EQ(fd->use_rans, 1);
    ASSERT_TRUE(fd->header && fd->refs);
    std::string sq = cramkit::sh("samtools view -H " + kit + " | grep -c \"^@SQ\"");
    // The shell output ends in the newline that grep prints after its count, so the number of
    // references gets one too before the strings are compared.
    EXPECT_EQ(std::to_string(fd->refs->ref_id().size()) + "\n", sq);
    EXPECT_EQ(fd->bam_flag_swap[0x801], 0x801);
    // Both lookup tables accept lower case. L2 also tells N, 4, from a letter that is no base, 5.
    EXPECT_EQ(fd->L1['g'], 2);
    EXPECT_EQ(fd->L2['n'], 4);
    EXPECT_EQ(fd->L2['x'], 5);
    EXPECT_EQ(cram_close(fd), 0);

    // "-" for writing is standard output.
    testing::internal::CaptureStdout();
    // The capture starts before the open, so bytes sent at open or at close are both caught. No
    // version option is given here, so the expected trailer is the one for 2.1.
    fd = cram_open("-", "wb");
    ASSERT_TRUE(fd);
    EXPECT_EQ(cram_close(fd), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), eofBytes(0x201));

    EXPECT_EQ(cram_open(d.path("missing.cram").c_str(), "r"), nullptr);
}

TEST(CramFile, FlagAndSubstitutionTables)
{
    ScratchDir d;
    cram_fd* fd = cram_open(d.path("o.cram").c_str(), "w");
    ASSERT_TRUE(fd);
    // A writer opens as 2.1, so the version has to be set before the lookups below: setting it is
    // what puts the CRAM 1 numbering into the flag tables.
    ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, "1.0"), 0);
    // CRAM 1 numbers the flag bits the other way round.
    EXPECT_EQ(fd->bam_flag_swap[0x100], 0x1);
    EXPECT_EQ(fd->bam_flag_swap[0x1], 0x400);
    // 0x600 is 0x200 and 0x400 together, and the result 0 shows that such bits are dropped, not
    // passed through unchanged. The CRAM side is checked the same way below with 0x8, 0x20 and
    // 0x800.
    EXPECT_EQ(fd->bam_flag_swap[0x600], 0);
    EXPECT_EQ(fd->cram_flag_swap[0x10], 0x20);
    EXPECT_EQ(fd->cram_flag_swap[0x8 | 0x20 | 0x800], 0);
    // Row A: C G T N get codes 0..3; the base itself 3 like every unknown.
    const char* m = fd->cram_sub_matrix['A' & 31];
    // Rows and columns are indexed by the low five bits of the letter, so 'A' is 1 and 'a' would
    // be 1 too. The small codes are turned into digits so that one string comparison shows the
    // whole row.
    EXPECT_EQ(std::string(
                  {char('0' + m['C' & 31]), char('0' + m['G' & 31]), char('0' + m['T' & 31]), char('0' + m['N' & 31])}),
              "0123");
    // In the row for N the four bases A, C, G, T take 0 to 3, so T is 3 here although it is 2 in
    // row A. Z is no base, yet its row is filled as well and gives G the code 2.
    EXPECT_EQ(fd->cram_sub_matrix['N' & 31]['T' & 31], 3);
    EXPECT_EQ(fd->cram_sub_matrix['Z' & 31]['G' & 31], 2);
    EXPECT_EQ(cram_close(fd), 0);
}

TEST(CramFile, StatisticsAtCloseAndLinkedClones)
{
    std::string kit = cramkit::path("main.v3.0.cram");
    // The variable turns the statistics line on. It is removed only after both closes, so it is
    // set through the whole life of both files and does not reach later tests in the same process.
    setenv("cram_dumpstat", "1", 1);
    cram_fd* parent = cram_open(kit.c_str(), "r");
    cram_fd* clone = cram_open(kit.c_str(), "r");
    ASSERT_TRUE(parent && clone);
    // From here the clone's counts go into the parent's statistics. The sink points into the
    // parent's own struct, so the clone must be closed first; the parent has to outlive every
    // clone linked to it.
    clone->stats_sink = &parent->stats;
    cram_stat_add(clone, CRAM_STAT_READS, 7);
    cram_stat_add(clone, CRAM_STAT_DROPPED, 2);
    cram_stat_add(parent, CRAM_STAT_REWIND_SLICES, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_close(clone), 0);
    std::string cloneOut = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_close(parent), 0);
    std::string parentOut = testing::internal::GetCapturedStderr();
    unsetenv("cram_dumpstat");
    // A linked file prints nothing of its own at close. Its 7 reads and 2 dropped reads show up in
    // the parent's line instead, next to the rewound slice counted on the parent itself.
    EXPECT_EQ(cloneOut, "");
    // Each open read the header container.
    EXPECT_EQ(parentOut,
              "cram stat: total 2/0/1 containers/slices/rewind_slices 7/0/2 reads/skipped/dropped " + kit + "\n");
}

TEST(CramFile, BuildsBamRecords)
{
    BamRecord* b = newBamRecord();
    // Start and end are given 1-based and inclusive, here 1 to 100, while the record stores a
    // 0-based position, so pos becomes 0. There is no CIGAR and no mate, and the null quality
    // pointer means that qualities are absent.
    ASSERT_EQ(cram_build_bam_record(b, 0, "r1", 2, 0, 0, 1, 100, 60, 0, nullptr, -1, 0, 0, 3, "ACG", nullptr), 0);
    EXPECT_EQ(b->pos, 0);
    // Bases 0 to 99 fit in the first 16 kb window of the BAM binning scheme, whose bins start at
    // 4681.
    EXPECT_EQ(b->bin, 4681);
    // Bases are packed two to a byte, high half first, with A = 1, C = 2 and G = 4. "ACG" gives
    // 0x12 and then 0x40, where the low half stays zero because the length is odd.
    EXPECT_EQ(b->seq()[0], 0x12);
    EXPECT_EQ(b->seq()[1], 0x40);
    // BAM has no separate flag for missing qualities: every base gets 0xff instead, so three bases
    // give three such bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->quals()), 3), "\xff\xff\xff");
    EXPECT_EQ(b->validate(), nullptr);
    // Either case, anything else is N; extra bytes reserved for tags.
    ASSERT_EQ(cram_build_bam_record(b, 4, "r2", 2, 0, 0, 1, 1, 0, 0, nullptr, -1, 0, 0, 4, "acXn", "ABCD"), 0);
    EXPECT_EQ(b->seq()[0], 0x12);
    // X is no base letter and is stored like n as 15, the code of N, so the pair "Xn" fills the
    // byte with 0xff.
    EXPECT_EQ(b->seq()[1], 0xff);
    EXPECT_EQ(b->auxLen, 4);
    // Name "r2" with its NUL takes 3 bytes, four packed bases 2, the qualities 4 and the reserved
    // tag space 4, which makes 13. With no CIGAR there is nothing to add for one.
    EXPECT_EQ(b->dataLen, 3 + 2 + 4 + 4);
    EXPECT_GE(b->capacity, b->dataLen);
    // Clearing the lowest set bit leaves 0 only for a power of two. Together with the check above,
    // which asks for at least 13, the smallest buffer that passes is 16 bytes.
    EXPECT_EQ(b->capacity & (b->capacity - 1), 0);
    // Fields a record cannot hold.
    std::string longName(255, 'n');
    // BAM stores the name length, its NUL included, in one byte. A name of 255 characters would
    // need 256 and is refused. The record stays the caller's after a failed build and is still
    // freed once at the end.
    EXPECT_EQ(cram_build_bam_record(b, 0, longName.data(), 255, 0, 0, 1, 1, 0, 0, nullptr, -1, 0, 0, 0, "", nullptr),
              -1);
    EXPECT_EQ(cram_build_bam_record(b, 0, "r", 1, 0, 0, 1, 1, 0, 0, nullptr, -1, 0, 0, -1, "", nullptr), -1);
    freeBamRecord(b);
}

// Random records built here and written through the BAM writer read back
// in samtools exactly as their SAM text.
TEST(CramFile, RandomRecordsReadBackInSamtools)
{
    ScratchDir d;
    const char* names[] = {"c1", "c2", "c3"};
    uint32 lengths[] = {100000000, 50000, 3000000};
    BamHeader* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
    h->nTargets = 3;
    h->targetName = static_cast<char**>(std::calloc(3, sizeof(char*)));
    h->targetLen = static_cast<uint32*>(std::calloc(3, sizeof(uint32)));
    std::string text = "@HD\tVN:1.6\n";
    for (int i = 0; i < 3; i++) {
        h->targetName[i] = strdup(names[i]);
        h->targetLen[i] = lengths[i];
        text += std::string("@SQ\tSN:") + names[i] + "\tLN:" + std::to_string(lengths[i]) + "\n";
    }
    h->text = strdup(text.c_str());
    h->textLen = static_cast<uint32>(text.size());

    std::string out = d.path("r.bam");
    std::map<std::string, std::string> options;
    BamWriter w(out, options, 1);
    w.open(nullptr, h, 1, 0);
    // The seed is fixed and pick uses the raw generator output with a remainder, so each run
    // builds the same 10000 records and a failing index can be reproduced.
    std::mt19937 rng(77);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::ostringstream expected;
    BamRecord* b = newBamRecord();
    for (int i = 0; i < 10000; i++) {
        int tid = pick(3);
        // The 2000 bases kept free at the end hold any alignment made below: at most six runs, the
        // two outer ones up to 60 and the four inner ones up to 300, span 1320 bases. The smallest
        // contig, 50000, still leaves 48000 starts.
        int start = 1 + pick(static_cast<int>(lengths[tid]) - 2000);
        // A CIGAR of M, I, D, N and S runs whose read length is the
        // sequence length.
        std::vector<uint32> cigar;
        std::string cig;
        int len = 0, span = 0;
        int nops = 1 + pick(6);
        for (int k = 0; k < nops; k++) {
            char op = "MIDN"[pick(4)];
            // Outer runs are forced to M, except that the first of several may be a soft clip one
            // time in four. The last run is therefore M in every record, so neither the sequence
            // nor the reference span can be empty, and a clip stays at the end of the read.
            if (k == 0 || k == nops - 1)
                op = k == 0 && nops > 1 && pick(4) == 0 ? 'S' : 'M';
            int n = 1 + pick(op == 'N' ? 300 : 60);
            // A BAM CIGAR entry keeps the run length above the low four bits, which hold the
            // operation's index in "MIDNSHP=X". 5M becomes 0x50 and 3S becomes 0x34.
            cigar.push_back(static_cast<uint32>(n) << 4 |
                            static_cast<uint32>(std::strchr("MIDNSHP=X", op) - "MIDNSHP=X"));
            cig += std::to_string(n) + op;
            if (op == 'M' || op == 'I' || op == 'S')
                len += n;
            if (op == 'M' || op == 'D' || op == 'N')
                span += n;
        }
        std::string seq, qual;
        for (int k = 0; k < len; k++) {
            seq += "ACGTN"[pick(5)];
            // Qualities are kept as raw values 0 to 41, the form the record stores. The printable
            // form is made only for the expected text further down.
            qual += static_cast<char>(pick(42));
        }
        bool noQual = pick(5) == 0;
        int flag = (pick(2) ? 0x10 : 0) | (pick(2) ? 0x1 | 0x40 : 0);
        int mapq = pick(61);
        // Only paired records get a mate. The others keep contig -1 and position 0, which samtools
        // prints as "*" and 0. A template length is drawn only when both mates lie on the same
        // contig.
        int mtid = flag & 1 ? pick(3) : -1;
        int mpos = flag & 1 ? 1 + pick(1000) : 0;
        int tlen = flag & 1 && mtid == tid ? pick(2000) - 1000 : 0;
        std::string name = "read" + std::to_string(i);
        ASSERT_EQ(cram_build_bam_record(b, 0, name.data(), static_cast<int>(name.size()), flag, tid, start,
                                        start + span - 1, mapq, static_cast<int>(cigar.size()), cigar.data(), mtid,
                                        mpos, tlen, len, seq.data(), noQual ? nullptr : qual.data()),
                  0);
        ASSERT_EQ(b->validate(), nullptr) << i;
        // The builder takes a 1-based inclusive end, start + span - 1, while reg2bin takes a
        // 0-based half-open range. Start 1 with span 100 is 1 to 100 in the first form and 0 to
        // 100 in the second.
        ASSERT_EQ(b->bin, reg2bin(start - 1, start - 1 + span));
        w.write(*b);
        std::string q = noQual ? "*" : qual;
        // SAM text shows a quality as its value plus 33. The "*" of a record without qualities is
        // text already and must not be shifted.
        if (!noQual)
            for (char& c : q)
                c = static_cast<char>(c + 33);
        expected << name << '\t' << flag << '\t' << names[tid] << '\t' << start << '\t' << mapq << '\t' << cig << '\t'
                 << (mtid < 0      ? "*"
                     : mtid == tid ? "="
                                   : names[mtid])
                 << '\t' << mpos << '\t' << tlen << '\t' << seq << '\t' << q << '\n';
    }
    freeBamRecord(b);
    // The writer is closed before samtools reads the file, so that buffered records and the
    // trailer are on disk, and before the header it was opened with is destroyed.
    w.close();
    destroyBamHeader(h);
    // destroyBamHeader leaves the struct itself alone; since that came from calloc here, it is
    // released with free.
    std::free(h);
    EXPECT_EQ(cramkit::sh("samtools view " + out), expected.str());
}

// A FASTA of the given contigs (random bases, lower case when asked) with
// its .fai; the digests samtools dict gives it, by contig.
std::map<std::string, std::string> makeFasta(const std::string& path, const std::vector<int64>& lengths,
                                             bool lower = false)
{
    std::ofstream out(path);
    // The seed depends only on the number of contigs. Two calls with the same lengths therefore
    // draw the same bases, which is what lets a lower-case file be compared with the digests of
    // its upper-case twin.
    std::mt19937 rng(static_cast<unsigned>(lengths.size()));
    // The alphabet is picked once: GCC 12 with -fsanitize=undefined
    // miscompiles `(c ? "acgt" : "ACGT")[rng() % 4]`, indexing the second
    // literal with an unset value (all 'A's), so the digests no longer matched.
    const char* alphabet = lower ? "acgt" : "ACGT";
    for (size_t i = 0; i < lengths.size(); i++) {
        out << ">s" << i << "\n";
        std::string line;
        for (int64 k = 0; k < lengths[i]; k++) {
            line += alphabet[rng() % 4];
            // The FASTA index needs equal line lengths within a contig, except for the last line,
            // so lines break at 60 bases. A contig of length 0 never enters the loop and consists
            // of its name line alone.
            if (line.size() == 60) {
                out << line << "\n";
                line.clear();
            }
        }
        if (!line.empty())
            out << line << "\n";
    }
    out.close();
    std::map<std::string, std::string> m5;
    // The first command writes the .fai beside the FASTA, and the dictionary is made only if that
    // worked.
    std::istringstream dict(cramkit::sh("samtools faidx " + path + " && samtools dict " + path));
    std::string line;
    while (std::getline(dict, line)) {
        size_t sn = line.find("SN:"), md = line.find("M5:");
        // The name runs from after "SN:" to the next tab, and an MD5 in hex is always 32
        // characters. Lines without both tags, such as @HD, are passed over.
        if (sn != std::string::npos && md != std::string::npos)
            m5[line.substr(sn + 3, line.find('\t', sn) - sn - 3)] = line.substr(md + 3, 32);
    }
    return m5;
}

// Header text of @SQ lines for the FASTA's contigs, plus `extra` lines.
std::string sqHeader(const std::vector<int64>& lengths, const std::string& extra = "")
{
    std::string text;
    for (size_t i = 0; i < lengths.size(); i++)
        text += "@SQ\tSN:s" + std::to_string(i) + "\tLN:" + std::to_string(lengths[i]) + "\n";
    return text + extra;
}

std::string tagOf(cram_sam_header* h, const std::string& contig, const char* key)
{
    cram_sam_header_line* line = cram_sam_header_find_line(h, "SQ", "SN", contig.c_str());
    cram_sam_header_tag* tag = line ? cram_sam_header_find_tag(h, line, key, nullptr) : nullptr;
    // Skips the three characters of the key and its colon, so "M5:ab" gives "ab". A missing line
    // or a missing tag both give an empty string, which cannot match a real digest.
    return tag ? std::string(tag->str + 3, static_cast<size_t>(tag->len - 3)) : std::string();
}

// Runs cram_add_ref_md5 for `text` against `fasta`; the header model is
// returned for inspection (released by the caller).
int addDigests(const std::string& fasta, const std::string& text, cram_sam_header** out)
{
    ScratchDir d;
    cram_fd* fd = cram_open(d.path("o.cram").c_str(), "w");
    cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
    EXPECT_TRUE(fd && h);
    // The file holds the header from here on. That is why the pointer is taken out again before
    // the close: otherwise the caller would be handed a header that the close had already
    // released.
    cram_set_header(fd, h);
    FAHandle fa(fasta.c_str());
    CramRef* cache = getCramRef(&fa);
    cram_set_ref_provider(fd, cache);
    int r = cram_add_ref_md5(fd, h);
    fd->header = nullptr;  // handed back to the caller
    fd->mode = 'r';        // nothing was written: no end-of-file container
    cram_close(fd);
    // The file was given this cache as its reference provider, so the cache goes only after the
    // file is closed.
    destroyCramRef(&fa);
    *out = h;
    return r;
}

TEST(CramRefDigest, DigestsEqualSamtoolsDict)
{
    ScratchDir d;
    const struct Case {
        const char* name;
        std::vector<int64> lengths;
    } cases[] = {
        {"one line", {5000}},
        {"each line its own group", {100, 100, 100, 100}},
        // Sixteen groups close before the last three lines, which the
        // calling thread digests.
        {"lines after the sixteenth group",
         {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 1, 1, 1}},
        {"empty contig and one in three pieces", {0, 10000000, 70}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own file name, so no case can pick up the .fai of an earlier one
        // with other lengths.
        std::string fasta = d.path("case" + std::to_string(index++) + ".fa");
        std::map<std::string, std::string> expected = makeFasta(fasta, c.lengths);
        cram_sam_header* h = nullptr;
        ASSERT_EQ(addDigests(fasta, sqHeader(c.lengths), &h), 0);
        for (size_t i = 0; i < c.lengths.size(); i++)
            EXPECT_EQ(tagOf(h, "s" + std::to_string(i), "M5"), expected["s" + std::to_string(i)]) << i;
        cram_sam_header_release(h);
    }

    // A lower-case copy gives the same digests; an M5 already there stays,
    // even a wrong one.
    std::vector<int64> lengths = {700, 9000, 30};
    std::map<std::string, std::string> upper = makeFasta(d.path("u.fa"), lengths);
    // The returned digests are ignored on purpose: the expected values are those of the upper-case
    // file, and only the lower-case file is handed to the code under test.
    makeFasta(d.path("l.fa"), lengths, true);
    // Only s0 and s1 are generated. The line for s2 is added by hand with an M5 of zeros, which
    // could not survive if existing digests were computed again.
    std::string text = sqHeader({700, 9000});
    text += "@SQ\tSN:s2\tLN:30\tM5:00000000000000000000000000000000\n";
    cram_sam_header* h = nullptr;
    ASSERT_EQ(addDigests(d.path("l.fa"), text, &h), 0);
    EXPECT_EQ(tagOf(h, "s0", "M5"), upper["s0"]);
    EXPECT_EQ(tagOf(h, "s1", "M5"), upper["s1"]);
    EXPECT_EQ(tagOf(h, "s2", "M5"), "00000000000000000000000000000000");
    cram_sam_header_release(h);

    // No @SQ lines: nothing to do.
    ASSERT_EQ(addDigests(d.path("u.fa"), "@HD\tVN:1.6\n", &h), 0);
    cram_sam_header_release(h);
}

TEST(CramRefDigest, KitAndSmallReferencesEqualSamtoolsDict)
{
    std::vector<std::string> fastas = {cramkit::path("ref.fa")};
    if (kitCasesHere({"ref.fa"}))
        fastas.push_back(cramkit::dataSmall("ref.fa"));
    for (const std::string& fasta : fastas) {
        SCOPED_TRACE(fasta);
        std::string dict = cramkit::sh("samtools dict " + fasta + " | grep \"^@SQ\"");
        // The dictionary without its M5 and UR tags is the header.
        std::string text, expectedM5;
        std::istringstream lines(dict);
        std::string line;
        std::vector<std::pair<std::string, std::string>> want;
        while (std::getline(lines, line)) {
            size_t sn = line.find("SN:"), ln = line.find("LN:"), md = line.find("M5:");
            std::string name = line.substr(sn + 3, line.find('\t', sn) - sn - 3);
            std::string len = line.substr(ln + 3, line.find('\t', ln) - ln - 3);
            // Only name and length are copied, so each M5 found afterwards was computed by
            // cram_add_ref_md5 and not merely kept from the input.
            text += "@SQ\tSN:" + name + "\tLN:" + len + "\n";
            want.emplace_back(name, line.substr(md + 3, 32));
        }
        cram_sam_header* h = nullptr;
        ASSERT_EQ(addDigests(fasta, text, &h), 0);
        for (const auto& w : want)
            EXPECT_EQ(tagOf(h, w.first, "M5"), w.second) << w.first;
        cram_sam_header_release(h);
    }
}

// A contig the FASTA lacks fails the digests and with them the header
// write; the private pool is still joined.
TEST(CramRefDigest, UnknownContigFailsTheHeaderWrite)
{
    ScratchDir d;
    std::vector<int64> lengths = {500, 600};
    makeFasta(d.path("u.fa"), lengths);
    std::string text = sqHeader(lengths, "@SQ\tSN:absent\tLN:100\n");
    cram_sam_header* h = nullptr;
    // The two contigs before the absent one exist, yet the call as a whole fails. The header model
    // is still handed back and has to be released.
    EXPECT_EQ(addDigests(d.path("u.fa"), text, &h), -1);
    cram_sam_header_release(h);

    cram_fd* fd = cram_open(d.path("o.cram").c_str(), "w");
    h = cram_sam_header_parse(text.data(), text.size());
    cram_set_header(fd, h);
    FAHandle fa(d.path("u.fa").c_str());
    cram_set_ref_provider(fd, getCramRef(&fa));
    EXPECT_EQ(cram_write_sam_header(fd, h), -1);
    EXPECT_NE(fd->err, 0);
    // The failed write leaves an error in the file, but the close still returns 0. The header is
    // not released here as in addDigests, because it was left with the file.
    EXPECT_EQ(cram_close(fd), 0);
    destroyCramRef(&fa);

    // With the reference, the header written carries every M5 and opens in
    // samtools.
    text = sqHeader(lengths);
    fd = cram_open(d.path("ok.cram").c_str(), "w");
    h = cram_sam_header_parse(text.data(), text.size());
    cram_set_header(fd, h);
    FAHandle fa2(d.path("u.fa").c_str());
    cram_set_ref_provider(fd, getCramRef(&fa2));
    // The version is chosen before the header is written, so the file on disk is 3.0 from its
    // start and not the writer's default 2.1.
    ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, "3.0"), 0);
    ASSERT_EQ(cram_write_sam_header(fd, h), 0);
    EXPECT_EQ(cram_close(fd), 0);
    destroyCramRef(&fa2);
    std::string header = cramkit::sh("samtools view -H " + d.path("ok.cram"));
    std::string dict = cramkit::sh("samtools dict " + d.path("u.fa"));
    for (const char* contig : {"s0", "s1"}) {
        size_t at = dict.find(std::string("SN:") + contig);
        // The search begins at the contig's own SN, so it finds that contig's digest and not an
        // earlier one. The 35 characters are "M5:" and 32 hex digits.
        std::string m5 = dict.substr(dict.find("M5:", at), 35);
        EXPECT_NE(header.find(m5), std::string::npos) << header;
    }
}

}  // namespace
