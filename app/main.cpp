#include "app/theme.h"
#include "ui/loginwindow.h"
#include "update/updatecheck.h"

#include <QApplication>

#include <algorithm>

namespace {

bool anyWindowVisible()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.cbegin(), windows.cend(), [](const QWidget *w) { return w->isVisible(); });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvex Tessary"));
    // Lets the desktop match the windows to the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.korvex.Tessary"));
    installFontFallback();
    app.setStyleSheet(appStyleSheet());

    LoginWindow login;
    login.show();

    // An accepted update has handed over to its script, which replaces this program's file.
    if (checkForUpdate() == UpdateResult::HandedOver)
        return 0;

    // The last window may have been closed while the check waited; its request to quit came
    // before the event loop ran, so the loop would otherwise run on with no window at all.
    if (!anyWindowVisible())
        return 0;

    return app.exec();
}
