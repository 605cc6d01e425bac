// Record encoding: SAM records go through the writer's intake and
// container encoder into a scratch file (uncompressed), and the tests look
// at the encoded records' features, blocks, tag dictionary and statistics.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/scratchdir.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/samhandle.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cramref.h"
#include "readdata/reference/fahandle.h"
#include "readdata/cram/cramkit.h"

namespace {

// Two contigs: c1 of 40 bases with an N, c2 of 12 bases.
const char* kC1 = "ACGTACGTAANCGTACGTACGTACGTACGTACGTACGTAC";
const char* kC2 = "ACGTACGTACGT";

// The lengths come from the contig strings themselves, so the @SQ lines agree with the reference
// file written from the same strings. g1 and g2 become read group indexes 0 and 1, in the order of
// their @RG lines.
std::string header()
{
    return std::string("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:") + std::to_string(std::strlen(kC1)) +
           "\n@SQ\tSN:c2\tLN:" + std::to_string(std::strlen(kC2)) + "\n@RG\tID:g1\n@RG\tID:g2\n";
}

// Encodes SAM record lines into one container of a scratch file and keeps
// the encoded container for inspection.
struct Encoded {
    // Declared first, so it is destroyed last: the destructor body has closed the CRAM file before
    // the directory object goes away.
    ScratchDir d{"cramenc"};
    cram_fd* fd = nullptr;
    FAHandle* fa = nullptr;
    // Taken out of fd by cram_close_container, so it is freed separately from the file. It stays
    // valid after a failed encode, which lets tests look at what is left in it.
    cram_container* c = nullptr;
    // Owned here and freed last in the destructor, after the container and the file.
    std::vector<BamRecord*> recs;
    // 0 when the container was closed and encoded, otherwise the failing result. The constructor
    // does not stop on failure, so a test checks this before it relies on the encoded data.
    int status = 0;

    // `edit`, when given, changes each record as read, before it is encoded.
    Encoded(const std::vector<std::string>& lines, const char* version, const std::string& options = "",
            const std::function<void(BamRecord&)>& edit = nullptr)
    {
        {
            // The inner scope closes both streams, so their contents are on disk before faidx and
            // the SAM reader open them.
            std::ofstream ref(d.path("ref.fa"));
            ref << ">c1\n" << kC1 << "\n>c2\n" << kC2 << "\n";
            std::ofstream sam(d.path("in.sam"));
            sam << header();
            for (const std::string& l : lines)
                sam << l << "\n";
        }
        cramkit::sh("samtools faidx " + d.path("ref.fa"));
        SAMHandle in(d.path("in.sam").c_str());
        in.open("r");
        in.readHeader();
        BamRecord* r = nullptr;
        while (in.readRecord(r) == 1) {
            if (edit)
                edit(*r);
            // recs takes over the record, and r is cleared so that the next read does not start
            // from a record already kept.
            recs.push_back(r);
            r = nullptr;
        }
        in.close();
        // The read loop ends on any result other than 1, so a line the reader refuses shows up
        // here as a short count.
        EXPECT_EQ(recs.size(), lines.size());

        // options is a plain list of words searched by substring, so their order does not matter.
        // Without "level5" the file is opened at level 0, which keeps block contents readable as
        // plain bytes.
        const bool level5 = options.find("level5") != std::string::npos;
        fd = cram_open(d.path("o.cram").c_str(), level5 ? "wb5" : "wb0");
        cram_set_option(fd, CRAM_OPT_VERSION, version);
        if (options.find("rans") != std::string::npos)
            cram_set_option(fd, CRAM_OPT_USE_RANS, 1);
        // Always set to 0 or 1, so the automatic mode (-1) never decides the layout in these
        // tests.
        cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, options.find("multi") != std::string::npos ? 1 : 0);
        cram_set_option(fd, CRAM_OPT_NO_REF, options.find("no_ref") != std::string::npos ? 1 : 0);
        cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, options.find("small_slices") != std::string::npos ? 2 : 1000);
        // Large enough to keep all records of a test in one container. The biggest input is under
        // 9,000 records, which at 1,000 per slice makes at most 9 slices, so one call to
        // cram_close_container yields everything.
        cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 100);
        std::string text = header();
        cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
        cram_set_header(fd, h);
        fa = new FAHandle(d.path("ref.fa").c_str());
        cram_set_ref_provider(fd, getCramRef(fa));
        EXPECT_EQ(cram_write_sam_header(fd, h), 0);
        // "by_slice": coded slice by slice as the slices fill, as the
        // writer does.
        const bool bySlice = options.find("by_slice") != std::string::npos;
        for (BamRecord* b : recs) {
            EXPECT_EQ(cram_put_record(fd, b), 0);
            // Before the first slice has closed there is nothing to code. After that the call is
            // repeated for each record, whether or not that record closed another slice.
            if (bySlice && fd->ctr && fd->ctr->curr_slice > 0) {
                EXPECT_EQ(cram_encode_closed_slices(fd, fd->ctr), 0) << cram_last_report();
            }
        }
        c = cram_close_container(fd);
        // Closing the container also ends its last slice, which the loop above has had no chance
        // to code.
        if (c && bySlice && cram_encode_closed_slices(fd, c) != 0)
            status = -1;
        // A record that cannot be encoded is accepted by cram_put_record and fails only here, so
        // tests of bad input look at status and not at the intake.
        if (status == 0)
            status = c ? cram_flush_container(fd, c) : -1;
    }
    // Order matters: the file goes before the reference provider it uses, and the provider before
    // the FAHandle it was made from.
    ~Encoded()
    {
        cram_free_container(c);
        cram_close(fd);
        destroyCramRef(fa);
        delete fa;
        for (BamRecord* b : recs)
            freeBamRecord(b);
    }

    cram_slice* slice(int i = 0) const { return c->slices[i]; }
    // i counts within the slice, not within the container: with two records per slice, the third
    // record is rec(0, 1).
    const cram_record& rec(int i, int sl = 0) const { return slice(sl)->enc->crecs[static_cast<size_t>(i)]; }

    // A record's features as text: code, position and values.
    std::string features(int i, int sl = 0) const
    {
        const cram_record& r = rec(i, sl);
        std::string out;
        for (int k = 0; k < r.nfeature; k++) {
            const cram_feature& f = slice(sl)->enc->features[static_cast<size_t>(r.feature + k)];
            if (!out.empty())
                out += " ";
            out += static_cast<char>(f.code);
            out += std::to_string(f.pos) + ":";
            // For these two codes the value is a base letter; for the others it is a number, such
            // as a length, a quality or a substitution code.
            if (f.code == 'B' || f.code == 'i')
                out += static_cast<char>(f.a);
            else
                out += std::to_string(f.a);
            if (f.code == 'B')
                out += "/" + std::to_string(f.b);
        }
        return out;
    }

    // The bytes of the block of content id `id` in a slice ("" when absent).
    std::string block(int id, int sl = 0) const
    {
        // The core block is skipped because ids identify external blocks only. The data is taken
        // as uncomp_size bytes, which holds only for blocks stored raw, so this suits level 0
        // files. An empty block and an absent one both give "".
        cram_slice* s = slice(sl);
        for (int k = 0; k < s->hdr->num_blocks; k++) {
            cram_block* b = s->block[k];
            if (b->content_type != CORE && b->content_id == id)
                return std::string(reinterpret_cast<char*>(b->data), static_cast<size_t>(b->uncomp_size));
        }
        return "";
    }

    // The values counted into a series, as value:count.
    std::string stats(int ds) const
    {
        // Counts belong to the container, so they add up over all its slices, unlike block(),
        // which looks at one slice.
        std::vector<std::pair<int32, int32>> v;
        cram_stats_list(c->stats[ds], &v);
        std::string out;
        for (auto& [val, n] : v)
            out += (out.empty() ? "" : " ") + std::to_string(val) + ":" + std::to_string(n);
        return out;
    }

    // The lines of the dictionary, each ended by a zero byte. A record's TL is the index of its
    // line. The length is passed explicitly because the zero bytes would otherwise cut the string
    // short.
    std::string tagDictionary() const
    {
        return std::string(reinterpret_cast<char*>(c->enc->TD_blk->data), c->enc->TD_blk->byte);
    }
};

