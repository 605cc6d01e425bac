/*
 * Turns a position range on a contig of a plain text data file into byte ranges to read, and keeps
 * that index on disk. LinearIndex owns the file header and one ChrIndex per contig, of one of two
 * kinds: offsets per fixed-width bin, or groups of records in a balanced tree. A contig is filled
 * by init(), then add() in ascending start order with the offset at which each record ends, then
 * finish(). save() lets optimize() widen bins before it writes the header and the records in
 * contig order. load() replaces the object's contents only after the header and the data file's
 * size have been checked.
 */
#include "readdata/index/linearindex.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "base/endian.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/redact.h"

namespace {

// The kind is read by the first index of the process and kept; indexes
// built at the same moment read the same variable, so no lock is needed.
int32 gIndexType = 0;

// The file's integers are little-endian whatever the host's order.
bool writeInt32(FILE* out, int32 v)
{
    char b[4];
    storeLE32(b, static_cast<uint32>(v));
    return fwrite(b, 4, 1, out) == 1;
}

bool writeInt64(FILE* out, int64 v)
{
    char b[8];
    storeLE64(b, static_cast<uint64>(v));
    return fwrite(b, 8, 1, out) == 1;
}

bool readInt64(FILE* in, int64* v)
{
    char b[8];
    if (fread(b, 8, 1, in) != 1)
        return false;
    *v = static_cast<int64>(loadLE64(b));
    return true;
}

// Picks the text for a failed read or write. A stream with neither its error nor its end flag set
// was read well but held an impossible value, hence the last answer.
const char* streamProblem(FILE* f)
{
    // errno may have been zeroed by then; EIO keeps the message from reporting success.
    if (ferror(f))
        return strerror(errno ? errno : EIO);
    if (feof(f))
        return "file truncated";
    return "file corrupted";
}

// A failed ftell counts as nothing left, so the size checks built on it refuse counts above zero.
int64 remainingBytes(FILE* f, int64 fileSize)
{
    long pos = ftell(f);
    return pos < 0 ? 0 : fileSize - pos;
}

}  // namespace

// The + 1 writes the terminating NUL too. Text with a NUL inside would be read back cut short, and
// the fields after it would be misread.
bool writeCString(FILE* out, const std::string& text)
{
    return fwrite(text.c_str(), 1, text.size() + 1, out) == text.size() + 1;
}

bool readInt32(FILE* in, int32* value)
{
    char b[4];
    if (fread(b, 4, 1, in) != 1)
        return false;
    *value = static_cast<int32>(loadLE32(b));
    return true;
}

// On end of file the bytes read so far stay in text, so only the result tells a whole string from
// a cut one.
bool readCString(FILE* in, std::string& text)
{
    text.clear();
    for (;;) {
        // Kept as an int so that a 0xFF byte stays distinct from EOF.
        int c = fgetc(in);
        if (c == EOF)
            return false;
        if (c == 0)
            return true;
        text.push_back(static_cast<char>(c));
    }
}

// ---------------------------------------------------------------- linear

void LinearChrIndex::init(int64 offset)
{
    // endOffset doubles as the offset where the next record begins, so add() needs only each
    // record's end.
    beginOffset = endOffset = offset;
}

// Gives each bin up to the record's own the offset where this record begins, unless the bin has
// one already. With width 8000, a first record at 20000 sets firstBin to 2; a next one at 41000
// lies in bin 5, so want is 4 and bins 3, 4 and 5 all get its offset.
void LinearChrIndex::add(uint32 start, uint32 end, int64 offset)
{
    uint32 s = start, pos = lastStart;
    // Bins are only appended, so a record that starts before its predecessor could not be placed.
    assert(s >= pos && "s >= pos");
    (void)pos;
    // query() reaches back by this length, since a record that starts before the range may still
    // overlap it.
    longest = std::max<int32>(longest, static_cast<int32>(end - start));
    int32 bin = static_cast<int32>(start / static_cast<uint32>(binWidth));
    if (count == 0 && offsets.empty())
        firstBin = bin;
    size_t want = static_cast<size_t>(bin - firstBin + 1);
    // Must run before endOffset moves on: the old value is where this record begins, the new one
    // where it ends.
    if (offsets.size() < want)
        offsets.resize(want, endOffset);
    endOffset = offset;
    lastStart = start;
    ++count;
}

