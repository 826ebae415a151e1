#pragma once
// The host's own operations the page may invoke (after the permission table allows them):
// app:version, app:name, event:listen, event:unlisten, deep-link:get-current, resources:close,
// process:restart; and, until the update facility registers its own, the update operations, which
// answer that updates are not available.

#include "clients/desktop-app/commands/command_table.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmara::desktop {

struct HostOperations {
    std::string product_name;
    std::string version;
    std::function<std::vector<std::string>()> current_links;  // the deep-link facility's current links
    std::function<void()> restart;                             // ends this process and starts it again
    std::function<std::uint64_t(const std::string& event)> listen;
    std::function<void(const std::string& event, std::uint64_t id)> unlisten;
};

void register_host_operations(CommandTable& table, HostOperations operations);

}  // namespace velmara::desktop
