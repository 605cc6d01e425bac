// Compression headers and slice headers: every container of the peer files
// parses and agrees with the Python walker and the container frame; crafted
// headers show the defaults, the unknown keys, the map size checks and the
// file-wide "RR" switch; cut headers fail at every byte.

#include "readdata/cram/cram_headers.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramkit.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A cram_fd over a file or over bytes in memory.
struct ReadFile {
    // The file handle belongs to this struct and is closed in its destructor; cram_close is not
    // involved. A file opened by path gets its version when the test calls cram_read_file_def,
    // while bytes in memory have theirs passed in.
    cram_fd fd;
    std::string keep;
    explicit ReadFile(const std::string& path) { fd.fp = std::fopen(path.c_str(), "rb"); }
    ReadFile(const Bytes& bytes, int version) : keep(bytes.begin(), bytes.end())
    {
        // fmemopen reads straight from the buffer it is given, so keep must live as long as the
        // stream. The bytes are therefore copied into a member and not into a local of the
        // constructor.
        fd.fp = fmemopen(&keep[0], keep.size(), "rb");
        fd.version = version;
    }
    ~ReadFile()
    {
        if (fd.fp)
            std::fclose(fd.fp);
    }
};

// A RAW block holding `data`.
cram_block* rawBlock(int type, int id, const Bytes& data)
{
    cram_block* b = cram_new_block(type, id);
    if (!data.empty())
        cram_block_append(b, data.data(), data.size());
    // A RAW block is stored as it is, so both sizes equal the data length. They are set by hand
    // because appending alone is not relied on for them. An empty vector skips the append, as its
    // data pointer may be null.
    b->uncomp_size = b->comp_size = static_cast<int32>(data.size());
    return b;
}

void put(Bytes* out, int32 v)
{
    unsigned char buf[5];
    // Five bytes is the longest ITF8 form of a 32-bit value; -1 needs all of them, while 300 takes
    // two, 0x81 0x2c. itf8_put fills the buffer while the arguments are evaluated, before insert
    // copies from it.
    out->insert(out->end(), buf, buf + itf8_put(buf, v));
}

// Writes the bare characters with no length in front, which is how the two-letter keys stand in
// the maps.
void put(Bytes* out, const std::string& s)
{
    out->insert(out->end(), s.begin(), s.end());
}

