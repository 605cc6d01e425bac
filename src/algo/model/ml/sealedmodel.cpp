#include "algo/model/ml/sealedmodel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "algo/model/ml/defaultmodelkeys.h"
#include "base/base64.h"
#include "base/coop/threadcoop.h"
#include "base/endian.h"
#include "base/env.h"
#include "base/errfmt.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
typedef std::unique_ptr<X509, X509Free> X509Ptr;
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;
typedef std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> CipherContextPtr;

[[noreturn]] void sealFailure(const char* text)
{
    throw std::runtime_error(text);
}

// Key material: the file a setting names, or the built-in default. The
// bytes of a private key are wiped when the holder goes.
struct KeyBytes {
    std::vector<unsigned char> bytes;
    bool pem = false;
    ~KeyBytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// A failure of the key material a setting names: the fixed text, then the
// setting and its file, then the cause.
[[noreturn]] void settingFailure(const char* text, const char* setting, const std::string& path, const char* cause)
{
    std::string fixed = text;
    while (!fixed.empty() && (fixed.back() == '\n' || fixed.back() == ' '))
        fixed.pop_back();
    throw std::runtime_error(formatMessage("%s: %s names %s, %s\n", fixed.c_str(), setting, path.c_str(), cause));
}

// Model files are sealed and opened with RSA keys only (the session key is
// wrapped with PKCS #1 v1.5); another kind fails only when used.
bool rsaKey(EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "RSA");
}

std::string keyTypeName(EVP_PKEY* key)
{
    const char* name = EVP_PKEY_get0_type_name(key);
    return name ? name : "unknown";
}

void readKeyFile(const char* setting, const std::string& path, KeyBytes& key)
{
    // A FIFO nobody writes would block the open, while the algorithm is
    // built.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw std::runtime_error(
            formatMessage("Failed to read model key file %s (%s): not a regular file\n", path.c_str(), setting));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error(
            formatMessage("Failed to read model key file %s (%s): %s\n", path.c_str(), setting, strerror(errno)));
    unsigned char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        key.bytes.insert(key.bytes.end(), buffer, buffer + n);
    int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (error)
        throw std::runtime_error(
            formatMessage("Failed to read model key file %s (%s): %s\n", path.c_str(), setting, strerror(error)));
    static const char pemStart[] = "-----BEGIN";
    for (size_t i = 0; i + sizeof pemStart - 1 <= key.bytes.size() && i < 256; ++i) {
        if (std::memcmp(key.bytes.data() + i, pemStart, sizeof pemStart - 1) == 0) {
            key.pem = true;
            break;
        }
    }
}

X509Ptr loadCertificate()
{
    std::string path = envString(kEnvModelSealingCert, "");
    KeyBytes key;
    if (path.empty())
        key.bytes.assign(defaultModelSealingCertificate,
                         defaultModelSealingCertificate + defaultModelSealingCertificateSize);
    else
        readKeyFile(kEnvModelSealingCert, path, key);
    X509* certificate = nullptr;
    if (key.pem) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.bytes.data(), static_cast<int>(key.bytes.size())));
        certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    } else {
        const unsigned char* p = key.bytes.data();
        certificate = d2i_X509(nullptr, &p, static_cast<long>(key.bytes.size()));
    }
    if (!certificate && !path.empty())
        settingFailure("X509 decode failed\n", kEnvModelSealingCert, path,
                       "which holds no X.509 certificate (DER or PEM)");
    if (!certificate)
        sealFailure("X509 decode failed\n");
    X509Ptr owned(certificate);
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    if (!publicKey && !path.empty())
        settingFailure("Failed to get public key", kEnvModelSealingCert, path,
                       "a certificate whose public key cannot be read");
    if (!publicKey)
        sealFailure("Failed to get public key");
    if (!rsaKey(publicKey) && !path.empty())
        settingFailure(
            "EVP SealInit failed\n", kEnvModelSealingCert, path,
            ("a certificate whose key is " + keyTypeName(publicKey) + "; model files are sealed with RSA keys only")
                .c_str());
    return owned;
}

// The passphrase callback of the key readers: no passphrase, and the ask
// noted in the flag `u` points at.
int refusePassphrase(char*, int, int, void* u)
{
    *static_cast<bool*>(u) = true;
    return -1;
}

