/*
 * Keeps a VCF header in three stores, the meta lines, the structured items by category and the
 * sample names, and turns text into them and back. Both parse overloads clear the object and feed
 * it line by line to parseLine, which picks the store; format builds the text, and write and
 * toString go through it. The add, remove and merge methods edit the stores directly, so a change
 * shows at the next formatting. Lookups hand out pointers into the stored strings, which a later
 * edit of the same store can leave dangling.
 */
#include "readdata/vcf/vcfheader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/redact.h"

namespace {

// Used both to recognise the column line in parseLine and to write it in format. FORMAT is not
// part of it, because that column is written only when there are samples.
const char ColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
const size_t ColumnLineLength = sizeof ColumnLine - 1;  // 38

struct StandardFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The descriptions carry their own double quotes, because addItem joins key and value with '=' and
// adds no quoting.
const StandardFormat StandardFormats[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// A text shorter than the prefix compares unequal, so callers need no length check first.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void VCFHeader::clear()
{
    meta.clear();
    samples.clear();
    items.clear();
}

void VCFHeader::parse(IOHandle* in)
{
    clear();
    // restart is the position after the last header line taken. The first data line must be read
    // to be recognised, so the handle then goes back to restart; an input with data lines must be
    // able to seek.
    int64 restart = in->seek(0, SEEK_CUR);
    // Lines are read whole however long: the #CHROM line of a large cohort
    // must keep every sample.
    std::string line;
    for (;;) {
        if (readLine(*in, line) <= 0)
            return;
        if (line[0] != '#') {
            in->seek(restart, SEEK_SET);
            return;
        }
        restart = in->seek(0, SEEK_CUR);
        parseLine(line.data(), line.size());
    }
}

size_t VCFHeader::parse(const char* text, size_t length)
{
    clear();
    size_t offset = 0;
    while (offset < length && text[offset] == '#') {
        const char* line = text + offset;
        const void* newline = std::memchr(line, '\n', length - offset);
        // A last line without a newline takes the rest of the text. For "##a=b\nchr1" the first
        // line is 6 bytes long and parse returns 6.
        size_t lineLength = newline ? static_cast<const char*>(newline) - line + 1 : length - offset;
        parseLine(line, lineLength);
        offset += lineLength;
    }
    return offset;
}

void VCFHeader::parseLine(const char* line, size_t length)
{
    // Trailing tabs go too, so a column line that ends in a tab does not gain a sample with an
    // empty name.
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n' || line[length - 1] == '\t'))
        --length;
    if (length == 0 || line[0] != '#')
        return;

    if (length >= 2 && line[1] == '#') {
        const char* body = line + 2;
        const char* end = line + length;
        const char* equals = static_cast<const char*>(std::memchr(body, '=', end - body));
        // A structured line has '<' right after its first '=' and '>' as its last byte. One that
        // misses either, such as ##source=<x, falls through and is kept whole as meta.
        if (equals && equals + 1 < end && equals[1] == '<' && end[-1] == '>' && end - 1 > equals + 1) {
            std::vector<VCFHeaderItem>& list = items[std::string(body, equals)];
            list.emplace_back();
            VCFHeaderItem& item = list.back();
            // Pieces are cut at every comma and written back with commas, so
            // quoted text with commas survives unchanged. Only a piece outside
            // quotes can name the ID.
            bool inQuotes = false;
            const char* piece = equals + 2;
            const char* stop = end - 1;
            for (;;) {
                const char* comma = piece;
                while (comma < stop && *comma != ',')
                    ++comma;
                size_t n = comma - piece;
                // The ID leaves the attributes for its own field, which format writes first. In
                // Description="x,ID=y" the pieces are Description="x and ID=y"; the quote opened
                // in the first keeps the second an attribute.
                if (!inQuotes && n >= 3 && std::memcmp(piece, "ID=", 3) == 0)
                    item.id.assign(piece + 3, n - 3);
                else
                    item.attributes.emplace_back(piece, n);
                // Runs after the piece is stored, so inQuotes tells whether the next piece starts
                // inside quotes. A quote right after a backslash does not count.
                for (const char* c = piece; c < comma; ++c)
                    if (*c == '"' && (c == piece || c[-1] != '\\'))
                        inQuotes = !inQuotes;
                // The last piece ends at the closing '>'. A trailing comma therefore gives one
                // more, empty piece, which format writes back as the same comma.
                if (comma == stop)
                    break;
                piece = comma + 1;
            }
            return;
        }
        // The writer supplies its own fileformat line.
        if (equals && equals - body == 10 && std::memcmp(body, "fileformat", 10) == 0)
            return;
        meta.emplace_back(body, end);
        return;
    }

    // Other lines with a single '#' are dropped. A column line with eight columns, or one that
    // stops at FORMAT, adds no samples.
    if (length > ColumnLineLength && std::memcmp(line, ColumnLine, ColumnLineLength) == 0 &&
        line[ColumnLineLength] == '\t') {
        const char* column = line + ColumnLineLength + 1;
        const char* end = line + length;
        const char* tab = static_cast<const char*>(std::memchr(column, '\t', end - column));
        if (!tab || tab - column != 6 || std::memcmp(column, "FORMAT", 6) != 0)
            return;
        const char* name = tab + 1;
        for (;;) {
            const char* next = static_cast<const char*>(std::memchr(name, '\t', end - name));
            if (!next) {
                samples.emplace_back(name, end);
                break;
            }
            samples.emplace_back(name, next);
            name = next + 1;
        }
    }
}

void VCFHeader::format(std::string& out)
{
    out += "##fileformat=VCFv4.2\n";
    for (auto& category : items) {
        std::vector<VCFHeaderItem>& list = category.second;
        // The stable sort keeps items that share an ID in the order they came in.
        if (category.first == "INFO" || category.first == "FORMAT")
            std::stable_sort(list.begin(), list.end(),
                             [](const VCFHeaderItem& a, const VCFHeaderItem& b) { return a.id < b.id; });
        for (const VCFHeaderItem& item : list) {
            out += "##";
            out += category.first;
            out += "=<";
            // An item read without an ID is written without one.
            bool first = item.id.empty();
            if (!first) {
                out += "ID=";
                out += item.id;
            }
            for (const std::string& attribute : item.attributes) {
                // first starts out true for an item without an ID, so no comma is written ahead of
                // its first attribute.
                if (!first)
                    out += ',';
                first = false;
                out += attribute;
            }
            out += ">\n";
        }
    }
    for (const std::string& line : meta) {
        out += "##";
        out += line;
        out += '\n';
    }
    out += ColumnLine;
    if (!samples.empty()) {
        out += "\tFORMAT";
        for (const std::string& name : samples) {
            out += '\t';
            out += name;
        }
    }
    out += '\n';
}

// The whole text goes out in one call, so a short or failed write shows in the single result
// returned.
ssize_t VCFHeader::write(IOHandle* out)
{
    std::string text;
    format(text);
    return out->write(text.data(), text.size());
}

std::string VCFHeader::toString()
{
    std::string text;
    format(text);
    return text;
}

void VCFHeader::addSample(const char* name)
{
    samples.emplace_back(name);
}

// The key is stored as given; only the value is redacted. A second call with the same key appends
// a second line, so call removeMeta first to replace one.
void VCFHeader::addMeta(const char* key, const char* value)
{
    std::string line(key);
    line += '=';
    line += redactSecrets(value);
    meta.push_back(std::move(line));
}

// Arguments are read as const char* until a null one, so the list must end in a null pointer of
// that type: a bare 0 may be passed as an int, which can be narrower than a pointer.
void VCFHeader::addItem(const char* category, const char* id, ...)
{
    std::vector<const char*> arguments;
    va_list ap;
    va_start(ap, id);
    for (const char* a; (a = va_arg(ap, const char*)) != nullptr;)
        arguments.push_back(a);
    va_end(ap);

    std::vector<VCFHeaderItem>& list = items[category];
    VCFHeaderItem* item = nullptr;
    for (VCFHeaderItem& existing : list)
        if (existing.id == id) {
            item = &existing;
            break;
        }
    if (item) {
        // The item keeps its place in the list but loses all its old attributes, including keys
        // this call does not name.
        item->attributes.clear();
    } else {
        list.emplace_back();
        item = &list.back();
        item->id = id;
    }
    // Arguments are taken in pairs; a last key without a value is left out.
    for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
        std::string attribute(arguments[i]);
        attribute += '=';
        attribute += redactSecrets(arguments[i + 1]);
        item->attributes.push_back(std::move(attribute));
    }
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description)
{
    addItem("INFO", id, "Number", number, "Type", type, "Description", description, static_cast<const char*>(nullptr));
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description)
{
    addItem("FORMAT", id, "Number", number, "Type", type, "Description", description,
            static_cast<const char*>(nullptr));
}

// Goes through addFormat, so a FORMAT item already held under this ID gets the table's definition
// instead of its own.
void VCFHeader::addStandardFormat(const char* id)
{
    for (const StandardFormat& f : StandardFormats)
        if (std::strcmp(f.id, id) == 0) {
            addFormat(f.id, f.number, f.type, f.description);
            return;
        }
}

void VCFHeader::removeMeta(const char* key)
{
    size_t n = std::strlen(key);
    meta.erase(std::remove_if(meta.begin(), meta.end(),
                              [&](const std::string& line) {
                                  // Testing for '=' makes the key match whole: removing "source"
                                  // leaves "sourceDate=1" in place.
                                  return line.size() > n && line.compare(0, n, key) == 0 && line[n] == '=';
                              }),
               meta.end());
}

void VCFHeader::removeItem(const char* category, const char* id)
{
    auto found = items.find(category);
    if (found == items.end())
        return;
    std::vector<VCFHeaderItem>& list = found->second;
    if (id)
        list.erase(std::remove_if(list.begin(), list.end(), [&](const VCFHeaderItem& item) { return item.id == id; }),
                   list.end());
    else
        list.clear();
    // The erase destroys the vector that list refers to, so it has to be the last step.
    if (list.empty())
        items.erase(found);
}

// Samples are appended even when their name is already held; uniquifySamples can tell them apart
// afterwards. With two samples here and three in other, sampleMap becomes 2, 3, 4.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap)
{
    sampleMap.assign(other.samples.size(), -1);
    for (size_t i = 0; i < other.samples.size(); ++i) {
        sampleMap[i] = static_cast<int>(samples.size());
        samples.push_back(other.samples[i]);
    }
    // Lines are compared whole, so two with the same key and different values both stay.
    for (const std::string& line : other.meta)
        if (std::find(meta.begin(), meta.end(), line) == meta.end())
            meta.push_back(line);
    for (const auto& category : other.items) {
        std::vector<VCFHeaderItem>& list = items[category.first];
        for (const VCFHeaderItem& item : category.second) {
            bool present = false;
            for (const VCFHeaderItem& mine : list)
                if (mine.id == item.id) {
                    present = true;
                    break;
                }
            if (present)
                continue;
            // Contigs are matched by ID alone, without comparing lengths. The items[] lookup above
            // may just have created an empty contig list, which is taken out again before giving
            // up. Categories come in byte order, so INFO and FORMAT are already merged by then.
            if (category.first == "contig") {
                if (list.empty())
                    items.erase(category.first);
                return false;
            }
            list.push_back(item);
        }
    }
    return true;
}

// Occurrences are counted under the names as read. With A, A, A:1 the second A has c = 1, finds
// A:1 taken and becomes A:2, while A:1 keeps its name. Two distinct names among three samples make
// the result true.
bool VCFHeader::uniquifySamples()
{
    std::map<std::string, unsigned> seen;
    // Candidates must not meet any original name nor an earlier rename.
    std::set<std::string> taken(samples.begin(), samples.end());
    size_t count = samples.size();
    for (std::string& name : samples) {
        unsigned c = seen[name]++;
        if (c == 0)
            continue;
        std::string candidate = name + ":" + std::to_string(c);
        for (unsigned k = c + 1; taken.count(candidate); ++k)
            candidate = name + ":" + std::to_string(k);
        taken.insert(candidate);
        name = candidate;
    }
    return seen.size() < count;
}

// Start index at 0 and pass the same variable again to step through every line with the key.
const char* VCFHeader::findMeta(const char* key, size_t& index) const
{
    if (!key)
        return index < meta.size() ? meta[index++].c_str() : nullptr;
    size_t n = std::strlen(key);
    while (index < meta.size()) {
        const std::string& line = meta[index++];
        if (line.size() > n && line.compare(0, n, key) == 0 && line[n] == '=')
            return line.c_str() + n + 1;
    }
    return nullptr;
}

// index counts positions in the category's list, not matches, and is left just past the item
// returned, so further calls find later items with the same ID.
const VCFHeaderItem* VCFHeader::findItem(const char* category, const char* id, size_t& index) const
{
    auto found = items.find(category);
    if (found == items.end())
        return nullptr;
    const std::vector<VCFHeaderItem>& list = found->second;
    if (!id)
        return index < list.size() ? &list[index++] : nullptr;
    while (index < list.size()) {
        const VCFHeaderItem& item = list[index++];
        if (item.id == id)
            return &item;
    }
    return nullptr;
}

VCFHeaderItem* VCFHeader::findItem(const char* category, const char* id, size_t& index)
{
    // Casting this selects the const overload; without it the call would recurse. Dropping const
    // from the result is valid because this object is not const.
    return const_cast<VCFHeaderItem*>(static_cast<const VCFHeader*>(this)->findItem(category, id, index));
}

// True means only that the item exists, so callers must still test each output for null. The
// offsets 7, 5 and 12 are the prefix lengths; the outputs point into the stored attributes.
bool VCFHeader::getDefinition(const char* category, const char* id, const char*& number, const char*& type,
                              const char*& description) const
{
    number = type = description = nullptr;
    size_t index = 0;
    const VCFHeaderItem* item = findItem(category, id, index);
    if (!item)
        return false;
    for (const std::string& attribute : item->attributes) {
        if (startsWith(attribute, "Number="))
            number = attribute.c_str() + 7;
        else if (startsWith(attribute, "Type="))
            type = attribute.c_str() + 5;
        else if (startsWith(attribute, "Description="))
            description = attribute.c_str() + 12;
    }
    return true;
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type, const char*& description) const
{
    return getDefinition("INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type, const char*& description) const
{
    return getDefinition("FORMAT", id, number, type, description);
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const
{
    std::map<std::string, std::vector<Contig>> contigs;
    auto found = items.find("contig");
    if (found == items.end())
        return contigs;
    // Lives outside the loop so that it carries over: chr1 with assembly=X followed by chr2
    // without one puts both under X. Contigs ahead of the first assembly go under the empty name.
    std::string assembly;
    for (const VCFHeaderItem& item : found->second) {
        uint32_t length = static_cast<uint32_t>(-1);
        for (const std::string& attribute : item.attributes) {
            if (startsWith(attribute, "length="))
                length = static_cast<uint32_t>(std::strtol(attribute.c_str() + 7, nullptr, 10));
            else if (startsWith(attribute, "assembly="))
                assembly = attribute.substr(9);
        }
        // Added after all attributes are read, so length= and assembly= may come in either order.
        contigs[assembly].push_back(Contig{item.id.c_str(), 0, length});
    }
    return contigs;
}

bool isVcfFile(const char* path)
{
    IOHandle* in = openInputByContent(path);
    if (!in)
        return false;
    char magic[12];
    ssize_t n = in->read(magic, sizeof magic);
    delete in;
    // magic has no terminating zero, hence memcmp. An input shorter than 12 bytes fails the count
    // test first.
    return n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "##fileformat", 12) == 0;
}