// Adds the closing element, which query() uses as the end of its chunk and optimize() as the end
// of the last bin.
void LinearChrIndex::finish()
{
    offsets.push_back(endOffset);
}

// Yields one chunk, from the first bin that can matter to the end of the contig's data. The end of
// the range plays no part, so the chunk may also hold records past it.
bool LinearChrIndex::query(uint32 begin, uint32, GenomeIndex::ChunkList& chunks) const
{
    if (offsets.empty())
        return false;
    // Steps back by the longest record: with begin 50000, longest 3000 and width 8000 the search
    // starts at 47000, in bin 5 instead of 6. Stopping at 0 keeps the unsigned subtraction from
    // wrapping.
    uint32 s = begin <= static_cast<uint32>(longest) ? 0 : begin - static_cast<uint32>(longest);
    int64 k = static_cast<int64>(s / static_cast<uint32>(binWidth)) - firstBin;
    if (k >= static_cast<int64>(offsets.size()))
        return false;
    // The range begins before the first bin that was stored, so reading starts at the contig's
    // first record.
    if (k < 0)
        k = 0;
    chunks.push_back({offsets[static_cast<size_t>(k)], offsets.back()});
    return true;
}

// Appends the index of records that follow this one's. Bins both cover keep this index's offset,
// as its records come first in the file. An index of the other kind makes the dynamic_cast throw
// std::bad_cast.
void LinearChrIndex::add(const ContigIndex& base, const BlockMap& map)
{
    const LinearChrIndex& other = dynamic_cast<const LinearChrIndex&>(base);
    // With no records yet there are no bins to agree with, so the other width is taken over;
    // otherwise bin numbers of two widths would not mean the same positions.
    if (count == 0)
        binWidth = other.binWidth;
    else
        assert(binWidth == other.binWidth && "binWidth == ci.binWidth");
    // The distance that puts the other index's beginning at this one's end: an end of 5000 and a
    // beginning of 200 give 4800. It has to be taken before endOffset changes below.
    const int64 plainShift = endOffset - other.beginOffset;
    count += other.count;
    longest = std::max(longest, other.longest);
    if (!other.offsets.empty()) {
        int64 from;
        if (offsets.empty()) {
            firstBin = other.firstBin;
            from = firstBin;
        } else {
            from = static_cast<int64>(firstBin) + static_cast<int64>(offsets.size());
        }
        int64 last = static_cast<int64>(other.firstBin) + static_cast<int64>(other.offsets.size()) - 1;
        for (int64 b = from; b <= last; ++b) {
            // Negative for bins in the gap between the two indexes, which then point at the
            // other's first record. If this index covers bins 2 to 4 and the other 7 and 8, bins 5
            // and 6 get the offset of bin 7.
            int64 k = b - other.firstBin;
            int64 x = other.offsets[k < 0 ? 0 : static_cast<size_t>(k)];
            offsets.push_back(mapOffset(x, map, plainShift));
        }
    }
    endOffset = mapOffset(other.endOffset, map, plainShift);
    lastStart = std::max(lastStart, other.lastStart);
}

// Forgets the first n records, whose data ends at offset. Bins are not removed, only raised to
// offset; as offsets never descend, the loop can end at the first one already there. longest
// stays, which at worst makes a query start earlier than needed.
void LinearChrIndex::trim(int n, int64 offset)
{
    count -= n;
    for (int64& o : offsets) {
        if (o >= offset)
            break;
        o = offset;
    }
    beginOffset = offset;
}

