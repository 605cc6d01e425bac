/*
 * Turns option words and text fields into numbers, splits delimited lists and opens independent
 * read streams over one file. The lenient number readers go through convertSigned, convertUnsigned
 * or strtod and accept trailing text after the number. parseWholeNumber and parseDecimal want the
 * whole text to match and write nothing on failure; their string_view forms try a fast path, then
 * hand what it cannot settle to the C-string forms. The key and value readers build on the
 * splitters. A stream's state lives behind a stdio cookie from openPreadFile until closing the
 * stream runs preadClose.
 */
#include "base/parsers.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/plaindecimal.h"

namespace {

// The base is decided after skipping signs and blanks, but the conversion
// runs over the whole text so that it handles those itself.
int baseOf(const char* text)
{
    const char* p = text;
    while (*p == '-' || *p == '+' || isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return 16;
    if (p[0] == '0')
        return 8;
    return 10;
}

// Converts with strtol; returns 0, 22 or 34 and the converted value.
int convertSigned(const char* text, long& value)
{
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would make
    // a genuine LONG_MAX look like an overflow.
    errno = 0;
    char* end = nullptr;
    value = strtol(text, &end, baseOf(text));
    if ((errno == ERANGE && (value == LONG_MIN || value == LONG_MAX)) || (errno != 0 && value == 0))
        return ERANGE;
    // No character was consumed, so the 0 in value is not a number that was read. Text after the
    // digits is no error: "12abc" gives 12.
    if (end == text)
        return EINVAL;
    return 0;
}

int convertUnsigned(const char* text, unsigned long& value)
{
    errno = 0;
    char* end = nullptr;
    value = strtoul(text, &end, baseOf(text));
    if ((errno == ERANGE && value == ULONG_MAX) || (errno != 0 && value == 0))
        return ERANGE;
    if (end == text)
        return EINVAL;
    return 0;
}

// Compares in the wide type V and narrows only a value already known to fit. With a 64-bit long,
// 5000000000 clamped to [0, 100] gives 100; narrowing to int first would have made it 705032704.
template <typename T, typename V>
T clampTo(V v, T lo, T hi)
{
    return v < static_cast<V>(lo) ? lo : (v > static_cast<V>(hi) ? hi : static_cast<T>(v));
}

}  // namespace

// Matches the whole word in either case, so "TRUE" is accepted and "true " is not; on EINVAL out
// keeps its old value.
int parseBool(const char* text, bool& out)
{
    if (!strcasecmp(text, "true")) {
        out = true;
        return 0;
    }
    if (!strcasecmp(text, "false")) {
        out = false;
        return 0;
    }
    return EINVAL;
}

int parseInt(const char* text, int& out)
{
    long v;
    int rc = convertSigned(text, v);
    if (rc == EINVAL)
        return rc;
    // After an overflow v is LONG_MIN or LONG_MAX, so its sign alone tells which int limit is
    // nearest.
    if (rc == ERANGE) {
        out = v == 0 ? 0 : (v < 0 ? INT_MIN : INT_MAX);
        return rc;
    }
    // Where long is wider than int, 3000000000 converts without an error and is caught only here,
    // giving INT_MAX and ERANGE.
    if (v < INT_MIN || v > INT_MAX) {
        out = v < 0 ? INT_MIN : INT_MAX;
        return ERANGE;
    }
    out = static_cast<int>(v);
    return 0;
}

int parseIntInRange(const char* text, const int& min, const int& max, int& out)
{
    long v;
    int rc = convertSigned(text, v);
    if (rc == EINVAL)
        return rc;
    // Clamping comes before the ERANGE return because an overflowed v sits at a limit of long and
    // still clamps to the right end: a huge positive number yields max. On EINVAL out is
    // untouched.
    out = clampTo<int>(v, min, max);
    if (rc == ERANGE)
        return rc;
    return (v < min || v > max) ? ERANGE : 0;
}

int parseWholeNumber(const char* text, long min, long max, long& out)
{
    // Steps over one sign at most. The digit test that follows refuses leading blanks and a second
    // sign, both of which must be stopped here because strtol skips blanks by itself.
    const char* digits = text + (*text == '-' || *text == '+');
    if (!isdigit(static_cast<unsigned char>(*digits)))
        return EINVAL;
    errno = 0;
    char* end = nullptr;
    // The base is fixed at 10, unlike in the lenient readers: "010" is 10 here, while parseInt
    // reads it as octal 8.
    long v = strtol(text, &end, 10);
    // Tested before the range, so a malformed text is EINVAL even when its digits also overflow.
    if (*end != '\0')
        return EINVAL;
    // The errno test matters when max is LONG_MAX: an overflow returns exactly that value and
    // would pass the comparison.
    if (errno == ERANGE || v < min || v > max)
        return ERANGE;
    out = v;
    return 0;
}

// Walks the text by hand to check its form, then lets strtod compute the value. For "-2.5e3" whole
// is 1, fraction is 1 and exponent is 1, and p ends on the terminator.
int parseDecimal(const char* text, double min, double max, double& out)
{
    auto digitsAt = [](const char* p) {
        const char* q = p;
        while (isdigit(static_cast<unsigned char>(*q)))
            ++q;
        return static_cast<size_t>(q - p);
    };
    const char* p = text + (*text == '-' || *text == '+');
    size_t whole = digitsAt(p);
    p += whole;
    size_t fraction = 0;
    if (*p == '.') {
        fraction = digitsAt(p + 1);
        p += 1 + fraction;
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, while "." and "-" have
    // none and fail.
    if (whole + fraction == 0)
        return EINVAL;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1 + (p[1] == '-' || p[1] == '+');
        size_t exponent = digitsAt(e);
        if (exponent == 0)
            return EINVAL;
        p = e + exponent;
    }
    if (*p != '\0')
        return EINVAL;
    errno = 0;
    double v = strtod(text, nullptr);
    // An overflow such as "1e999" becomes infinite and is refused here even if max is infinite
    // too.
    if (!std::isfinite(v) || v < min || v > max)
        return ERANGE;
    out = v;
    return 0;
}

namespace {

// `parse` of a NUL-terminated copy of `text`.
template <class Parse>
int parseCopy(std::string_view text, Parse parse)
{
    // Holds up to 63 characters and the terminator without an allocation. Longer text goes into a
    // temporary string that lives until parse returns, so parse must not keep the pointer.
    char local[64];
    if (text.size() < sizeof local) {
        memcpy(local, text.data(), text.size());
        local[text.size()] = 0;
        return parse(local);
    }
    return parse(std::string(text).c_str());
}

}  // namespace

int parseWholeNumber(std::string_view text, long min, long max, long& out)
{
    // Up to 18 digits cannot overflow: read here, without a copy for strtol.
    const size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+');
    const size_t digits = text.size() - sign;
    if (digits > 0 && digits <= 18) {
        long v = 0;
        for (size_t k = sign; k < text.size(); ++k) {
            // The cast wraps characters below '0' round to large values, so the one comparison
            // with 9 rejects them as well as those above '9'.
            const unsigned d = static_cast<unsigned char>(text[k] - '0');
            if (d > 9)
                return EINVAL;
            v = v * 10 + static_cast<long>(d);
        }
        if (text[0] == '-')
            v = -v;
        if (v < min || v > max)
            return ERANGE;
        out = v;
        return 0;
    }
    // Reached with no digits, which the other form reports as EINVAL, or with more than 18, which
    // may still fit, as with many leading zeros. The lambda passes a const char*, so this picks
    // the strtol overload and does not recurse.
    return parseCopy(text, [&](const char* t) { return parseWholeNumber(t, min, max, out); });
}

int parseDecimal(std::string_view text, double min, double max, double& out)
{
    // Most values are plain decimals, read without strtod to the same value.
    if (text.empty())
        return EINVAL;
    double v;
    // The fast reader may stop early or return null, for instance on more than 19 significant
    // digits. Only a stop exactly at the end counts; otherwise the slow path decides between a
    // value and an error.
    if (readPlainDecimal(text.data(), text.data() + text.size(), v) == text.data() + text.size()) {
        if (v < min || v > max)
            return ERANGE;
        out = v;
        return 0;
    }
    return parseCopy(text, [&](const char* t) { return parseDecimal(t, min, max, out); });
}

int parseUnsigned(const char* text, unsigned& out)
{
    unsigned long v;
    int rc = convertUnsigned(text, v);
    if (rc == EINVAL)
        return rc;
    // Joins an overflow of unsigned long with a value that fits there but not in unsigned; both
    // store UINT_MAX.
    if (rc == ERANGE || v > UINT_MAX) {
        out = UINT_MAX;
        return ERANGE;
    }
    out = static_cast<unsigned>(v);
    return 0;
}

int parseUnsignedInRange(const char* text, const unsigned& min, const unsigned& max, unsigned& out)
{
    unsigned long v;
    int rc = convertUnsigned(text, v);
    if (rc == EINVAL)
        return rc;
    out = clampTo<unsigned>(v, min, max);
    if (rc == ERANGE)
        return rc;
    return (v < min || v > max) ? ERANGE : 0;
}

int parseLong(const char* text, int64& out)
{
    long v;
    int rc = convertSigned(text, v);
    // Stored whatever the code, unlike in parseInt: 0 when nothing was converted, the nearest
    // limit of long on overflow.
    out = v;
    return rc;
}

int parseLongInRange(const char* text, const int64& min, const int64& max, int64& out)
{
    long v;
    int rc = convertSigned(text, v);
    if (rc == EINVAL) {
        out = v;
        return rc;
    }
    out = clampTo<int64>(v, min, max);
    if (rc == ERANGE)
        return rc;
    return (v < min || v > max) ? ERANGE : 0;
}

// Values from 2^63 to 2^64 - 2 are treated as out of range; 2^64 - 1 and
// everything below 2^63 are accepted.
int parseUnsignedLong(const char* text, uint64& out)
{
    unsigned long v;
    int rc = convertUnsigned(text, v);
    out = v;
    if (rc != 0)
        return rc;
    // strtoul applies a minus sign in unsigned arithmetic, so with a 64-bit long "-2" arrives as
    // 2^64 - 2 and lands in this refused band, while "-1" arrives as 2^64 - 1 and is let through.
    if (v >= (1ULL << 63) && v != ULONG_MAX) {
        out = 0;
        return ERANGE;
    }
    return 0;
}

int parseUnsignedLongInRange(const char* text, const uint64& min, const uint64& max, uint64& out)
{
    unsigned long v;
    int rc = convertUnsigned(text, v);
    if (rc == EINVAL) {
        out = v;
        return rc;
    }
    out = clampTo<uint64>(v, min, max);
    if (rc == ERANGE)
        return rc;
    // Must follow the clamp, whose result it replaces: "-5" in [1, 10] arrives as 2^64 - 5 and
    // clamps to 10, then gets min, 1, here.
    if (v >= (1ULL << 63) && v != ULONG_MAX) {
        out = min;
        return ERANGE;
    }
    return (v < min || v > max) ? ERANGE : 0;
}

int parseDouble(const char* text, double& out)
{
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    out = v;
    if (errno == ERANGE && v == HUGE_VAL) {
        out = DBL_MAX;
        return ERANGE;
    }
    // A number too small for a double, such as "1e-999", comes back as 0 with errno set; a plain
    // "0" leaves errno at 0 and passes.
    if (errno != 0 && v == 0) {
        out = 0;
        return ERANGE;
    }
    if (end == text)
        return EINVAL;
    // Catches what the HUGE_VAL test lets by: "-1e999" gives minus infinity and becomes -DBL_MAX,
    // and a literal "inf" becomes DBL_MAX.
    if (std::isinf(v)) {
        out = v < 0 ? -DBL_MAX : DBL_MAX;
        return ERANGE;
    }
    return 0;
}

int parseDoubleInRange(const char* text, const double& min, const double& max, double& out)
{
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    out = v;
    if ((errno == ERANGE && v == HUGE_VAL) || (errno != 0 && v == 0)) {
        out = v < min ? min : (v > max ? max : v);
        return ERANGE;
    }
    if (end == text)
        return EINVAL;
    if (v < min) {
        out = min;
        return ERANGE;
    }
    if (v > max) {
        out = max;
        return ERANGE;
    }
    return 0;
}

void splitString(const char* text, const char* sep, std::vector<std::string>& out)
{
    size_t sepLen = strlen(sep);
    const char* p = text;
    // strstr finds an empty separator at p itself, so the loop below would never advance; the
    // whole text becomes one item instead.
    if (sepLen == 0) {
        if (*p)
            out.emplace_back(p);
        return;
    }
    for (const char* q; (q = strstr(p, sep)) != nullptr; p = q + sepLen)
        out.emplace_back(p, q - p);
    if (*p)
        out.emplace_back(p);
}

// The items point into text, which must be writable and outlive them. Only the first character of
// each separator is overwritten, which is enough to end the item before it.
void splitStringInPlace(char* text, const char* sep, std::vector<char*>& out)
{
    size_t sepLen = strlen(sep);
    char* p = text;
    if (sepLen == 0) {
        if (*p)
            out.push_back(p);
        return;
    }
    for (char* q; (q = strstr(p, sep)) != nullptr; p = q + sepLen) {
        *q = '\0';
        out.push_back(p);
    }
    if (*p)
        out.push_back(p);
}

void splitFirst(const char* text, const char* sep, std::string& first, std::string& second)
{
    const char* q = *sep ? strstr(text, sep) : nullptr;
    if (!q) {
        first = text;
        second.clear();
        return;
    }
    // first is written before second is read from text, so text must not point into first.
    first.assign(text, q - text);
    second = q + strlen(sep);
}

int splitFirstInPlace(char* text, const char* sep, char*& first, char*& second)
{
    first = text;
    char* q = *sep ? strstr(text, sep) : nullptr;
    if (!q) {
        second = nullptr;
        return 0;
    }
    int n = static_cast<int>(strlen(sep));
    *q = '\0';
    // Only the first separator cuts: "a==b" with "=" gives "a" and "=b", and returns 1.
    second = q + n;
    return n;
}

void parseKeyValueList(const char* text, const char* itemSep, const char* keySep,
                       std::vector<std::pair<std::string, std::string>>& out)
{
    std::vector<std::string> items;
    splitString(text, itemSep, items);
    std::string k, v;
    for (const std::string& item : items) {
        // k and v are reused, which works because splitFirst sets both each time. An item without
        // keySep becomes a key with an empty value.
        splitFirst(item.c_str(), keySep, k, v);
        out.emplace_back(k, v);
    }
}

void parseKeyValueMap(const char* text, const char* itemSep, const char* keySep,
                      std::map<std::string, std::string>& out)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    parseKeyValueList(text, itemSep, keySep, pairs);
    // Pairs are stored in text order, so the last duplicate wins: "a=1,a=2" leaves a as 2. Other
    // entries already in out stay.
    for (auto& kv : pairs)
        out[kv.first] = std::move(kv.second);
}

