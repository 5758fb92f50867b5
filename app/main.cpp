#include "app/theme.h"
#include "ui/loginwindow.h"
#include "update/updatecheck.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvex Tessary"));
    installFontFallback();
    app.setStyleSheet(appStyleSheet());

    LoginWindow login;
    login.show();

    // An accepted update has handed over to its script, which replaces this program's file.
    if (checkForUpdate() == UpdateResult::HandedOver)
        return 0;

    return app.exec();
}
