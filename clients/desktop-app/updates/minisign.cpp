/*
 * Parses minisign public key and signature files and checks them with OpenSSL's Ed25519. The usual
 * path is: a key from `parse_public_key` or `decode_public_key_setting`, then `parse_signature`,
 * then `verify_signature_header`. That header check compares key ids and verifies the global
 * signature over the signature and its trusted comment. After it comes `verify_prehashed` with a
 * digest from `Blake2b512`, or `verify_legacy` with the whole file, depending on the signature's
 * kind. `Blake2b512` hashes a file fed in pieces and reports any OpenSSL failure only when
 * finished.
 */
#include "clients/desktop-app/updates/minisign.hpp"

#include "clients/desktop-app/common/base64.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace velmara::updates {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines split at LF, a CR before it dropped; a last line without its end counts too, and empty
// lines after the content are ignored.
std::vector<std::string_view> split_lines(std::string_view text) {
    // For example, "a\r\nb\n\n" gives ["a", "b"]. Empty lines between content lines are kept and
    // count toward the line totals the parsers check.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool has_control_character(std::string_view text) {
    // Tab is allowed. DEL and bytes of 0x80 and above pass this check.
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t') return true;
    return false;
}

ErrorText not_a_signature(std::string_view why) {
    return {"the update signature is not a minisign signature: " + std::string(why)};
}

ErrorText not_a_key(std::string_view why) {
    return {"the update public key is not a minisign public key: " + std::string(why)};
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view bytes) {
    // The caller must pass at least N bytes. Every caller slices from a decode whose size was
    // already checked.
    std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Ed25519 over `message`: 1 verified, 0 not, -1 OpenSSL could not check.
int ed25519_verify(const MinisignPublicKey& key, const Ed25519Signature& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    // A null key or context counts as "could not check", not as a failed verification.
    if (!pkey || !context) return -1;
    // Ed25519 in OpenSSL runs without a separate digest, so the message is verified in one
    // `EVP_DigestVerify` call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return -1;
    const int verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // Any result other than 1 is reported as not verified.
    return verified == 1 ? 1 : 0;
}

TextStatus file_signature_verdict(int verified) {
    if (verified < 0) return ErrorText{"the update signature could not be checked: OpenSSL has no Ed25519"};
    if (verified == 0) return ErrorText{"the update package's signature does not verify"};
    return Done{};
}

}  // namespace

TextResult<MinisignPublicKey> parse_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() != 2) return not_a_key("it must be a comment line and a key line");
    if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
        return not_a_key("its first line is not an untrusted comment");
    const auto decoded = desktop::decode_base64(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which the copies
    // below slice at offsets 2 and 10.
    if (!decoded || decoded->size() != 42) return not_a_key("its key line is not Base64 of 42 bytes");
    if (decoded->substr(0, 2) != "Ed") return not_a_key("its algorithm is not Ed25519");
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*decoded).substr(2, 8));
    copy_bytes(key.key, std::string_view(*decoded).substr(10, 32));
    return key;
}

TextResult<MinisignPublicKey> decode_public_key_setting(std::string_view base64_of_file) {
    // The setting holds the whole key file in Base64, so the file is decoded once here and its key
    // line decoded again in `parse_public_key`.
    const auto file = desktop::decode_base64(base64_of_file);
    if (!file) return not_a_key("the setting is not Base64");
    return parse_public_key(*file);
}

TextResult<MinisignSignature> parse_signature(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() != 4) return not_a_signature("it must have four lines");
    if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
        return not_a_signature("its first line is not an untrusted comment");
    const auto signature = desktop::decode_base64(lines[1]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!signature || signature->size() != 74) return not_a_signature("its signature line is not Base64 of 74 bytes");
    MinisignSignature parsed;
    // "ED" marks a signature over the file's BLAKE2b-512 digest, and "Ed" one over the file
    // itself.
    if (signature->substr(0, 2) == "ED")
        parsed.kind = SignatureKind::prehashed;
    else if (signature->substr(0, 2) == "Ed")
        parsed.kind = SignatureKind::legacy;
    else
        return not_a_signature("its algorithm is neither ED nor Ed");
    copy_bytes(parsed.key_id, std::string_view(*signature).substr(2, 8));
    copy_bytes(parsed.signature, std::string_view(*signature).substr(10, 64));
    if (lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
        return not_a_signature("its third line is not a trusted comment");
    parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    // The length is measured after the prefix is cut off, so only the comment's own bytes count.
    if (parsed.trusted_comment.size() > max_trusted_comment_bytes)
        return not_a_signature("its trusted comment is longer than 1024 bytes");
    if (has_control_character(parsed.trusted_comment))
        return not_a_signature("its trusted comment holds a control character");
    const auto global = desktop::decode_base64(lines[3]);
    if (!global || global->size() != 64) return not_a_signature("its global signature is not Base64 of 64 bytes");
    copy_bytes(parsed.global_signature, *global);
    return parsed;
}

std::string key_id_text(const KeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // minisign prints the id as a little-endian 64-bit number.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0xf];
    }
    return text;
}

TextStatus verify_signature_header(const MinisignPublicKey& key, const MinisignSignature& signature) {
    // The key id is compared before any cryptography runs, so a file signed with another key
    // reports both ids.
    if (signature.key_id != key.key_id)
        return ErrorText{"the update is signed with another key (key id " + key_id_text(signature.key_id) +
                         ", expected " + key_id_text(key.key_id) + ")"};
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the comment to this particular signature.
    std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    covered += signature.trusted_comment;
    const int verified = ed25519_verify(key, signature.global_signature, covered);
    if (verified < 0) return ErrorText{"the update signature could not be checked: OpenSSL has no Ed25519"};
    if (verified == 0) return ErrorText{"the update signature's trusted comment does not verify"};
    return Done{};
}

TextStatus verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const Blake2bDigest& file_digest) {
    // A signature of the other kind is refused, so one form is never checked as the other.
    if (signature.kind != SignatureKind::prehashed)
        return ErrorText{"the update signature is a legacy one; the file itself must be verified"};
    return file_signature_verdict(ed25519_verify(
        key, signature.signature,
        std::string_view(reinterpret_cast<const char*>(file_digest.data()), file_digest.size())));
}

TextStatus verify_legacy(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view file) {
    if (signature.kind != SignatureKind::legacy)
        return ErrorText{"the update signature is a prehashed one; the file's digest must be verified"};
    return file_signature_verdict(ed25519_verify(key, signature.signature, file));
}

// `ok` turns false at the first failed OpenSSL call and stays false, so `update` and `finish` can
// report the failure later.
struct Blake2b512::Context {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
    bool ok = false;
};

Blake2b512::Blake2b512() : context_(std::make_unique<Context>()) {
    context_->ok = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_blake2b512(), nullptr) == 1;
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view bytes) {
    // Once the context has failed, further input is skipped.
    if (context_->ok) context_->ok = EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) == 1;
}

TextResult<Blake2bDigest> Blake2b512::finish() {
    Blake2bDigest digest{};
    unsigned int size = 0;
    const bool ok = context_->ok && EVP_DigestFinal_ex(context_->md.get(), digest.data(), &size) == 1 &&
                    size == digest.size();
    // Clearing `ok` makes each hash finishable only once; any later `update` or `finish` reports
    // the error.
    context_->ok = false;
    if (!ok) return ErrorText{"the update package could not be hashed: OpenSSL has no BLAKE2b-512"};
    return digest;
}

}  // namespace velmara::updates