namespace {

// One stream's private position and buffer. fd is borrowed, so the file it came from must stay
// open while the stream is in use; size is taken once at opening and does not follow later growth.
struct PreadState {
    int fd;
    int bufferSize;
    char* buffer;
    int64 offset;
    int64 size;
};

ssize_t preadRead(void* cookie, char* buf, size_t n)
{
    PreadState* s = static_cast<PreadState*>(cookie);
    ssize_t got = pread(s->fd, buf, n, s->offset);
    // The position moves only by what was really read; at the end of the file or on an error it
    // stays put.
    if (got > 0)
        s->offset += got;
    return got;
}

// Stdio passes a displacement in *pos and expects the new absolute position back in it. With a
// size of 100, SEEK_END and -10 give 90. A target equal to size is allowed; one beyond it fails
// and leaves the offset as it was.
int preadSeek(void* cookie, off64_t* pos, int whence)
{
    PreadState* s = static_cast<PreadState*>(cookie);
    int64 target;
    switch (whence) {
    case SEEK_SET:
        target = *pos;
        break;
    case SEEK_CUR:
        target = s->offset + *pos;
        break;
    case SEEK_END:
        target = s->size + *pos;
        break;
    default:
        target = s->offset;
        break;
    }
    if (target < 0 || target > s->size) {
        errno = EINVAL;
        return -1;
    }
    s->offset = target;
    *pos = target;
    return 0;
}

int preadClose(void* cookie)
{
    PreadState* s = static_cast<PreadState*>(cookie);
    // The buffer was handed to setvbuf, which does not take ownership, so it is freed here with
    // the state. The descriptor is left open.
    delete[] s->buffer;
    delete s;
    return 0;
}

}  // namespace

