#pragma once
// The one object the page's channel reaches. Only these slots and signals cross; every value is
// text (JSON) or a number, since structured values do not cross the channel faithfully.

#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>

namespace velmara::webview {

class HostChannel final : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(double call_id, const QString& name, const QString& args_json)> invoke;
        std::function<void(double call_id, const QString& name, const QString& body_base64)> invoke_raw;
        // A large raw body comes in parts before its invokeRaw: the total length first, then each part.
        std::function<void(double call_id, double length)> raw_begin;
        std::function<void(double call_id, const QString& part)> raw_part;
        // The page gave up on a raw body it had begun: its parts so far go.
        std::function<void(double call_id)> raw_drop;
        // A raw body the page hands over as a download of a Blob: its command and exact length.
        std::function<void(double call_id, const QString& name, double length)> raw_file_begin;
        std::function<void()> hello;
    };

    explicit HostChannel(Handlers handlers, QObject* parent = nullptr)
        : QObject(parent), handlers_(std::move(handlers)) {}

public slots:
    void invoke(double callId, const QString& name, const QString& argsJson) { handlers_.invoke(callId, name, argsJson); }
    void invokeRaw(double callId, const QString& name, const QString& bodyBase64) {
        handlers_.invoke_raw(callId, name, bodyBase64);
    }
    void rawBegin(double callId, double length) { handlers_.raw_begin(callId, length); }
    // Taken as a JSON value: the channel then passes the part as it is instead of converting it
    // once more only to rank this slot's parameter types.
    void rawPart(double callId, const QJsonValue& part) { handlers_.raw_part(callId, part.toString()); }
    void rawDrop(double callId) { handlers_.raw_drop(callId); }
    // Answered by rawFileReady with the name the download must carry.
    void rawFileBegin(double callId, const QString& name, double length) { handlers_.raw_file_begin(callId, name, length); }
    // The first message of every new document.
    void hello() { handlers_.hello(); }

signals:
    void replied(double callId, bool ok, const QString& text);
    void eventRaised(const QString& event, const QString& payloadJson);
    void rawFileReady(double callId, const QString& token);

private:
    Handlers handlers_;
};

}  // namespace velmara::webview
