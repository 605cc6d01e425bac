// The frame of CRAM files: file definitions, container headers with their
// CRC-32, landmarks against samtools' .crai, record counts against
// samtools view -c, the end-of-file container and the end-of-file states.

#include "readdata/cram/cram_container.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramkit.h"

namespace {

// A cram_fd reading a file, closed with the object.
struct ReadFile {
    cram_fd fd;
    // A file that can't be opened leaves fp null; walk checks for this, and the destructor then
    // has nothing to close.
    explicit ReadFile(const std::string& path) { fd.fp = std::fopen(path.c_str(), "rb"); }
    ~ReadFile()
    {
        if (fd.fp)
            std::fclose(fd.fp);
    }
};

struct Walk {
    // Stays -1 when the file definition was refused and no container was read. After a walk 1 is a
    // clean end, 2 an end without the expected EOF container, and 0 goes with a failed read.
    int eof = -1;
    int err = 0;
    int64 records = 0;
    bool multiRef = false;
    // {container offset, slice offset from the header's end, slice size}
    std::set<std::tuple<int64, int64, int64>> slices;
    // The first entry is the end of the header container, which is also where the first data
    // container begins; the damage tests use it to find their target.
    std::vector<int64> containerEnds;
};

// Reads the definition, skips the header container, then walks every
// container header, skipping its blocks by length.
Walk walk(const std::string& path, bool ignoreCrc = false)
{
    Walk w;
    ReadFile f(path);
    EXPECT_TRUE(f.fd.fp) << path;
    f.fd.ignore_crc32 = ignoreCrc;
    cram_file_def def;
    // Returns before eof is copied, so a bad definition shows in err alone.
    if (cram_read_file_def(&f.fd, &def) != 0) {
        w.err = f.fd.err;
        return w;
    }
    // The first container carries the SAM header, so its records and landmarks stay out of the
    // totals. Its end is still recorded.
    bool header = true;
    while (cram_container* c = cram_read_container(&f.fd)) {
        if (!header) {
            w.records += c->num_records;
            w.multiRef |= c->ref_seq_id == -2;
            for (int32 i = 0; i < c->num_landmarks; i++) {
                // A slice runs to the next landmark, the last one to the end of the container's
                // data. Landmarks 100 and 400 in a length of 900 give sizes 300 and 500.
                int64 end = i + 1 < c->num_landmarks ? c->landmark[i + 1] : c->length;
                w.slices.emplace(c->file_pos, c->landmark[i], end - c->landmark[i]);
            }
        }
        header = false;
        // Reading a container stops right after its header, so skipping length bytes lands on the
        // next header. A wrong length would derail the rest of the walk.
        EXPECT_EQ(std::fseek(f.fd.fp, c->length, SEEK_CUR), 0);
        // The offset field is the size of the container header in bytes, so position, header and
        // data add up to where the next container starts.
        w.containerEnds.push_back(c->file_pos + c->offset + c->length);
        cram_free_container(c);
    }
    w.eof = f.fd.eof;
    w.err = f.fd.err;
    return w;
}

TEST(CramContainer, LandmarksAndCountsAgreeWithSamtools)
{
    ScratchDir d;
    for (const auto& file : cramkit::peerFiles()) {
        const std::string& path = file.first;
        SCOPED_TRACE(path);
        Walk w = walk(path);
        EXPECT_EQ(w.err, 0);
        EXPECT_EQ(w.eof, 1);
        EXPECT_EQ(std::to_string(w.records) + "\n", cramkit::sh("samtools view -c -T " + file.second + " " + path));
        // The index is made next to a copy in the scratch directory, so nothing is written beside
        // the test data.
        std::string copy = d.path("x.cram");
        cramkit::sh("cp " + path + " " + copy + " && samtools index " + copy);
        std::istringstream crai(cramkit::sh("zcat " + copy + ".crai"));
        std::set<std::tuple<int64, int64, int64>> fromCrai;
        int64 ref, start, span, container, slice, size;
        // A .crai line has six numbers, and the last three are the container's offset, the slice's
        // offset from the end of the container header and the slice's size, the same triple that
        // walk collects.
        while (crai >> ref >> start >> span >> container >> slice >> size)
            fromCrai.emplace(container, slice, size);
        // A multi-reference slice has one .crai line per reference.
        EXPECT_EQ(w.slices, fromCrai);
        // Makes sure that the set really covers multi-reference containers, which carry -2 as
        // their reference id.
        if (path.find("multiref") != std::string::npos) {
            EXPECT_TRUE(w.multiRef);
        }
    }
}

TEST(CramContainer, EndOfFileContainerAndStates)
{
    for (const cramkit::KitFile& k : cramkit::files()) {
        SCOPED_TRACE(k.name);
        std::string path = cramkit::path(k.name);
        std::string bytes = readWhole(path);
        int version = k.version == "3.0" ? 0x300 : k.version == "2.1" ? 0x201 : 0x200;
        size_t n;
        const unsigned char* eof = cram_eof_container(version, &n);
        // The EOF container is a fixed run of bytes for a given version; 3.0 has two CRC-32 fields
        // of 4 bytes each, for container header and block, which explains 38 against 30.
        EXPECT_EQ(n, version >= 0x300 ? 38u : 30u);
        Walk w = walk(path);
        ASSERT_GE(w.containerEnds.size(), 2u);
        if (version == 0x200) {
            // 2.0 files have no EOF container and still end cleanly.
            EXPECT_EQ(w.eof, 1);
            continue;
        }
        EXPECT_EQ(bytes.substr(bytes.size() - n), std::string(reinterpret_cast<const char*>(eof), n));
        // Cut after the last data container: the end is not clean.
        ScratchDir d;
        std::string cut = d.path("cut.cram");
        writeWhole(cut, bytes.substr(0, bytes.size() - n));
        // A missing EOF container changes the end state to 2 but is no error, so callers have to
        // look at eof as well as err.
        EXPECT_EQ(walk(cut).eof, 2);
        EXPECT_EQ(walk(cut).err, 0);
    }
}

TEST(CramContainer, HeadersRewriteToTheirOwnBytes)
{
    std::string path = cramkit::path("multiref.v3.0.cram");
    for (const char* name : {"multiref.v3.0.cram", "multiref.v2.1.cram", "main.v2.0.cram"}) {
        SCOPED_TRACE(name);
        path = cramkit::path(name);
        std::string bytes = readWhole(path);
        ReadFile f(path);
        cram_file_def def;
        ASSERT_EQ(cram_read_file_def(&f.fd, &def), 0);
        int count = 0;
        while (cram_container* c = cram_read_container(&f.fd)) {
            // An ITF8 integer takes at most 5 bytes, so the buffer grows by 5 for each landmark on
            // top of the room for the other fields.
            std::vector<unsigned char> out(45 + 5 * c->num_landmarks);
            int len = cram_encode_container_header(&f.fd, c, out.data());
            EXPECT_EQ(len, c->offset);
            // The comparison works because these files store their integers in the shortest form.
            // The test further down shows that Picard's files do not always do so.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), len),
                      bytes.substr(static_cast<size_t>(c->file_pos), static_cast<size_t>(len)))
                << "container at " << c->file_pos;
            std::fseek(f.fd.fp, c->length, SEEK_CUR);
            cram_free_container(c);
            count++;
        }
        EXPECT_GT(count, 2);
    }
}

