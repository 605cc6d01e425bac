#include "readdata/reads/inputset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <strings.h>

#include "base/errfmt.h"
#include "base/hintfile.h"
#include "base/redact.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/outputheader.h"
#include "readdata/reference/fahandle.h"

namespace {

const char* tagValue(const std::map<std::string, std::string>& tags, const char* key)
{
    auto it = tags.find(key);
    return it == tags.end() ? nullptr : it->second.c_str();
}

void dedupe(std::vector<std::string>& lines)
{
    std::set<std::string> seen;
    std::vector<std::string> kept;
    for (std::string& l : lines)
        if (seen.insert(l).second)
            kept.push_back(std::move(l));
    lines.swap(kept);
}

}  // namespace

const char* inputSetContigName(const InputReadGroup* readGroup, int32 tid)
{
    if (!readGroup || !readGroup->owner || tid < 0)
        return nullptr;
    const std::vector<Contig>& contigs = readGroup->owner->contigs;
    return static_cast<size_t>(tid) < contigs.size() ? contigs[tid].name : nullptr;
}

InputSet::InputSet(const InputSet& other)
    : handles(other.handles), contigToInput(other.contigToInput), inputContigNames(other.inputContigNames),
      contigIndex(other.contigIndex), contigs(other.contigs), sqM5(other.sqM5), sqLines(other.sqLines),
      readGroupIndex(other.readGroupIndex), readGroups(other.readGroups), rgLines(other.rgLines),
      pgLines(other.pgLines), coLines(other.coLines), otherLines(other.otherLines), sampleIndex(other.sampleIndex),
      samples(other.samples)
{
    relink();
}

InputSet& InputSet::operator=(const InputSet& other)
{
    if (this != &other) {
        InputSet copy(other);
        handles = copy.handles;
        contigToInput = copy.contigToInput;
        inputContigNames = copy.inputContigNames;
        contigIndex = copy.contigIndex;
        contigs = copy.contigs;
        sqM5 = copy.sqM5;
        sqLines = copy.sqLines;
        readGroupIndex = copy.readGroupIndex;
        readGroups = copy.readGroups;
        rgLines = copy.rgLines;
        pgLines = copy.pgLines;
        coLines = copy.coLines;
        otherLines = copy.otherLines;
        sampleIndex = copy.sampleIndex;
        samples = copy.samples;
        relink();
    }
    return *this;
}

void InputSet::relink()
{
    for (Contig& c : contigs) {
        auto it = contigIndex.find(c.name);
        if (it != contigIndex.end())
            c.name = it->first.c_str();
    }
    for (auto& row : inputContigNames)
        for (const char*& name : row) {
            auto it = name ? contigIndex.find(name) : contigIndex.end();
            if (it != contigIndex.end())
                name = it->first.c_str();
        }
    for (const auto& byId : readGroupIndex)
        for (const auto& e : byId)
            if (e.second >= 0 && static_cast<size_t>(e.second) < readGroups.size())
                readGroups[e.second].ID = e.first.c_str();
    samples.assign(sampleIndex.size(), nullptr);
    for (const auto& s : sampleIndex)
        if (s.second >= 0 && static_cast<size_t>(s.second) < samples.size())
            samples[s.second] = s.first.c_str();
    for (InputReadGroup& rg : readGroups) {
        rg.owner = this;
        rg.SM = rg.sampleIndex >= 0 ? samples[rg.sampleIndex] : nullptr;
        rg.PL = tagValue(rg.tags, "PL");
        rg.CN = tagValue(rg.tags, "CN");
        rg.LB = tagValue(rg.tags, "LB");
        rg.PU = tagValue(rg.tags, "PU");
    }
}

int InputSet::getContigIndex(const char* name) const
{
    if (!name)
        return -1;
    auto it = contigIndex.find(name);
    return it == contigIndex.end() ? -1 : it->second;
}

void InputSet::fillOutputHeaderSource(OutputHeaderSource& out) const
{
    out.contigs.clear();
    for (const Contig& c : contigs)
        out.contigs.push_back(HeaderContig{c.name, c.length});
    out.sqTags.clear();
    for (const auto& sq : sqLines)
        out.sqTags[sq.first] = sq.second.tags;
    out.rgLines = rgLines;
    out.coLines = coLines;
    out.otherLines = otherLines;
}

InputSet mergeInputHeaders(const std::vector<BAMHandle*>& inputs)
{
    InputSet set;
    mergeInputHeaders(set, inputs);
    return set;
}

