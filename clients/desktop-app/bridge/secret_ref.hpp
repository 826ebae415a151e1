#pragma once
// Credential references of a line record: "path:KEY" or "file://path:KEY", naming a key in a
// KEY=value file inside the development repository. Secret stores ("op://", "keychain://", any
// other scheme) are refused as not yet supported. No secret ever stands in an error text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/desktop-app/common/text_result.hpp"

namespace velmara::bridge {

inline constexpr std::size_t max_secret_file_bytes = 64 * 1024;

// The nearest folder, from `start` upwards, holding the file "infra/docker-compose.yml" or the
// folder "infra/.dev-keys". A file path starts from its parent.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& start);

// The secret a reference names. The repository root is searched from `search_from` when given,
// else from the working folder and then the running executable's folder. The file must be named
// by a relative path that stays inside the root once made canonical (symbolic links resolved),
// and be a regular file of at most 64 KiB; anything else is refused before it is read.
TextResult<std::string> resolve_secret_ref(std::string_view reference,
                                           const std::optional<std::filesystem::path>& search_from = std::nullopt);

// Unicode white space removed at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace velmara::bridge
