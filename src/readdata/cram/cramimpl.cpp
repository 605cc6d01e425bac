/*
 * Reads and writes alignment records in CRAM files through a cram_fd, and turns the codec layer's
 * return codes, error flags and last message into exceptions. A handle is opened first, then given
 * its options, index, reference and header, since those calls act on the open file object. Headers
 * are converted between the SAM header model and BamHeader on the way in and out. Window reads go
 * through FetchState: its seek positions the handle or reads on, next filters records against the
 * window, and release keeps the record that ended one window for the next.
 */
#include "readdata/cram/cramimpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

#include "base/errfmt.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_structs.h"
#include "readdata/cram/cramindex.h"
#include "readdata/cram/cramref.h"
#include "readdata/reference/fahandle.h"

namespace {

// The kind decides how setOption checks a value: kInt by range, kVersion against a fixed set,
// kCompressor name by name. kText goes to the file object unchecked, and kRefused throws for
// whatever value is given.
enum KeyKind {
    kInt,
    kText,
    kVersion,
    kCompressor,
    kRefused
};

// min and max are read for kInt only; rows of the other kinds carry zeros there.
struct OptionKey {
    const char* key;
    KeyKind kind;
    int min;
    int max;
};

// The keys of each set in the order they are applied, with the values each
// takes (whole decimal numbers within [min, max] for kInt).
const OptionKey kWriteKeys[] = {
    {"verbose", kInt, 0, INT_MAX},
    {"prefix", kText, 0, 0},
    {"reads_per_slice", kInt, 1, 1000000},
    {"slices_per_container", kInt, 1, 1000},
    // The writer's own key, taken out before the options reach the handle.
    {"bases_per_container", kRefused, 0, 0},
    {"embed_ref", kInt, 0, 1},
    {"no_ref", kInt, 0, 1},
    {"compressor", kCompressor, 0, 0},
    {"version", kVersion, 0, 0},
    {"multi_ref_per_slice", kInt, -1, 1},
    {"compression_level", kInt, 0, 9},
};
const OptionKey kReadKeys[] = {
    {"verbose", kInt, 0, INT_MAX},
    {"decode_md", kInt, INT_MIN, INT_MAX},
    {"ignore_md5", kInt, INT_MIN, INT_MAX},
    {"ignore_crc32", kInt, INT_MIN, INT_MAX},
};

}  // namespace

// Accepts an optional sign and decimal digits, nothing before or after. With the range 0 to 9,
// "+5" gives 5, while " 5", "5x", "12" and the empty text are refused. *out is written only on
// success.
bool parseCramOptionInt(const std::string& text, int min, int max, int* out)
{
    const char* p = text.c_str();
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    *out = static_cast<int>(v);
    return true;
}

namespace {

std::string pathText(const std::string& path)
{
    return redactSecrets(path);
}

// Callers set errno to 0 before the operation they report on, so a value left from earlier work is
// not shown as its cause. When it is still 0, the fallback text stands in.
const char* errnoText(const char* fallback)
{
    return errno ? strerror(errno) : fallback;
}

// The path of each input already warned about a missing end-of-file
// container: once per run, whichever clone reaches the end.
bool firstWarning(const std::string& path)
{
    // Both statics are shared by the handles of the process, so the mutex guards the set. insert
    // reports true only for a path not yet in it.
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> hold(lock);
    return warned.insert(path).second;
}

}  // namespace

void printCramOptionHelp(bool write)
{
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    fprintf(stderr, "\t%s\n", write ? "compressor" : "decode_md");
    if (write)
        fprintf(stderr, "\n\tcompressor: gzip (default), bzip2, lzma, rans, joined by \"+\"\n");
}

// Merges one list into `options`, replacing values that an earlier list left there without a word.
// Only two different values for a key within the same text are reported: "verbose=1,verbose=2"
// warns and leaves 2, "verbose=1,verbose=1" is silent.
void addCramOptionList(const char* set, const char* text, std::map<std::string, std::string>& options)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    parseKeyValueList(text, ",", "=", pairs);
    // Holds pointers into `pairs`, which must therefore not grow or be reordered while this map is
    // in use. Each entry moves on to the latest value, so a third occurrence is compared with the
    // second.
    std::map<std::string, const std::string*> given;
    for (const auto& kv : pairs) {
        auto first = given.emplace(kv.first, &kv.second);
        // The later value counts; a user who wrote two means to hear which.
        if (!first.second && *first.first->second != kv.second && !kv.first.empty())
            fprintf(stderr, "Warning: %s: %s is given twice in one list (%s=%s, then %s=%s): the later value counts\n",
                    set, kv.first.c_str(), kv.first.c_str(), first.first->second->c_str(), kv.first.c_str(),
                    kv.second.c_str());
        first.first->second = &kv.second;
        options[kv.first] = kv.second;
    }
}