// Joins groups of neighbouring bins when they are sparse. The factor is threshold times the mean
// record size, divided by the bytes of the fullest bin: 10000 records in 1000000 bytes average
// 100, so threshold 100 and a fullest bin of 2500 bytes give 4, and width 8000 becomes 32000. The
// closing element must be present, so finish() comes first.
void LinearChrIndex::optimize(double threshold)
{
    // 128000 is the width the constructor gives for gvcf; such bins are never widened further.
    if (offsets.size() < 2 || binWidth == 128000)
        return;
    int64 d = 0;
    for (size_t i = 1; i < offsets.size(); ++i)
        d = std::max(d, offsets[i] - offsets[i - 1]);
    int64 b = offsets.back() - offsets.front();
    // Both values are divisors below.
    if (d <= 0 || count <= 0)
        return;
    double f = std::floor(threshold * static_cast<double>(b) / (static_cast<double>(d) * count));
    // Written as a negation so that a NaN also returns here. A threshold of 0 gives a factor of 0
    // and ends here too.
    if (!(f >= 2))
        return;
    int64 fi = static_cast<int64>(f);
    // Number of wide bins counted from position 0, rounded up. With firstBin 3, 8 elements and a
    // factor of 4 there are 10 narrow bins, so 13 / 4 = 3 wide ones, which take elements 0, 1 and
    // 5.
    int64 c = (static_cast<int64>(offsets.size()) + firstBin - 2 + fi) / fi;
    std::vector<int64> widened;
    widened.reserve(static_cast<size_t>(c) + 1);
    for (int64 i = 0; i < c; ++i) {
        int64 k = i * fi - firstBin;
        widened.push_back(offsets[k < 0 ? 0 : static_cast<size_t>(k)]);
    }
    widened.push_back(offsets.back());
    offsets.swap(widened);
    binWidth = static_cast<int32>(binWidth * fi);
    // The wide bins start at position 0, so keeping the old firstBin would shift every lookup.
    firstBin = 0;
}

// The file has no field for firstBin, so bins are written from 0 and those before firstBin repeat
// the first offset. With firstBin 2 and 4 elements, n is 5 and six positions follow: element 0
// three times, then 1, 2 and 3.
bool LinearChrIndex::write(FILE* out) const
{
    int64 stored = static_cast<int64>(offsets.size());
    int32 n = static_cast<int32>(stored + firstBin - 1);
    // Without elements the record still carries its one closing position, endOffset.
    if (stored == 0)
        n = 0;
    if (!writeCString(out, name) || !writeInt32(out, binWidth) || !writeInt32(out, n) || !writeInt32(out, longest) ||
        !writeInt32(out, 0) || !writeInt32(out, count))
        return false;
    for (int32 i = 0; i <= n; ++i) {
        int64 k = std::max<int64>(0, i - firstBin);
        int64 v = stored == 0 ? endOffset : offsets[std::min<size_t>(static_cast<size_t>(k), offsets.size() - 1)];
        if (!writeInt64(out, v))
            return false;
    }
    return true;
}

// Expects the stream just after the contig name and remaining counted from there. The five
// integers before the positions take the 20 bytes subtracted below.
bool LinearChrIndex::read(FILE* in, int64 remaining)
{
    int32 n, reserved, records;
    if (!readInt32(in, &binWidth) || !readInt32(in, &n) || !readInt32(in, &longest) || !readInt32(in, &reserved) ||
        !readInt32(in, &records))
        return false;
    remaining -= 20;
    // N + 1 positions of 8 bytes must still be in the file.
    if (n < 0 || binWidth <= 0 || records < 0 || (static_cast<int64>(n) + 1) * 8 > remaining) {
        // A zero errno marks a bad value as opposed to a system error; load() then reports EINVAL.
        errno = 0;
        return false;
    }
    offsets.resize(static_cast<size_t>(n) + 1);
    if (fread(offsets.data(), 8, offsets.size(), in) != offsets.size())
        return false;
    // The raw bytes were read straight into the integers, so each is converted in place to the
    // host's order.
    for (int64& v : offsets)
        v = static_cast<int64>(loadLE64(&v));
    count = records;
    // The file's bins are numbered from 0, see write(). The check above ensures at least one
    // element, so front() and back() exist.
    firstBin = 0;
    beginOffset = offsets.front();
    endOffset = offsets.back();
    return true;
}

// ---------------------------------------------------------- interval tree

namespace {

// Orders nodes by position first, which queryRange() needs to stop early, and then by offsets, so
// groups covering the same positions keep their file order.
bool nodeLess(const IntervalTreeChrIndex::Node& a, const IntervalTreeChrIndex::Node& b)
{
    if (a.start != b.start)
        return a.start < b.start;
    if (a.end != b.end)
        return a.end < b.end;
    if (a.beginOffset != b.beginOffset)
        return a.beginOffset < b.beginOffset;
    return a.endOffset < b.endOffset;
}

}  // namespace