// Builds strings that hold zero bytes and values above 127, such as counts and negative numbers in
// binary tags.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

TEST(CramEncode, ReadFeaturesAgainstTheReference)
{
    // c1: ACGTACGTAA N CGTAC... (1-based position 11 is N).
    const struct Case {
        const char* name;
        const char* version;
        const char* options;
        const char* sam;
        // Positions are 1-based in the read, and soft-clipped bases count. In the clips case the
        // read is G AC T A TA: the deletion falls before base 4, the padding before base 5 and the
        // skip before base 6, giving D4, P5 and N6.
        const char* features;
    } cases[] = {
        {"read N against A is X code 3", "3.0", "", "r\t0\tc1\t1\t9\t4M\t*\t0\t0\tNCGT\tABCD", "X1:3"},
        {"read R against A is B with its quality", "3.0", "", "r\t0\tc1\t1\t9\t4M\t*\t0\t0\tRCGT\tABCD", "B1:R/32"},
        {"read A against reference N is X code 0", "3.0", "", "r\t0\tc1\t9\t9\t4M\t*\t0\t0\tAAAC\tABCD", "X3:0"},
        {"one inserted base", "3.0", "", "r\t0\tc1\t1\t9\t2M1I2M\t*\t0\t0\tACTGT\tABCDE", "i3:T"},
        {"two inserted bases", "3.0", "", "r\t0\tc1\t1\t9\t2M2I2M\t*\t0\t0\tACTTGT\tABCDEF", "I3:2"},
        {"deletion, skip, clips and padding", "3.0", "",
         "r\t0\tc1\t1\t9\t2H1S2M1D1M1P1M2N2M\t*\t0\t0\tGACTATA\tABCDEFG", "H1:2 S1:1 D4:1 P5:1 N6:2"},
        {"no reference: one b per M run", "3.0", "no_ref", "r\t0\tc1\t1\t9\t2M1I2M\t*\t0\t0\tACTGT\tABCDE",
         "b1:2 i3:T Q3:34 b4:2"},
        {"no reference before 3.0: bases and qualities as features", "2.1", "no_ref",
         "r\t0\tc1\t1\t9\t1M1I1M\t*\t0\t0\tATC\tABC", "B1:A/32 i2:T Q2:33 B3:C/34"},
        // c2 has 12 bases: a read at 9 with 6M compares 4 and stores 2.
        {"a read overhanging its contig", "3.0", "", "r\t0\tc2\t9\t9\t6M\t*\t0\t0\tAGGTCC\tABCDEF",
         "X2:1 B5:C/36 B6:C/37"},
    };
    // An X code numbers the bases in the order A, C, G, T, N with the reference base left out.
    // Against A, N is the fourth (3); against N, A is the first (0); against C, G is the second
    // (1). Qualities are the SAM character less 33, so 'A' gives 32.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Encoded e({k.sam}, k.version, k.options);
        ASSERT_EQ(e.status, 0) << cram_last_report();
        EXPECT_EQ(e.features(0), k.features);
    }
}

