#pragma once

#include <QString>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;

// The brand's wordmark as rich text: a green triangle, the brand in bold and "Tessary" in green.
// The sign-in card and the main window's header both show it.
QString wordmark();

// The sign-in window: the first window of a run, and the one signing out returns to.
class LoginWindow : public QWidget
{
  public:
    // Pre-filled with the demo account the console was built with.
    LoginWindow();
    // Pre-filled with the given demo account; with both empty the fields start empty and no
    // demo hint is shown.
    LoginWindow(const QString &demoEmail, const QString &demoPassword);
    ~LoginWindow() override;

    // Whether this window was closed: it then only awaits its deletion (see stillOpen).
    bool isClosed() const { return closed; }

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    void trySignIn();

    QLineEdit *emailEdit = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QLabel *errorLabel = nullptr;
    QPushButton *signInButton = nullptr;
    bool closed = false;
};