namespace {

using HeaderTags = std::map<std::string, std::string>;
// Every problem of every header, reported together as one message.
using Problems = std::vector<std::string>;

// Input i's contigs join the union: input 0's in order, then each later
// input's new ones. A contig named twice with two lengths is an error, which
// names the input that brought the contig (firstInput, per union contig).
void mergeContigs(InputSet& set, size_t i, const std::vector<BAMHandle*>& inputs, std::vector<size_t>& firstInput,
                  Problems& problems)
{
    const BamHeader* header = inputs[i]->header;
    for (int32 k = 0; k < header->nTargets; ++k) {
        const char* name = header->targetName[k];
        uint32 length = header->targetLen[k];
        auto ins = set.contigIndex.emplace(name, static_cast<int32>(set.contigs.size()));
        if (ins.second) {
            set.contigs.push_back(Contig{ins.first->first.c_str(), 0, length});
            firstInput.push_back(i);
        } else {
            Contig& c = set.contigs[ins.first->second];
            if (c.length != length) {
                const size_t first = firstInput[static_cast<size_t>(ins.first->second)];
                problems.push_back(
                    formatMessage("Incompatible contig length (%s) among input BAM files\n%u bases in %s, %u in %s",
                                  escapeControls(name).c_str(), c.length, shownPath(inputs[first]->path).c_str(),
                                  length, shownPath(inputs[i]->path).c_str()));
                c.length = std::max(c.length, length);
            }
        }
    }
}

// Each input's contig numbers in the union, and the union's names in the
// input's order.
void buildTranslationTables(InputSet& set, const std::vector<const BamHeader*>& headers)
{
    const size_t n = headers.size();
    set.contigToInput.assign(n, std::vector<int32>(set.contigs.size(), -1));
    set.inputContigNames.assign(n, std::vector<const char*>());
    set.readGroupIndex.assign(n, std::map<std::string, int32>());
    for (size_t i = 0; i < n; ++i) {
        if (!headers[i])
            continue;
        for (int32 k = 0; k < headers[i]->nTargets; ++k) {
            auto it = set.contigIndex.find(headers[i]->targetName[k]);
            set.contigToInput[i][it->second] = k;
            set.inputContigNames[i].push_back(it->first.c_str());
        }
    }
}

// Splits "@XX\tKEY:value\t..." into its type ("XX") and its fields; false
// for a line that is not a header record.
bool parseHeaderLine(const std::string& line, std::string& type, HeaderTags& tags)
{
    size_t tab = line.find('\t');
    if (line.empty() || line[0] != '@' || tab == std::string::npos)
        return false;
    type = line.substr(1, tab - 1);
    tags.clear();
    size_t f = tab + 1;
    while (true) {
        size_t e = line.find('\t', f);
        std::string field = line.substr(f, e == std::string::npos ? std::string::npos : e - f);
        size_t colon = field.find(':');
        if (colon == std::string::npos)
            tags[field] = "";
        else
            tags[field.substr(0, colon)] = field.substr(colon + 1);
        if (e == std::string::npos)
            break;
        f = e + 1;
    }
    return true;
}

// What the read-group merge remembers across inputs: the files each ID came
// from, its first set of tags, and the IDs whose tags differ between files.
struct ReadGroupMerge {
    std::map<std::string, std::vector<std::string>> files;
    std::map<std::string, HeaderTags> firstTags;
    std::set<std::string> conflicts;
};

// One @SQ line: the M5 must agree with earlier inputs' and so must AH; the
// tags of all inputs' lines for a contig are joined.
void mergeSqLine(InputSet& set, const char* path, const std::string& line, const HeaderTags& tags, Problems& problems)
{
    auto sn = tags.find("SN");
    if (sn == tags.end()) {
        problems.push_back(formatMessage("BAM file %s does not have SN at one @SQ line", shownPath(path).c_str()));
        return;
    }
    auto m5 = tags.find("M5");
    if (m5 != tags.end()) {
        auto seen = set.sqM5.find(sn->second);
        if (seen == set.sqM5.end()) {
            set.sqM5.emplace(sn->second, m5->second);
        } else if (seen->second != m5->second) {
            problems.push_back(
                formatMessage("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files",
                              shownPath(path).c_str(), sn->second.c_str(), m5->second.c_str(), seen->second.c_str()));
        }
    }
    auto entry = set.sqLines.find(sn->second);
    if (entry != set.sqLines.end()) {
        const char* a = tagValue(entry->second.tags, "AH");
        const char* b = tagValue(tags, "AH");
        if (strcmp(a ? a : "", b ? b : "") != 0) {
            problems.push_back(
                formatMessage("Inconsistent AH tag in @SQ lines for SN:%s in the input headers", sn->second.c_str()));
        }
    } else {
        entry = set.sqLines.emplace(sn->second, InputSqLine{line, {}}).first;
    }
    for (const auto& t : tags)
        entry->second.tags.insert(t);
}

// One @RG line of input i: a new read group (and its sample) of the set; a
// second line with the same ID must carry the same tags.
void mergeRgLine(InputSet& set, size_t i, const std::string& filePath, const std::string& line, const HeaderTags& tags,
                 ReadGroupMerge& merge, Problems& problems)
{
    const char* path = filePath.c_str();
    auto id = tags.find("ID");
    if (id == tags.end()) {
        problems.push_back(formatMessage("Readgroup from %s does not have ID", shownPath(path).c_str()));
        return;
    }
    const std::string& rgId = id->second;
    if (set.readGroupIndex[i].count(rgId)) {
        problems.push_back(formatMessage("Readgroup %s occurred more than once in BAM file %s",
                                         escapeControls(rgId).c_str(), shownPath(path).c_str()));
        return;
    }
    InputReadGroup rg;
    rg.index = static_cast<int32>(set.readGroups.size());
    rg.tags = tags;
    rg.owner = &set;
    set.readGroupIndex[i].emplace(rgId, rg.index);
    auto sm = tags.find("SM");
    if (sm == tags.end()) {
        problems.push_back(formatMessage("Readgroup %s from BAM file %s has no SM tag", escapeControls(rgId).c_str(),
                                         shownPath(path).c_str()));
    } else {
        auto s = set.sampleIndex.emplace(sm->second, static_cast<int32>(set.sampleIndex.size()));
        if (s.second)
            set.samples.push_back(s.first->first.c_str());
        rg.sampleIndex = s.first->second;
    }
    set.readGroups.push_back(std::move(rg));
    merge.files[rgId].push_back(filePath);
    auto first = merge.firstTags.find(rgId);
    if (first == merge.firstTags.end()) {
        merge.firstTags.emplace(rgId, tags);
        set.rgLines.push_back(line);
    } else if (first->second != tags) {
        merge.conflicts.insert(rgId);
    }
}

// The commands that give an input its read group, or its read groups their
// sample. Each writes a new file beside the input (never the input, which
// the command would empty before reading it, nor a file already there) and
// ends with the index of that file, which the run then reads.
std::string readGroupHint(const std::string& input, const std::string& reference)
{
    return newBamHint("Give it a read group with its sample: ", input, ".rg", "addreplacerg -r 'ID:rg1' -r 'SM:NAME'",
                      reference);
}

// samtools reheader keeps the input's format: a CRAM's new header makes a
// CRAM. The edited header goes to a file of its own, removed once used.
std::string sampleHint(const std::string& input)
{
    const std::string lead = "Give its read groups their sample (each @RG line without SM gets SM:NAME): ";
    const std::initializer_list<const char*> kinds = {".bam", ".cram", ".sam"};
    const bool cram = input.size() > 5 && strcasecmp(input.c_str() + input.size() - 5, ".cram") == 0;
    const std::string out = cram ? freeNameBeside(input, kinds, ".sm", ".cram", {".crai"})
                                 : freeNameBeside(input, kinds, ".sm", ".bam", {".bai"});
    const std::string header = freeNameBeside(input, kinds, ".header", ".sam");
    if (out.empty() || header.empty())
        return lead + noFreeNameText(input) + "\n";
    const std::string in = shownShellWord(input), to = shownShellWord(out), h = shownShellWord(header);
    const std::string noPg = samtoolsNoPg(input);
    return lead + "samtools view" + noPg + " -H " + in + " | sed '/^@RG/{/\\tSM:/!s/$/\\tSM:NAME/}' > " + h +
           " && samtools reheader" + noPg + " " + h + " " + in + " > " + to + " && rm " + h + " && samtools index " +
           to + "\n";
}

// Input i's header lines: @HD must say the file is sorted by coordinate,
// @SQ and @RG lines merge, @PG, @CO and the rest are kept.
void mergeHeaderLines(InputSet& set, size_t i, const std::string& filePath, const BamHeader* hdr, ReadGroupMerge& merge,
                      Problems& problems, std::string& hints)
{
    const char* path = filePath.c_str();
    std::string text(hdr->text ? hdr->text : "", hdr->text ? hdr->textLen : 0);
    // The header text may carry its terminator inside textLen.
    text = text.c_str();
    bool hasHD = false, hasRG = false, sampleMissing = false;
    std::string tag;
    HeaderTags tags;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (!parseHeaderLine(line, tag, tags))
            continue;
        if (tag == "HD") {
            hasHD = true;
            auto so = tags.find("SO");
            if (so == tags.end() || so->second != "coordinate") {
                problems.push_back(formatMessage("BAM file %s is not sorted by coordinate", shownPath(path).c_str()));
            }
        } else if (tag == "SQ") {
            mergeSqLine(set, path, line, tags, problems);
        } else if (tag == "RG") {
            hasRG = true;
            sampleMissing = sampleMissing || (tags.count("ID") && !tags.count("SM"));
            mergeRgLine(set, i, filePath, line, tags, merge, problems);
        } else if (tag == "PG") {
            set.pgLines.push_back(line);
        } else if (tag == "CO") {
            set.coLines.push_back(line);
        } else {
            set.otherLines.push_back(line);
        }
    }
    if (!hasHD)
        problems.push_back(formatMessage("The header line (@HD) is missing in BAM file %s", shownPath(path).c_str()));
    if (!hasRG)
        problems.push_back(formatMessage("There is no readgroup (@RG) in BAM file %s", shownPath(path).c_str()));
    // What to do goes after the one message, once per kind of fault: the
    // first file's command shows the form.
    // samtools decodes a CRAM's reads with the run's reference.
    const BAMHandle& input = *set.handles[i];
    const std::string decode = input.formatName == "CRAM" && input.reference ? input.reference->path() : "";
    if (headerSortOrder(hdr) != "coordinate" && hints.find("samtools sort") == std::string::npos)
        hints += sortAndIndexHint(filePath, decode);
    if (!hasRG && hints.find("addreplacerg") == std::string::npos)
        hints += readGroupHint(filePath, decode);
    if (sampleMissing && hints.find("SM:NAME/") == std::string::npos)
        hints += sampleHint(filePath);
}

