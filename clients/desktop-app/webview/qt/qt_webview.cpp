#include "clients/desktop-app/webview/qt/qt_webview.hpp"

#include "clients/desktop-app/webview/qt/host_channel.hpp"
#include "clients/desktop-app/webview/raw_file_transfers.hpp"
#include "core/common/log.hpp"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

namespace velmara::webview {
namespace {

constexpr auto channel_object_name = "velmaraHost";
// A raw body's declared length is taken as the buffer size up to this; a larger body still
// arrives, the buffer then grows as it comes.
constexpr double raw_body_reserve_limit = 64.0 * 1024 * 1024;
constexpr std::string_view log_target = "desktop_app_lib";

QString to_q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string from_q(const QString& text) { return text.toUtf8().toStdString(); }

// Creates `path` and its missing parents with mode 0700, and closes the leaf to the user alone.
void make_private_folder(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) break;
    }
    ::chmod(path.c_str(), 0700);
}

bool trusted(const std::vector<std::string>& origins, const std::string& origin) {
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    AppSchemeHandler(QString host, SchemeServer serve, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), host_(std::move(host)), serve_(std::move(serve)) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        if (job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        if (url.host() != host_) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        const QString path = url.path(QUrl::FullyEncoded);
        QByteArray mime;
        QByteArray body;
        if (path == QLatin1String("/qwebchannel.js")) {
            // The channel's client script, for pages that load it themselves; qrc: is outside the policy.
            QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
            if (!file.open(QIODevice::ReadOnly)) {
                job->fail(QWebEngineUrlRequestJob::UrlNotFound);
                return;
            }
            mime = "text/javascript";
            body = file.readAll();
        } else {
            auto served = serve_(from_q(path));
            if (!served) {
                job->fail(QWebEngineUrlRequestJob::UrlNotFound);
                return;
            }
            mime = QByteArray::fromStdString(served->mime_type);
            body = QByteArray(served->body.data(), static_cast<qsizetype>(served->body.size()));
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(body);
        buffer->open(QIODevice::ReadOnly);
        job->reply(mime, buffer);
    }

private:
    QString host_;
    SchemeServer serve_;
};

// Chromium zooms the page on Ctrl+wheel; the window has no zoom, so those wheel events stop here.
class ZoomGuard final : public QObject {
public:
    ZoomGuard(QWidget* view, QObject* parent) : QObject(parent), view_(view) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (!(wheel->modifiers() & Qt::ControlModifier)) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        return widget && (widget == view_ || view_->isAncestorOf(widget));
    }

private:
    QWidget* view_;
};

// The person's own clicks and Enter or Space presses in the view. Chromium reports a link that a
// script clicks, or a location a script sets, as a clicked link too; only real input from the window
// system passes through here, so an outside page opens only right after the person acted, once.
class UserInputWatch final : public QObject {
public:
    UserInputWatch(QWidget* view, QObject* parent) : QObject(parent), view_(view) {}

    // True once for the latest input, while it is recent.
    bool take_recent() {
        constexpr auto recent = std::chrono::seconds(2);
        if (!last_ || std::chrono::steady_clock::now() - *last_ > recent) return false;
        last_.reset();
        return true;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool input =
            event->type() == QEvent::MouseButtonRelease ||
            (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat() &&
             (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
              static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter ||
              static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space));
        if (!input || !event->spontaneous()) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && (widget == view_ || view_->isAncestorOf(widget))) last_ = std::chrono::steady_clock::now();
        return false;
    }

private:
    QWidget* view_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

class AppPage final : public QWebEnginePage {
public:
    AppPage(QWebEngineProfile* profile, const WebviewConfig& config, QObject* parent)
        : QWebEnginePage(profile, parent), config_(config) {
        // Some navigations never ask acceptNavigationRequest (about:blank, about:srcdoc): whatever
        // the main frame commits outside the application is undone here, back to its last page.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { keep_on_application(url); });
    }

