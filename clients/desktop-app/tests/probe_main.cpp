// Test-only build of the desktop program: the same start-up as velmara-desktop, plus a step runner
// that drives the main window from a file of steps and prints what it sees on standard output.
// Built only with the tests; the program itself has none of this.
//
//   VELMARA_PROBE_STEPS     file of steps, one per line (see run_step); "-" reads them from standard
//                           input as they come, for a test that drives the program step by step
//   VELMARA_PROBE_FOREIGN   an origin the main frame may also show (a page of another origin)
//   VELMARA_PROBE_SWITCHES  extra Chromium switches, separated by blanks
//   VELMARA_PROBE_JS_LIMIT_MS  how long a js-await step may take (default 20000)
//   VELMARA_PROBE_NATIVE_RINGING  the native call core, once the page makes it, finds a call
//                           ringing (a test double of the line; no SIP peer)
//
// Built for the update tests (VELMARA_PROBE_VERSION set), it is that version, trusts the update
// tests' public key and asks https://127.0.0.1:$VELMARA_PROBE_UPDATE_PORT for updates.

#include "clients/desktop-app/host/run.hpp"
#include "clients/desktop-app/shell/qt/qt_shell.hpp"
#include "clients/desktop-app/startup/app_context.hpp"
#include "clients/desktop-app/tests/probe_folder_assets.hpp"
#include "clients/desktop-app/tests/probe_native_ringing.hpp"
#include "clients/desktop-app/webview/qt/qt_webview.hpp"
#include "core/call/core_handle.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <time.h>
#include <unistd.h>

#ifdef VELMARA_PROBE_VERSION
#include "update_test_key.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmara::webview::QtWebview;

velmara::shell::QtShell* desktop_shell = nullptr;

constexpr auto painted_marker = "velmara-probe:painted";
constexpr auto result_marker = "velmara-probe:result ";

void say(const std::string& line) {
#ifdef VELMARA_PROBE_VERSION
    // The update tests' programs restart into each other and share one output.
    std::printf("probe %d: %s\n", static_cast<int>(::getpid()), line.c_str());
#else
    std::printf("probe: %s\n", line.c_str());
#endif
    std::fflush(stdout);
}

long long epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Milliseconds since this process started, from the kernel's start time.
long long ms_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && in >> field; ++i)
        if (i == 22) start_ticks = std::stoull(field);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return static_cast<long long>(now_ms - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK));
}

class Probe {
public:
    // With `from_input`, further steps come from standard input, one a line, as the test sends them.
    Probe(QtWebview& webview, std::vector<std::string> steps, bool from_input)
        : webview_(webview), steps_(std::move(steps)) {
        if (from_input) {
            input_ = new QSocketNotifier(0, QSocketNotifier::Read, &webview_.page());
            QObject::connect(input_, &QSocketNotifier::activated, &webview_.page(), [this] { read_input(); });
        }
        QObject::connect(&webview_.page(), &QWebEnginePage::loadFinished, &webview_.page(), [this](bool ok) {
            say(std::string("load-finished ") + (ok ? "ok " : "failed ") + url() +
                " since-start-ms=" + std::to_string(ms_since_process_start()));
            watch_paint();
            if (on_loaded_) std::exchange(on_loaded_, nullptr)(ok);
        });
        if (std::getenv("VELMARA_PROBE_TIMES")) {
            QObject::connect(&webview_.page(), &QWebEnginePage::loadStarted, &webview_.page(), [] {
                say("load-started since-start-ms=" + std::to_string(ms_since_process_start()));
            });
        }
        QTimer::singleShot(0, [this] { next(); });
    }

    void console(const std::string& message) {
        if (message.rfind(painted_marker, 0) == 0) {
            // A paint watched for the page before the last load step may report only after that
            // step began; it says nothing of the page being loaded now.
            if (message != std::string(painted_marker) + " " + std::to_string(loads_)) return;
            painted_ = true;
            say("painted since-start-ms=" + std::to_string(ms_since_process_start()) +
                " epoch-ms=" + std::to_string(epoch_ms()));
            if (on_painted_) std::exchange(on_painted_, nullptr)();
            return;
        }
        if (message.rfind(result_marker, 0) == 0) {
            say("result " + message.substr(std::string(result_marker).size()));
            if (on_result_) std::exchange(on_result_, nullptr)();
            return;
        }
        say("console " + message);
    }

private:
    std::string url() const { return webview_.page().url().toString().toStdString(); }