FILE* openPreadFile(FILE* file, int bufferSize)
{
    int fd = fileno(file);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    PreadState* s = new PreadState;
    s->fd = fd;
    s->bufferSize = bufferSize > 0 ? bufferSize : 65536;
    s->buffer = new char[s->bufferSize];
    s->offset = 0;
    s->size = st.st_size;
    cookie_io_functions_t io = {preadRead, nullptr, preadSeek, preadClose};
    FILE* f = fopencookie(s, "r", io);
    if (!f) {
        // Without a stream nothing will call the close hook, so it is called directly to free the
        // state and buffer.
        preadClose(s);
        return nullptr;
    }
    // Has to come before the first read, since stdio would otherwise pick a buffer of its own.
    setvbuf(f, s->buffer, _IOFBF, s->bufferSize);
    return f;
}

bool isBlankLine(std::string_view line)
{
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

bool BlankLineHold::hold(std::string_view line, long number)
{
    if (!isBlankLine(line))
        return false;
    if (count_++ == 0)
        first_ = number;
    return true;
}

long BlankLineHold::release(long* count)
{
    const long first = count_ > 0 ? first_ : 0;
    if (count)
        *count = count_;
    first_ = count_ = 0;
    return first;
}

std::string valuesLine(const std::string& option, std::initializer_list<const char*> values, bool list)
{
    // For an empty or all-blank option find_last_not_of returns npos, and adding 1 wraps to 0, so
    // substr yields an empty name.
    std::string text = "--" + option.substr(0, option.find_last_not_of(' ') + 1) +
                       (list ? " takes one or more of, separated by commas: " : " takes one of: ");
    const char* sep = "";
    for (const char* v : values) {
        text += sep;
        text += v;
        sep = ", ";
    }
    return text + "\n";
}
