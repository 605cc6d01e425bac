/*
 * Reads SAM text line by line and turns each alignment line into a packed BAM record. Lines flow
 * from nextLine(), which can hand back a line that was read too far, through readHeaderBlock() or
 * readLine() to parseRecord(), which fills the record front to back in BAM order. Headers sit in
 * headerCache with a use count, because an input may hold several header blocks and the current
 * one can be replaced between two records. The mutex covers only that cache; the line buffer, the
 * pending mark and the file are unguarded, so one thread at a time may read.
 */
#include "readdata/bam/samhandle.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "base/endian.h"
#include "base/errfmt.h"

namespace {

// SAM bases: the letters of "=ACMGRSVTWYHKDBN" in either case, the digits
// 0 to 3 for A, C, G, T, anything else N.
struct SamBaseTable {
    // Indexed by the raw input byte, so no range check is needed before a lookup; the value is a
    // four-bit BAM base code.
    uint8_t v[256];
    SamBaseTable()
    {
        // The default goes in first, since the letters and digits below overwrite their own
        // entries.
        for (int c = 0; c < 256; ++c)
            v[c] = 15;
        // A letter's place in baseLetters is its code: A is 1, C is 2, G is 4 and T is 8, the same
        // codes the digits 0 to 3 get below.
        for (int i = 0; i < 16; ++i) {
            v[static_cast<uint8_t>(baseLetters[i])] = i;
            v[static_cast<uint8_t>(tolower(baseLetters[i]))] = i;
        }
        v['0'] = 1;
        v['1'] = 2;
        v['2'] = 4;
        v['3'] = 8;
    }
};
const SamBaseTable samBaseCode;

}  // namespace

SamHeaderInfo::~SamHeaderInfo()
{
    // Releases what the header points to; the struct itself came from calloc in readHeaderBlock()
    // and needs its own free.
    destroyBamHeader(header);
    free(header);
}

SAMHandle::SAMHandle(const char* p) : path(p) {}

SAMHandle::~SAMHandle()
{
    // Deletes the headers whatever their use counts are, so no SamHeaderInfo taken from this
    // handle may be used after it is gone.
    for (auto& entry : headerCache)
        delete entry.second.first;
    headerCache.clear();
    header = nullptr;
    if (file && file != stdin)
        fclose(file);
    free(line);
}

void SAMHandle::open(const char* mode)
{
    assert(strcmp(mode, "r") == 0);
    file = path == "-" ? stdin : fopen(path.c_str(), mode);
    if (!file)
        THROW_ERROR(std::invalid_argument, "Failed to open file %s, %s", path.c_str(), strerror(errno));
}

void SAMHandle::close()
{
    // Gives back the handle's own reference, the one readHeaderBlock() counted. The assertion
    // below expects it to have been the last, so other holders must release theirs before close().
    if (header)
        release(header);
    header = nullptr;
    assert(headerCache.empty());
    if (file && file != stdin)
        fclose(file);
    file = nullptr;
    // The buffer is grown by getdelim, which uses malloc, hence free. Pointer and capacity are
    // reset together because getdelim relies on the pair matching.
    free(line);
    line = nullptr;
    lineCapacity = 0;
}

// Returns the length of the text in `line`, newline included, or -1 at the end. `pending` has
// three states: positive means the line in the buffer was pushed back and is delivered again, 0
// means read on, and negative means the input has ended, which stays so and keeps a finished stdin
// from being read again.
int64 SAMHandle::nextLine()
{
    if (pending > 0) {
        int64 n = pending;
        pending = 0;
        return n;
    }
    if (pending < 0 || !file)
        return -1;
    ssize_t n = getdelim(&line, &lineCapacity, '\n', file);
    if (n <= 0) {
        pending = -1;
        return -1;
    }
    return n;
}

