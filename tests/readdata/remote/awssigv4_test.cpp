/*
 * Checks the AWS Signature Version 4 code at two levels. The first test compares sigV4SigningKey
 * and sigV4Sign with published results, including the intermediate texts. The second lets
 * SigV4Auth complete an HTTPRequest and compares its Authorization header with a signature from
 * sigV4Sign, so it relies on the first test holding. Timestamps are passed in and not read from
 * the clock, which keeps the signatures constant.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "readdata/remote/awssigv4.h"
#include "readdata/remote/httpencoding.h"

namespace {

// Used as the payload hash throughout, since none of the requests here has a body.
const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The published AWS Signature Version 4 examples.
TEST(SigV4, PublishedVectors)
{
    EXPECT_EQ(hexLower(sigV4SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

    // The parts are checked in the order they are derived, so the first mismatch shows which stage
    // broke.
    SigV4Parts vanilla =
        sigV4Sign("GET", "/", "", {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}}, kEmptyHash,
                  "20150830T123600Z", "us-east-1", "service", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    // The empty line after the path is the empty query string, and the one after the headers ends
    // the header block.
    EXPECT_EQ(vanilla.canonicalRequest,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                  std::string(kEmptyHash));
    // The scope takes only the day, 20150830, from the timestamp. The last line is the hash of the
    // canonical request, so a change there alters the signature as well.
    EXPECT_EQ(vanilla.stringToSign, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
                                    "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    EXPECT_EQ(vanilla.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

    SigV4Parts s3 =
        sigV4Sign("GET", "/test.txt", "",
                  {{"host", "examplebucket.s3.amazonaws.com"},
                   {"range", "bytes=0-9"},
                   {"x-amz-content-sha256", kEmptyHash},
                   {"x-amz-date", "20130524T000000Z"}},
                  kEmptyHash, "20130524T000000Z", "us-east-1", "s3", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    EXPECT_EQ(s3.signedHeaders, "host;range;x-amz-content-sha256;x-amz-date");
    EXPECT_EQ(s3.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, AuthorizeSetsAndSignsHeaders)
{
    HTTPRequest r;
    r.setUrl("https://bucket.s3.amazonaws.com/dir/x.bam");
    r.method = "get";
    r.headers["Connection"] = "close";
    r.headers["Range"] = "bytes=0-9";
    // Outer blanks are trimmed only in the signed copy of the value; the header in the request
    // keeps them.
    r.headers["X-Amz-Meta-Note"] = " \tpadded value\t ";
    // The last constructor argument is the session token. Left empty, it adds no token header.
    SigV4Auth("s3", "eu-west-1", "AKIDEXAMPLE", "secret", "").authorizeAt(r, "20240102T030405Z");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers["X-Amz-Date"], "20240102T030405Z");
    EXPECT_EQ(r.headers["X-Amz-Content-SHA256"], kEmptyHash);
    EXPECT_EQ(r.headers["Host"], "bucket.s3.amazonaws.com");
    EXPECT_EQ(r.headers["Content-Length"], "0");
    // Uses count() because indexing a map would create the very header that should be absent.
    EXPECT_EQ(r.headers.count("X-Amz-Security-Token"), 0u);
    EXPECT_EQ(r.headers["X-Amz-Meta-Note"], " \tpadded value\t ");
    // Lists the headers expected to be signed. Connection, Range and Content-Length are in the
    // request but not in this list, so they do not affect the signature.
    SigV4Parts p = sigV4Sign("GET", "/dir/x.bam", "",
                             {{"host", "bucket.s3.amazonaws.com"},
                              {"x-amz-content-sha256", kEmptyHash},
                              {"x-amz-date", "20240102T030405Z"},
                              {"x-amz-meta-note", "padded value"}},
                             kEmptyHash, "20240102T030405Z", "eu-west-1", "s3", "secret");
    EXPECT_EQ(r.headers["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/eu-west-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-note, Signature=" +
                  p.signature);

    HTTPRequest t;
    t.setUrl("https://bucket.s3.amazonaws.com/k");
    SigV4Auth("s3", "us-east-1", "AKID", "secret", "tok").authorizeAt(t, "20240102T030405Z");
    EXPECT_EQ(t.headers["X-Amz-Security-Token"], "tok");
    // The comma at the end of the searched text shows that the token is the last signed header,
    // with nothing after it.
    EXPECT_NE(t.headers["Authorization"].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                              "x-amz-security-token, "),
              std::string::npos);
}

}  // namespace
