#pragma once

#include "compactjson.h"
#include "fakeservice.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTest>

class QAbstractButton;
class QLayout;
class QPushButton;
class QWidget;

// A scripted 200 answer with `body`, sent only after `delayMs`.
FakeResponse answer(const QByteArray &body, int delayMs = 0);

// Objects handed to deleteLater (removed widgets, closed windows) are destroyed now.
void settle();

// Deletes every top-level main window and sign-in window a test left behind.
void deleteConsoleWindows();

// The elements of a JSON array of strings.
QStringList stringsOf(const QJsonArray &array);

// Clicks `button` from inside the event loop, where an operator's click arrives, and returns once
// its handler has returned. A deleteLater made during such a click waits for the click to end,
// while one made outside any event loop would run in the first nested wait.
void clickFromEventLoop(QAbstractButton *button);

// The widgets `layout` holds, in layout order; stretches and nested layouts are left out.
QList<QWidget *> widgetsInOrder(const QLayout *layout);
// Whether the last item of `layout` is a stretch (or another spacer).
bool endsInStretch(const QLayout *layout);

// The push button under `parent` whose text is `text`, or null when there is none.
QPushButton *findButton(const QWidget *parent, const QString &text);

// Declares `var` as the push button under `parent` whose text is `text`; when there is none the
// current test fails here and returns. For test functions and void lambdas.
#define KORVEX_REQUIRE_BUTTON(var, parent, text)                                                             \
    QPushButton *const var = findButton((parent), QString(text));                                            \
    QVERIFY2(var, qPrintable(QStringLiteral("no button %1").arg(QString(text))))

// Declares `var` as the child of type Type named `name` under `parent`; when there is none the
// current test fails here and returns.
#define KORVEX_REQUIRE_CHILD(var, Type, parent, name)                                                        \
    Type *const var = (parent)->findChild<Type *>(QString(name));                                            \
    QVERIFY2(var, qPrintable(QStringLiteral("no %1 named %2").arg(QLatin1String(#Type), QString(name))))
