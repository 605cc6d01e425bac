/*
 * Checks the BAM record type and the free functions around it against hand-worked tables and
 * against samtools. In most tests parseCigar and makeRecord build a record, one operation reads or
 * alters it, and validate() then confirms that it still holds together. Where two code paths must
 * agree, such as endPos and validate on the end position or findAux and validate on the read
 * group, both run on the same input. The samtools comparisons read a shared SAM fixture and write
 * their files to a scratch directory. Records and headers are raw pointers, so each test frees
 * what it builds.
 */
#include "readdata/bam/bamrecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/recordtestutil.h"

namespace {

// Reads number and letter pairs until the text ends, and packs each into one CIGAR word. An empty
// text gives an empty vector, which stands for a record without a CIGAR.
std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    size_t k = 0;
    while (k < text.size()) {
        size_t e;
        // stoul stores in e how many characters the number took, so the operation letter is at k +
        // e and the next pair starts one further. For "10M2B", e is 2, the letter is text[2], and
        // k becomes 3.
        unsigned long len = std::stoul(text.substr(k), &e);
        ops.push_back(makeCigarWord(cigarCodeOf[static_cast<unsigned char>(text[k + e])], static_cast<uint32_t>(len)));
        k += e + 1;
    }
    return ops;
}

// A record with the given CIGAR at pos, bases and qualities (null: absent).
BamRecord* makeRecord(const std::string& cigar, int32_t pos, const std::string& bases, const char* quals = nullptr,
                      uint16_t flag = 0)
{
    std::vector<uint32_t> ops = parseCigar(cigar);
    BamRecord* r = newBamRecord();
    // endPos needs pos and nCigar in a record as well as the operations, but r is still empty
    // here. The zeroed probe supplies them, so the end is known before build() is called.
    BamRecord probe{};
    probe.pos = pos;
    probe.nCigar = static_cast<uint16_t>(ops.size());
    // Without a CIGAR the record counts as one position long, the same rule that validate() is
    // held to in the end position test.
    int32_t end = ops.empty() ? pos + 1 : probe.endPos(ops.data());
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The name
    // length 4 leaves out the NUL. The caller owns the returned record and passes it to
    // freeBamRecord.
    EXPECT_EQ(r->build("read", 4, flag, 0, pos, end, 60, ops.size(), ops.data(), -1, -1, 0, bases.size(), bases.c_str(),
                       quals, 0, nullptr),
              0);
    return r;
}

// Decodes the packed bases into a string sized beforehand, since decodeSeq writes into the
// caller's buffer. With reverse set, a record flagged BAM_FREVERSE comes out reverse complemented,
// and a forward one as stored.
std::string basesOf(const BamRecord& r, int reverse = 0)
{
    std::string s(r.seqLen, '?');
    r.decodeSeq(&s[0], reverse);
    return s;
}

}  // namespace

// A B operation steps back over read bases, not reference positions. In 4M1D2M3B5M at 100 the walk
// reaches 107, goes back over 2M, the deletion and one more base to 103, then adds 5 to reach 108.
// In 3M2I2B4M the step only undoes the insertion, so the end is 103 + 4 = 107. A step longer than
// the bases before it stops at the start: 2M5B4M ends at 104. The end is the furthest position
// reached, so 10M5B stays at 110.
TEST(BamRecord, EndPositionWithBackwardOperations)
{
    struct Case {
        const char* cigar;
        int32_t pos, end;
    };
    const Case cases[] = {
        {"10M", 100, 110},       {"10M2B5M", 100, 113},  {"10M5B", 100, 110},  {"2B10M", 100, 110},
        {"5S10M2D3M", 100, 115}, {"3M2I2B4M", 100, 107}, {"2M5B4M", 100, 104}, {"4M1D2M3B5M", 100, 108},
        {"5H5M3N5M", 0, 13},     {"2P3=1X", 7, 11},      {"", 9, 10},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ops = parseCigar(c.cigar);
        BamRecord r{};
        r.pos = c.pos;
        r.nCigar = static_cast<uint16_t>(ops.size());
        // The empty CIGAR is left to validate() below, which must report 9 + 1 = 10 for it.
        if (!ops.empty()) {
            EXPECT_EQ(r.endPos(ops.data()), c.end) << c.cigar;
        }
        // The record check's walk gives the same end (endOrNext()).
        size_t bases = 0;
        // Bit 1 marks operations that use up read bases. Their lengths must add up to the number
        // of bases in the record, or validate() would refuse it before the end could be compared.
        for (uint32_t op : ops)
            if (cigarConsumes(cigarOpOf(op)) & 1)
                bases += cigarLenOf(op);
        BamRecord* full = makeRecord(c.cigar, c.pos, std::string(ops.empty() ? 4 : bases, 'A'));
        // No case ends at -5, so a match below proves that validate() wrote the value.
        int32_t end = -5;
        EXPECT_EQ(full->validate(nullptr, &end), nullptr) << c.cigar;
        EXPECT_EQ(end, c.end) << c.cigar;
        freeBamRecord(full);
    }
}

