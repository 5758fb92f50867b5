#pragma once

// The Add site dialog against a fake service, and readers of what it shows: shared by its suite.
#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "ui/addsitedialog.h"
#include "ui/mainwindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

namespace AddSiteFixture {

inline const QString createRoute = QStringLiteral("POST sites");

inline const char *const fieldNames[] = {"nameField", "locationField", "dcField", "batteryField"};
inline const char *const lineNames[] = {"errorLine", "resultLine"};

// The form's parts by object name; a test checks REQUIRE_SITE_FORM first, so none is missing.
inline QLineEdit *field(const QWidget *dialog, const char *objectName)
{
    return dialog->findChild<QLineEdit *>(QLatin1String(objectName));
}

inline QLabel *label(const QWidget *dialog, const char *objectName)
{
    return dialog->findChild<QLabel *>(QLatin1String(objectName));
}

inline QPushButton *createButton(const QWidget *dialog)
{
    return dialog->findChild<QPushButton *>(QStringLiteral("primary"));
}

inline QPushButton *cancelButton(const QWidget *dialog)
{
    return findButton(dialog, QStringLiteral("Cancel"));
}

// Whether `dialog` holds every part of the form the tests reach by name.
inline bool hasSiteForm(const QWidget *dialog)
{
    for (const char *name : fieldNames) {
        if (!field(dialog, name))
            return false;
    }
    for (const char *name : lineNames) {
        if (!label(dialog, name))
            return false;
    }
    return createButton(dialog) && cancelButton(dialog);
}

// What `layout` holds, in order: each item's widget or nested layout, null for a stretch.
inline QList<QObject *> itemsInOrder(const QLayout *layout)
{
    QList<QObject *> items;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        items.append(item->widget() ? static_cast<QObject *>(item->widget()) : item->layout());
    }
    return items;
}

// Fails the current test when the form lacks a part, before any lookup could come back empty.
#define REQUIRE_SITE_FORM(dialog) QVERIFY2(hasSiteForm(dialog), "the dialog lacks a part of its form")

inline void fill(QWidget *dialog, const QString &name, const QString &location = QString(),
          const QString &dc = QString(), const QString &battery = QString())
{
    field(dialog, "nameField")->setText(name);
    field(dialog, "locationField")->setText(location);
    field(dialog, "dcField")->setText(dc);
    field(dialog, "batteryField")->setText(battery);
}

inline QJsonObject sentBody(const FakeService &service, int index = 0)
{
    const QList<FakeRequest> requests = service.requests();
    if (index >= requests.size())
        return {};
    return QJsonDocument::fromJson(requests.at(index).body).object();
}

inline QByteArray created(const QByteArray &token, const QByteArray &url)
{
    return R"({"ok":true,"token":")" + token + R"(","ingest_url":")" + url + R"("})";
}

} // namespace AddSiteFixture