CRAMImpl::CRAMImpl(const std::string& path) : BAMHandle(path, "CRAM") {}

// close throws when the final write fails, and an exception leaving a destructor ends the process.
// A caller that has to know whether the output is complete must call close itself.
CRAMImpl::~CRAMImpl()
{
    try {
        close();
    } catch (...) {
    }
}

// Joins the text of the error flags with the file object's last message. Trailing line ends are
// dropped and inner ones become blanks, so the result fits within a one-line error.
std::string CRAMImpl::cause() const
{
    if (!fd)
        return "file is not open";
    std::string text = fd->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    std::string flags = cram_fd_error_text(fd);
    return text.empty() ? flags : flags + ": " + text;
}

// Builds the message for a failed read or seek. A reference mismatch gets its own wording, which
// depends on whether checksums covered the slice header; a missing file object and other failures
// go through cause().
std::string CRAMImpl::readFailure() const
{
    if (!fd || !(cram_fd_error_flags(fd) & CRAM_ERR_REFERENCE))
        return formatMessage(ERROR_FORMAT("Failed to read cram file %s: %s\n"), pathText(path).c_str(),
                             cause().c_str());
    std::string text = fd->message;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // From 3.0 on the slice header, digest included, is under a checksum:
    // when it holds, the file is as written and the reference is what differs.
    bool checked = CRAM_MAJOR_VERS(fd->version) >= 3 && !fd->ignore_crc32;
    return formatMessage(ERROR_FORMAT("Reference %s does not match cram file %s: %s (%s)\n"),
                         reference ? pathText(reference->path()).c_str() : "(none)", pathText(path).c_str(),
                         text.c_str(),
                         checked ? "the file's checksums hold: the reference differs from the one it was written with"
                                 : "a different reference, or a damaged file");
}

int CRAMImpl::open(const char* openMode)
{
    std::string why;
    fd = cram_fd_open(path.c_str(), openMode, &why);
    mode = openMode[0] == 'r' ? 0 : 1;
    if (!fd)
        throw std::runtime_error(
            formatMessage(ERROR_FORMAT("Failed to open cram file %s: %s\n"), pathText(path).c_str(), why.c_str()));
    // A cram_fd starts with one slice per container. This raises it to 10 before setOptions runs,
    // so a slices_per_container given by the user still replaces it.
    if (cram_fd_set_option(fd, "slices_per_container", 10) < 0)
        throw std::runtime_error(
            formatMessage(ERROR_FORMAT("Failed to set cram option %s = %s\n"), "slices_per_container", "10"));
    return 0;
}

int CRAMImpl::close()
{
    cramRef = nullptr;
    if (fd) {
        cram_fd* f = fd;
        // Cleared before the call that can fail, so a second close, such as the destructor's after
        // a throw, does not close the same file object twice. That second call also frees an owned
        // header which the throw left behind.
        fd = nullptr;
        errno = 0;
        if (cram_fd_close(f) != 0)
            throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to write to cram file %s: %s\n"),
                                                   pathText(path).c_str(), errnoText("cram write error")));
    }
    if (ownsHeader && header) {
        destroyBamHeader(header);
        free(header);
    }
    // A header given through setHeader stays its owner's: the base
    // destructor must not free it.
    header = nullptr;
    ownsHeader = false;
    return 0;
}

// The provider is passed on only when a file object exists, so this belongs after open. A null
// reference returns early and leaves the provider already passed on in place.
void CRAMImpl::setReference(FAHandle* ref)
{
    reference = ref;
    if (!ref)
        return;
    cramRef = getCramRef(ref);
    if (fd)
        cram_fd_set_reference(fd, cramRef);
}