TEST(CramContainer, DamagedHeadersFail)
{
    ScratchDir d;
    std::string path = cramkit::path("main.v3.0.cram");
    std::string bytes = readWhole(path);
    Walk good = walk(path);
    ASSERT_GE(good.containerEnds.size(), 2u);
    // The first data container starts where the header container ends.
    size_t first = static_cast<size_t>(good.containerEnds[0]);

    // A flipped byte in a 3.0 container header: CRC-32 failure, unless
    // told to ignore it.
    std::string flipped = bytes;
    // Byte 6 lies behind the four bytes of the container length, so the walk still finds the next
    // container once the CRC check is turned off.
    flipped[first + 6] ^= 0x01;
    writeWhole(d.path("flip.cram"), flipped);
    cram_clear_report();
    Walk w = walk(d.path("flip.cram"));
    EXPECT_EQ(w.err & CRAM_ERR_IO, CRAM_ERR_IO);
    EXPECT_STREQ(cram_last_report(), "Container header CRC32 failure\n");
    cram_clear_report();
    EXPECT_EQ(walk(d.path("flip.cram"), true).err, 0);
    EXPECT_STREQ(cram_last_report(), "");

    // Versions.
    const struct Case {
        unsigned char major, minor;
        const char* report;
        int flag;
    } cases[] = {
        {0, 1, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 0.1\n", CRAM_ERR_HEADER},
        {4, 0, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 4.0\n", CRAM_ERR_HEADER},
        {3, 1, "CRAM version 3.1 is not supported (versions 1.0, 2.0, 2.1 and 3.0 are read)\n", CRAM_ERR_HEADER},
    };
    for (const Case& c : cases) {
        std::string v = bytes;
        // The definition starts with the four letters CRAM, followed by the major version at byte
        // 4 and the minor at byte 5.
        v[4] = static_cast<char>(c.major);
        v[5] = static_cast<char>(c.minor);
        writeWhole(d.path("v.cram"), v);
        cram_clear_report();
        EXPECT_EQ(walk(d.path("v.cram")).err, c.flag);
        EXPECT_STREQ(cram_last_report(), c.report);
    }
    // The file definition is 26 bytes long, so 20 bytes end inside it. A short definition is an
    // I/O error, while the wrong magic in the next case is a header error.
    writeWhole(d.path("short.cram"), bytes.substr(0, 20));
    EXPECT_EQ(walk(d.path("short.cram")).err, CRAM_ERR_IO);
    writeWhole(d.path("magic.cram"), "BAM\1" + bytes.substr(4));
    EXPECT_EQ(walk(d.path("magic.cram")).err, CRAM_ERR_HEADER);

    // A container header cut at every byte fails with a format error.
    ReadFile f(path);
    cram_file_def def;
    ASSERT_EQ(cram_read_file_def(&f.fd, &def), 0);
    std::fseek(f.fd.fp, static_cast<long>(first), SEEK_SET);
    cram_container* c = cram_read_container(&f.fd);
    ASSERT_TRUE(c);
    int64 headerBytes = c->offset;
    cram_free_container(c);
    // Starts at 1 because a cut of 0 bytes would end the file between two containers, which is an
    // end state and not a damaged header.
    for (int64 cutAt = 1; cutAt < headerBytes; cutAt++) {
        writeWhole(d.path("t.cram"), bytes.substr(0, first + static_cast<size_t>(cutAt)));
        Walk t = walk(d.path("t.cram"));
        EXPECT_EQ(t.err, CRAM_ERR_IO) << cutAt;
        EXPECT_EQ(t.eof, 0) << cutAt;
    }
}

TEST(CramContainer, SamtoolsThreeOneIsRefusedAtTheDefinition)
{
    ScratchDir d;
    std::string out = d.path("v31.cram");
    // Receives the command's exit status, so a samtools that can't write this version leads to a
    // skipped test and not to a failure.
    int status = 0;
    cramkit::sh("samtools view -T " + cramkit::path("ref.fa") + " -O cram,version=3.1 -o " + out + " " +
                    cramkit::path("multiref.sam"),
                &status);
    if (status != 0)
        GTEST_SKIP() << "this samtools cannot write CRAM 3.1";
    cram_clear_report();
    Walk w = walk(out);
    EXPECT_EQ(w.err, CRAM_ERR_HEADER);
    EXPECT_STREQ(cram_last_report(), "CRAM version 3.1 is not supported (versions 1.0, 2.0, 2.1 and 3.0 are read)\n");
}

TEST(CramContainer, SamHeadersReadFromPeerFiles)
{
    for (const auto& file : cramkit::peerFiles()) {
        SCOPED_TRACE(file.first);
        ReadFile f(file.first);
        cram_file_def def;
        ASSERT_EQ(cram_read_file_def(&f.fd, &def), 0);
        cram_sam_header* h = cram_read_sam_header(&f.fd);
        ASSERT_TRUE(h);
        // Without --no-PG samtools would add a @PG line of its own and the texts would differ.
        EXPECT_EQ(std::string(cram_sam_header_text(h), cram_sam_header_length(h)),
                  cramkit::sh("samtools view --no-PG -H " + file.first));
        cram_sam_header_release(h);
        // The first data container follows.
        cram_container* c = cram_read_container(&f.fd);
        ASSERT_TRUE(c);
        // Reading the SAM header must leave the file at the container after it, past whatever
        // padding the header container has, and record that position in first_container.
        EXPECT_EQ(c->file_pos, f.fd.first_container);
        cram_free_container(c);
    }
}

TEST(CramContainer, HeaderOnlyFilesOpenInSamtools)
{
    ScratchDir d;
    const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:r\tSM:s\n@CO\tsome: words\n";
    for (int version : {0x201, 0x300}) {
        for (int level : {0, 5}) {
            SCOPED_TRACE(std::to_string(version) + " level " + std::to_string(level));
            std::string out = d.path("h.cram");
            cram_fd fd;
            fd.fp = std::fopen(out.c_str(), "wb");
            fd.mode = 'w';
            fd.version = version;
            fd.level = level;
            fd.no_ref = 1;
            // The file name field of the definition follows the magic and the two version bytes,
            // so it starts at offset 6.
            std::memcpy(fd.file_def + 6, "header-only", 11);
            cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
            ASSERT_TRUE(h);
            // The file is complete with these two calls: the first writes everything up to the end
            // of the header container, the second the EOF container, which quickcheck looks for.
            ASSERT_EQ(cram_write_sam_header(&fd, h), 0);
            ASSERT_EQ(cram_write_eof_container(&fd), 0);
            std::fclose(fd.fp);
            cram_sam_header_release(h);
            cramkit::sh("samtools quickcheck -v " + out);
            std::string header = cramkit::sh("samtools view --no-PG -H " + out);
            EXPECT_NE(header.find("@SQ\tSN:c1\tLN:1000\n"), std::string::npos) << header;
            EXPECT_NE(header.find("@CO\tsome: words\n"), std::string::npos) << header;

            // The container's length is the bytes of its blocks; 3.x pads
            // with half the header block, 2.x carries 10,000 zero bytes.
            std::string bytes = readWhole(out);
            EXPECT_EQ(bytes.substr(6, 11), "header-only");
            ReadFile r(out);
            cram_file_def def;
            ASSERT_EQ(cram_read_file_def(&r.fd, &def), 0);
            EXPECT_EQ(r.fd.version, version);
            cram_container* c = cram_read_container(&r.fd);
            ASSERT_TRUE(c);
            int64 blocksAt = c->file_pos + c->offset;
            // Nothing but the EOF container follows the header container, so its data must end 38
            // or 30 bytes before the end of the file.
            EXPECT_EQ(static_cast<size_t>(blocksAt + c->length), bytes.size() - (version >= 0x300 ? 38 : 30));
            cram_block* first = cram_read_block(&r.fd);
            ASSERT_TRUE(first);
            if (version >= 0x300) {
                ASSERT_EQ(c->num_landmarks, 2);
                // The file position after the first block, less the start of the blocks, is the
                // block's size on disk with its own header and CRC. The second landmark must point
                // there, at the padding block.
                int64 firstSize = std::ftell(r.fd.fp) - blocksAt;
                EXPECT_EQ(c->landmark[1], firstSize);
                cram_block* pad = cram_read_block(&r.fd);
                ASSERT_TRUE(pad);
                // The padding is half of the first block's size on disk, rounded down and at most
                // 10000 bytes: a first block of 101 bytes gets 50.
                EXPECT_EQ(pad->uncomp_size, std::min<int64>(firstSize / 2, 10000));
                EXPECT_EQ(pad->method, RAW);
                EXPECT_EQ(first->method, level ? GZIP : RAW);
                cram_free_block(pad);
            } else {
                ASSERT_EQ(c->num_landmarks, 1);
                EXPECT_EQ(first->method, RAW);
                // The 2.x block holds a four-byte text length, the text and the zeros in one
                // uncompressed block. The stated length covers the text alone, so readers don't
                // take the zeros for header text.
                EXPECT_EQ(static_cast<size_t>(first->uncomp_size), 4 + text.size() + 10000);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(first->data) + 4 + text.size(), 10000),
                          std::string(10000, '\0'));
            }
            cram_free_block(first);
            cram_free_container(c);
        }
    }
}