// Drops one reference and deletes the header with the last one. The count is changed under the
// lock, so two holders letting go at once cannot both see it reach zero. A header that is not in
// the cache is ignored.
void SAMHandle::release(SamHeaderInfo* info)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = headerCache.find(info->header);
    if (it == headerCache.end())
        return;
    if (--it->second.second == 0) {
        delete it->second.first;
        headerCache.erase(it);
    }
}

// Collects consecutive '@' lines and builds a header from them, cached with a count of 1 that
// belongs to the caller. If the first line is already a record, the result is an empty header
// without contigs, not null.
SamHeaderInfo* SAMHandle::readHeaderBlock()
{
    std::string text;
    bool first = true;
    for (;;) {
        int64 n = nextLine();
        if (n < 0)
            break;
        // An @HD after the first line starts another header, as when two SAM files are joined and
        // the first has no records. Like a record line, it is pushed back for the next read.
        if (line[0] != '@' || (!first && strncmp(line, "@HD", 3) == 0)) {
            pending = n;
            break;
        }
        text.append(line, n);
        first = false;
    }

    std::vector<std::pair<std::string, uint32>> targets;
    std::unordered_set<std::string> seen;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        std::string ln = text.substr(at, eol - at);
        at = eol + 1;
        // Only @SQ lines are interpreted; the others live on in the header text.
        if (ln.compare(0, 3, "@SQ") != 0)
            continue;
        if (ln.size() < 4 || ln[3] != '\t')
            THROW_ERROR(std::runtime_error, "SAM header incorrect @SQ line: \"%s\"\n", ln.substr(0, 4).c_str());
        std::string name;
        bool hasName = false;
        long len = -1;
        size_t f = 4;
        // Walks the TAB-separated tags. For "@SQ\tSN:chr1\tLN:1000", f is 4 and the TAB is at 11,
        // so the name is the 4 characters from 7; f then becomes 12 and the length is read from
        // 15. After a trailing TAB f equals the size, which compare() still accepts; anything
        // larger would make it throw, hence the loop bound.
        while (f <= ln.size()) {
            size_t tab = ln.find('\t', f);
            if (tab == std::string::npos)
                tab = ln.size();
            if (ln.compare(f, 3, "SN:") == 0) {
                name = ln.substr(f + 3, tab - f - 3);
                hasName = true;
            } else if (ln.compare(f, 3, "LN:") == 0) {
                len = strtol(ln.c_str() + f + 3, nullptr, 10);
            }
            f = tab + 1;
        }
        // A length still at -1 means there was no LN tag.
        if (!hasName || len < 0)
            THROW_ERROR(std::runtime_error, "SAM header incomplete @SQ line: \"%s\"\n", ln.c_str());
        // The first of several equal names wins and later ones get no contig index, so indices
        // count the kept names, not the @SQ lines. The header text still holds all the lines.
        if (!seen.insert(name).second) {
            fprintf(stderr, "SAM header: duplicated sequence '%s'\n", name.c_str());
            continue;
        }
        targets.emplace_back(name, static_cast<uint32>(len));
    }

    SamHeaderInfo* info = new SamHeaderInfo;
    BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    info->header = h;
    h->textLen = static_cast<uint32>(text.size());
    h->text = static_cast<char*>(malloc(text.size() + 1));
    // The terminating NUL is copied too, but textLen does not count it.
    memcpy(h->text, text.c_str(), text.size() + 1);
    h->nTargets = static_cast<int32>(targets.size());
    // At least one element, because calloc of zero bytes may return null.
    size_t n = targets.empty() ? 1 : targets.size();
    h->targetName = static_cast<char**>(calloc(n, sizeof(char*)));
    h->targetLen = static_cast<uint32*>(calloc(n, sizeof(uint32)));
    for (size_t k = 0; k < targets.size(); ++k) {
        h->targetName[k] = strdup(targets[k].first.c_str());
        h->targetLen[k] = targets[k].second;
        // The key is a view of the strdup'ed name, not a copy, so the header's names must stay
        // unchanged for as long as the map is used. The value pairs the length with the index that
        // records store as tid.
        info->contigs.emplace(std::string_view(h->targetName[k]),
                              std::make_pair(targets[k].second, static_cast<int32>(k)));
    }
    std::lock_guard<std::mutex> lock(mutex);
    headerCache[h] = std::make_pair(info, 1);
    return info;
}

