#ifndef READDATA_VCFHEADER_H
#define READDATA_VCFHEADER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"
#include "readdata/io/iohandle.h"

// One structured header line such as ##INFO=<ID=DP,Number=1,...>. Attributes
// are kept exactly as written between the commas (key, '=' and the value with
// its quotes), so a line is written back byte for byte.
struct VCFHeaderItem {
    std::string id;
    std::vector<std::string> attributes;
};

// The header of a VCF file. It does not validate the VCF specification: it
// holds what it reads and writes what it holds, "##fileformat=VCFv4.2" first,
// then the structured items by category in byte order (INFO and FORMAT sorted
// by ID), then the unstructured meta lines, then the #CHROM line.
class VCFHeader {
public:
    // Unstructured meta lines without their leading "##", in insertion order.
    std::vector<std::string> meta;
    // Sample names, the columns after FORMAT.
    std::vector<std::string> samples;
    // Category (the text between "##" and "=<") to its items in order.
    std::map<std::string, std::vector<VCFHeaderItem>> items;

    void clear();

    // Reads header lines from the handle's position up to the first line that
    // does not begin with '#'; the handle is left at the start of that line
    // (or at end of input). Lines of any length are kept; a read error ends
    // the header like end of input.
    void parse(IOHandle* in);
    // Parses header text held in memory; returns the number of bytes taken,
    // which is the offset of the first data line.
    size_t parse(const char* text, size_t length);
    // Takes in one header line (its newline optional).
    void parseLine(const char* line, size_t length);

    // Writes the whole header; returns the result of the stream's write.
    // Sorts the INFO and FORMAT items by ID in place.
    ssize_t write(IOHandle* out);
    // Appends the header text to out (sorting as write does).
    void format(std::string& out);
    std::string toString();

    void addSample(const char* name);
    // Appends the meta line "key=value". URL credentials and signed-URL
    // secrets in the value are redacted.
    void addMeta(const char* key, const char* value);
    // addItem(category, id, key1, value1, ..., (const char*)0): replaces the
    // attributes of the first item with that id in place, or appends a new item.
    // Values are redacted as addMeta's are (command lines name input URLs).
    void addItem(const char* category, const char* id, ...);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // AD, DP, GQ, GT and PL with their usual definitions; other IDs add nothing.
    void addStandardFormat(const char* id);
    void removeMeta(const char* key);
    // With a null id removes every item of the category.
    void removeItem(const char* category, const char* id);
    void removeInfo(const char* id) { removeItem("INFO", id); }
    void removeFormat(const char* id) { removeItem("FORMAT", id); }

    // Appends the other header's samples (sampleMap[i] = their index here),
    // meta lines not yet present and items whose id is new to their category.
    // False when the other header has a contig this one lacks; what was merged
    // before that stays merged.
    bool merge(const VCFHeader& other, std::vector<int>& sampleMap);
    // Renames repeated sample names to name:1, name:2, ... so that no two
    // samples share a name; true when some name occurred more than once.
    bool uniquifySamples();

    // From position index on, the value of the first meta line with this key
    // (index moves past every line examined); with a null key the whole text
    // of the line at index. Null at the end.
    const char* findMeta(const char* key, size_t& index) const;
    // From position index on, the first item of the category with this id;
    // with a null id the item at index. Null at the end or without the category.
    const VCFHeaderItem* findItem(const char* category, const char* id, size_t& index) const;
    VCFHeaderItem* findItem(const char* category, const char* id, size_t& index);
    // Number, Type and Description (with its quotes) of the first INFO or
    // FORMAT item with this id; outputs are null when absent.
    bool getInfo(const char* id, const char*& number, const char*& type, const char*& description) const;
    bool getFormat(const char* id, const char*& number, const char*& type, const char*& description) const;

    // Contig items grouped by their assembly= value, in order; an item without
    // one joins the assembly of the nearest earlier item that had one. Names
    // point into the header's items and stay valid while the header is
    // unchanged; an item without length= has length 4294967295 (-1).
    std::map<std::string, std::vector<Contig>> getContigs() const;

private:
    bool getDefinition(const char* category, const char* id, const char*& number, const char*& type,
                       const char*& description) const;
};

// True when the file begins with "##fileformat" (BGZF when its name ends in
// ".gz"); false when it cannot be read.
bool isVcfFile(const char* path);

#endif
