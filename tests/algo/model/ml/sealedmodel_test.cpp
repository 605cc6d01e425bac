// The sealed model file: standard tools open what we seal (base64, openssl,
// zlib), the text layout, the key-pair settings, and hostile envelopes, each
// refused with its own text and without reading outside the blob.

#include "algo/model/ml/sealedmodel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "algo/model/ml/defaultmodelkeys.h"

#include "base/coop/threadcoop.h"
#include "base/endian.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/scopedenv.h"
#include "common/scratchdir.h"
#include "common/shell.h"
#include "common/testpool.h"

namespace {

const char* const ModelJson =
    "{\"Models\":{\"INDEL\":{\"Features\":\"DP,AD<0>[1]\",\"ModelType\":\"RF\",\"RF\":\"%YAML:1.0\\n\",\"cutoff\":0."
    "5},\"SNP\":{\"Features\":\"QUAL\",\"ModelType\":\"RF\",\"RF\":\"%YAML:1.0\\n\",\"cutoff\":0.25}}}";

// A key pair of the test's own, as DER and PEM files.
struct FixturePair {
    ScratchDir dir{"model-keys"};
    std::string certDer, certPem, keyDer, keyPem, pkcs8Pem;
    FixturePair()
    {
        certDer = dir.path("cert.der");
        certPem = dir.path("cert.pem");
        keyDer = dir.path("key.der");
        keyPem = dir.path("key.pem");
        pkcs8Pem = dir.path("pkcs8.pem");
        runCommand("cd " + shellQuote(dir.dir()) +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout pkcs8.pem -out cert.pem -days 2 "
                   "-subj /CN=fixture 2>/dev/null && openssl x509 -in cert.pem -outform DER -out cert.der && "
                   "openssl rsa -in pkcs8.pem -traditional -out key.pem 2>/dev/null && "
                   "openssl rsa -in pkcs8.pem -traditional -outform DER -out key.der 2>/dev/null && "
                   "chmod 600 pkcs8.pem key.pem key.der");
    }
};

std::string failure(void (*step)(std::string&), std::string data)
{
    try {
        step(data);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

std::string sealed(const std::string& text)
{
    std::string blob = text;
    sealModel(blob);
    return blob;
}

std::string today()
{
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
           std::to_string(local.tm_mday);
}

// A text of several deflate pieces, tree-like and repetitive as forests
// are, so that pieces lean on the window before them.
std::string forestLikeText(size_t length)
{
    std::string text = "{\"Models\":{\"SNP\":{\"RF\":\"";
    uint64_t state = 88172645463325252ull;
    while (text.size() < length) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        text += "{depth:" + std::to_string(state % 16) + ", value:0." + std::to_string(state % 1000003) +
                ", split:{var:" + std::to_string(state % 20) + ", le:" + std::to_string((state >> 20) % 99991) +
                "e-3}}\\n";
    }
    return text + "\"}}}";
}

// Base64 without the comment; the envelope split by Python's struct; the
// session key unwrapped by openssl pkeyutl, the payload decrypted by
// openssl enc and inflated by Python's zlib.
std::string openWithStandardTools(const FixturePair& pair, const std::string& modelFile)
{
    return runCommand(
        "cd " + shellQuote(pair.dir.dir()) + " && grep -v '^#' " + shellQuote(modelFile) +
        " | base64 -d > envelope && " +
        "/usr/bin/python3 -c '\n"
        "import struct\n"
        "b = open(\"envelope\", \"rb\").read()\n"
        "(n,) = struct.unpack(\"<i\", b[:4])\n"
        "open(\"wrapped\", \"wb\").write(b[4:4 + n])\n"
        "open(\"iv\", \"w\").write(b[4 + n:20 + n].hex())\n"
        "open(\"cipher\", \"wb\").write(b[20 + n:])\n"
        "' && openssl pkeyutl -decrypt -inkey " +
        shellQuote(pair.keyDer) +
        " -keyform DER -pkeyopt rsa_padding_mode:pkcs1 -in wrapped -out session && "
        "openssl enc -d -aes-128-cbc -K $(od -An -v -tx1 session | tr -d ' \\n') -iv $(cat iv) -in cipher -out z && "
        "/usr/bin/python3 -c 'import sys, zlib; sys.stdout.write(zlib.decompress(open(\"z\", "
        "\"rb\").read()).decode())'");
}

TEST(SealedModel, StandardToolsOpenOurFile)
{
    REQUIRE_PROGRAM("openssl");
    FixturePair pair;
    ScopedEnv cert("TARVESIM_MODEL_SEALING_CERT", pair.certDer.c_str());
    ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", pair.keyDer.c_str());
    ScratchDir dir("model-open");
    writeWhole(dir.path("model.bin"), modelFileText(sealed(ModelJson)));
    EXPECT_EQ(openWithStandardTools(pair, dir.path("model.bin")), ModelJson);

    // A long text sealed with a pool is deflated in pieces joined into one
    // zlib stream: the standard tools and openSealedModel read it whole,
    // and it is hardly longer than one compress call's stream.
    const std::string text = forestLikeText(5300000);
    TestPool pool(4);
    std::string blob = text;
    sealModel(blob, &pool.pool);
    writeWhole(dir.path("pieces.bin"), modelFileText(blob));
    std::string opened = openWithStandardTools(pair, dir.path("pieces.bin"));
    EXPECT_TRUE(opened == text) << "opened " << opened.size() << " bytes of " << text.size();
    std::string reopened = modelFileEnvelope(readWhole(dir.path("pieces.bin")));
    openSealedModel(reopened);
    EXPECT_TRUE(reopened == text) << "opened " << reopened.size() << " bytes of " << text.size();
    const size_t whole = sealed(text).size();
    EXPECT_LT(blob.size(), whole + whole / 100) << "one stream " << whole;
}

// A text sealed in slices: by one sealer, or by several whose texts are
// joined, with and without a pool; slices of any length, full pieces among
// them. The standard tools and openSealedModel read the same text.
TEST(SealedModel, SealedInSlicesOpensToTheWholeText)
{
    REQUIRE_PROGRAM("openssl");
    FixturePair pair;
    ScopedEnv cert("TARVESIM_MODEL_SEALING_CERT", pair.certDer.c_str());
    ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", pair.keyDer.c_str());
    ScratchDir dir("model-slices");
    const std::string text = forestLikeText(3500000);
    TestPool pool(4);
    for (bool withPool : {true, false}) {
        for (size_t cut : {size_t(0), size_t(1) << 20, size_t(1234567)}) {
            SCOPED_TRACE(std::to_string(withPool) + " cut " + std::to_string(cut));
            thread_coop* threads = withPool ? &pool.pool : nullptr;
            // The part after `cut` deflated first, by a sealer of its own.
            ModelSealer tail(threads);
            for (size_t at = cut; at < text.size(); at += 70001)
                tail.append(text.data() + at, std::min<size_t>(70001, text.size() - at));
            ModelSealer whole(threads);
            whole.append(text.data(), std::min(cut, size_t(5)));
            if (cut > 5)
                whole.append(text.data() + 5, cut - 5);
            whole.append(std::move(tail));
            std::string blob = whole.finish();
            writeWhole(dir.path("slices.bin"), modelFileText(blob));
            std::string opened = openWithStandardTools(pair, dir.path("slices.bin"));
            EXPECT_TRUE(opened == text) << "opened " << opened.size() << " bytes of " << text.size();
            openSealedModel(blob);
            EXPECT_TRUE(blob == text) << "opened " << blob.size() << " bytes of " << text.size();
        }
    }
    ModelSealer empty;
    std::string blob = empty.finish();
    openSealedModel(blob);
    EXPECT_EQ(blob, "");
}

TEST(SealedModel, FileLayout)
{
    std::string before = today();
    std::string text = modelFileText(sealed(ModelJson));
    std::string after = today();
    std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("^##Created on [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? by Tarvesim Inc $")))
        << lines[0];
    EXPECT_TRUE(lines[0] == "##Created on " + before + " by Tarvesim Inc " ||
                lines[0] == "##Created on " + after + " by Tarvesim Inc ")
        << lines[0];
    EXPECT_EQ(text.back(), '\n');
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    EXPECT_GT(lines.back().size(), 0u);
    EXPECT_LE(lines.back().size(), 64u);

