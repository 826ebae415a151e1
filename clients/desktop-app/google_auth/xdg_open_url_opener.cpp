#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "clients/desktop-app/google_auth/url_opener.hpp"
#include "core/runtime/runtime.hpp"

extern char** environ;

namespace velmara::google_auth {
namespace {

class XdgOpen final : public UrlOpener {
public:
    explicit XdgOpen(runtime::Runtime& runtime) : runtime_(runtime) {}

    void open(std::string url, std::function<void(bool opened)> done) override {
        // xdg-open may answer only when the browser it started has ended: wait on the blocking pool.
        runtime_.spawn_blocking([url = std::move(url), done = std::move(done)] {
            // The URL is one argument of its own: no shell ever reads it.
            char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
            pid_t child = 0;
            if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
                done(false);
                return;
            }
            int status = 0;
            pid_t waited;
            do {
                waited = waitpid(child, &status, 0);
            } while (waited < 0 && errno == EINTR);
            done(waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }).detach();
    }

private:
    runtime::Runtime& runtime_;
};

}  // namespace

std::shared_ptr<UrlOpener> xdg_open_url_opener(runtime::Runtime& runtime) { return std::make_shared<XdgOpen>(runtime); }

}  // namespace velmara::google_auth
