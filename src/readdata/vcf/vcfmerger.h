#ifndef READDATA_VCFMERGER_H
#define READDATA_VCFMERGER_H

// Joins VCF-shaped text files, each sorted by reference contig order and
// position, into one sorted output with a header and an index. Each input is
// streamed through a VcfHandle in batches of whole lines; one cursor per
// input sits in a priority queue.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"

class VcfHandle {
public:
    // Opens path; throws std::runtime_error when it cannot.
    VcfHandle(const std::vector<Contig>* contigs, const char* path);
    virtual ~VcfHandle();

    struct Line {
        int contig;         // position in the contig list
        int position;       // POS, 1-based
        int length;         // bytes including the newline
        size_t textOffset;  // into the batch arena; the text is NUL-terminated
    };

    // The reading state of one input; shared by the iterators that hold it.
    struct FetchState {
        explicit FetchState(VcfHandle* handle) : handle(handle) {}
        // Reads the next batch; false when the input has no more lines.
        bool fill();
        // Hands out the next line, filling when the batch is used up.
        bool advance();
        // advance, or release everything and mark the input exhausted.
        void next();
        const char* text() const { return arena.data() + current->textOffset; }

        VcfHandle* handle;
        const Line* current = nullptr;
        std::string lineBuffer;
        bool pending = false;
        size_t pendingLength = 0;
        std::vector<char> arena;
        std::deque<Line> records;
        size_t used = 0;
        size_t index = 0;

    private:
        void parse(const char* line, size_t length);
    };

    // Ordered so that std::priority_queue keeps the smallest line on top.
    struct iterator {
        std::shared_ptr<FetchState> state;
        bool operator<(const iterator& other) const;
    };

    static constexpr size_t kBatchBytes = 524288;

    IOHandle* file;
    std::string path;
    const std::vector<Contig>* contigs;
    std::map<std::string, int> contigIndex;
};

// Reads the header of a VCF path; throws std::runtime_error.
void readVcfHeaderFile(const char* path, VCFHeader& header);

class VcfFileMerger {
public:
    // Merges the inputs into outputPath (BGZF for ".gz") and saves its index.
    // header may be null, then the first input's header is used. Lines of
    // contigs outside the list are left out. Throws std::runtime_error.
    static void merge(const std::string& name, const std::vector<Contig>& contigs,
                      const std::vector<std::string>& inputs, const char* outputPath, const VCFHeader* header);
    // Merges the inputs' data lines into an open output, indexing them when
    // index is set (the VcfSorter's parts use it without an index).
    static void mergeInto(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs, IOHandle* out,
                          class GenomeIndex* index, const char* outputPath);
};

#endif
