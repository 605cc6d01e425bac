#ifndef BENCH_CRAM_BLOCKFILE_H
#define BENCH_CRAM_BLOCKFILE_H

// The raw external blocks of a CRAM file's data containers, read with our
// block layer from the container offsets that tests/readdata/cram/
// cram_walk.py lists, for the CRAM benchmarks.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/cram/cram_io.h"

struct RawBlock {
    int container;
    int contentId;
    std::string bytes;
};

// Reads the blocks of at most `maxContainers` data containers. `listing`
// is the output of `cram_walk.py containers CRAM`.
inline std::vector<RawBlock> readRawBlocks(const char* cram, const char* listing, int version, int maxContainers)
{
    std::vector<RawBlock> out;
    std::ifstream in(listing);
    FILE* fp = std::fopen(cram, "rb");
    if (!fp)
        return out;
    cram_fd fd;
    fd.fp = fp;
    fd.version = version;
    std::string line;
    int n = 0;
    for (int row = 0; std::getline(in, line) && n < maxContainers; row++) {
        std::istringstream f(line);
        long offset, headerSize, length;
        int ref, start, span, records, blocks;
        f >> offset >> headerSize >> length >> ref >> start >> span >> records >> blocks;
        if (row == 0 || records == 0)
            continue;  // the header and EOF containers
        std::fseek(fp, offset + headerSize, SEEK_SET);
        for (int i = 0; i < blocks; i++) {
            cram_block* b = cram_read_block(&fd);
            if (!b || cram_uncompress_block(b) != 0) {
                std::fprintf(stderr, "cannot read block %d of the container at %ld\n", i, offset);
                std::exit(1);
            }
            if (b->content_type == EXTERNAL)
                out.push_back({n, b->content_id, std::string(reinterpret_cast<char*>(b->data), b->uncomp_size)});
            cram_free_block(b);
        }
        n++;
    }
    std::fclose(fp);
    return out;
}

#endif
