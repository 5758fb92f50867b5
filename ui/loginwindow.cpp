#include "ui/loginwindow.h"

#include "api/api.h"
#include "buildconfig.h"
#include "ui/mainwindow.h"
#include "ui/waitguard.h"
#include "ui/widgets.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const auto signInText = QStringLiteral("Sign in");

QLabel *makeCaption(const QString &text)
{
    return makeStyledLabel(text, textStyle(Palette::secondary, 11) + QStringLiteral("margin-top:8px;"));
}

} // namespace

QString wordmark()
{
    return QStringLiteral("<span style='color:%1;font-weight:700'>&#9650;</span> "
                          "<b>Korvex</b> <span style='color:%1'>Tessary</span>")
        .arg(Palette::green);
}

LoginWindow::LoginWindow()
    : LoginWindow(QString::fromUtf8(BuildConfig::demoEmail), QString::fromUtf8(BuildConfig::demoPassword))
{}

LoginWindow::LoginWindow(const QString &demoEmail, const QString &demoPassword)
{
    setWindowTitle(QStringLiteral("Korvex Tessary"));
    setFixedSize(440, 560);

    auto *windowLayout = new QVBoxLayout(this);
    windowLayout->setAlignment(Qt::AlignCenter);

    QFrame *card = makeCard();
    card->setFixedWidth(360);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(30, 30, 30, 30);
    cardLayout->setSpacing(6);

    auto *logo = makeStyledLabel(wordmark(), QStringLiteral("font-size:17px;"));
    logo->setTextFormat(Qt::RichText);
    cardLayout->addWidget(logo);
    cardLayout->addWidget(makeStyledLabel(QStringLiteral("Sign in to Tessary"),
                                          QStringLiteral("font-size:23px;font-weight:600;margin-top:16px;")));
    cardLayout->addWidget(
        makeStyledLabel(QStringLiteral("Live monitoring for your storage fleet."),
                        textStyle(Palette::secondary, 13) + QStringLiteral("margin-bottom:14px;")));

    // Created in on-screen order, which is also the keyboard focus order.
    cardLayout->addWidget(makeCaption(QStringLiteral("EMAIL")));
    emailEdit = new QLineEdit(demoEmail);
    emailEdit->setObjectName(QStringLiteral("email"));
    cardLayout->addWidget(emailEdit);

    cardLayout->addWidget(makeCaption(QStringLiteral("PASSWORD")));
    passwordEdit = new QLineEdit(demoPassword);
    passwordEdit->setObjectName(QStringLiteral("password"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    cardLayout->addWidget(passwordEdit);

    cardLayout->addSpacing(10);
    signInButton = makeButton(signInText, QStringLiteral("primary"), Qt::PointingHandCursor);
    cardLayout->addWidget(signInButton);

    errorLabel = makeStyledLabel(QString(), textStyle(Palette::red, 12));
    errorLabel->setObjectName(QStringLiteral("error"));
    cardLayout->addWidget(errorLabel);

    if (!demoEmail.isEmpty() || !demoPassword.isEmpty()) {
        QLabel *hint =
            makeStyledLabel(QStringLiteral("Demo · ") + demoEmail + QStringLiteral(" / ") + demoPassword,
                            textStyle(Palette::faint, 12) + QStringLiteral("margin-top:12px;"));
        hint->setObjectName(QStringLiteral("demoHint"));
        hint->setTextFormat(Qt::PlainText);
        hint->setAlignment(Qt::AlignCenter);
        cardLayout->addWidget(hint);
    }

    windowLayout->addWidget(card);

    connect(signInButton, &QAbstractButton::clicked, this, &LoginWindow::trySignIn);
    // Return starts the attempt from the event loop once the key press is done with the field:
    // the window, field included, may be closed and deleted while the attempt waits, and the
    // field's own key handling goes on after its returnPressed.
    connect(passwordEdit, &QLineEdit::returnPressed, this, &LoginWindow::trySignIn, Qt::QueuedConnection);
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::trySignIn()
{
    // Return in the password field still works while the button is disabled: one attempt at a time.
    if (!signInButton->isEnabled())
        return;

    errorLabel->clear();
    signInButton->setEnabled(false);
    signInButton->setText(QStringLiteral("Signing in…"));

    // Every wait below keeps taking input, so this window may be closed (and deleted) meanwhile.
    QPointer<LoginWindow> self(this);
    QCoreApplication::processEvents(); // paint the busy button before the wait
    if (!stillOpen(self))
        return;

    const QString password = passwordEdit->text();
    const QString email = emailEdit->text().trimmed();
    const bool signedIn = Api::login(email, password);
    if (!stillOpen(self)) // closed while signing in: the operator left
        return;

    if (!signedIn) {
        errorLabel->setText(QStringLiteral("Invalid email or password."));
        signInButton->setEnabled(true);
        signInButton->setText(signInText);
        return;
    }

    // The main window's construction waits for its first replies as well; once built, it is the
    // window the operator signed in to, and it is shown even if this one was closed meanwhile.
    auto *mainWindow = new MainWindow;
    mainWindow->setAttribute(Qt::WA_DeleteOnClose);
    mainWindow->show();
    // Only now: closing the last visible window would quit the application.
    if (stillOpen(self))
        close();
}

void LoginWindow::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    closed = event->isAccepted();
}
