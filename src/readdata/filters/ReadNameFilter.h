#ifndef READDATA_READNAMEFILTER_H
#define READDATA_READNAMEFILTER_H

// Sets of read names and the read filter that drops reads, or marks them as
// duplicates, by name. A set is held in memory (StringHashSet) or kept on
// disk in an LMDB file (StringMdbSet, every name file ending in ".db"), so
// that the names of whole runs need not fit in memory.

#include <cstdint>
#include <stdexcept>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/types.h"
#include "readdata/filters/readfilter.h"

struct MDB_env;

// A set of NUL-terminated strings.
class StringSetBase {
public:
    virtual ~StringSetBase() {}
    virtual bool contains(const char* name) = 0;
    virtual int64 size() = 0;
    virtual bool insert(const char* name) = 0;
    // Inserts the names of a text file, one a line; false when it cannot be
    // opened.
    virtual bool loadFile(const char* path) = 0;
};

// Names copied into large text blocks, found through a hash set of pointers
// into them. Read-only after filling, so any number of threads may look up.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    bool contains(const char* name) override;
    int64 size() override;
    bool insert(const char* name) override;
    bool loadFile(const char* path) override;

private:
    struct Hash {
        size_t operator()(const char* s) const;
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };

    int32 blockSize;
    char* block;  // the current block, null before the first insert
    int64 blockUsed;
    int64 blockCapacity;
    std::deque<std::unique_ptr<char[]>> blocks;
    std::unordered_set<const char*, Hash, Equal> names;
};

// A set kept as the keys of an LMDB database file (no lock file, no
// subdirectory). Mode "w" creates or writes it, mode "r" only reads; a set
// opened for reading may be queried from many threads at once.
// A name set file whose pages are not all there (cut short): refused at
// open, before any read of the map could fault.
class DamagedNameSet : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StringMdbSet : public StringSetBase {
public:
    StringMdbSet(const std::string& path, const std::string& mode, uint64 mapSize = 10485760);
    ~StringMdbSet() override;
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;

    // Creates and opens the environment; prints which call failed on which
    // file and throws std::runtime_error "mdb failed", or DamagedNameSet for
    // a set to read that lacks pages.
    void open();
    // Each call in its own read-only transaction; a null name is the empty key.
    bool contains(const char* name) override;
    int64 size() override;
    // One write transaction per name; the map doubles while it is full.
    bool insert(const char* name) override;
    bool loadFile(const char* path) override;
    // All names in one write transaction.
    virtual bool insertRange(const std::vector<std::string>& names);

private:
    void close();
    // Throws DamagedNameSet when the file is shorter than its pages in use.
    void checkPagesPresent();
    // Doubles the map size and reopens the environment.
    void grow();

    MDB_env* env;      // null when closed
    unsigned int dbi;  // the unnamed main database
    std::string path;
    std::string mode;
    uint64 mapSize;
};

// Made with "read_name=N1|N2" or "read_name_file=F1|F2" groups, each with
// include/exclude and mark_dup, groups separated by ';'.
class ReadNameFilter : public ReadFilter {
public:
    ReadNameFilter();
    ~ReadNameFilter() override;
    ReadNameFilter(const ReadNameFilter&) = delete;
    ReadNameFilter& operator=(const ReadNameFilter&) = delete;

    // Throws std::runtime_error when an LMDB name file cannot be opened.
    bool parse(const char* params) override;
    // Null to drop; with mark_dup a named read is replaced by a copy carrying
    // the duplicate flag (from the same input).
    Read* apply(Read* read) override;

    std::vector<StringSetBase*> includeSets;  // owned
    std::vector<StringSetBase*> excludeSets;  // owned
    int32 markFlags;
};

#endif
