#include "readdata/filters/ReadNameFilter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <lmdb.h>

#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read.h"

namespace {

// Whether a name line (white space cut) can be a read name: read names are
// printable bytes without blanks, so a BAM (or other compressed file), a VCF
// or a table is not taken for a list that names no read. The cause for
// noteOpenFailure when it cannot.
bool isNameLine(const char* name, int64 number)
{
    if (number == 1 && std::strncmp(name, "BAM\1", 4) == 0) {
        noteOpenFailure(EINVAL, "it is a BAM file, not a list of read names");
        return false;
    }
    // Lists are decompressed when named .gz; compressed bytes under another
    // name are a BAM or BGZF file, never names.
    if (number == 1 && static_cast<unsigned char>(name[0]) == 0x1f && static_cast<unsigned char>(name[1]) == 0x8b) {
        noteOpenFailure(EINVAL, "it is BGZF or gzip data (a BAM file?), not a list of read names: a list of names "
                                "compressed with bgzip is read when its name ends in .gz");
        return false;
    }
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || static_cast<unsigned char>(*p) >= 0x7f) {
            noteOpenFailure(EINVAL, "line " + std::to_string(number) +
                                        " holds a blank or a byte no read name has: it is not a list of read "
                                        "names, one a line");
            return false;
        }
    return true;
}

// Calls `take` with every name line of a text file: lines of any length,
// '#' lines skipped, white space cut from both ends (an empty rest is passed
// too). False with errno set when the file cannot be opened or read
// (errorText gives the cause: a missing end-of-file block, a damaged block,
// a line that is no read name).
bool forEachNameLine(const char* path, const std::function<void(const char*)>& take)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in)
        return false;
    std::string line;
    // Blank lines at the end are no names; those between names are passed
    // as before.
    BlankLineHold blanks;
    for (int64 number = 1;; ++number) {
        ssize_t n = readLine(*in, line);
        if (n < 0) {
            // The handle's own text: its error() may be a set of flags.
            const std::string cause = in->strerror();
            in->close();
            noteOpenFailure(EIO, cause);
            return false;
        }
        if (n == 0)
            break;
        if (line[0] == '#' || blanks.hold(line, static_cast<long>(number)))
            continue;
        long held = 0;
        blanks.release(&held);
        for (; held > 0; --held)
            take("");
        char* begin = &line[0];
        char* end = begin + n;
        while (begin < end && isspace(static_cast<unsigned char>(*begin)))
            ++begin;
        while (end > begin && isspace(static_cast<unsigned char>(end[-1])))
            --end;
        *end = '\0';
        if (!isNameLine(begin, number)) {
            in->close();
            errno = EINVAL;
            return false;
        }
        take(begin);
    }
    in->close();
    return true;
}

}  // namespace

// ---------------------------------------------------------------- hash set

