/*
 * Fills one VCF record and turns it into a line of text. The add methods for INFO and FORMAT
 * format a value at once and append it to a key's list of strings, so printing later only joins
 * finished text. Number formatting goes through the shared helpers at the top, which bypass printf
 * where its result can be produced directly. Printing builds the whole line in scratch buffers
 * kept in the record, so two threads must not print the same record at once. Between lines,
 * clear() empties the record but keeps its storage for the next fill.
 */
#include "readdata/vcf/vcfrecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Lookups that find nothing return a reference to this list, so it has to outlive every call.
const VCFValueList EmptyValues;

// Appends one formatted value: a short value is formatted on the stack, a
// long one straight into its string, so nothing is cut.
void appendValue(VCFValueList& list, const char* format, va_list args)
{
    char buffer[64];
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken before that
    // call.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    list.emplace_back();
    std::string& value = list.back();
    // The result counts the characters needed without the NUL: 63 still fits, while 64 means the
    // text was cut and must be formatted again. With 0 or an error the new value stays in the list
    // as an empty string.
    if (n > 0 && n < static_cast<int>(sizeof buffer)) {
        value.assign(buffer, static_cast<size_t>(n));
    } else if (n > 0) {
        value.resize(static_cast<size_t>(n));
        std::vsnprintf(&value[0], static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
}

void appendUnsigned(std::string& out, uint64_t value)
{
    // Written from the end of the buffer, then appended at once.
    char digits[24];
    char* p = digits + sizeof digits;
    // The body runs once even for 0, which therefore gives "0" and not an empty text. The largest
    // 64-bit value has 20 digits, so the buffer cannot run out.
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    out.append(p, static_cast<size_t>(digits + sizeof digits - p));
}

void appendSigned(std::string& out, int value)
{
    if (value < 0) {
        out += '-';
        // Widened before negating, because -2147483648 has no positive counterpart in an int.
        appendUnsigned(out, static_cast<uint64_t>(-static_cast<int64_t>(value)));
    } else {
        appendUnsigned(out, static_cast<uint64_t>(value));
    }
}

// The "%.<decimals>f" text of a whole or half value (a median of whole
// numbers, a fraction of equal counts), which is exact in decimal: its
// digits, a point, 0 or 5 and zeros. False for any other value, and for a
// half without decimals (printf rounds it to even).
bool appendWholeOrHalf(std::string& text, double value, int decimals)
{
    const double twice = value * 2;
    // The comparison is negated so that NaN fails it too. Below this bound the doubled value is an
    // exact whole number when it passes the floor test, and the later cast to 64 bits cannot
    // overflow.
    if (decimals < 0 || decimals > 20 || !(std::fabs(twice) < 9007199254740992.0) || twice != std::floor(twice))
        return false;
    // For 2.5 the doubled value is 5 and the remainder 1, so it is a half; for -2.5 the remainder
    // is -1, hence the test against 0 and not 1.
    const bool half = std::fmod(twice, 2) != 0;
    if (half && decimals == 0)
        return false;
    // The sign is taken from the sign bit because the whole part alone would lose it: -0.5 has the
    // whole part 0, and -0.0 must give "-0.00" as printf does.
    if (std::signbit(value))
        text += '-';
    appendUnsigned(text, static_cast<uint64_t>(std::fabs(value)));
    if (decimals > 0) {
        text += '.';
        text += half ? '5' : '0';
        // The first decimal is already written, so 2.5 with two decimals becomes "2.5" and then
        // one zero, "2.50".
        text.append(static_cast<size_t>(decimals - 1), '0');
    }
    return true;
}

// printf's "%.<decimals>f" text: whole and half values directly; otherwise
// std::to_chars gives the same digits (correctly rounded, ties to even as
// glibc's printf), and printf itself writes what to_chars would word
// differently (NaN, infinities) or what does not fit the buffer.
void appendFixed(VCFValueList& list, double value, int decimals)
{
    char buffer[64];
    list.emplace_back();
    std::string& text = list.back();
    // On false nothing has been appended, so the code below starts from an empty text.
    if (appendWholeOrHalf(text, value, decimals))
        return;
    if (std::isfinite(value)) {
        const std::to_chars_result r =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
        // A value too long for the buffer, such as 1e70, reports an error here and goes on to
        // snprintf, which can measure the length first.
        if (r.ec == std::errc()) {
            text.assign(buffer, static_cast<size_t>(r.ptr - buffer));
            return;
        }
    }
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n > 0 && n < static_cast<int>(sizeof buffer)) {
        text.assign(buffer, static_cast<size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::snprintf(&text[0], static_cast<size_t>(n) + 1, "%.*f", decimals, value);
    }
}

void appendInt(VCFValueList& list, int value)
{
    list.emplace_back();
    appendSigned(list.back(), value);
}

void appendIntPair(VCFValueList& list, int first, int second)
{
    // The pair is a single list element holding a comma. It prints like two separate values but
    // counts as one in the list's size.
    list.emplace_back();
    std::string& text = list.back();
    appendSigned(text, first);
    text += ',';
    appendSigned(text, second);
}

void appendValues(std::string& out, const VCFValueList& values)
{
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        out += values[i];
    }
}

}  // namespace