int SAMHandle::readHeader()
{
    // Calling it again is harmless: a header already read is kept and no input is consumed.
    if (!header)
        header = readHeaderBlock();
    return 0;
}

// Returns the next record line, or null at the end of the input or where a different header takes
// over. The text lies in the handle's own buffer and lasts only until the next line is read.
char* SAMHandle::readLine(int& length)
{
    for (;;) {
        int64 n = nextLine();
        if (n < 0)
            return nullptr;
        if (line[0] != '@') {
            length = static_cast<int>(n);
            return line;
        }
        // A header block in the middle of the input.
        pending = n;
        // The comparisons below need both headers, so the old one is released only after them.
        SamHeaderInfo* old = header;
        SamHeaderInfo* fresh = readHeaderBlock();
        if (!old) {
            header = fresh;
            continue;
        }
        // With other contigs, the tid values of earlier and later records would not mean the same.
        // The new header is installed before the throw, so the handle is not left pointing at a
        // released one.
        if (compareBamHeaders(old->header, fresh->header) != 0) {
            release(old);
            header = fresh;
            throw std::runtime_error("References used to generate SAM should be the same");
        }
        if (old->header->textLen != fresh->header->textLen ||
            memcmp(old->header->text, fresh->header->text, old->header->textLen) != 0) {
            release(old);
            header = fresh;
            return nullptr;  // the records of the old header end here
        }
        // A repeat of the same header text changes nothing: the copy is dropped and reading goes
        // on with the next line.
        release(fresh);
    }
}

// Returns 1 for a record, -1 at the end and -2 for a malformed line, after which the next call
// continues with the following line. A -1 can also mark a change of header; calling again then
// yields the records of the new one, whose first line is waiting as pending. A null record is
// allocated here and left to the caller.
int SAMHandle::readRecord(BamRecord*& record)
{
    if (!header)
        readHeader();
    int length = 0;
    char* text = readLine(length);
    if (!text)
        return -1;
    if (!record) {
        record = newBamRecord();
        if (!record)
            throw std::bad_alloc();
    }
    return parseRecord(text, length, *record);
}

namespace {

// The generic message of a malformed line.
const char kSamParseError[] = "SAM parsing error";

// A cursor over the TAB-separated fields of one SAM line.
struct SamFields {
    const char* p;
    const char* lineEnd;

    // Length of the field at p; p moves past its TAB. Negative (-length - 1)
    // when no TAB follows it.
    int64 field(const char*& start)
    {
        start = p;
        const char* tab = static_cast<const char*>(memchr(p, '\t', lineEnd - p));
        if (!tab) {
            p = lineEnd;
            // The extra -1 keeps an empty last field apart from an empty field before a TAB, which
            // gives 0. A final "ACGT" gives -5, and callers that allow the line to end here get 4
            // back with -n - 1.
            return -(lineEnd - start) - 1;
        }
        p = tab + 1;
        return tab - start;
    }

