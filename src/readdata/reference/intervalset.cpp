/*
 * Reads genome intervals from a comma-separated text or from a file in one of three formats, keeps
 * them per contig, and then widens, merges, splits or checks them. Each contig name has a number
 * in contigIndex, and that number selects its list in entries. A file is read twice: readHeader
 * settles the format, then one of the loaders adds the intervals, recording problems through
 * refuse for open to print. Plain region texts are also kept in sources, because preferWholeNames
 * may rebuild the lists from them once the contig names are known; it has to run before pad,
 * sortAndMerge or splitOverlaps, whose results a rebuild discards. Changes to the lists clear
 * targets, which getTargets fills again on demand.
 */
#include "readdata/reference/intervalset.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/parsers.h"
#include "base/redact.h"

namespace {

// One line of at most 1023 bytes into `buf`, newline removed; the rest of a
// longer line is read and dropped. False at the end of the file or on a
// read error (check ferror).
bool readLine(FILE* f, char* buf, size_t size)
{
    if (!fgets(buf, static_cast<int>(size), f))
        return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
    } else if (n == size - 1) {
        // A full buffer without a newline means the line goes on; its tail is drained here, or the
        // next call would return it as a line of its own. A line of exactly 1023 bytes also lands
        // here and loses just its newline. A short last line without a newline needs neither
        // branch.
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Cuts blanks from both ends in place. The result points into `s`, so it lives no longer than that
// buffer.
char* trim(char* s)
{
    while (*s && isspace(static_cast<unsigned char>(*s)))
        ++s;
    size_t n = strlen(s);
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1])))
        s[--n] = '\0';
    return s;
}

// Strict unsigned decimal: digits only, nothing before or after, so a
// leading 0 cannot turn a coordinate octal. 0 ok, 22 no number, 34 range.
int parseDecimal(const char* text, uint32_t& out)
{
    if (!isdigit(static_cast<unsigned char>(*text)))
        return EINVAL;
    uint64_t v = 0;
    const char* p = text;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Parks the value one past the range, so any number of further digits cannot overflow 64
        // bits: 4294967296 stays at that value and ends as ERANGE.
        if (v > 0xffffffffull)
            v = 0x100000000ull;
    }
    // Tested before the range, so an overlong number followed by a letter is reported as no
    // number. `out` is left alone on both failures.
    if (*p != '\0')
        return EINVAL;
    if (v > 0xffffffffull)
        return ERANGE;
    out = static_cast<uint32_t>(v);
    return 0;
}

