#pragma once

#include "fakeservice.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

class QAbstractButton;
class QPushButton;
class QWidget;

// A scripted 200 answer with `body`, sent only after `delayMs`.
FakeResponse answer(const QByteArray &body, int delayMs = 0);

// Objects handed to deleteLater (removed widgets, closed windows) are destroyed now.
void settle();

// Deletes every top-level main window and sign-in window a test left behind.
void deleteConsoleWindows();

QByteArray compactJson(const QJsonObject &object);

// The elements of a JSON array of strings.
QStringList stringsOf(const QJsonArray &array);

// Clicks `button` from inside the event loop, where an operator's click arrives, and returns once
// its handler has returned. A deleteLater made during such a click waits for the click to end,
// while one made outside any event loop would run in the first nested wait.
void clickFromEventLoop(QAbstractButton *button);

// The push button under `parent` whose text is `text`, or null when there is none.
QPushButton *findButton(const QWidget *parent, const QString &text);

// The same, for a button the test cannot go on without: stops the run when it is missing.
QPushButton *requireButton(const QWidget *parent, const QString &text);

// The child of type T named `objectName`; stops the run when it is missing.
template <typename T> T *requireChild(const QObject *parent, const char *objectName)
{
    T *found = parent->findChild<T *>(QLatin1String(objectName));
    if (!found)
        qFatal("no child named %s", objectName);
    return found;
}
