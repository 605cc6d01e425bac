#include "base/casefolding.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/rundirectory.h"
#include "base/runsignals.h"
#include "base/runtag.h"

namespace {

struct Noted {
    std::mutex mutex;
    std::map<std::string, bool> folders;  // real path -> compared without case
    std::vector<std::string> roots;       // the mounts of those that are
};

Noted& noted()
{
    static Noted* n = new Noted;
    return *n;
}

std::string swappedAsciiCase(const std::string& name)
{
    std::string swapped = name;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return swapped;
}

// The folder, among `real` and the folders above it, where the mount that
// holds `real` begins: the highest one on the same device.
std::string mountRootOf(const std::string& real)
{
    struct stat st;
    if (stat(real.c_str(), &st) != 0)
        return real;
    std::string at = real;
    while (at != "/") {
        const size_t slash = at.rfind('/');
        const std::string up = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
        struct stat above;
        if (stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev)
            break;
        at = up;
    }
    return at;
}

// One code point of UTF-8 at `s[at]` and its length; 0 for a byte that
// starts none.
size_t decodeUtf8(const std::string& s, size_t at, wint_t& cp)
{
    const unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || at + n > s.size())
        return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[at + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    return n;
}

void encodeUtf8(wint_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The C library's UTF-8 character tables, whatever locale the process
// runs in; null where it has none (ASCII letters are folded all the same).
locale_t utf8Tables()
{
    static locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return tables;
}

}  // namespace

FolderCase probeFolderCase(const std::string& folder, const std::string& base)
{
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return FolderCase::kUnknown;
    // A signal's handler must not end the run between the probe's making
    // and its removal.
    RunSignalBlock block;
    const std::string head = ".tmp." + (runTag().empty() ? std::string() : runTag() + ".");
    std::string name = head + "XXXXXX." + shortName(base.empty() ? std::string("case") : base, 200, 0);
    const int fd = createUniqueFile(dir, name, head.size(), 0600);
    FolderCase answer = FolderCase::kUnknown;
    if (fd >= 0) {
        close(fd);
        struct stat st;
        if (fstatat(dir, swappedAsciiCase(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            answer = FolderCase::kFoldsCase;
        else if (errno == ENOENT)
            answer = FolderCase::kTellsCase;
        unlinkat(dir, name.c_str(), 0);
    }
    close(dir);
    return answer;
}

bool noteOutputFolder(const std::string& folder, const std::string& base)
{
    char buf[PATH_MAX];
    if (!realpath(folder.c_str(), buf))
        return false;
    const std::string real = buf;
    Noted& n = noted();
    {
        std::lock_guard<std::mutex> lock(n.mutex);
        auto known = n.folders.find(real);
        if (known != n.folders.end())
            return known->second;
    }
    const bool withoutCase = probeFolderCase(real, base) != FolderCase::kTellsCase;
    const std::string root = withoutCase ? mountRootOf(real) : std::string();
    std::lock_guard<std::mutex> lock(n.mutex);
    n.folders.emplace(real, withoutCase);
    if (withoutCase) {
        bool known = false;
        for (const std::string& r : n.roots)
            known = known || r == root;
        if (!known)
            n.roots.push_back(root);
    }
    return withoutCase;
}

namespace {

// The longest noted root `disk` lies below (or is), "" for none.
std::string rootOf(const std::string& disk)
{
    Noted& n = noted();
    std::lock_guard<std::mutex> lock(n.mutex);
    std::string best;
    for (const std::string& r : n.roots) {
        const bool below =
            r == "/" ? disk.compare(0, 1, "/") == 0
                     : disk.compare(0, r.size(), r) == 0 && (disk.size() == r.size() || disk[r.size()] == '/');
        if (below && r.size() > best.size())
            best = r;
    }
    return best;
}

}  // namespace

bool comparedWithoutCase(const std::string& disk)
{
    return !rootOf(disk).empty();
}

std::string caseKey(const std::string& disk)
{
    const std::string root = rootOf(disk);
    if (root.empty())
        return disk;
    // A byte no path holds keeps these keys apart from every name as it
    // is; the mount's own path is named in the file system above it.
    return std::string(1, '\0') + root + foldedCase(disk.substr(root.size()));
}

std::string foldedCase(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    locale_t tables = utf8Tables();
    for (size_t at = 0; at < name.size();) {
        wint_t cp = 0;
        const size_t n = decodeUtf8(name, at, cp);
        if (n == 0) {
            out += name[at++];
            continue;
        }
        if (cp < 0x80)
            cp = cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp;
        else if (tables)
            cp = towupper_l(cp, tables);
        encodeUtf8(cp, out);
        at += n;
    }
    return out;
}