TEST(CramEncode, BlocksOfBasesAndQualities)
{
    {
        SCOPED_TRACE("insertion bases and soft clips go to their blocks with a zero byte");
        // The read splits into TT clipped, AC matched, TT inserted and GT matched. Only the
        // clipped and inserted bases need storing, as the matched ones come from the reference.
        Encoded e({"r\t0\tc1\t1\t9\t2S2M2I2M\t*\t0\t0\tTTACTTGT\tABCDEFGH"}, "3.0");
        ASSERT_EQ(e.status, 0);
        EXPECT_EQ(e.block(13), bytes({'T', 'T', 0}));
        EXPECT_EQ(e.block(14), bytes({'T', 'T', 0}));
        // 'A' to 'H' less 33 is 32 to 39, which as characters runs from the space to the
        // apostrophe.
        EXPECT_EQ(e.block(12), " !\"#$%&'");  // raw qualities
    }
    {
        SCOPED_TRACE("2.x mapped record without bases: 255 per CIGAR base");
        Encoded e({"r\t0\tc1\t1\t9\t2S3M\t*\t0\t0\t*\t*"}, "2.1");
        ASSERT_EQ(e.status, 0);
        // With SEQ given as '*', the length comes from the CIGAR: 2 clipped and 3 matched bases
        // make 5.
        EXPECT_EQ(e.rec(0).len, 5);
        EXPECT_EQ(e.rec(0).cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES, CRAM_FLAG_PRESERVE_QUAL_SCORES);
        EXPECT_EQ(e.block(12), std::string(5, '\xff'));
        EXPECT_EQ(e.stats(DS_RL), "5:1");  // the read length is counted once, as coded
    }
    {
        SCOPED_TRACE("3.0 mapped record without bases: no sequence, no qualities");
        Encoded e({"r\t0\tc1\t1\t9\t2S3M\t*\t0\t0\t*\t*"}, "3.0");
        ASSERT_EQ(e.status, 0);
        // Both bits are in the mask, so equality with one of them also proves the quality bit is
        // clear.
        EXPECT_EQ(e.rec(0).cram_flags & (CRAM_FLAG_NO_SEQ | CRAM_FLAG_PRESERVE_QUAL_SCORES), CRAM_FLAG_NO_SEQ);
        EXPECT_EQ(e.block(12), "");
    }
    {
        SCOPED_TRACE("unmapped record without bases: length 0");
        Encoded e({"r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"}, "3.0");
        ASSERT_EQ(e.status, 0);
        EXPECT_EQ(e.rec(0).len, 0);
        EXPECT_EQ(e.block(12), "");
    }
}

TEST(CramEncode, TagsRoutedToTheirBlocks)
{
    // The first record has at least one tag for each block checked below. The second adds an MD
    // that cannot be derived from its alignment, so it has to be stored.
    Encoded e(
        {"r1\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\txy:Z:ab\tBa:B:c,1,-2,3\tOQ:Z:AAAA\tBQ:Z:@@@@\tBD:Z:q\tBI:Z:w\t"
         "FZ:B:S,1,2\tQ2:Z:q2\tU2:Z:u2\tQT:Z:qt\tCQ:Z:cq\tE2:Z:e2\tR2:Z:r2\tCS:Z:cs\tBC:Z:bc\tRT:Z:rt\t"
         "ZM:B:s,5\tXA:A:k\tXH:H:1F\tRG:Z:g2",
         "r2\t0\tc1\t2\t9\t4M\t*\t0\t0\tCGTA\tABCD\tRG:Z:g1\tMD:Z:nonsense"},
        "3.0");
    ASSERT_EQ(e.status, 0) << cram_last_report();
    // Text values end in a zero byte and a tab. The lengths are given explicitly so that the zero
    // bytes survive. Values follow record order and, within a record, tag order: xy, XH, then MD
    // of the second record.
    EXPECT_EQ(e.block(9), std::string("ab\0\t", 4) + std::string("1F\0\t", 4) + std::string("nonsense\0\t", 10));
    // An array is stored behind its byte length: 1 for the subtype, 4 for the little-endian count
    // and 3 for the values make 8, and -2 is the byte 0xfe. The A tag that follows is its bare
    // character, with no length or end mark.
    EXPECT_EQ(e.block(1), bytes({8, 'c', 3, 0, 0, 0, 1, 0xfe, 3}) + "k");
    EXPECT_EQ(e.block(2), std::string("AAAA\0\t", 6));
    EXPECT_EQ(e.block(3), std::string("@@@@\0\t", 6));
    EXPECT_EQ(e.block(4), std::string("q\0\t", 3));
    EXPECT_EQ(e.block(5), std::string("w\0\t", 3));
    // Two-byte elements: FZ takes 1 + 4 + 2 * 2 = 9 bytes and ZM takes 1 + 4 + 2 = 7.
    EXPECT_EQ(e.block(6), bytes({9, 'S', 2, 0, 0, 0, 1, 0, 2, 0, 7, 's', 1, 0, 0, 0, 5, 0}));
    // Several tags share this block, one after the other as they stand in the record, so only the
    // tag line tells a reader whose value comes next.
    EXPECT_EQ(e.block(7), std::string("q2\0\tu2\0\tqt\0\tcq\0\t", 16));
    EXPECT_EQ(e.block(8), std::string("e2\0\tr2\0\tcs\0\tbc\0\trt\0\t", 20));
    // The index of g2 among the header's @RG lines; g1 is 0.
    EXPECT_EQ(e.rec(0).rg, 1);
    EXPECT_EQ(e.rec(1).rg, 0);
    // RG never reaches the dictionary; MD is kept when it is not what
    // decoding gives back.
    std::string td = e.tagDictionary();
    EXPECT_EQ(td.find("RGZ"), std::string::npos);
    // The second record's line is the last one added. With RG left out it holds MD alone: two
    // letters, the type and the closing zero.
    EXPECT_EQ(td.substr(td.size() - 4), std::string("MDZ\0", 4));
}