    // A number within [lo, hi] that a TAB must follow.
    bool intField(long& v, int base, long lo, long hi)
    {
        char* e;
        // strtol reports overflow only through errno and never clears it, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        v = strtol(p, &e, base);
        // The cursor moves only on success. strtol stays inside the line because parseRecord() has
        // put a NUL at its end.
        if (*e != '\t' || e == p || errno == ERANGE || v < lo || v > hi)
            return false;
        p = e + 1;
        return true;
    }
};

// The n-character CIGAR text s as BAM operations at d, which moves past
// them; null, or the message of what is wrong.
const char* parseCigar(const char* s, int64 n, uint8_t*& d, BamRecord& r)
{
    int64 ops = 0;
    // Each operation has one letter, so the non-digits give the count before anything is stored:
    // "10M2I" has 2.
    for (int64 k = 0; k < n; ++k)
        ops += !isdigit(static_cast<unsigned char>(s[k]));
    if (ops > 65535)
        return "SAM parsing error: Too many CIGAR operations";
    const char* c = s;
    for (int64 k = 0; k < ops; ++k) {
        char* e;
        unsigned long len = strtoul(c, &e, 10);
        // BAM packs an operation into 32 bits, the length in the upper 28 and the code in the
        // lower 4: 10M becomes 160 and 2I becomes 33.
        if (len >= 1u << 28)
            return "SAM parsing error: CIGAR operation too long";
        // The table is consulted only for 7-bit characters; a higher byte counts as unknown.
        int code = static_cast<unsigned char>(*e) < 128 ? cigarCodeOf[static_cast<unsigned char>(*e)] : -1;
        if (code < 0)
            return "SAM parsing error: Unrecognized CIGAR operator";
        storeLE32(d + 4 * k, static_cast<uint32>(len << 4 | code));
        c = e + 1;
    }
    // Set only once every operation has parsed, so after an error the record has no CIGAR and
    // dataLen does not count one.
    r.nCigar = static_cast<uint16_t>(ops);
    d += 4 * ops;
    r.dataLen += static_cast<int32>(4 * ops);
    return nullptr;
}

// SEQ and QUAL, the last mandatory fields, packed at d, which moves past
// them; null, or the message of what is wrong.
const char* parseSeqQual(SamFields& in, uint8_t*& d, BamRecord& r)
{
    const char* seqText;
    int64 seqLen = in.field(seqText);
    if (seqLen < 0)
        return kSamParseError;
    if (seqLen == 1 && seqText[0] == '*')
        seqLen = 0;
    // The operations are read back from the record, so the name and CIGAR must already be stored.
    // A "*" in either field leaves nothing to compare.
    if (r.nCigar && seqLen && r.queryLength(r.cigar()) != seqLen)
        return "SAM parsing error: CIGAR and query sequence are of different length";
    uint8_t* bases = d;
    // The loop below ORs two bases into each byte, so stale bits from the line parsed before must
    // be cleared first.
    memset(bases, 0, (seqLen + 1) / 2);
    // Even positions go to the high four bits and odd ones to the low: ACG has the codes 1, 2, 4
    // and becomes 0x12 0x40, the last half byte staying zero.
    for (int64 i = 0; i < seqLen; ++i)
        bases[i >> 1] |= samBaseCode.v[static_cast<uint8_t>(seqText[i])] << ((~i & 1) << 2);
    uint8_t* qs = bases + (seqLen + 1) / 2;

    // QUAL may end the line.
    const char* s;
    int64 n = in.field(s);
    if (n < 0)
        n = -n - 1;
    if (n == 1 && s[0] == '*') {
        // BAM marks missing qualities with 0xff for each base.
        memset(qs, 0xff, seqLen);
    } else {
        if (n != seqLen)
            return "SAM parsing error: SEQ and QUAL are of different length";
        // Qualities are text offset by 33: '!' is 0 and 'I' is 40.
        for (int64 i = 0; i < seqLen; ++i)
            qs[i] = static_cast<uint8_t>(s[i] - 33);
    }
    // The lengths change only after both fields have passed, so an error above leaves the record
    // ending at its CIGAR.
    r.seqLen = static_cast<int32>(seqLen);
    d = qs + seqLen;
    r.dataLen = static_cast<int32>(d - r.data);
    return nullptr;
}

// An integer aux value in the smallest BAM type that holds it, written
// from o[2] (its type) on; o moves past it.
void storeAuxInteger(long long x, uint8_t*& o)
{
    // Negative values take the signed types and all others the unsigned ones, which doubles the
    // reach of each size: 200 fits 'C' in one byte, -129 needs 's', and 65536 needs 'I'. The
    // caller has already limited x to 32 bits.
    if (x < 0) {
        if (x >= -128) {
            o[2] = 'c';
            o[3] = static_cast<uint8_t>(static_cast<int8_t>(x));
            o += 4;
        } else if (x >= -32768) {
            o[2] = 's';
            storeLE16(o + 3, static_cast<uint16_t>(static_cast<int16_t>(x)));
            o += 5;
        } else {
            o[2] = 'i';
            storeLE32(o + 3, static_cast<uint32>(static_cast<int32>(x)));
            o += 7;
        }
    } else if (x <= 255) {
        o[2] = 'C';
        o[3] = static_cast<uint8_t>(x);
        o += 4;
    } else if (x <= 65535) {
        o[2] = 'S';
        storeLE16(o + 3, static_cast<uint16_t>(x));
        o += 5;
    } else {
        o[2] = 'I';
        storeLE32(o + 3, static_cast<uint32>(x));
        o += 7;
    }
}

// A B-typed aux value ("c,1,2,..."), written from o[2] on; o moves past
// it. Null, or the message of what is wrong.
const char* storeAuxArray(const char* value, int64 valueLen, uint8_t*& o)
{
    // The shortest array with an element is like "c,1".
    if (valueLen < 3)
        return "SAM parsing error: Incomplete B-typed aux field";
    char sub = value[0];
    int size = auxArrayElementSize(static_cast<uint8_t>(sub));
    if (!size)
        return "SAM parsing error: Unrecognized type";
    uint32 count = 0;
    // Every element follows a comma, so "c,1,2" has 2. BAM stores this count ahead of the
    // elements.
    for (int64 k = 1; k < valueLen; ++k)
        count += value[k] == ',';
    o[2] = 'B';
    o[3] = static_cast<uint8_t>(sub);
    storeLE32(o + 4, count);
    uint8_t* e = o + 8;
    const char* c = value + 1;
    const char* end = value + valueLen;
    for (uint32 k = 0; k < count; ++k) {
        // memchr cannot return null here: the loop runs exactly once for each comma counted above.
        c = static_cast<const char*>(memchr(c, ',', end - c)) + 1;
        char* stop;
        switch (sub) {
        case 'c':
            *e = static_cast<uint8_t>(static_cast<int8_t>(strtol(c, &stop, 0)));
            break;
        case 'C':
            *e = static_cast<uint8_t>(strtoul(c, &stop, 0));
            break;
        case 's':
            storeLE16(e, static_cast<uint16_t>(static_cast<int16_t>(strtol(c, &stop, 0))));
            break;
        case 'S':
            storeLE16(e, static_cast<uint16_t>(strtoul(c, &stop, 0)));
            break;
        case 'i':
            storeLE32(e, static_cast<uint32>(static_cast<int32>(strtol(c, &stop, 0))));
            break;
        case 'I':
            storeLE32(e, static_cast<uint32>(strtoul(c, &stop, 0)));
            break;
        default: {
            storeLEFloat(e, static_cast<float>(strtod(c, &stop)));
            break;
        }
        }
        e += size;
    }
    o = e;
    return nullptr;
}

// One n-character aux field "XX:T:value" as BAM at o, which moves past it;
// null, or the message of what is wrong.
const char* parseAuxField(const char* s, int64 n, uint8_t*& o)
{
    // Two tag letters, a colon, the type and a colon take 5 characters, so 6 means at least one
    // character of value.
    if (n < 6)
        return "SAM parsing error: Incomplete aux field";
    const char* value = s + 5;
    int64 valueLen = n - 5;
    o[0] = s[0];
    o[1] = s[1];
    char type = s[3];
    switch (type) {
    case 'A':
    case 'a':
    case 'c':
    case 'C':
        // These types all hold a single character and are stored as 'A'; characters after the
        // first are dropped.
        o[2] = 'A';
        o[3] = value[0];
        o += 4;
        return nullptr;
    case 'i':
    case 'I': {
        errno = 0;
        long long x = strtoll(value, nullptr, 10);
        // Values are stored in at most 32 bits.
        if (errno == ERANGE || x < INT32_MIN || x > UINT32_MAX)
            return "SAM parsing error: Integer aux value out of 32-bit range";
        storeAuxInteger(x, o);
        return nullptr;
    }
    case 'f': {
        float x = static_cast<float>(strtod(value, nullptr));
        o[2] = 'f';
        storeLEFloat(o + 3, x);
        o += 7;
        return nullptr;
    }
    case 'd': {
        double x = strtod(value, nullptr);
        o[2] = 'd';
        storeLEDouble(o + 3, x);
        o += 11;
        return nullptr;
    }
    case 'Z':
    case 'H':
        o[2] = type;
        // The value is not NUL-terminated in the line, where a TAB may follow, but BAM text must
        // be, so the NUL is added: 3 bytes of tag and type, the text, and 1 more.
        memcpy(o + 3, value, valueLen);
        o[3 + valueLen] = 0;
        o += 4 + valueLen;
        return nullptr;
    case 'B':
        return storeAuxArray(value, valueLen, o);
    default:
        return "SAM parsing error: Unrecognized type";
    }
}

}  // namespace

