// What the update server sends and the program reads before anything is trusted: the release
// document (with the signature inside it) and minisign files.

#include "clients/desktop-app/updates/minisign.hpp"
#include "clients/desktop-app/updates/release_document.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const desktop::SemanticVersion running{0, 34, 0, "", ""};
    (void)updates::read_release_document(text, running);
    (void)updates::parse_signature(text);
    (void)updates::parse_public_key(text);
    (void)updates::signed_version(text);
    (void)desktop::parse_semantic_version(text);
    return 0;
}