namespace {

// Checks one value and, on an open file, sets it.
void setOption(cram_fd* fd, const char* set, const OptionKey& k, const std::string& value)
{
    auto refuse = [&](const std::string& v) {
        throw std::invalid_argument(formatMessage(ERROR_FORMAT("%s: Invalid %s value %s\n"), set, k.key, v.c_str()));
    };
    // With a null fd the cases below only check the value; nothing is set.
    switch (k.kind) {
    case kRefused:
        refuse(value);
        return;
    case kCompressor: {
        // No names leave gzip, the default. A trailing "+" is an empty name
        // as one between two "+" is, not nothing: "gzip+" lost a name.
        std::vector<std::string> names;
        splitString(value.c_str(), "+", names);
        if (!value.empty() && value.back() == '+')
            names.push_back("");
        auto refuseName = [&](const std::string& name) {
            throw std::invalid_argument(
                formatMessage(ERROR_FORMAT("%s: Invalid %s value %s\n"), set, k.key, name.c_str()) +
                "compressor=" + value + (name.empty() ? " holds an empty name" : "") +
                ": the compressors are gzip, bzip2, lzma and rans, joined by \"+\"\n");
        };
        // "bzip2+rans" sets use_bzip2 and then use_rans to 1. Names are applied as they are met,
        // so those before a refused one are already set when the exception leaves.
        for (const std::string& name : names) {
            if (name == "gzip")
                continue;
            if (name != "bzip2" && name != "lzma" && name != "rans")
                refuseName(name);
            if (fd && cram_fd_set_option(fd, ("use_" + name).c_str(), 1) < 0)
                refuseName(name);
        }
        return;
    }
    case kVersion:
        if (value != "1.0" && value != "2.0" && value != "2.1" && value != "3.0")
            refuse(value);
        // fall through
    case kText:
        if (fd && cram_fd_set_option(fd, k.key, value.c_str()) < 0)
            refuse(value);
        return;
    case kInt: {
        // Strict decimal: "abc" or "5x" would otherwise read as 0.
        std::string text = value.empty() ? "1" : value;
        // An empty value has become 1 by now, so an empty no_ref switches the option on and an
        // empty compression_level means level 1.
        int v = 0;
        if (!parseCramOptionInt(text, k.min, k.max, &v))
            refuse(text);
        if (fd && cram_fd_set_option(fd, k.key, v) < 0)
            refuse(text);
        return;
    }
    }
}

// rANS blocks exist from CRAM 3.0 on; an older file (2.1 unless `version`
// says otherwise) was written without them and without a word.
void refuseRansBeforeVersion3(const char* set, const std::map<std::string, std::string>& options)
{
    auto compressor = options.find("compressor");
    if (compressor == options.end())
        return;
    std::vector<std::string> names;
    splitString(compressor->second.c_str(), "+", names);
    // "gzip+rans" with no version counts as 2.1 and is refused below; with version 3.0 it passes.
    if (std::find(names.begin(), names.end(), "rans") == names.end())
        return;
    auto version = options.find("version");
    const std::string v = version == options.end() ? "2.1" : version->second;
    // A version of no known name is refused as such below.
    if (v == "1.0" || v == "2.0" || v == "2.1")
        throw std::invalid_argument(
            formatMessage(ERROR_FORMAT("%s: Invalid compressor value rans with version %s: rANS needs version=3.0\n"),
                          set, v.c_str()));
}

}  // namespace