    // The same envelope read from the text, from the text with "#" lines
    // between its Base64 lines, and raw.
    std::string envelope = modelFileEnvelope(text);
    std::string commented = lines[0] + "\n#\n" + lines[1] + "\n# a note\n";
    for (size_t i = 2; i < lines.size(); ++i)
        commented += lines[i] + "\n#\n";
    EXPECT_EQ(modelFileEnvelope(commented), envelope);
    EXPECT_EQ(modelFileEnvelope(envelope), envelope);
    std::string opened = envelope;
    openSealedModel(opened);
    EXPECT_EQ(opened, ModelJson);

    // Fresh session key and IV every time.
    std::string again = sealed(ModelJson);
    EXPECT_NE(again, envelope);
    openSealedModel(again);
    EXPECT_EQ(again, ModelJson);
}

TEST(SealedModel, KeyPairSettings)
{
    REQUIRE_PROGRAM("openssl");
    FixturePair pair;
    std::string byDefault;
    {
        ScopedEnv cert("TARVESIM_MODEL_SEALING_CERT", nullptr);
        ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", "");
        byDefault = sealed(ModelJson);
        std::string opened = byDefault;
        openSealedModel(opened);
        EXPECT_EQ(opened, ModelJson);
        checkModelSealingCertificate();
        checkModelOpeningKey();
    }
    // DER and PEM files, PKCS #1 and #8 keys.
    for (const std::string& certPath : {pair.certDer, pair.certPem}) {
        ScopedEnv cert("TARVESIM_MODEL_SEALING_CERT", certPath.c_str());
        std::string blob = sealed(ModelJson);
        EXPECT_EQ(failure(openSealedModel, blob), "EVP SealInit failed in decryption\n") << "opened by the default key";
        for (const std::string& keyPath : {pair.keyDer, pair.keyPem, pair.pkcs8Pem}) {
            ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", keyPath.c_str());
            testing::internal::CaptureStderr();
            std::string opened = blob;
            openSealedModel(opened);
            EXPECT_EQ(opened, ModelJson) << certPath << " " << keyPath;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(failure(openSealedModel, byDefault), "EVP SealInit failed in decryption\n");
        }
    }
    // Bad settings fail their check, as algorithms call it while built,
    // naming the setting and its file: a file that is not there, the
    // other half of the pair, a folder, and an EC pair (which sealed a
    // model only to fail after the training, and opened none).
    const std::string missing = pair.dir.path("absent.der");
    const std::string ecKey = pair.dir.path("ec.key"), ecCert = pair.dir.path("ec.pem");
    runCommand("cd " + shellQuote(pair.dir.dir()) +
               " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null && openssl req -new "
               "-x509 -key ec.key -out ec.pem -days 2 -subj /CN=ec 2>/dev/null && chmod 600 ec.key");
    const std::string certSetting = "TARVESIM_MODEL_SEALING_CERT", keySetting = "TARVESIM_MODEL_OPENING_KEY";
    struct Case {
        const std::string &setting, &path;
        std::string text;
    } cases[] = {
        {certSetting, missing,
         "Failed to read model key file " + missing + " (" + certSetting + "): No such file or directory\n"},
        {keySetting, missing,
         "Failed to read model key file " + missing + " (" + keySetting + "): No such file or directory\n"},
        {certSetting, pair.dir.dir(),
         "Failed to read model key file " + pair.dir.dir() + " (" + certSetting + "): Is a directory\n"},
        {certSetting, pair.keyDer,
         "X509 decode failed: " + certSetting + " names " + pair.keyDer +
             ", which holds no X.509 certificate (DER or PEM)\n"},
        {keySetting, pair.certDer,
         "key cannot be found: " + keySetting + " names " + pair.certDer +
             ", which holds no private key (PKCS #1 or #8, DER or PEM)\n"},
        {certSetting, ecCert,
         "EVP SealInit failed: " + certSetting + " names " + ecCert +
             ", a certificate whose key is EC; model files are sealed with RSA keys only\n"},
        {keySetting, ecKey,
         "key cannot be found: " + keySetting + " names " + ecKey +
             ", which holds a key of type EC; model files are opened with RSA keys only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + "=" + c.path);
        ScopedEnv setting(c.setting.c_str(), c.path.c_str());
        const bool sealing = c.setting == certSetting;
        EXPECT_EQ(failure(
                      sealing ? +[](std::string&) { checkModelSealingCertificate(); }
                              : +[](std::string&) { checkModelOpeningKey(); },
                      ""),
                  c.text);
        // Sealing and opening themselves fail the same way.
        EXPECT_EQ(sealing ? failure([](std::string& t) { sealModel(t); }, ModelJson)
                          : failure(openSealedModel, byDefault),
                  c.text);
    }
    // A private key others may read is used, with a warning naming the file
    // and no key material.
    ASSERT_EQ(chmod(pair.keyDer.c_str(), 0644), 0);
    ScopedEnv cert("TARVESIM_MODEL_SEALING_CERT", pair.certDer.c_str());
    ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", pair.keyDer.c_str());
    std::string blob = sealed(ModelJson);
    testing::internal::CaptureStderr();
    openSealedModel(blob);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: the model opening key " + pair.keyDer + " is readable by group or others\n");
    EXPECT_EQ(blob, ModelJson);
}

// An envelope under the default pair around any plaintext, made here with
// OpenSSL's envelope calls, for payloads sealModel would never produce.
std::string sealedRaw(const std::string& plain)
{
    const unsigned char* p = defaultModelSealingCertificate;
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(defaultModelSealingCertificateSize));
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> wrapped(static_cast<size_t>(EVP_PKEY_get_size(publicKey)));
    unsigned char iv[16];
    unsigned char* keys[1] = {wrapped.data()};
    int wrappedLength = 0;
    EXPECT_EQ(EVP_SealInit(context, EVP_aes_128_cbc(), keys, &wrappedLength, iv, &publicKey, 1), 1);
    std::string out(4 + static_cast<size_t>(wrappedLength) + 16 + plain.size() + 16, '\0');
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);
    storeLE32(o, static_cast<uint32_t>(wrappedLength));
    std::memcpy(o + 4, wrapped.data(), static_cast<size_t>(wrappedLength));
    std::memcpy(o + 4 + wrappedLength, iv, 16);
    int at = 4 + wrappedLength + 16, written = 0;
    EVP_SealUpdate(context, o + at, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                   static_cast<int>(plain.size()));
    at += written;
    EVP_SealFinal(context, o + at, &written);
    out.resize(static_cast<size_t>(at + written));
    EVP_CIPHER_CTX_free(context);
    X509_free(certificate);
    return out;
}

