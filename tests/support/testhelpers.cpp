/*
 * Small helpers for widget tests: building scripted answers, flushing deferred deletes, removing
 * leftover windows, clicking from inside the event loop and reading layouts and buttons.
 */
#include "testhelpers.h"

#include "modal.h"

#include "ui/loginwindow.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLayout>
#include <QPushButton>
#include <QTimer>

FakeResponse answer(const QByteArray &body, int delayMs)
{
    FakeResponse response;
    response.body = body;
    response.delayMs = delayMs;
    return response;
}

void settle()
{
    // Only DeferredDelete events are delivered here; other posted events keep waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void deleteConsoleWindows()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        // Top-level widgets of any other type, such as dialogs, are left in place.
        if (dynamic_cast<MainWindow *>(window) || dynamic_cast<LoginWindow *>(window))
            delete window;
    }
}

void clickFromEventLoop(QAbstractButton *button)
{
    bool done = false;
    // A zero timer with the button as context makes the click run from the event loop inside
    // waitUntil, and not at all if the button is deleted first.
    QTimer::singleShot(0, button, [&] {
        button->click();
        done = true;
    });
    if (!waitUntil([&] { return done; }))
        qWarning("the click was not handled");
}

QStringList stringsOf(const QJsonArray &array)
{
    QStringList list;
    for (const QJsonValue &value : array)
        list.append(value.toString());
    return list;
}

QList<QWidget *> widgetsInOrder(const QLayout *layout)
{
    QList<QWidget *> widgets;
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget *widget = layout->itemAt(i)->widget())
            widgets.append(widget);
    }
    return widgets;
}

bool endsInStretch(const QLayout *layout)
{
    // An empty layout counts as not ending in a stretch.
    return layout->count() > 0 && layout->itemAt(layout->count() - 1)->spacerItem();
}

QPushButton *findButton(const QWidget *parent, const QString &text)
{
    // findChildren searches recursively, so when two buttons share a text, the first in its order
    // is returned.
    const QList<QPushButton *> buttons = parent->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}
