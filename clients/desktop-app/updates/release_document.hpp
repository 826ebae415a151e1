#pragma once
// The release document the update endpoint serves, and what the running program makes of it:
// {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}, where the
// signature is Base64 of the package's minisign signature file.

#include "clients/desktop-app/common/semantic_version.hpp"
#include "clients/desktop-app/updates/minisign.hpp"
#include "core/common/json_reader.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmara::updates {

inline constexpr std::string_view this_platform = "linux-x86_64";

// An update the document offers this platform.
struct UpdateOffer {
    desktop::SemanticVersion version;
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;  // https only
    MinisignSignature signature;
    json::Value document;  // the whole document as read, handed to the page
};

// Nothing when the document's version is not greater than `running`; the offer otherwise, or the
// error that makes the document unusable.
TextResult<std::optional<UpdateOffer>> read_release_document(std::string_view body,
                                                             const desktop::SemanticVersion& running,
                                                             std::string_view platform = this_platform);

// The version a package's trusted comment vouches for: its one tab-separated field
// "version:X.Y.Z". Nothing when there is none, or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Decided before any package is trusted: the signature is ours (key id and global signature), its
// signed version is the offer's, and that version is newer than the running one. The package's own
// bytes are verified after the download.
TextStatus check_offer_signature(const MinisignPublicKey& key, const UpdateOffer& offer,
                                 const desktop::SemanticVersion& running);

}  // namespace velmara::updates
