#include "readdata/reference/fahandle.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errfmt.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

namespace {

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Longest line (newline not counted) looked at before the first header: a
// comment, or the first bytes of what is not a FASTA file at all.
constexpr size_t kMaxHeadLine = 11 * 1023 - 1;

// Longest .fai line taken: a contig's name and four numbers.
constexpr size_t kMaxIndexLine = size_t(1) << 20;

// What to do with a gzip or BGZF reference, whatever its name: said on the
// line after the refusal.
const char kGunzipHint[] =
    "The reference is gzip-compressed; it must be an uncompressed FASTA file with its .fai index "
    "(gunzip it, then samtools faidx).\n";

bool startsAsGzip(const std::string& head)
{
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
           static_cast<unsigned char>(head[1]) == 0x8b;
}

// Reads the head of a FASTA file: blank lines and ';' comments may come
// before the first '>' header; anything else is not a FASTA file.
void checkHead(IOHandle* h, const char* path)
{
    std::string line;
    int lineNo = 0;
    for (;;) {
        ssize_t n = readLine(*h, line, kMaxHeadLine);
        ++lineNo;
        if (n == 0 || n == -1)
            return;
        if (line[0] == '>')
            return;
        if (lineText(line).empty())
            continue;
        // The line that says where is printed, the one error thrown after it.
        if (line[0] == ';') {
            if (n != kLineTooLong && line.back() == '\n')
                continue;
            fprintf(stderr, "FASTA: Comment too long at line %d in %s\n", lineNo, shownPath(path).c_str());
            THROW_ERROR(std::invalid_argument, "Invalid input file");
        }
        fprintf(stderr, "FASTA: Invalid header at line %d in %s\n", lineNo, shownPath(path).c_str());
        std::string text = ERROR_TEXT("Invalid input file");
        // A gzip or BGZF file under another name starts with its magic
        // bytes: say what to do about it after the refusal.
        if (lineNo == 1 && startsAsGzip(line))
            text += std::string("\n") + kGunzipHint;
        throw std::invalid_argument(text);
    }
}

// Whether the `window` bytes before the contig's first base (at `first`)
// end with its header line, ">NAME" then a blank or the line's end: 1 yes,
// 0 no (with `failure` set), -1 when the window holds no whole line and a
// wider one must tell.
int headerLineBefore(IOHandle& h, const char* contig, int64_t first, size_t window, std::string& failure)
{
    char back[4096];
    const int64_t at = std::max<int64_t>(0, first - static_cast<int64_t>(std::min(window, sizeof back)));
    const size_t want = static_cast<size_t>(first - at);
    if (h.seek(at, SEEK_SET) != at || h.read(back, want) != static_cast<ssize_t>(want)) {
        const int64_t size = h.size();
        failure =
            size >= 0 && size < first
                ? formatMessage("the file ends at byte %" PRId64 ", before the contig's first base at byte %" PRId64
                                " (truncated, or changed after it was indexed?)",
                                size, first)
                : formatMessage("read before byte %" PRId64 " failed: %s", first, h.strerror());
        return 0;
    }
    bool header = back[want - 1] == '\n';
    if (header) {
        size_t end = want - 1;
        if (end > 0 && back[end - 1] == '\r')
            --end;
        size_t start = end;
        while (start > 0 && back[start - 1] != '\n')
            --start;
        if (start == 0 && at > 0 && window < sizeof back)
            return -1;
        if (start > 0 || at == 0) {
            // ">NAME" then a blank, or the line's end.
            const size_t n = strlen(contig);
            header = end - start > n && back[start] == '>' && !memcmp(back + start + 1, contig, n) &&
                     (start + 1 + n == end || back[start + 1 + n] == ' ' || back[start + 1 + n] == '\t');
        }
    }
    if (!header) {
        failure = formatMessage("the file does not match its index: the contig's first base at byte %" PRId64
                                " does not follow its header line (the file changed after it was indexed?)",
                                first);
        return 0;
    }
    return 1;
}

// The header line before a contig's first base: read back up to 4 KiB,
// which holds any header but one with a very long description (then only the
// line end is checked); most take one short read.
bool headerLineEndsBefore(IOHandle& h, const char* contig, const FaiEntry& e, std::string& failure)
{
    const int64_t first = static_cast<int64_t>(e.offset);
    int r = headerLineBefore(h, contig, first, 256, failure);
    if (r < 0)
        r = headerLineBefore(h, contig, first, 4096, failure);
    return r > 0;
}

// Whether a local file starts with gzip's magic bytes (a FIFO or device
// is not opened for it); a URL is taken at its name.
bool compressedAsNamed(const char* path)
{
    if (strstr(path, "://"))
        return true;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char magic[2];
    const bool gzip = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, magic, sizeof magic) == 2 &&
                      startsAsGzip(std::string(magic, sizeof magic));
    close(fd);
    return gzip;
}

