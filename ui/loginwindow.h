#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

// The sign-in window: the first window of a run, and the one signing out returns to.
class LoginWindow : public QWidget
{
public:
    LoginWindow();
    ~LoginWindow() override;

private:
    void trySignIn();

    QLineEdit *emailEdit = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QLabel *errorLabel = nullptr;
    QPushButton *signInButton = nullptr;
};