TEST(BamRecord, AuxiliaryFields)
{
    BamRecord* r = makeRecord("10M", 0, "ACGTACGTAC");
    // Grow to exactly 100 bytes of data with capacity 100.
    std::string pad(100 - r->dataLen - 4, 'z');
    // A text field takes two tag bytes, one type byte, the text and its NUL. That is the 4 taken
    // off the pad length, and it brings dataLen to exactly 100.
    r->appendAux("XP", 'Z', static_cast<int>(pad.size() + 1), pad.c_str());
    // The buffer is cut to the data's exact size, which forces the next append to grow it.
    r->data = static_cast<uint8_t*>(realloc(r->data, 100));
    r->capacity = 100;
    ASSERT_EQ(r->dataLen, 100);
    // The new field takes 3 + 10 = 13 bytes, so 113 are needed and the capacity is rounded up to
    // 128. The result points at the value, behind tag and type: 100 + 3 = 103. It is compared with
    // r->data after the call because growing may move the buffer.
    uint8_t* v = r->appendAux("XT", 'Z', 10, "123456789");
    EXPECT_EQ(r->dataLen, 113);
    EXPECT_EQ(r->capacity, 128);
    EXPECT_EQ(v, r->data + 103);

    // Walking skips arrays by their element size and doubles by 8 bytes.
    const uint8_t arr[] = {'s', 3, 0, 0, 0, 1, 0, 2, 0, 3, 0};
    // The array value is its element type, a little-endian count of 3 and three 2-byte elements, 1
    // + 4 + 6 = 11 bytes. The fields appended after it are found only if the walk works out that
    // length.
    r->appendAux("XB", 'B', sizeof arr, arr);
    double d = 2.5;
    r->appendAux("XD", 'd', 8, &d);
    int32_t i = -7;
    r->appendAux("XI", 'i', 4, &i);
    r->appendAux("PG", 'Z', 3, "pg");
    EXPECT_EQ(auxToInt(r->findAux("XI")), -7);
    EXPECT_EQ(auxToDouble(r->findAux("XD")), 2.5);
    EXPECT_STREQ(auxToString(r->findAux("PG")), "pg");
    EXPECT_EQ(r->findAux("NO"), nullptr);
    EXPECT_EQ(r->validate(), nullptr);

    std::vector<uint8_t*> fields;
    r->listAux(fields);
    // The six are XP, XT, XB, XD, XI and PG, in the order they were appended. listAux points at a
    // field's tag, while findAux points at the type byte behind it.
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(memcmp(fields[2], "XB", 2), 0);

    int32_t before = r->dataLen, cap = r->capacity;
    r->removePGTag();
    // PG took 2 + 1 + 3 = 6 bytes. Removing it shortens the data but leaves the allocation alone.
    EXPECT_EQ(r->dataLen, before - 6);
    EXPECT_EQ(r->capacity, cap);
    EXPECT_EQ(r->findAux("PG"), nullptr);
    // XB lies in front of XD and XI, so its removal shifts them down. Pointers taken from findAux
    // earlier would be stale, which is why XI is looked up afresh.
    r->removeAux(r->findAux("XB"));
    EXPECT_EQ(auxToInt(r->findAux("XI")), -7);
    EXPECT_EQ(r->findAux("XB"), nullptr);
    EXPECT_EQ(r->validate(), nullptr);
    freeBamRecord(r);

    // Every fixed-size type is stepped over by its own width: a wrong width
    // would land inside a value and miss the fields after it.
    r = makeRecord("4M", 0, "ACGT");
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        char type;
        int size;
    } fixed[] = {{'A', 1}, {'c', 1}, {'C', 1}, {'s', 2}, {'S', 2}, {'i', 4}, {'I', 4}, {'f', 4}, {'d', 8}};
    // The second character counts up from '0', which gives the nine types the tags T0 to T8 and
    // leaves T9 as a tag that must not be found.
    char tag[3] = "T0";
    for (const auto& f : fixed) {
        r->appendAux(tag, f.type, f.size, bytes);
        ++tag[1];
    }
    // RG comes last, so reaching it takes a correct step over each of the nine values before it.
    r->appendAux("RG", 'Z', 4, "rg1");
    tag[1] = '0';
    for (const auto& f : fixed) {
        const uint8_t* at = r->findAux(tag);
        ASSERT_NE(at, nullptr) << tag;
        EXPECT_EQ(at[0], f.type) << tag;
        ++tag[1];
    }
    EXPECT_STREQ(auxToString(r->findAux("RG")), "rg1");
    EXPECT_EQ(r->findAux("T9"), nullptr);
    EXPECT_EQ(r->validate(), nullptr);
    freeBamRecord(r);
}

// The check's walk over the fields finds the read group where findAux does:
// the first field tagged RG, of any type, never bytes inside another value.
TEST(BamRecord, ValidationFindsTheReadGroupAsFindAuxDoes)
{
    const int32_t one = 1;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;  // tag and type, value as text
    } cases[] = {
        {"none", {{"NMi", ""}, {"MDZ", "4"}}},
        {"first", {{"RGZ", "rg1"}, {"NMi", ""}}},
        {"last", {{"NMi", ""}, {"MDZ", "4"}, {"MCZ", "4M"}, {"RGZ", "rg2"}}},
        {"twice", {{"RGZ", "a"}, {"RGZ", "b"}}},
        {"not a text", {{"RGi", ""}, {"RGZ", "b"}}},
        {"inside a text", {{"XTZ", "RGZrg"}, {"NMi", ""}}},
    };
    for (const auto& c : cases) {
        BamRecord* r = makeRecord("4M", 0, "ACGT");
        for (const auto& f : c.fields) {
            // The third character of the first string is the type letter. Integer fields get the
            // constant 1, because only the position of a field matters in this test.
            if (f.first[2] == 'i')
                r->appendAux(f.first.substr(0, 2).c_str(), 'i', 4, &one);
            else
                r->appendAux(f.first.substr(0, 2).c_str(), 'Z', static_cast<int>(f.second.size() + 1),
                             f.second.c_str());
        }
        // A non-null start value makes the cases without a read group meaningful: validate() has
        // to write the null itself.
        const uint8_t* found = reinterpret_cast<const uint8_t*>(1);
        EXPECT_EQ(r->validate(&found), nullptr) << c.name;
        // Pointers are compared, not texts, so in the case with two RG fields both functions must
        // settle on the first one.
        EXPECT_EQ(found, r->findAux("RG")) << c.name;
        freeBamRecord(r);
    }
}

