/*
 * Writes the header lines that tie a TNsv evidence file to its run (kind, samples, run line) and
 * reads them back to decide whether evidence files belong together or to the current run. On
 * writing, a PartialRun is parsed from the command line and given digests of its inputs and
 * intervals. On reading, readEvidenceHeader collects the lines and the kind of the first record,
 * and requireEvidenceFile checks one file alone. requireEvidenceParts then checks the parts of a
 * merge against each other and requireSolverEvidence checks a file against the run that reads it.
 * Mismatches throw std::invalid_argument, while absent lines are gathered in EvidenceChecksLeftOut
 * and end as warnings.
 */
#include "algo/TNsv/evidenceheader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/algo/algo.h"
#include "algo/algo/partialrun.h"
#include "base/errfmt.h"
#include "base/md5.h"
#include "base/redact.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reference/interval.h"
#include "readdata/reference/intervalset.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/window/readcache.h"

// The values written here are the ones readEvidenceHeader looks up by the same four keys, so a
// renamed key must change in both places and in missingLines and warn, which compare the names as
// text.
void addEvidenceHeaderLines(VCFHeader& header, const char* kind, const std::string& tumor, const std::string& normal,
                            const std::string& commandLine)
{
    header.addMeta("TNsvEvidence", kind);
    header.addMeta("TNsvTumorSample", tumor.c_str());
    // The line is left out rather than written empty: next to a tumor line, its absence is read as
    // "the run had no normal" and compared as such in requireEvidenceFile.
    if (!normal.empty())
        header.addMeta("TNsvNormalSample", normal.c_str());
    header.addMeta("TNsvRun", commandLine.c_str());
}

namespace {

// A name as one word of the run line, which PartialRun reads cut at
// blanks: one holding a blank in double quotes, as a header's CommandLine
// value is; any other as it is (as earlier releases wrote every name).
std::string runWord(const std::string& name)
{
    return name.find(' ') == std::string::npos ? name : quotedHeaderValue(name);
}

}  // namespace

// Turns a run back into a command line of the form PartialRun parses, which requireEvidenceParts
// uses for the joined shards. A reference ref.fa, the input t.bam with digest 10:ab and the
// algorithm TNsv give "driver -r ref.fa -i t.bam --input_digest 10:ab --algo TNsv".
std::string evidenceRunText(const PartialRun& run)
{
    std::string words = "driver";
    if (!run.reference.empty())
        words += " -r " + runWord(run.reference);
    // Digests are matched to inputs by index, so they are written only when there is exactly one
    // per input. With any other count the pairs could be shifted or the index run past the end.
    const bool digests = run.inputDigests.size() == run.inputs.size();
    for (size_t i = 0; i < run.inputs.size(); ++i)
        words += " -i " + runWord(run.inputs[i]) + (digests ? " --input_digest " + run.inputDigests[i] : "");
    for (const std::string& shard : run.shards)
        words += " --shard " + runWord(shard);
    if (run.intervals) {
        // The option is written even when no name is known, with "given" in its place, because
        // without it the line would describe a run over the whole genome.
        words += " --interval " + (run.intervalName.empty() ? std::string("given") : runWord(run.intervalName));
        if (!run.intervalDigest.empty())
            words += " --interval_digest " + run.intervalDigest;
    }
    return words + " --algo " + run.algorithm;
}

namespace {

// A name as one word of the header line, which is cut at blanks: its
// control characters escaped as the command line's are (a newline would end
// the line, a tab split the word), its spaces as '_'.
std::string oneWord(const std::string& name)
{
    std::string word = escapeControls(name);
    std::replace(word.begin(), word.end(), ' ', '_');
    return word;
}

// The command line is its words joined by blanks, so a name holding one is
// read back cut at it ("-i my tumor.bam" as the input "my"): the reference
// and the inputs are named as the run opened them, shown as the command
// line shows them. The inputs as the words cut them stay for the lines of
// earlier releases.
void nameFilesWithBlanks(PartialRun& run, const AlgoSettings& settings)
{
    // The parsed reference is replaced only when the shown path holds a blank; otherwise the word
    // from the command line is already whole.
    if (settings.ref) {
        const std::string shown = shownPath(settings.ref->path());
        if (shown.find(' ') != std::string::npos)
            run.reference = shown;
    }
    const InputSet* inputs = settings.reads ? settings.reads->inputSet : nullptr;
    if (!inputs)
        return;
    std::vector<std::string> names;
    bool blank = false;
    for (const BAMHandle* handle : inputs->handles) {
        // A null handle still adds an empty name, so the names keep the order and the count of the
        // handles.
        const std::string shown = handle ? shownPath(handle->path) : std::string();
        // The whole path is tested, not just the file name: "-i /my dir/t.bam" is cut at its
        // folder's blank although "t.bam" has none.
        blank = blank || shown.find(' ') != std::string::npos;
        // When the path has no slash, rfind gives npos and npos + 1 wraps to 0, so the whole text
        // is taken as the name.
        names.push_back(shown.substr(shown.rfind('/') + 1));
    }
    if (!blank)
        return;
    // The cut words must be saved before run.inputs is overwritten. namesTheInputs falls back on
    // them to recognise a run line whose names were cut at the same blanks.
    run.wordInputs = run.inputs;
    run.inputs = names;
}

}  // namespace

