/*
 * Makes, reads and checks minisign key and signature files with libsodium. A package is hashed in
 * pieces, and the Ed25519 signature covers that hash; a second signature covers the first one
 * together with the trusted comment, so neither can be exchanged alone. Parsing splits the text
 * into lines, decodes the base64 records and checks lengths and algorithm tags before copying
 * fields out. Parsing a signature proves nothing about who made it: its trusted comment counts
 * only once verify has succeeded.
 */
#include "vrex_framework/Minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vrex::framework::minisign {

namespace {

// These tags differ only in case: "Ed" marks key records, "ED" marks signatures made over a hash
// of the file. Comparisons must stay case-sensitive.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kChecksumAlgorithm = "B2";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kChecksumBytes = 32;

// FileHasher casts its state_ buffer to this libsodium type, so a state larger than the buffer
// would be written past its end.
static_assert(sizeof(crypto_generichash_state) <= 384, "FileHasher's state is too small");

void initSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure. A throw leaves the once flag unset, and the next caller tries again.
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    });
}

std::string bytesOf(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

// The lines of a minisign file, without their line ends (a CR before the LF is dropped too).
std::vector<std::string_view> linesOf(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": the final
    // line break adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The base64 payload of a two-line file whose first line is an untrusted comment.
Outcome<std::string> keyPayload(std::string_view text, std::string_view what) {
    const auto lines = linesOf(text);
    // Lines after the second are ignored, so trailing blank lines do no harm.
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
        return Outcome<std::string>::failure("the " + std::string(what) + " is not a minisign file");
    }
    auto decoded = fromBase64(lines[1]);
    if (!decoded) return Outcome<std::string>::failure("the " + std::string(what) + " is not valid base64");
    return decoded;
}

// An unkeyed BLAKE2b hash over the algorithm tag, the id and the key, in that order. Writing and
// parsing a secret key both use it, so a change of order makes existing key files fail their
// check.
std::array<std::uint8_t, kChecksumBytes> secretKeyChecksum(const SecretKey& key) {
    std::string input(kKeyAlgorithm);
    input += bytesOf(key.id.data(), key.id.size());
    input += bytesOf(key.key.data(), key.key.size());
    std::array<std::uint8_t, kChecksumBytes> checksum{};
    crypto_generichash(checksum.data(), checksum.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       nullptr, 0);
    return checksum;
}

}  // namespace

KeyPair generateKeyPair() {
    initSodium();
    KeyPair pair;
    randombytes_buf(pair.secret_key.id.data(), pair.secret_key.id.size());
    crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
    // The id is random, not derived from the key. Both halves must carry the same one, because
    // signatures take it from the secret half and verify compares it with the public half.
    pair.public_key.id = pair.secret_key.id;
    return pair;
}

std::string keyIdText(const KeyId& id) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    // minisign reads the id as a little-endian number and prints it most significant digit first
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        // The high four bits come first within a byte, while the bytes run backwards: an id ending
        // in 0x0A 0x1F has a text starting with "1F0A".
        text += kDigits[*it >> 4];
        text += kDigits[*it & 0xf];
    }
    return text;
}

std::string publicKeyFile(const PublicKey& key) {
    std::string record(kKeyAlgorithm);
    record += bytesOf(key.id.data(), key.id.size());
    record += bytesOf(key.key.data(), key.key.size());
    return std::string(kUntrusted) + "minisign public key " + keyIdText(key.id) + "\n" + toBase64(record) + "\n";
}

std::string secretKeyFile(const SecretKey& key) {
    // kdf "\0\0": the key is stored unencrypted, so salt and limits are zero
    std::string record(kKeyAlgorithm);
    record += std::string(2, '\0');
    record += kChecksumAlgorithm;
    // The salt and two 8-byte limits make 48 zero bytes. They must be present even when unused,
    // since the parser finds the key at a fixed offset.
    record += std::string(kSaltBytes + 8 + 8, '\0');
    record += bytesOf(key.id.data(), key.id.size());
    record += bytesOf(key.key.data(), key.key.size());
    const auto checksum = secretKeyChecksum(key);
    record += bytesOf(checksum.data(), checksum.size());
    const std::string file = std::string(kUntrusted) + "minisign secret key " + keyIdText(key.id) + "\n" + toBase64(record) + "\n";
    // The raw record is wiped, but the returned text still carries the unencrypted key in base64,
    // so the caller has to guard it.
    sodium_memzero(record.data(), record.size());
    return file;
}

