#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "clients/desktop-app/google_auth/url_opener.hpp"

extern char** environ;

namespace velmara::google_auth {
namespace {

class XdgOpen final : public UrlOpener {
public:
    void open(std::string url, std::function<void(bool opened)> done) override {
        std::thread([url = std::move(url), done = std::move(done)] {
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
};

}  // namespace

std::shared_ptr<UrlOpener> xdg_open_url_opener() { return std::make_shared<XdgOpen>(); }

}  // namespace velmara::google_auth
