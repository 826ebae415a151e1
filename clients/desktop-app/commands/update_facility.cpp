/*
 * Supplies the fallback update facility, whose run ignores the operation and its arguments and
 * replies once with updates_unavailable as a CommandError.
 */
#include "clients/desktop-app/commands/update_facility.hpp"

namespace velmara::desktop {
namespace {

class Unavailable final : public UpdateFacility {
public:
    void run(const std::string&, const std::string&, ReplyFn reply) override {
        reply(CommandError{std::string(updates_unavailable)});
    }
};

}  // namespace

std::shared_ptr<UpdateFacility> unavailable_update_facility() { return std::make_shared<Unavailable>(); }

}  // namespace velmara::desktop
