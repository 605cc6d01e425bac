/*
 * Assembles the text of a SAM header together with the binary contig arrays that must agree with
 * it. fromBamHeader() splits one input header into contigs, @SQ tags and whole lines; build()
 * joins such a source with the builder's own lists, where a builder list that is not empty
 * replaces the source's list instead of adding to it. The builder keeps only a pointer to its
 * source, so the source must outlive build(). The line formatters leave out the newline, which the
 * code joining the lines adds.
 */
#include "readdata/bam/outputheader.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "base/parsers.h"
#include "readdata/bam/bamrecord.h"

const char* OutputHeaderBuilder::release = "0.1.0";

// Replaces whatever `out` held. Keys and values go in unescaped, so callers must keep tabs and
// newlines out of them.
void formatHeaderLine(std::string& out, const char* name,
                      const std::vector<std::pair<std::string, std::string>>& fields)
{
    out = "@";
    out += name;
    for (const auto& f : fields) {
        out += '\t';
        out += f.first;
        out += ':';
        out += f.second;
    }
}

void formatTagMapLine(std::string& out, const char* name, const std::map<std::string, std::string>& tags)
{
    std::vector<std::pair<std::string, std::string>> fields;
    auto id = tags.find("ID");
    if (id != tags.end())
        fields.emplace_back(id->first, id->second);
    // The map iterates in key order, so tags CL, ID and VN come out as ID, CL, VN.
    for (const auto& t : tags)
        if (t.first != "ID")
            fields.push_back(t);
    formatHeaderLine(out, name, fields);
}

void OutputHeaderBuilder::addProgramLine(const std::string& id, const std::string& commandLine,
                                         const std::string& programName)
{
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("ID", id);
    if (!programName.empty())
        fields.emplace_back("PN", programName);
    fields.emplace_back("VN", release);
    fields.emplace_back("CL", commandLine);
    std::string line;
    formatHeaderLine(line, "PG", fields);
    pgLines.push_back(line);
}

namespace {

// Two or more @PG lines: lines grouped by ID in first-seen order; repeated
// IDs become ID-k, skipping texts that are IDs of the input lines.
void writeProgramLines(std::string& text, const std::vector<std::string>& lines)
{
    // A single line is copied untouched, even without an ID; parsing and reordering of tags happen
    // only from two lines on.
    if (lines.size() < 2) {
        for (const std::string& l : lines)
            text += l + "\n";
        return;
    }
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> groups;
    std::set<std::string> ids;
    for (const std::string& l : lines) {
        std::map<std::string, std::string> tags;
        parseKeyValueMap(l.c_str(), "\t", ":", tags);
        // The record name at the start of the line is parsed as a key too; formatHeaderLine()
        // writes it back, so it must not stay among the tags.
        tags.erase("@PG");
        auto id = tags.find("ID");
        // A line without an ID cannot be grouped and is left out.
        if (id == tags.end())
            continue;
        if (!groups.count(id->second))
            order.push_back(id->second);
        // All input IDs are gathered before any renaming, so a new ID is also tested against lines
        // that come later.
        ids.insert(id->second);
        groups[id->second].push_back(tags);
    }
    for (const std::string& id : order) {
        std::vector<std::map<std::string, std::string>>& group = groups[id];
        for (size_t k = 0; k < group.size(); ++k) {
            std::string newId = id;
            if (k > 0) {
                std::string suffix = "-" + std::to_string(k);
                newId = id + suffix;
                // With input IDs a, a, a-1 the second a first becomes a-1, which is taken, and
                // then a-1-1.
                while (ids.count(newId))
                    newId += suffix;
            }
            group[k]["ID"] = newId;
            std::string line;
            formatTagMapLine(line, "PG", group[k]);
            text += line + "\n";
        }
    }
}

}  // namespace

BamHeader* OutputHeaderBuilder::build() const
{
    // Stands in for a null inputSet, so the fallbacks below need no null test.
    static const OutputHeaderSource empty;
    const OutputHeaderSource& in = inputSet ? *inputSet : empty;
    const std::vector<HeaderContig>& list = contigs.empty() ? in.contigs : contigs;

    BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    h->nTargets = static_cast<int32>(list.size());
    // The extra element keeps the request above zero bytes when there are no contigs, since
    // calloc(0) may return null.
    h->targetName = static_cast<char**>(calloc(list.size() + 1, sizeof(char*)));
    h->targetLen = static_cast<uint32*>(calloc(list.size() + 1, sizeof(uint32)));

    std::string text = hdLine.empty() ? "@HD\tVN:1.5\tSO:coordinate" : hdLine;
    text += "\n";
    for (size_t i = 0; i < list.size(); ++i) {
        h->targetName[i] = strdup(list[i].name.c_str());
        h->targetLen[i] = list[i].length;
        text += "@SQ\tSN:" + list[i].name + "\tLN:" + std::to_string(list[i].length);
        // Tags are matched by contig name. SN and LN are skipped because they were just written
        // from the list, which keeps the text equal to targetName and targetLen.
        auto sq = in.sqTags.find(list[i].name);
        if (sq != in.sqTags.end())
            for (const auto& t : sq->second)
                if (t.first != "SN" && t.first != "LN")
                    text += "\t" + t.first + ":" + t.second;
        text += "\n";
    }
    for (const std::string& l : rgLines.empty() ? in.rgLines : rgLines)
        text += l + "\n";
    // The source has no list of @PG lines, so there is no fallback here.
    writeProgramLines(text, pgLines);
    for (const std::string& l : coLines.empty() ? in.coLines : coLines)
        text += l + "\n";
    for (const std::string& l : otherLines.empty() ? in.otherLines : otherLines)
        text += l + "\n";

    // textLen leaves out the terminating zero, which is still allocated and copied.
    h->textLen = static_cast<uint32>(text.size());
    h->text = static_cast<char*>(malloc(text.size() + 1));
    memcpy(h->text, text.c_str(), text.size() + 1);
    return h;
}

OutputHeaderSource OutputHeaderSource::fromBamHeader(const BamHeader* header)
{
    OutputHeaderSource s;
    if (!header)
        return s;
    // Contigs come from the binary arrays, not from the @SQ lines, which supply only the tags.
    for (int32 i = 0; i < header->nTargets; ++i)
        s.contigs.push_back(HeaderContig{header->targetName[i], header->targetLen[i]});
    std::string text(header->text ? header->text : "", header->text ? header->textLen : 0);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // The last line may lack a newline; moving to the end of the text then stops the loop.
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t tab = line.find('\t');
        if (line.empty() || line[0] != '@' || tab == std::string::npos)
            continue;
        // In a line starting "@SQ" the tab is at index 3, so two characters from index 1 give
        // "SQ".
        std::string tag = line.substr(1, tab - 1);
        if (tag == "HD" || tag == "PG")
            continue;
        if (tag == "SQ") {
            std::map<std::string, std::string> tags;
            parseKeyValueMap(line.c_str() + tab + 1, "\t", ":", tags);
            auto sn = tags.find("SN");
            if (sn == tags.end())
                continue;
            std::map<std::string, std::string>& dest = s.sqTags[sn->second];
            // insert() does not overwrite: when two @SQ lines share a name, the first value of a
            // tag stays.
            for (const auto& t : tags)
                dest.insert(t);
        } else if (tag == "RG") {
            s.rgLines.push_back(line);
        } else if (tag == "CO") {
            s.coLines.push_back(line);
        } else {
            s.otherLines.push_back(line);
        }
    }
    return s;
}
