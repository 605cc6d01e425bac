/*
 * Turns SAM header text into linked lines and tags and back into text. parseLines and
 * cram_sam_header_add_line take a line through newLine, which appends it to its type's ring, hang
 * newTag records on it, and call registerLine last, since that reads the finished tags to fill the
 * @SQ, @RG and @PG tables and their name maps. Lines, tags and strings live in the header's pools,
 * so their addresses hold until the last release. h->text is kept beside the lines: adding extends
 * both, while changing tags touches only the lines, until cram_sam_header_rebuild writes the text
 * anew.
 */
#include "readdata/cram/cram_samheader.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_pools.h"

namespace {

// Packs the two letters high byte first, so "SQ" gives 0x5351; appendLine unpacks them the same
// way. The low bits, from the second letter, pick the starting slot in the type table.
int32 typeCode(const char* type)
{
    return static_cast<unsigned char>(type[0]) << 8 | static_cast<unsigned char>(type[1]);
}

bool sameKey(const char* tagText, const char* key)
{
    return tagText[0] == key[0] && tagText[1] == key[1];
}

// ---- Name maps (FNV-1a over the name, linear probing, at most half full).

uint32 nameHash(const char* s, size_t n)
{
    uint32 h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
    // FNV's low bits see only the low bits of each byte, and the table
    // takes the low bits: names such as "contig_123" would cluster.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    return h;
}

// Ends because mapPut keeps at least half the slots empty, so a probe run meets a null key. The
// slot returned points into the vector and goes stale when the map grows.
cram_name_map::Slot* mapFind(cram_name_map& m, const char* key, size_t n)
{
    if (m.slots.empty())
        return nullptr;
    size_t mask = m.slots.size() - 1;
    for (size_t i = nameHash(key, n) & mask;; i = (i + 1) & mask) {
        cram_name_map::Slot& s = m.slots[i];
        if (!s.key)
            return nullptr;
        if (s.len == n && std::memcmp(s.key, key, n) == 0)
            return &s;
    }
}

// Stores the key pointer, not a copy: the names entered here lie in the header's string pool and
// live as long as the map. A name entered again takes the new value, so the last line of a
// duplicate wins.
void mapPut(cram_name_map& m, const char* key, size_t n, int32 value)
{
    // 16 slots take 8 names; for the ninth, 2 * 9 > 16 doubles the table to 32. The size stays a
    // power of two, as the mask needs.
    if (2 * (m.used + 1) > m.slots.size()) {
        std::vector<cram_name_map::Slot> old(m.slots.size() ? 2 * m.slots.size() : 16,
                                             cram_name_map::Slot{nullptr, 0, 0});
        old.swap(m.slots);
        m.used = 0;
        for (const cram_name_map::Slot& s : old)
            if (s.key)
                mapPut(m, s.key, s.len, s.value);
    }
    size_t mask = m.slots.size() - 1;
    for (size_t i = nameHash(key, n) & mask;; i = (i + 1) & mask) {
        cram_name_map::Slot& s = m.slots[i];
        if (!s.key) {
            s = cram_name_map::Slot{key, static_cast<uint32>(n), value};
            m.used++;
            return;
        }
        if (s.len == n && std::memcmp(s.key, key, n) == 0) {
            s.value = value;
            return;
        }
    }
}

// ---- The type table. Its layout decides the order of types in rebuilt
// text, so growth follows one fixed rule: before every line is added, a
// table holding floor(slots * 0.77 + 0.5) types doubles, and the types are
// placed again slot by slot; a type whose new slot is an old slot still to
// be visited swaps with the type there, which is placed next.

size_t probeEmpty(const std::vector<unsigned char>& used, int32 code)
{
    // Steps grow by one, giving offsets 1, 3, 6, 10 from the start, which reach every slot of a
    // power-of-two table. With no free slot the loop would not end; growTypes keeps one free.
    size_t mask = used.size() - 1;
    size_t i = static_cast<size_t>(code) & mask;
    for (size_t step = 1; used[i]; step++)
        i = (i + step) & mask;
    return i;
}

void growTypes(cram_sam_header* h)
{
    size_t oldSlots = h->type_used.size();
    // 4 slots grow once they hold 3 types, 8 at 6, 16 at 12. Reaching the limit is enough, even if
    // the coming line's type is already present.
    if (oldSlots && h->ntypes < static_cast<int32>(oldSlots * 0.77 + 0.5))
        return;
    size_t slots = oldSlots ? 2 * oldSlots : 4;
    h->type_code.resize(slots, 0);
    h->type_first.resize(slots, nullptr);
    // pending[j]: old slot j still holds a type not yet placed again.
    std::vector<unsigned char> pending(h->type_used);
    std::vector<unsigned char> placed(slots, 0);
    for (size_t j = 0; j < oldSlots; j++) {
        if (!pending[j])
            continue;
        pending[j] = 0;
        int32 code = h->type_code[j];
        cram_sam_header_line* first = h->type_first[j];
        for (;;) {
            // Probes only against types already placed; a slot whose old type still waits counts
            // as free and is taken by swapping.
            size_t i = probeEmpty(placed, code);
            placed[i] = 1;
            if (i < oldSlots && pending[i]) {
                std::swap(code, h->type_code[i]);
                std::swap(first, h->type_first[i]);
                pending[i] = 0;
                continue;
            }
            h->type_code[i] = code;
            h->type_first[i] = first;
            break;
        }
    }
    h->type_used.swap(placed);
}

// The slot of a type, or -1.
long findType(const cram_sam_header* h, int32 code)
{
    size_t slots = h->type_used.size();
    if (!slots)
        return -1;
    size_t mask = slots - 1;
    size_t i = static_cast<size_t>(code) & mask;
    for (size_t step = 1; step <= slots; step++) {
        if (!h->type_used[i])
            return -1;
        if (h->type_code[i] == code)
            return static_cast<long>(i);
        i = (i + step) & mask;
    }
    return -1;
}

// Takes a line record and puts it at the end of its type; null when memory
// runs out.
cram_sam_header_line* newLine(cram_sam_header* h, int32 code)
{
    cram_sam_header_line* line = static_cast<cram_sam_header_line*>(cram_object_pool_get(h->lines));
    if (!line)
        return nullptr;
    // Pool records come uninitialised, so the tag list must be ended here before anything walks
    // it.
    line->tag = nullptr;
    // Growth moves types to other slots, so it has to come before the slot is looked up.
    growTypes(h);
    long slot = findType(h, code);
    if (slot < 0) {
        size_t i = probeEmpty(h->type_used, code);
        h->type_used[i] = 1;
        h->type_code[i] = code;
        h->type_first[i] = line;
        h->ntypes++;
        // The lines of a type form a ring: a lone line points to itself, and first->prev is the
        // last line, which makes appending constant time.
        line->next = line->prev = line;
        line->order = 0;
        return line;
    }
    cram_sam_header_line* first = h->type_first[slot];
    cram_sam_header_line* last = first->prev;
    line->prev = last;
    line->next = first;
    last->next = line;
    first->prev = line;
    line->order = last->order + 1;
    return line;
}

cram_sam_header_tag* newTag(cram_sam_header* h, const char* text, size_t n)
{
    cram_sam_header_tag* t = static_cast<cram_sam_header_tag*>(cram_object_pool_get(h->tags));
    if (!t)
        return nullptr;
    t->str = cram_string_pool_copy(h->strings, text, n);
    if (!t->str)
        return nullptr;
    t->next = nullptr;
    t->len = static_cast<int32>(n);
    return t;
}

// The last tag of `key` on the line, for names given twice.
cram_sam_header_tag* lastTag(cram_sam_header_line* line, const char* key)
{
    cram_sam_header_tag* found = nullptr;
    for (cram_sam_header_tag* t = line->tag; t; t = t->next)
        if (sameKey(t->str, key))
            found = t;
    return found;
}

// Enters a line of type @SQ, @RG or @PG into its table. 0 or -1.
int registerLine(cram_sam_header* h, int32 code, cram_sam_header_line* line)
{
    if (code == typeCode("SQ")) {
        // Without SN or LN the entry still goes in, with a null name or length 0; a nameless one
        // keeps its place in the list but cannot be found by name.
        cram_sam_header_sq e{nullptr, 0, line, line->tag};
        if (cram_sam_header_tag* sn = lastTag(line, "SN"))
            e.name = sn->str + 3;
        if (cram_sam_header_tag* ln = lastTag(line, "LN"))
            e.len = static_cast<int32>(std::strtoll(ln->str + 3, nullptr, 10));
        h->sq.push_back(e);
        if (e.name)
            mapPut(h->sq_by_name, e.name, std::strlen(e.name), static_cast<int32>(h->sq.size() - 1));
        return 0;
    }
    bool rg = code == typeCode("RG");
    if (!rg && code != typeCode("PG"))
        return 0;
    cram_sam_header_tag* idTag = lastTag(line, "ID");
    char* name = idTag ? idTag->str + 3 : nullptr;
    // len covers key and colon too: "ID:grp1" has len 7 and a name of 4.
    int32 nameLen = idTag ? idTag->len - 3 : 0;
    if (rg) {
        int32 index = static_cast<int32>(h->rg.size());
        h->rg.push_back(cram_sam_header_rg{name, line, line->tag, nameLen, index});
        if (name)
            mapPut(h->rg_by_id, name, static_cast<size_t>(nameLen), index);
    } else {
        int32 index = static_cast<int32>(h->pg.size());
        h->pg.push_back(cram_sam_header_pg{name, line, line->tag, nameLen, index});
        if (name)
            mapPut(h->pg_by_id, name, static_cast<size_t>(nameLen), index);
    }
    return 0;
}

int malformed(const char* what, int lineNo, const char* line, const char* end)
{
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    int n = static_cast<int>((nl ? nl : end) - line);
    cram_report(nullptr, "%s at line %d: \"%.*s\"\n", what, lineNo, n, line);
    return -1;
}

// Adds the lines of text[0, n).
int parseLines(cram_sam_header* h, const char* text, size_t n)
{
    const char* p = text;
    const char* end = text + n;
    for (int lineNo = 1; p < end; lineNo++) {
        const char* start = p;
        if (*p != '@')
            return malformed("Header line does not start with '@'", lineNo, start, end);
        if (end - p < 3 || p[1] < 'A' || p[1] > 'z' || p[2] < 'A' || p[2] > 'z')
            return malformed("Header line does not have a two character key", lineNo, start, end);
        int32 code = typeCode(p + 1);
        p += 3;
        // A bare "@XX" line is passed over without a record, so a rebuild drops it; at the very
        // end of the text, with no newline, it fails below as a missing tab.
        if (p < end && *p == '\n') {
            p++;
            continue;
        }
        cram_sam_header_line* line = newLine(h, code);
        if (!line)
            return -1;
        if (p == end || *p != '\t')
            return malformed("Missing tab", lineNo, start, end);
        p++;
        cram_sam_header_tag** tail = &line->tag;
        // A comment is one tag holding the rest of the line, tabs included; it has no key and may
        // be empty.
        if (code == typeCode("CO")) {
            const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!e)
                e = end;
            if (!(*tail = newTag(h, p, static_cast<size_t>(e - p))))
                return -1;
            p = e;
        } else {
            for (;;) {
                const char* e = p;
                while (e < end && *e != '\t' && *e != '\n')
                    e++;
                // Needs two key characters and a colon: "SN:" passes with an empty value, while a
                // doubled or trailing tab gives an empty field and fails.
                if (e - p < 3 || p[2] != ':')
                    return malformed("Malformed key:value pair", lineNo, start, end);
                if (!(*tail = newTag(h, p, static_cast<size_t>(e - p))))
                    return -1;
                tail = &(*tail)->next;
                p = e;
                if (p == end || *p == '\n')
                    break;
                p++;
            }
        }
        if (p < end)
            p++;  // the newline
        if (registerLine(h, code, line) < 0)
            return -1;
    }
    return 0;
}

