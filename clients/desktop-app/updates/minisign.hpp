#pragma once
// minisign public keys and signatures, and their verification with OpenSSL's Ed25519 and
// BLAKE2b-512: the prehashed "ED" signatures minisign makes by default (over the BLAKE2b-512 digest
// of the file) and the legacy "Ed" ones (over the file itself), each with the global signature
// that covers the signature and its trusted comment.

#include "clients/desktop-app/common/text_result.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace velmara::updates {

using KeyId = std::array<unsigned char, 8>;
using Ed25519Signature = std::array<unsigned char, 64>;
using Blake2bDigest = std::array<unsigned char, 64>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class SignatureKind { prehashed, legacy };  // "ED", "Ed"

struct MinisignSignature {
    SignatureKind kind = SignatureKind::prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    Ed25519Signature global_signature{};
};

// The longest trusted comment accepted, as minisign's own limit.
inline constexpr std::size_t max_trusted_comment_bytes = 1024;

// A public-key file: "untrusted comment: …", then the Base64 key line. Line ends LF or CRLF.
TextResult<MinisignPublicKey> parse_public_key(std::string_view file_text);
// The compiled-in form: Base64 of the whole public-key file.
TextResult<MinisignPublicKey> decode_public_key_setting(std::string_view base64_of_file);

// A signature file: untrusted comment, signature line, trusted comment, global signature line.
TextResult<MinisignSignature> parse_signature(std::string_view file_text);

// minisign's spelling of a key id: 16 upper-case hex digits, as it prints them.
std::string key_id_text(const KeyId& id);

// The key id matches and the global signature covers this signature and its trusted comment. Only
// then may the trusted comment be believed.
TextStatus verify_signature_header(const MinisignPublicKey& key, const MinisignSignature& signature);

// The signature over the file: for "ED" the digest of the file, for "Ed" the file's bytes.
TextStatus verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const Blake2bDigest& file_digest);
TextStatus verify_legacy(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view file);

// BLAKE2b-512 over data given in pieces.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given; an error when OpenSSL failed on the way.
    TextResult<Blake2bDigest> finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velmara::updates
