// Fuzz target: SAM header text parsed into the CRAM layer's model, looked
// up, edited, rebuilt and released (leaks are findings too).

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzztarget.h"
#include "readdata/cram/cram_samheader.h"

TV_FUZZ_TARGET(cramsamheader)
{
    // A NUL inside the text ends nothing: the length is given.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.empty())
        return 0;
    cram_sam_header* h = cram_sam_header_parse(text.data(), text.size());
    if (!h)
        return 0;
    if (!h->sq.empty() && h->sq[0].name)
        cram_sam_header_find_line(h, "SQ", "SN", h->sq[0].name);
    if (!h->sq.empty())
        cram_sam_header_set_tags(h, h->sq.back().line, "M5", "0123", nullptr);
    cram_sam_header_find_rg(h, "x");
    cram_sam_header_add_line(h, "RG", "ID", "x", nullptr);
    cram_sam_header_rebuild(h);
    // The rebuilt text parses again.
    cram_sam_header* again = cram_sam_header_parse(cram_sam_header_text(h), cram_sam_header_length(h));
    if (cram_sam_header_length(h) && !again)
        __builtin_trap();
    cram_sam_header_release(again);
    cram_sam_header_release(h);
    return 0;
}
