// An HTTP/1.1 response as a server (or anyone between) may send it: status
// line, headers, and a body sized by Content-Length, chunked, or up to the
// end of the connection.

#include <openssl/bio.h>

#include "fuzz/fuzztarget.h"
#include "readdata/remote/httpmessage.h"

TV_FUZZ_TARGET(http)
{
    for (const char* method : {"GET", "HEAD", "CONNECT"}) {
        BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
        HTTPResponse response;
        readResponse(bio, response, method);
        BIO_free(bio);
    }
    return 0;
}