void noteReadGroupConflicts(const ReadGroupMerge& merge, Problems& problems)
{
    for (const std::string& id : merge.conflicts) {
        std::string msg =
            "Readgroup " + escapeControls(id) + " with different attributes is present in multiple bam files:  ";
        const std::vector<std::string>& files = merge.files.at(id);
        for (size_t k = 0; k < files.size(); ++k)
            msg += (k ? ", " : "") + shownPath(files[k]);
        problems.push_back(msg + ".");
    }
}

}  // namespace

void mergeInputHeaders(InputSet& set, const std::vector<BAMHandle*>& inputs)
{
    Problems problems;
    set.handles = inputs;
    const size_t n = inputs.size();
    std::vector<const BamHeader*> headers(n, nullptr);
    std::vector<size_t> contigFirstInput;
    for (size_t i = 0; i < n; ++i) {
        BAMHandle* h = inputs[i];
        if (!h->header)
            h->readHeader();
        if (!h->header) {
            problems.push_back(formatMessage("Cannot read header from BAM file %s", shownPath(h->path).c_str()));
            continue;
        }
        headers[i] = h->header;
        mergeContigs(set, i, inputs, contigFirstInput, problems);
    }
    buildTranslationTables(set, headers);
    ReadGroupMerge merge;
    std::string hints;
    for (size_t i = 0; i < n; ++i)
        if (headers[i])
            mergeHeaderLines(set, i, inputs[i]->path, headers[i], merge, problems, hints);
    dedupe(set.pgLines);
    dedupe(set.coLines);
    dedupe(set.otherLines);
    set.relink();
    noteReadGroupConflicts(merge, problems);
    if (problems.empty())
        return;
    // One message, then the problems in the order found, a line each (the
    // first few when there are many, as a header with thousands of bad read
    // groups would give).
    const size_t kShown = 8;
    std::string all = ERROR_TEXT("Invalid input BAM files\n");
    for (size_t k = 0; k < problems.size() && k < kShown; ++k)
        all += problems[k] + "\n";
    if (problems.size() > kShown)
        all += formatMessage("(and %zu more problems)\n", problems.size() - kShown);
    throw std::runtime_error(all + hints);
}