PartialRun describedRun(const AlgoSettings& settings, const std::string& algorithm)
{
    PartialRun run;
    run.parse(settings.cmdLine + " --algo " + algorithm);
    // Naming comes before the content step: it may replace run.inputs by one name per open handle,
    // and describeRunContent makes digests only when those two counts agree.
    nameFilesWithBlanks(run, settings);
    describeRunContent(run, settings);
    return run;
}

void describeRunContent(PartialRun& run, const AlgoSettings& settings)
{
    // When the handles and the named inputs differ in number, the digests stay empty.
    // hasInputDigests is then false and the inputs are compared by name instead.
    run.inputDigests.clear();
    const InputSet* inputs = settings.reads ? settings.reads->inputSet : nullptr;
    if (inputs && inputs->handles.size() == run.inputs.size())
        for (BAMHandle* handle : inputs->handles) {
            Md5 md5;
            const BamHeader* header = handle ? handle->header : nullptr;
            if (header && header->text)
                md5.update(header->text, header->textLen);
            // A digest is the file size, a colon and the MD5 of the header text, for example
            // "500:" followed by the hex digits. A size that cannot be found becomes -1, which
            // foreignInput lets match any size; a handle without header text gets the MD5 of no
            // bytes.
            const int64 size = handle ? fileSize(handle->path.c_str()) : -1;
            run.inputDigests.push_back(std::to_string(size < 0 ? -1 : size) + ":" + md5.finishHex());
        }
    run.intervalDigest.clear();
    if (!settings.intervals)
        return;
    const std::string& path = settings.intervals->getPath();
    // The name is only shown in messages and in the run line; whether two interval sets agree is
    // decided by the digest. oneWord keeps it free of blanks, so it stays a single word there.
    run.intervalName = path.empty() ? "given" : oneWord(path.substr(path.rfind('/') + 1));
    // The intervals as the run used them, padded and merged: one file under
    // two names, or the same intervals in two formats, agree.
    RegionMap regions;
    settings.intervals->toRegionMap(regions);
    mergeRegionMap(regions);
    Md5 md5;
    for (const auto& r : regions)
        for (const Interval& iv : r.second) {
            // The tabs and the newline keep the fields apart in the hashed bytes: without them the
            // intervals 1 to 23 and 12 to 3 would hash alike. Changing this format makes digests
            // in existing evidence files disagree with new ones.
            const std::string line = r.first + "\t" + std::to_string(iv.start) + "\t" + std::to_string(iv.end) + "\n";
            md5.update(line.data(), line.size());
        }
    run.intervalDigest = md5.finishHex();
}

