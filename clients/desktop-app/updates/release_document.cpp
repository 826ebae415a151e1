/*
 * Turns the body the update endpoint serves into an UpdateOffer for one platform, and later checks
 * a minisign signature against that offer. read_release_document strips a byte order mark and
 * parses the JSON. It returns no offer unless the version is newer than the running one; only then
 * does it read notes, pub_date and the platform's url and Base64 signature. check_offer_signature
 * verifies the signature header with the key, then requires the trusted comment's single version
 * field to equal the offer's version and to be newer than the running one.
 */
#include "clients/desktop-app/updates/release_document.hpp"

#include "clients/desktop-app/common/base64.hpp"

#include <cctype>

namespace velmara::updates {
namespace {

// Every reason is appended to the same subject, e.g. unusable("has no version") gives "the release
// document has no version".
ErrorText unusable(std::string why) { return {"the release document " + why}; }

// An optional text member: absent and null give nothing; any other kind is an error.
TextResult<std::optional<std::string>> optional_text(const json::Value& object, const char* key) {
    const auto* found = object.find(key);
    // Absent and JSON null are treated alike, so a document may leave notes or pub_date out either
    // way.
    if (!found || found->is_null()) return std::optional<std::string>{};
    const auto* text = found->as_string();
    if (!text) return unusable(std::string("member ") + key + " is not a text");
    return std::optional<std::string>{*text};
}

// The text member `key` of an object; nullptr when it is absent or not a text.
const std::string* text_member(const json::Value& object, std::string_view key) {
    const auto* found = object.find(key);
    return found ? found->as_string() : nullptr;
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || url.size() > 2048) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    // Any space, control character or DEL anywhere in the URL refuses it.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const auto host_end = url.find_first_of("/?#", scheme.size());
    return host_end != scheme.size();  // a host, however short
}

}  // namespace

TextResult<std::optional<UpdateOffer>> read_release_document(std::string_view body,
                                                             const desktop::SemanticVersion& running,
                                                             std::string_view platform) {
    // Documents saved by some editors start with a byte order mark; they have always been read.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (body.starts_with(byte_order_mark)) body.remove_prefix(byte_order_mark.size());
    auto parsed = json::parse(body);
    if (!parsed.ok()) return unusable("is not JSON");
    json::Value document = std::move(parsed.value());
    if (!document.as_object()) return unusable("is not a JSON object");

    const auto* version_member = text_member(document, "version");
    if (!version_member) return unusable("has no version");
    const std::string version_text = *version_member;
    const auto version = desktop::parse_semantic_version(version_text);
    if (!version) return unusable("version " + version_text + " is not a semantic version");
    // An equal or older version returns no offer before notes, pub_date or platforms are examined,
    // so faults there are not reported in that case.
    if (desktop::compare_versions(*version, running) != std::strong_ordering::greater)
        return std::optional<UpdateOffer>{};

    UpdateOffer offer;
    offer.version = *version;
    offer.version_text = version_text;
    auto notes = optional_text(document, "notes");
    if (!notes) return ErrorText{notes.error()};
    offer.notes = std::move(notes.value());
    auto date = optional_text(document, "pub_date");
    if (!date) return ErrorText{date.error()};
    offer.pub_date = std::move(date.value());

    // A newer document with no object entry for the asked platform is unusable as a whole, rather
    // than giving no offer.
    const auto* platforms = document.find("platforms");
    if (!platforms || !platforms->as_object()) return unusable("has no platforms");
    const auto* entry = platforms->find(platform);
    if (!entry || !entry->as_object()) return unusable("has no entry for " + std::string(platform));
    const auto* url = text_member(*entry, "url");
    if (!url || !is_https_url(*url)) return unusable("entry for " + std::string(platform) + " has no https URL");
    offer.url = *url;
    const auto* signature = text_member(*entry, "signature");
    if (!signature) return unusable("entry for " + std::string(platform) + " has no signature");
    // The member is Base64 of a whole minisign signature file; errors from parse_signature are
    // passed on unchanged.
    const auto signature_file = desktop::decode_base64(*signature);
    if (!signature_file) return unusable("signature for " + std::string(platform) + " is not Base64");
    auto read_signature = parse_signature(*signature_file);
    if (!read_signature) return ErrorText{read_signature.error()};
    offer.signature = std::move(read_signature.value());
    // Moved last: entry, platforms, url and signature were all read through pointers into document
    // before this point.
    offer.document = std::move(document);
    return std::optional<UpdateOffer>{std::move(offer)};
}

// Looks at every tab-separated field, the last one too. For "timestamp:1" and "version:0.35.0"
// joined by a tab it gives "0.35.0". An empty comment gives nothing, and "version:" alone gives an
// empty text, which then fails to parse.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view prefix = "version:";
    std::optional<std::string> found;
    while (true) {
        const auto tab = trusted_comment.find('\t');
        const auto field = trusted_comment.substr(0, tab);
        if (field.substr(0, prefix.size()) == prefix) {
            if (found) return std::nullopt;  // two versions vouch for nothing
            found = std::string(field.substr(prefix.size()));
        }
        if (tab == std::string_view::npos) break;
        trusted_comment.remove_prefix(tab + 1);
    }
    return found;
}

TextStatus check_offer_signature(const MinisignPublicKey& key, const UpdateOffer& offer,
                                 const desktop::SemanticVersion& running) {
    // The key id and global signature are checked first; that failure is returned as it is.
    auto header = verify_signature_header(key, offer.signature);
    if (!header) return header;
    const auto vouched = signed_version(offer.signature.trusted_comment);
    if (!vouched) return ErrorText{"the update signature's trusted comment names no version"};
    const auto version = desktop::parse_semantic_version(*vouched);
    // Equal text, not only equal precedence: "0.35.0+a" is not the package labelled "0.35.0+b".
    if (!version || *version != offer.version)
        return ErrorText{"the update package is signed as version " + *vouched + ", not " + offer.version_text};
    // Checked again on the signed version, so the package's own claim, and not only the
    // document's, must be newer than the running one.
    if (desktop::compare_versions(*version, running) != std::strong_ordering::greater)
        return ErrorText{"the update package's version " + *vouched + " is not newer than the running version " +
                         desktop::to_string(running)};
    return Done{};
}

}  // namespace velmara::updates