TEST(CramEncode, TagLinesAreShared)
{
    // Small non-negative integers show up in the dictionary as type C, an unsigned byte. All five
    // reads match the reference over 4 bases, so MD 4 and NM 0 are the values decoding would give.
    Encoded e({"a\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tXA:i:1\tXB:Z:v",
               "b\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tXA:i:2\tXB:Z:w\tRG:Z:g1",
               "c\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tXB:Z:v\tXA:i:1",
               "d\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tRG:Z:g1\tMD:Z:4\tNM:i:0",
               "e\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tMD:Z:3\tNM:i:1"},
              "3.0");
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.rec(0).TL, 0);
    EXPECT_EQ(e.rec(1).TL, 0);  // same tags, RG aside
    EXPECT_EQ(e.rec(2).TL, 1);  // another order
    EXPECT_EQ(e.rec(3).TL, 2);  // MD and NM equal to what decoding gives: dropped
    EXPECT_EQ(e.rec(4).TL, 3);  // wrong MD and NM are kept
    // Four lines: 7 bytes, 7 bytes, a lone zero for the record left without tags, and 7 bytes,
    // which makes 22. The empty line takes an index like any other.
    EXPECT_EQ(e.tagDictionary(), std::string("XACXBZ\0XBZXAC\0\0MDZNMC\0", 22));
    EXPECT_EQ(e.stats(DS_TL), "0:2 1:1 2:1 3:1");
}

