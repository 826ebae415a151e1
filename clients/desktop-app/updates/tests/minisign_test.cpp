/*
 * Checks the minisign reader and verifier against key and signature files made by the minisign
 * tool. Public-key text and four-line signature files are parsed into structures, and each
 * malformed input is refused with its exact message. Verification runs in two steps. First,
 * verify_signature_header checks the key id and the global signature over the signature and
 * trusted comment. Then verify_prehashed checks a BLAKE2b-512 digest, or verify_legacy checks the
 * raw bytes, depending on the signature's kind. The last test signs a fresh file with a newly made
 * key, so the parser also meets the tool's live output, not only stored fixtures.
 */
#include "clients/desktop-app/updates/minisign.hpp"

#include "update_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmara::updates {
namespace {

using namespace testing;

// Read once when the test program loads; every test shares these bytes, and message is the file
// both fixture signatures were made over.
const std::string message = read_file(fixture_folder / "message.txt");
const std::string prehashed_file = read_file(fixture_folder / "prehashed.minisig");
const std::string legacy_file = read_file(fixture_folder / "legacy.minisig");

// key_a made both fixture signatures; key_b is an unrelated key used only to be refused. .value()
// presumes the fixture parses.
MinisignPublicKey key_a() { return parse_public_key(read_file(fixture_folder / "a.pub")).value(); }
MinisignPublicKey key_b() { return parse_public_key(read_file(fixture_folder / "b.pub")).value(); }

// Hashes the bytes in a single update, giving the digest verify_prehashed expects for a prehashed
// signature.
Blake2bDigest digest_of(std::string_view bytes) {
    Blake2b512 hash;
    hash.update(bytes);
    return hash.finish().value();
}

// The public-key file and its Base64 form, the setting TestKey::setting also builds, must yield
// the same key and key id. 152 Base64 characters are 38 groups of four, that is 4 * ceil(n / 3)
// for a file of 112 to 114 bytes.
TEST(MinisignPublicKey, ReadsTheFileAndItsBase64Setting) {
    const auto text = read_file(fixture_folder / "a.pub");
    auto key = parse_public_key(text);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key_id_text(key.value().key_id), "5DA53A5C7EAD666A");  // as minisign names it in the comment
    EXPECT_EQ(base64(text).size(), 152u);
    auto setting = decode_public_key_setting(base64(text));
    ASSERT_TRUE(setting.ok()) << setting.error();
    EXPECT_EQ(setting.value().key, key.value().key);
    EXPECT_EQ(setting.value().key_id, key.value().key_id);
}

// One refusal case: name labels it in test output through PrintTo and the name generator, text is
// the input, error the expected message (for signatures only the part after the shared prefix).
struct BadText {
    const char* name;
    std::string text;
    const char* error;
};
void PrintTo(const BadText& bad, std::ostream* out) { *out << bad.name; }

class MinisignPublicKeyRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(MinisignPublicKeyRefuses, WithItsReason) {
    auto key = parse_public_key(GetParam().text);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), GetParam().error);
}

// A well-formed key line of 56 characters, Base64 of 42 bytes; dropping its first character leaves
// 55, not a multiple of four, so NotBase64 cannot decode.
const std::string key_line = "RWRqZq1+XDqlXRX7ms5njVibR7oTjcwjjNuX5t+MaMMMjrHEe9IvCBbk";

