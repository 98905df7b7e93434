// Ed25519 keys and signatures in the minisign file formats, with libsodium. The updater checks
// every package against the configured public key; the signing tool makes key pairs and signs
// release packages. Signatures are of the prehashed kind ("ED"): the signed message is the
// BLAKE2b-512 hash of the file, so a package is checked while it streams in.
//
// Files:
//   public key   "untrusted comment: minisign public key <ID>\n" + base64("Ed" id[8] pk[32]) + "\n"
//   secret key   "untrusted comment: ...\n" + base64 of the unencrypted minisign secret-key record
//   signature    "untrusted comment: ...\n" + base64("ED" id[8] sig[64]) + "\n"
//                "trusted comment: <text>\n" + base64(signature of sig[64] + <text>) + "\n"
// The updater's settings and the release manifest carry a public key or a signature file as one
// line of base64 of the whole file.
#pragma once

#include "vrex_framework/Outcome.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrex::framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using FileHash = std::array<std::uint8_t, 64>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
    KeyId id{};
    std::array<std::uint8_t, 64> key{};
};

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;
};

KeyPair generateKeyPair();

// Key ids are shown the way minisign shows them: 16 upper-case hexadecimal digits.
std::string keyIdText(const KeyId& id);

std::string publicKeyFile(const PublicKey& key);
std::string secretKeyFile(const SecretKey& key);
Outcome<PublicKey> parsePublicKeyFile(std::string_view text);
Outcome<SecretKey> parseSecretKeyFile(std::string_view text);

// Standard base64 with padding.
std::string toBase64(std::string_view bytes);
Outcome<std::string> fromBase64(std::string_view text);

// The text of a key or signature file given as minisign writes it (starting with its comment
// line) or as the configuration, the manifest and the signing tool carry it (the base64 of that
// file on one line).
Outcome<std::string> fileText(std::string_view text);

// BLAKE2b-512 over a stream of chunks.
class FileHasher {
public:
    FileHasher();
    void update(const void* data, std::size_t size);
    FileHash finish();

private:
    alignas(64) std::array<unsigned char, 384> state_{};
};

Outcome<FileHash> hashFile(const std::filesystem::path& file);

// The signature file of a file with this hash.
std::string signatureFile(const SecretKey& key, const FileHash& hash, std::string_view trusted_comment);

// A signature file read, but not yet checked.
struct Signature {
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> comment_signature{};
};

// Reads a signature file: its lines, base64 and lengths, and the prehashed kind. Fails with the reason.
Outcome<Signature> parseSignatureFile(std::string_view text);

// Checks a signature against the key and the file's hash: the key id, the signature of the hash
// and the signature of the trusted comment. Fails with the reason.
Outcome<> verify(const PublicKey& key, const Signature& signature, const FileHash& hash);
Outcome<> verify(const PublicKey& key, std::string_view signature_file, const FileHash& hash);

// The value of "<name>:<value>" among the tab-separated fields of a trusted comment.
std::optional<std::string> trustedCommentField(std::string_view comment, std::string_view name);

}  // namespace vrex::framework::minisign