// Writes "@TY" and the line's tags, tab-separated, and a newline.
void appendLine(std::string& out, int32 code, const cram_sam_header_line* line)
{
    out += '@';
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xff);
    for (const cram_sam_header_tag* t = line->tag; t; t = t->next) {
        out += '\t';
        out.append(t->str, static_cast<size_t>(t->len));
    }
    out += '\n';
}

}  // namespace

cram_sam_header* cram_sam_header_new()
{
    cram_sam_header* h = new (std::nothrow) cram_sam_header();
    if (!h)
        return nullptr;
    h->strings = cram_string_pool_create(8192);
    h->lines = cram_object_pool_create(sizeof(cram_sam_header_line));
    h->tags = cram_object_pool_create(sizeof(cram_sam_header_tag));
    if (!h->strings || !h->lines || !h->tags) {
        cram_sam_header_release(h);
        return nullptr;
    }
    return h;
}

cram_sam_header* cram_sam_header_parse(const char* text, size_t length)
{
    cram_sam_header* h = cram_sam_header_new();
    if (!h)
        return nullptr;
    if (text && cram_sam_header_add_text(h, text, length) < 0) {
        cram_sam_header_release(h);
        return nullptr;
    }
    return h;
}

namespace {

// Makes room for the @SQ lines of a text at once: headers of large
// assemblies hold tens of thousands, and growing line by line would copy
// the array and rehash the name map again and again.
void reserveSq(cram_sam_header* h, const char* text, size_t length)
{
    size_t n = 0;
    const char* end = text + length;
    for (const char* p = text; p < end;) {
        if (end - p >= 3 && p[0] == '@' && p[1] == 'S' && p[2] == 'Q')
            n++;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        p = nl ? nl + 1 : end;
    }
    if (n < 64)
        return;
    h->sq.reserve(h->sq.size() + n);
    cram_name_map& m = h->sq_by_name;
    // Sized so that mapPut will not grow while these names go in: 100 names in an empty map ask
    // for 2 * 101 = 202 slots and get 256.
    size_t want = 16;
    while (want < 2 * (m.used + n + 1))
        want *= 2;
    if (want > m.slots.size()) {
        std::vector<cram_name_map::Slot> old(want, cram_name_map::Slot{nullptr, 0, 0});
        old.swap(m.slots);
        m.used = 0;
        for (const cram_name_map::Slot& s : old)
            if (s.key)
                mapPut(m, s.key, s.len, s.value);
    }
}

}  // namespace