bool startsWith(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

// Joins names with '|': "a" and "b" give "a|b". Repeats are kept, so "a" and "a" give "a|a", and
// an empty name adds no separator.
void mergeIntervalNames(IntervalEntry& merged, const IntervalEntry& added)
{
    if (added.name.empty())
        return;
    if (merged.name.empty())
        merged.name = added.name;
    else
        merged.name += "|" + added.name;
}

// Returns the contig's number, giving a new name the next free one. Numbers run from 0 without
// gaps in order of first sight, which holds because names are not removed singly: contigIndex and
// entries are cleared together. The resize guarantees that entries has a list for the number
// returned.
int IntervalSet::contigNumber(const char* name)
{
    auto it = contigIndex.find(name);
    if (it != contigIndex.end())
        return it->second;
    int n = static_cast<int>(contigIndex.size());
    contigIndex.emplace(name, n);
    if (entries.size() <= static_cast<size_t>(n))
        entries.resize(n + 1);
    return n;
}

// Appends one 0-based, half-open interval without checking its bounds. The entry is built from the
// map's own key, not from `contig`, which often points into a line buffer that is about to be
// overwritten; map keys stay in place until contigIndex is cleared.
void IntervalSet::add(const char* contig, uint32_t start, uint32_t end, uint8_t strand, const std::string& name)
{
    int n = contigNumber(contig);
    const char* key = contigIndex.find(contig)->first.c_str();
    entries[n].push_back(IntervalEntry{key, start, end, strand, name});
    targets.clear();
}

bool IntervalSet::open(const char* file)
{
    path = file;
    // The file is read twice (its header, then its lines): a pipe would
    // lose what the first reading took, a FIFO with no writer or a device
    // would block or never end. Refused before it is opened.
    struct stat given;
    // Folders are let through to the check after fopen, which gives them a reason of their own. A
    // path that stat cannot find goes on to fopen, whose errno then explains it.
    if (stat(file, &given) == 0 && !S_ISREG(given.st_mode) && !S_ISDIR(given.st_mode)) {
        fprintf(stderr, ERROR_FORMAT("Failed to open %s: %s\n"), shownPath(file).c_str(), kNotSeekableInput);
        return false;
    }
    FILE* f = fopen(file, "r");
    // A folder opens for reading but fails at the first read, without a name.
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
        // Set after fclose, which may itself change errno; the message below prints it.
        errno = EISDIR;
    }
    if (!f) {
        fprintf(stderr, "Failed to open file %s: %s\n", redactSecrets(file).c_str(), strerror(errno));
        return false;
    }
    problem.clear();
    problemHint.clear();
    problems = 0;
    // A compressed list would be read as lines of binary bytes: its
    // problems would echo them, none saying what the file is.
    int b0 = fgetc(f), b1 = fgetc(f);
    if (b0 == 0x1f && b1 == 0x8b) {
        fclose(f);
        fprintf(stderr, ERROR_FORMAT("Failed to load intervals from file %s\n"), shownPath(file).c_str());
        fputs("the file is gzip-compressed; interval files are read as text (gunzip it first)\n", stderr);
        return false;
    }
    // Puts back the two bytes read above and clears the end-of-file state they leave on a file
    // shorter than two bytes.
    rewind(f);
    bool ok = readHeader(f);
    // This general wording also serves when readHeader fails, since the loader that would replace
    // it has not run.
    const char* failure = ERROR_FORMAT("Failed to load intervals from file %s\n");
    if (ok) {
        rewind(f);
        switch (kind) {
        case PICARD:
            ok = loadPicard(f);
            failure = ERROR_FORMAT("Failed to load Picard style interval list %s\n");
            break;
        case BED:
            ok = loadBed(f);
            failure = ERROR_FORMAT("Failed to load BED file %s\n");
            break;
        default:
            ok = loadPlain(f);
            break;
        }
    }
    fclose(f);
    // One message for the file, then its first problem and how many more,
    // each on a line of its own.
    if (!ok) {
        fprintf(stderr, failure, shownPath(file).c_str());
        // The problem quotes the file's bytes: control bytes are shown
        // escaped, never sent to the terminal.
        fprintf(stderr, "%s\n", escapeControls(problem, "\t").c_str());
        // `problems` counts them all while `problem` holds the first, so three problems print
        // "(and 2 more problems)".
        if (problems > 1)
            fprintf(stderr, "(and %d more problem%s)\n", problems - 1, problems > 2 ? "s" : "");
        fputs(escapeControls(problemHint, "\n").c_str(), stderr);
        return false;
    }
    count = 0;
    for (const auto& list : entries)
        count += list.size();
    return true;
}

// Decides the format by the first line that tells. An "@HD" line means Picard; other '@' lines and
// '#' lines are passed over; a browser or track line, a tab or a space means BED. A line such as
// "chr1:1-100" settles nothing, so a plain list is scanned to its end. A tabbed file without "@HD"
// is therefore taken as BED, whatever other '@' lines it has.
bool IntervalSet::readHeader(FILE* f)
{
    char line[1024];
    int lineNo = 0;
    kind = PLAIN;
    while (readLine(f, line, sizeof(line))) {
        ++lineNo;
        if (line[0] == '#')
            continue;
        if (startsWith(line, "@HD\t")) {
            kind = PICARD;
            return true;
        }
        if (line[0] == '@')
            continue;
        if (startsWith(line, "browser") || startsWith(line, "track") || strchr(line, '\t') || strchr(line, ' ')) {
            kind = BED;
            return true;
        }
    }
    // readLine returns false for a read error as well as for the end of the file, so without this
    // test a failing read would pass as a shorter file. The loaders repeat it for the same reason.
    if (ferror(f))
        return refuse("Failed to read header at line %d: %s", lineNo, strerror(errno));
    return true;
}

// Records a problem: the first is formatted and kept, cut at 1199 bytes, and later ones are just
// counted. The result is false in both cases, so a loader can stop with `return refuse(...)` or go
// on after `flag = !refuse(...)`, which sets the flag to true.
bool IntervalSet::refuse(const char* format, ...)
{
    if (problems++ == 0) {
        va_list args;
        va_start(args, format);
        char text[1200];
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        problem = text;
    }
    return false;
}