namespace {

const char kNoCoor[] = "NO_COOR";

std::string metaValue(const VCFHeader& header, const char* key)
{
    // A missing line and a line with an empty value both come back as the empty string, so the
    // checks treat them alike.
    size_t at = 0;
    const char* value = header.findMeta(key, at);
    return value ? value : "";
}

std::vector<std::pair<std::string, long>> contigLines(const VCFHeader& header)
{
    // The header's order is kept, since requireEvidenceParts takes a contig's index in this list
    // as its rank when it orders shards. A contig without a length attribute gets -1, which
    // requireSolverEvidence does not compare.
    std::vector<std::pair<std::string, long>> contigs;
    const auto found = header.items.find("contig");
    if (found == header.items.end())
        return contigs;
    for (const VCFHeaderItem& item : found->second) {
        long length = -1;
        for (const std::string& a : item.attributes)
            if (a.compare(0, 7, "length=") == 0)
                length = std::strtol(a.c_str() + 7, nullptr, 10);
        contigs.emplace_back(item.id, length);
    }
    return contigs;
}

// What the INFO keys of a record say it is: data evidence carries rct and
// type, mate evidence AR and aprpos.
std::string recordKindOf(const std::string& line)
{
    // Seven tabs are skipped to reach the eighth column, INFO, so a line with fewer columns is
    // "other". An INFO of "rct=5;type=L" gives the keys rct and type and so "data"; the values are
    // not looked at.
    size_t at = 0;
    for (int column = 0; column < 7; ++column) {
        at = line.find('\t', at);
        if (at == std::string::npos)
            return "other";
        ++at;
    }
    const std::string_view rest = lineText(line).substr(at);
    const std::string info(rest.substr(0, rest.find('\t')));
    std::vector<std::string> keys;
    // The bound includes info.size() so that the item after the last semicolon is taken too. With
    // no semicolon left, from becomes size + 1 and the loop ends; an empty INFO gives one empty
    // key.
    for (size_t from = 0; from <= info.size();) {
        size_t semicolon = info.find(';', from);
        if (semicolon == std::string::npos)
            semicolon = info.size();
        const std::string item = info.substr(from, semicolon - from);
        keys.push_back(item.substr(0, item.find('=')));
        from = semicolon + 1;
    }
    auto has = [&keys](const char* key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    if (has("rct") && has("type"))
        return "data";
    if (has("AR") && has("aprpos"))
        return "mate";
    return "other";
}

std::string samplesText(const std::string& tumor, const std::string& normal)
{
    return "tumor " + quotedName(tumor) +
           (normal.empty() ? std::string(", no normal") : ", normal " + quotedName(normal));
}

std::string namesText(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : " ") + n;
    return text.empty() ? "(none)" : text;
}

// A part's shards as [first, last) places: (contig rank, position).
using Place = std::pair<int, Locus>;

// The shard's regions without NO_COOR: reads without coordinates give no
// evidence, so such a shard covers nothing and may come anywhere.
std::string coordinateRegions(const std::string& shard)
{
    // "chr1:1-100,NO_COOR" becomes "chr1:1-100", and "NO_COOR" alone becomes the empty string,
    // which shardExtent skips.
    std::string regions;
    for (size_t from = 0; from <= shard.size();) {
        size_t comma = shard.find(',', from);
        if (comma == std::string::npos)
            comma = shard.size();
        const std::string item = shard.substr(from, comma - from);
        if (item != kNoCoor)
            regions += (regions.empty() ? "" : ",") + item;
        from = comma + 1;
    }
    return regions;
}

// False when the run has no shard with coordinates.
bool shardExtent(const std::string& owner, const std::string& what, const PartialRun& run,
                 const std::map<std::string, int>& rank, Place& first, Place& last)
{
    // Tells whether first and last hold a place yet. The caller passes them unset, so they may be
    // read only when this returns true.
    bool any = false;
    for (const std::string& shard : run.shards) {
        const std::string coordinates = coordinateRegions(shard);
        if (coordinates.empty())
            continue;
        // The parser is given a writable, NUL-terminated copy, which leaves the shard text
        // untouched for the error messages.
        std::vector<char> text(coordinates.begin(), coordinates.end());
        text.push_back('\0');
        RegionMap regions;
        if (!parseIntervalString(text.data(), regions))
            throw std::invalid_argument(what + " names the shard " + shard + " in its TNsvRun line, which " + owner +
                                        " cannot read: give the evidence of a run of this system");
        for (const auto& r : regions) {
            const auto found = rank.find(r.first);
            if (found == rank.end())
                throw std::invalid_argument(what + " names the shard " + shard +
                                            " in its TNsvRun line, on a contig its contig lines lack");
            for (const Interval& iv : r.second) {
                // Pairs compare by contig rank first and position second. With the second contig
                // of the header, an interval from 0 to 100 gives {1, 0} and {1, 100}. Only the
                // outermost places over all shards are kept, so holes between them are not seen
                // here; the gap search finds those.
                const Place a{found->second, iv.start}, b{found->second, iv.end};
                first = any ? std::min(first, a) : a;
                last = any ? std::max(last, b) : b;
                any = true;
            }
        }
    }
    return any;
}

std::string contigsText(const std::vector<std::pair<std::string, long>>& contigs)
{
    // At most three contigs are shown, followed by " ..." when there are more, to keep the message
    // short for references with many contigs.
    std::string text;
    for (size_t i = 0; i < contigs.size() && i < 3; ++i)
        text += (i ? " " : "") + contigs[i].first + ":" + std::to_string(contigs[i].second);
    return contigs.size() > 3 ? text + " ..." : contigs.empty() ? "none" : text;
}

}  // namespace

