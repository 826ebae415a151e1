#pragma once
// The update facility behind the page's update operations (check, download, install, download and
// install). Setup registers one with the page bridge; until the facility is built, every operation
// answers that updates are not available.

#include "clients/desktop-app/commands/command_table.hpp"

#include <memory>
#include <string>

namespace velmara::desktop {

inline constexpr std::string_view updates_unavailable = "updates are not available in this build";

class UpdateFacility {
public:
    virtual ~UpdateFacility() = default;
    // Runs one operation ("updater:check", ...) with the page's argument object; replies exactly
    // once, from any thread.
    virtual void run(const std::string& operation, const std::string& args_json, ReplyFn reply) = 0;
};

// Answers every operation with updates_unavailable.
std::shared_ptr<UpdateFacility> unavailable_update_facility();

}  // namespace velmara::desktop