PkeyPtr loadOpeningKey()
{
    std::string path = envString(kEnvModelOpeningKey, "");
    KeyBytes key;
    if (path.empty()) {
        key.bytes.assign(defaultModelOpeningKey, defaultModelOpeningKey + defaultModelOpeningKeySize);
    } else {
        readKeyFile(kEnvModelOpeningKey, path, key);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
            fprintf(stderr, "Warning: the model opening key %s is readable by group or others\n", path.c_str());
    }
    EVP_PKEY* pkey = nullptr;
    // A key under a passphrase is not opened: without a callback the
    // library asked for the passphrase on the terminal (and waited there)
    // in the middle of a run. The callback gives none and notes the ask.
    bool encrypted = false;
    if (key.pem) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.bytes.data(), static_cast<int>(key.bytes.size())));
        pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &encrypted) : nullptr;
    } else {
        const unsigned char* p = key.bytes.data();
        pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.bytes.size()));
        if (!pkey) {
            // An encrypted PKCS #8 key in DER.
            p = key.bytes.data();
            X509_SIG* sealed = d2i_X509_SIG(nullptr, &p, static_cast<long>(key.bytes.size()));
            encrypted = sealed != nullptr;
            X509_SIG_free(sealed);
        }
    }
    if (!pkey && !path.empty() && encrypted)
        settingFailure("key cannot be found \n", kEnvModelOpeningKey, path,
                       "the key is encrypted: give an unencrypted key (openssl pkey -in KEY -out PLAIN.key)");
    if (!pkey && !path.empty())
        settingFailure("key cannot be found \n", kEnvModelOpeningKey, path,
                       "which holds no private key (PKCS #1 or #8, DER or PEM)");
    if (!pkey)
        sealFailure("key cannot be found \n");
    PkeyPtr owned(pkey);
    if (!rsaKey(pkey) && !path.empty())
        settingFailure(
            "key cannot be found \n", kEnvModelOpeningKey, path,
            ("which holds a key of type " + keyTypeName(pkey) + "; model files are opened with RSA keys only").c_str());
    return owned;
}

// Pieces of the text deflated at once: long enough that their seams (an
// empty stored block each) cost nothing, short enough to share a long text
// among the pool's threads.
const size_t deflatePieceSize = 1u << 20;
// The window a piece is primed with: all deflate can look back.
const size_t deflateWindow = 32768;
// ISA-L's highest level: about 8 times zlib's default level in speed, for
// an output about a tenth longer; the stream is plain deflate all the same.
const int deflateLevel = 3;

