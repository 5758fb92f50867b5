/*
 * Builds a fixed-width "Add site" dialog with four text fields, a red error line, a plain-text
 * result line, and Cancel and Create buttons. Create calls createSite, which checks the name,
 * sends the request and waits for the reply. On success it shows the token and ingest URL, sets
 * `created`, and turns the button into a "Done" that accepts the dialog. SiteForm holds raw
 * pointers to widgets owned by the dialog through its layout, and the click handler keeps its own
 * copy of these pointers.
 */
#include "ui/addsitedialog.h"

#include "api/api.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The widgets the "Create site" handler reads and writes; all are children of the dialog.
struct SiteForm
{
    QLineEdit *name = nullptr;
    QLineEdit *location = nullptr;
    QLineEdit *dc = nullptr;
    QLineEdit *battery = nullptr;
    QLabel *error = nullptr;
    QLabel *result = nullptr;
    QPushButton *create = nullptr;
};

QLineEdit *makeField(const QString &placeholder, const QString &objectName)
{
    auto *field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    field->setObjectName(objectName);
    return field;
}

// An empty or all-space name stops here, before any request is sent.
void createSite(AddSiteDialog *dialog, const SiteForm &form)
{
    const QString name = form.name->text().trimmed();
    if (name.isEmpty()) {
        form.error->setText(QStringLiteral("Site name required."));
        return;
    }
    const double dcKw = form.dc->text().toDouble();
    const double bessKwh = form.battery->text().toDouble();

    // The dialog may be closed or destroyed while the request is waiting.
    QPointer<AddSiteDialog> self(dialog);
    const QJsonObject reply =
        Api::createSite(name, form.location->text().trimmed(), QStringLiteral("Solar + BESS"), dcKw, bessKwh);
    // If the dialog was destroyed during the wait, its child widgets went with it and every
    // pointer in `form` is dangling.
    if (!self)
        return;
    // Only a JSON true counts: toBool() reads a 1 or a "true" as false.
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        form.error->setText(QStringLiteral("Could not create site."));
        return;
    }
    dialog->created = true;
    form.result->setText(QStringLiteral("Token: ") + jsonText(reply, "token") +
                         QStringLiteral("\nPOST readings to ") + jsonText(reply, "ingest_url"));
    form.create->setText(QStringLiteral("Done"));
    // Drops every connection from the button's signals, including the lambda that calls
    // createSite. A second click then only accepts the dialog instead of registering another site.
    QObject::disconnect(form.create, nullptr, nullptr, nullptr);
    QObject::connect(form.create, &QAbstractButton::clicked, dialog, &QDialog::accept);
}

} // namespace

AddSiteDialog::AddSiteDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Add site"));
    setFixedWidth(400);
    // Takes the style sheet of the parent's top-level window. Without a parent, the dialog keeps
    // the default look.
    if (parent)
        setStyleSheet(parent->window()->styleSheet());

    SiteForm form;
    auto *heading = new QLabel(QStringLiteral("<b style='font-size:18px'>Add a site</b>"));
    heading->setObjectName(QStringLiteral("heading"));
    form.name = makeField(QStringLiteral("Site name"), QStringLiteral("nameField"));
    form.location = makeField(QStringLiteral("Location"), QStringLiteral("locationField"));
    form.dc = makeField(QStringLiteral("Solar DC (kW)"), QStringLiteral("dcField"));
    form.battery = makeField(QStringLiteral("Battery (kWh)"), QStringLiteral("batteryField"));
    form.error = makeStyledLabel(QString(), textStyle(Palette::red, 12));
    form.error->setObjectName(QStringLiteral("errorLine"));
    // Shows the service's token and URL verbatim: never read them as markup.
    form.result = makePlainLabel(QString(), monospaceStyle(Palette::lime, 11), QStringLiteral("resultLine"));
    form.result->setWordWrap(true);
    QPushButton *cancelButton = makeButton(QStringLiteral("Cancel"), QStringLiteral("ghost"));
    form.create = makeButton(QStringLiteral("Create site"), QStringLiteral("primary"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(heading);
    layout->addWidget(form.name);
    layout->addWidget(form.location);
    layout->addWidget(form.dc);
    layout->addWidget(form.battery);
    layout->addWidget(form.error);
    layout->addWidget(form.result);
    auto *buttons = new QHBoxLayout;
    buttons->setObjectName(QStringLiteral("buttonRow"));
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    buttons->addWidget(form.create);
    layout->addLayout(buttons);

    connect(cancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    // `form` is copied into the lambda, so the pointers outlive this constructor's local. Using
    // `this` as the context disconnects the lambda when the dialog is destroyed.
    connect(form.create, &QAbstractButton::clicked, this, [this, form] { createSite(this, form); });
}

AddSiteDialog::~AddSiteDialog() = default;