// Reads the '@' header, then the intervals. Header problems are collected to the end of the header
// before the load fails; among the intervals the first problem ends it. The header loop stops with
// the first interval line already in `buf`, which is why the second loop handles a line before it
// reads the next.
bool IntervalSet::loadPicard(FILE* f)
{
    kind = PICARD;
    char buf[1024];
    int lineNo = 0;
    bool headerError = false;
    bool haveLine = false;
    while (readLine(f, buf, sizeof(buf))) {
        ++lineNo;
        if (buf[0] == '#')
            continue;
        if (buf[0] != '@') {
            haveLine = true;
            break;
        }
        char* tab = strchr(buf, '\t');
        if (!tab)
            continue;
        *tab = '\0';
        std::string tag = buf + 1;
        if (tag != "SQ")
            continue;
        std::map<std::string, std::string> fields;
        std::vector<std::string> parts;
        std::string rest = tab + 1;
        size_t from = 0;
        for (;;) {
            size_t t = rest.find('\t', from);
            parts.push_back(rest.substr(from, t == std::string::npos ? std::string::npos : t - from));
            if (t == std::string::npos)
                break;
            from = t + 1;
        }
        // Split at the first colon, so a value may hold colons itself: "SN:HLA-A*01:01" gives SN
        // the value "HLA-A*01:01".
        for (const std::string& p : parts) {
            size_t colon = p.find(':');
            if (colon == std::string::npos)
                fields[p] = "";
            else
                fields[p.substr(0, colon)] = p.substr(colon + 1);
        }
        auto sn = fields.find("SN");
        if (sn == fields.end()) {
            headerError = !refuse("Missing SN in @SQ line at line %d", lineNo);
            continue;
        }
        if (contigIndex.count(sn->second)) {
            headerError = !refuse("Duplicated SN in @SQ line at line %d", lineNo);
            continue;
        }
        // Numbers the contig in header order, and headerContigs grows in the same order below.
        // checkContigs relies on the two agreeing when it indexes headerContigs by contig number.
        // A missing LN would break the match, but it also fails the load.
        contigNumber(sn->second.c_str());
        auto ln = fields.find("LN");
        if (ln == fields.end()) {
            headerError = !refuse("Missing LN in @SQ line at line %d", lineNo);
            continue;
        }
        uint32_t length = static_cast<uint32_t>(strtoul(ln->second.c_str(), nullptr, 10));
        headerContigs.push_back(Contig{contigIndex.find(sn->second)->first.c_str(), 0, length});
    }
    if (!haveLine && ferror(f))
        return refuse("Failed to read header at line %d: %s", lineNo, strerror(errno));
    if (headerError)
        return false;
    entries.resize(contigIndex.size());
    std::map<std::string, uint32_t> lengths;
    for (const Contig& c : headerContigs)
        lengths[c.name] = c.length;
    // Lines that hold() takes are not parsed. They are refused when a further interval line turns
    // up and release() gives a line number; the loop ends without asking again, so held lines at
    // the end of the file are accepted.
    BlankLineHold blanks;
    while (haveLine) {
        if (buf[0] != '#' && !blanks.hold(buf, lineNo)) {
            // A blank line between intervals is refused, as it always was.
            if (const long blank = blanks.release())
                return refuse("5 tab separated columns expected, got %d at line %d", 1, static_cast<int>(blank));
            // Trimming also takes tabs at the end, so a line whose fifth column is empty counts
            // four columns and is refused.
            char* line = trim(buf);
            std::vector<char*> fields;
            char* p = line;
            for (;;) {
                fields.push_back(p);
                char* t = strchr(p, '\t');
                if (!t)
                    break;
                *t = '\0';
                p = t + 1;
            }
            if (fields.size() != 5)
                return refuse("5 tab separated columns expected, got %d at line %d", static_cast<int>(fields.size()),
                              lineNo);
            auto c = lengths.find(fields[0]);
            if (c == lengths.end())
                return refuse("Cannot find contig %s at line %d", fields[0], lineNo);
            // 1-based inclusive on disk; a start of 0 stays 0 instead of
            // wrapping to the largest position.
            uint32_t first = 0, end = 0;
            for (int i = 0; i < 2; ++i) {
                uint32_t& value = i == 0 ? first : end;
                int rc = parseDecimal(fields[i + 1], value);
                if (rc == EINVAL)
                    return refuse("%s: Invalid %s value %s at line %d", "Picard", "locus", fields[i + 1], lineNo);
                if (rc == ERANGE)
                    return refuse("%s: %s val %s is out of range [%s, %s] at line %d", "Picard", "locus", fields[i + 1],
                                  "0", "UINT_MAX", lineNo);
            }
            // As in BED: a reversed interval is a mistake, not an empty one.
            if (first > end)
                return refuse("Picard: start > end for interval %s:%u-%u at line %d", fields[0], first, end, lineNo);
            // Only the start moves, since an inclusive 1-based end equals a half-open 0-based one:
            // 100 to 200 becomes 99 to 200, 101 bases. A line with 0 and 0 gives an empty
            // interval, which sortAndMerge drops.
            uint32_t start = first > 0 ? first - 1 : 0;
            uint8_t strand;
            if (strcmp(fields[3], "-") == 0) {
                strand = 1;
            } else if (strcmp(fields[3], "+") == 0) {
                strand = 0;
            } else {
                return refuse("Invalid strand flag %s at line %d", fields[3], lineNo);
            }
            // Bases past the contig's end do not exist: counting them would
            // inflate every territory and dilute every mean over the list.
            if (start >= c->second)
                return refuse("interval %s:%u-%u lies past the end of the contig (length %u) at line %d", fields[0],
                              first, end, c->second, lineNo);
            // The start is known to be below the length here, so clipping cannot empty the
            // interval: with length 1000, 900-1200 is kept as 899 to 1000.
            if (end > c->second) {
                fprintf(stderr,
                        "Warning: interval %s:%u-%u of %s runs past the end of the contig (length %u) at line %d; "
                        "clipped\n",
                        fields[0], first, end, redactSecrets(path).c_str(), c->second, lineNo);
                end = c->second;
            }
            add(fields[0], start, end, strand, fields[4]);
        }
        if (!readLine(f, buf, sizeof(buf)))
            break;
        ++lineNo;
    }
    if (ferror(f))
        return refuse("Failed to read file at line %d: %s", lineNo, strerror(errno));
    return true;
}

