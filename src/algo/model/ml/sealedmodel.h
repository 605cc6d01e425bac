#ifndef ALGO_MODEL_ML_SEALEDMODEL_H
#define ALGO_MODEL_ML_SEALEDMODEL_H

// The sealed model file that carries trained forests from "TNModelTrain" to
// "TNModelApply". From the outside in: a comment line and the Base64 text
// (64-character lines) of an envelope; the envelope (a 4-byte little-endian
// length n, an AES-128 session key wrapped with RSA PKCS #1 v1.5 in n bytes,
// a 16-byte IV, and the AES-128-CBC ciphertext); a zlib stream; the model
// JSON. sealModel and openSealedModel turn JSON into envelope bytes and back;
// the writer and reader layers below add and remove the text around it.
//
// The key pair comes from the settings TARVESIM_MODEL_SEALING_CERT (an X.509
// certificate, read when sealing) and TARVESIM_MODEL_OPENING_KEY (an RSA
// private key, PKCS #1 or #8, read when opening), each a DER or PEM file;
// unset or empty they mean the built-in default pair, which is public and
// gives files neither confidentiality nor authenticity. Opened payloads
// stay untrusted input. No key bytes are ever printed.
//
// Every failure throws std::runtime_error with a fixed text, ending in
// "\n" as printed: the sealing texts ("output buffer was not large
// enough!\n", "out of memory\n", "X509 decode failed\n", "Failed to get
// public key", "EVP SealInit failed\n", "EVP SealUpdate failed\n", "EVP final
// seal failed\n"), the opening texts ("key cannot be found \n", "EVP
// SealInit failed in decryption\n" also for an envelope whose lengths do not
// fit, "EVP SealUpdate failed in decryption\n", "EVP final seal failed in
// decryption\n", "out of memory in decompression\n", "Failed to decompress
// model\n" for a damaged, cut or oversized zlib stream and for Base64 that
// does not decode), and "Failed to read model key file PATH (SETTING):
// REASON\n". Key material a setting names that cannot be used fails with
// the fixed text, the setting, its file and the cause: "X509 decode failed:
// TARVESIM_MODEL_SEALING_CERT names PATH, which holds no X.509 certificate
// (DER or PEM)\n"; a key that is not RSA is refused while it is read.

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>

class thread_coop;

// Replaces the JSON text by the envelope bytes. The text is deflated in
// pieces of 1 MiB, each primed with the 32 KiB before it, and the pieces
// joined into one zlib stream; with a pool of more than one thread the
// pieces are deflated at once.
void sealModel(std::string& text, thread_coop* pool = nullptr);

// Seals a JSON text handed over in slices, so the whole text is never held:
// every full piece is deflated on the pool (primed with the 32 KiB before
// it) while the next is appended, and only the compressed pieces are kept.
// finish() returns the envelope bytes, as sealModel makes them. Without a
// pool of more than one thread each piece is deflated on the caller.
class ModelSealer {
public:
    explicit ModelSealer(thread_coop* pool = nullptr);
    ~ModelSealer();
    ModelSealer(const ModelSealer&) = delete;
    ModelSealer& operator=(const ModelSealer&) = delete;

    void append(const char* data, size_t size);
    void append(const std::string& text) { append(text.data(), text.size()); }
    // Appends the text another sealer was given (which then holds
    // nothing): its deflated pieces join these as they are, so a part of
    // the text can be deflated before the text before it is known.
    void append(ModelSealer&& other);
    std::string finish();

private:
    struct Piece;
    void startPiece(bool last);
    void waitPiece(Piece& piece);

    thread_coop* pool;
    std::string window, current;
    std::deque<std::unique_ptr<Piece>> pieces;
};
// Replaces the envelope bytes by the JSON text. The inflated text may be at
// most min(1024 x the compressed size, 2 GiB) long.
void openSealedModel(std::string& blob);

// Reads and decodes the certificate or the private key the settings name,
// so algorithms that will seal or open a model file refuse a bad setting
// while they are built, before any work.
void checkModelSealingCertificate();
void checkModelOpeningKey();
// The key openSealedModel uses, in words: "the built-in key
// (TARVESIM_MODEL_OPENING_KEY is unset)" or "the key
// TARVESIM_MODEL_OPENING_KEY names (PATH)".
std::string modelOpeningKeySource();

// The writer layer: "##Created on Y-M-D by Tarvesim Inc \n" (the local date,
// without leading zeros), then the Base64 text of the envelope in lines of
// 64 characters, each ending in "\n".
std::string modelFileText(const std::string& envelope);

// The reader layer: the envelope held in a file's bytes. When the first line
// begins with "#" the file is text: every line beginning with "#" is
// skipped wherever it stands and the others are Base64; otherwise the whole
// file is the envelope itself.
std::string modelFileEnvelope(const std::string& fileBytes);

// The bytes of a model file (read whole, not character by character);
// false when it cannot be opened or read.
bool readModelFileBytes(const std::string& path, std::string& bytes);

#endif