std::string gapsText(const std::vector<std::string>& gaps)
{
    // The list must not be empty, as front() is read unconditionally; the callers here test that
    // first. Three gaps give the first one and "(and 2 more)".
    return gaps.front() + (gaps.size() > 1 ? " (and " + std::to_string(gaps.size() - 1) + " more)" : "");
}

EvidenceHeader readEvidenceHeader(const std::string& path)
{
    // Cleared so that an error code left by an earlier call is not reported as the reason for this
    // failure; if the open sets none, ENOENT is used.
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s", path.c_str(), errorText(errno ? errno : ENOENT));
    VCFHeader header;
    header.parse(in.get());
    // Tested before the values are used, because a read error in the middle of the header would
    // otherwise look like a file that lacks some of its lines.
    if (in->error())
        THROW_ERROR(std::runtime_error, "Failed to read file %s: %s", path.c_str(), in->strerror());
    EvidenceHeader e;
    e.kind = metaValue(header, "TNsvEvidence");
    e.tumor = metaValue(header, "TNsvTumorSample");
    e.normal = metaValue(header, "TNsvNormalSample");
    e.commandLine = metaValue(header, "TNsvRun");
    e.samples = header.samples;
    e.contigs = contigLines(header);
    std::string line;
    // Reads on only as far as the first line that is neither blank nor a '#' line and judges the
    // file's kind by it. At the end of the file without such a line, recordKind stays empty, which
    // the checks treat as "no record" and not as a wrong kind.
    for (;;) {
        const ssize_t n = readLine(*in, line, 1 << 20);
        if (n < 0)
            THROW_ERROR(std::runtime_error, "Failed to read file %s: %s", path.c_str(), in->strerror());
        if (n == 0)
            break;
        if (line[0] == '#' || lineText(line).empty())
            continue;
        e.recordKind = recordKindOf(line);
        break;
    }
    return e;
}

std::vector<std::string> EvidenceHeader::missingLines() const
{
    std::vector<std::string> missing;
    if (!hasKindLine())
        missing.push_back("TNsvEvidence");
    // A missing normal line counts only when the tumor line is missing too. With the tumor line
    // present it states a run without a normal, and with only the normal line present just the
    // tumor line is reported.
    if (tumor.empty()) {
        missing.push_back("TNsvTumorSample");
        if (normal.empty())
            missing.push_back("TNsvNormalSample");
    }
    if (!hasRunLine())
        missing.push_back("TNsvRun");
    return missing;
}

namespace {

// "A", "A and B", "A, B and C".
std::string listText(const std::vector<std::string>& items, const char* last)
{
    std::string text;
    // With the last word "and", three items take "", ", " and " and " before them. Testing i == 0
    // first keeps a single item free of the joining word, although it is also the last.
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? std::string(" ") + last + " " : ", ") + items[i];
    return text;
}

}  // namespace