TEST(CramEncode, UnencodableTagFailsTheRecordAndIsTakenBack)
{
    // The report holds the message on a line of its own, then the read and
    // tag. Types the SAM reader refuses are made by changing a byte of the
    // record read (`at` counts from the tag's first letter).
    const struct Case {
        const char* tag;
        // 0 means the record is left as read. Offset 2 is the type byte and offset 3 the subtype
        // of an array.
        int at;
        char byte;
        const char* message;
    } cases[] = {
        {"XD:d:1.5", 0, 0,
         "Unsupported SAM aux type 'd'\nread bad, tag XD: CRAM stores no double ('d') values; give the tag as type "
         "'f' or 'Z', or write a BAM output\n"},
        {"NM:Z:x", 0, 0, "Unhandled type code for NM tag\nread bad, type 'Z'\n"},
        {"XL:Z:u", 2, 'z', "Unknown aux type 'z'\nread bad, tag XL\n"},
        {"XB:B:c,1,2", 3, 'A', "Unknown sub-type 'A' for aux type 'B'\nread bad, tag XB\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tag);
        const auto edit = [&k](BamRecord& b) {
            if (!k.at || std::strcmp(b.qname(), "bad") != 0)
                return;
            uint8_t* p = b.aux();
            uint8_t* field = nullptr;
            // Each field is two tag letters, a type byte and a value. Skipping starts at the type
            // byte and ends at the next field, and p + 3 <= end makes sure letters and type can be
            // read.
            for (uint8_t* end = p + b.auxLen; p + 3 <= end; p = const_cast<uint8_t*>(skipAuxValue(p + 2)))
                if (p[0] == k.tag[0] && p[1] == k.tag[1])
                    field = p;
            // A fatal assertion returns from this lambda only, not from the test.
            ASSERT_NE(field, nullptr);
            // Changed only after the walk is over, since the type and subtype bytes are what the
            // walk uses to step from field to field.
            field[k.at] = static_cast<uint8_t>(k.byte);
        };
        // The failing tag comes last in the bad record, so XA and XZ have already been handled
        // when it is reached. The two records use different values, which makes anything left
        // behind visible in the sizes below.
        Encoded e({"good\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tXA:i:1\tXZ:Z:v",
                   std::string("bad\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tABCD\tXA:i:7\tXZ:Z:w\t") + k.tag},
                  "3.0", "", edit);
        EXPECT_EQ(e.status, -1);
        EXPECT_EQ(e.fd->message, k.message);
        EXPECT_EQ(std::string(cram_last_report()), k.message);
        // Only the good record's line and values remain.
        EXPECT_EQ(e.tagDictionary(), std::string("XACXZZ\0", 7));
        cram_slice* s = e.slice();
        // One byte for the XA value of the good record; the bad record's 7 has been taken back.
        EXPECT_EQ(cram_slice_aux_block(s, 1, false)->byte, 1u);
        // The letter v, a zero byte and a tab.
        EXPECT_EQ(cram_slice_aux_block(s, 9, false)->byte, 3u);
        // XA and XZ only; the failing tag is not entered.
        EXPECT_EQ(e.c->enc->tags_used.size(), 2u);
    }
}

// A mate pair in SAM text: r1 at 1 and r2 at 11 of c1, 10M each.
struct PairCase {
    const char* name;
    const char* first;
    const char* second;
    bool attached;
};

TEST(CramEncode, MatesAttachOnlyWhenEverythingAgrees)
{
    // Reads at 1-10 and 11-20 span 20 bases, hence the template lengths 20 and -20. Flag 99 is
    // paired, proper, mate reverse and first; 147 is paired, proper, reverse and second.
    const char* r1 = "p\t99\tc1\t1\t9\t10M\t=\t11\t20\tACGTACGTAA\tABCDEFGHIJ";
    const char* r2 = "p\t147\tc1\t11\t9\t10M\t=\t1\t-20\tNCGTACGTAC\tABCDEFGHIJ";
    // Apart from the first and last, each case changes one field of one record. The flags differ
    // by single bits: 155 adds mate unmapped (8), 131 drops reverse (16), 67 drops mate reverse
    // (32) and 2195 adds supplementary (2048).
    const PairCase cases[] = {
        {"consistent pair", r1, r2, true},
        {"template length", r1, "p\t147\tc1\t11\t9\t10M\t=\t1\t-21\tNCGTACGTAC\tABCDEFGHIJ", false},
        {"mate start", r1, "p\t147\tc1\t11\t9\t10M\t=\t2\t-20\tNCGTACGTAC\tABCDEFGHIJ", false},
        {"mate unmapped flag", r1, "p\t155\tc1\t11\t9\t10M\t=\t1\t-20\tNCGTACGTAC\tABCDEFGHIJ", false},
        {"mate reverse flag", r1, "p\t131\tc1\t11\t9\t10M\t=\t1\t-20\tNCGTACGTAC\tABCDEFGHIJ", false},
        {"first's template length", "p\t99\tc1\t1\t9\t10M\t=\t11\t19\tACGTACGTAA\tABCDEFGHIJ", r2, false},
        {"first's mate start", "p\t99\tc1\t1\t9\t10M\t=\t12\t20\tACGTACGTAA\tABCDEFGHIJ", r2, false},
        {"first's mate flags", "p\t67\tc1\t1\t9\t10M\t=\t11\t20\tACGTACGTAA\tABCDEFGHIJ", r2, false},
        {"supplementary", r1, "p\t2195\tc1\t11\t9\t10M\t=\t1\t-20\tNCGTACGTAC\tABCDEFGHIJ", false},
        {"mate on another contig", "p\t99\tc1\t1\t9\t10M\tc2\t11\t20\tACGTACGTAA\tABCDEFGHIJ", r2, false},
        {"unpaired", "p\t0\tc1\t1\t9\t10M\t*\t0\t0\tACGTACGTAA\tABCDEFGHIJ",
         "p\t0\tc1\t11\t9\t10M\t*\t0\t0\tNCGTACGTAC\tABCDEFGHIJ", false},
    };
    for (const PairCase& k : cases) {
        SCOPED_TRACE(k.name);
        Encoded e({k.first, k.second}, "3.0");
        ASSERT_EQ(e.status, 0);
        const cram_record& a = e.rec(0);
        const cram_record& b = e.rec(1);
        if (k.attached) {
            // Mask 6 keeps both mate bits, detached (2) and mate downstream (4), so equality with
            // one proves the other is clear.
            EXPECT_EQ(a.cram_flags & 6, CRAM_FLAG_MATE_DOWNSTREAM);
            // The last read of an attached template carries neither bit, as it has no later mate
            // and its mate fields are worked out from the pair.
            EXPECT_EQ(b.cram_flags & 6, 0);
            // Counts the records between the two mates, so neighbours give 0.
            EXPECT_EQ(a.next_mate, 0);
            EXPECT_EQ(e.stats(DS_NF), "0:1");
            // Nothing may remain counted for the mate position, because an attached pair does not
            // store it.
            EXPECT_EQ(e.stats(DS_NP), "");
        } else {
            EXPECT_EQ(a.cram_flags & 6, CRAM_FLAG_DETACHED);
            EXPECT_EQ(b.cram_flags & 6, CRAM_FLAG_DETACHED);
            EXPECT_EQ(e.stats(DS_NF), "");
            // One mate position for each of the two detached records.
            EXPECT_EQ(e.c->stats[DS_NP]->nsamp, 2);
        }
    }
}

TEST(CramEncode, MatesInDifferentSlicesStayDetached)
{
    // Two records per slice: the pair straddles the slices.
    Encoded e({"x\t0\tc1\t1\t9\t10M\t*\t0\t0\tACGTACGTAA\tABCDEFGHIJ",
               "p\t99\tc1\t1\t9\t10M\t=\t11\t20\tACGTACGTAA\tABCDEFGHIJ",
               "p\t147\tc1\t11\t9\t10M\t=\t1\t-20\tNCGTACGTAC\tABCDEFGHIJ"},
              "3.0", "small_slices");
    ASSERT_EQ(e.status, 0);
    // x and the first p fill slice 0, and the second p starts slice 1. The pair itself is
    // consistent, so the slice boundary alone keeps it detached.
    ASSERT_EQ(e.c->curr_slice, 2);
    EXPECT_EQ(e.rec(1).cram_flags & 6, CRAM_FLAG_DETACHED);
    EXPECT_EQ(e.rec(0, 1).cram_flags & 6, CRAM_FLAG_DETACHED);
}

// The statistics hold exactly the values coded: pairs, triplets and
// repeated names make the mate bookkeeping add and take back counts.
TEST(CramEncode, StatisticsEqualTheCodedValues)
{
    std::vector<std::string> lines;
    // A fixed seed gives the same records on each run. The unsigned arithmetic wraps by design,
    // and the low 8 bits are dropped because they are the least random in this kind of generator.
    uint32 seed = 7;
    auto rnd = [&](uint32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto line = [](const std::string& name, int flag, int pos, int mpos, int tlen) {
        return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t9\t5M\t=\t" +
               std::to_string(mpos) + "\t" + std::to_string(tlen) + "\tACGTA\tABCDE";
    };
    for (int i = 0; i < 3000; i++) {
        // Starts reach 25 and mates lie at most 9 further on, so a 5-base read ends at 38 at the
        // latest, inside the 40 bases of c1. With 900 names for 3000 rounds, names repeat often.
        int pos = static_cast<int>(rnd(25)) + 1;
        int d = static_cast<int>(rnd(10));
        std::string name = "n" + std::to_string(rnd(900));
        switch (rnd(4)) {
        case 0:  // a pair, sometimes with a third record of its name
            // The template runs from pos to pos + d + 4, which is d + 5 bases. For pos 10 and d 3
            // that is 10 to 17, or 8.
            lines.push_back(line(name, 99, pos, pos + d, d + 5));
            lines.push_back(line(name, 147, pos + d, pos, -(d + 5)));
            // The third record repeats the first's flags with the supplementary or the secondary
            // bit added, so it competes for the same name.
            if (rnd(2))
                lines.push_back(line(name, rnd(2) ? 0x800 | 99 : 0x100 | 99, pos + d, pos, d + 5));
            break;
        case 1:  // a pair whose second record disagrees
            lines.push_back(line(name, 99, pos, pos + d, d + 5));
            // One base too long, so the pair must stay detached although names, flags and
            // positions agree.
            lines.push_back(line(name, 147, pos + d, pos, -(d + 6)));
            break;
        default:  // anything, under a name that may repeat
            // Any 12-bit flags, but never unmapped (0x4); template lengths run from -10 to 10.
            lines.push_back(line(name, static_cast<int>(rnd(0x1000)) & ~0x4, pos, static_cast<int>(rnd(30)) + 1,
                                 static_cast<int>(rnd(21)) - 10));
            break;
        }
    }
    // Sorted by the fourth column, as the header promises coordinate order. Records at one
    // position may land in any order, so the second of a pair with d 0 can come before the first.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        auto p = [](const std::string& l) {
            size_t t = 0;
            for (int k = 0; k < 3; k++)
                t = l.find('\t', t) + 1;
            return std::stoi(l.substr(t));
        };
        return p(a) < p(b);
    });
    Encoded e(lines, "3.0");
    ASSERT_EQ(e.status, 0) << cram_last_report();
    std::map<int, std::map<int32, int32>> coded;
    int attached = 0;
    for (int32 sl = 0; sl < e.c->curr_slice; sl++)
        for (int32 i = 0; i < e.slice(sl)->enc->nrec; i++) {
            const cram_record& r = e.rec(i, sl);
            // The expected counts are rebuilt from the final state of the records, after all
            // attaching and detaching is done. Detached records store the four mate fields, those
            // with a mate downstream store only its distance, and the rest store neither.
            coded[DS_CF][r.cram_flags]++;
            coded[DS_RL][r.len]++;
            if (r.cram_flags & CRAM_FLAG_DETACHED) {
                coded[DS_NP][r.mate_pos]++;
                coded[DS_MF][r.mate_flags]++;
                coded[DS_TS][r.tlen]++;
                coded[DS_NS][r.mate_ref_id]++;
            } else if (r.cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
                coded[DS_NF][r.next_mate]++;
            }
            attached += (r.cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) != 0;
        }
    EXPECT_GT(attached, 150);  // the mix must exercise attachment
    for (int ds : {DS_CF, DS_RL, DS_NP, DS_MF, DS_TS, DS_NS, DS_NF}) {
        SCOPED_TRACE(cram_ds_name(ds));
        std::vector<std::pair<int32, int32>> v;
        cram_stats_list(e.c->stats[ds], &v);
        std::map<int32, int32> counted;
        // A value whose count has gone back to 0 is left out, because the recount holds no zero
        // entries and the maps must be equal.
        for (auto& [val, n] : v)
            if (n)
                counted[val] = n;
        EXPECT_EQ(counted, coded[ds]);
    }
}