// The check finds a text value's end a word at a time: texts of every length
// around a word, first, in the middle and last (where the word is read back
// from the record's end), with bytes that look like a NUL to a careless word
// test; the same text without its NUL is refused.
TEST(BamRecord, ValidationFindsTheEndOfTextsOfEveryLength)
{
    const int32_t one = 1;
    for (const char* fill : {"a", "\x01", "\x80", "\xff\x01"}) {
        for (size_t len = 0; len <= 20; ++len) {
            std::string text;
            // The fill pattern is repeated up to the wanted length. With the two-byte pattern,
            // length 3 gives ff 01 ff, so a 01 byte falls on varying places in a word.
            while (text.size() < len)
                text += fill[text.size() % strlen(fill)];
            // Layout 0 puts the text first with RG behind it, layout 1 puts it between NM and RG,
            // and layout 2 makes it the last field.
            for (int layout = 0; layout < 3; ++layout) {
                BamRecord* r = makeRecord("4M", 0, "ACGT");
                if (layout == 1)
                    r->appendAux("NM", 'i', 4, &one);
                r->appendAux("XT", 'Z', static_cast<int>(len + 1), text.c_str());
                if (layout != 2)
                    r->appendAux("RG", 'Z', 7, "group1");
                const uint8_t* found = nullptr;
                SCOPED_TRACE(testing::Message() << "fill " << int(static_cast<unsigned char>(fill[0])) << " length "
                                                << len << " layout " << layout);
                EXPECT_EQ(r->validate(&found), nullptr);
                EXPECT_EQ(found, r->findAux("RG"));
                // The last text loses its NUL.
                r->data[r->dataLen - 1] = 'x';
                // In layouts 0 and 1 the byte overwritten is the NUL of RG, in layout 2 that of
                // XT. With length 0 in layout 2 that NUL was the whole value.
                EXPECT_STREQ(r->validate(), "unterminated aux text");
                freeBamRecord(r);
            }
        }
    }
}