void EvidenceChecksLeftOut::warn(const std::string& owner, const std::string& checks,
                                 const std::string& runChecks) const
{
    // Files with none of the lines share one warning, and withoutKind names those among them that
    // also have no record to tell their kind. Files with only some lines each get their own
    // warning below.
    if (!withoutRunLines.empty()) {
        std::string text =
            "Warning: " + owner + ": " + namesText(withoutRunLines) + (withoutRunLines.size() > 1 ? " have" : " has") +
            " no TNsvEvidence, TNsvTumorSample, TNsvNormalSample or TNsvRun header lines: " + checks + " not checked";
        if (!withoutKind.empty())
            text += ", nor whether " + namesText(withoutKind) + ", which hold" + (withoutKind.size() > 1 ? "" : "s") +
                    " no record, " + (withoutKind.size() > 1 ? "are" : "is") + " data or mate evidence";
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    for (const Partial& p : partial) {
        std::vector<std::string> unchecked;
        for (const std::string& line : p.missing) {
            // A missing kind line leaves something unchecked only when there is no record either,
            // as the kind is otherwise taken from the first record. A remaining normal line is
            // still compared, so then only the tumor sample is named.
            if (line == "TNsvEvidence" && p.noRecord)
                unchecked.push_back("whether it is data or mate evidence");
            if (line == "TNsvTumorSample")
                unchecked.push_back(p.normalLine ? "its tumor sample" : "its samples");
            if (line == "TNsvRun")
                unchecked.push_back(runChecks);
        }
        // The unchecked list is empty only when TNsvEvidence alone is missing and the file has a
        // record: the other missing lines each add an entry.
        const std::string text =
            "Warning: " + owner + ": " + p.path + " has no " + listText(p.missing, "or") + " header line" +
            (p.missing.size() > 1 ? "s" : "") + ": " +
            (unchecked.empty() ? std::string("its kind is taken from its records")
                               : listText(unchecked, "and") + (unchecked.size() > 1 ? " are" : " is") + " not checked");
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

void requireEvidenceFile(const std::string& owner, const char* option, const std::string& path,
                         const EvidenceHeader& header, const char* kind, const std::string* tumor,
                         const std::string* normal, EvidenceChecksLeftOut& leftOut)
{
    // The checks run from the coarse to the fine: that it is evidence at all, that header and
    // record agree, that the kind is the wanted one, and last the samples. A mismatch throws at
    // once, while what cannot be compared is noted in leftOut for one later warning.
    const std::string what = owner + ": " + option + " " + path;
    const std::string give = ": give the " + std::string(kind) + " evidence of such a run";
    if (!header.samples.empty())
        throw std::invalid_argument(what + " is not an evidence file of a TNsv or Somalux run (its header has the " +
                                    "sample columns " + namesText(header.samples) + ")" + give);
    if (header.recordKind == "other")
        throw std::invalid_argument(what + " is not an evidence file of a TNsv or Somalux run (its first record " +
                                    "holds neither data nor mate evidence)" + give);
    if (header.hasKindLine() && !header.recordKind.empty() && header.recordKind != header.kind)
        throw std::invalid_argument(what + " holds " + header.recordKind + " evidence though its header says " +
                                    header.kind + give);
    // The header's kind and the record's were found equal above where both exist, so either may
    // stand for the file. With neither, found is empty and the file passes, to be listed in
    // withoutKind.
    const std::string& found = header.hasKindLine() ? header.kind : header.recordKind;
    if (!found.empty() && found != kind)
        throw std::invalid_argument(what + " holds " + found + " evidence, not " + kind +
                                    " evidence: are the data and mate files swapped?");
    if (!header.hasAnyLine()) {
        leftOut.withoutRunLines.push_back(path);
        if (header.recordKind.empty())
            leftOut.withoutKind.push_back(path);
        return;
    }
    const std::vector<std::string> missing = header.missingLines();
    if (!missing.empty())
        leftOut.partial.push_back({path, missing, header.recordKind.empty(), !header.normal.empty()});
    // A null tumor means the caller has no samples to compare with, as for the first part of a
    // merge.
    if (!tumor || !header.hasSampleLines())
        return;
    // Without the tumor line only the normal line can be compared; with it,
    // a missing normal line says the run had no normal.
    const std::string ourNormal = normal ? *normal : std::string();
    // A file of tumor T without a normal line differs from a run of T with normal N, since its
    // normal is then the empty string. A file with only a normal line N agrees with that run,
    // whatever its tumor was.
    const bool differ =
        header.tumor.empty() ? header.normal != ourNormal : header.tumor != *tumor || header.normal != ourNormal;
    if (differ)
        throw std::invalid_argument(
            what + " holds the evidence of other samples (" +
            (header.tumor.empty() ? "normal " + quotedName(header.normal) : samplesText(header.tumor, header.normal)) +
            ", not " + samplesText(*tumor, ourNormal) + ")");
}

namespace {

// "tumor.bam (16546634 bytes, header MD5 ...)" for the input at i.
std::string inputContentText(const PartialRun& run, size_t i)
{
    // Needs one digest per input; otherRunContent calls it only after hasInputDigests held for
    // both runs.
    const std::string& d = run.inputDigests[i];
    const size_t colon = d.find(':');
    const std::string size = d.substr(0, colon);
    return run.inputs[i] + " (" + (size == "-1" ? std::string("size unknown") : size + " bytes") + ", header MD5 " +
           (colon == std::string::npos ? std::string("unknown") : d.substr(colon + 1)) + ")";
}

// The first input of `theirs` whose content (size, header digest) is none
// of `ours`, in any order; npos when they are the same files. Unknown
// sizes match any size.
size_t foreignInput(const PartialRun& theirs, const PartialRun& ours)
{
    // Marks our inputs that already have a partner, so an input given twice in their run needs two
    // equal ones in ours.
    std::vector<bool> taken(ours.inputDigests.size(), false);
    auto same = [](const std::string& a, const std::string& b) {
        const size_t ca = a.find(':'), cb = b.find(':');
        const std::string sa = a.substr(0, ca), sb = b.substr(0, cb);
        // The text from the colon on, the header digest, must be equal in any case. So "-1:ab"
        // matches "500:ab", while "500:ab" and "600:ab" are different inputs.
        return a.substr(ca) == b.substr(cb) && (sa == sb || sa == "-1" || sb == "-1");
    };
    for (size_t i = 0; i < theirs.inputDigests.size(); ++i) {
        size_t k = 0;
        while (k < taken.size() && (taken[k] || !same(theirs.inputDigests[i], ours.inputDigests[k])))
            ++k;
        if (k == taken.size())
            return i;
        taken[k] = true;
    }
    return theirs.inputDigests.size() == ours.inputDigests.size() ? std::string::npos : 0;
}

// "the intervals targets.bed (MD5 ...)", "the whole genome".
std::string intervalsText(const PartialRun& run)
{
    if (!run.intervals)
        return "the whole genome";
    return "the intervals " + (run.intervalName.empty() ? std::string("given") : run.intervalName) +
           (run.intervalDigest.empty() ? std::string() : " (MD5 " + run.intervalDigest + ")");
}

// The parts of `intervals` that none of `shards` covers, as
// "chr1:1001-2000" texts; none when the run had no --shard.
std::vector<std::string> uncoveredIntervals(const std::vector<std::string>& shards, const RegionMap& intervals)
{
    std::vector<std::string> out;
    if (shards.empty())
        return out;
    RegionMap covered;
    for (const std::string& shard : shards) {
        std::vector<char> text(shard.begin(), shard.end());
        text.push_back('\0');
        RegionMap regions;
        if (shard != kNoCoor && parseIntervalString(text.data(), regions))
            for (const auto& r : regions)
                for (const Interval& iv : r.second)
                    addRegion(covered, r.first.c_str(), iv.start, iv.end);
    }
    // The sweep below walks each contig's pieces from left to right and moves a single position
    // forward, so they have to be sorted and joined first. Shards that overlap or touch then leave
    // no false gap.
    mergeRegionMap(covered);
    auto gap = [&out](const std::string& contig, Locus a, Locus b) {
        // Turns the 0-based half-open range into the 1-based closed form that users type: 400 to
        // 600 becomes 401-600.
        out.push_back(contig + ":" + std::to_string(a + 1) + "-" + std::to_string(b));
    };
    for (const auto& r : intervals) {
        const auto found = covered.find(r.first);
        for (const Interval& iv : r.second) {
            // The first position of the interval not yet found covered. For an interval 0 to 1000
            // with pieces 0 to 400 and 600 to 1000, it moves to 400, the second piece reports
            // 401-600 and moves it to 1000, and nothing is left for the check after the loop.
            Locus at = iv.start;
            if (found != covered.end())
                for (const Interval& c : found->second) {
                    if (c.end <= at || c.start >= iv.end)
                        continue;
                    if (c.start > at)
                        gap(r.first, at, c.start);
                    at = std::max(at, c.end);
                }
            if (at < iv.end)
                gap(r.first, at, iv.end);
        }
    }
    return out;
}

}  // namespace

bool hasInputDigests(const PartialRun& run)
{
    // A run without inputs has no digests to compare and gives false, so two empty lists are not
    // taken for proof of equal content.
    return !run.inputDigests.empty() && run.inputDigests.size() == run.inputs.size();
}

bool namesTheInputs(const PartialRun& theirs, const PartialRun& ours)
{
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    // Sorted copies make the order of the inputs irrelevant while repeats still count.
    const std::vector<std::string> named = sorted(theirs.inputs);
    return named == sorted(ours.inputs) || (!ours.wordInputs.empty() && named == sorted(ours.wordInputs));
}

std::string otherRunContent(const PartialRun& theirs, const PartialRun& ours)
{
    // An empty result means no difference was found, not that the inputs were compared: when
    // either run lacks digests, the callers have to compare the names themselves.
    if (hasInputDigests(theirs) && hasInputDigests(ours)) {
        const size_t foreign = foreignInput(theirs, ours);
        if (foreign != std::string::npos) {
            std::string ourText;
            for (size_t i = 0; i < ours.inputs.size(); ++i)
                ourText += (i ? ", " : "") + inputContentText(ours, i);
            return "over other inputs: its input " +
                   (foreign < theirs.inputs.size() ? inputContentText(theirs, foreign) : std::string("list")) +
                   " is none of " + ourText;
        }
    }
    // One run with intervals and one without always differ. Two runs with intervals differ only
    // when both digests are known and unequal, so another file name alone is no difference.
    if (theirs.intervals != ours.intervals ||
        (theirs.intervals && !theirs.intervalDigest.empty() && !ours.intervalDigest.empty() &&
         theirs.intervalDigest != ours.intervalDigest))
        return "over " + intervalsText(theirs) + ", not " + intervalsText(ours);
    return "";
}

std::vector<std::string> uncoveredByShards(const PartialRun& run, const RegionMap* intervals,
                                           const std::vector<std::pair<std::string, long>>& contigs)
{
    // Given intervals are what has to be covered, so holes between shards that touch none of them
    // do not matter. Without them, the shards must cover the contigs.
    if (intervals)
        return uncoveredIntervals(run.shards, *intervals);
    PartialRun whole = run;
    whole.intervals = false;  // the contigs' gaps, not left out as for a merge
    // The run and the set get the same algorithm name, so the real one plays no part in this
    // search for gaps.
    whole.algorithm = "run";
    PartialRunSet set(whole.algorithm);
    set.add("", whole);
    return set.gaps(contigs);
}

MergedEvidenceLines requireEvidenceParts(const std::string& owner, const char* kind,
                                         const std::vector<std::string>& parts)
{
    const std::string option = std::string("--merge_sv_") + kind;
    std::vector<EvidenceHeader> headers;
    EvidenceChecksLeftOut leftOut;
    MergedEvidenceLines lines;
    // These start true and are cleared by the first part that lacks the line, so the result claims
    // only what holds for every part.
    lines.kind = lines.samples = true;
    bool runEverywhere = true, contentEverywhere = true;
    for (const std::string& part : parts) {
        headers.push_back(readEvidenceHeader(part));
        // Both references are taken anew on each turn, after the push_back, because a growing
        // vector moves its elements and would leave older references dangling.
        const EvidenceHeader& e = headers.back();
        const EvidenceHeader& first = headers.front();
        const bool samplesKnown = &e != &first && first.hasSampleLines();
        requireEvidenceFile(owner, option.c_str(), part, e, kind, samplesKnown ? &first.tumor : nullptr, &first.normal,
                            leftOut);
        // Order and lengths have to match as well as names, since one rank map made from the first
        // part serves all parts below.
        if (e.contigs != first.contigs)
            throw std::invalid_argument(owner + ": " + option + " " + part + " has the contigs " +
                                        contigsText(e.contigs) + ", not those of " + parts.front() + " (" +
                                        contigsText(first.contigs) + "): give the parts of runs over one reference");
        lines.kind = lines.kind && e.hasKindLine();
        lines.samples = lines.samples && !e.tumor.empty();
        runEverywhere = runEverywhere && e.hasRunLine();
        PartialRun run;
        run.parse(e.commandLine);
        contentEverywhere = contentEverywhere && hasInputDigests(run);
    }
    // Warns before the early return below, as that return skips the very checks on order, repeats
    // and gaps that the text names.
    leftOut.warn(owner, "the samples, runs and shards of the parts (their order, repeats and gaps) are",
                 "its run and shards (their order, repeats and gaps)");
    if (!runEverywhere)
        return lines;
    std::map<std::string, int> rank;
    for (const auto& c : headers.front().contigs)
        rank.emplace(c.first, int(rank.size()));
    // Evidence of `--algo TNsv` runs joins as such; the parts of one merge
    // are of one algorithm. Where every part records its inputs' content,
    // that alone tells them (the same BAM through a link or under another
    // name is the same input), else their names.
    PartialRun merged;
    merged.parse(headers.front().commandLine);
    PartialRunSet runs(merged.algorithm == "TNsv" ? merged.algorithm : owner, !contentEverywhere);
    // The merged run keeps the first part's reference, inputs and intervals, but its shards are
    // collected again in the loop; without clearing, those of the first part would be listed
    // twice.
    merged.shards.clear();
    // Rank -1 sorts before every contig, so the first part with coordinates is accepted wherever
    // it starts.
    Place previousEnd{-1, 0};
    std::string previousPart;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        PartialRun run;
        run.parse(headers[i].commandLine);
        // A NO_COOR shard is a region of no contig: it leaves every gap.
        runs.add(part, run);
        const std::string other = otherRunContent(run, merged);
        if (!other.empty())
            throw std::invalid_argument(owner + ": " + option + " " + part + " holds the evidence of a run " + other +
                                        " (" + parts.front() + "): give the parts of runs over the same inputs and " +
                                        "intervals");
        merged.shards.insert(merged.shards.end(), run.shards.begin(), run.shards.end());
        Place a, b;
        if (run.shards.empty()) {
            if (parts.size() > 1)
                throw std::invalid_argument(owner + ": " + option + " " + part +
                                            " is the evidence of a run over the whole genome or its intervals (no " +
                                            "--shard): it cannot be joined with other parts");
            continue;
        }
        if (!shardExtent(owner, owner + ": " + option + " " + part, run, rank, a, b))
            continue;  // NO_COOR only
        // Ends are exclusive, so a part may start exactly where the last one ended: after {0,
        // 1000}, a start of {0, 1000} passes and {0, 900} throws. Parts with only NO_COOR never
        // reach this line and leave previousEnd as it was.
        if (a < previousEnd)
            throw std::invalid_argument(owner + ": " + option + " " + part + " covers what " + previousPart +
                                        " before it covers or passes: give each part once, in the order of the shards");
        previousEnd = b;
        previousPart = part;
    }
    // Runs over intervals cover the intervals, which the merge does not
    // read: their gaps are looked for by the solver run, which has them.
    const std::vector<std::string> gaps = runs.gaps(headers.front().contigs);
    if (!gaps.empty())
        throw std::invalid_argument(owner + ": " + option + ": no part covers " + gapsText(gaps) +
                                    ": a part is missing");
    // The line now lists the shards of all parts, so requireSolverEvidence later judges the joined
    // file as a single run with full coverage.
    lines.run = evidenceRunText(merged);
    return lines;
}

void requireSolverEvidence(const std::string& owner, const char* option, const std::string& path,
                           const EvidenceHeader& header, const PartialRun& ownRun, const RegionMap* ownIntervals,
                           const std::vector<std::pair<std::string, long>>& referenceContigs)
{
    const std::string what = owner + ": " + option + " " + path;
    // The reference may have more contigs and another order, but each contig of the file must be
    // in it with the same length, unless the file gives none. This needs no run line and is
    // therefore checked first.
    for (const auto& c : header.contigs) {
        const auto found = std::find_if(referenceContigs.begin(), referenceContigs.end(),
                                        [&c](const std::pair<std::string, long>& r) { return r.first == c.first; });
        if (found == referenceContigs.end() || (c.second >= 0 && found->second != c.second))
            throw std::invalid_argument(what + " has the contig " + c.first + " of length " + std::to_string(c.second) +
                                        ", which " +
                                        (found == referenceContigs.end()
                                             ? std::string("the reference lacks")
                                             : "has length " + std::to_string(found->second) + " in the reference") +
                                        ": give the evidence of runs over this reference");
    }
    if (!header.hasRunLine())
        return;
    PartialRun run;
    run.parse(header.commandLine);
    // The same files under other names or folders are the same inputs; a
    // file of the same name is another input when its size or header differ
    // (a subsample written as o/tumor.bam).
    if (!hasInputDigests(run) || !hasInputDigests(ownRun)) {
        if (!namesTheInputs(run, ownRun))
            throw std::invalid_argument(what + " holds the evidence of a run over the inputs " + namesText(run.inputs) +
                                        ", not " + namesText(ownRun.inputs) +
                                        ": give the evidence of the runs over the inputs this run reads");
    }
    if (run.algorithm.empty())
        throw std::invalid_argument(what + " names no run in its TNsvRun line: give the evidence of a run of this " +
                                    "system");
    const std::string other = otherRunContent(run, ownRun);
    if (!other.empty())
        throw std::invalid_argument(what + " holds the evidence of a run " + other +
                                    ": give the evidence of the runs over the inputs and intervals this run reads");
    // Evidence of one shard of many stops here, as the other regions are reported uncovered. The
    // solver run has the intervals that requireEvidenceParts lacks, so gaps within them come to
    // light at this point.
    const std::vector<std::string> gaps = uncoveredByShards(run, ownIntervals, referenceContigs);
    if (!gaps.empty())
        throw std::invalid_argument(what + " holds the evidence of the shards " + namesText(run.shards) +
                                    " only: none covers " + gapsText(gaps) + (ownIntervals ? " of the intervals" : "") +
                                    ": join the parts of every shard with --merge_sv_data and --merge_sv_mate first");
}