VCFRecord::VCFRecord() : qual(std::nan("")) {}

void VCFRecord::clear()
{
    alts.clear();
    chrom.clear();
    pos = end = 0;
    id.clear();
    clearFilters();
    qual = std::nan("");
    info.clear();
    // A sample's inner map keeps its old keys for now; they are dropped when the entry is taken
    // again through samples[name].
    samples.clear();
}

void VCFRecord::reserveLike(const VCFRecord& shape)
{
    clear();
    info.reserveLike(shape.info);
    samples.reserveLike(shape.samples);
}

void VCFRecord::addFilter(std::string_view name)
{
    if (spareFilters_.empty()) {
        filters.emplace_back(name);
        return;
    }
    // Moving the spare string brings its buffer along; the old name in it is replaced by the
    // assign below. Duplicates are not checked, so a name added twice is printed twice.
    filters.push_back(std::move(spareFilters_.back()));
    spareFilters_.pop_back();
    filters.back().assign(name);
}

void VCFRecord::clearFilters()
{
    for (std::string& f : filters)
        spareFilters_.push_back(std::move(f));
    filters.clear();
}

bool VCFRecord::hasFilter(const char* name) const
{
    for (const std::string& f : filters)
        if (f == name)
            return true;
    return false;
}

const VCFValueList& VCFRecord::getInfo(const char* key) const
{
    auto found = info.find(key);
    // A flag also has an empty list, so this result does not tell a flag from an absent key.
    return found == info.end() ? EmptyValues : found->second;
}

const VCFValueList& VCFRecord::getFormat(const char* sample, const char* key) const
{
    // Uses find and not the index operator, which would add the sample and so change the record.
    auto s = samples.find(sample);
    if (s == samples.end())
        return EmptyValues;
    auto found = s->second.find(key);
    return found == s->second.end() ? EmptyValues : found->second;
}

void VCFRecord::addInfo(const char* key, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    addInfoV(key, format, args);
    va_end(args);
}

void VCFRecord::addInfoV(const char* key, const char* format, va_list args)
{
    // Indexing creates the key when absent, and repeated calls extend its list: 3 and then 5 under
    // one key print as "key=3,5". A key set as a flag stops being one here.
    appendValue(info[key], format, args);
}

void VCFRecord::addInfoInt(std::string_view key, int value)
{
    appendInt(info[key], value);
}

void VCFRecord::addInfoIntPair(std::string_view key, int first, int second)
{
    appendIntPair(info[key], first, second);
}

void VCFRecord::addInfoDouble(std::string_view key, double value)
{
    appendFixed(info[key], value, 2);
}

void VCFRecord::addInfoFixed(std::string_view key, double value, int decimals)
{
    appendFixed(info[key], value, decimals);
}

void VCFRecord::addInfoText(std::string_view key, std::string_view text)
{
    info[key].emplace_back(text);
}