Outcome<PublicKey> parsePublicKeyFile(std::string_view text) {
    auto payload = keyPayload(text, "public key");
    if (!payload) return Outcome<PublicKey>::failure(payload.error());
    const std::string& record = payload.value();
    PublicKey key;
    // The exact length is settled first; the copies below rely on it to stay inside the record.
    if (record.size() != 2 + key.id.size() + key.key.size()) return Outcome<PublicKey>::failure("the public key has the wrong length");
    if (std::string_view(record).substr(0, 2) != kKeyAlgorithm) return Outcome<PublicKey>::failure("the public key is not an Ed25519 key");
    std::memcpy(key.id.data(), record.data() + 2, key.id.size());
    std::memcpy(key.key.data(), record.data() + 2 + key.id.size(), key.key.size());
    return key;
}

Outcome<SecretKey> parseSecretKeyFile(std::string_view text) {
    auto payload = keyPayload(text, "secret key");
    if (!payload) return Outcome<SecretKey>::failure(payload.error());
    std::string& record = payload.value();
    SecretKey key;
    // 2 + 2 + 2 + 32 + 8 + 8 = 54, so the id starts at offset 54, followed by the key and its
    // checksum.
    const std::size_t header = 2 + 2 + 2 + kSaltBytes + 8 + 8;
    // The outcome starts as the length failure and is replaced further down. Once the payload is
    // decoded there is no early return, so each path reaches the wiping at the end.
    Outcome<SecretKey> outcome = Outcome<SecretKey>::failure("the secret key has the wrong length");
    if (record.size() == header + key.id.size() + key.key.size() + kChecksumBytes) {
        const std::string_view view(record);
        if (view.substr(0, 2) != kKeyAlgorithm || view.substr(4, 2) != kChecksumAlgorithm) {
            outcome = Outcome<SecretKey>::failure("the secret key is not an Ed25519 key");
        } else if (view.substr(2, 2) != std::string_view("\0\0", 2)) {
            outcome = Outcome<SecretKey>::failure("the secret key is encrypted; only unencrypted keys are read");
        } else {
            std::memcpy(key.id.data(), record.data() + header, key.id.size());
            std::memcpy(key.key.data(), record.data() + header + key.id.size(), key.key.size());
            const auto checksum = secretKeyChecksum(key);
            if (std::memcmp(checksum.data(), record.data() + header + key.id.size() + key.key.size(), checksum.size()) != 0) {
                outcome = Outcome<SecretKey>::failure("the secret key's checksum does not match");
            } else {
                outcome = key;
            }
        }
    }
    // The outcome holds its own copy of the key by now, so wiping the working copies does not
    // affect what is returned.
    sodium_memzero(record.data(), record.size());
    sodium_memzero(key.key.data(), key.key.size());
    return outcome;
}

std::string toBase64(std::string_view bytes) {
    initSodium();
    const std::size_t length = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string text(length, '\0');
    sodium_bin2base64(text.data(), length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which is dropped here: 3 bytes give a length of
    // 5 and a text of 4 characters.
    text.resize(length - 1);
    return text;
}

Outcome<std::string> fromBase64(std::string_view text) {
    initSodium();
    // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the text is large
    // enough.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot decode and may still
    // report success. Comparing end with the end of the text refuses trailing characters, a line
    // break included.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Outcome<std::string>::failure("invalid base64");
    }
    bytes.resize(length);
    return bytes;
}

// Accepts either a plain minisign file or one wrapped whole in base64. Of the wrapped form only
// the first line is decoded, because fromBase64 would refuse its line break; the decoded text is
// left for the parsers to check.
Outcome<std::string> fileText(std::string_view text) {
    if (text.starts_with("untrusted comment:")) return std::string(text);
    return fromBase64(text.substr(0, text.find_first_of("\r\n")));
}