// Buffers fresh from the system are faulted in a page at a time, which on
// a virtual machine costs more than filling them: ask for huge pages on
// the long ones before they are first touched (a hint, ignored where the
// system has none).
void reserveLarge(std::string& text, size_t size)
{
    text.reserve(size);
    if (size < (8u << 20))
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(text.data()) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(text.data()) + size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// One thread's deflate state, ISA-L's level buffer and the room a piece is
// deflated into, reused piece after piece (fresh pages cost more to fault
// in than the piece to deflate).
struct PieceDeflater {
    isal_zstream stream;
    std::vector<uint8_t> levelBuffer = std::vector<uint8_t>(ISAL_DEF_LVL3_DEFAULT);
    std::vector<uint8_t> out;
};

// Raw deflate of data[0, size) primed with the `windowSize` bytes before
// it; ends byte-aligned by a sync flush (an empty stored block), or with
// the final block for the text's last piece.
void deflatePiece(const char* data, size_t windowSize, size_t size, bool last, std::string& out)
{
    thread_local std::unique_ptr<PieceDeflater> deflater;
    if (!deflater)
        deflater.reset(new PieceDeflater);
    isal_zstream& stream = deflater->stream;
    isal_deflate_init(&stream);
    stream.level = deflateLevel;
    stream.level_buf = deflater->levelBuffer.data();
    stream.level_buf_size = static_cast<uint32_t>(deflater->levelBuffer.size());
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.flush = SYNC_FLUSH;
    stream.end_of_stream = last ? 1 : 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    if (windowSize > 0 && isal_deflate_set_dict(&stream, bytes - windowSize, static_cast<uint32_t>(windowSize)) != 0)
        sealFailure("out of memory\n");
    // Room for the piece stored as it is, its blocks' headers and the flush;
    // grown should the output not fit after all.
    std::vector<uint8_t>& room = deflater->out;
    if (room.size() < size + size / 16 + 1024)
        room.resize(size + size / 16 + 1024);
    stream.next_in = bytes;
    stream.avail_in = static_cast<uint32_t>(size);
    size_t written = 0;
    for (;;) {
        stream.next_out = room.data() + written;
        stream.avail_out = static_cast<uint32_t>(room.size() - written);
        const uint32_t before = stream.avail_out;
        if (isal_deflate(&stream) != COMP_OK)
            sealFailure("output buffer was not large enough!\n");
        written += before - stream.avail_out;
        const bool done =
            last ? stream.internal_state.state == ZSTATE_END : stream.avail_in == 0 && stream.avail_out > 0;
        if (done)
            break;
        room.resize(room.size() * 2);
    }
    out.assign(reinterpret_cast<const char*>(room.data()), written);
}

uLong pieceChecksum(const char* data, size_t size)
{
    return isal_adler32(1, reinterpret_cast<const unsigned char*>(data), size);
}

// The zlib stream's first two bytes: CMF 0x78 (deflate, 32 KiB window),
// FLG 0x9c (default level, check bits).
const char zlibHeader[2] = {'\x78', '\x9c'};

// A zlib stream's header, with room reserved for a deflated body of `body`
// bytes and the checksum after it: the joined pieces are appended in place.
std::string startZlibStream(size_t body)
{
    std::string stream;
    try {
        reserveLarge(stream, sizeof zlibHeader + body + 4);
    } catch (const std::bad_alloc&) {
        sealFailure("out of memory\n");
    }
    stream.append(zlibHeader, sizeof zlibHeader);
    return stream;
}

void appendChecksum(std::string& stream, uLong checksum)
{
    unsigned char trailer[4] = {static_cast<unsigned char>(checksum >> 24), static_cast<unsigned char>(checksum >> 16),
                                static_cast<unsigned char>(checksum >> 8), static_cast<unsigned char>(checksum)};
    stream.append(reinterpret_cast<const char*>(trailer), 4);
}

// One zlib stream of the text deflated in pieces, by the pool's threads
// when there is a pool: the zlib header, the pieces in order, the Adler-32
// of the whole text.
std::string compressText(const std::string& text, thread_coop* pool)
{
    if (pool && pool->threadCount() <= 1)
        pool = nullptr;
    const size_t pieces = std::max<size_t>(1, (text.size() + deflatePieceSize - 1) / deflatePieceSize);
    std::vector<std::string> out(pieces);
    std::vector<uLong> checksums(pieces);
    std::vector<std::future<void>> futures;
    futures.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        auto work = [&text, &out, &checksums, i, pieces] {
            const size_t begin = i * deflatePieceSize, end = std::min(text.size(), begin + deflatePieceSize);
            const size_t window = std::min(begin, deflateWindow);
            deflatePiece(text.data() + begin, window, end - begin, i + 1 == pieces, out[i]);
            checksums[i] = pieceChecksum(text.data() + begin, end - begin);
        };
        if (pool)
            futures.push_back(pool->submit(work));
        else
            work();
    }
    if (pool)
        pool->waitAll(futures);
    size_t body = 0;
    for (const std::string& piece : out)
        body += piece.size();
    std::string stream = startZlibStream(body);
    uLong checksum = checksums[0];
    for (size_t i = 0; i < pieces; ++i) {
        stream += out[i];
        std::string().swap(out[i]);
        if (i > 0)
            checksum =
                adler32_combine(checksum, checksums[i],
                                static_cast<z_off_t>(std::min(deflatePieceSize, text.size() - i * deflatePieceSize)));
    }
    appendChecksum(stream, checksum);
    return stream;
}