void VCFRecord::setInfoFlag(const char* key, bool on)
{
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

void VCFRecord::addFormat(const char* sample, const char* key, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    addFormatV(sample, key, format, args);
    va_end(args);
}

void VCFRecord::addFormatV(const char* sample, const char* key, const char* format, va_list args)
{
    appendValue(samples[sample][key], format, args);
}

void VCFRecord::addFormatInt(std::string_view sample, std::string_view key, int value)
{
    appendInt(samples[sample][key], value);
}

void VCFRecord::addFormatFixed(std::string_view sample, std::string_view key, double value, int decimals)
{
    appendFixed(samples[sample][key], value, decimals);
}

void VCFRecord::addFormatText(std::string_view sample, std::string_view key, std::string_view text)
{
    samples[sample][key].emplace_back(text);
}

void VCFRecord::addFormatIntPair(std::string_view sample, std::string_view key, int first, int second)
{
    sampleValues(sample).addIntPair(key, first, second);
}

// The object holds a reference to an entry inside samples. Adding or removing a sample, or
// clearing the record, can move or reuse that entry, so finish with one sample before touching the
// others.
void VCFRecord::SampleValues::addInt(std::string_view key, int value)
{
    appendInt(keys_[key], value);
}

void VCFRecord::SampleValues::addIntPair(std::string_view key, int first, int second)
{
    appendIntPair(keys_[key], first, second);
}

void VCFRecord::SampleValues::addFixed(std::string_view key, double value, int decimals)
{
    appendFixed(keys_[key], value, decimals);
}

void VCFRecord::SampleValues::addText(std::string_view key, std::string_view text)
{
    keys_[key].emplace_back(text);
}

void VCFRecord::removeFormat(const char* sample, const char* key)
{
    auto s = samples.find(sample);
    if (s != samples.end())
        s->second.erase(key);
}

ssize_t VCFRecord::print(IOHandle* out, const std::vector<std::string>& sampleNames) const
{
    text_.clear();
    format(text_, sampleNames);
    return out->write(text_.data(), text_.size());
}

void VCFRecord::format(std::string& out, const std::vector<std::string>& sampleNames) const
{
    out += chrom.empty() ? "." : chrom;
    out += '\t';
    // pos is widened before the 1 is added, so the largest 32-bit position does not wrap to 0. A
    // pos of 99 prints as 100.
    appendUnsigned(out, static_cast<uint64_t>(pos) + 1);
    out += '\t';
    out += id.empty() ? "." : id;
    out += '\t';

    // REF is normalised while printing: "acgR" becomes "ACGN". The ALT bases further down are
    // copied without this step.
    for (int32_t i = 0; i < ref.length; ++i) {
        char c = ref.bases[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        out += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
    }
    out += '\t';

    if (alts.empty())
        out += '.';
    for (size_t i = 0; i < alts.size(); ++i) {
        const Allele& alt = alts[i];
        if (i)
            out += ',';
        // A symbolic name takes precedence over bases. With REF "ACGT", alt bases "G" and aux 3,
        // the "G" is followed by the last three REF bases, giving "GCGT".
        if (const char* name = alt.symbolicName())
            out += name;
        else if (alt.length > 0)
            out.append(alt.bases, static_cast<size_t>(alt.length));
        // Trailing REF bases shared with a longer REF, exactly as stored.
        if (alt.aux > 0 && alt.aux < ref.length)
            out.append(ref.bases + ref.length - alt.aux, static_cast<size_t>(alt.aux));
    }
    out += '\t';

    if (std::isnan(qual)) {
        out += '.';
    } else {
        char buffer[32];
        int n = std::snprintf(buffer, sizeof buffer, "%4.2f", qual);
        // A result as large as the buffer means the text was cut, as for 1e40 with its 44
        // characters, so it is formatted again at full length.
        if (n >= static_cast<int>(sizeof buffer)) {
            std::string wide(static_cast<size_t>(n), '\0');
            std::snprintf(&wide[0], wide.size() + 1, "%4.2f", qual);
            out += wide;
        } else if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    out += '\t';

    if (filters.empty())
        out += '.';
    for (size_t i = 0; i < filters.size(); ++i) {
        if (i)
            out += ';';
        out += filters[i];
    }
    out += '\t';

    if (info.empty())
        out += '.';
    bool first = true;
    for (const auto& item : info) {
        if (!first)
            out += ';';
        first = false;
        out += item.first;
        if (!item.second.empty()) {
            out += '=';
            appendValues(out, item.second);
        }
    }

    if (sampleNames.empty()) {
        out += '\n';
        return;
    }

    // The FORMAT column is the union of the keys of every sample held: each
    // sample's keys are already in byte order, so they merge in one pass.
    formatKeys_.clear();
    // Every sample held takes part, even one that is not in sampleNames, so its keys still appear
    // in FORMAT. The list stores pointers to keys inside samples and is valid only while the
    // record stays unchanged.
    for (const auto& sample : samples) {
        mergedKeys_.clear();
        auto mine = formatKeys_.begin();
        for (const auto& key : sample.second) {
            while (mine != formatKeys_.end() && **mine < key.first)
                mergedKeys_.push_back(*mine++);
            // A key known already is skipped in the old list and then added from this sample, so
            // it appears once. Merging DP,GT with AD,GT gives AD,DP,GT.
            if (mine != formatKeys_.end() && **mine == key.first)
                ++mine;
            mergedKeys_.push_back(&key.first);
        }
        mergedKeys_.insert(mergedKeys_.end(), mine, formatKeys_.end());
        // Swapped only after the remaining old keys are copied, since mine still points into
        // formatKeys_. Both vectors keep their storage.
        formatKeys_.swap(mergedKeys_);
    }
    // GT leads; the rest keep byte order.
    for (size_t i = 0; i < formatKeys_.size(); ++i)
        if (*formatKeys_[i] == "GT") {
            // Rotating, unlike swapping, keeps the order of the keys passed over: AD,DP,GT,PL
            // becomes GT,AD,DP,PL.
            std::rotate(formatKeys_.begin(), formatKeys_.begin() + static_cast<long>(i),
                        formatKeys_.begin() + static_cast<long>(i) + 1);
            break;
        }
    out += '\t';
    if (formatKeys_.empty())
        out += "GT";
    for (size_t i = 0; i < formatKeys_.size(); ++i) {
        if (i)
            out += ':';
        out += *formatKeys_[i];
    }

    for (const std::string& name : sampleNames) {
        out += '\t';
        auto sample = samples.find(name);
        // A sample that is absent, or whose keys were all removed, gets this one field even when
        // FORMAT lists several keys.
        if (sample == samples.end() || sample->second.empty()) {
            out += "./.";
            continue;
        }
        for (size_t i = 0; i < formatKeys_.size(); ++i) {
            if (i)
                out += ':';
            auto values = sample->second.find(*formatKeys_[i]);
            if (values == sample->second.end() || values->second.empty())
                out += i == 0 ? "./." : ".";
            else
                appendValues(out, values->second);
        }
    }
    out += '\n';
}