// A ".gz" reference, bgzipped with its .fai and .gzi or plain gzip: the
// refusal, then what to do about it.
[[noreturn]] void refuseCompressed(const char* path)
{
    std::string text = ERROR_TEXT("Compressed FASTA file %s is not supported\n", shownPath(path).c_str());
    if (compressedAsNamed(path))
        text += kGunzipHint;
    throw std::invalid_argument(text);
}

}  // namespace

FAHandle::FAHandle(const char* path) : path_(path), table_(nullptr), handle_(nullptr), notOwner_(false)
{
    // A ".gz" path opens as a BGZF stream, whose positions are not the byte
    // offsets of the .fai: every fetch would return wrong bases.
    size_t slash = path_.rfind('/');
    size_t dot = path_.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        path_.compare(dot, std::string::npos, ".gz") == 0)
        refuseCompressed(path);
    // Owned here until the whole head checks out: a failed constructor
    // leaves nothing behind.
    std::unique_ptr<IOHandle> handle(openIOHandle(path, "r"));
    if (!handle) {
        int err = errno;
        THROW_ERROR(std::invalid_argument, "Failed to open FASTA file %s: %s\n", shownPath(path).c_str(),
                    errorText(err));
    }
    checkHead(handle.get(), path);
    std::string index = path_ + ".fai";
    // The command that makes the index looked for, after the message.
    auto noIndex = [&]() {
        throw std::invalid_argument(ERROR_TEXT("Failed to find FASTA index file for %s\n", shownPath(path).c_str()) +
                                    "Index it: samtools faidx " + shownShellWord(path) + "\n");
    };
    if (!fileExists(index)) {
        size_t dot = path_.rfind('.');
        if (dot == std::string::npos)
            noIndex();
        if (path_.compare(dot, std::string::npos, ".fai") == 0)
            THROW_ERROR(std::invalid_argument, "FASTA input %s is an index file\n", path);
        if (dot >= 1024)
            noIndex();
        index = path_.substr(0, dot) + ".fai";
        if (!fileExists(index))
            noIndex();
    }
    std::unique_ptr<FaiTable> table(new FaiTable);
    table_ = table.get();
    std::string problem;
    int rc = readIndex(index.c_str(), problem);
    // An empty index of a FASTA with bases would fail later once per
    // contig of the inputs, without naming the index.
    if (rc == 0 && table_->names.empty() && handle->size() > 0) {
        problem = "no contig in the index of a FASTA file that is not empty";
        rc = -1;
    }
    // An offset off by whole lines reads the bases of other lines wherever
    // a fetch crosses no contig end: every contig's header line is checked
    // against its offset here, one short read each, not only where a fetch
    // starts at the first base.
    for (size_t k = 0; rc == 0 && k < table_->names.size(); ++k) {
        const std::string& name = table_->names[k];
        const FaiEntry& e = table_->entries.find(name)->second;
        if (e.offset > 0 && !headerLineEndsBefore(*handle, name.c_str(), e, problem)) {
            problem = formatMessage("contig %s: %s", escapeControls(name).c_str(), problem.c_str());
            rc = -1;
        }
    }
    if (rc != 0) {
        table_ = nullptr;
        // The refusal's line, then what is wrong with the index.
        throw std::invalid_argument(ERROR_TEXT("Invalid input file %s\n", redactSecrets(index).c_str()) + problem +
                                    "\n");
    }
    table.release();
    handle_ = handle.release();
}

FAHandle::FAHandle(const FAHandle& other) : path_(other.path_), table_(other.table_), handle_(nullptr), notOwner_(true)
{
    handle_ = other.handle_->dup();
    if (!handle_)
        THROW_ERROR(std::runtime_error, "Failed to open FASTA file %s: %s\n", path_.c_str(), other.handle_->strerror());
}

FAHandle::~FAHandle()
{
    delete handle_;
    if (!notOwner_)
        delete table_;
}