TEST(CramContainer, SamHeaderLengthsMustFitTheirBlock)
{
    ScratchDir d;
    std::string path = cramkit::path("main.v3.0.cram");
    std::string bytes = readWhole(path);
    // The header container of the kit's 3.0 files starts at 26; its first
    // block is gzip, so damage the stated length in a RAW copy of ours.
    std::string out = d.path("h.cram");
    const std::string text = "@SQ\tSN:c1\tLN:1000\n";
    // A negative length, one byte more than the text has, 19 for these 18 bytes, and the largest
    // int32. Each must be refused before the text is copied.
    for (int64 stated : {-1LL, static_cast<long long>(text.size()) + 1, 0x7fffffffLL}) {
        SCOPED_TRACE(stated);
        cram_fd fd;
        fd.fp = std::fopen(out.c_str(), "wb");
        fd.version = 0x300;
        // Level 0 keeps the block uncompressed, so the length and the text can be found in the
        // file by a plain search.
        fd.level = 0;
        fd.no_ref = 1;
        cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
        ASSERT_EQ(cram_write_sam_header(&fd, h), 0);
        std::fclose(fd.fp);
        cram_sam_header_release(h);
        std::string file = readWhole(out);
        std::string stored(4, '\0');
        // The length is stored lowest byte first, and a text shorter than 128 bytes needs just the
        // first of the four. Adding "@SQ" to the search makes sure that the match is the length in
        // front of the text.
        stored[0] = static_cast<char>(text.size());
        size_t at = file.find(stored + "@SQ");
        ASSERT_NE(at, std::string::npos);
        uint32 v = static_cast<uint32>(stated);
        for (int i = 0; i < 4; i++)
            file[at + i] = static_cast<char>(v >> (8 * i));
        writeWhole(out, file);
        ReadFile r(out);
        // The edited length no longer matches the block's CRC-32. With the check on, the read
        // would fail for that reason and never reach the length test.
        r.fd.ignore_crc32 = 1;
        cram_file_def def;
        ASSERT_EQ(cram_read_file_def(&r.fd, &def), 0);
        EXPECT_EQ(cram_read_sam_header(&r.fd), nullptr);
        EXPECT_NE(r.fd.err & CRAM_ERR_IO, 0);
    }
}