FileHasher::FileHasher() {
    initSodium();
    // The output length is part of BLAKE2b's parameters, so it must be the same here and in
    // finish; both take it from FileHash.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, std::tuple_size_v<FileHash>);
}

void FileHasher::update(const void* data, std::size_t size) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), static_cast<const unsigned char*>(data), size);
}

// Finalising uses up the state: call this once, with no update afterwards. How the data was
// divided among updates does not change the hash.
FileHash FileHasher::finish() {
    FileHash hash{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), hash.data(), hash.size());
    return hash;
}

Outcome<FileHash> hashFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Outcome<FileHash>::failure("cannot read " + file.string());
    FileHasher hasher;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // count. A file of 100,000 bytes is hashed as 65,536 and then 34,464.
        hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end also sets failbit, so bad() is what tells a real read error from a normal
    // finish.
    if (in.bad()) return Outcome<FileHash>::failure("cannot read " + file.string());
    return hasher.finish();
}

std::string signatureFile(const SecretKey& key, const FileHash& hash, std::string_view trusted_comment) {
    initSodium();
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.key.data());
    // Signing the first signature together with the comment ties the comment to this package. The
    // comment must hold no line break, since the parser takes it from a single line.
    std::string global_message = bytesOf(signature.data(), signature.size()) + std::string(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), key.key.data());
    std::string record(kPrehashedAlgorithm);
    record += bytesOf(key.id.data(), key.id.size());
    record += bytesOf(signature.data(), signature.size());
    return std::string(kUntrusted) + "signature from minisign secret key\n" + toBase64(record) + "\n" + std::string(kTrusted) +
           std::string(trusted_comment) + "\n" + toBase64(bytesOf(global.data(), global.size())) + "\n";
}

Outcome<Signature> parseSignatureFile(std::string_view text) {
    using Result = Outcome<Signature>;
    const auto lines = linesOf(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return Result::failure("the signature is not a minisign signature file");
    }
    auto record = fromBase64(lines[1]);
    auto global = fromBase64(lines[3]);
    if (!record || !global) return Result::failure("the signature is not valid base64");
    const std::string& bytes = record.value();
    Signature signature;
    if (bytes.size() != 2 + signature.key_id.size() + signature.signature.size() ||
        global.value().size() != signature.comment_signature.size()) {
        return Result::failure("the signature has the wrong length");
    }
    // Signatures tagged "Ed" cover the file itself rather than its hash, and verify is given just
    // the hash, so they are refused here.
    if (std::string_view(bytes).substr(0, 2) != kPrehashedAlgorithm) {
        return Result::failure("the signature is not of the prehashed Ed25519 kind");
    }
    std::memcpy(signature.key_id.data(), bytes.data() + 2, signature.key_id.size());
    std::memcpy(signature.signature.data(), bytes.data() + 2 + signature.key_id.size(), signature.signature.size());
    std::memcpy(signature.comment_signature.data(), global.value().data(), signature.comment_signature.size());
    // The comment is kept exactly as it stands after the prefix; trimming it would make the check
    // of the second signature fail.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    return signature;
}

Outcome<> verify(const PublicKey& key, const Signature& signature, const FileHash& hash) {
    initSodium();
    // The id is not secret and proves nothing. Comparing it first gives a clearer message than a
    // failed signature when the wrong key is configured.
    if (signature.key_id != key.id) return Outcome<>::failure("the signature was made with another key than the configured one");
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
        return Outcome<>::failure("the signature does not match the package");
    }
    const std::string global_message = bytesOf(signature.signature.data(), signature.signature.size()) + signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.comment_signature.data(), reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return Outcome<>::failure("the signature's trusted comment has been altered");
    }
    return {};
}

Outcome<> verify(const PublicKey& key, std::string_view signature_file, const FileHash& hash) {
    auto signature = parseSignatureFile(signature_file);
    if (!signature) return Outcome<>::failure(signature.error());
    return verify(key, signature.value(), hash);
}

std::optional<std::string> trustedCommentField(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const auto end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        // The colon must follow the name directly, so "file" does not match "filename:x". In
        // "timestamp:5\tfile:a:b" it yields "a:b", and "file:" yields an empty string, not
        // nullopt. The first matching field wins.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            return std::string(field.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace vrex::framework::minisign