int FAHandle::readIndex(const char* path, std::string& problem)
{
    // A regular file only ("i"): a device such as /dev/zero would be read
    // without end.
    std::unique_ptr<IOHandle> h(openIOHandle(path, "i"));
    if (!h) {
        problem = errorText(errno);
        return -1;
    }
    std::string text;
    int lineNo = 0;
    bool stopped = false;
    // Blank lines at the end are no entries.
    BlankLineHold blanks;
    for (;;) {
        // No index line comes near the limit: a file of zeros, or of any
        // bytes without line ends, is refused on its first megabyte.
        ssize_t n = readLine(*h, text, kMaxIndexLine);
        if (n == kLineTooLong) {
            problem = formatMessage("FASTA: index line %d is longer than %zu bytes", lineNo + 1, kMaxIndexLine);
            stopped = true;
            break;
        }
        if (n <= 0)
            break;
        char* line = &text[0];
        ++lineNo;
        if (blanks.hold(text, lineNo))
            continue;
        if (const long blank = blanks.release()) {
            problem = formatMessage("FASTA: Malformed index entry at line %ld", blank);
            stopped = true;
            break;
        }
        char* tab = strchr(line, '\t');
        if (!tab) {
            problem = formatMessage("FASTA: Malformed index entry at line %d", lineNo);
            stopped = true;
            break;
        }
        *tab = '\0';
        // The name ends at its first blank or control byte; bytes past
        // ASCII (UTF-8 names, "chr\xc3\x89") belong to it, as they do to the
        // names of the BAM headers it is matched with.
        char* end = line;
        while (static_cast<unsigned char>(*end) > ' ' && *end != 127)
            ++end;
        *end = '\0';
        // Whole decimal numbers only: "-30000" is no length (sscanf would
        // wrap it), "12x" no offset.
        long fields[4] = {0, 0, 0, 0};
        const long limits[4] = {UINT32_MAX, INT64_MAX, UINT32_MAX, UINT32_MAX};
        bool numbers = true;
        char* at = tab + 1;
        for (int k = 0; k < 4 && numbers; ++k) {
            char* stop = at + strcspn(at, "\t\r\n");
            const char saved = *stop;
            *stop = '\0';
            numbers = parseWholeNumber(at, 0, limits[k], fields[k]) == 0;
            *stop = saved;
            at = saved == '\t' ? stop + 1 : stop;
        }
        const unsigned length = static_cast<unsigned>(fields[0]), lineBases = static_cast<unsigned>(fields[2]),
                       lineWidth = static_cast<unsigned>(fields[3]);
        const unsigned long offset = static_cast<unsigned long>(fields[1]);
        if (!numbers ||
            // A contig without bases per line, or with lines narrower than
            // their bases, has no position arithmetic; reject it here
            // rather than divide by zero or return terminators as bases.
            lineBases == 0 || lineWidth < lineBases) {
            problem = formatMessage("FASTA: Malformed index entry at line %d", lineNo);
            stopped = true;
            break;
        }
        if (table_->entries.count(line)) {
            problem = formatMessage("FASTA: Duplicate index entry at line %d", lineNo);
            stopped = true;
            break;
        }
        FaiEntry e{static_cast<uint32_t>(table_->names.size()), length, lineBases, lineWidth, offset};
        table_->entries.emplace(line, e);
        table_->names.emplace_back(line);
    }
    if (h->close() != 0) {
        problem = h->strerror();
        return -1;
    }
    return stopped ? -1 : 0;
}

int FAHandle::writeIndex(const char* path) const
{
    std::unique_ptr<IOHandle> h(openIOHandle(path, "w"));
    if (!h) {
        int err = errno;
        fprintf(stderr, ERROR_FORMAT("Failed to create FASTA index file %s: %s\n"), redactSecrets(path).c_str(),
                strerror(err));
        return -1;
    }
    for (const auto& e : table_->entries)
        h->printf("%s\t%u\t%" PRIu64 "\t%u\t%u\n", e.first.c_str(), e.second.length, e.second.offset,
                  e.second.lineBases, e.second.lineWidth);
    if (h->close() != 0) {
        fprintf(stderr, ERROR_FORMAT("Failed to close file %s: %s\n"), redactSecrets(path).c_str(), h->strerror());
        return -1;
    }
    return 0;
}

const FaiEntry* FAHandle::entry(const char* contig) const
{
    auto it = table_->entries.find(contig);
    return it == table_->entries.end() ? nullptr : &it->second;
}