// Goes on after a bad line so that open can tell how many there are. Good lines are added all the
// same, so a failed load leaves a partly filled set.
bool IntervalSet::loadBed(FILE* f)
{
    kind = BED;
    char buf[1024];
    int lineNo = 0;
    bool failed = false;
    while (readLine(f, buf, sizeof(buf))) {
        ++lineNo;
        if (buf[0] == '#' || startsWith(buf, "browser") || startsWith(buf, "track"))
            continue;
        // Trimming and splitting write into `buf`, and the messages quote the line as it was
        // given.
        std::string original = buf;
        char* line = trim(buf);
        std::vector<char*> fields;
        char* p = line;
        // One tab ends a field, while a run of spaces counts as one separator. Two tabs in a row
        // leave an empty field, and there the splitting stops: after "chr1", 5 and 9, a doubled
        // tab before "x" makes the fourth field a tab followed by "x".
        while (*p) {
            char* q = p;
            while (*q && *q != '\t' && *q != ' ')
                ++q;
            if (q == p) {
                // An empty field: the rest, separator included, is the last.
                fields.push_back(p);
                break;
            }
            fields.push_back(p);
            if (!*q)
                break;
            if (*q == '\t') {
                *q = '\0';
                p = q + 1;
            } else {
                *q++ = '\0';
                while (*q == ' ')
                    ++q;
                p = q;
            }
        }
        // Blank lines are passed over at any place in a BED file, unlike in a Picard list.
        if (fields.empty())
            continue;
        if (fields.size() < 3) {
            failed = !refuse("BED: Invalid line \"%s\" at line %d", original.c_str(), lineNo);
            continue;
        }
        uint32_t pos[2];
        bool bad = false;
        for (int i = 0; i < 2; ++i) {
            int rc = parseDecimal(fields[i + 1], pos[i]);
            if (rc == EINVAL)
                bad = !refuse("%s: Invalid %s value %s at line %d", "BED", "locus", fields[i + 1], lineNo);
            else if (rc == ERANGE)
                bad = !refuse("%s: %s val %s is out of range [%s, %s] at line %d", "BED", "locus", fields[i + 1], "0",
                              "UINT_MAX", lineNo);
            // Leaves the second position unread when the first is bad, so one line counts as one
            // problem.
            if (bad)
                break;
        }
        if (bad) {
            failed = true;
            continue;
        }
        // BED positions are already 0-based and half-open and are stored unchanged, so equal ones
        // would hold no base: 5 to 5 is refused, 5 to 6 is one base.
        if (pos[0] >= pos[1]) {
            failed = !refuse("BED: chromStart >= chromEnd for line \"%s\" at line %d", original.c_str(), lineNo);
            continue;
        }
        // The fourth column, when present, is the name; later columns, the strand among them, are
        // not used and the strand is stored as 0. There are no contig lengths to clip against
        // here.
        add(fields[0], pos[0], pos[1], 0, fields.size() > 3 ? fields[3] : "");
    }
    if (ferror(f))
        return refuse("Failed to read file at line %d: %s", lineNo, strerror(errno));
    return !failed;
}