// A container coded slice by slice as its slices fill, each slice with the
// reference span of its own records and its blocks compressed at once,
// has the bytes of the same container coded whole.
TEST(CramEncode, SlicesCodedAsTheyFillEqualTheWholeContainer)
{
    // Seven records at two per slice make four slices, the last with a single record. The p1 mates
    // fall in slices 0 and 1, and u1 is unmapped but has a position on c1.
    const std::vector<std::string> records = {
        "p1\t99\tc1\t1\t9\t4M\t=\t9\t12\tACGT\tABCD\tRG:Z:g1\tNM:i:0\tMD:Z:4",
        "x1\t0\tc1\t3\t9\t2S3M1I2M\t*\t0\t0\tTTGTATCG\tABCDEFGH\tRG:Z:g2\tOQ:Z:IIIIIIII",
        "x2\t16\tc1\t5\t9\t3M1D3M\t*\t0\t0\tACGAAC\tABCDEF\tNM:i:1\tMD:Z:3^T3",
        "p1\t147\tc1\t9\t9\t4M\t=\t1\t-12\tAANC\tABCD\tRG:Z:g1",
        "x3\t0\tc1\t12\t9\t6M\t*\t0\t0\tCGTAGG\tABCDEF\tXS:i:3",
        "u1\t4\tc1\t20\t0\t*\t*\t0\t0\tACGTN\tABCDE",
        "x4\t0\tc1\t30\t9\t11M\t*\t0\t0\tACGTACGTACG\tABCDEFGHIJK",
    };
    // Each case: version, options of both runs; two records per slice.
    const struct Case {
        const char* version;
        const char* options;
    } cases[] = {{"3.0", "level5 rans"}, {"2.1", "level5"}, {"3.0", "level5 rans no_ref"}, {"3.0", ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.version) + " " + k.options);
        // Both runs use the same options apart from by_slice, so any difference in bytes comes
        // from when the slices were coded.
        Encoded whole(records, k.version, std::string(k.options) + " small_slices");
        Encoded sliced(records, k.version, std::string(k.options) + " small_slices by_slice");
        ASSERT_EQ(whole.status, 0) << cram_last_report();
        ASSERT_EQ(sliced.status, 0) << cram_last_report();
        ASSERT_EQ(sliced.c->curr_slice, 4);
        ASSERT_EQ(whole.c->curr_slice, sliced.c->curr_slice);
        // Compares the stored form, comp_size bytes of data, and not just the content. The method
        // is included, so both runs must also have chosen the same compression for each block.
        auto blockBytes = [](const cram_block* b) {
            return std::to_string(b->content_id) + "/" + std::to_string(b->method) + "/" +
                   std::to_string(b->uncomp_size) + ":" +
                   std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->comp_size));
        };
        EXPECT_EQ(blockBytes(whole.c->comp_hdr_block), blockBytes(sliced.c->comp_hdr_block));
        for (int i = 0; i < whole.c->curr_slice; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(blockBytes(whole.slice(i)->hdr_block), blockBytes(sliced.slice(i)->hdr_block));
            // Fatal, because the loop below uses one count to index the blocks of both containers.
            ASSERT_EQ(whole.slice(i)->hdr->num_blocks, sliced.slice(i)->hdr->num_blocks);
            for (int b = 0; b < whole.slice(i)->hdr->num_blocks; b++)
                EXPECT_EQ(blockBytes(whole.slice(i)->block[b]), blockBytes(sliced.slice(i)->block[b]));
        }
    }
}