// Values are given as little-endian bytes. The integer types print as type i whatever their stored
// width, and an array prints as a dash. For 'I' the bytes 00 5e d0 b2 are 3000000000, and taking
// off 2^32 gives -1294967296. For 'f' the bytes are 0x40200000, which is 2.5. auxToInt returns 0
// for types that are not integers.
TEST(BamRecord, AuxValuesAndText)
{
    struct Case {
        char type;
        std::vector<uint8_t> value;
        const char* text;
        int32_t asInt;
    };
    const Case cases[] = {
        {'c', {0xff}, "XX:i:-1", -1},
        {'C', {0xff}, "XX:i:255", 255},
        {'s', {0x00, 0x80}, "XX:i:-32768", -32768},
        {'S', {0xff, 0xff}, "XX:i:65535", 65535},
        {'i', {0x00, 0x00, 0x00, 0x80}, "XX:i:-2147483648", INT32_MIN},
        // An unsigned value above 2^31 prints as its signed 32-bit form.
        {'I', {0x00, 0x5e, 0xd0, 0xb2}, "XX:i:-1294967296", -1294967296},
        {'A', {'q'}, "XX:A:q", 0},
        {'Z', {'h', 'i', 0}, "XX:Z:hi", 0},
        {'H', {'1', 'F', 0}, "XX:H:1F", 0},
        {'f', {0x00, 0x00, 0x20, 0x40}, "XX:f:2.500000", 0},
        {'B', {'c', 1, 0, 0, 0, 5}, "XX:B:-", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> field = {'X', 'X', static_cast<uint8_t>(c.type)};
        field.insert(field.end(), c.value.begin(), c.value.end());
        char out[64];
        // formatAux takes the field from its tag on and returns the length without the NUL.
        // auxToInt below takes a pointer to the type byte, two bytes further, as findAux returns
        // it.
        EXPECT_EQ(formatAux(out, sizeof out, field.data()), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(auxToInt(field.data() + 2), c.asInt) << c.text;
    }
    // findAux returns null for a missing tag, so these readers accept null and a lookup can be
    // passed straight to them.
    EXPECT_EQ(auxToInt(nullptr), 0);
    EXPECT_EQ(auxToChar(nullptr), 0);
    EXPECT_EQ(auxToString(nullptr), nullptr);
}

// The one table of aux type letters, as the record walk, the array
// readers and the array writers each read it: 'd' is a fixed-size value but
// no array element, and 'A' arrays are read but never written.
TEST(BamRecord, AuxTypeTable)
{
    struct Case {
        char type;
        int size;          // kAuxTypes.size: bytes a walk steps over
        int valueSize;     // auxValueSize: element bytes of a read array
        int arrayElement;  // auxArrayElementSize: element bytes of a written array
        int cls;
    };
    const Case cases[] = {
        {'A', 1, 1, 0, 4}, {'c', 1, 1, 1, 1}, {'C', 1, 1, 1, 1}, {'s', 2, 2, 2, 1}, {'S', 2, 2, 2, 1},
        {'i', 4, 4, 4, 1}, {'I', 4, 4, 4, 1}, {'f', 4, 4, 4, 2}, {'d', 8, 0, 0, 3}, {'Z', 0, 0, 0, 5},
        {'H', 0, 0, 0, 5}, {'B', 0, 0, 0, 0}, {'a', 0, 0, 0, 0}, {'F', 0, 0, 0, 0}, {'\xc3', 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // char may be signed, and then '\xc3' would index in front of the table without this cast.
        const uint8_t t = static_cast<uint8_t>(c.type);
        EXPECT_EQ(kAuxTypes.size[t], c.size) << c.type;
        EXPECT_EQ(auxValueSize(t), c.valueSize) << c.type;
        EXPECT_EQ(auxArrayElementSize(t), c.arrayElement) << c.type;
        EXPECT_EQ(kAuxTypes.cls[t], c.cls) << c.type;
    }
}

// Reverse decoding depends on both the argument and the record's flag: once BAM_FREVERSE is
// cleared, the same call returns the stored order.
TEST(BamRecord, BaseCoding)
{
    BamRecord* r = makeRecord("5M", 0, "ACGTN", nullptr, BAM_FREVERSE);
    EXPECT_EQ(basesOf(*r), "ACGTN");
    EXPECT_EQ(basesOf(*r, 1), "NACGT");
    r->flag = 0;
    EXPECT_EQ(basesOf(*r, 1), "ACGTN");
    freeBamRecord(r);

    // The sixteen letters stand in the order of their 4-bit codes, 0 to 15, so one record covers
    // the whole coding. In the reverse complement A pairs with T, M with K and B with V, while
    // '=', S, W and N stay as they are.
    const std::string all = "=ACMGRSVTWYHKDBN";
    r = makeRecord("16M", 0, all, nullptr, BAM_FREVERSE);
    EXPECT_EQ(basesOf(*r), all);
    EXPECT_EQ(basesOf(*r, 1), "NVHMDRWABSYCKGT=");
    // Encoding with the same argument undoes the reverse decoding, so the stored bases are back in
    // their first order.
    r->encodeSeq("NVHMDRWABSYCKGT=", 1);
    EXPECT_EQ(basesOf(*r), all);
    // Letters outside the coding, lower case included, give code 0.
    r->encodeSeq("acgtACGTxyz!ACGT", 0);
    // Code 0 decodes as '=', so the lower case letters and "xyz!" come back as "====" while the
    // upper case letters between them survive.
    EXPECT_EQ(basesOf(*r).substr(0, 4), "====");
    EXPECT_EQ(basesOf(*r).substr(4, 4), "ACGT");
    EXPECT_EQ(basesOf(*r).substr(8, 4), "====");
    freeBamRecord(r);
}

// Reverse complements of every record of the fixture (IUPAC codes included)
// equal samtools' FASTQ of the reverse-strand reads.
TEST(BamRecord, ReverseComplementEqualsSamtools)
{
    ScratchDir dir;
    // The -n option keeps samtools from adding /1 or /2 to the names, which are compared with
    // qname() as they stand.
    runCommand("samtools fastq -n " + fixturePath() + " > " + dir.path("reads.fq") + " 2>/dev/null");
    std::vector<std::string> fq = readLines(dir.path("reads.fq"));
    std::vector<BamRecord*> records = readSam(fixturePath());
    // samtools writes primary reads with bases, in input order.
    size_t k = 0;
    for (BamRecord* r : records) {
        if ((r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) || !r->seqLen)
            continue;
        // A FASTQ read takes four lines: name, bases, separator and qualities. This stops the test
        // before fq[k + 1] is read past the end if samtools wrote fewer reads than expected.
        ASSERT_LT(k + 1, fq.size());
        EXPECT_EQ(fq[k], std::string("@") + r->qname());
        std::string theirs = fq[k + 1];
        // samtools writes the complement of '=' as '!'; here it stays '='.
        std::string ours = basesOf(*r, 1);
        for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
            if (ours[i] == '=' && theirs[i] == '!')
                theirs[i] = '=';
        EXPECT_EQ(ours, theirs) << r->qname();
        // Encoding the reverse complement back restores the stored codes.
        BamRecord* copy = r->dup();
        // Encoding follows the flag as decoding does. A forward read was decoded as stored, so it
        // must also be encoded without reversal.
        copy->encodeSeq(ours.c_str(), 1);
        // Two bases share a byte. For an odd length the unused half of the last byte is compared
        // too.
        EXPECT_EQ(memcmp(copy->seq(), r->seq(), (r->seqLen + 1) / 2), 0) << r->qname();
        freeBamRecord(copy);
        k += 4;
    }
    // Each line has been used up, so samtools wrote no read that the loop skipped.
    EXPECT_EQ(k, fq.size());
    freeAll(records);
}

// Packed for a file, each record parsed from SAM text is byte for byte the
// record samtools writes into its BAM; unpacked, the BAM bytes give the same
// record back.
TEST(BamRecord, FilePackingEqualsSamtoolsBam)
{
    ScratchDir dir;
    runCommand("samtools view -b -o " + dir.path("f.bam") + " " + fixturePath());
    runCommand(peerScript() + " raw " + dir.path("f.bam") + " > " + dir.path("raw.txt"));
    std::vector<std::string> raw = readLines(dir.path("raw.txt"));
    std::vector<BamRecord*> records = readSam(fixturePath());
    ASSERT_EQ(records.size(), raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
        const BamRecord& r = *records[k];
        // A packed record is 32 bytes of fixed fields followed by the variable data exactly as it
        // lies in memory.
        std::vector<uint8_t> bytes(32 + r.dataLen);
        r.packCore(bytes.data());
        memcpy(bytes.data() + 32, r.data, r.dataLen);
        EXPECT_EQ(hex(bytes.data(), bytes.size()), raw[k]) << r.qname();

        std::vector<uint8_t> in(raw[k].size() / 2);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<uint8_t>(std::stoi(raw[k].substr(2 * i, 2), nullptr, 16));
        BamRecord* u = newBamRecord();
        // The fixed fields come first because the lengths they carry are needed for auxLen below.
        // reserve() must then make room before the data is copied in.
        u->unpackCore(in.data());
        ASSERT_TRUE(u->reserve(static_cast<int64>(in.size()) - 32));
        u->dataLen = static_cast<int32_t>(in.size()) - 32;
        memcpy(u->data, in.data() + 32, u->dataLen);
        // The auxiliary length is what remains after the name, 4 bytes per CIGAR operation, half a
        // byte per base rounded up, and one quality byte per base.
        u->auxLen = u->dataLen - u->qnameLen - 4 * u->nCigar - (u->seqLen + 1) / 2 - u->seqLen;
        EXPECT_EQ(u->validate(), nullptr);
        EXPECT_EQ(dumpRecord(*u), dumpRecord(r));
        freeBamRecord(u);
    }
    freeAll(records);
}

// The size runs between the 5' ends of the two reads, both included. Two forward reads at 100 and
// 300 give 300 - 100 + 1 = 201, negative when the mate lies to the left. A reverse mate counts
// from its last base: an end of 350 means 349, so 349 - 100 + 1 = 250. Equal 5' ends give 0, as
// with 100 and the reverse mate ending at 101. So do different contigs or an unmapped read.
TEST(BamRecord, InsertSizeAndMateFlags)
{
    struct Case {
        int32_t tid1;
        uint16_t flag1;
        int32_t pos1, end1, tid2;
        uint16_t flag2;
        int32_t pos2, end2, isize;
    };
    const Case cases[] = {
        {0, 0, 100, 150, 0, 0, 300, 350, 201},
        {0, 0, 300, 350, 0, 0, 100, 150, -201},
        {0, 0, 100, 150, 0, BAM_FREVERSE, 50, 101, 0},
        {0, 0, 100, 150, 1, 0, 300, 350, 0},
        {0, BAM_FUNMAP, 100, 150, 0, 0, 300, 350, 0},
        {0, 0, 100, 150, 0, BAM_FUNMAP, 300, 350, 0},
        {0, 0, 100, 150, 0, BAM_FREVERSE, 300, 350, 250},
    };
    for (const Case& c : cases)
        EXPECT_EQ(computeInsertSize(c.tid1, c.flag1, c.pos1, c.end1, c.tid2, c.flag2, c.pos2, c.end2), c.isize);

    uint16_t a = BAM_FPAIRED | BAM_FUNMAP | BAM_FMREVERSE, b = BAM_FPAIRED | BAM_FREVERSE | BAM_FMUNMAP;
    uint16_t b0 = b;
    // b0 loses its mate-unmapped bit, and the call must put it back because a is unmapped. The
    // mate bit in a already matches the strand of b0 and has to stay.
    b0 &= ~BAM_FMUNMAP;
    syncMateFlags(a, b0);
    EXPECT_EQ(a, BAM_FPAIRED | BAM_FUNMAP | BAM_FMREVERSE);
    EXPECT_EQ(b0, BAM_FPAIRED | BAM_FREVERSE | BAM_FMUNMAP);
    // Here the mate bits of c are stale, since d is neither unmapped nor reversed. The call must
    // clear bits as well as set them.
    uint16_t c = BAM_FPAIRED | BAM_FMUNMAP | BAM_FMREVERSE, d = BAM_FPAIRED;
    syncMateFlags(c, d);
    EXPECT_EQ(c, BAM_FPAIRED);
    EXPECT_EQ(d, BAM_FPAIRED);
}

TEST(BamRecord, Comparisons)
{
    BamRecord* a = makeRecord("10M", 100, "ACGTACGTAC");
    BamRecord* b = a->dup();
    // dup() allocates exactly what the data needs, unlike copyFrom, which rounds the capacity up.
    EXPECT_EQ(b->capacity, b->dataLen);
    EXPECT_EQ(a->compareAux(*b, 3, nullptr, nullptr, false, 0), 0);
    b->tid = -1;
    a->tid = 5;
    // Contig -1 sorts behind real contigs, so a on contig 5 comes first. Passing true leaves the
    // contig difference out.
    EXPECT_LT(a->compareCore(*b, false, 0), 0);
    EXPECT_EQ(a->compareCore(*b, true, 0), 0);
    b->tid = 5;
    b->isize = 40;
    EXPECT_LT(a->compareCore(*b, false, 0), 0);
    // The last argument is a mask of differences to disregard. Flag bits in it drop out of the
    // flag comparison, and 0x10000000 switches off the insert size.
    EXPECT_EQ(a->compareCore(*b, false, 0x10000000), 0);
    b->isize = 0;
    b->flag = BAM_FDUP;
    EXPECT_LT(a->compareCore(*b, false, 0), 0);
    EXPECT_EQ(a->compareCore(*b, false, BAM_FDUP), 0);
    b->flag = BAM_FREVERSE;
    int core = 99;
    // A difference in the core fields decides the result and is also stored through the pointer.
    // The start value 99 shows that it was written.
    EXPECT_EQ(a->compareAux(*b, 4, nullptr, &core, false, 0), -1);
    EXPECT_EQ(core, -1);
    b->flag = 0;

    // Level 4 ignores field order and the excluded tags.
    int32_t one = 1, two = 2;
    a->appendAux("XA", 'i', 4, &one);
    a->appendAux("XB", 'i', 4, &two);
    a->appendAux("PG", 'Z', 2, "a");
    b->appendAux("PG", 'Z', 2, "b");
    b->appendAux("XB", 'i', 4, &two);
    b->appendAux("XA", 'i', 4, &one);
    const std::vector<std::string> pg = {"PG"};
    EXPECT_EQ(a->compareAux(*b, 4, &pg, nullptr, false, 0), 0);
    EXPECT_NE(a->compareAux(*b, 4, nullptr, nullptr, false, 0), 0);
    EXPECT_NE(a->compareAux(*b, 2, nullptr, nullptr, false, 0), 0);
    // At level 4 the list names tags to skip, but at levels 2 and 3 it names the tags to compare.
    // XA and XB are equal in both records, so neither their order nor the differing PG counts
    // here.
    const std::vector<std::string> xa = {"XA", "XB"};
    EXPECT_EQ(a->compareAux(*b, 2, &xa, nullptr, false, 0), 0);
    // XC is missing from both records, so the comparison passes on to PG.
    const std::vector<std::string> xc = {"XC", "PG"};
    EXPECT_LT(a->compareAux(*b, 3, &xc, nullptr, false, 0), 0);  // "a" before "b"

    // A BI text shorter than the read is corrupt.
    a->appendAux("BI", 'Z', 3, "AB");
    const std::vector<std::string> bi = {"BI"};
    try {
        a->compareAux(*b, 2, &bi, nullptr, false, 0);
        // Reaching this line means that compareAux accepted a BI text of 2 letters for a read of
        // 10 bases.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(),
                    testing::HasSubstr("Corrupted aux data for tag BI in the first bam file, read name read\n"));
    }
    freeBamRecord(a);
    freeBamRecord(b);
}

TEST(BamRecord, BuildCopyAndText)
{
    // The qualities are raw values, not printable ones. 'A' is 65 and prints as 65 + 33 = 98,
    // which is 'b', hence the bcdefghijk in the text below.
    BamRecord* a = makeRecord("2S8M", 99, "ACGTACGTAC", "ABCDEFGHIJ", BAM_FREVERSE);
    EXPECT_EQ(a->bin, reg2bin(99, 107));
    EXPECT_EQ(a->validate(), nullptr);
    BamRecord* b = newBamRecord();
    b->copyFrom(*a);
    // The data takes 5 bytes of name, 8 of CIGAR, 5 of packed bases and 10 of qualities. These 28
    // bytes are rounded up to a capacity of 32.
    EXPECT_EQ(b->capacity, 32);
    EXPECT_EQ(a->compareAux(*b, 5, nullptr, nullptr, false, 0), 0);
    EXPECT_EQ(memcmp(a->data, b->data, a->dataLen), 0);

    const char* names[] = {"chr1"};
    char text[512];
    EXPECT_GT(a->toSamText(text, 0, names, 1), 0);
    // Positions are printed 1-based, so 99 shows as 100 and the exclusive end 107 as 108. The
    // absent mate, with contig and position -1, prints as * and 0.
    EXPECT_STREQ(text, "chr1 100 108 16 read 60 * 0 0");
    a->toSamText(text, 1, names, 1);
    EXPECT_STREQ(text, "read\t16\tchr1\t100\t60\t2S8M\t*\t0\t0\tACGTACGTAC\tbcdefghijk");
    int32_t v = 7;
    a->appendAux("XV", 'i', 4, &v);
    // Bin 1 does not belong to this alignment and contig 3 has no entry in the one-name table.
    // Both must show up as marks in the text instead of stopping the output.
    a->bin = 1;
    a->tid = 3;
    a->toSamText(text, 2, names, 1);
    EXPECT_STREQ(text, "read\t16\tINVALID_TID\t100\t60\t2S8M\t*\t0\t0\tACGTACGTAC\tbcdefghijk\tXV:i:7\tbin=1(!)");
    // The bound covers the widest printed values.
    double huge = 1e308;
    // Printed in full, 1e308 has 309 digits before the point and -3e38 has 39, too much in total
    // to rely on a fixed buffer.
    a->appendAux("XH", 'd', 8, &huge);
    float big = -3e38f;
    a->appendAux("XF", 'f', 4, &big);
    std::vector<char> wide(a->samTextBound(4));
    int written = a->toSamText(wide.data(), 2, names, 1);
    // The count returned leaves out the NUL, so it must be strictly below the buffer size.
    EXPECT_LT(written, static_cast<int>(wide.size()));
    EXPECT_EQ(static_cast<int>(strlen(wide.data())), written);
    samTextColumns(text, 0);
    EXPECT_STREQ(text, "#tid pos end flag qname qual mtid mpos isize");
    freeBamRecord(a);
    freeBamRecord(b);
}

// Where a step back makes bases overlap, the better call wins and keeps the difference of the two
// qualities. In the third case T at 30 meets A at 40, which gives A at 10. Next A at 30 meets G at
// 30, so the older A stays with quality 0. A step at the very end is dropped, but one with too few
// bases before it, as in 2B5M or 2M5B3M, fails with -1 and marks the read unmapped.
TEST(BamRecord, RemoveBackwardOperations)
{
    struct Case {
        const char* cigar;
        const char* bases;
        const char* quals;  // null: absent
        int result;
        const char* outCigar;
        const char* outBases;
        std::vector<int> outQuals;  // empty: absent
    };
    const Case cases[] = {
        {"10M", "ACGTACGTAC", nullptr, 0, "10M", "ACGTACGTAC", {}},
        // The two bases before the step overlap the two after it: the older
        // call stands where the new one is not better.
        {"5M2B7M",
         "ACGTACGTACGT",
         "\?\?\?\?\?\?\?\?\?\?!!",
         0,
         "10M",
         "ACGTATACGT",
         {30, 30, 30, 0, 0, 30, 30, 30, 0, 0}},
        {"5M2B7M",
         "ACGTAAGTACGT",
         "\?\?\?\?\?I\?\?\?\?\?!",
         0,
         "10M",
         "ACGAATACGT",
         {30, 30, 30, 10, 0, 30, 30, 30, 30, 0}},
        {"5M2B7M", "ACGTACGTACGT", nullptr, 0, "10M", "ACGTATACGT", {}},
        {"3M2I2B5M", "ACGTTCCCCC", "\?\?\?\?\?\?\?\?\?\?", 0, "3M5M", "ACGTTCCC", {30, 30, 30, 0, 0, 30, 30, 30}},
        {"5M2B", "ACGTA", nullptr, 0, "5M", "ACGTA", {}},
        {"2B5M", "ACGTA", nullptr, -1, nullptr, nullptr, {}},
        {"2M5B3M", "ACGTA", nullptr, -1, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        std::string q;
        // The table holds printable qualities and the record raw ones, so '?' becomes 30. '!'
        // becomes a zero byte, which must not be taken for the end: the number of qualities
        // follows from the bases.
        if (c.quals)
            for (const char* p = c.quals; *p; ++p)
                q += static_cast<char>(*p - 33);
        BamRecord* r = makeRecord(c.cigar, 100, c.bases, c.quals ? q.c_str() : nullptr);
        int32_t x = 5;
        // The field lies behind the bases and qualities. It has to move when they shrink, and it
        // is looked up again at the end.
        r->appendAux("XX", 'i', 4, &x);
        EXPECT_EQ(r->removeBackOps(), c.result);
        if (c.result < 0) {
            EXPECT_TRUE(r->flag & BAM_FUNMAP);
            freeBamRecord(r);
            continue;
        }
        std::vector<uint32_t> want = parseCigar(c.outCigar);
        // Adjacent operations of one kind are merged.
        std::vector<uint32_t> merged;
        // The low four bits of a word are the operation and the rest is its length, so adding the
        // upper bits adds the lengths. 3M and 5M are 48 and 80, which gives 128, the word for 8M.
        for (uint32_t w : want)
            if (!merged.empty() && (merged.back() & 0xf) == (w & 0xf))
                merged.back() += w & ~0xfu;
            else
                merged.push_back(w);
        ASSERT_EQ(r->nCigar, merged.size());
        EXPECT_EQ(memcmp(r->cigar(), merged.data(), 4 * merged.size()), 0);
        EXPECT_EQ(basesOf(*r), c.outBases);
        if (c.outQuals.empty()) {
            // Absent qualities are stored as 0xff in the first quality byte.
            EXPECT_EQ(r->quals()[0], 0xff);
        } else {
            std::vector<int> got(r->quals(), r->quals() + r->seqLen);
            EXPECT_EQ(got, c.outQuals);
        }
        EXPECT_EQ(auxToInt(r->findAux("XX")), 5);
        EXPECT_EQ(r->validate(), nullptr);
        freeBamRecord(r);
    }
}

// A result of 0 means a well-formed CIGAR. Bit 2 reports a bad layout: an empty CIGAR, a length
// that differs from the bases, a deletion at either end or next to a clip or insertion, a clip in
// the middle, no aligned base, or the same operation twice in a row. A deletion next to a skip, as
// in 3M2D2N3M, is accepted.
TEST(BamRecord, CigarCheck)
{
    struct Case {
        const char* cigar;
        int seqLen;
        int bits;
    };
    const Case cases[] = {
        {"10M", 10, 0},        {"", 0, 2},          {"5M2D", 5, 2},     {"2D5M", 5, 2},     {"5S2D5M", 10, 2},
        {"5M1I1D5M", 11, 2},   {"5M1D1I5M", 11, 2}, {"5M2H5M", 10, 2},  {"5M2S5M", 12, 2},  {"2H5S", 5, 2},
        {"2H3S5M5S2H", 13, 0}, {"5M", 6, 2},        {"3M1I1I3M", 8, 2}, {"3M2D2N3M", 6, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ops = parseCigar(c.cigar);
        BamRecord r{};
        r.nCigar = static_cast<uint16_t>(ops.size());
        r.seqLen = c.seqLen;
        EXPECT_EQ(r.checkCigar(ops.data()), c.bits) << c.cigar;
    }
    // Code 12 lies beyond the known operations and must set bit 1. Only that bit is tested, so the
    // layout bit may be set or not.
    std::vector<uint32_t> odd = {5u << 4 | 12};
    BamRecord r{};
    r.nCigar = 1;
    r.seqLen = 0;
    EXPECT_EQ(r.checkCigar(odd.data()) & 1, 1);
}

TEST(BamRecord, ValidationRejectsCorruptRecords)
{
    struct Case {
        const char* what;
        void (*corrupt)(BamRecord&);
    };
    // The changes are made to a 10M record with 10 bases at position 0 and one text field, XZ with
    // the value "q". Setting its type to 'i' asks for 4 bytes where 2 are left, and position 2^31
    // - 6 plus 10 runs past 2^31 - 1.
    const Case cases[] = {
        {"name without NUL", [](BamRecord& r) { r.data[r.qnameLen - 1] = 'x'; }},
        {"empty name", [](BamRecord& r) { r.qnameLen = 0; }},
        {"negative aux length", [](BamRecord& r) { r.auxLen = -1; }},
        {"contig below -1", [](BamRecord& r) { r.tid = -2; }},
        {"mate contig below -1", [](BamRecord& r) { r.mtid = -7; }},
        {"CIGAR longer than the bases", [](BamRecord& r) { r.cigar()[0] = 11u << 4; }},
        {"CIGAR operation past B", [](BamRecord& r) { r.cigar()[0] = 10u << 4 | 12; }},
        {"end past 2^31 - 1", [](BamRecord& r) { r.pos = INT32_MAX - 5; }},
        {"position below -1", [](BamRecord& r) { r.pos = -2; }},
        {"mate position below -1", [](BamRecord& r) { r.mpos = -2; }},
        // 1-based in SAM text: 2^31 - 1 itself has no 1-based form in 32 bits.
        {"mate position 2^31 - 1", [](BamRecord& r) { r.mpos = INT32_MAX; }},
        {"text without NUL", [](BamRecord& r) { r.data[r.dataLen - 1] = 'x'; }},
        {"aux walk past the end", [](BamRecord& r) { r.aux()[2] = 'i'; }},
        {"array count too large",
         [](BamRecord& r) {
             // The count says 200 elements but only one byte follows it.
             const uint8_t arr[] = {'c', 200, 0, 0, 0, 1};
             r.appendAux("XB", 'B', sizeof arr, arr);
         }},
        {"lengths that do not add up", [](BamRecord& r) { r.dataLen -= 1; }},
        {"type letter outside the format", [](BamRecord& r) { r.aux()[2] = 'z'; }},
        {"CIGAR operation past B", [](BamRecord& r) { r.cigar()[0] = 10u << 4 | 12; }},
        {"position below -1", [](BamRecord& r) { r.pos = -3; }},
    };
    for (const Case& c : cases) {
        BamRecord* r = makeRecord("10M", 0, "ACGTACGTAC");
        r->appendAux("XZ", 'Z', 2, "q");
        // The record has to pass before it is damaged, so that the refusal afterwards can only
        // come from the one change.
        ASSERT_EQ(r->validate(), nullptr);
        c.corrupt(*r);
        EXPECT_NE(r->validate(), nullptr) << c.what;
        freeBamRecord(r);
    }
}

TEST(BamHeader, DuplicateAndCompare)
{
    // The header is built with calloc and strdup because its parts are released by
    // destroyBamHeader. That call leaves the struct itself to the caller, hence the separate
    // free() at the end.
    BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    h->nTargets = 2;
    h->targetName = static_cast<char**>(calloc(2, sizeof(char*)));
    h->targetLen = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
    h->targetName[0] = strdup("chr1");
    h->targetName[1] = strdup("chr2");
    h->targetLen[0] = 100;
    h->targetLen[1] = 200;
    h->text = strdup("@SQ\tSN:chr1\tLN:100\n");
    h->textLen = static_cast<uint32_t>(strlen(h->text));
    BamHeader* d = dupBamHeader(h);
    EXPECT_EQ(compareBamHeaders(h, d), 0);
    EXPECT_STREQ(d->text, h->text);
    // The copy has its own strings, so the changes to d below do not reach h.
    EXPECT_NE(d->targetName[0], h->targetName[0]);
    d->targetLen[1] = 150;
    // The second contig is 200 long in h against 150 in d, so h is the greater. The length is then
    // restored to let the name alone decide, with chr2 before chr3.
    EXPECT_GT(compareBamHeaders(h, d), 0);
    d->targetLen[1] = 200;
    d->targetName[1][3] = '3';
    EXPECT_LT(compareBamHeaders(h, d), 0);
    // A zeroed header has no contigs and null pointers. It sorts before a filled one and equals
    // itself.
    BamHeader empty{};
    EXPECT_LT(compareBamHeaders(&empty, h), 0);
    EXPECT_EQ(compareBamHeaders(&empty, &empty), 0);
    EXPECT_EQ(dupBamHeader(nullptr), nullptr);
    destroyBamHeader(nullptr);
    destroyBamHeader(h);
    free(h);
    destroyBamHeader(d);
    free(d);
}