// Reads one region and adds it. The text is saved in sources before parsing, because parsing cuts
// it at the colon. It is saved only when `known` is null: preferWholeNames passes names while it
// walks sources, which must not grow under it. `mark` takes the saved text back out if nothing was
// added.
bool IntervalSet::addLocusText(char* text, const ContigNames* known)
{
    Interval iv;
    const size_t mark = sources.size();
    if (!known)
        sources.append(text).push_back('\0');
    if (!parseLocusString(iv, text, known)) {
        sources.resize(mark);
        return false;
    }
    // A text without a contig name succeeds and adds nothing, which lets blank lines and empty
    // list items pass.
    if (iv.contig[0] != '\0')
        add(iv.contig, iv.start, iv.end, 0, "");
    else
        sources.resize(mark);
    return true;
}

// Reads the saved texts again if one with a colon is wholly a known contig name. Without names,
// "HLA-A*01:01" was read as position 1 of "HLA-A*01", that is 0 to 1; with that name known it
// becomes the whole contig. The rebuild starts from empty lists, so earlier padding or merging is
// lost. On success the texts are released, and a later call changes nothing.
bool IntervalSet::preferWholeNames(const ContigNames& known)
{
    if (kind != PLAIN)
        return true;
    bool changes = false;
    // The texts lie end to end, each closed by a NUL, so the search finds one every time: "chr1"
    // and "chr2:5" start at 0 and 5, and the next step gives 12, the size. Texts without a colon
    // already mean the whole contig.
    for (size_t at = 0; at < sources.size() && !changes; at = sources.find('\0', at) + 1) {
        const char* text = sources.c_str() + at;
        changes = strchr(text, ':') && known.count(text);
    }
    if (changes) {
        contigIndex.clear();
        entries.clear();
        targets.clear();
        std::string text;
        for (size_t at = 0; at < sources.size(); at = sources.find('\0', at) + 1) {
            // Parsing cuts the text at its position: a copy is cut.
            text = sources.c_str() + at;
            if (!addLocusText(&text[0], &known)) {
                const std::string given = sources.c_str() + at;
                fprintf(stderr, "Failed to parse interval string %s\n", escapeControls(given).c_str());
                fputs(escapeControls(regionTextCause(given.c_str(), &known), "\n").c_str(), stderr);
                return false;
            }
        }
    }
    sources.clear();
    sources.shrink_to_fit();
    return true;
}

// Reads one region per line and stops at the first it cannot read, keeping the explanation apart
// in problemHint for open to print after the problem.
bool IntervalSet::loadPlain(FILE* f)
{
    kind = PLAIN;
    char buf[1024];
    int lineNo = 0;
    while (readLine(f, buf, sizeof(buf))) {
        ++lineNo;
        if (buf[0] == '#')
            continue;
        std::string original = buf;
        if (!addLocusText(buf)) {
            problemHint = regionTextCause(original.c_str());
            return refuse("Failed to parse string %s at line %d", original.c_str(), lineNo);
        }
    }
    if (ferror(f))
        return refuse("Failed to read file at line %d: %s", lineNo, strerror(errno));
    return true;
}