void IntervalTreeChrIndex::init(int64 offset)
{
    beginOffset = endOffset = offset;
    // An empty group whose data begins at offset; its begin stays put while add() moves its end.
    pending_ = Node{0, 0, 0, 0, offset, offset};
}

// Gathers records into pending_ and turns it into a tree node each time it holds kNodeRecords of
// them.
void IntervalTreeChrIndex::add(uint32 start, uint32 end, int64 offset)
{
    uint32 s = start, pos = lastStart;
    assert(s >= pos && "s >= pos");
    (void)pos;
    // Starts ascend, so the first record's start is the smallest of the group.
    if (pending_.count == 0) {
        pending_.start = start;
        pending_.end = end;
    }
    // The largest end of the node's records: a node that kept only its last
    // record's end would hide an earlier, longer record from queries.
    pending_.end = std::max(pending_.end, end);
    pending_.endOffset = offset;
    endOffset = offset;
    lastStart = start;
    ++pending_.count;
    ++count;
    if (pending_.count >= kNodeRecords)
        finish();
}

// Closes the open group, both when add() has filled it and at the end of the contig. If the group
// is empty, as after exactly 600 records, a node without data is stored instead.
void IntervalTreeChrIndex::finish()
{
    Node node = pending_;
    if (node.count == 0) {
        if (nodes_.empty()) {
            node.start = node.end = 0;
        } else {
            // Repeating the last node's positions makes the empty node sort behind it, and its
            // equal offsets make queryRange() pass over it.
            node.start = nodes_.back().start;
            node.end = nodes_.back().end;
        }
        node.beginOffset = node.endOffset = pending_.endOffset;
    }
    insert(node);
    rebuild();
    // The next group begins where this one ended.
    pending_ = Node{0, 0, 0, 0, pending_.endOffset, pending_.endOffset};
}

// Keeps nodes_ sorted but leaves maxEnd stale, so rebuild() must follow before the next query.
void IntervalTreeChrIndex::insert(const Node& node)
{
    nodes_.insert(std::upper_bound(nodes_.begin(), nodes_.end(), node, nodeLess), node);
}

void IntervalTreeChrIndex::rebuild()
{
    rebuildRange(0, nodes_.size());
}

// The tree has no links: the middle element of a range is its root and the halves are its
// subtrees. Of 5 nodes, 2 is the root and 1 and 4 are its children. An insertion moves these
// middles, which is why the whole tree is recomputed.
uint32 IntervalTreeChrIndex::rebuildRange(size_t lo, size_t hi)
{
    if (lo >= hi)
        return 0;
    size_t mid = lo + (hi - lo) / 2;
    uint32 m = nodes_[mid].end;
    m = std::max(m, rebuildRange(lo, mid));
    m = std::max(m, rebuildRange(mid + 1, hi));
    nodes_[mid].maxEnd = m;
    return m;
}

// Walks the subtree over [lo, hi) in node order and collects the nodes overlapping [begin, end).
// The middle must be computed as in rebuildRange(), or maxEnd would belong to another subtree.
void IntervalTreeChrIndex::queryRange(size_t lo, size_t hi, uint32 begin, uint32 end, bool& stop,
                                      GenomeIndex::ChunkList& chunks) const
{
    if (lo >= hi || stop)
        return;
    size_t mid = lo + (hi - lo) / 2;
    const Node& n = nodes_[mid];
    // Ends are exclusive, so a subtree whose largest end equals begin has nothing to offer.
    if (!(begin < n.maxEnd))
        return;
    queryRange(lo, mid, begin, end, stop, chunks);
    if (stop)
        return;
    // Nodes are in start order, so the ones after this all start at or past end too; stop carries
    // that to the callers up the recursion.
    if (n.start >= end) {
        stop = true;
        return;
    }
    if (begin < n.end && n.beginOffset < n.endOffset)
        chunks.push_back({n.beginOffset, n.endOffset});
    queryRange(mid + 1, hi, begin, end, stop, chunks);
}

bool IntervalTreeChrIndex::query(uint32 begin, uint32 end, GenomeIndex::ChunkList& chunks) const
{
    // Gathered apart so that chunks already in the caller's list are neither merged nor taken for
    // a hit.
    GenomeIndex::ChunkList found;
    bool stop = false;
    queryRange(0, nodes_.size(), begin, end, stop, found);
    if (found.empty())
        return false;
    GenomeIndex::mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return true;
}