// With 10,000 records per slice the small-slice bound is 2509: two runs
// in a row of at most that many records on one reference switch an
// automatic file to multi-reference containers.
TEST(CramEncode, SmallSlicesSwitchToMultiReference)
{
    for (int run : {2509, 2510}) {
        SCOPED_TRACE(run);
        ScratchDir d("cramenc");
        cram_fd* fd = cram_open(d.path("o.cram").c_str(), "wb0");
        cram_set_option(fd, CRAM_OPT_VERSION, "3.0");
        // No sequence is supplied for these contigs, so the records must be coded without a
        // reference.
        cram_set_option(fd, CRAM_OPT_NO_REF, 1);
        // -1 leaves the choice between single- and multi-reference containers to the writer, which
        // is what the test watches.
        cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, -1);
        cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 10);
        std::string text = "@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n@SQ\tSN:c3\tLN:100000\n";
        cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
        cram_set_header(fd, h);
        ASSERT_EQ(cram_write_sam_header(fd, h), 0);
        BamRecord* b = newBamRecord();
        // A BAM CIGAR word has the length above the low 4 bits and the operation in them;
        // operation 0 is M, so this is 4M.
        CigarWord cig = 4 << 4;
        int multiAt = -1;
        for (int tid = 0; tid < 3; tid++) {
            // The third contig gets one record, just enough to end the run on the second.
            for (int i = 0; i < (tid < 2 ? run : 1); i++) {
                ASSERT_EQ(b->build("r", 1, 0, tid, i, i + 4, 9, 1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), 0);
                ASSERT_EQ(cram_put_record(fd, b), 0);
                if (multiAt < 0 && fd->multi_seq == 1)
                    multiAt = tid;
            }
        }
        // With 2509, the runs on contigs 0 and 1 are both within the bound, so the switch is first
        // seen at the record of contig 2. With 2510 neither run counts as small and the mode never
        // becomes 1.
        EXPECT_EQ(multiAt, run == 2509 ? 2 : -1);
        EXPECT_EQ(cram_flush(fd), 0);
        EXPECT_EQ(cram_close(fd), 0);
        freeBamRecord(b);
        // Two full runs and the single last record: 5019 or 5021 in all. Reading the file back
        // shows that switching mode loses no records.
        cramkit::sh("samtools quickcheck " + d.path("o.cram") + " && test $(samtools view -c " + d.path("o.cram") +
                    ") = " + std::to_string(2 * run + 1));
    }
}