// Checks the set as a whole before applying it: unknown keys, conflicting pairs, then rANS against
// the version. A failure there leaves the file object untouched. Single values are checked while
// they are applied, so a bad one leaves the keys before it set.
bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options)
{
    const bool write = mode != 0;
    const char* set = write ? "cram_write_options" : "cram_read_options";
    const OptionKey* keys = write ? kWriteKeys : kReadKeys;
    const size_t count = write ? sizeof kWriteKeys / sizeof *kWriteKeys : sizeof kReadKeys / sizeof *kReadKeys;
    std::string unknown;
    size_t unknownCount = 0;
    for (const auto& kv : options) {
        // Accepted in both modes but in neither table, so the loop that applies options passes it
        // over.
        bool known = kv.first == "bam_compression";
        for (size_t i = 0; i < count && !known; i++)
            known = kv.first == keys[i].key;
        if (!known)
            unknown += (unknownCount++ ? ", " : "") + kv.first;
    }
    if (unknownCount) {
        printCramOptionHelp(write);
        std::string text = formatMessage(ERROR_FORMAT("%s: Unknown option keys: %s\n"), set, unknown.c_str());
        // An empty key (the map's first, if any) shows as nothing in the list.
        auto empty = options.find("");
        if (empty != options.end())
            text +=
                empty->second.empty()
                    ? "an item of the list is empty (two commas in a row): give each option as key=value\n"
                    : "an item of the list has an empty key (=" + empty->second + "): give each option as key=value\n";
        throw std::invalid_argument(text);
    }
    // A container either carries its reference or needs none: both asked
    // for failed only at the first container, after the run's work.
    auto on = [&](const char* key) {
        // Uses the same parser and empty-value rule as setOption, so "", "1" and "+1" count as on.
        // A value outside 0 to 1 counts as off here: -1 for multi_ref_per_slice does not conflict
        // with embed_ref, and a 2 is left for setOption to refuse.
        auto it = options.find(key);
        int v = 0;
        return it != options.end() && parseCramOptionInt(it->second.empty() ? "1" : it->second, 0, 1, &v) && v == 1;
    };
    if (write && on("embed_ref") && on("no_ref"))
        throw std::invalid_argument(formatMessage(
            ERROR_FORMAT("%s: embed_ref and no_ref conflict: a CRAM embeds its reference or has none\n"), set));
    // A slice embeds the bases of one contig's span: slices of several
    // contigs would be written without them, and read back as '=' bases.
    if (write && on("embed_ref") && on("multi_ref_per_slice"))
        throw std::invalid_argument(formatMessage(
            ERROR_FORMAT("%s: embed_ref and multi_ref_per_slice conflict: a slice of several contigs cannot embed "
                         "its reference\n"),
            set));
    if (write)
        refuseRansBeforeVersion3(set, options);
    // Walks the table, not the map, so the order of application is fixed: when writing, version is
    // set before compression_level although the map sorts them the other way.
    for (size_t i = 0; i < count; i++) {
        auto it = options.find(keys[i].key);
        if (it != options.end())
            setOption(fd, set, keys[i], it->second);
    }
    return true;
}

// Gives the copy a file object of its own, so the two handles read at separate positions. Returns
// null when this handle is not open and throws when reopening fails.
BAMHandle* CRAMImpl::clone()
{
    if (!fd)
        return nullptr;
    cram_fd* copy = cram_fd_reopen(fd, path.c_str());
    if (!copy)
        throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to clone cram file %s: %s\n"),
                                               pathText(path).c_str(), cram_fd_error_text(fd).c_str()));
    CRAMImpl* c = new CRAMImpl(path);
    c->fd = copy;
    c->mode = mode;
    c->statsSink = counters();
    // The index is shared, and the zero below marks it as not the clone's own: it has to outlive
    // the clones that use it.
    c->index = index;
    c->ownsIndex = 0;
    return c;
}

BAMHandle::FetchState* CRAMImpl::newFetchState()
{
    return new FetchState(this);
}

// Uses the header the file object already holds, or reads it now. Only a header read here is freed
// after the conversion; the other still belongs to the file object. The resulting BamHeader is the
// handle's own, to be freed by close or setHeader.
int CRAMImpl::readHeader()
{
    cram_sam_header* h = fd ? cram_fd_header(fd) : nullptr;
    bool own = false;
    if (!h && fd) {
        h = cram_fd_read_header(fd);
        own = true;
    }
    BamHeader* b = h ? cram_header_to_bam(h) : nullptr;
    if (own)
        cram_header_free(h);
    if (!b)
        throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to read header from cram %s: %s\n"),
                                               pathText(path).c_str(), cause().c_str()));
    header = b;
    ownsHeader = true;
    return 0;
}

// Reports failure as -1 without throwing. The converted header is temporary and is freed whether
// or not the write worked.
int CRAMImpl::writeHeader()
{
    if (!header || !fd)
        return -1;
    cram_sam_header* h = cram_header_from_bam(header);
    if (!h)
        return -1;
    int r = cram_fd_write_header(fd, h);
    cram_header_free(h);
    return r;
}