// Gives back the pages of a long string's buffer past its text (they read
// as zeros if ever used again), so room reserved for a guess costs nothing
// once the text is shorter.
void releaseSpareRoom(std::string& text, size_t room)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(text.data()) + text.size() + 1 + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(text.data()) + room) & ~(page - 1);
    if (end > begin && end - begin >= (4u << 20))
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Inflates a zlib stream into text, at most `limit` bytes of it, straight
// into the text's own buffer: room for 6 times the stream at first (a
// model's JSON inflates to about 4 times), doubled while it falls short.
void inflateText(const unsigned char* data, size_t size, size_t limit, std::string& text)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK)
        sealFailure("out of memory in decompression\n");
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    size_t produced = 0;
    int status = Z_OK;
    try {
        text.clear();
        const size_t first = std::min(limit, std::max<size_t>(size * 6, 4096));
        reserveLarge(text, first);
        text.resize(first);
        while (status == Z_OK) {
            if (produced == text.size()) {
                if (text.size() >= limit)
                    break;
                std::string larger;
                const size_t room = std::min(limit, text.size() * 2);
                reserveLarge(larger, room);
                larger.append(text.data(), produced);
                larger.resize(room);
                text.swap(larger);
            }
            const size_t room = std::min<size_t>(text.size() - produced, 1u << 30);
            stream.next_out = reinterpret_cast<Bytef*>(&text[produced]);
            stream.avail_out = static_cast<uInt>(room);
            status = inflate(&stream, Z_NO_FLUSH);
            produced += room - stream.avail_out;
            // No progress with input left over and room to write: cut short.
            if (status == Z_BUF_ERROR && stream.avail_out > 0)
                break;
            if (status == Z_BUF_ERROR)
                status = Z_OK;
        }
    } catch (const std::bad_alloc&) {
        status = Z_MEM_ERROR;
    }
    inflateEnd(&stream);
    if (status == Z_MEM_ERROR)
        sealFailure("out of memory in decompression\n");
    if (status != Z_STREAM_END)
        sealFailure("Failed to decompress model\n");
    const size_t room = text.size();
    text.resize(produced);
    releaseSpareRoom(text, room);
}

}  // namespace

void checkModelSealingCertificate()
{
    loadCertificate();
}

void checkModelOpeningKey()
{
    loadOpeningKey();
}

std::string modelOpeningKeySource()
{
    const std::string path = envString(kEnvModelOpeningKey, "");
    if (path.empty())
        return std::string("the built-in key (") + kEnvModelOpeningKey + " is unset)";
    return std::string("the key ") + kEnvModelOpeningKey + " names (" + path + ")";
}

namespace {

// The envelope of a zlib stream: the wrapped session key, the IV and the
// ciphertext.
std::string envelopeOf(const std::string& compressed)
{
    X509Ptr certificate = loadCertificate();
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate.get());
    if (!publicKey)
        sealFailure("Failed to get public key");
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    int keySize = EVP_PKEY_get_size(publicKey);
    std::vector<unsigned char> wrappedKey(static_cast<size_t>(std::max(keySize, 1)));
    unsigned char iv[EVP_MAX_IV_LENGTH];
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    unsigned char* keys[1] = {wrappedKey.data()};
    int wrappedLength = 0;
    if (!context || EVP_SealInit(context.get(), cipher, keys, &wrappedLength, iv, &publicKey, 1) != 1)
        sealFailure("EVP SealInit failed\n");
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    const size_t envelopeSize = 4 + static_cast<size_t>(wrappedLength) + static_cast<size_t>(ivLength) +
                                compressed.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    std::string envelope;
    reserveLarge(envelope, envelopeSize);
    envelope.resize(envelopeSize);
    unsigned char* out = reinterpret_cast<unsigned char*>(&envelope[0]);
    storeLE32(out, static_cast<uint32_t>(wrappedLength));
    std::memcpy(out + 4, wrappedKey.data(), static_cast<size_t>(wrappedLength));
    std::memcpy(out + 4 + wrappedLength, iv, static_cast<size_t>(ivLength));
    size_t at = 4 + static_cast<size_t>(wrappedLength) + static_cast<size_t>(ivLength);
    int written = 0;
    if (EVP_SealUpdate(context.get(), out + at, &written, reinterpret_cast<const unsigned char*>(compressed.data()),
                       static_cast<int>(compressed.size())) != 1)
        sealFailure("EVP SealUpdate failed\n");
    at += static_cast<size_t>(written);
    if (EVP_SealFinal(context.get(), out + at, &written) != 1)
        sealFailure("EVP final seal failed\n");
    at += static_cast<size_t>(written);
    envelope.resize(at);
    return envelope;
}

}  // namespace

