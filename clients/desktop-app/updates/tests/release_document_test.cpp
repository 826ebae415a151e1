/*
 * Checks how a JSON release document becomes an update offer for its linux-x86_64 entry.
 * read_release_document validates the document against the running version 0.34.0 and returns an
 * empty result when nothing newer is offered. check_offer_signature then verifies the offer's
 * minisign signature with the release key. It also requires the trusted comment to name exactly
 * the offered version, which signed_version pulls out of the tab-separated comment. Refusals are
 * compared by their full message or its prefix.
 */
#include "clients/desktop-app/updates/release_document.hpp"

#include "update_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmara::updates {
namespace {

using namespace testing;
using nlohmann::json;

// The version the tests run as; its pre-release and build fields are empty.
const desktop::SemanticVersion running{0, 34, 0, "", ""};
// The prehashed fixture signature in the Base64 form a document carries; its trusted comment names
// version 0.35.0.
const std::string signature_base64 = base64(read_file(fixture_folder / "prehashed.minisig"));

// A well-formed document offering version. The windows entry's signature is not Base64 of a
// minisign file, yet the good cases pass, so only the linux-x86_64 entry is read.
json document(const std::string& version = "0.35.0") {
    return {{"version", version},
            {"notes", "Faster start-up"},
            {"pub_date", "2025-06-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://updates.example/velmara-0.35.0.tar.gz"}, {"signature", signature_base64}}},
              {"windows-x86_64", {{"url", "https://updates.example/x.msi"}, {"signature", "x"}}}}}};
}

TEST(ReleaseDocument, OffersANewerVersionForThisPlatform) {
    auto read = read_release_document(document().dump(), running);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read.value().has_value());
    const auto& offer = *read.value();
    EXPECT_EQ(offer.version_text, "0.35.0");
    EXPECT_EQ(offer.notes, "Faster start-up");
    EXPECT_EQ(offer.pub_date, "2025-06-01T10:00:00Z");
    EXPECT_EQ(offer.url, "https://updates.example/velmara-0.35.0.tar.gz");
    EXPECT_EQ(offer.signature.trusted_comment, "version:0.35.0");
    // The offer keeps the whole parsed document, compared here with the project's own JSON parse
    // of the same text.
    EXPECT_EQ(offer.document, velmara::json::parse(document().dump()).value());
}

TEST(ReleaseDocument, ReadsADocumentThatStartsWithAByteOrderMark) {
    // The three bytes are the UTF-8 byte order mark, which must be skipped before the JSON is
    // parsed.
    auto read = read_release_document("\xEF\xBB\xBF" + document().dump(), running);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read.value().has_value());
}

TEST(ReleaseDocument, OffersNothingThatIsNotNewer) {
    // 0.34.0-rc.1 is a pre-release of the running version and so older. 0.34.0+rebuild differs
    // only in build metadata, which semantic-version precedence ignores, so it counts as equal,
    // not newer.
    for (const char* version : {"0.34.0", "0.33.9", "0.34.0-rc.1", "0.34.0+rebuild", "0.1.0"}) {
        auto read = read_release_document(document(version).dump(), running);
        ASSERT_TRUE(read.ok()) << version << ": " << read.error();
        EXPECT_FALSE(read.value().has_value()) << version;
    }
    // An older document needs no platform entry to be answered "nothing newer".
    auto bare = json{{"version", "0.30.0"}};
    // Nothing newer is decided before the platforms member is read.
    EXPECT_FALSE(read_release_document(bare.dump(), running).value().has_value());
}

TEST(ReleaseDocument, LeavesOutNotesAndDateThatAreNull) {
    // A null notes value and a missing pub_date both leave the optional fields empty, while a
    // non-text notes value is refused (NotesNotText).
    auto d = document();
    d["notes"] = nullptr;
    d.erase("pub_date");
    auto offer = *read_release_document(d.dump(), running).value();
    EXPECT_FALSE(offer.notes);
    EXPECT_FALSE(offer.pub_date);
}

struct Broken {
    const char* name;
    std::string body;
    const char* error;
};
void PrintTo(const Broken& broken, std::ostream* out) { *out << broken.name; }

// Applies one edit to a fresh copy of the good document, so each case differs from a valid one in
// a single member.
json changed(const std::function<void(json&)>& change) {
    auto d = document();
    change(d);
    return d;
}

class ReleaseDocumentRefuses : public ::testing::TestWithParam<Broken> {};

TEST_P(ReleaseDocumentRefuses, WithItsReason) {
    auto read = read_release_document(GetParam().body, running);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), GetParam().error);
}