size_t StringHashSet::Hash::operator()(const char* s) const
{
    uint64 h = 0;
    for (; *s; ++s)
        h = h * 131 + static_cast<uint64>(static_cast<int64>(static_cast<signed char>(*s)));
    return static_cast<size_t>(h);
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const
{
    return strcmp(a, b) == 0;
}

StringHashSet::StringHashSet() : blockSize(1048576), block(nullptr), blockUsed(0), blockCapacity(0), names(10)
{
    names.max_load_factor(1.0f);
}

bool StringHashSet::contains(const char* name)
{
    return names.count(name ? name : "") != 0;
}

int64 StringHashSet::size()
{
    return static_cast<int64>(names.size());
}

bool StringHashSet::insert(const char* name)
{
    if (!name)
        name = "";
    if (names.count(name))
        return true;
    int64 need = static_cast<int64>(strlen(name)) + 1;
    if (!block || blockUsed + need > blockCapacity) {
        // A name longer than a block gets a block of its own size.
        int64 capacity = std::max<int64>(blockSize, need);
        blocks.emplace_back(new char[capacity]);
        block = blocks.back().get();
        blockUsed = 0;
        blockCapacity = capacity;
    }
    char* copy = block + blockUsed;
    memcpy(copy, name, need);
    blockUsed += need;
    names.insert(copy);
    return true;
}

bool StringHashSet::loadFile(const char* path)
{
    return forEachNameLine(path, [this](const char* name) { insert(name); });
}

// ---------------------------------------------------------------- LMDB set

namespace {

// The failure of an LMDB call on the set at `path`, said with the file it
// concerns (a full disk while writing the set, a file that is no set).
[[noreturn]] void mdbFail(const std::string& path, const char* call, int rc)
{
    // A set being written is named as the output it becomes.
    fprintf(stderr, ERROR_FORMAT("name set %s: %s failed: %s\n"), shownPath(outputOfStaged(path)).c_str(), call,
            mdb_strerror(rc));
    throw std::runtime_error("mdb failed");
}

int fdOf(MDB_env* env)
{
    mdb_filehandle_t fd = -1;
    mdb_env_get_fd(env, &fd);
    return fd;
}

// A name LMDB refused (empty, or longer than its key limit): not stored,
// and said so.
void warnNotStored(const std::string& path, const char* name, size_t length, int rc)
{
    fprintf(stderr, "Warning: name \"%.*s\" not stored in %s: %s\n", static_cast<int>(std::min<size_t>(length, 80)),
            name, redactSecrets(path).c_str(), mdb_strerror(rc));
}

}  // namespace

// Reports a failed LMDB call with its place and text, then throws.
#define MDB_CHECK(call)                                                                                                \
    do {                                                                                                               \
        int mdbRc_ = (call);                                                                                           \
        if (mdbRc_ != MDB_SUCCESS)                                                                                     \
            mdbFail(path, #call, mdbRc_);                                                                              \
    } while (0)

StringMdbSet::StringMdbSet(const std::string& path, const std::string& mode, uint64 mapSize)
    : env(nullptr), dbi(0), path(path), mode(mode), mapSize(mapSize)
{}

StringMdbSet::~StringMdbSet()
{
    close();
}

void StringMdbSet::close()
{
    if (!env)
        return;
    mdb_dbi_close(env, dbi);
    mdb_env_close(env);
    env = nullptr;
}

void StringMdbSet::open()
{
    bool reading = mode == "r";
    MDB_CHECK(mdb_env_create(&env));
    try {
        MDB_CHECK(mdb_env_set_maxreaders(env, 256 + 1));
        if (!reading)
            MDB_CHECK(mdb_env_set_mapsize(env, mapSize));
        MDB_CHECK(mdb_env_set_maxdbs(env, 4));
        unsigned flags = MDB_NOSYNC | MDB_NOSUBDIR | MDB_NOLOCK | (reading ? MDB_RDONLY : MDB_WRITEMAP);
        MDB_CHECK(mdb_env_open(env, path.c_str(), flags, 0664));
        if (reading)
            checkPagesPresent();
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, nullptr, reading ? MDB_RDONLY : 0, &txn));
        int rc = mdb_dbi_open(txn, nullptr, reading ? 0 : MDB_CREATE, &dbi);
        if (rc != MDB_SUCCESS) {
            mdb_txn_abort(txn);
            MDB_CHECK(rc);
        }
        MDB_CHECK(mdb_txn_commit(txn));
        if (!reading) {
            // With a writable map a full disk would end the process with
            // SIGBUS on a page write: the map's size is reserved on disk
            // first, and a refusal is an error like LMDB's own.
            int rc = posix_fallocate(fdOf(env), 0, static_cast<off_t>(mapSize));
            if (rc != 0)
                mdbFail(path, "reserving its map on disk", rc);
        }
    } catch (...) {
        // A failed open leaves the set closed.
        mdb_env_close(env);
        env = nullptr;
        throw;
    }
}

void StringMdbSet::checkPagesPresent()
{
    // The set is read through a map of the file: a page the meta page counts
    // but the file lacks (a cut copy) ends the process with SIGBUS on its
    // first read. The file must hold every page up to the last one in use.
    MDB_envinfo info;
    MDB_stat stat;
    MDB_CHECK(mdb_env_info(env, &info));
    MDB_CHECK(mdb_env_stat(env, &stat));
    struct stat st;
    if (fstat(fdOf(env), &st) != 0)
        mdbFail(path, "fstat", errno);
    const uint64 need = (static_cast<uint64>(info.me_last_pgno) + 1) * stat.ms_psize;
    if (static_cast<uint64>(st.st_size) < need)
        throw DamagedNameSet("a damaged name set: " + std::to_string(st.st_size) + " bytes where its pages need " +
                             std::to_string(need));
}