void sealModel(std::string& text, thread_coop* pool)
{
    std::string envelope = envelopeOf(compressText(text, pool));
    text.swap(envelope);
}

// A piece of the text being deflated: its bytes behind the window before
// them, until it is done; then its deflated bytes.
struct ModelSealer::Piece {
    std::string input, out;
    size_t window = 0, length = 0;
    uLong checksum = 0;
    std::future<void> done;
    bool waited = false;
};

ModelSealer::ModelSealer(thread_coop* pool_) : pool(pool_ && pool_->threadCount() > 1 ? pool_ : nullptr) {}

ModelSealer::~ModelSealer()
{
    // Tasks still running write into the pieces: let them end first.
    for (auto& piece : pieces) {
        if (piece->waited)
            continue;
        try {
            waitPiece(*piece);
        } catch (...) {
        }
    }
}

void ModelSealer::waitPiece(Piece& piece)
{
    piece.waited = true;
    if (!piece.done.valid())
        return;
    if (pool)
        pool->wait(piece.done);
    else
        piece.done.get();
}

void ModelSealer::append(const char* data, size_t size)
{
    // A full piece starts once more text follows it: the last piece is
    // the one finish() closes. The room for a piece is taken with the first
    // text: a sealer that is only handed deflated pieces (one per tree of a
    // forest trained tree by tree) holds none.
    if (size > 0 && current.capacity() < deflatePieceSize)
        current.reserve(deflatePieceSize);
    while (size > 0) {
        if (current.size() == deflatePieceSize)
            startPiece(false);
        const size_t take = std::min(size, deflatePieceSize - current.size());
        current.append(data, take);
        data += take;
        size -= take;
    }
}

void ModelSealer::startPiece(bool last)
{
    std::unique_ptr<Piece> piece(new Piece);
    piece->window = window.size();
    piece->length = current.size();
    piece->input.reserve(window.size() + current.size());
    piece->input.append(window).append(current);
    // The next piece's window: the last 32 KiB of the text so far.
    const size_t keep = std::min(deflateWindow, piece->input.size());
    window.assign(piece->input, piece->input.size() - keep, keep);
    current.clear();
    Piece* p = piece.get();
    auto work = [p, last] {
        const char* data = p->input.data() + p->window;
        deflatePiece(data, p->window, p->length, last, p->out);
        p->checksum = pieceChecksum(data, p->length);
        std::string().swap(p->input);
    };
    if (!pool) {
        work();
        piece->waited = true;
        pieces.push_back(std::move(piece));
        return;
    }
    piece->done = pool->submit(work);
    pieces.push_back(std::move(piece));
    // Pieces waiting for a thread hold their text: keep a few per thread.
    size_t running = 0;
    for (auto& q : pieces)
        running += q->waited ? 0 : 1;
    for (auto& q : pieces) {
        if (running <= 2 * static_cast<size_t>(pool->threadCount()))
            break;
        if (!q->waited) {
            waitPiece(*q);
            --running;
        }
    }
}

void ModelSealer::append(ModelSealer&& other)
{
    // Each side's open piece ends by a sync flush; the other's first piece
    // was primed with nothing, so it decodes after any text.
    if (!current.empty())
        startPiece(false);
    if (!other.current.empty())
        other.startPiece(false);
    for (auto& piece : other.pieces)
        pieces.push_back(std::move(piece));
    other.pieces.clear();
    if (!other.window.empty())
        window.swap(other.window);
    other.window.clear();
}

std::string ModelSealer::finish()
{
    startPiece(true);
    size_t body = 0;
    for (auto& piece : pieces) {
        if (!piece->waited)
            waitPiece(*piece);
        body += piece->out.size();
    }
    std::string stream = startZlibStream(body);
    uLong checksum = adler32(0, nullptr, 0);
    for (auto& piece : pieces) {
        stream += piece->out;
        std::string().swap(piece->out);
        checksum = adler32_combine(checksum, piece->checksum, static_cast<z_off_t>(piece->length));
    }
    pieces.clear();
    appendChecksum(stream, checksum);
    return envelopeOf(stream);
}