TEST(CramContainer, SamHeaderContainerCutAtEveryByteFails)
{
    for (const char* name : {"main.v3.0.cram", "main.v2.1.cram"}) {
        SCOPED_TRACE(name);
        std::string bytes = readWhole(cramkit::path(name));
        Walk w = walk(cramkit::path(name));
        ASSERT_FALSE(w.containerEnds.empty());
        size_t end = static_cast<size_t>(w.containerEnds[0]);
        // 26 is the size of the file definition, so the definition stays readable at every cut.
        // The first cut leaves no container at all, which is an error here because a SAM header is
        // required.
        for (size_t n = 26; n < end; n++) {
            std::string cut = bytes.substr(0, n);
            cram_fd fd;
            // The stream reads straight from the string's memory, so cut must stay unchanged until
            // the stream is closed.
            fd.fp = fmemopen(&cut[0], cut.size(), "rb");
            cram_file_def def;
            ASSERT_EQ(cram_read_file_def(&fd, &def), 0);
            EXPECT_EQ(cram_read_sam_header(&fd), nullptr) << n;
            EXPECT_EQ(fd.err, CRAM_ERR_IO) << n;
            std::fclose(fd.fp);
        }
    }
}

// Reads every container of a file with its compression header block and
// slices, writes each whole to one copy, and writes only their slice data
// to a part file; then joins the part into a second copy with the
// containers' headers. Both copies must be the original file.
TEST(CramContainer, WholeAndJoinedWritesReproduceTheFile)
{
    ScratchDir d;
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"main.v2.0.cram", "multiref.v2.1.cram", "main.v3.0.cram", "qual_walk.v3.0.cram"})
        files.emplace_back(cramkit::path(name), cramkit::path("ref.fa"));
    files.emplace_back(cramkit::committed("picard_main.cram"), cramkit::committed("ref.fa"));
    for (size_t fi = 0; fi < files.size(); fi++) {
        const std::string& path = files[fi].first;
        SCOPED_TRACE(path);
        bool picard = path.find("picard") != std::string::npos;
        std::string bytes = readWhole(path);
        ReadFile f(path);
        cram_file_def def;
        ASSERT_EQ(cram_read_file_def(&f.fd, &def), 0);
        cram_sam_header* h = cram_read_sam_header(&f.fd);
        ASSERT_TRUE(h);
        cram_sam_header_release(h);
        // Definition and SAM header are copied byte for byte into both copies, so the comparison
        // at the end concerns the containers that follow.
        std::string head = bytes.substr(0, static_cast<size_t>(f.fd.first_container));

        std::string whole = d.path("whole.cram"), joined = d.path("joined.cram"), part = d.path("part");
        cram_fd out;
        out.version = f.fd.version;
        out.fp = std::fopen(whole.c_str(), "wb");
        cram_fd partFd;
        partFd.version = f.fd.version;
        partFd.fp = std::fopen(part.c_str(), "wb");
        ASSERT_TRUE(out.fp && partFd.fp);
        std::fwrite(head.data(), 1, head.size(), out.fp);
        std::vector<cram_container*> kept;
        std::vector<int64> firstSkip;
        // The loop also returns the file's EOF container, which has no slices and is written like
        // the others; that is why no EOF container is added to the copies separately.
        while (cram_container* c = cram_read_container(&f.fd)) {
            kept.push_back(c);
            c->comp_hdr_block = cram_read_block(&f.fd);
            ASSERT_TRUE(c->comp_hdr_block);
            // Allocates at least one entry so that a container without landmarks still has a valid
            // array. The entries are null until a slice is read into them, and curr_slice counts
            // the filled ones.
            c->slices = static_cast<cram_slice**>(std::calloc(std::max(1, c->num_landmarks), sizeof(cram_slice*)));
            c->max_slice = c->num_landmarks;
            for (int32 i = 0; i < c->num_landmarks; i++) {
                c->slices[i] = cram_read_slice(&f.fd);
                ASSERT_TRUE(c->slices[i]);
                c->curr_slice++;
            }
            // The whole copy has to be written first, because writing the blocks to the part file
            // below releases the slices' data.
            ASSERT_EQ(cram_write_container(&out, c), 0);
            // Junk before each container's data in the part, skipped when
            // joining.
            int64 junk = static_cast<int64>(kept.size() % 3);
            std::fwrite("xyz", 1, static_cast<size_t>(junk), partFd.fp);
            firstSkip.push_back(junk);
            ASSERT_EQ(cram_write_container_blocks(&partFd, c), 0);
            for (int32 i = 0; i < c->curr_slice; i++) {
                // After the blocks are written, the slice data is gone but the slice header block
                // is kept. The join takes the headers from memory and the data from the part file.
                EXPECT_EQ(c->slices[i]->block, nullptr);
                EXPECT_TRUE(c->slices[i]->hdr_block);
            }
        }
        ASSERT_EQ(f.fd.eof, 1);
        std::fclose(out.fp);
        std::fclose(partFd.fp);

        out.fp = std::fopen(joined.c_str(), "wb");
        FILE* src = std::fopen(part.c_str(), "rb");
        std::fwrite(head.data(), 1, head.size(), out.fp);
        for (size_t i = 0; i < kept.size(); i++) {
            // One skip per slice: the bytes to pass over in the source before that slice's data.
            // Junk stands before the first slice alone, so the others are 0, and a container
            // without slices gets a null pointer.
            std::vector<int64> skips(static_cast<size_t>(std::max(1, kept[i]->curr_slice)), 0);
            skips[0] = firstSkip[i];
            // The part file is read straight through, so the containers must be joined in the
            // order in which they were written to it.
            ASSERT_EQ(cram_copy_container(&out, kept[i], kept[i]->curr_slice ? skips.data() : nullptr, src), 0);
            cram_free_container(kept[i]);
        }
        std::fclose(src);
        std::fclose(out.fp);

        for (const std::string& copy : {whole, joined}) {
            if (!picard) {
                EXPECT_TRUE(readWhole(copy) == bytes) << copy;
                continue;
            }
            // Picard writes some integers longer than needed; ours are the
            // shortest, so compare what samtools reads.
            std::string view = "samtools view --no-PG -T " + files[fi].second + " ";
            EXPECT_EQ(cramkit::sh(view + copy), cramkit::sh(view + path)) << copy;
            cramkit::sh("samtools quickcheck -v " + copy);
        }
    }
}

// A copy whose source ends early fails.
TEST(CramContainer, CopyOfAShortSourceFails)
{
    std::string src = "abc";
    FILE* in = fmemopen(&src[0], src.size(), "rb");
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    EXPECT_EQ(cram_copy_bytes(in, out, 2), 0);
    // The first call took 2 of the 3 bytes, so one is left where two are wanted. A partial copy
    // must count as a failure.
    EXPECT_EQ(cram_copy_bytes(in, out, 2), -1);
    std::fclose(in);
    std::fclose(out);
    // The buffer of open_memstream belongs to the caller and is freed after the stream is closed,
    // since closing still writes to it.
    std::free(buf);
}

}  // namespace