// Runs readHeader for its effect on the file object and discards the BamHeader it makes. The
// handle's header is set aside first because readHeader overwrites the pointer and the ownership
// flag without freeing anything.
int CRAMImpl::skipHeader()
{
    BamHeader* saved = header;
    bool savedOwn = ownsHeader;
    header = nullptr;
    int r = readHeader();
    destroyBamHeader(header);
    free(header);
    header = saved;
    ownsHeader = savedOwn;
    return r;
}

int64 CRAMImpl::seekToUnmapped()
{
    return seek(-1, -1, -1);
}

// Positions the file at the first slice the index gives for the range. Returns -1 without throwing
// when there is no file object, no CRAM index or no data for the range, and throws when the index
// names a position that cannot be reached. The result stays in seekStatus, and while it is
// negative readRecord reports the end at once.
int CRAMImpl::seek(int contig, int start, int end)
{
    static NamedTimer* timer = findNamedTimer("CRAMImpl::seek");
    TimerScope scope(timer);
    CramIndex* cramIndex = dynamic_cast<CramIndex*>(index);
    if (!fd || !cramIndex) {
        seekStatus = -1;
        return seekStatus;
    }
    // The range has to be set before the positioning below. It is left open at the end;
    // FetchState::next stops at the window's end itself.
    cram_fd_set_range(fd, contig, contig < 0 ? 0 : start, INT32_MAX);
    CramIndex::IndexQueryResult q;
    cramIndex->query(contig, start < 0 ? 0 : start, end, &q);
    // An index answers either with an entry of its table or with chunks that carry packed
    // positions; the entry is preferred.
    if (q.entry) {
        seekStatus = cram_fd_seek_to_entry(fd, q.entry);
    } else if (q.chunks.empty() || q.chunks[0].beg == ~uint64(0)) {
        // No chunk, or a start with all bits set, means the index has nothing for the range. That
        // is an empty result, not an error.
        seekStatus = -1;
        return seekStatus;
    } else {
        // The upper 48 bits are the file offset and the lower 16 the slice: 327680003 is 5000 *
        // 65536 + 3, so offset 5000 and slice 3.
        uint64 v = q.chunks[0].beg;
        seekStatus = cram_fd_seek_to_slice(fd, static_cast<int64>(v >> 16), static_cast<int>(v & 0xffff), 0);
    }
    // Data that fails its checks at the slice positioned on is a read
    // failure; only a position the file does not have is a failed rewind.
    if (seekStatus < 0 && cram_fd_error_flags(fd))
        throw std::runtime_error(readFailure());
    if (seekStatus < 0)
        throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to rewind cram file %s: %s\n"),
                                               pathText(path).c_str(), cause().c_str()));
    return seekStatus;
}

// Returns a positive size for a record and 0 at the end, after a failed seek or without a file
// object. A null *record is allocated here, while an existing one is passed on for reuse, so its
// contents are lost.
int CRAMImpl::readRecord(BamRecord** record)
{
    if (seekStatus < 0 || !fd)
        return 0;
    if (!*record)
        *record = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (cram_fd_get_record(fd, record) >= 0) {
        BamRecord* b = *record;
        // The tags are what remains after the CIGAR (4 bytes an operation), the name, the
        // qualities and the bases packed two to a byte, rounded up. With dataLen 300, 2
        // operations, a name of 10 and 100 bases: 300 - 8 - 10 - 100 - 50 = 132.
        b->auxLen = b->dataLen - 4 * b->nCigar - b->qnameLen - b->seqLen - (b->seqLen + 1) / 2;
        return static_cast<int>(sizeof(BamRecord));
    }
    // A negative result above stands for both the end of the data and a failure; the error flags
    // tell them apart.
    if (cram_fd_error_flags(fd))
        throw std::runtime_error(readFailure());
    if (fd->eof == 2 && firstWarning(path))
        // A warning like the others: through the error catalogue it would
        // read "Error: Warning: ..." in a run that succeeds.
        fprintf(stderr, "Warning: CRAM file %s has no end-of-file container; it may be truncated\n",
                pathText(path).c_str());
    return 0;
}

int CRAMImpl::writeRecord(const BamRecord& record)
{
    return fd ? cram_fd_put_record(fd, record) : -1;
}

int64 CRAMImpl::tell()
{
    return fd ? cram_fd_tell(fd) : -1;
}

