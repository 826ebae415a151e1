/*
 * Serves a front-end build folder to tests through the product's asset server. folder_asset_server
 * reads each regular file under the folder, Brotli-compresses it and files it under its
 * slash-prefixed relative path. It takes the entry page's policy hashes from the embedded table
 * and builds an AssetTable over these entries. Every string and vector the table points into sits
 * in one shared FolderTable that the returned handler keeps alive.
 */
#include "clients/desktop-app/tests/probe_folder_assets.hpp"

#include "clients/desktop-app/assets/asset_server.hpp"
#include "clients/desktop-app/assets/asset_table.hpp"

#include <brotli/encode.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace velmara::desktop::testing {
namespace {

// The local profile's development back-end, which the tests' front-end builds talk to.
const assets::ConnectOrigins local_profile_origins{"http://127.0.0.1:3000", "ws://127.0.0.1:8000", ""};

// Compresses at quality 1 with a 2^22-byte window into a buffer sized to the encoder's worst case,
// then cuts the buffer to the bytes written; on encoder failure it returns an empty string.
std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

// The folder's files as an asset table; the strings live as long as the table.
struct FolderTable {
    // Deques, because push_back on a deque leaves earlier elements in place, so spans and hashes
    // that point into these strings stay valid as more files are added.
    std::deque<std::string> keys;
    std::deque<std::string> stored;
    std::deque<std::string> hash_texts;
    std::vector<assets::StoredAsset> entries;
    std::vector<assets::PolicyHash> hashes;
    std::unique_ptr<assets::AssetTable> table;
};

}  // namespace

std::optional<webview::SchemeServer> folder_asset_server(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder also yields nothing instead of
    // throwing.
    if (!fs::is_regular_file(fs::path(folder) / "index.html", error)) return std::nullopt;
    auto t = std::make_shared<FolderTable>();
    for (const auto& item : fs::recursive_directory_iterator(folder, error)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string content = bytes.str();
        // For a folder dist holding dist/assets/app.js, the key is /assets/app.js, with forward
        // slashes on any platform.
        t->keys.push_back("/" + fs::relative(item.path(), folder).generic_string());
        t->stored.push_back(brotli(content));
        // Each entry pairs the key with the compressed bytes and the uncompressed length.
        t->entries.push_back({t->keys.back(),
                              {reinterpret_cast<const unsigned char*>(t->stored.back().data()), t->stored.back().size()},
                              content.size()});
    }
    // The embedded entry page's hashes: its inline script is byte for byte the one of this build.
    for (const auto& hash : assets::embedded_asset_table().hashes_for_page("/index.html")) {
        t->hash_texts.emplace_back(hash.value);
        t->hashes.push_back({hash.kind, t->hash_texts.back()});
    }
    t->table = std::make_unique<assets::AssetTable>(t->entries, t->hashes, std::span<const assets::PageHash>{});
    // The handler holds t by shared pointer, so the table lives as long as any copy of the server;
    // any path the asset server refuses yields no response.
    return webview::SchemeServer([t](std::string_view path) -> std::optional<webview::SchemeResponse> {
        auto served = assets::serve_asset(*t->table, path, local_profile_origins);
        if (!served.ok()) return std::nullopt;
        return webview::SchemeResponse{std::move(served->mime_type), std::move(served->body)};
    });
}

}  // namespace velmara::desktop::testing