void openSealedModel(std::string& blob)
{
    PkeyPtr key = loadOpeningKey();
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    const size_t ivLength = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
    const size_t blockSize = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    const size_t total = blob.size();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(blob.data());
    // The lengths must describe the blob: a wrapped key no longer than the
    // key's size, and at least one whole cipher block after the IV.
    if (total < 4)
        sealFailure("EVP SealInit failed in decryption\n");
    const int32_t n = static_cast<int32_t>(loadLE32(in));
    const size_t keySize = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    if (n <= 0 || static_cast<size_t>(n) > keySize || total < 4 + static_cast<size_t>(n) + ivLength + blockSize)
        sealFailure("EVP SealInit failed in decryption\n");
    const size_t cipherLength = total - 4 - static_cast<size_t>(n) - ivLength;
    if (cipherLength % blockSize != 0 || cipherLength > static_cast<size_t>(INT32_MAX))
        sealFailure("EVP SealInit failed in decryption\n");
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context || EVP_OpenInit(context.get(), cipher, in + 4, n, in + 4 + n, key.get()) != 1)
        sealFailure("EVP SealInit failed in decryption\n");
    // Deciphered in place: each block is read before its plain text is
    // written over it, and the last one is held back until the final call.
    unsigned char* plain = reinterpret_cast<unsigned char*>(&blob[0]) + 4 + n + ivLength;
    int written = 0, last = 0;
    if (EVP_OpenUpdate(context.get(), plain, &written, plain, static_cast<int>(cipherLength)) != 1)
        sealFailure("EVP SealUpdate failed in decryption\n");
    if (EVP_OpenFinal(context.get(), plain + written, &last) != 1)
        sealFailure("EVP final seal failed in decryption\n");
    const size_t plainLength = static_cast<size_t>(written) + static_cast<size_t>(last);
    const size_t ceiling = 2048ull << 20;
    const size_t limit = plainLength > ceiling / 1024 ? ceiling : plainLength * 1024;
    std::string text;
    inflateText(plain, plainLength, limit, text);
    blob.swap(text);
}

std::string modelFileText(const std::string& envelope)
{
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char line[80];
    const int length = std::snprintf(line, sizeof line, "##Created on %d-%d-%d by Tarvesim Inc \n",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const size_t size = static_cast<size_t>(length) + base64EncodedSize(envelope.size(), false);
    std::string text;
    reserveLarge(text, size);
    text.resize(size);
    std::memcpy(&text[0], line, static_cast<size_t>(length));
    base64EncodeTo(envelope.data(), envelope.size(), false, &text[static_cast<size_t>(length)]);
    return text;
}

std::string modelFileEnvelope(const std::string& fileBytes)
{
    if (fileBytes.empty() || fileBytes[0] != '#')
        return fileBytes;
    // Lines of Base64 between comment lines, decoded where they stand: the
    // envelope is at most 3 bytes for every 4 characters of the file.
    std::string envelope;
    reserveLarge(envelope, fileBytes.size() / 4 * 3 + 3);
    envelope.resize(fileBytes.size() / 4 * 3 + 3);
    uint8_t* const start = reinterpret_cast<uint8_t*>(&envelope[0]);
    uint8_t* out = start;
    Base64Decoder decoder(true);
    bool anyLine = false;
    for (size_t at = 0; at < fileBytes.size() && out;) {
        size_t end = fileBytes.find('\n', at);
        if (end == std::string::npos)
            end = fileBytes.size();
        if (fileBytes[at] != '#') {
            out = decoder.decode(fileBytes.data() + at, end - at, out);
            anyLine = true;
        }
        at = end + 1;
    }
    if (!out || (anyLine && !decoder.complete()))
        sealFailure("Failed to decompress model\n");
    envelope.resize(static_cast<size_t>(out - start));
    return envelope;
}

bool readModelFileBytes(const std::string& path, std::string& bytes)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    bytes.clear();
    // A regular file is read at its size in one call; anything else, or a
    // file that grows meanwhile, block by block to its end.
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        reserveLarge(bytes, static_cast<size_t>(st.st_size));
        bytes.resize(static_cast<size_t>(st.st_size));
        bytes.resize(std::fread(&bytes[0], 1, bytes.size(), in));
    }
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        bytes.append(block, n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    return !failed;
}