int FAHandle::fetch(const char* contig, uint32_t start, uint32_t end, char* buf)
{
    const FaiEntry* e = entry(contig);
    if (!e) {
        failure_ = "no such contig in its index";
        return -1;
    }
    if (start >= end || start >= e->length)
        return 0;
    uint32_t stop = std::min(end, e->length);
    // 64-bit positions: a contig longer than 2^32 bytes on disk must not wrap.
    auto position = [e](uint32_t p) {
        return e->offset + p % e->lineBases + static_cast<uint64_t>(p / e->lineBases) * e->lineWidth;
    };
    const int64_t from = static_cast<int64_t>(position(start));
    const int64_t to = static_cast<int64_t>(position(stop));
    // A contig's bases start right after its header line: a fetch of its
    // first base also reads the byte before, which must end that line. An
    // offset that points elsewhere is found here, not only where a line
    // end falls (a short fetch may cross none).
    if (start == 0 && e->offset > 0 && !headerEndsBefore(contig, *e))
        return -1;
    int64_t pos = handle_->seek(0, SEEK_CUR);
    if (pos != from) {
        pos = handle_->seek(from, SEEK_SET);
        if (pos != from) {
            const int64_t size = handle_->size();
            failure_ =
                size >= 0 && size < from
                    ? formatMessage("the file ends at byte %" PRId64 ", before the span's first base at byte %" PRId64
                                    " (truncated, or changed after it was indexed?)",
                                    size, from)
                    : formatMessage("seek to byte %" PRId64 " failed: %s", from, handle_->strerror());
            return -1;
        }
    }
    const uint32_t want = stop - start;
    uint32_t stored = 0;
    uint64_t column = static_cast<uint64_t>(pos - static_cast<int64_t>(e->offset)) % e->lineWidth;
    char scratch[4096];
    // Bases where the index has a line end, or a line end (or the next
    // record) where it has bases: the file changed after it was indexed, and
    // every base read by the index would be shifted or wrong.
    bool misplaced = false;
    while (pos < to && stored < want) {
        size_t ask = static_cast<size_t>(std::min<int64_t>(to - pos, sizeof(scratch)));
        ssize_t got = handle_->read(scratch, ask);
        if (got < 0) {
            failure_ = formatMessage("read at byte %" PRId64 " failed: %s", pos, handle_->strerror());
            return -1;
        }
        if (got == 0)
            break;
        // Whole runs of bases between line terminators at a time.
        for (ssize_t i = 0; i < got && stored < want;) {
            size_t avail = static_cast<size_t>(got - i);
            if (column < e->lineBases) {
                size_t take = std::min<size_t>(
                    {static_cast<size_t>(e->lineBases - column), avail, static_cast<size_t>(want - stored)});
                const char* from = scratch + i;
                char* to = buf + stored;
                for (size_t k = 0; k < take; ++k) {
                    const unsigned char c = static_cast<unsigned char>(from[k]);
                    misplaced |= c <= ' ' || c == '>';
                    to[k] = static_cast<char>(c & ~0x20);
                }
                stored += static_cast<uint32_t>(take);
                column += take;
                i += static_cast<ssize_t>(take);
            } else {
                size_t take = std::min<size_t>(static_cast<size_t>(e->lineWidth - column), avail);
                for (size_t k = 0; k < take; ++k)
                    misplaced |=
                        scratch[i + static_cast<ssize_t>(k)] != '\n' && scratch[i + static_cast<ssize_t>(k)] != '\r';
                column += take;
                i += static_cast<ssize_t>(take);
            }
            if (column == e->lineWidth)
                column = 0;
        }
        pos += got;
    }
    // A file that ends early is cut short, whatever its last line holds.
    if (misplaced && stored == want) {
        failure_ = "the file does not match its index: its lines are not where the index has them (the file changed "
                   "after it was indexed?)";
        return -1;
    }
    if (stored == want)
        return static_cast<int>(want);
    failure_ = formatMessage("the file ends at byte %" PRId64 ", inside the contig (truncated, or changed after it was "
                             "indexed?)",
                             pos);
    return -1;
}

bool FAHandle::headerEndsBefore(const char* contig, const FaiEntry& e)
{
    return headerLineEndsBefore(*handle_, contig, e, failure_);
}

std::string FAHandle::fetchFailure(const std::string& owner, const char* contig, uint32_t start, uint32_t end) const
{
    return ERROR_TEXT("%s%scannot fetch %s:%u-%u from reference %s: %s\n", owner.c_str(), owner.empty() ? "" : ": ",
                      escapeControls(contig).c_str(), start + 1, end, redactSecrets(path_).c_str(),
                      failure_.empty() ? "unknown cause" : failure_.c_str());
}

int fetchReferenceOrThrow(FAHandle* ref, const std::string& name, const char* contig, uint32_t start, uint32_t end,
                          char* buf)
{
    const int got = ref->fetch(contig, start, end, buf);
    if (got < 0)
        throw std::runtime_error(ref->fetchFailure(name, contig, start, end));
    return got;
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const
{
    for (const std::string& name : table_->names) {
        if (index.count(name))
            continue;
        index[name] = static_cast<int>(contigs.size());
        contigs.push_back(Contig{name.c_str(), 0, table_->entries.find(name)->second.length});
    }
}
