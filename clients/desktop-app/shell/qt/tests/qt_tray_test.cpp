/*
 * Tests tray_tooltip_text against a host that guesses markup as Qt does. shown_by_host applies
 * Qt::mightBeRichText; for text taken as markup, it loads the text into a QTextDocument to get the
 * visible text and to see whether an img element survives. The tests require outside text to come
 * back exactly, with no image, and plain text to pass unchanged.
 */
#include "clients/desktop-app/shell/qt/qt_tray.hpp"

#include <QGuiApplication>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <memory>

namespace velmara::shell {
namespace {

// What a host that guesses as Qt does shows for the tooltip: its visible text, and whether it would
// load an image.
struct Shown {
    std::string text;
    bool image = false;
};

Shown shown_by_host(const QString& tooltip) {
    // QTextDocument needs an application object, so one is made once, only when none exists; argc
    // and argv are static because they must outlive it.
    static int argc = 1;
    static char name[] = "qt_tray_test";
    static char* argv[] = {name, nullptr};
    static const auto application =
        QGuiApplication::instance() ? nullptr : std::make_unique<QGuiApplication>(argc, argv);
    // Text not taken for markup is shown verbatim and cannot load an image.
    if (!Qt::mightBeRichText(tooltip)) return {tooltip.toStdString(), false};
    QTextDocument document;
    document.setHtml(tooltip);
    return {document.toPlainText().toStdString(), document.toHtml().contains(QStringLiteral("<img"))};
}

TEST(QtTrayTooltip, ShowsOutsideTextAsGivenOnHostsThatGuessMarkup) {
    const std::string cases[] = {
        "Velmara: Incoming call: <b>Boss</b><img src=\"file:///etc/passwd\">",
        "Velmara: Incoming call: <a href=\"https://example.com/\">click</a>",
        "Velmara: Incoming call: &lt;b&gt; as written",
        "Velmara: Incoming call: Tom & Jerry",
        "Velmara: Incoming call: Ada <Lovelace> & Co",
        "Velmara: Offline: not receiving calls",
    };
    for (const auto& text : cases) {
        const auto shown = shown_by_host(tray_tooltip_text(text));
        EXPECT_EQ(shown.text, text);
        EXPECT_FALSE(shown.image) << text;
    }
}

TEST(QtTrayTooltip, PlainTextGoesAsItIs) {
    for (const std::string text : {"Velmara: Ready for calls", "Velmara: Incoming call: Tom & Jerry",
                                   "Velmara: Incoming call: Ada <Lovelace> & Co"})
        EXPECT_EQ(tray_tooltip_text(text).toStdString(), text);
    // Text that looks like markup is wrapped in a paragraph with its brackets escaped: <b> becomes
    // &lt;b&gt;.
    EXPECT_EQ(tray_tooltip_text("Velmara: Incoming call: <b>Boss</b>").toStdString(),
              "<p>Velmara: Incoming call: &lt;b&gt;Boss&lt;/b&gt;</p>");
}

}  // namespace
}  // namespace velmara::shell