namespace {

// The first input whose header holds the contig.
const std::string& fileWithContig(const InputSet& set, const char* name)
{
    for (size_t i = 0; i < set.handles.size(); ++i)
        for (const char* c : set.inputContigNames[i])
            if (!strcmp(c, name))
                return set.handles[i]->path;
    return set.handles.front()->path;
}

}  // namespace

int checkContigsAgainstReference(InputSet& set, const std::vector<Contig>& reference, const std::string& referencePath)
{
    std::map<std::string, int32> refIndex;
    for (size_t i = 0; i < reference.size(); ++i)
        refIndex.emplace(reference[i].name, static_cast<int32>(i));
    // One message for the cause, usually the wrong reference for the
    // inputs: the first contig that differs, the files, and how many more.
    std::string first;
    int more = -1;
    for (const Contig& c : set.contigs) {
        auto it = refIndex.find(c.name);
        bool missing = it == refIndex.end();
        if (!missing && reference[it->second].start == c.start && reference[it->second].length == c.length)
            continue;
        if (++more > 0)
            continue;
        // Names come from the files and paths from the user: no control
        // character reaches the terminal.
        const std::string name = escapeControls(c.name);
        const std::string bam = escapeControls(redactSecrets(fileWithContig(set, c.name)));
        const std::string ref = escapeControls(redactSecrets(referencePath));
        // The contig's line, then the files and their lengths on the next.
        if (missing)
            first = formatMessage(ERROR_FORMAT("Contig %s from the bam files is not present in the reference\n"),
                                  name.c_str()) +
                    formatMessage("(bam file %s, reference %s)\n", bam.c_str(), ref.c_str());
        else
            first = formatMessage(ERROR_FORMAT("Contig %s has different size in the bam files than in the reference\n"),
                                  name.c_str()) +
                    formatMessage("(%u bases in bam file %s, %u in reference %s)\n", c.length, bam.c_str(),
                                  reference[it->second].length, ref.c_str());
    }
    if (more >= 0) {
        if (more > 0)
            first += formatMessage("%d more contig%s of the bam files missing or of another size\n", more,
                                   more > 1 ? "s" : "");
        fputs(first.c_str(), stderr);
        return -1;
    }

    std::vector<Contig> ordered;
    for (const Contig& r : reference) {
        auto it = set.contigIndex.find(r.name);
        if (it == set.contigIndex.end())
            continue;
        ordered.push_back(set.contigs[it->second]);
        it->second = static_cast<int32>(ordered.size() - 1);
    }
    set.contigs.swap(ordered);

    std::vector<std::string> unordered;
    for (size_t i = 0; i < set.handles.size(); ++i) {
        std::vector<int32>& row = set.contigToInput[i];
        row.assign(set.contigs.size(), -1);
        int32 previous = -1;
        bool ordered = true;
        for (size_t k = 0; k < set.inputContigNames[i].size(); ++k) {
            int32 idx = set.contigIndex.at(set.inputContigNames[i][k]);
            row[idx] = static_cast<int32>(k);
            ordered = ordered && idx >= previous;
            previous = idx;
        }
        if (!ordered)
            unordered.push_back(redactSecrets(set.handles[i]->path));
    }
    if (unordered.empty())
        return 0;
    // One message, naming the first such input, and the others on the line
    // after it.
    std::string others;
    for (size_t k = 1; k < unordered.size(); ++k)
        others += (k > 1 ? ", " : "(so are the contigs of ") + unordered[k];
    if (!others.empty())
        others = escapeControls(others) + ")\n";
    fprintf(stderr,
            "Contigs in bam file %s are not in the same order as the reference contigs. The input bam file need be "
            "sorted in the reference order.\n%s",
            escapeControls(unordered[0]).c_str(), others.c_str());
    return -1;
}

InputReadGroup* lookupReadGroup(const InputSet& set, const BamRecord& record, int input)
{
    const char* path = set.handles[input]->path.c_str();
    const uint8_t* rg = record.findAux("RG");
    if (!rg)
        THROW_ERROR(std::runtime_error, "Read %s from %s has no readgroup\n", record.qname(), path);
    const char* value = reinterpret_cast<const char*>(rg + 1);
    const std::map<std::string, int32>& byId = set.readGroupIndex[input];
    auto it = byId.find(value);
    if (it == byId.end())
        THROW_ERROR(std::runtime_error, "Read %s from %s has a readgroup %s not present in the BAM header\n",
                    record.qname(), path, value);
    return const_cast<InputReadGroup*>(&set.readGroups[it->second]);
}