// Takes over the other index's closed nodes with their offsets moved. A group still open in either
// index is not carried over, so finish() has to come first on both.
void IntervalTreeChrIndex::add(const ContigIndex& base, const BlockMap& map)
{
    const IntervalTreeChrIndex& other = dynamic_cast<const IntervalTreeChrIndex&>(base);
    if (other.count <= 0)
        return;
    const int64 plainShift = endOffset - other.beginOffset;
    count += other.count;
    for (Node n : other.nodes_) {
        n.beginOffset = mapOffset(n.beginOffset, map, plainShift);
        n.endOffset = mapOffset(n.endOffset, map, plainShift);
        insert(n);
    }
    endOffset = mapOffset(other.endOffset, map, plainShift);
    lastStart = std::max(lastStart, other.lastStart);
    pending_ = Node{0, 0, 0, 0, endOffset, endOffset};
    rebuild();
}

// Drops nodes that end at or before offset and shortens the one that spans it. With data ranges
// 0-100, 100-200 and 200-300 and offset 150, the first goes, the second becomes 150-200 and the
// third is kept.
void IntervalTreeChrIndex::trim(int n, int64 offset)
{
    count -= n;
    size_t i = 0;
    std::vector<Node> kept;
    kept.reserve(nodes_.size());
    for (; i < nodes_.size(); ++i) {
        Node node = nodes_[i];
        if (node.beginOffset >= offset)
            break;
        if (node.endOffset <= offset)
            continue;
        node.beginOffset = offset;
        kept.push_back(node);
    }
    // i stops at the first node that begins at or past offset; it and its successors are copied
    // unchanged.
    kept.insert(kept.end(), nodes_.begin() + static_cast<std::ptrdiff_t>(i), nodes_.end());
    nodes_.swap(kept);
    if (pending_.beginOffset < offset)
        pending_.beginOffset = offset;
    beginOffset = offset;
    rebuild();
}

// Starts are 0-based in memory and 1-based in the file, while an exclusive 0-based end equals the
// inclusive 1-based one: 99 to 150 is stored as 100 and 150. The data range is stored as a begin
// and a length.
bool IntervalTreeChrIndex::write(FILE* out) const
{
    if (!writeCString(out, name) || !writeInt32(out, static_cast<int32>(nodes_.size())))
        return false;
    for (const Node& n : nodes_) {
        if (!writeInt32(out, static_cast<int32>(n.start + 1)) || !writeInt32(out, static_cast<int32>(n.end)) ||
            !writeInt64(out, n.beginOffset) || !writeInt32(out, static_cast<int32>(n.endOffset - n.beginOffset)))
            return false;
    }
    return true;
}

bool IntervalTreeChrIndex::read(FILE* in, int64 remaining)
{
    int32 m;
    if (!readInt32(in, &m))
        return false;
    remaining -= 4;
    // 20 bytes per node must still be in the file.
    if (m < 0 || static_cast<int64>(m) * 20 > remaining) {
        errno = 0;
        return false;
    }
    nodes_.clear();
    nodes_.reserve(static_cast<size_t>(m));
    for (int32 i = 0; i < m; ++i) {
        int32 s, e, len;
        int64 b;
        if (!readInt32(in, &s) || !readInt32(in, &e) || !readInt64(in, &b) || !readInt32(in, &len))
            return false;
        // A damaged node whose data range cannot be a file's is refused.
        if (b < 0 || len < 0 || b > INT64_MAX - len) {
            errno = 0;
            return false;
        }
        nodes_.push_back(Node{static_cast<uint32>(s) - 1u, static_cast<uint32>(e), 0, 0, b, b + len});
    }
    // Sorted here because the tree needs the order and the file is not relied on for it.
    std::sort(nodes_.begin(), nodes_.end(), nodeLess);
    if (!nodes_.empty()) {
        beginOffset = nodes_.front().beginOffset;
        endOffset = nodes_.front().endOffset;
        // The nodes are in position order, so the lowest and highest offsets have to be searched
        // for.
        for (const Node& n : nodes_) {
            beginOffset = std::min(beginOffset, n.beginOffset);
            endOffset = std::max(endOffset, n.endOffset);
        }
    }
    rebuild();
    // The file stores no record counts, so a loaded index counts its nodes instead.
    count = m;
    pending_ = Node{0, 0, 0, 0, endOffset, endOffset};
    return true;
}