// A map: ITF8 size, then the entry count and the entries.
Bytes map(int32 count, const Bytes& entries, int32 sizeDelta = 0)
{
    Bytes body;
    put(&body, count);
    body.insert(body.end(), entries.begin(), entries.end());
    Bytes out;
    // The declared size covers the count and the entries but not itself. A sizeDelta other than 0
    // makes the size disagree with the body by that many bytes, which is how the damaged maps are
    // made.
    put(&out, static_cast<int32>(body.size()) + sizeDelta);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Declared size 1, then an entry count of 0: the same bytes as map(0, {}). Three of them in a row
// form the smallest compression header that parses.
const Bytes kEmptyMap = {1, 0};

// Keeps the outcome of one parse and owns the header. The header stays null after a failed parse,
// and the destructor passes it on either way.
struct Parsed {
    cram_compression_header* h = nullptr;
    int err = 0;
    std::string stderrText;
    ~Parsed() { cram_free_compression_header(h); }
};

// With no fdIn each parse gets a fresh file state, so errors cannot carry over; passing one in
// lets a test watch state that lasts between headers. The error is copied out because the local
// file ends with the call. The block is freed before the caller looks at the header, so whatever
// is checked there must not point into it.
void parse(const Bytes& data, int version, Parsed* p, cram_fd* fdIn = nullptr)
{
    cram_fd local;
    cram_fd* fd = fdIn ? fdIn : &local;
    fd->version = version;
    cram_block* b = rawBlock(COMPRESSION_HEADER, 0, data);
    testing::internal::CaptureStderr();
    p->h = cram_parse_compression_header(fd, b);
    p->stderrText = testing::internal::GetCapturedStderr();
    p->err = fd->err;
    cram_free_block(b);
}

std::string row(const cram_compression_header* h, int r)
{
    // A row has four entries and no terminating NUL, so the length has to be given.
    return std::string(h->substitution_matrix[r], 4);
}

// {container, key, codec, parameter hex} of every data series with a codec.
using SeriesSet = std::set<std::tuple<int, std::string, int, std::string>>;

// Lower-case digits, two per byte, so that the text can be compared directly with the parameters
// reported by the walker.
std::string hex(const unsigned char* p, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST(CramHeaders, EveryPeerContainerParses)
{
    for (const auto& file : cramkit::peerFiles()) {
        const std::string& path = file.first;
        SCOPED_TRACE(path);
        SeriesSet expected;
        // Series with the null codec are left out because the parser does not list them either;
        // the "CF" entry in DataSeriesAndTagMaps shows this for a crafted header.
        for (const cramkit::SeriesEntry& e : cramkit::dataSeries(path))
            if (e.codec != 0)
                expected.emplace(e.container, e.key, e.codec, e.params);

        ReadFile f(path);
        cram_file_def def;
        ASSERT_EQ(cram_read_file_def(&f.fd, &def), 0);
        cram_sam_header* sh = cram_read_sam_header(&f.fd);
        ASSERT_TRUE(sh);
        cram_sam_header_release(sh);
        SeriesSet got;
        int64 records = 0;
        int index = 0;
        int tables = 0;
        // The loop stops on a null container, which stands both for the end of the file and for a
        // failure. The checks of err and eof after the loop tell the two apart.
        while (cram_container* c = cram_read_container(&f.fd)) {
            index++;
            cram_block* b = cram_read_block(&f.fd);
            ASSERT_TRUE(b);
            ASSERT_EQ(b->content_type, COMPRESSION_HEADER);
            // Block and parsed header are hung on the container and go with it in
            // cram_free_container, so neither is freed separately here.
            c->comp_hdr_block = b;
            c->comp_hdr = cram_parse_compression_header(&f.fd, b);
            ASSERT_TRUE(c->comp_hdr) << "container " << index;
            // The map is a table of chains, so each slot is followed through next. The codec
            // parameters are not copied into the entry: offset and size locate them in the block,
            // which must still be alive at this point.
            for (cram_map* m : c->comp_hdr->rec_encoding_map)
                for (; m; m = m->next)
                    got.emplace(index, std::string{char(m->key >> 8), char(m->key & 0xff)}, m->encoding,
                                hex(b->data + m->offset, m->size));
            // Every slice begins at its landmark, and the last one ends
            // where the container does.
            int64 sliceRecords = 0;
            for (int32 i = 0; i < c->num_landmarks; i++) {
                // Landmarks count from the end of the container header, which lies offset bytes
                // after file_pos. The check comes before the read, so it also proves that the
                // slice before it was consumed to its last byte.
                EXPECT_EQ(std::ftell(f.fd.fp), c->file_pos + c->offset + c->landmark[i]);
                cram_slice* s = cram_read_slice(&f.fd);
                ASSERT_TRUE(s) << "container " << index << " slice " << i;
                sliceRecords += s->hdr->num_records;
                // Peers store tags in blocks named by the tag (ids far
                // above 1023): those slices get no table.
                bool small = true;
                // Only EXTERNAL blocks decide whether there is a table; one id outside 0 to 1023
                // is enough to lose it for the whole slice.
                for (int32 j = 0; j < s->hdr->num_blocks; j++)
                    small &= s->block[j]->content_type != EXTERNAL ||
                             (s->block[j]->content_id >= 0 && s->block[j]->content_id < 1024);
                EXPECT_EQ(s->block_by_id != nullptr, small);
                tables += small;
                EXPECT_EQ(s->last_apos, s->hdr->ref_seq_start);
                // Reference id -2 marks a container whose records lie on several references, and
                // its slices must say the same.
                if (c->ref_seq_id == -2) {
                    EXPECT_EQ(s->hdr->ref_seq_id, -2);
                }
                // A slice's counter is the container's counter plus the records of the slices
                // before it. sliceRecords already includes the current slice, hence the
                // subtraction: with counter 1000 and slices of 300 and 200 records, the second
                // must say 1000 + 500 - 200 = 1300.
                EXPECT_EQ(s->hdr->record_counter, c->record_counter + sliceRecords - s->hdr->num_records);
                cram_free_slice(s);
            }
            EXPECT_EQ(sliceRecords, c->num_records);
            records += c->num_records;
            EXPECT_EQ(std::ftell(f.fd.fp), c->file_pos + c->offset + c->length);
            // The position was compared just above. Seeking there anyway keeps a mismatch in one
            // container from spoiling the reading of all that follow.
            std::fseek(f.fd.fp, c->file_pos + c->offset + c->length, SEEK_SET);
            cram_free_container(c);
        }
        EXPECT_EQ(f.fd.err, 0);
        EXPECT_EQ(f.fd.eof, 1);
        EXPECT_EQ(got, expected);
        // Only records how many slices of the file got a table in the test report; nothing is
        // asserted about the number.
        RecordProperty(path, tables);
        EXPECT_EQ(std::to_string(records) + "\n", cramkit::sh("samtools view -c -T " + file.second + " " + path));
    }
}

TEST(CramHeaders, PreservationMapDefaultsAndKeys)
{
    {
        Parsed p;
        // With no keys at all, the values below are the parser's own defaults: names not included,
        // positions stored as deltas, and a substitution row that lists the other bases in the
        // order A, C, G, T, N.
        parse(concat({kEmptyMap, kEmptyMap, kEmptyMap}), 0x300, &p);
        ASSERT_TRUE(p.h);
        EXPECT_EQ(p.h->read_names_included, 0);
        EXPECT_EQ(p.h->AP_delta, 1);
        EXPECT_EQ(row(p.h, 0), "CGTN");
        EXPECT_EQ(row(p.h, 4), "ACGT");
        EXPECT_EQ(p.h->nTL, 0);
        EXPECT_EQ(p.h->TD_blk, nullptr);
        EXPECT_EQ(p.stderrText, "");
    }
    {
        // RN 1, AP 0, a matrix, an unknown one-byte key, then a dictionary
        // whose last line lacks its NUL.
        Bytes entries;
        put(&entries, "RN");
        entries.push_back(1);
        put(&entries, "AP");
        entries.push_back(0);
        put(&entries, "SM");
        // Row A: codes of C, G, T, N = 3, 2, 1, 0 -> entries N T G C.
        entries.insert(entries.end(), {0xe4, 0x1b, 0x1b, 0x1b, 0x1b});
        put(&entries, "XY");
        entries.push_back(7);
        put(&entries, "TD");
        // The dictionary length counts its NULs: "NMiMDZ" with its NUL is 7 bytes and "RGZX"
        // without one is 4, together 11.
        put(&entries, 11);
        entries.insert(entries.end(), {'N', 'M', 'i', 'M', 'D', 'Z', 0, 'R', 'G', 'Z', 'X'});
        Parsed p;
        parse(concat({map(5, entries), kEmptyMap, kEmptyMap}), 0x300, &p);
        ASSERT_TRUE(p.h);
        // The unknown key is reported but does not end the parse. Its one-byte value has to be
        // stepped over exactly, or the dictionary that follows would be read from the wrong place.
        EXPECT_EQ(p.stderrText, "Unrecognised preservation map key XY\n");
        EXPECT_EQ(p.h->read_names_included, 1);
        EXPECT_EQ(p.h->AP_delta, 0);
        EXPECT_EQ(row(p.h, 0), "NTGC");
        // Row C comes from 0x1b, bits 00 01 10 11: A, G, T and N get the codes 0, 1, 2 and 3, so
        // the row reads in that order. Row A, 0xe4, holds the codes 3, 2, 1, 0 and comes out
        // reversed.
        EXPECT_EQ(row(p.h, 1), "AGTN");
        ASSERT_EQ(p.h->nTL, 2);
        EXPECT_STREQ(reinterpret_cast<char*>(p.h->TL[0]), "NMiMDZ");
        EXPECT_STREQ(reinterpret_cast<char*>(p.h->TL[1]), "RGZX");
        EXPECT_EQ(cram_preservation_value(p.h, "RN", -1), 1);
        EXPECT_EQ(cram_preservation_value(p.h, "XY", -1), -1);
        // For the matrix the value is an offset into the block, not a number from it. The sum
        // walks there: map size, entry count, key and value of "RN", key and value of "AP", then
        // the key "SM", which makes 10.
        EXPECT_EQ(cram_preservation_value(p.h, "SM", -1), 1 + 1 + 2 + 1 + 2 + 1 + 2);
    }
    {
        // "TD" of length 0: no dictionary.
        Bytes entries;
        put(&entries, "TD");
        put(&entries, 0);
        Parsed p;
        parse(concat({map(1, entries), kEmptyMap, kEmptyMap}), 0x300, &p);
        ASSERT_TRUE(p.h);
        EXPECT_EQ(p.h->nTL, 0);
        EXPECT_EQ(p.h->TD_blk, nullptr);
    }
}

TEST(CramHeaders, ReferenceSwitchHoldsForTheFile)
{
    cram_fd fd;
    // One file is used for all rounds. The sequence 0, 1, 0 shows that a later header can turn the
    // switch in either direction, not just set it once.
    for (int rr : {0, 1, 0}) {
        Bytes entries;
        put(&entries, "RR");
        entries.push_back(static_cast<unsigned char>(rr));
        Parsed p;
        parse(concat({map(1, entries), kEmptyMap, kEmptyMap}), 0x300, &p, &fd);
        ASSERT_TRUE(p.h);
        EXPECT_EQ(fd.no_ref, rr == 0);
        // A header without "RR" leaves the file's switch alone.
        Parsed q;
        parse(concat({kEmptyMap, kEmptyMap, kEmptyMap}), 0x300, &q, &fd);
        EXPECT_EQ(fd.no_ref, rr == 0);
    }
}

TEST(CramHeaders, DataSeriesAndTagMaps)
{
    Bytes series;
    // BF EXTERNAL block 15; a null encoding; TM; an unknown key.
    put(&series, "BF");
    put(&series, E_EXTERNAL);
    put(&series, 1);
    put(&series, 15);
    put(&series, "CF");
    put(&series, E_NULL);
    put(&series, 0);
    put(&series, "TM");
    put(&series, E_EXTERNAL);
    put(&series, 1);
    put(&series, 40);
    put(&series, "ZZ");
    put(&series, E_EXTERNAL);
    put(&series, 1);
    put(&series, 41);
    Bytes tags;
    // A tag key packs the two letters of the name and the type letter into one number. It needs 23
    // bits, so ITF8 writes it as 0xe0 and three bytes, the same form the "bad tag codec" case
    // spells out by hand.
    put(&tags, 'N' << 16 | 'M' << 8 | 'c');
    put(&tags, E_EXTERNAL);
    // The parameter size is in bytes: 5000 takes two in ITF8, while the block ids of the series
    // above are below 128 and take one.
    put(&tags, 2);
    put(&tags, 5000);

    struct Case {
        const char* name;
        Bytes data;
        bool ok;
    } cases[] = {
        {"good", concat({kEmptyMap, map(4, series), map(1, tags)}), true},
        {"series map longer than declared", concat({kEmptyMap, map(4, series, -1), map(1, tags)}), false},
        {"series map shorter than declared", concat({kEmptyMap, map(4, series, +1), map(1, tags)}), false},
        {"tag map shorter than declared", concat({kEmptyMap, map(4, series), map(1, tags, +1)}), false},
        {"preservation map size", concat({map(0, {}, 1), map(4, series), map(1, tags)}), false},
        {"bad codec parameters", concat({kEmptyMap, map(1, {'B', 'F', E_BETA, 1, 0}), kEmptyMap}), false},
        {"bad tag codec", concat({kEmptyMap, kEmptyMap, map(1, {0xe0, 'X', 'X', 'Z', 99, 0})}), false},
        {"count beyond the bytes", concat({kEmptyMap, map(9, series), map(1, tags)}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        parse(c.data, 0x300, &p);
        ASSERT_EQ(p.h != nullptr, c.ok);
        if (!c.ok) {
            // Every damaged header must give the same error, whichever of the three maps is at
            // fault.
            EXPECT_EQ(p.err, CRAM_ERR_IO);
            continue;
        }
        EXPECT_EQ(p.stderrText, "Unrecognised key: ZZ\n");
        ASSERT_TRUE(p.h->codecs[DS_BF]);
        EXPECT_EQ(p.h->codecs[DS_BF]->codec, E_EXTERNAL);
        EXPECT_EQ(p.h->codecs[DS_CF], nullptr);
        // "TM" is a known key, so it is not reported as "ZZ" is, and it stays in the encoding map,
        // but no codec is built for it. "CF" with its null encoding is missing from both.
        EXPECT_EQ(p.h->codecs[DS_TM], nullptr);
        std::set<std::string> keys;
        for (cram_map* m : p.h->rec_encoding_map)
            for (; m; m = m->next)
                keys.insert(std::string{char(m->key >> 8), char(m->key & 0xff)});
        EXPECT_EQ(keys, (std::set<std::string>{"BF", "TM", "ZZ"}));
        // The slot is found from the two letters of the name alone, while the entry's key carries
        // the type letter as well.
        cram_map* tag = p.h->tag_encoding_map[CRAM_MAP('N', 'M')];
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->key, 'N' << 16 | 'M' << 8 | 'c');
        ASSERT_TRUE(tag->codec);
        EXPECT_EQ(tag->codec->external.content_id, 5000);
    }
}

// The first compression header and first slice header block of a file.
void firstHeaders(const std::string& path, Bytes* comp, Bytes* slice, int* version)
{
    // The function returns void and gives its results through pointers because the ASSERT macros
    // can only be used in functions without a return value. If one fails, the outputs may still be
    // empty.
    ReadFile f(path);
    cram_file_def def;
    ASSERT_EQ(cram_read_file_def(&f.fd, &def), 0);
    *version = f.fd.version;
    cram_sam_header* sh = cram_read_sam_header(&f.fd);
    ASSERT_TRUE(sh);
    cram_sam_header_release(sh);
    cram_container* c = cram_read_container(&f.fd);
    ASSERT_TRUE(c);
    cram_block* b = cram_read_block(&f.fd);
    ASSERT_TRUE(b);
    ASSERT_EQ(cram_uncompress_block(b), 0);
    // The bytes are copied after uncompressing and before the block is freed, so the tests can cut
    // plain header bytes at any length.
    comp->assign(b->data, b->data + b->uncomp_size);
    cram_free_block(b);
    b = cram_read_block(&f.fd);
    ASSERT_TRUE(b);
    ASSERT_EQ(cram_uncompress_block(b), 0);
    slice->assign(b->data, b->data + b->uncomp_size);
    cram_free_block(b);
    cram_free_container(c);
}

TEST(CramHeaders, CutHeadersFailAtEveryByte)
{
    for (const std::string& path : {cramkit::path("main.v3.0.cram"), cramkit::path("multiref.v2.1.cram"),
                                    cramkit::committed("picard_main.cram")}) {
        SCOPED_TRACE(path);
        Bytes comp, slice;
        int version = 0;
        firstHeaders(path, &comp, &slice, &version);
        // Stops one short of the full length, since the whole header is valid. Length 0 is
        // included, so an empty block must fail too.
        for (size_t n = 0; n < comp.size(); n++) {
            Parsed p;
            parse(Bytes(comp.begin(), comp.begin() + static_cast<long>(n)), version, &p);
            EXPECT_EQ(p.h, nullptr) << n;
            EXPECT_EQ(p.err, CRAM_ERR_IO) << n;
        }
        // A slice header parses from the first length that holds its
        // fields (3.0 headers may carry tags after the MD5, which are not
        // read) and fails below it.
        size_t firstOk = 0;
        for (size_t n = 0; n <= slice.size(); n++) {
            cram_fd fd;
            fd.version = version;
            cram_block* b = rawBlock(MAPPED_SLICE, 0, Bytes(slice.begin(), slice.begin() + static_cast<long>(n)));
            cram_slice_header* h = cram_parse_slice_header(&fd, b);
            // A firstOk of 0 means that nothing has parsed so far, and it is set once. The check
            // below then demands a single switch from failing to parsing: every shorter prefix
            // fails and every longer one succeeds.
            if (h && !firstOk)
                firstOk = n;
            EXPECT_EQ(h != nullptr, firstOk && n >= firstOk) << n;
            EXPECT_EQ(fd.err, h ? 0 : CRAM_ERR_IO) << n;
            cram_free_slice_header(h);
            cram_free_block(b);
        }
        // The MD5 alone is 16 bytes and the number fields come before it, so a header that parsed
        // from 16 bytes or fewer would have skipped something.
        EXPECT_GT(firstOk, 16u);
        // Before 3.0 nothing follows the MD5, so only the complete header may parse.
        if (version < 0x300) {
            EXPECT_EQ(firstOk, slice.size());
        }
    }
}

TEST(CramHeaders, SliceHeaderLayoutsByVersion)
{
    // Reference 3, start 100, span 50, 7 records, counter 300 (LTF8 and
    // ITF8 agree below 128 * 256), 2 blocks, ids 11 and 12, embedded -1.
    Bytes mapped;
    for (int32 v : {3, 100, 50, 7})
        put(&mapped, v);
    // The counter is kept apart from the other fields because the 1.0 layout has none, and the
    // cases put the pieces together by version.
    Bytes counter;
    put(&counter, 300);
    Bytes rest;
    // The first 2 is the number of blocks and the second the number of ids that follow. The final
    // -1 means that no block holds an embedded reference.
    for (int32 v : {2, 2, 11, 12, -1})
        put(&rest, v);
    Bytes md5(16, 0xab);
    struct Case {
        int version;
        int type;
        Bytes data;
        int32 ref;
        int64 counter;
        bool md5;
    } cases[] = {
        {0x100, MAPPED_SLICE, concat({mapped, rest}), 3, 0, false},
        {0x201, MAPPED_SLICE, concat({mapped, counter, rest, md5}), 3, 300, true},
        {0x300, MAPPED_SLICE, concat({mapped, counter, rest, md5}), 3, 300, true},
        // An unmapped slice carries no reference fields and no embedded id.
        {0x300, UNMAPPED_SLICE, concat({Bytes{7}, counter, Bytes{2, 2, 11, 12}, md5}), -1, 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        cram_fd fd;
        fd.version = c.version;
        cram_block* b = rawBlock(c.type, 0, c.data);
        cram_slice_header* h = cram_parse_slice_header(&fd, b);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->ref_seq_id, c.ref);
        EXPECT_EQ(h->num_records, 7);
        EXPECT_EQ(h->record_counter, c.counter);
        EXPECT_EQ(h->num_blocks, 2);
        ASSERT_EQ(h->num_content_ids, 2);
        EXPECT_EQ(h->block_content_ids[1], 12);
        EXPECT_EQ(h->ref_base_id, -1);
        // A layout without an MD5 must leave the field zero, so the 1.0 case expects 0 where the
        // others find the 0xab filler.
        EXPECT_EQ(h->md5[0], c.md5 ? 0xab : 0);
        cram_free_slice_header(h);
        cram_free_block(b);
    }
    // Another block type is not a slice header.
    cram_fd fd;
    // The bytes are those of a valid 3.0 mapped slice header, so the block type alone makes the
    // parse fail.
    fd.version = 0x300;
    cram_block* b = rawBlock(EXTERNAL, 0, concat({mapped, counter, rest, md5}));
    EXPECT_EQ(cram_parse_slice_header(&fd, b), nullptr);
    EXPECT_EQ(fd.err, CRAM_ERR_IO);
    cram_free_block(b);
}

// Writes a slice: a header block listing the given EXTERNAL blocks, then
// the blocks; or, with `firstType`, a first block of that type instead.
Bytes sliceBytes(const std::vector<int32>& ids, int firstType = MAPPED_SLICE)
{
    char* buf = nullptr;
    size_t size = 0;
    cram_fd fd;
    fd.version = 0x300;
    // open_memstream sets buf and size only at a flush or close, so both are read after the fclose
    // below. The buffer then belongs to the caller and is released with free.
    fd.fp = open_memstream(&buf, &size);
    Bytes hdr;
    // Reference 0, start 1, span 10 and one record.
    for (int32 v : {0, 1, 10, 1})
        put(&hdr, v);
    put(&hdr, 0);  // counter
    // The count is written twice, once as the number of blocks and once as the number of ids
    // listed, since every block here is EXTERNAL and has its id in the list.
    put(&hdr, static_cast<int32>(ids.size()));
    put(&hdr, static_cast<int32>(ids.size()));
    for (int32 id : ids)
        put(&hdr, id);
    put(&hdr, -1);
    // Sixteen zero bytes stand in the place of the reference MD5, which the 3.0 layout requires.
    hdr.insert(hdr.end(), 16, 0);
    cram_block* h = rawBlock(firstType, 0, hdr);
    cram_write_block(&fd, h);
    cram_free_block(h);
    for (int32 id : ids) {
        cram_block* d = rawBlock(EXTERNAL, id, Bytes{1, 2, 3});
        cram_write_block(&fd, d);
        cram_free_block(d);
    }
    std::fclose(fd.fp);
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

TEST(CramHeaders, SlicesReadWithOrWithoutTheTable)
{
    // The ids probe the bounds of the table: 0 and 1023 are the lowest and highest that fit, while
    // 1024 or -1 takes the table from the whole slice even though 11 would fit. A slice with no
    // blocks still gets one.
    const struct Case {
        std::vector<int32> ids;
        bool table;
    } cases[] = {
        {{0, 11, 1023}, true},
        {{}, true},
        {{11, 1024}, false},
        {{-1, 11}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids.size());
        Bytes bytes = sliceBytes(c.ids);
        ReadFile f(bytes, 0x300);
        cram_slice* s = cram_read_slice(&f.fd);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->block_by_id != nullptr, c.table);
        ASSERT_EQ(s->hdr->num_blocks, static_cast<int32>(c.ids.size()));
        for (size_t i = 0; i < c.ids.size(); i++)
            EXPECT_EQ(s->block[i]->content_id, c.ids[i]);
        // Of the cases with a table only the first lists any ids, so block 2 exists here and is
        // the one with id 1023.
        if (c.table && !c.ids.empty()) {
            EXPECT_EQ(s->block_by_id[1023], s->block[2]);
        }
        // Header and data sizes together must account for every byte of the slice, with or without
        // the table.
        EXPECT_EQ(s->hdr_size + s->data_size, static_cast<int64>(bytes.size()));
        // The work blocks are made by the reader and do not come from the stream, so they are
        // there even for the slice that lists no blocks.
        EXPECT_EQ(s->work[SLICE_QUAL_BLK]->content_id, 12);
        cram_free_slice(s);
    }

    // A slice that does not begin with a slice header.
    cram_clear_report();
    // The first block is otherwise well formed, so the report names its type as the reason for the
    // failure.
    Bytes bytes = sliceBytes({11}, EXTERNAL);
    ReadFile f(bytes, 0x300);
    EXPECT_EQ(cram_read_slice(&f.fd), nullptr);
    EXPECT_EQ(f.fd.err, CRAM_ERR_IO);
    EXPECT_STREQ(cram_last_report(), "Unexpected block of type EXTERNAL\n");

    // A slice cut inside its blocks, and one listing more blocks than the
    // stream holds.
    Bytes three = sliceBytes({11, 12, 13});
    // The last 3.0 block has five header bytes, three data bytes and a four-byte checksum, 12 in
    // all. One byte less cuts the checksum; ten less leave only two bytes of the block's header.
    for (size_t n : {three.size() - 1, three.size() - 10}) {
        ReadFile cut(Bytes(three.begin(), three.begin() + static_cast<long>(n)), 0x300);
        EXPECT_EQ(cram_read_slice(&cut.fd), nullptr);
        EXPECT_EQ(cut.fd.err, CRAM_ERR_IO);
    }
}

}  // namespace