int SAMHandle::parseRecord(char* text, int64 length, BamRecord& r)
{
    // Prints just the first field, normally the read name, to identify the line. length is
    // captured by reference, so once the newline is cut off the shorter value is used.
    auto fail = [&](const char* message) {
        const char* tab = static_cast<const char*>(memchr(text, '\t', length));
        int64 firstLen = tab ? tab - text : length;
        while (firstLen > 0 && text[firstLen - 1] == '\n')
            --firstLen;
        fprintf(stderr, "%s, at line starting as \"%.*s\"\n", message, static_cast<int>(firstLen), text);
        return -2;
    };

    // The record's buffer is carried across the memset; otherwise every line would leak it and
    // allocate a new one.
    uint8_t* keep = r.data;
    int32 cap = r.capacity;
    memset(&r, 0, sizeof r);
    r.data = keep;
    r.capacity = cap;
    r.tid = r.mtid = -1;
    // Every parsed byte fits in eight per character of text: this one
    // reservation serves the whole line and is reused by the next.
    if (!r.reserve(8 * length + 64))
        throw std::bad_alloc();
    // Until the name is read the record holds an empty one, so that a record
    // left by an error is still well formed.
    r.data[0] = 0;
    r.qnameLen = 1;
    r.dataLen = 1;

    // A last line without a newline may have been cut short, so it is refused even if its fields
    // would parse.
    if (length == 0 || text[length - 1] != '\n')
        return fail("SAM parsing error: Incomplete line (without EOL)");
    // The NUL also stops strtol and strtod when a number is the last field of the line.
    while (length > 0 && text[length - 1] == '\n')
        text[--length] = 0;
    uint8_t* d = r.data;
    SamFields in{text, text + length};
    const char* s;
    int64 n;

    // QNAME
    n = in.field(s);
    if (n < 0)
        return fail(kSamParseError);
    // qnameLen has 8 bits and counts the NUL, so a name of 254 characters gives 255.
    if (n > 254)
        return fail("SAM parsing error: Query name too long");
    memcpy(d, s, n);
    d[n] = 0;
    r.qnameLen = static_cast<uint8_t>(n + 1);
    r.dataLen = r.qnameLen;
    d += n + 1;

    long v;
    // Base 0 accepts a flag such as 0x10 as well as 16.
    if (!in.intField(v, 0, 0, 0xffff))
        return fail(kSamParseError);
    r.flag = static_cast<uint16_t>(v);

    const BamHeader* h = header ? header->header : nullptr;
    // Dereferences header without a check, so it may be called only where h is not null.
    auto lookup = [&](const char* name, int64 len) -> int32 {
        auto it = header->contigs.find(std::string_view(name, len));
        return it == header->contigs.end() ? -1 : it->second.second;
    };

    // RNAME
    n = in.field(s);
    if (n < 0)
        return fail(kSamParseError);
    if (n == 1 && s[0] == '*') {
        r.tid = -1;
    } else {
        // With no contigs at all, any name is an error; when there are some, an unknown name only
        // makes the read unmapped.
        if (!h || h->nTargets == 0)
            return fail("SAM parsing error: Missing SAM header");
        r.tid = lookup(s, n);
        if (r.tid < 0)
            fputs("SAM parsing warning: Unrecognized reference name; treated as unmapped\n", stderr);
    }

    // POS
    if (!in.intField(v, 10, 0, INT32_MAX))
        return fail(kSamParseError);
    // SAM counts from 1 and BAM from 0, so 100 becomes 99 and SAM's 0, no position, becomes -1.
    r.pos = static_cast<int32>(v - 1);
    if (r.pos < 0 && r.tid >= 0) {
        fputs("SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n", stderr);
        r.tid = -1;
    }
    // Tested after both warnings above, since either can have reset tid to -1.
    if (r.pos < 0 || r.tid < 0)
        r.flag |= BAM_FUNMAP;

    // MAPQ
    if (!in.intField(v, 10, 0, 255))
        return fail(kSamParseError);
    r.qual = static_cast<uint8_t>(v);

    // CIGAR
    n = in.field(s);
    if (n < 0)
        return fail(kSamParseError);
    int32 refLen;
    if (n == 1 && s[0] == '*') {
        if (!(r.flag & BAM_FUNMAP))
            fputs("SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n", stderr);
        r.flag |= BAM_FUNMAP;
        // Without a CIGAR the read is taken to cover one base, so that it still gets a bin.
        refLen = 1;
    } else {
        if (const char* wrong = parseCigar(s, n, d, r))
            return fail(wrong);
        refLen = r.referenceLength(r.cigar());
    }
    // The range is half open: position 99 with 10M covers 99 up to, but not including, 109.
    r.bin = static_cast<uint16_t>(reg2bin(r.pos, r.pos + refLen));

    // RNEXT, PNEXT, TLEN
    n = in.field(s);
    if (n < 0)
        return fail(kSamParseError);
    // "=" copies tid as it stands now, so a read whose contig was reset to -1 passes that on to
    // its mate. An unknown mate name becomes -1 without a warning.
    if (n == 1 && s[0] == '=')
        r.mtid = r.tid;
    else if (n == 1 && s[0] == '*')
        r.mtid = -1;
    else
        r.mtid = h ? lookup(s, n) : -1;
    if (!in.intField(v, 10, 0, INT32_MAX))
        return fail(kSamParseError);
    r.mpos = static_cast<int32>(v - 1);
    if (r.mpos < 0 && r.mtid >= 0) {
        fputs("SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n", stderr);
        r.mtid = -1;
    }
    if (!in.intField(v, 10, INT32_MIN, INT32_MAX))
        return fail(kSamParseError);
    r.isize = static_cast<int32>(v);

    if (const char* wrong = parseSeqQual(in, d, r))
        return fail(wrong);

    // Auxiliary fields.
    while (in.p < in.lineEnd) {
        n = in.field(s);
        // The last aux field has no TAB after it, which is no error here.
        if (n < 0)
            n = -n - 1;
        // The field is built through a separate cursor, so if it fails, d and both lengths still
        // end at the last complete field.
        uint8_t* o = d;
        if (const char* wrong = parseAuxField(s, n, o))
            return fail(wrong);
        int32 added = static_cast<int32>(o - d);
        d = o;
        // Both lengths grow together, because dataLen must equal the core parts plus auxLen for
        // the record to pass BamRecord::validate.
        r.dataLen += added;
        r.auxLen += added;
    }
    return 1;
}
