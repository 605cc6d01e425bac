/*
 * Backs an IOHandle with a string, so VCF text can be parsed and written without a file. Reads and
 * seeks share one cursor, while writes append to the end and leave the cursor alone. Written text
 * can thus be read back from where reading stopped.
 */
#ifndef TESTS_READDATA_VCFTESTUTIL_H
#define TESTS_READDATA_VCFTESTUTIL_H

// Helpers shared by the VCF text tests: an in-memory stream with the handle
// operations the VCF types use, temporary files and running peer tools.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "readdata/io/iohandle.h"

// An in-memory stream: reads from data, appends what is written.
class StringHandle : public IOHandle {
public:
    std::string data;
    size_t position = 0;

    explicit StringHandle(std::string text = std::string()) : IOHandle(false), data(std::move(text)) {}

    IOHandle* dup() override { return nullptr; }
    IOHandle* openNew(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void* buffer, size_t size) override
    {
        // At the end of data the difference is 0, so the call returns 0, as a file read does.
        size_t n = std::min(size, data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t read_until(void* buffer, size_t size, char delimiter) override
    {
        // The delimiter is copied and counted, but no terminating zero is added: "ab\ncd" gives 3
        // bytes, then 2.
        size_t n = 0;
        char* out = static_cast<char*>(buffer);
        while (n < size && position < data.size()) {
            char c = data[position++];
            out[n++] = c;
            if (c == delimiter)
                break;
        }
        return static_cast<ssize_t>(n);
    }
    int64 seek(int64 offset, int whence) override
    {
        // A relative move may be negative through unsigned wrap-around: position 10 with offset -4
        // gives 6.
        if (whence == SEEK_SET)
            position = static_cast<size_t>(offset);
        else
            position += static_cast<size_t>(offset);
        return static_cast<int64>(position);
    }
    ssize_t write(const void* buffer, size_t size) override
    {
        data.append(static_cast<const char*>(buffer), size);
        return static_cast<ssize_t>(size);
    }
    int flush() override { return 0; }
    std::string rest() const { return data.substr(position); }
};

#endif