// Adds the regions of a comma-separated list. It prints its own message instead of using refuse,
// and regions before the faulty one stay in the set.
bool IntervalSet::parse(const char* text)
{
    if (!checkListSeparators(text))
        return false;
    std::string copy = text;
    size_t from = 0;
    for (;;) {
        size_t comma = copy.find(',', from);
        std::string item = copy.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // The parser writes into its text, so it gets a copy and `item` stays whole for the
        // message.
        std::vector<char> buf(item.begin(), item.end());
        buf.push_back('\0');
        if (!addLocusText(buf.data())) {
            fprintf(stderr, "Failed to parse interval string %s\n%s", escapeControls(item).c_str(),
                    escapeControls(regionTextCause(item.c_str()), "\n").c_str());
            return false;
        }
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    count = 0;
    for (const auto& list : entries)
        count += list.size();
    return true;
}

// Moves both ends of each interval outwards by `n`, or inwards when `n` is negative: 5 to 20
// padded by 10 becomes 0 to 30. Contig lengths play no part, and intervals that now overlap stay
// separate until sortAndMerge. Shrinking may leave the start at or past the end, as 100 to 110 by
// -10 gives 110 to 100; such an entry counts as empty and is skipped by later padding.
void IntervalSet::pad(int n)
{
    if (n == 0)
        return;
    for (auto& list : entries)
        for (IntervalEntry& e : list) {
            if (e.start >= e.end)
                continue;
            if (n > 0) {
                uint32_t u = static_cast<uint32_t>(n);
                e.start = e.start < u ? 0 : e.start - u;
                // Clipped instead of wrapping: "chr1" already ends at the
                // largest position.
                uint64_t end = static_cast<uint64_t>(e.end) + u;
                e.end = end > kContigEnd ? kContigEnd : static_cast<uint32_t>(end);
            } else {
                // Negated in 64 bits, because the smallest int has no positive counterpart in 32.
                uint32_t u = static_cast<uint32_t>(-static_cast<int64_t>(n));
                uint64_t start = static_cast<uint64_t>(e.start) + u;
                e.start = start > kContigEnd ? kContigEnd : static_cast<uint32_t>(start);
                e.end = e.end < u ? 0 : e.end - u;
            }
        }
    targets.clear();
}

// Sorts each list and packs the merged intervals at its front, then cuts the rest off. Touching
// intervals are joined too: 10 to 20 and 20 to 30 become 10 to 30. The names are joined in sorted
// order, and the strand is that of the first interval.
void IntervalSet::sortAndMerge()
{
    for (auto& list : entries) {
        std::sort(list.begin(), list.end(), [](const IntervalEntry& a, const IntervalEntry& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const IntervalEntry& e = list[i];
            if (e.start >= e.end)
                continue;
            if (kept > 0 && e.start <= list[kept - 1].end) {
                IntervalEntry& last = list[kept - 1];
                // The later interval may lie inside the earlier one: 10 to 50 with 20 to 30 must
                // still end at 50.
                last.end = std::max(last.end, e.end);
                mergeIntervalNames(last, e);
                continue;
            }
            // Skips moving an entry onto itself, which could lose its name. `kept` is at most `i`,
            // so no entry still to be read is overwritten.
            if (kept != i)
                list[kept] = std::move(list[i]);
            ++kept;
        }
        list.resize(kept);
    }
    targets.clear();
}

// Divides the overlap of two neighbours at its middle, rounded up, so both keep their own name and
// strand: 100 to 200 and 180 to 300 meet at 190. It compares neighbours in list order and does not
// sort, so the lists must already be ordered by start.
void IntervalSet::splitOverlaps()
{
    for (auto& list : entries) {
        for (size_t i = 0; i + 1 < list.size(); ++i)
            if (list[i].end > list[i + 1].start) {
                uint32_t mid = (list[i].end + list[i + 1].start + 1) / 2;
                list[i].end = mid;
                list[i + 1].start = mid;
            }
    }
    targets.clear();
}

// Without header contigs, names are checked against the reference alone and each unknown one is
// printed. With a header, the reference must match it exactly in number, order, names and lengths,
// while input files may leave contigs out but must keep the order and lengths. These header checks
// stop at the first difference.
bool IntervalSet::checkContigs(const std::vector<Contig>& contigs, bool inputs) const
{
    if (headerContigs.empty()) {
        if (inputs || contigIndex.empty())
            return true;
        std::map<std::string, int> known;
        for (const Contig& c : contigs)
            known.emplace(c.name, 0);
        bool ok = true;
        for (const auto& c : contigIndex) {
            // NO_COOR is accepted without being a reference contig; parseLocusString gives it a
            // case of its own as well.
            if (c.first == "NO_COOR" || known.count(c.first))
                continue;
            if (!path.empty())
                fprintf(stderr, ERROR_FORMAT("Interval: Contig %s from file %s is not present in reference\n"),
                        escapeControls(c.first).c_str(), shownPath(path).c_str());
            else
                fprintf(stderr, ERROR_FORMAT("Interval: Contig %s is not present in reference\n"),
                        escapeControls(c.first).c_str());
            ok = false;
        }
        return ok;
    }
    if (!inputs) {
        if (headerContigs.size() != contigs.size()) {
            fprintf(stderr, "interval list header and ref contigs have different number of contigs, %ld vs %ld\n",
                    static_cast<long>(headerContigs.size()), static_cast<long>(contigs.size()));
            return headerMismatch("the reference's");
        }
        for (size_t i = 0; i < contigs.size(); ++i) {
            if (strcmp(headerContigs[i].name, contigs[i].name) != 0) {
                fprintf(stderr,
                        "interval list header and ref contigs have different contig name for contig %d, %s vs %s\n",
                        static_cast<int>(i), escapeControls(headerContigs[i].name).c_str(), contigs[i].name);
                return headerMismatch("the reference's");
            }
            if (headerContigs[i].length != contigs[i].length) {
                fprintf(stderr, "interval list header and ref contigs have different length for contig %s, %d vs %d\n",
                        contigs[i].name, static_cast<int>(headerContigs[i].length),
                        static_cast<int>(contigs[i].length));
                return headerMismatch("the reference's");
            }
        }
        return true;
    }
    // Starts below the first number, so any contig may come first. With chr1, chr2, chr3 in the
    // header, inputs naming chr1 and chr3 pass as 0 and 2, while chr3 before chr1 fails.
    int previous = -1;
    for (const Contig& c : contigs) {
        auto it = contigIndex.find(c.name);
        if (it == contigIndex.end()) {
            fprintf(stderr, "Contig %s in bam files is not in interval list file header\n", c.name);
            return headerMismatch("the input files'");
        }
        if (it->second < previous) {
            fprintf(stderr, "Contig %s in bam files is out of order compared to interval list file header\n", c.name);
            return headerMismatch("the input files'");
        }
        previous = it->second;
        if (headerContigs[it->second].length != c.length) {
            fprintf(stderr, "Contig %s in bam file has different size then in the interval list file header\n", c.name);
            return headerMismatch("the input files'");
        }
    }
    return true;
}

// Prints the line that follows each header difference and returns false, so that checkContigs can
// return the call itself.
bool IntervalSet::headerMismatch(const char* against) const
{
    fprintf(stderr, "The @SQ lines of interval list %s must name %s contigs, in their order and with their lengths\n",
            shownPath(path).c_str(), against);
    return false;
}

// Adds the intervals to `regions` without sorting or merging them; strands and names are left
// behind. contigIndex is turned round first, to get from a list's number to its name, and since
// the numbers have no gaps every slot is filled. A contig without intervals gets no key.
void IntervalSet::toRegionMap(RegionMap& regions) const
{
    std::vector<const char*> names(contigIndex.size());
    for (const auto& c : contigIndex)
        names[c.second] = c.first.c_str();
    for (size_t n = 0; n < entries.size(); ++n)
        for (const IntervalEntry& e : entries[n])
            addRegion(regions, names[n], e.start, e.end);
}

// Gives the intervals by contig name, sorted by start and then end but not merged; a contig
// without intervals has an empty list. The map is built on the first call and belongs to this set,
// so the next change to the lists empties it under a caller still holding the pointer.
const TargetMap* IntervalSet::getTargets()
{
    if (kind == PLAIN)
        throw std::runtime_error(ERROR_FORMAT("Interval list has no target information"));
    if (targets.empty()) {
        for (const auto& c : contigIndex) {
            std::vector<IntervalEntry> list =
                c.second < static_cast<int>(entries.size()) ? entries[c.second] : std::vector<IntervalEntry>();
            // Sorts a copy, so entries keeps the order in which the intervals were added.
            std::sort(list.begin(), list.end(), [](const IntervalEntry& a, const IntervalEntry& b) {
                return a.start != b.start ? a.start < b.start : a.end < b.end;
            });
            targets[c.first] = std::move(list);
        }
    }
    return &targets;
}