    // Once the application has rendered into its root element, two animation frames later the
    // page has been painted.
    void watch_paint() {
        webview_.page().runJavaScript(QString::fromStdString(
            "(function w(n){var r=document.getElementById('root');"
            "if(r&&r.childElementCount>0){requestAnimationFrame(function(){requestAnimationFrame(function(){"
            "console.log('" + std::string(painted_marker) + " " + std::to_string(loads_) +
            "')})})}else if(n<600){setTimeout(function(){w(n+1)},10)}})(0)"));
    }

    void read_input() {
        char buffer[4096];
        const auto n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            input_->setEnabled(false);
            return;
        }
        pending_input_.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending_input_.find('\n'); end != std::string::npos; end = pending_input_.find('\n')) {
            steps_.push_back(pending_input_.substr(0, end));
            pending_input_.erase(0, end + 1);
        }
        if (idle_) {
            idle_ = false;
            next();
        }
    }

    void next() {
        if (index_ >= steps_.size()) {
            idle_ = true;  // until the next line of input
            return;
        }
        const std::string step = steps_[index_++];
        if (step.empty() || step[0] == '#') return next();
        say("step " + step);
        run_step(step);
    }

    void done() { QTimer::singleShot(0, [this] { next(); }); }

    void fail(const std::string& why) {
        say("failed " + why);
        QCoreApplication::exit(3);
    }

    void with_timeout(int ms, std::function<void()>& pending, const std::string& what) {
        const auto serial = ++serial_;
        QTimer::singleShot(ms, [this, serial, &pending, what] {
            if (serial == serial_ && pending) {
                pending = nullptr;
                fail("timeout " + what);
            }
        });
    }

    void run_step(const std::string& step) {
        std::istringstream in(step);
        std::string verb;
        in >> verb;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);

        if (verb == "wait-painted") {
            if (painted_) return done();
            on_painted_ = [this] { done(); };
            with_timeout(rest.empty() ? 30000 : std::stoi(rest), on_painted_, "painted");
        } else if (verb == "js-await") {
            // The expression may be a promise; its value or error comes back as JSON.
            const auto script = "Promise.resolve().then(function(){return (" + rest +
                                ")}).then(function(v){console.log('" + result_marker +
                                "'+JSON.stringify({ok:v===undefined?null:v}))},function(e){console.log('" +
                                result_marker + "'+JSON.stringify({error:String(e)}))})";
            on_result_ = [this] { done(); };
            const char* limit = std::getenv("VELMARA_PROBE_JS_LIMIT_MS");
            with_timeout(limit ? std::atoi(limit) : 20000, on_result_, "js-await");
            webview_.page().runJavaScript(QString::fromStdString(script));
        } else if (verb == "load" || verb == "reload") {
            painted_ = false;
            ++loads_;
            const auto start = [this, verb, rest] {
                if (verb == "load")
                    webview_.load(rest);
                else
                    webview_.page().triggerAction(QWebEnginePage::Reload);
            };
            // On a loaded machine a load can finish as failed while its document commits only later
            // (seen right after a page that was still starting up), and the next step would run on
            // no document: such a load is made once more, and the step ends with that second one.
            on_loaded_ = [this, start](bool ok) {
                if (ok) return done();
                say("load-again");
                on_loaded_ = [this](bool) { done(); };
                start();
            };
            start();
            // A refused navigation never finishes loading: go on after the wait.
            const auto serial = ++serial_;
            QTimer::singleShot(15000, [this, serial] {
                if (serial == serial_ && on_loaded_) {
                    on_loaded_ = nullptr;
                    say("load-not-finished " + url());
                    done();
                }
            });
        } else if (verb == "url") {
            say("url " + url());
            done();
        } else if (verb == "size") {
            auto& w = webview_.window();
            auto& v = webview_.view();
            say("size " + std::to_string(w.width()) + " " + std::to_string(w.height()) + " min " +
                std::to_string(w.minimumWidth()) + " " + std::to_string(w.minimumHeight()) + " view " +
                std::to_string(v.width()) + " " + std::to_string(v.height()) + " title " +
                w.windowTitle().toStdString());
            done();
        } else if (verb == "resize") {
            std::istringstream size(rest);
            int width = 0, height = 0;
            size >> width >> height;
            webview_.window().resize(width, height);
            QTimer::singleShot(300, [this] { done(); });
        } else if (verb == "hide") {
            webview_.window().hide();
            done();
        } else if (verb == "show") {
            webview_.window().show();
            done();
        } else if (verb == "zoom") {
            say("zoom " + std::to_string(webview_.page().zoomFactor()));
            done();
        } else if (verb == "sleep") {
            QTimer::singleShot(std::stoi(rest), [this] { done(); });
        } else if (verb == "exec") {
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QString::fromStdString(rest)});
            // Keep the event loop alive while the command runs (it may look at our window). The
            // exit may be noticed by the event loop itself; waitForFinished is false from then on.
            while (process.state() != QProcess::NotRunning && !process.waitForFinished(20))
                QCoreApplication::processEvents();
            for (const auto& line : QString::fromLocal8Bit(process.readAll()).split('\n', Qt::SkipEmptyParts))
                say("exec-out " + line.toStdString());
            say("exec-rc " + std::to_string(process.exitCode()));
            done();
        } else if (verb == "update-prepare" || verb == "update-failed") {
            // What an update attempt does to the shell: it withdraws everything before the install,
            // and brings the icon back when the install then fails.
            if (verb == "update-prepare")
                desktop_shell->shell().clear_native_alerts();
            else
                desktop_shell->shell().restore_tray_after_failed_update();
            done();
        } else if (verb == "tray-incoming") {
            // A ringing call as the page would report it, its caller given as a JSON string.
            velmara::shell::SoftphoneState state;
            state.incoming = velmara::shell::IncomingCall{"probe-call", nlohmann::json::parse(rest).get<std::string>()};
            desktop_shell->shell().update_tray_status(state);
            done();
        } else if (verb == "shell-state") {
            auto& shell = desktop_shell->shell();
            say(std::string("shell-state tray-present=") + (shell.tray_present() ? "1" : "0") +
                " tray-usable=" + (shell.tray_usable() ? "1" : "0") + " window-visible=" +
                (webview_.window().isVisible() ? "1" : "0") + " window-minimised=" +
                (webview_.window().isMinimized() ? "1" : "0"));
            done();
        } else if (verb == "menu") {
            // The menu bar as a person sees it: one line per item, "menu TITLE|TEXT|SHORTCUT|enabled".
            for (auto* top : webview_.window().menuBar()->actions()) {
                if (!top->menu()) continue;
                for (auto* action : top->menu()->actions()) {
                    if (action->isSeparator()) continue;
                    say("menu " + top->text().toStdString() + "|" + action->text().toStdString() + "|" +
                        action->shortcut().toString(QKeySequence::PortableText).toStdString() + "|" +
                        (action->isEnabled() ? "enabled" : "disabled"));
                }
            }
            done();
        } else if (verb == "focus-page") {
            // The window in front with the page's view holding the keyboard focus.
            webview_.window().raise();
            webview_.window().activateWindow();
            webview_.view().setFocus();
            QTimer::singleShot(300, [this] { done(); });
        } else if (verb == "quit") {
            say("quitting");
            QCoreApplication::exit(0);
        } else {
            fail("unknown step " + verb);
        }
    }

    QtWebview& webview_;
    std::vector<std::string> steps_;
    std::size_t index_ = 0;
    bool painted_ = false;
    int loads_ = 0;  // load and reload steps so far: a paint is counted for the latest one only
    unsigned serial_ = 0;
    std::function<void()> on_painted_;
    std::function<void()> on_result_;
    std::function<void(bool)> on_loaded_;
    QSocketNotifier* input_ = nullptr;
    std::string pending_input_;
    bool idle_ = false;
};