// A numeric version reads as no version. The URL must use https, name a host and hold no space.
// The signature is decoded from Base64 before minisign parsing, so SignatureNotMinisign carries
// the minisign parser's own message, since one decoded line is not four.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseDocumentRefuses,
    ::testing::Values(
        Broken{"NotJson", "<html>", "the release document is not JSON"},
        Broken{"NotAnObject", "[1]", "the release document is not a JSON object"},
        Broken{"NoVersion", changed([](json& d) { d.erase("version"); }).dump(), "the release document has no version"},
        Broken{"NumberVersion", changed([](json& d) { d["version"] = 35; }).dump(), "the release document has no version"},
        Broken{"NotSemantic", document("v0.35.0").dump(), "the release document version v0.35.0 is not a semantic version"},
        Broken{"NotesNotText", changed([](json& d) { d["notes"] = 1; }).dump(),
               "the release document member notes is not a text"},
        Broken{"NoPlatforms", changed([](json& d) { d.erase("platforms"); }).dump(),
               "the release document has no platforms"},
        Broken{"NoLinuxEntry", changed([](json& d) { d["platforms"].erase("linux-x86_64"); }).dump(),
               "the release document has no entry for linux-x86_64"},
        Broken{"HttpUrl",
               changed([](json& d) { d["platforms"]["linux-x86_64"]["url"] = "http://updates.example/p.tar.gz"; }).dump(),
               "the release document entry for linux-x86_64 has no https URL"},
        Broken{"FileUrl", changed([](json& d) { d["platforms"]["linux-x86_64"]["url"] = "file:///etc/passwd"; }).dump(),
               "the release document entry for linux-x86_64 has no https URL"},
        Broken{"UrlWithoutHost", changed([](json& d) { d["platforms"]["linux-x86_64"]["url"] = "https:///p"; }).dump(),
               "the release document entry for linux-x86_64 has no https URL"},
        Broken{"UrlWithSpace",
               changed([](json& d) { d["platforms"]["linux-x86_64"]["url"] = "https://a.example/p q"; }).dump(),
               "the release document entry for linux-x86_64 has no https URL"},
        Broken{"NoSignature", changed([](json& d) { d["platforms"]["linux-x86_64"].erase("signature"); }).dump(),
               "the release document entry for linux-x86_64 has no signature"},
        Broken{"SignatureNotBase64",
               changed([](json& d) { d["platforms"]["linux-x86_64"]["signature"] = "%%%"; }).dump(),
               "the release document signature for linux-x86_64 is not Base64"},
        Broken{"SignatureNotMinisign",
               changed([](json& d) { d["platforms"]["linux-x86_64"]["signature"] = base64("hello"); }).dump(),
               "the update signature is not a minisign signature: it must have four lines"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedVersion, IsTheOneVersionFieldOfTheTrustedComment) {
    // Returns the value of the only tab-separated field that starts with "version:", even when
    // empty. It returns nothing when no field starts with it (a field that merely contains it does
    // not count) or when two fields do.
    EXPECT_EQ(signed_version("version:0.35.0"), "0.35.0");
    EXPECT_EQ(signed_version("timestamp:1700000000\tfile:p.tar.gz\tversion:0.35.0"), "0.35.0");
    EXPECT_EQ(signed_version("version:"), "");
    EXPECT_FALSE(signed_version("timestamp:1700000000\tfile:p.tar.gz\thashed"));
    EXPECT_FALSE(signed_version("file:version:0.35.0"));
    EXPECT_FALSE(signed_version("version:0.35.0\tversion:0.36.0"));
    EXPECT_FALSE(signed_version(""));
}

// Each case signs the same package with one key and comment and puts the Base64 signature into a
// document offering the stated version. The signed version must equal the offered text exactly, so
// 0.35.0+b is refused though its precedence is the same. Errors are compared by prefix because the
// key-mismatch message goes on with the key ids.
TEST(OfferSignature, TrustsOnlyOurKeyVouchingForTheOfferedVersion) {
    TempFolder folder;
    const auto key = TestKey::make(folder.path(), "release");
    const auto other = TestKey::make(folder.path(), "other");
    const auto package = folder / "package.tar.gz";
    write_file(package, "package bytes");
    const auto public_key = decode_public_key_setting(key.setting()).value();

    struct Case {
        const TestKey* signer;
        std::string comment;
        std::string offered;
        std::string error;  // empty: trusted
    };
    const std::vector<Case> cases{
        {&key, "version:0.35.0", "0.35.0", ""},
        {&key, "timestamp:1\tfile:package.tar.gz\tversion:0.35.0", "0.35.0", ""},
        {&key, "version:0.33.0", "0.35.0", "the update package is signed as version 0.33.0, not 0.35.0"},
        {&key, "version:0.36.0", "0.35.0", "the update package is signed as version 0.36.0, not 0.35.0"},
        {&key, "version:0.35.0+b", "0.35.0", "the update package is signed as version 0.35.0+b, not 0.35.0"},
        {&key, "timestamp:1\tfile:package.tar.gz", "0.35.0", "the update signature's trusted comment names no version"},
        {&other, "version:0.35.0", "0.35.0", "the update is signed with another key"},
    };
    for (const auto& c : cases) {
        auto d = document(c.offered);
        // sign returns the .minisig file's text, prehashed by default.
        d["platforms"]["linux-x86_64"]["signature"] = base64(c.signer->sign(package, c.comment));
        auto offer = *read_release_document(d.dump(), running).value();
        // The running version is passed again, so the signed version itself is compared with it,
        // not only the document's.
        auto trusted = check_offer_signature(public_key, offer, running);
        if (c.error.empty()) {
            EXPECT_TRUE(trusted.ok()) << c.comment << ": " << trusted.error();
        } else {
            ASSERT_FALSE(trusted.ok()) << c.comment;
            EXPECT_EQ(trusted.error().substr(0, c.error.size()), c.error) << c.comment;
        }
    }
    // A signed version equal to the running one is no update, even when the document claims so.
    auto d = document("0.35.0");
    d["platforms"]["linux-x86_64"]["signature"] = base64(key.sign(package, "version:0.35.0"));
    auto offer = *read_release_document(d.dump(), running).value();
    // The document passes read_release_document against 0.34.0; only check_offer_signature, given
    // 0.35.0 as the running version, refuses the signed 0.35.0.
    EXPECT_EQ(check_offer_signature(public_key, offer, desktop::SemanticVersion{0, 35, 0, "", ""}).error(),
              "the update package's version 0.35.0 is not newer than the running version 0.35.0");
}

}  // namespace
}  // namespace velmara::updates