// Throws on failure instead of returning a negative value; without a file object there is nothing
// to flush and the result is 0.
int CRAMImpl::flush()
{
    if (!fd)
        return 0;
    errno = 0;
    int r = cram_fd_flush(fd);
    if (r < 0)
        throw std::runtime_error(formatMessage(ERROR_FORMAT("Failed to write to cram file %s: %s\n"),
                                               pathText(path).c_str(), errnoText("exception")));
    return r;
}

namespace {

// The index entries of a container written at `at`, one per slice, and one
// per reference of a multi-reference slice (unplaced records last).
template <typename Add>
void sliceIndexEntries(const cram_container* c, int64 at, Add add)
{
    for (int i = 0; i < cram_fd_container_slices(c); i++) {
        // The first call fills in the slice's offset and size. The inner loop then overwrites
        // contig, start and span for one reference after another, so the entries of a slice with
        // three references share that offset and size.
        CramIndexEntry e;
        if (cram_fd_slice_index_entry(c, i, &e.contig, &e.start, &e.span, &e.sliceOffset, &e.sliceSize) != 0)
            break;
        e.containerOffset = at;
        for (int k = 0; cram_fd_slice_reference(c, i, k, &e.contig, &e.start, &e.span) == 0; k++)
            add(e);
    }
}

}  // namespace

int CRAMImpl::copyContainer(cram_container* c, int64 srcOffset, FILE* src, CramIndexHelper* indexHelper)
{
    if (!fd)
        return -1;
    // Taken before the copy moves the position: index entries need the container's offset in this
    // output, not srcOffset. They are added only when the copy succeeded.
    int64 at = tell();
    int r = cram_fd_copy_container(fd, c, srcOffset, src);
    if (r == 0 && indexHelper)
        sliceIndexEntries(c, at, [&](const CramIndexEntry& e) { indexHelper->add(e); });
    return r;
}

// Takes the handle's current position as the container's offset, so it must be called while the
// handle stands at the start of that container.
void appendSliceIndexEntries(CRAMImpl* handle, const cram_container* c, std::vector<CramIndexEntry>& out)
{
    sliceIndexEntries(c, handle->tell(), [&](const CramIndexEntry& e) { out.push_back(e); });
}

// Marks the index as the handle's own before checking it, so that holds even when the check
// throws. The file object only borrows the table, which must stay alive while the file is in use.
bool CRAMImpl::setIndex(BamIndexBase* idx)
{
    index = idx;
    ownsIndex = 1;
    CramIndex* c = dynamic_cast<CramIndex*>(idx);
    if (c && fd)
        cram_fd_set_index(fd, c->table, c->nslots);
    // A .crai that misses a container would drop its records silently.
    struct stat st;
    // The layout check compares the table with the file's size, so it is limited to regular files
    // opened for reading.
    if (c && c->table && fd && mode == 0 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string why;
        if (cram_index_check_layout(fd, c->table, c->nslots, st.st_size, &why) != 0)
            throw std::invalid_argument(
                formatMessage(ERROR_FORMAT("Failed to load index file %s\n"), pathText(path + ".crai").c_str()) + why +
                "\n");
    }
    return true;
}

// The handle drops a header of its own but never frees the one given here. Passing the header it
// already owns hands the ownership back to the caller.
void CRAMImpl::setHeader(BamHeader* h)
{
    if (ownsHeader && header && header != h) {
        destroyBamHeader(header);
        free(header);
    }
    header = h;
    ownsHeader = false;
    if (h && fd) {
        cram_sam_header* s = cram_header_from_bam(h);
        if (s)
            cram_fd_set_header(fd, s);
    }
}

CRAMImpl::FetchState::FetchState(CRAMImpl* h) : BAMHandle::FetchState(h)
{
    // With 0 here, a first seek to the unplaced records passes the tid >= 0 test and positions the
    // file. An end of -1 keeps a first window that starts at 0 or later from being taken for a
    // continuation.
    tid = 0;
    start = end = loadedUpTo = -1;
}

CRAMImpl::FetchState::~FetchState()
{
    freeBamRecord(pending);
}