void StringMdbSet::grow()
{
    MDB_envinfo info;
    MDB_CHECK(mdb_env_info(env, &info));
    mapSize = static_cast<uint64>(info.me_mapsize) * 2;
    close();
    open();
}

bool StringMdbSet::contains(const char* name)
{
    if (!env)
        return false;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    MDB_val key{name ? strlen(name) : 0, const_cast<char*>(name ? name : "")};
    MDB_val value;
    int rc = mdb_get(txn, dbi, &key, &value);
    MDB_CHECK(mdb_txn_commit(txn));
    return rc == MDB_SUCCESS;
}

int64 StringMdbSet::size()
{
    if (!env)
        return 0;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    MDB_stat stat;
    int rc = mdb_stat(txn, dbi, &stat);
    MDB_CHECK(mdb_txn_commit(txn));
    return rc == MDB_SUCCESS ? static_cast<int64>(stat.ms_entries) : 0;
}

bool StringMdbSet::insert(const char* name)
{
    if (!env)
        mdbFail(path, "insert into a closed set", EINVAL);
    if (!name)
        name = "";
    for (;;) {
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &txn));
        MDB_val key{strlen(name), const_cast<char*>(name)};
        MDB_val empty{0, nullptr};
        int rc = mdb_put(txn, dbi, &key, &empty, MDB_NODUPDATA);
        if (rc != MDB_SUCCESS) {
            mdb_txn_abort(txn);
            if (rc != MDB_MAP_FULL) {
                warnNotStored(path, name, strlen(name), rc);
                return true;
            }
            grow();
            continue;
        }
        // A failed commit has ended the transaction already; any failure
        // but a full map loses the name, which is an error.
        rc = mdb_txn_commit(txn);
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc != MDB_SUCCESS)
            mdbFail(path, "mdb_txn_commit(txn)", rc);
        return true;
    }
}

bool StringMdbSet::insertRange(const std::vector<std::string>& names)
{
    if (!env)
        mdbFail(path, "insert into a closed set", EINVAL);
    for (;;) {
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &txn));
        bool full = false;
        for (const std::string& name : names) {
            MDB_val key{name.size(), const_cast<char*>(name.data())};
            MDB_val empty{0, nullptr};
            int rc = mdb_put(txn, dbi, &key, &empty, MDB_NODUPDATA);
            if (rc == MDB_MAP_FULL) {
                full = true;
                break;
            }
            if (rc != MDB_SUCCESS)
                warnNotStored(path, name.data(), name.size(), rc);
        }
        if (full) {
            mdb_txn_abort(txn);
            grow();
            continue;
        }
        int rc = mdb_txn_commit(txn);
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc != MDB_SUCCESS)
            mdbFail(path, "mdb_txn_commit(txn)", rc);
        return true;
    }
}

bool StringMdbSet::loadFile(const char* path)
{
    // Names go in batches, one write transaction each.
    std::vector<std::string> batch;
    bool ok = forEachNameLine(path, [&](const char* name) {
        batch.emplace_back(name);
        if (batch.size() == 65536) {
            insertRange(batch);
            batch.clear();
        }
    });
    if (!batch.empty())
        insertRange(batch);
    return ok;
}

// ---------------------------------------------------------------- filter

ReadNameFilter::ReadNameFilter() : ReadFilter("ReadNameFilter"), markFlags(0) {}

ReadNameFilter::~ReadNameFilter()
{
    for (StringSetBase* s : includeSets)
        delete s;
    for (StringSetBase* s : excludeSets)
        delete s;
}