std::string compressed(const std::string& text)
{
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::string out(length, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(text.data()),
             static_cast<uLong>(text.size()));
    out.resize(length);
    return out;
}

std::string withLength(std::string blob, int32_t n)
{
    storeLE32(&blob[0], static_cast<uint32_t>(n));
    return blob;
}

TEST(SealedModel, HostileEnvelopes)
{
    ScopedEnv cert("TARVESIM_MODEL_SEALING_CERT", nullptr);
    ScopedEnv key("TARVESIM_MODEL_OPENING_KEY", nullptr);
    const std::string good = sealed(ModelJson);
    const int32_t n = static_cast<int32_t>(loadLE32(good.data()));
    ASSERT_EQ(n, 256);
    // The last byte of the block before the last (or of the IV) is XORed
    // into the last plaintext byte, its padding length: 1 to 16 becomes 0x44
    // or more, never valid. Flipping the last block itself made its padding
    // random, valid about once in 256 runs.
    std::string flipped = good;
    flipped[flipped.size() - 17] ^= 0x55;
    std::string cutBlock = good.substr(0, good.size() - 1);
    struct Case {
        const char* what;
        std::string blob;
        const char* error;
    } cases[] = {
        {"empty", "", "EVP SealInit failed in decryption\n"},
        {"three bytes", good.substr(0, 3), "EVP SealInit failed in decryption\n"},
        {"n = -1", withLength(good, -1), "EVP SealInit failed in decryption\n"},
        {"n = 0", withLength(good, 0), "EVP SealInit failed in decryption\n"},
        {"n above the key size", withLength(good, 257), "EVP SealInit failed in decryption\n"},
        {"n > L - 20", withLength(good.substr(0, 300), 290), "EVP SealInit failed in decryption\n"},
        {"no cipher block", good.substr(0, 4 + 256 + 16), "EVP SealInit failed in decryption\n"},
        {"ciphertext not whole blocks", cutBlock, "EVP SealInit failed in decryption\n"},
        {"flipped last block", flipped, "EVP final seal failed in decryption\n"},
        {"plaintext not zlib", sealedRaw("this is not a zlib stream"), "Failed to decompress model\n"},
        {"cut zlib stream", sealedRaw(compressed(ModelJson).substr(0, 20)), "Failed to decompress model\n"},
        {"zlib bomb", sealedRaw(compressed(std::string(16 << 20, 'x'))), "Failed to decompress model\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(openSealedModel, c.blob), c.error) << c.what;

    // Base64 that does not decode.
    EXPECT_EQ(failure([](std::string& t) { t = modelFileEnvelope(t); }, "##Created\nAAA*\n"),
              "Failed to decompress model\n");
    EXPECT_EQ(failure([](std::string& t) { t = modelFileEnvelope(t); }, "##Created\nAAAAA\n"),
              "Failed to decompress model\n");
}

}  // namespace