int cram_sam_header_add_text(cram_sam_header* h, const char* text, size_t length)
{
    if (!length)
        length = std::strlen(text);
    try {
        reserveSq(h, text, length);
        // Parsing reads the header's own copy from this offset; the pointer holds because
        // parseLines does not change h->text.
        size_t from = h->text.size();
        h->text.append(text, length);
        return parseLines(h, h->text.data() + from, length);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// The arguments after type are key and value strings in pairs, ended by a null key. Returns the
// line's position among the lines of its type, from 0, or -1.
int cram_sam_header_add_line(cram_sam_header* h, const char* type, ...)
{
    try {
        int32 code = typeCode(type);
        cram_sam_header_line* line = newLine(h, code);
        if (!line)
            return -1;
        h->text += '@';
        h->text.append(type, 2);
        cram_sam_header_tag** tail = &line->tag;
        va_list ap;
        va_start(ap, type);
        int rc = 0;
        while (const char* key = va_arg(ap, const char*)) {
            const char* value = va_arg(ap, const char*);
            // Skips the tab about to be added, so the tag is cut from the text as "KEY:value".
            // newTag copies it, so later growth of h->text does no harm.
            size_t from = h->text.size() + 1;
            h->text += '\t';
            h->text += key;
            h->text += ':';
            h->text += value;
            if (!(*tail = newTag(h, h->text.data() + from, h->text.size() - from))) {
                rc = -1;
                break;
            }
            tail = &(*tail)->next;
        }
        va_end(ap);
        h->text += '\n';
        if (rc < 0 || registerLine(h, code, line) < 0)
            return -1;
        return line->order;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

cram_sam_header_line* cram_sam_header_find_line(cram_sam_header* h, const char* type, const char* key,
                                                const char* value)
{
    int32 code = typeCode(type);
    if (key) {
        cram_name_map* map = nullptr;
        if (code == typeCode("SQ") && sameKey(key, "SN"))
            map = &h->sq_by_name;
        else if (code == typeCode("RG") && sameKey(key, "ID"))
            map = &h->rg_by_id;
        else if (code == typeCode("PG") && sameKey(key, "ID"))
            map = &h->pg_by_id;
        // The maps answer for good here, a miss included. For duplicate names they give the last
        // line entered, while the scan below gives the first.
        if (map) {
            cram_name_map::Slot* s = mapFind(*map, value, std::strlen(value));
            if (!s)
                return nullptr;
            if (map == &h->sq_by_name)
                return h->sq[static_cast<size_t>(s->value)].line;
            if (map == &h->rg_by_id)
                return h->rg[static_cast<size_t>(s->value)].line;
            return h->pg[static_cast<size_t>(s->value)].line;
        }
    }
    long slot = findType(h, code);
    if (slot < 0)
        return nullptr;
    cram_sam_header_line* first = h->type_first[static_cast<size_t>(slot)];
    if (!key)
        return first;
    cram_sam_header_line* line = first;
    do {
        // Comment tags can be shorter than three bytes, so the length is checked before reading
        // the value at str + 3.
        for (cram_sam_header_tag* t = line->tag; t; t = t->next)
            if (sameKey(t->str, key) && t->len >= 3 && std::strcmp(t->str + 3, value) == 0)
                return line;
        line = line->next;
    } while (line != first);
    return nullptr;
}

cram_sam_header_tag* cram_sam_header_find_tag(cram_sam_header*, cram_sam_header_line* line, const char* key,
                                              cram_sam_header_tag** previous)
{
    // *previous gets the tag before the match, null when the match comes first; with no match it
    // gets the last tag, which is where cram_sam_header_set_tags appends. Of repeated keys the
    // first is found, unlike lastTag.
    cram_sam_header_tag* before = nullptr;
    for (cram_sam_header_tag* t = line->tag; t; before = t, t = t->next) {
        if (sameKey(t->str, key)) {
            if (previous)
                *previous = before;
            return t;
        }
    }
    if (previous)
        *previous = before;
    return nullptr;
}

// Takes key and value pairs ended by a null key. Pairs are applied one by one, so on -1 the
// earlier ones stay. h->text keeps its old wording until a rebuild.
int cram_sam_header_set_tags(cram_sam_header* h, cram_sam_header_line* line, ...)
{
    va_list ap;
    va_start(ap, line);
    int rc = 0;
    std::string text;
    try {
        while (const char* key = va_arg(ap, const char*)) {
            const char* value = va_arg(ap, const char*);
            size_t keyLen = strnlen(key, 2);
            // Keys are cut to two characters and shorter ones padded on the left, so the colon is
            // the third character and the value starts at str + 3.
            text.assign(2 - keyLen, ' ');
            text.append(key, keyLen);
            text += ':';
            text += value;
            cram_sam_header_tag* last = nullptr;
            cram_sam_header_tag* t = cram_sam_header_find_tag(h, line, key, &last);
            if (t) {
                char* copy = cram_string_pool_copy(h->strings, text.data(), text.size());
                if (!copy) {
                    rc = -1;
                    break;
                }
                // The old string stays in the pool until the header goes, so names and map keys
                // pointing into it remain readable.
                t->str = copy;
                t->len = static_cast<int32>(text.size());
            } else {
                t = newTag(h, text.data(), text.size());
                if (!t) {
                    rc = -1;
                    break;
                }
                (last ? last->next : line->tag) = t;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = -1;
    }
    va_end(ap);
    return rc;
}

int cram_sam_header_rebuild(cram_sam_header* h)
{
    try {
        std::string out;
        out.reserve(h->text.size() + 64);
        int32 hd = typeCode("HD");
        long hdSlot = findType(h, hd);
        // @HD leads whatever its slot, and only its first line is written.
        if (hdSlot >= 0)
            appendLine(out, hd, h->type_first[static_cast<size_t>(hdSlot)]);
        // Types follow slot order, not input order: @HD, @SQ, @RG, @PG added in that order grow
        // the table to 8 slots, with PG in 0, SQ in 1, HD in 4 and RG in 7, so the text runs @HD,
        // @PG, @SQ, @RG.
        for (size_t i = 0; i < h->type_used.size(); i++) {
            if (!h->type_used[i] || h->type_code[i] == hd)
                continue;
            const cram_sam_header_line* first = h->type_first[i];
            const cram_sam_header_line* line = first;
            do {
                appendLine(out, h->type_code[i], line);
                line = line->next;
            } while (line != first);
        }
        // Swapped in only when complete, so running out of memory leaves the old text.
        h->text.swap(out);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

const char* cram_sam_header_text(const cram_sam_header* h)
{
    return h->text.c_str();
}

size_t cram_sam_header_length(const cram_sam_header* h)
{
    return h->text.size();
}

cram_sam_header_rg* cram_sam_header_find_rg(cram_sam_header* h, const char* id)
{
    // The result points into h->rg and can go stale when another @RG line is added.
    cram_name_map::Slot* s = mapFind(h->rg_by_id, id, std::strlen(id));
    return s ? &h->rg[static_cast<size_t>(s->value)] : nullptr;
}

void cram_sam_header_retain(cram_sam_header* h)
{
    if (h)
        ++h->ref_count;
}

void cram_sam_header_release(cram_sam_header* h)
{
    if (!h || --h->ref_count > 0)
        return;
    // Lines, tags and strings go with their pools; the tables and maps only point into them and
    // need no walk.
    cram_string_pool_free(h->strings);
    cram_object_pool_free(h->lines);
    cram_object_pool_free(h->tags);
    delete h;
}