std::vector<std::string> read_steps(const char* path) {
    std::vector<std::string> steps;
    if (!path) return steps;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) steps.push_back(line);
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    say("main since-start-ms=" + std::to_string(ms_since_process_start()));
    static Probe* probe = nullptr;
    velmara::desktop::HostHooks hooks;
    if (const char* switches = std::getenv("VELMARA_PROBE_SWITCHES")) {
        std::istringstream in(switches);
        for (std::string s; in >> s;) hooks.extra_chromium_switches.push_back(s);
    }
    hooks.adjust_webview = [](velmara::webview::WebviewConfig& config) {
        if (const char* foreign = std::getenv("VELMARA_PROBE_FOREIGN")) config.foreign_test_origins.push_back(foreign);
        // Two copies of the entry page under other paths, with the policy it was served with: one
        // unchanged, one with a single byte of its inline script changed.
        auto product_serve = config.serve;
        // A front-end build of the test's own (the local profile's loopback origins) instead of the
        // embedded one.
        if (const char* dist = std::getenv("VELMARA_PROBE_WEB_DIST")) {
            if (auto folder = velmara::desktop::testing::folder_asset_server(dist)) product_serve = *folder;
            else say(std::string("no front-end build in ") + dist);
        }
        config.serve = [product_serve](std::string_view path) -> std::optional<velmara::webview::SchemeResponse> {
            if (std::getenv("VELMARA_PROBE_TIMES"))
                say("serve " + std::string(path) + " since-start-ms=" + std::to_string(ms_since_process_start()));
            if (path.starts_with("/probe/")) say("serve-probe " + std::string(path));
            if (path != "/probe/inline-same.html" && path != "/probe/inline-changed.html") return product_serve(path);
            auto page = product_serve("/index.html");
            if (!page) return page;
            if (path == "/probe/inline-changed.html") {
                // "light" becomes "lighT": if the script still ran, the page would show it.
                const auto script = page->body.find("<script>");
                const auto at = page->body.find("\"light\"", script == std::string::npos ? 0 : script);
                if (script == std::string::npos || at == std::string::npos) return std::nullopt;
                page->body[at + 5] = 'T';
            }
            return page;
        };
        // Never start a real browser from a test: say what would have been opened.
        config.open_external = [](const std::string& url) { say("opened-outside " + url); };
        auto product_console = config.console;
        config.console = [product_console](velmara::webview::ConsoleLevel level, const std::string& message,
                                           const std::string& source, int line) {
            if (probe) probe->console(message);
            if (product_console) product_console(level, message, source, line);
        };
    };
