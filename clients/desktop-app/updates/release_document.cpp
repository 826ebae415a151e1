#include "clients/desktop-app/updates/release_document.hpp"

#include "clients/desktop-app/common/base64.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace velmara::updates {
namespace {

using nlohmann::json;

ErrorText unusable(std::string why) { return {"the release document " + why}; }

// An optional text member: absent and null give nothing; any other kind is an error.
TextResult<std::optional<std::string>> optional_text(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return unusable(std::string("member ") + key + " is not a text");
    return std::optional<std::string>{found->get<std::string>()};
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || url.size() > 2048) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const auto host_end = url.find_first_of("/?#", scheme.size());
    return host_end != scheme.size();  // a host, however short
}

}  // namespace

TextResult<std::optional<UpdateOffer>> read_release_document(std::string_view body,
                                                             const desktop::SemanticVersion& running,
                                                             std::string_view platform) {
    const auto document = json::parse(body, nullptr, false);
    if (document.is_discarded()) return unusable("is not JSON");
    if (!document.is_object()) return unusable("is not a JSON object");

    auto version_member = document.find("version");
    if (version_member == document.end() || !version_member->is_string()) return unusable("has no version");
    const auto version_text = version_member->get<std::string>();
    const auto version = desktop::parse_semantic_version(version_text);
    if (!version) return unusable("version " + version_text + " is not a semantic version");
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

    auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object()) return unusable("has no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return unusable("has no entry for " + std::string(platform));
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string() || !is_https_url(url->get_ref<const std::string&>()))
        return unusable("entry for " + std::string(platform) + " has no https URL");
    offer.url = url->get<std::string>();
    auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string())
        return unusable("entry for " + std::string(platform) + " has no signature");
    const auto signature_file = desktop::decode_base64(signature->get_ref<const std::string&>());
    if (!signature_file) return unusable("signature for " + std::string(platform) + " is not Base64");
    auto parsed = parse_signature(*signature_file);
    if (!parsed) return ErrorText{parsed.error()};
    offer.signature = std::move(parsed.value());
    offer.raw_json = document.dump(-1, ' ', false, json::error_handler_t::replace);
    return std::optional<UpdateOffer>{std::move(offer)};
}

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
    auto header = verify_signature_header(key, offer.signature);
    if (!header) return header;
    const auto vouched = signed_version(offer.signature.trusted_comment);
    if (!vouched) return ErrorText{"the update signature's trusted comment names no version"};
    const auto version = desktop::parse_semantic_version(*vouched);
    // Equal text, not only equal precedence: "0.35.0+a" is not the package labelled "0.35.0+b".
    if (!version || *version != offer.version)
        return ErrorText{"the update package is signed as version " + *vouched + ", not " + offer.version_text};
    if (desktop::compare_versions(*version, running) != std::strong_ordering::greater)
        return ErrorText{"the update package's version " + *vouched + " is not newer than the running version " +
                         desktop::to_string(running)};
    return Done{};
}

}  // namespace velmara::updates
