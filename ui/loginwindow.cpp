#include "ui/loginwindow.h"

LoginWindow::LoginWindow()
{
    setWindowTitle(QStringLiteral("Korvex Tessary"));
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::trySignIn() {}
