#ifndef READDATA_VCFSORTER_H
#define READDATA_VCFSORTER_H

// An external sort of VCF-shaped lines (contig name, TAB, 1-based position)
// into one output sorted by reference contig order and position, with a
// header and an index. Lines are spread by contig into parts and each part
// into chunk files of a bounded number of lines; finish() sorts and merges
// the parts, in parallel on a pool when one is set, and appends them to the
// output in part order. Chunks and parts are temporary files of the run
// directory (rundirectory.h), removed when the sort ends, failed or not;
// the output and its index appear only when both are whole.

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"
#include "readdata/vcf/vcfheader.h"

class thread_coop;
class IOHandle;
class GenomeIndex;

class VcfSorter {
public:
    struct Chunk {
        FILE* file = nullptr;
        std::string path;
        int lines = 0;
    };
    struct Data {
        Data(int part, class VcfIndexedOutput* writer, IOHandle* out) : part(part), writer(writer), out(out) {}
        virtual ~Data() {}
        int part;
        class VcfIndexedOutput* writer;
        IOHandle* out;
    };

    VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& outputPath, int chunkSize,
              int parts);
    virtual ~VcfSorter();

    virtual void setHeader(const VCFHeader& header);
    virtual void addLines(FILE* in);
    virtual void add(const char* path);
    virtual void finish();
    virtual void close();

    static void sortFile(const std::string& name, const std::vector<Contig>& contigs,
                         const std::vector<std::string>& inputs, const char* outputPath, const VCFHeader* header,
                         thread_coop* pool);
    void sortPart(Data* data);
    static void sortChunk(const std::string& name, const char* chunkPath,
                          const std::map<std::string, int>& contigIndex);

    thread_coop* pool = nullptr;

private:
    // A new, exclusively created file in the run directory named after stem.
    std::string makeTempFile(const std::string& stem, FILE** opened);
    void removeTempFiles();

    std::string name;
    const std::vector<Contig>* contigs;
    std::string outputPath;
    std::vector<std::vector<Chunk>> parts;
    std::vector<int> contigParts;
    std::map<std::string, int> contigIndex;
    int chunkSize;
    VCFHeader* header = nullptr;
    int nextPart = 0;
    bool failed = false;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> tempFiles;  // every chunk and part made
    std::mutex tempFilesMutex;
    bool finished = false;
};

#endif