// Opens the window from newStart up to but not including newEnd; records that start before
// minStart are left out as already delivered. After a window 1000 to 2000 on contig 3, a call with
// (3, 2000, 3000, 2000) reads on without moving. Other windows are reached within the current
// slice when possible, else through the index.
void CRAMImpl::FetchState::seek(int contig, int newStart, int newEnd, int minStart)
{
    CRAMImpl* cram = dynamic_cast<CRAMImpl*>(handle);
    if (!cram)
        return;
    ++cram->fills;
    int64 before = cram->tell();
    bool moved = false;
    int status = 0;
    if (contig < 0) {
        ++cram->seeks;
        // When the previous window was already among the unplaced records, reading simply goes on
        // from there.
        if (tid >= 0) {
            status = static_cast<int>(cram->seekToUnmapped());
            moved = status >= 0;
        }
    } else if (contig == tid && end == minStart && minStart == newStart) {
        // Continues the previous window: read on.
    } else {
        ++cram->seeks;
        // Reading only goes forward, so staying in the slice works only for a start at or after
        // the last window's end. It still counts as a move, which discards the record held back.
        if (contig == tid && newStart >= end && cram_fd_range_in_slice(cram->fd, contig, newStart) == 1) {
            moved = true;
        } else {
            CramIndex* idx = dynamic_cast<CramIndex*>(cram->index);
            status = cram->seek(contig, newStart, idx && idx->bai ? INT32_MAX : newEnd);
            moved = status >= 0;
        }
    }
    // seeks counts requests to reposition, fseeks only those after which the file position
    // differs.
    if (cram->tell() != before)
        ++cram->fseeks;
    // release looks at tid to decide whether to keep the current record, so it must run before tid
    // is replaced by the new contig.
    if (status < 0)
        release();
    tid = contig;
    start = newStart;
    end = newEnd;
    loadedUpTo = minStart;
    // The held-back record was read before the move, so it is freed, not offered to the new
    // window.
    if (moved) {
        freeBamRecord(pending);
        pending = nullptr;
        prime();
        return;
    }
    if (status < 0 || current || !pending)
        return;
    bool take;
    if (contig < 0) {
        take = pending->tid < 0;
    } else {
        // Applies the tests of next to the record held back. For the window 2000 to 3000 with
        // minStart 2000, a record at 2500 is taken, while one at 3100 stays in pending for a later
        // window. next counted it as dropped when it ended the earlier window, so taking it
        // reverses that count.
        take = pending->tid == contig && pending->pos < newEnd && pending->endOrNext() > newStart &&
               pending->pos >= minStart;
    }
    if (take) {
        current = pending;
        pending = nullptr;
        --cram->dropped;
    }
}

// Reads until a record falls in the window and leaves it in `current`. This relies on records
// sorted by contig and start, unplaced ones last. The record that ends the window also stays in
// `current`, from where release moves it to pending.
bool CRAMImpl::FetchState::next()
{
    CRAMImpl* cram = static_cast<CRAMImpl*>(handle);
    for (;;) {
        if (cram->readRecord(&current) <= 0)
            return false;
        ++cram->records;
        const BamRecord& r = *current;
        // For the unplaced records, placed ones are passed over and nothing but the end of the
        // data stops the loop.
        if (tid < 0) {
            if (r.tid < 0)
                return true;
            ++cram->skipped;
            continue;
        }
        // An unplaced record or a later contig means that no more records of this contig follow.
        if (r.tid < 0 || r.tid > tid) {
            ++cram->dropped;
            return false;
        }
        if (r.tid < tid) {
            ++cram->skipped;
            continue;
        }
        if (r.pos >= end) {
            ++cram->dropped;
            return false;
        }
        // With a start of 2000, a record covering 1900 up to 2000 does not overlap and is skipped.
        // One covering 1950 to 2050 overlaps, but is skipped too when loadedUpTo is 2000, because
        // the window before has delivered it.
        if (r.endOrNext() <= start || r.pos < loadedUpTo) {
            ++cram->skipped;
            continue;
        }
        return true;
    }
}

// On a contig the current record is held back, since the next window may need it and the file does
// not go back for it. Only one is held, so the earlier one is freed first.
void CRAMImpl::FetchState::release()
{
    freeBamRecord(pending);
    pending = nullptr;
    if (tid >= 0)
        pending = current;
    else
        freeBamRecord(current);
    current = nullptr;
}
