#include "readdata/io/threaddecompressor.h"

#include <libdeflate.h>

libdeflate_decompressor* threadDecompressor()
{
    // Made on first use rather than with the thread: most pool threads of a
    // run never inflate anything.
    struct Owner {
        libdeflate_decompressor* stream = nullptr;
        ~Owner()
        {
            if (stream)
                libdeflate_free_decompressor(stream);
        }
    };
    thread_local Owner owner;
    if (!owner.stream)
        owner.stream = libdeflate_alloc_decompressor();
    return owner.stream;
}