// Renumbering a 3.x container for a joined file: slice record counters
// written as LTF8 grow from one byte to two at 128, which moves every later
// landmark and the container length.
TEST(CramEncode, RenumberingAcrossAnLtf8Step)
{
    ScratchDir d("cramenc");
    {
        std::ofstream ref(d.path("ref.fa"));
        ref << ">c1\n" << kC1 << "\n";
    }
    cramkit::sh("samtools faidx " + d.path("ref.fa"));
    FAHandle fa(d.path("ref.fa").c_str());
    cram_fd* fd = cram_open(d.path("o.cram").c_str(), "wb0");
    cram_set_option(fd, CRAM_OPT_VERSION, "3.0");
    cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, 20);
    // 60 records at 20 per slice fill the three slices exactly.
    cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 3);
    std::string text = "@SQ\tSN:c1\tLN:40\n";
    cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
    cram_set_header(fd, h);
    cram_set_ref_provider(fd, getCramRef(&fa));
    ASSERT_EQ(cram_write_sam_header(fd, h), 0);
    BamRecord* b = newBamRecord();
    CigarWord cig = 4 << 4;
    // Positions run from 0 to 29 twice, so they drop back in the middle of the second slice.
    for (int i = 0; i < 60; i++) {
        std::string name = "r" + std::to_string(i);
        ASSERT_EQ(b->build(name.c_str(), name.size(), 0, 0, i % 30, i % 30 + 4, 9, 1, &cig, -1, -1, 0, 4, "ACGT",
                           nullptr, 0, nullptr),
                  0);
        ASSERT_EQ(cram_put_record(fd, b), 0);
    }
    freeBamRecord(b);
    cram_container* c = cram_close_container(fd);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->curr_slice, 3);
    ASSERT_EQ(cram_encode_container(fd, c), 0);
    // Copied now because renumbering changes the landmarks in place. At this point the slice
    // counters are 0, 20 and 40, one byte each.
    std::vector<int32> before(c->landmark, c->landmark + 3);
    int32 length = c->length;
    fd->record_counter = 110;  // 110 (one byte), 130 and 150 (two bytes each)
    ASSERT_EQ(cram_renumber_container(fd, c), 0);
    EXPECT_EQ(fd->record_counter, 170);
    EXPECT_EQ(c->record_counter, 110);
    // A landmark moves only when something before it grows. The counter of slice 0 stays at one
    // byte, so slice 1 keeps its place; that of slice 1 gains a byte and pushes slice 2 on by one.
    // The container length takes in the growth of both slices.
    EXPECT_EQ(c->landmark[0], before[0]);
    EXPECT_EQ(c->landmark[1], before[1]);
    EXPECT_EQ(c->landmark[2], before[2] + 1);
    EXPECT_EQ(c->length, length + 2);
    ASSERT_EQ(cram_write_container(fd, c), 0);
    cram_free_container(c);
    ASSERT_EQ(cram_close(fd), 0);
    std::string o = d.path("o.cram");
    // Reads the slice counters back from the file itself, so the renumbered headers are checked as
    // written and not just in memory.
    std::string slices = cramkit::sh(std::string(cramkit::python()) + " " + cramkit::script("cram_walk.py") +
                                     " headers " + o + " | awk '$1 == \"S\" { print $7 }'");
    EXPECT_EQ(slices, "110\n130\n150\n");
    // Decoding follows the shifted landmarks, so a wrong offset would break the list of names. tr
    // turns each newline into a space, which is why the expected text ends in one.
    EXPECT_EQ(cramkit::sh("samtools quickcheck -v " + o + " && samtools view -T " + d.path("ref.fa") + " " + o +
                          " | cut -f1 | tr '\\n' ' '"),
              [] {
                  std::string s;
                  for (int i = 0; i < 60; i++)
                      s += "r" + std::to_string(i) + " ";
                  return s;
              }());
    // Only after cram_close, since the file was using this provider. The handle itself is a local
    // and is not deleted.
    destroyCramRef(&fa);
}

// A reference that cannot be fetched fails the container with the cause.
TEST(CramEncode, MissingReferenceFailsTheContainer)
{
    ScratchDir d("cramenc");
    {
        std::ofstream ref(d.path("ref.fa"));
        ref << ">c1\n" << kC1 << "\n";
    }
    cramkit::sh("samtools faidx " + d.path("ref.fa"));
    FAHandle fa(d.path("ref.fa").c_str());
    cram_fd* fd = cram_open(d.path("o.cram").c_str(), "wb0");
    // The header lists a second contig that ref.fa does not hold, and the record below is placed
    // on it through index 1.
    std::string text = "@SQ\tSN:c1\tLN:40\n@SQ\tSN:gone\tLN:40\n";
    cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
    cram_set_header(fd, h);
    cram_set_ref_provider(fd, getCramRef(&fa));
    BamRecord* b = newBamRecord();
    CigarWord cig = 4 << 4;
    ASSERT_EQ(b->build("r", 1, 0, 1, 0, 4, 9, 1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), 0);
    // Intake succeeds, as the reference is fetched only when the container is encoded.
    ASSERT_EQ(cram_put_record(fd, b), 0);
    freeBamRecord(b);
    cram_container* c = cram_close_container(fd);
    EXPECT_EQ(cram_flush_container(fd, c), -1);
    // The reader's own cause, naming the contig.
    EXPECT_NE(fd->message.find("CramRef: Unknow reference gone"), std::string::npos) << fd->message;
    cram_free_container(c);
    fd->mode = 'r';  // nothing more to write
    cram_close(fd);
    destroyCramRef(&fa);
}

}  // namespace
