#ifndef READDATA_FAHANDLE_H
#define READDATA_FAHANDLE_H

// The reference reader: a FASTA file with its .fai index. One handle loads
// the index and owns it; copies made for other threads share the index and
// have their own byte stream, so each keeps its own file position.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"

class IOHandle;

// One line of a .fai file.
struct FaiEntry {
    uint32_t index;      // position among the accepted lines
    uint32_t length;     // bases of the contig
    uint32_t lineBases;  // bases per full line
    uint32_t lineWidth;  // bytes per full line, terminator included
    uint64_t offset;     // byte offset of the contig's first base
};

struct FaiTable {
    std::vector<std::string> names;  // file order
    std::map<std::string, FaiEntry, std::less<>> entries;
};

class FAHandle {
public:
    // Opens the FASTA, checks its head, finds and loads the .fai (path.fai,
    // else the path with its extension replaced by .fai). Throws
    // std::invalid_argument on any failure.
    explicit FAHandle(const char* path);
    // A copy for another thread; shares the index.
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Stores the upper-cased bases of [start, end) of the contig in `buf`
    // (no NUL) and returns their number: 0 for an empty span or one that
    // starts at or past the contig end, -1 for an unknown contig or a file
    // that cannot be read there (nothing printed: see fetchFailure).
    int fetch(const char* contig, uint32_t start, uint32_t end, char* buf);

    // The one error message for a fetch of [start, end) that returned -1,
    // naming the caller (`owner`, may be empty), the span, this reference
    // and why it failed: "Error: OWNER: cannot fetch C:S-E from reference R:
    // CAUSE\n".
    std::string fetchFailure(const std::string& owner, const char* contig, uint32_t start, uint32_t end) const;
    // Just the cause of the last failed fetch.
    const std::string& failure() const { return failure_; }

    // Appends the contigs in .fai order, skipping names already in `index`,
    // and records each name's position in `contigs`.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const;

    // Loads a .fai into the table: 0, or -1 with what is wrong in `problem`
    // (it cannot be read, a malformed or repeated entry).
    int readIndex(const char* path, std::string& problem);
    // Writes the table as a .fai (entries in name order): 0 or -1.
    int writeIndex(const char* path) const;

    const std::string& path() const { return path_; }
    const FaiTable* table() const { return table_; }
    // The entry of a contig, or null.
    const FaiEntry* entry(const char* contig) const;

private:
    // The bytes before the contig's first base are its header line
    // (">NAME", a blank or the line end); false with failure_ set otherwise.
    bool headerEndsBefore(const char* contig, const FaiEntry& e);

    std::string path_;
    FaiTable* table_;
    IOHandle* handle_;
    bool notOwner_;
    // Why the last fetch returned -1; set only on that path.
    std::string failure_;
};

// Fills `buf` with the bases of [start, end) of `contig` and returns their
// number (short at the contig end, 0 at or past it, the rest of `buf`
// unchanged); a fetch the reference cannot serve (read error, unknown
// contig, a file cut short or changed since it was indexed) throws
// std::runtime_error with the reference's one message for it,
// "NAME: cannot fetch CONTIG:START-END from reference PATH: CAUSE".
int fetchReferenceOrThrow(FAHandle* ref, const std::string& name, const char* contig, uint32_t start, uint32_t end,
                          char* buf);

#endif