    void watch_input(UserInputWatch* watch) { input_ = watch; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
        const auto text = from_q(url.toString(QUrl::FullyEncoded));
        if (!is_main_frame) {
            if (judge_frame_navigation(text, config_.trusted_origins) == NavigationVerdict::allow) return true;
            log::warn(log_target, "refused to show an application page inside a frame");
            return false;
        }
        if (trusted(config_.foreign_test_origins, origin_of(text))) return true;
        switch (judge_main_frame_navigation(text, config_.trusted_origins)) {
            case NavigationVerdict::allow:
                return true;
            case NavigationVerdict::open_outside:
                if (type == NavigationTypeLinkClicked && input_ && input_->take_recent()) {
                    if (config_.open_external) config_.open_external(text);
                } else {
                    log::info(log_target, "refused to open a page outside Velmara without the user's click");
                }
                return false;
            case NavigationVerdict::refuse:
                return false;
        }
        return false;
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override {
        if (!config_.console) return;
        const auto mapped = level == ErrorMessageLevel     ? ConsoleLevel::error
                            : level == WarningMessageLevel ? ConsoleLevel::warning
                                                           : ConsoleLevel::info;
        config_.console(mapped, from_q(message), from_q(source), line);
    }

private:
    void keep_on_application(const QUrl& url) {
        if (url.isEmpty()) return;
        const auto text = from_q(url.toString(QUrl::FullyEncoded));
        const auto origin = origin_of(text);
        if (trusted(config_.trusted_origins, origin)) {
            last_application_url_ = url;
            return;
        }
        if (trusted(config_.foreign_test_origins, origin)) return;
        log::warn(log_target, "the main frame left the application; loading its page again",
                  {{"scheme", from_q(url.scheme())}});
        const QUrl back = last_application_url_.isEmpty() ? QUrl(to_q(config_.start_url)) : last_application_url_;
        // Not from inside the signal: the navigation that caused it is still being committed.
        QTimer::singleShot(0, this, [this, back] { load(back); });
    }

    const WebviewConfig& config_;
    UserInputWatch* input_ = nullptr;
    QUrl last_application_url_;
};

// Qt keeps a named profile's storage in <application data>/QtWebEngine/<name> (and its cache under
// the cache location) and writes there as soon as the profile exists, so a profile moved elsewhere
// afterwards leaves that folder behind. The profile is therefore named after its folder and made
// only where Qt itself puts it; anywhere else the webview keeps its storage in memory.
QWebEngineProfile* make_profile(const WebviewConfig& config, QObject* parent) {
    if (config.window.incognito || config.profile_folder.empty()) return new QWebEngineProfile(parent);
    const QString name = QFileInfo(to_q(config.profile_folder)).fileName();
    const QString tail = QStringLiteral("/QtWebEngine/") + name;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + tail;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + tail;
    if (name.isEmpty() || data != to_q(config.profile_folder) || cache != to_q(config.cache_folder)) {
        log::error(log_target, "the webview's storage folders are not where Qt keeps them; keeping it in memory only",
                   {{"expected", config.profile_folder}, {"qt", from_q(data)}});
        return new QWebEngineProfile(parent);
    }
    make_private_folder(config.profile_folder);
    make_private_folder(config.cache_folder);
    return new QWebEngineProfile(name, parent);
}

}  // namespace