// ------------------------------------------------------------------ index

int32 LinearIndex::processType()
{
    // 0 means not read yet, as the valid kinds are 1 and 2.
    if (gIndexType == 0) {
        int32 t = 1;
        long v = envNumber(kEnvVcfIndexType, 1);
        if (v == 1 || v == 2)
            t = static_cast<int32>(v);
        gIndexType = t;
    }
    return gIndexType;
}

LinearIndex::LinearIndex(const IndexOptions& options)
    : GenomeIndex(options), binWidth(options.gvcf ? 128000 : 8000), threshold(options.partial ? 0 : 100)
{
    // Applies to new indexes only; load() and clone() overwrite the header.
    header.type = processType();
}

// Gives the caller an index with the same settings and contig list but no records.
GenomeIndex* LinearIndex::clone() const
{
    LinearIndex* copy = new LinearIndex(IndexOptions());
    copy->header = header;
    copy->setContigs(contigs);
    copy->threshold = threshold;
    copy->binWidth = binWidth;
    if (header.type == 1) {
        for (const auto& entry : indices) {
            if (const LinearChrIndex* l = dynamic_cast<const LinearChrIndex*>(entry.second)) {
                // The width in use can differ from this object's binWidth, because load() reads it
                // per contig and optimize() changes it. Taking it over lets the merging add() find
                // equal widths.
                copy->binWidth = l->binWidth;
                break;
            }
        }
    }
    return copy;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) const
{
    if (header.type == 2)
        return new IntervalTreeChrIndex(name);
    return new LinearChrIndex(name, binWidth);
}