#ifdef VELMARA_PROBE_VERSION
    hooks.adjust_context = [](velmara::desktop::AppContext& context) {
        namespace desktop = velmara::desktop;
        context.version = VELMARA_PROBE_VERSION;
        context.semantic_version = *desktop::parse_semantic_version(context.version);
        context.update_public_key = VELMARA_PROBE_UPDATE_KEY;
        const char* port = std::getenv("VELMARA_PROBE_UPDATE_PORT");
        const auto origin = std::string("https://127.0.0.1:") + (port ? port : "9");
        context.update_endpoint =
            desktop::update_endpoint_for(origin + std::string(desktop::update_endpoint_path), context.version);
    };
#endif
    hooks.on_window_created = [](QtWebview& webview) {
        say("window-created since-start-ms=" + std::to_string(ms_since_process_start()));
        const char* steps = std::getenv("VELMARA_PROBE_STEPS");
        const bool from_input = steps && std::string(steps) == "-";
        probe = new Probe(webview, from_input ? std::vector<std::string>{} : read_steps(steps), from_input);
    };
    hooks.on_shell_ready = [](velmara::shell::QtShell& shell) { desktop_shell = &shell; };
    if (std::getenv("VELMARA_PROBE_NATIVE_RINGING"))
        hooks.adjust_bridge = [](velmara::bridge::BridgeOptions& options) {
            velmara::probe::ring_native_call_core(options);
        };
    const int code = velmara::desktop::run(argc, argv, &hooks);
    say("exit " + std::to_string(code));
    delete probe;
    velmara::call::exit_process(code);
}