QtProcessArguments::QtProcessArguments(int argc, char** argv, const std::vector<std::string>& chromium_switches) {
    for (int i = 0; i < argc; ++i) storage_.emplace_back(argv[i]);
    // Qt WebEngine hands Chromium only the arguments that follow this marker.
    if (!chromium_switches.empty()) storage_.emplace_back("--webEngineArgs");
    for (const auto& s : chromium_switches) storage_.push_back(s);
    for (auto& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    argc_ = static_cast<int>(storage_.size());
}

bool gpu_device_present() {
    struct stat info {};
    for (const char* device : {"/dev/nvidia0", "/dev/dri/renderD128", "/dev/dri/renderD129", "/dev/dri/card0"})
        if (::stat(device, &info) == 0) return true;
    return false;
}

void prepare_qt_webview(std::string_view scheme, bool software_rendering) {
    if (software_rendering) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QWebEngineUrlScheme app_scheme(QByteArray(scheme.data(), static_cast<qsizetype>(scheme.size())));
    app_scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    app_scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    app_scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(app_scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

struct QtWebview::Parts {
    WebviewConfig config;
    WebviewEvents& events;
    QMainWindow window;
    QWebEngineProfile* profile = nullptr;
    AppPage* page = nullptr;
    QWebEngineView* view = nullptr;
    HostChannel* host = nullptr;
    // Raw bodies arriving in parts, by call id, until their invokeRaw (UI thread only).
    std::map<std::uint64_t, std::string> raw_bodies;
    // Raw bodies handed over as downloads: announced ones, and those downloading by download id.
    std::optional<RawFileTransfers> files;
    struct Downloading {
        RawFileTransfers::Transfer transfer;
        QPointer<QWebEngineDownloadRequest> download;
        std::uint64_t document = 0;
        bool outgrown = false;  // stopped for writing more than was announced
    };
    std::map<quint32, Downloading> downloading;
    // Counts the main frame's documents: a transfer of an earlier one is never answered.
    std::uint64_t document = 0;

    Parts(WebviewConfig c, WebviewEvents& e) : config(std::move(c)), events(e) {}

    static std::uint64_t call_id_of(double call_id) { return call_id >= 0 ? static_cast<std::uint64_t>(call_id) : 0; }

    // Only the application's own page may have a body buffered here.
    bool from_trusted_page() const {
        return trusted(config.trusted_origins, origin_of(from_q(page->url().toString(QUrl::FullyEncoded))));
    }

    void reject_call(std::uint64_t call_id, const std::string& error) {
        emit host->replied(static_cast<double>(call_id), false, to_q(error));
    }

    // A page's transfer that ended: the bytes go to its command as any raw body would, or the call
    // fails with why. The files are gone either way.
    void finish_download(quint32 id, QWebEngineDownloadRequest::DownloadState state,
                         QWebEngineDownloadRequest::DownloadInterruptReason why, const QString& reason) {
        auto found = downloading.extract(id);
        if (!found) return;
        auto& d = found.mapped();
        if (state != QWebEngineDownloadRequest::DownloadCompleted || d.document != document) {
            RawFileTransfers::remove_files(d.transfer.path);
            if (d.document != document) return;
            if (d.outgrown) {
                log::warn(log_target, "a raw body from the page was longer than announced; its download was stopped");
                reject_call(d.transfer.call_id, "the raw body did not reach the program: it is not the announced length");
                return;
            }
            log::warn(log_target, "a raw body from the page did not arrive", {{"reason", from_q(reason)}});
            // The disk's own failures read as the system says them, as when the command writes:
            // the page knows a full disk by that text.
            const int error = why == QWebEngineDownloadRequest::FileNoSpace        ? ENOSPC
                              : why == QWebEngineDownloadRequest::FileTooLarge     ? EFBIG
                              : why == QWebEngineDownloadRequest::FileAccessDenied ? EACCES
                                                                                   : 0;
            reject_call(d.transfer.call_id,
                        error ? std::string(std::strerror(error)) : "the raw body did not reach the program: " + from_q(reason));
            return;
        }
        std::string error;
        auto bytes = RawFileTransfers::take_file(d.transfer, error);
        if (!bytes) {
            reject_call(d.transfer.call_id, "the raw body did not reach the program: " + error);
            return;
        }
        PageMessage m;
        m.call_id = d.transfer.call_id;
        m.name = d.transfer.name;
        m.origin = origin_of(from_q(page->url().toString(QUrl::FullyEncoded)));
        m.window_label = config.window.label;
        m.body_bytes = std::move(bytes);
        events.on_page_message(std::move(m));
    }

    // The page that announced them is gone: its transfers go, and no answer is owed to it.
    void drop_transfers() {
        ++document;
        if (files) files->forget_all();
        // Cancelling may finish a transfer at once, which takes it out of the map: not while walking it.
        std::vector<QPointer<QWebEngineDownloadRequest>> going;
        for (const auto& [id, d] : downloading) going.push_back(d.download);
        for (const auto& download : going)
            if (download && download->state() == QWebEngineDownloadRequest::DownloadInProgress) download->cancel();
    }

    PageMessage message(double call_id, const QString& name) const {
        PageMessage m;
        m.call_id = call_id_of(call_id);
        m.name = from_q(name);
        m.origin = origin_of(from_q(page->url().toString(QUrl::FullyEncoded)));
        m.window_label = config.window.label;
        return m;
    }
};

QtWebview::QtWebview(WebviewConfig config, WebviewEvents& events)
    : parts_(std::make_unique<Parts>(std::move(config), events)) {
    auto& p = *parts_;
    const auto& settings = p.config.window;

    p.profile = make_profile(p.config, &p.window);
    p.profile->installUrlSchemeHandler(QByteArray::fromStdString(p.config.scheme),
                                       new AppSchemeHandler(to_q(p.config.host), p.config.serve, p.profile));

    p.page = new AppPage(p.profile, p.config, p.profile);
    auto* web = p.page->settings();
    web->setAttribute(QWebEngineSettings::JavascriptEnabled, settings.scripts_enabled);
    web->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    web->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    web->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);

    // Microphone for the application's own page only; nothing else is granted.
    QObject::connect(p.page, &QWebEnginePage::featurePermissionRequested, p.page,
                     [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                         auto& q = *parts_;
                         const bool grant = feature == QWebEnginePage::MediaAudioCapture &&
                                            trusted(q.config.trusted_origins,
                                                    origin_of(from_q(origin.toString(QUrl::FullyEncoded))));
                         q.page->setFeaturePermission(origin, feature,
                                                      grant ? QWebEnginePage::PermissionGrantedByUser
                                                            : QWebEnginePage::PermissionDeniedByUser);
                     });
    // No second window: user-initiated links to the outside open in the system's handler.
    QObject::connect(p.page, &QWebEnginePage::newWindowRequested, p.page,
                     [this](QWebEngineNewWindowRequest& request) {
                         auto& q = *parts_;
                         const auto url = from_q(request.requestedUrl().toString(QUrl::FullyEncoded));
                         if (request.isUserInitiated() && q.config.open_external &&
                             judge_main_frame_navigation(url, {}) == NavigationVerdict::open_outside)
                             q.config.open_external(url);
                     });

    HostChannel::Handlers handlers;
    handlers.invoke = [this](double id, const QString& name, const QString& args) {
        auto m = parts_->message(id, name);
        m.args_json = from_q(args);
        parts_->events.on_page_message(std::move(m));
    };
    handlers.invoke_raw = [this](double id, const QString& name, const QString& body) {
        auto m = parts_->message(id, name);
        auto parts = parts_->raw_bodies.extract(Parts::call_id_of(id));
        m.body_base64 = parts ? std::move(parts.mapped()) + from_q(body) : from_q(body);
        parts_->events.on_page_message(std::move(m));
    };
    // Large bodies come in parts (one channel message of tens of megabytes is slow and copied many
    // times over); the declared length lets the buffer be made once, within reason.
    handlers.raw_begin = [this](double id, double length) {
        if (!parts_->from_trusted_page()) return;
        auto& body = parts_->raw_bodies[Parts::call_id_of(id)];
        if (length > 0 && length <= raw_body_reserve_limit) body.reserve(static_cast<std::size_t>(length));
    };
    handlers.raw_part = [this](double id, const QString& part) {
        if (!parts_->from_trusted_page()) return;
        // Base64 is ASCII; a character outside Latin-1 becomes '?', which no Base64 text holds,
        // so such a body is refused as not Base64. Narrowed a little at a time into the body's
        // buffer: a part is a megabyte, and a whole copy of each on the way costs the UI thread.
        auto& body = parts_->raw_bodies[Parts::call_id_of(id)];
        std::array<char, 16384> narrow;
        for (qsizetype at = 0; at < part.size(); at += static_cast<qsizetype>(narrow.size())) {
            const auto piece = QStringView(part).mid(at, static_cast<qsizetype>(narrow.size()));
            std::size_t n = 0;
            for (const QChar c : piece) narrow[n++] = c.unicode() < 0x100 ? static_cast<char>(c.unicode()) : '?';
            body.append(narrow.data(), n);
        }
    };
    handlers.raw_drop = [this](double id) { parts_->raw_bodies.erase(Parts::call_id_of(id)); };
    handlers.raw_file_begin = [this](double id, const QString& name, double length) {
        auto& q = *parts_;
        if (!q.from_trusted_page()) {
            // Refused as any other command from such a page.
            auto m = q.message(id, name);
            m.body_base64 = std::string();
            q.events.on_page_message(std::move(m));
            return;
        }
        if (!q.files || !(length >= 0) || length > 9007199254740991.0) {
            q.reject_call(Parts::call_id_of(id), "the raw body cannot be handed over as a file");
            return;
        }
        const auto token = q.files->announce(Parts::call_id_of(id), from_q(name), static_cast<std::uint64_t>(length),
                                             RawFileTransfers::Clock::now());
        if (!token) {
            q.reject_call(Parts::call_id_of(id), "the raw body is longer than " + from_q(name) + " takes");
            return;
        }
        // A transfer whose download never begins fails its call instead of leaving it waiting.
        QTimer::singleShot(RawFileTransfers::start_timeout + std::chrono::seconds(1), q.page, [this, document = q.document] {
            auto& r = *parts_;
            if (!r.files) return;
            for (const auto call : r.files->expire(RawFileTransfers::Clock::now()))
                if (document == r.document) r.reject_call(call, "the raw body did not reach the program in time");
        });
        emit q.host->rawFileReady(id, to_q(*token));
    };
    handlers.hello = [this] {
        parts_->raw_bodies.clear();
        parts_->drop_transfers();
        parts_->events.on_document_reset();
    };
    p.host = new HostChannel(std::move(handlers), p.page);

    if (!p.config.raw_body_folder.empty()) {
        p.files.emplace(
            p.config.trusted_origins, p.config.raw_body_folder,
            [](unsigned char* bytes, std::size_t count) {
                for (std::size_t at = 0; at < count; ++at)
                    bytes[at] = static_cast<unsigned char>(QRandomGenerator::system()->bounded(256));
            },
            p.config.raw_body_max_lengths);
        if (!p.files->prepare_folder()) {
            log::error(log_target, "the folder for raw bodies cannot be made; the page's raw bodies are refused",
                       {{"folder", p.config.raw_body_folder}});
            p.files.reset();
        }
    }
    // Only a download that is one of the page's announced transfers is taken here; any other is
    // left alone, as it always was.
    QObject::connect(p.profile, &QWebEngineProfile::downloadRequested, p.page, [this](QWebEngineDownloadRequest* download) {
        auto& q = *parts_;
        if (!q.files || download->page() != q.page || download->isSavePageDownload()) return;
        auto verdict = q.files->take_download(from_q(download->url().toString(QUrl::FullyEncoded)),
                                              from_q(download->suggestedFileName()), download->totalBytes());
        using Kind = RawFileTransfers::Verdict::Kind;
        if (verdict.kind == Kind::not_ours) return;
        if (!q.from_trusted_page()) {
            download->cancel();
            return;
        }
        if (verdict.kind == Kind::refused) {
            download->cancel();
            q.reject_call(verdict.transfer.call_id, "the raw body did not reach the program: it is not the announced length");
            return;
        }
        const auto& path = verdict.transfer.path;
        const auto slash = path.rfind('/');
        download->setDownloadDirectory(to_q(path.substr(0, slash)));
        download->setDownloadFileName(to_q(path.substr(slash + 1)));
        const auto id = download->id();
        q.downloading[id] = Parts::Downloading{std::move(verdict.transfer), download, q.document, false};
        // A body that turns out longer than announced is stopped as soon as it shows; cancelling
        // removes what it wrote.
        QObject::connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, q.page, [this, id, download] {
            auto& r = *parts_;
            const auto found = r.downloading.find(id);
            if (found == r.downloading.end() || found->second.outgrown ||
                !RawFileTransfers::outgrown(found->second.transfer, download->receivedBytes()))
                return;
            found->second.outgrown = true;
            download->cancel();
        });
        QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, q.page,
                         [this, id, download](QWebEngineDownloadRequest::DownloadState state) {
                             if (state == QWebEngineDownloadRequest::DownloadInProgress ||
                                 state == QWebEngineDownloadRequest::DownloadRequested)
                                 return;
                             parts_->finish_download(id, state, download->interruptReason(),
                                                     download->interruptReasonString());
                         });
        download->accept();
    });
    auto* channel = new QWebChannel(p.page);
    channel->registerObject(QString::fromLatin1(channel_object_name), p.host);
    p.page->setWebChannel(channel);

    QFile webchannel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    webchannel_js.open(QIODevice::ReadOnly);
    const auto client = webchannel_js.readAll().toStdString();
    QWebEngineScript script;
    script.setName(QStringLiteral("velmara-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(to_q(bridge_script(client, p.config.bridge_global, p.config.trusted_origins)));
    p.page->scripts().insert(script);

    p.view = new QWebEngineView(&p.window);
    p.view->setPage(p.page);
    p.window.setCentralWidget(p.view);
    // The view's render widget is replaced as the page changes: watch at the application.
    if (!settings.zoom_shortcuts) qApp->installEventFilter(new ZoomGuard(p.view, &p.window));
    auto* input = new UserInputWatch(p.view, &p.window);
    qApp->installEventFilter(input);
    p.page->watch_input(input);
    p.window.setWindowTitle(to_q(settings.title));
    p.window.resize(settings.width, settings.height);
    if (settings.min_width > 0 || settings.min_height > 0) p.window.setMinimumSize(settings.min_width, settings.min_height);
}

QtWebview::~QtWebview() {
    // The page must go before its profile (both are children of the window).
    auto& p = *parts_;
    p.view->setPage(nullptr);
    delete p.page;
    // A transfer cut short by the exit leaves nothing behind.
    for (const auto& [id, d] : p.downloading) RawFileTransfers::remove_files(d.transfer.path);
}

void QtWebview::resolve(std::uint64_t call_id, const std::string& reply_json) {
    emit parts_->host->replied(static_cast<double>(call_id), true, to_q(reply_json));
}

void QtWebview::reject(std::uint64_t call_id, const std::string& error) {
    emit parts_->host->replied(static_cast<double>(call_id), false, to_q(error));
}

void QtWebview::send_event(const std::string& event, const std::string& payload_json) {
    emit parts_->host->eventRaised(to_q(event), to_q(payload_json));
}

std::string QtWebview::current_origin() const {
    return origin_of(from_q(parts_->page->url().toString(QUrl::FullyEncoded)));
}

void QtWebview::post(std::function<void()> task) {
    QMetaObject::invokeMethod(parts_->host, std::move(task), Qt::QueuedConnection);
}

void QtWebview::show() {
    auto& p = *parts_;
    if (!p.config.window.visible) return;
    p.window.show();
    if (p.config.window.focused) {
        p.window.raise();
        p.window.activateWindow();
    }
}

void QtWebview::load(const std::string& url) { parts_->page->load(QUrl(to_q(url))); }

QMainWindow& QtWebview::window() { return parts_->window; }
QWebEngineView& QtWebview::view() { return *parts_->view; }
QWebEnginePage& QtWebview::page() { return *parts_->page; }

}  // namespace velmara::webview