// Writes the index beside the data file, which must be complete by then because its size and time
// go into the header. On failure saveProblem holds the message and the result is false.
bool LinearIndex::save(const char* path)
{
    // Messages name the index file as the user will find it, not its staged name.
    const std::string shown = redactSecrets((recordedPath.empty() ? std::string(path) : recordedPath) + ".idx");
    saveProblem.clear();
    struct stat st;
    if (stat(path, &st) != 0) {
        saveProblem = ERROR_TEXT("Failed to create index file %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    header.path = recordedPath.empty() ? std::string(path) : recordedPath;
    header.flags = 0;
    header.size = st.st_size;
    // Seconds to milliseconds; checkDataFile() compares with the same conversion.
    header.time = static_cast<int64>(st.st_mtime) * 1000;
    // Contig entries are rebuilt from contigs and the other properties kept, so saving a loaded
    // index does not list its contigs twice.
    std::vector<std::pair<std::string, std::string>> props;
    for (auto& p : header.properties)
        if (p.first.compare(0, 5, "DICT:") != 0)
            props.push_back(p);
    for (const Contig& c : contigs) {
        char len[16];
        snprintf(len, sizeof(len), "%u", c.length);
        props.emplace_back(std::string("DICT:") + c.name, len);
    }
    header.properties.swap(props);
    // Changes the indexes in memory, and has to happen before their bins are written.
    for (auto& entry : indices)
        if (entry.second)
            static_cast<ChrIndex*>(entry.second)->optimize(threshold);

    std::string idx = std::string(path) + ".idx";
    int fd = openForWriting(idx);
    FILE* out = fd < 0 ? nullptr : fdopen(fd, "wb");
    // fdopen takes the descriptor over only when it succeeds.
    if (!out && fd >= 0)
        ::close(fd);
    if (!out) {
        saveProblem = ERROR_TEXT("Failed to create index file %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    // The order of these writes is the file layout that readIndexHeader() expects.
    bool ok = writeInt32(out, header.magic) && writeInt32(out, header.type) && writeInt32(out, kVersion) &&
              writeCString(out, header.path) && writeInt64(out, header.size) && writeInt64(out, header.time) &&
              writeCString(out, header.md5) && writeInt32(out, header.flags) &&
              writeInt32(out, static_cast<int32>(header.properties.size()));
    for (size_t i = 0; ok && i < header.properties.size(); ++i)
        ok = writeCString(out, header.properties[i].first) && writeCString(out, header.properties[i].second);
    if (!ok) {
        // The message is made before fclose, while the stream's state can still be asked for.
        saveProblem = ERROR_TEXT("Failed to save header to index file %s: %s\n", shown.c_str(), streamProblem(out));
        fclose(out);
        return false;
    }
    // The number of records precedes them in the file, so contigs without an index are sorted out
    // first.
    std::vector<ChrIndex*> records;
    for (const Contig& c : contigs) {
        auto it = indices.find(c.name);
        if (it != indices.end() && it->second)
            records.push_back(static_cast<ChrIndex*>(it->second));
    }
    ok = writeInt32(out, static_cast<int32>(records.size()));
    for (size_t i = 0; ok && i < records.size(); ++i)
        ok = records[i]->write(out);
    // Brings out errors of data still in the buffer while the stream is open to explain them.
    if (ok)
        ok = fflush(out) == 0;
    if (!ok) {
        saveProblem = ERROR_TEXT("Failed to save indices to index file %s: %s\n", shown.c_str(), streamProblem(out));
        fclose(out);
        return false;
    }
    if (fclose(out) != 0) {
        saveProblem = ERROR_TEXT("Failed to close file %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    return true;
}

namespace {

// The header of index file `idx` (open as `in`, `fileSize` bytes long);
// false, after a message, when it is not one or cannot be read.
bool readIndexHeader(FILE* in, int64 fileSize, const std::string& idx, LinearIndex::Header& h)
{
    auto headerFail = [&]() {
        fprintf(stderr, "Failed to load header from index file %s: %s\n", redactSecrets(idx).c_str(),
                streamProblem(in));
        return false;
    };
    if (!readInt32(in, &h.magic))
        return headerFail();
    if (h.magic != LinearIndex::kMagic) {
        fprintf(stderr, "File %s is not an index file\n", redactSecrets(idx).c_str());
        return false;
    }
    if (!readInt32(in, &h.type))
        return headerFail();
    if (h.type != 1 && h.type != 2) {
        fprintf(stderr, "File %s is not an index file\n", redactSecrets(idx).c_str());
        return false;
    }
    if (!readInt32(in, &h.version) || !readCString(in, h.path) || !readInt64(in, &h.size) || !readInt64(in, &h.time) ||
        !readCString(in, h.md5) || !readInt32(in, &h.flags))
        return headerFail();
    if (h.version >= 3) {
        int32 p;
        if (!readInt32(in, &p))
            return headerFail();
        // Each property takes at least its two NUL bytes.
        if (p < 0 || static_cast<int64>(p) * 2 > remainingBytes(in, fileSize)) {
            clearerr(in);
            fprintf(stderr, "Failed to load header from index file %s: %s\n", redactSecrets(idx).c_str(),
                    "file corrupted");
            return false;
        }
        for (int32 i = 0; i < p; ++i) {
            std::string k, v;
            if (!readCString(in, k) || !readCString(in, v))
                return headerFail();
            h.properties.emplace_back(k, v);
        }
    } else if (h.flags & 0x8000) {
        // Older files keep contigs in a table of name and 4-byte length, at least 5 bytes an
        // entry. They become DICT: properties, so load() has one form to handle.
        int32 p;
        if (!readInt32(in, &p))
            return headerFail();
        if (p < 0 || static_cast<int64>(p) * 5 > remainingBytes(in, fileSize)) {
            fprintf(stderr, "Failed to load header from index file %s: %s\n", redactSecrets(idx).c_str(),
                    "file corrupted");
            return false;
        }
        for (int32 i = 0; i < p; ++i) {
            std::string k;
            int32 len;
            if (!readCString(in, k) || !readInt32(in, &len))
                return headerFail();
            h.properties.emplace_back("DICT:" + k, std::to_string(static_cast<uint32>(len)));
        }
        // The table now lives in the properties, so neither the flag nor the old version number
        // describes the header any more.
        h.flags &= ~0x8000;
    }
    h.version = LinearIndex::kVersion;
    return true;
}

// The data file the index was made for must still have the size its header
// names; a newer one only gets a warning.
bool checkDataFile(const char* path, const std::string& idx, const LinearIndex::Header& h)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        perror(redactSecrets(path).c_str());
        return false;
    }
    if (static_cast<int64>(st.st_size) != h.size) {
        fprintf(stderr, "File size mismatch in index header %s\n", redactSecrets(idx).c_str());
        return false;
    }
    // A data file changed after its index was written may no longer match
    // it; the size still matches, so the index is used with a warning.
    if (static_cast<int64>(st.st_mtime) * 1000 > h.time)
        fprintf(stderr, "Warning: outdated index file %s\n", redactSecrets(idx).c_str());
    return true;
}

}  // namespace

// Reads header, contig list and records, in that order. A failure in the header leaves the object
// as it was; a later one leaves it partly filled, so a false result means it must not be queried.
bool LinearIndex::load(const char* path)
{
    std::string idx = std::string(path) + ".idx";
    // Opened without waiting for a writer, then refused unless a regular
    // file, as a .tbi is: a FIFO here blocked the run in fopen for good.
    auto openFailed = [&](const char* why, int fd) {
        fprintf(stderr, "Failed to open index file %s: %s\n", redactSecrets(idx).c_str(), why);
        if (fd >= 0)
            close(fd);
        return false;
    };
    const int fd = open(idx.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return openFailed(strerror(errno), fd);
    struct stat ist;
    if (fstat(fd, &ist) != 0)
        return openFailed(strerror(errno), fd);
    if (!S_ISREG(ist.st_mode))
        return openFailed(S_ISDIR(ist.st_mode) ? strerror(EISDIR) : kNotSeekableInput, fd);
    // From here the stream owns the descriptor, and fail() closes both.
    FILE* in = fdopen(fd, "rb");
    if (!in)
        return openFailed(strerror(errno), fd);
    int64 fileSize = static_cast<int64>(ist.st_size);
    auto fail = [&]() {
        fclose(in);
        return false;
    };
    Header h;
    if (!readIndexHeader(in, fileSize, idx, h) || !checkDataFile(path, idx, h))
        return fail();

    header = h;
    // The map owns its indexes. contigs holds pointers to the map's keys, so the two are always
    // cleared together.
    for (auto& entry : indices)
        delete entry.second;
    indices.clear();
    contigs.clear();
    count = 0;
    std::vector<Contig> list;
    for (auto& p : header.properties) {
        if (p.first.compare(0, 5, "DICT:") != 0)
            continue;
        // Cuts off the 5 characters of DICT: and leaves the index null until its record is read.
        auto it = indices.emplace(p.first.substr(5), nullptr).first;
        contigs.push_back(Contig{it->first.c_str(), 0, static_cast<uint32>(strtoul(p.second.c_str(), nullptr, 10))});
    }

    int32 r;
    // Cleared so that a short file or a bad count, which set no errno, is reported as EINVAL.
    errno = 0;
    if (!readInt32(in, &r) || r < 0 || static_cast<int64>(r) * 2 > remainingBytes(in, fileSize)) {
        if (errno == 0)
            errno = EINVAL;
        perror(idx.c_str());
        return fail();
    }
    for (int32 i = 0; i < r; ++i) {
        std::string name;
        errno = 0;
        ChrIndex* ci = nullptr;
        bool ok = readCString(in, name);
        if (ok) {
            if (header.type == 2)
                ci = new IntervalTreeChrIndex(name.c_str());
            else
                ci = new LinearChrIndex(name.c_str(), binWidth);
            // For the linear kind this replaces the width given to the constructor by the file's
            // own.
            ok = ci->read(in, remainingBytes(in, fileSize));
        }
        if (!ok) {
            // ci is still null if the name could not be read, and deleting null does nothing.
            delete ci;
            if (errno == 0)
                errno = EINVAL;
            perror(idx.c_str());
            return fail();
        }
        // A contig missing from the header's list is added here with length 0.
        auto it = indices.find(name);
        if (it == indices.end()) {
            it = indices.emplace(name, nullptr).first;
            contigs.push_back(Contig{it->first.c_str(), 0, 0});
        }
        if (it->second) {
            delete ci;
            fprintf(stderr, "Index file %s holds contig %s twice\n", redactSecrets(idx).c_str(), name.c_str());
            return fail();
        }
        // The map owns ci from here on.
        it->second = ci;
        // Counts from the file: their sum saturates rather than wraps.
        count = static_cast<int32>(std::min<int64>(static_cast<int64>(count) + ci->count, INT32_MAX));
    }
    fclose(in);
    return true;
}