// Each case breaks one rule: exactly two lines, the first starting with "untrusted comment", the
// second Base64 of 42 bytes whose two-byte algorithm tag is accepted. KeyLineOnly and ExtraLine
// show the line count is checked before the comment prefix. ShortKey decodes to 41 bytes, and
// OtherAlgorithm to 42 bytes tagged ED, which a key may not carry.
INSTANTIATE_TEST_SUITE_P(
    Table, MinisignPublicKeyRefuses,
    ::testing::Values(
        BadText{"Empty", "", "the update public key is not a minisign public key: it must be a comment line and a key line"},
        BadText{"KeyLineOnly", key_line + "\n",
                "the update public key is not a minisign public key: it must be a comment line and a key line"},
        BadText{"NoComment", "comment: x\n" + key_line + "\n",
                "the update public key is not a minisign public key: its first line is not an untrusted comment"},
        BadText{"NotBase64", "untrusted comment: x\n" + key_line.substr(1) + "\n",
                "the update public key is not a minisign public key: its key line is not Base64 of 42 bytes"},
        BadText{"ShortKey", "untrusted comment: x\n" + base64(std::string(41, 'E')) + "\n",
                "the update public key is not a minisign public key: its key line is not Base64 of 42 bytes"},
        BadText{"OtherAlgorithm", "untrusted comment: x\n" + base64("ED" + std::string(40, 'x')) + "\n",
                "the update public key is not a minisign public key: its algorithm is not Ed25519"},
        BadText{"ExtraLine", "untrusted comment: x\n" + key_line + "\nmore\n",
                "the update public key is not a minisign public key: it must be a comment line and a key line"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both fixtures must parse with the kind taken from the algorithm tag, the trusted comment without
// its prefix, and key_a's key id.
TEST(MinisignSignature, ReadsBothKindsAsMinisignWritesThem) {
    auto prehashed = parse_signature(prehashed_file);
    ASSERT_TRUE(prehashed.ok()) << prehashed.error();
    EXPECT_EQ(prehashed.value().kind, SignatureKind::prehashed);
    EXPECT_EQ(prehashed.value().trusted_comment, "version:0.35.0");
    EXPECT_EQ(prehashed.value().key_id, key_a().key_id);
    auto legacy = parse_signature(legacy_file);
    ASSERT_TRUE(legacy.ok()) << legacy.error();
    EXPECT_EQ(legacy.value().kind, SignatureKind::legacy);
    // Windows line ends and a missing last line end read the same.
    std::string crlf;
    // Turns each newline into CR LF; the parsed signature bytes must not change.
    for (char c : prehashed_file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse_signature(crlf).value().signature, prehashed.value().signature);
    // Drops the file's final byte, its last newline, which must still give four lines.
    EXPECT_EQ(parse_signature(prehashed_file.substr(0, prehashed_file.size() - 1)).value().trusted_comment, "version:0.35.0");
}

// Splits on newlines with getline; a final newline adds no empty entry, so a four-line file gives
// four strings.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Replaces one line of the prehashed fixture and rejoins every line with a newline. For ThreeLines
// the text ends in an empty fourth line, which the parser must count as three lines.
std::string with_line(int index, const std::string& line) {
    auto lines = lines_of(prehashed_file);
    lines[static_cast<std::size_t>(index)] = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

class MinisignSignatureRefuses : public ::testing::TestWithParam<BadText> {};

// The parser prefixes every signature error with one fixed sentence, so the table holds only the
// reason.
TEST_P(MinisignSignatureRefuses, WithItsReason) {
    auto signature = parse_signature(GetParam().text);
    ASSERT_FALSE(signature.ok());
    EXPECT_EQ(signature.error(), std::string("the update signature is not a minisign signature: ") + GetParam().error);
}

// The signature line must decode to 74 bytes (2-byte algorithm, 8-byte key id, 64-byte signature):
// SignatureTooShort gives 73, and UnknownAlgorithm has the right length but an unknown tag.
// LongTrustedComment puts 1025 bytes after the prefix, one past the limit, and
// ControlInTrustedComment holds an escape byte. GlobalTooLong decodes to 65 bytes against 64.
INSTANTIATE_TEST_SUITE_P(
    Table, MinisignSignatureRefuses,
    ::testing::Values(
        BadText{"Empty", "", "it must have four lines"},
        BadText{"ThreeLines", with_line(3, ""), "it must have four lines"},
        BadText{"FiveLines", prehashed_file + "extra\n", "it must have four lines"},
        BadText{"NoUntrustedComment", with_line(0, "comment: x"), "its first line is not an untrusted comment"},
        BadText{"SignatureNotBase64", with_line(1, "RUR!"), "its signature line is not Base64 of 74 bytes"},
        BadText{"SignatureTooShort", with_line(1, base64("ED" + std::string(71, 'x'))),
                "its signature line is not Base64 of 74 bytes"},
        BadText{"UnknownAlgorithm", with_line(1, base64("Xx" + std::string(72, 'x'))),
                "its algorithm is neither ED nor Ed"},
        BadText{"NoTrustedComment", with_line(2, "trusted: version:0.35.0"), "its third line is not a trusted comment"},
        BadText{"LongTrustedComment", with_line(2, "trusted comment: " + std::string(1025, 'v')),
                "its trusted comment is longer than 1024 bytes"},
        BadText{"ControlInTrustedComment", with_line(2, std::string("trusted comment: version:0.35.0\x1b[2J")),
                "its trusted comment holds a control character"},
        BadText{"GlobalNotBase64", with_line(3, "not base64"), "its global signature is not Base64 of 64 bytes"},
        BadText{"GlobalTooLong", with_line(3, base64(std::string(65, 'g'))),
                "its global signature is not Base64 of 64 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The header check does not look at the file; after it, the kind decides the file check, prehashed
// taking the digest and legacy the whole message.
TEST(MinisignVerification, AcceptsWhatMinisignSigned) {
    const auto key = key_a();
    const auto prehashed = parse_signature(prehashed_file).value();
    EXPECT_TRUE(verify_signature_header(key, prehashed).ok());
    auto verified = verify_prehashed(key, prehashed, digest_of(message));
    EXPECT_TRUE(verified.ok()) << verified.error();
    const auto legacy = parse_signature(legacy_file).value();
    EXPECT_TRUE(verify_signature_header(key, legacy).ok());
    verified = verify_legacy(key, legacy, message);
    EXPECT_TRUE(verified.ok()) << verified.error();
}

TEST(MinisignVerification, HashesInPiecesAsInOne) {
    Blake2b512 pieces;
    for (char c : message) pieces.update(std::string_view(&c, 1));
    EXPECT_EQ(pieces.finish().value(), digest_of(message));
}

// Flipping the low bit of the fourth byte, or appending one byte, must fail both kinds with the
// same message.
TEST(MinisignVerification, RefusesAChangedFileOfEitherKind) {
    std::string tampered = message;
    tampered[3] ^= 1;
    const auto key = key_a();
    EXPECT_EQ(verify_prehashed(key, parse_signature(prehashed_file).value(), digest_of(tampered)).error(),
              "the update package's signature does not verify");
    EXPECT_EQ(verify_legacy(key, parse_signature(legacy_file).value(), tampered).error(),
              "the update package's signature does not verify");
    EXPECT_EQ(verify_legacy(key, parse_signature(legacy_file).value(), message + "x").error(),
              "the update package's signature does not verify");
}

// The key-id refusal names both ids, the signature's first and the expected one second.
TEST(MinisignVerification, RefusesAnotherKey) {
    auto status = verify_signature_header(key_b(), parse_signature(prehashed_file).value());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "the update is signed with another key (key id 5DA53A5C7EAD666A, expected " +
                                  key_id_text(key_b().key_id) + ")");
    // Another key that claims our key id is caught by the global signature.
    auto impostor = key_b();
    // impostor keeps key_b's key bytes but claims key_a's id, so it passes the id comparison and
    // fails only at the global signature, and the file check fails as well.
    impostor.key_id = key_a().key_id;
    EXPECT_EQ(verify_signature_header(impostor, parse_signature(prehashed_file).value()).error(),
              "the update signature's trusted comment does not verify");
    EXPECT_EQ(verify_prehashed(impostor, parse_signature(prehashed_file).value(), digest_of(message)).error(),
              "the update package's signature does not verify");
}

TEST(MinisignVerification, RefusesAChangedTrustedComment) {
    // Each altered comment (another version, a trailing space, empty, an extra tab-separated
    // field) still parses, since parsing checks no signature; only the header check refuses it.
    for (const char* comment : {"version:0.36.0", "version:0.35.0 ", "", "version:0.35.0\tfile:x"}) {
        auto signature = parse_signature(with_line(2, std::string("trusted comment: ") + comment));
        ASSERT_TRUE(signature.ok()) << comment;
        EXPECT_EQ(verify_signature_header(key_a(), signature.value()).error(),
                  "the update signature's trusted comment does not verify")
            << comment;
    }
}

TEST(MinisignVerification, RefusesAGlobalSignatureMadeForAnotherSignature) {
    // The legacy signature's trusted comment is the same text; its global signature covers other bytes.
    auto mixed = parse_signature(prehashed_file).value();
    // Only the global signature is swapped, so the key id and trusted comment still match and only
    // the global check can refuse it.
    mixed.global_signature = parse_signature(legacy_file).value().global_signature;
    EXPECT_EQ(verify_signature_header(key_a(), mixed).error(), "the update signature's trusted comment does not verify");
}

TEST(MinisignVerification, RefusesASignatureWhoseAlgorithmWasFlipped) {
    // The global signature does not cover the algorithm: "ED" turned into "Ed" passes the header,
    // and the file check then refuses it, as it does the other way round.
    auto flipped = parse_signature(prehashed_file).value();
    // Changing kind alone stands for flipping the tag byte; the signature bytes stay those made
    // over the digest.
    flipped.kind = SignatureKind::legacy;
    EXPECT_TRUE(verify_signature_header(key_a(), flipped).ok());
    EXPECT_EQ(verify_legacy(key_a(), flipped, message).error(), "the update package's signature does not verify");
    auto unflipped = parse_signature(legacy_file).value();
    // The opposite flip: signature bytes made over the whole message are now checked against the
    // digest.
    unflipped.kind = SignatureKind::prehashed;
    EXPECT_EQ(verify_prehashed(key_a(), unflipped, digest_of(message)).error(),
              "the update package's signature does not verify");
}

// TestKey::make and sign run the minisign program, so it must be on the PATH. The 200003-byte file
// is signed once prehashed and once legacy with a tab-separated trusted comment. The key is read
// back from its Base64 setting.
TEST(MinisignVerification, AgreesWithMinisignOnFreshSignatures) {
    TempFolder folder;
    const auto key = TestKey::make(folder.path(), "fresh");
    const auto file = folder / "package.tar.gz";
    write_file(file, std::string(200000, 'p') + "end");
    const auto public_key = decode_public_key_setting(key.setting()).value();
    for (bool legacy : {false, true}) {
        const auto signature = parse_signature(key.sign(file, "version:1.2.3\tfile:package.tar.gz", legacy)).value();
        EXPECT_TRUE(verify_signature_header(public_key, signature).ok());
        const auto verified = legacy ? verify_legacy(public_key, signature, read_file(file))
                                     : verify_prehashed(public_key, signature, digest_of(read_file(file)));
        EXPECT_TRUE(verified.ok()) << (legacy ? "legacy " : "prehashed ") << verified.error();
    }
}

}  // namespace
}  // namespace velmara::updates
