#ifndef READDATA_OUTPUTHEADER_H
#define READDATA_OUTPUTHEADER_H

// Builds the SAM header of an alignment output from the merged input
// header: an @HD line, one @SQ line per contig with the extra @SQ tags the
// inputs carried, the inputs' @RG lines, the program's own @PG lines (the
// inputs' @PG lines are not copied), then the inputs' @CO and other lines.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"

struct BamHeader;

struct HeaderContig {
    std::string name;
    uint32 length;
};

// What the builder takes from the merged input header. The input set fills
// one; fromBamHeader makes one out of a single file's header.
struct OutputHeaderSource {
    std::vector<HeaderContig> contigs;
    // @SQ SN -> every tag of the @SQ lines with that name.
    std::map<std::string, std::map<std::string, std::string>> sqTags;
    std::vector<std::string> rgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;

    static OutputHeaderSource fromBamHeader(const BamHeader* header);
};

class OutputHeaderBuilder {
public:
    explicit OutputHeaderBuilder(const OutputHeaderSource* inputSet) : inputSet(inputSet) {}

    // ID, PN (only when not empty), VN (the program's release), CL.
    void addProgramLine(const std::string& id, const std::string& commandLine, const std::string& programName);
    // A new header (calloc'ed; release with destroyBamHeader and free).
    BamHeader* build() const;

    // The release written as VN of @PG lines; the driver sets its own.
    static const char* release;

    const OutputHeaderSource* inputSet;
    std::string hdLine;
    std::vector<HeaderContig> contigs;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
};

// "@" name, then TAB key ":" value per field; no newline.
void formatHeaderLine(std::string& out, const char* name,
                      const std::vector<std::pair<std::string, std::string>>& fields);
// The same with "ID" first (when present), then the other keys in order.
void formatTagMapLine(std::string& out, const char* name, const std::map<std::string, std::string>& tags);

#endif