namespace {

bool endsWith(const std::string& text, const char* suffix)
{
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

bool ReadNameFilter::parse(const char* text)
{
    if (!text)
        return true;
    const char* me = name.c_str();
    bool ok = true;
    // Owned until parsing ends, so a throwing LMDB open leaks nothing.
    std::vector<std::unique_ptr<StringSetBase>> pending[2];  // include, exclude
    std::vector<std::string> groups;
    splitString(text, ";", groups);
    for (const std::string& group : groups) {
        std::map<std::string, std::string> params;
        parseKeyValueMap(group.c_str(), ",", "=", params);
        // Include by default; with both keys given, exclude decides.
        bool exclude = false;
        int includeValue = -1, excludeValue = -1;
        for (const auto& kv : params) {
            const std::string& key = kv.first;
            const char* value = kv.second.c_str();
            if (key == "include" || key == "exclude") {
                int yes = !strcasecmp(value, "true") ? 1 : !strcasecmp(value, "false") ? 0 : -1;
                if (yes < 0) {
                    fprintf(stderr, ERROR_FORMAT("%s: Invalid %s value %s\n"), me, key.c_str(), value);
                    ok = false;
                }
                (key == "include" ? includeValue : excludeValue) = yes;
            } else if (key == "mark_dup") {
                markFlags |= 0x400;
            }
        }
        if (includeValue >= 0)
            exclude = !includeValue;
        if (excludeValue >= 0)
            exclude = excludeValue;
        std::vector<std::unique_ptr<StringSetBase>>& target = pending[exclude ? 1 : 0];
        // Groups of one mode share one in-memory set.
        StringHashSet* hashSet = nullptr;
        for (auto& s : target)
            if ((hashSet = dynamic_cast<StringHashSet*>(s.get())) != nullptr)
                break;
        auto ensureHashSet = [&] {
            if (!hashSet) {
                hashSet = new StringHashSet();
                target.emplace_back(hashSet);
            }
        };
        for (const auto& kv : params) {
            const std::string& key = kv.first;
            if (key == "include" || key == "exclude" || key == "mark_dup")
                continue;
            if (key != "read_name" && key != "read_name_file") {
                fprintf(stderr, ERROR_FORMAT("%s: Unknown option %s\n"), me, key.c_str());
                ok = false;
                continue;
            }
            std::vector<std::string> parts;
            splitString(kv.second.c_str(), "|", parts);
            if (parts.empty()) {
                fprintf(stderr, ERROR_FORMAT("%s: Empty %s param\n"), me, key.c_str());
                ok = false;
                continue;
            }
            if (key == "read_name") {
                ensureHashSet();
                for (const std::string& part : parts)
                    hashSet->insert(part.c_str());
                continue;
            }
            for (const std::string& path : parts) {
                if (endsWith(path, ".db")) {
                    std::unique_ptr<StringMdbSet> set(new StringMdbSet(path, "r"));
                    try {
                        set->open();
                    } catch (const DamagedNameSet& e) {
                        fprintf(stderr, ERROR_FORMAT("%s: Failed to open file %s, %s\n"), me,
                                redactSecrets(path).c_str(), e.what());
                        ok = false;
                        break;
                    } catch (const std::runtime_error&) {
                        const char* why = access(path.c_str(), R_OK) != 0 ? strerror(errno) : "not a name set";
                        fprintf(stderr, ERROR_FORMAT("%s: Failed to open file %s, %s\n"), me,
                                redactSecrets(path).c_str(), why);
                        ok = false;
                        break;
                    }
                    target.emplace_back(std::move(set));
                    continue;
                }
                ensureHashSet();
                if (!hashSet->loadFile(path.c_str())) {
                    int err = errno;
                    fprintf(stderr, ERROR_FORMAT("%s: Failed to open file %s, %s\n"), me, redactSecrets(path).c_str(),
                            errorText(err));
                    ok = false;
                    break;
                }
            }
        }
    }
    for (auto& s : pending[0])
        includeSets.push_back(s.release());
    for (auto& s : pending[1])
        excludeSets.push_back(s.release());
    return ok;
}

Read* ReadNameFilter::apply(Read* read)
{
    const char* readName = read->name ? read->name : "";
    bool excluded = false;
    for (StringSetBase* s : excludeSets) {
        if (s->contains(readName)) {
            excluded = true;
            break;
        }
    }
    if (excluded && !markFlags)
        return nullptr;
    if (!includeSets.empty()) {
        bool included = false;
        for (StringSetBase* s : includeSets) {
            if (s->contains(readName)) {
                included = true;
                break;
            }
        }
        if (!included)
            return nullptr;
    }
    if (!excluded)
        return read;
    // The marked copy is a read of its own; the window deletes the original.
    // Its record is built in a per-thread buffer kept for the next read.
    struct Scratch {
        BamRecord record{};
        ~Scratch() { free(record.data); }
    };
    thread_local Scratch scratch;
    read->toBamRecord(scratch.record);
    // Or-ed, not added: a read already marked stays a plain duplicate.
    scratch.record.flag = static_cast<uint16_t>(scratch.record.flag | markFlags);
    return new BAMRead(scratch.record, read->readGroup, false, read->inputIndex);
}
