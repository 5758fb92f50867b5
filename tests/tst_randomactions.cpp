// Clicks and keys chosen by a seeded generator on whatever console windows show, against a fake
// service whose every answer comes late: handlers start inside other handlers' waits, windows
// close under waiting handlers, and dialogs open and close in any order. A fault shows as a
// sanitizer report or a crash (the log named at the start lists the actions up to it), or as a
// broken rule checked after every action.
//
// KORVEX_RANDOM_SEED=N replays a run's choices (the replies' timing still varies from run to run).

#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "app/theme.h"
#include "ui/loginwindow.h"
#include "ui/mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

constexpr int maxActions = 3000;
constexpr int actionBudgetMs = 90'000;
constexpr int actionIntervalMs = 15;
// Handlers nest inside each other's waits; past this depth the run lets them unwind first, as a
// person cannot click faster than the service answers forever.
constexpr int maxNesting = 10;

QByteArray json(const QJsonObject &object)
{
    return compactJson(object);
}

QJsonObject siteJson(int id)
{
    return {{"id", id},
            {"name", QStringLiteral("Site %1").arg(id)},
            {"location", "Évora"},
            {"status", id == 2 ? "offline" : "online"},
            {"dc_kw", 2500},
            {"bess_kwh", id == 3 ? 0 : 4000},
            {"soh", 97.5},
            {"latest", QJsonObject{{"ac_kw", 812}, {"soc", 55}, {"load_kw", 300}}}};
}

// The body of every route the console calls; "{}" for anything else.
QByteArray bodyFor(const QString &route)
{
    static const QRegularExpression siteRoute(QStringLiteral("^GET sites/(\\d+)$"));
    if (route == "POST auth/login" || route == "POST auth/logout" || route.endsWith("/ack"))
        return "{}";
    if (route == "GET me")
        return json({{"user", QJsonObject{{"org", "Acme Energy"}, {"email", "ops@acme.test"}}}});
    if (route == "GET summary")
        return json({{"power_kw", 1500}, {"sites_online", 2}, {"sites_total", 3}, {"active_alerts", 1}});
    if (route == "GET sites")
        return json({{"sites", QJsonArray{siteJson(1), siteJson(2), siteJson(3)}}});
    if (route == "GET alerts") {
        const QJsonObject open{{"id", 7}, {"site_name", "Site 1"}, {"severity", "critical"},
                               {"message", "Battery hot"}, {"ts", 1.7e9}, {"acked", 0}};
        return json({{"alerts", QJsonArray{open}}});
    }
    if (route == "GET analytics")
        return json({{"avg_pr", 0.81}, {"sites", QJsonArray{siteJson(1), siteJson(2)}}});
    if (route == "GET ai/insights")
        return json({{"summary", "Fine."}, {"source", "auto"}, {"suggestions", QJsonArray{"Clean panels"}}});
    if (route == "POST ai/ask")
        return json({{"answer", "Site 2 earns least."}});
    if (route == "POST sites")
        return json({{"ok", true}, {"id", 4}, {"token", "tok"}, {"ingest_url", "http://127.0.0.1/ingest"}});
    if (route == "GET export")
        return json({{"sites", QJsonArray{siteJson(1)}}});
    if (const auto match = siteRoute.match(route); match.hasMatch())
        return json({{"site", siteJson(match.captured(1).toInt())}, {"latest", QJsonObject{{"ac_kw", 800}}}});
    if (route.contains("/series"))
        return json({{"series", QJsonArray{QJsonObject{{"ts", 1.7e9}, {"ac_kw", 100}, {"soc", 50}}}}});
    return "{}";
}

bool isConsoleWindow(const QWidget *widget)
{
    return dynamic_cast<const MainWindow *>(widget) || dynamic_cast<const LoginWindow *>(widget);
}

QString describe(const QWidget *widget)
{
    QString text = dynamic_cast<const MainWindow *>(widget)    ? QStringLiteral("main window")
                   : dynamic_cast<const LoginWindow *>(widget) ? QStringLiteral("sign-in window")
                                                                : QLatin1String(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QLatin1Char('#') + widget->objectName();
    if (auto *button = qobject_cast<const QAbstractButton *>(widget); button && !button->text().isEmpty())
        text += QStringLiteral(" \"") + button->text() + QLatin1Char('"');
    return text;
}

// The run: one action per tick of its timer, from inside whatever event loop runs then.
class Monkey
{
  public:
    explicit Monkey(quint32 seed, const QString &folder, const QString &logPath)
        : m_random(seed)
        , m_folder(folder)
        , m_log(logPath)
    {
        m_log.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        m_timer.setInterval(actionIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { tick(); });
    }

    void start()
    {
        m_budget = QDeadlineTimer(actionBudgetMs);
        m_timer.start();
    }
    // Past its budget the run only dismisses modal widgets, so that every handler can return.
    bool windingDown() const { return m_windingDown; }
    void stop() { m_timer.stop(); }
    int actions() const { return m_actions; }
    const QString &fault() const { return m_fault; }
    QStringList lastActions(int count) const { return m_recent.mid(qMax(0, m_recent.size() - count)); }

  private:
    void tick()
    {
        m_windingDown = m_windingDown || m_actions >= maxActions || m_budget.hasExpired() || !m_fault.isEmpty();
        if (m_windingDown || m_nesting >= maxNesting) {
            // A modal widget deepest in the stack would otherwise keep every action below it
            // waiting; the service's waits end by themselves.
            if (QWidget *modal = QApplication::activeModalWidget()) {
                if (!m_windingDown)
                    record(QStringLiteral("dismiss %1").arg(describe(modal)));
                ModalDriver::dismissModal(modal);
            }
            return;
        }
        // Each action runs from a timer of its own: a timer does not fire again while its own
        // handler runs, and an action may wait in a nested loop for a long time.
        ++m_nesting;
        QTimer::singleShot(0, &m_timer, [this] {
            check();
            act();
            --m_nesting;
        });
    }

    // The rules that must hold between any two actions.
    void check()
    {
        int consoleWindows = 0;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (isConsoleWindow(widget))
                ++consoleWindows;
            auto *opener = dynamic_cast<MainWindow *>(widget->parentWidget());
            if (opener && opener->isClosed())
                failWith(QStringLiteral("%1 is open on a closed main window").arg(describe(widget)));
        }
        if (consoleWindows > 1)
            failWith(QStringLiteral("%1 console windows are showing").arg(consoleWindows));
    }

    void act()
    {
        QWidget *window = windowToActOn();
        if (!window) {
            reopen();
            return;
        }
        if (auto *files = qobject_cast<QFileDialog *>(window)) {
            answer(files);
            return;
        }
        const int roll = pick(100);
        if (roll < 3) {
            record(QStringLiteral("close %1").arg(describe(window)));
            window->close();
        } else if (roll < 8) {
            const Qt::Key key = QList<Qt::Key>{Qt::Key_Escape, Qt::Key_Return, Qt::Key_Tab}.at(pick(3));
            QWidget *focus = QApplication::focusWidget() && QApplication::focusWidget()->window() == window
                                 ? QApplication::focusWidget()
                                 : window;
            record(QStringLiteral("key %1 on %2").arg(int(key), 0, 16).arg(describe(focus)));
            QTest::keyClick(focus, key);
        } else {
            actOnAChild(window);
        }
    }

    // The modal widget that has the input, else a console window that shows.
    QWidget *windowToActOn()
    {
        if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
            return modal;
        QList<QWidget *> windows;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && isConsoleWindow(widget))
                windows.append(widget);
        }
        return windows.isEmpty() ? nullptr : windows.at(pick(int(windows.size())));
    }

    // Starts the console again once every window is gone, as the operator would.
    void reopen()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *main = dynamic_cast<MainWindow *>(widget);
            if (main && !main->isClosed())
                return; // still being built: it shows when its first replies are in
        }
        record(QStringLiteral("start a sign-in window"));
        auto *login = new LoginWindow(QStringLiteral("ops@acme.test"), QStringLiteral("pw"));
        login->setAttribute(Qt::WA_DeleteOnClose);
        login->show();
    }

    void actOnAChild(QWidget *window)
    {
        QList<QWidget *> targets;
        for (QWidget *child : window->findChildren<QWidget *>()) {
            const bool usable = child->isVisible() && child->isEnabled() && child->window() == window;
            if (usable && (qobject_cast<QAbstractButton *>(child) || qobject_cast<QLineEdit *>(child)))
                targets.append(child);
        }
        if (targets.isEmpty())
            return;
        QWidget *target = targets.at(pick(int(targets.size())));
        if (auto *button = qobject_cast<QAbstractButton *>(target)) {
            record(QStringLiteral("click %1 in %2").arg(describe(button), describe(window)));
            button->click();
            return;
        }
        auto *field = static_cast<QLineEdit *>(target);
        if (pick(3) == 0) {
            record(QStringLiteral("Return in %1").arg(describe(field)));
            QTest::keyClick(field, Qt::Key_Return);
            return;
        }
        static const QStringList texts{"", "Alpha", "12.5", "<b>bold</b> & %1", "Which site earns least?",
                                       "ops@acme.test", "Ünïcödé ☀"};
        const QString text = texts.at(pick(int(texts.size())));
        record(QStringLiteral("type \"%1\" into %2").arg(text, describe(field)));
        field->setFocus();
        field->setText(text);
    }

    // A file dialog is answered, never browsed: clicks in it could create folders or save
    // anywhere. It saves into the run's own folder, or is cancelled.
    void answer(QFileDialog *files)
    {
        if (pick(2) == 0) {
            record(QStringLiteral("cancel the file dialog"));
            files->reject();
            return;
        }
        const QString path = QDir(m_folder).filePath(QStringLiteral("export-%1.json").arg(pick(3)));
        record(QStringLiteral("save as %1").arg(path));
        files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
        static_cast<QDialog *>(files)->accept();
    }

    int pick(int bound) { return int(m_random.bounded(quint32(bound))); }

    void record(const QString &action)
    {
        ++m_actions;
        const QString line = QStringLiteral("#%1 (depth %2) %3").arg(m_actions).arg(m_nesting).arg(action);
        m_recent.append(line);
        if (m_recent.size() > 200)
            m_recent.removeFirst();
        m_log.write(line.toUtf8() + '\n');
    }

    void failWith(const QString &fault)
    {
        if (m_fault.isEmpty())
            m_fault = QStringLiteral("after action %1: %2").arg(m_actions).arg(fault);
    }

    QRandomGenerator m_random;
    QString m_folder;
    QFile m_log;
    QTimer m_timer;
    QDeadlineTimer m_budget;
    int m_actions = 0;
    int m_nesting = 0;
    bool m_windingDown = false;
    QStringList m_recent;
    QString m_fault;
};

quint32 seedOfThisRun()
{
    bool ok = false;
    const quint32 seed = qEnvironmentVariable("KORVEX_RANDOM_SEED").toUInt(&ok);
    return ok ? seed : 20261213;
}

} // namespace

class RandomActionsTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase()
    {
        qApp->setStyleSheet(appStyleSheet());
        // The run closes and opens windows at will; the application must outlive its last one.
        qApp->setQuitOnLastWindowClosed(false);
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
    }

    void cleanupTestCase()
    {
        deleteConsoleWindows();
        settle();
    }

    void slowServiceAnyOrder()
    {
        const quint32 seed = seedOfThisRun();
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        QRandomGenerator delays(seed ^ 0x5eedu);
        service.setHandler([&delays](const FakeRequest &request) {
            FakeResponse response;
            response.body = bodyFor(request.route);
            response.delayMs = 300 + int(delays.bounded(301u));
            return response;
        });

        const QString log = QDir(home.path()).filePath(QStringLiteral("actions-%1.log").arg(seed));
        qInfo("seed %u; every action is logged to %s", seed, qPrintable(log));
        Monkey monkey(seed, home.path(), log);
        monkey.start();
        // Returns only once every handler the run started has returned: the condition is checked
        // in this outermost loop, which nested waits give control back to last.
        QVERIFY(waitUntil([&] { return monkey.windingDown(); }, actionBudgetMs + 60'000));
        monkey.stop();
        const QString replay =
            QStringLiteral("seed %1 (KORVEX_RANDOM_SEED=%1 replays it); the last actions:\n").arg(seed) +
            monkey.lastActions(40).join(QLatin1Char('\n'));
        QVERIFY2(monkey.fault().isEmpty(), qPrintable(monkey.fault() + QStringLiteral("\n") + replay));
        qInfo("%d actions, %d requests", monkey.actions(), int(service.requests().size()));
        QVERIFY2(monkey.actions() > 100, qPrintable(replay));

        deleteConsoleWindows();
        settle();
        for (QWidget *widget : QApplication::topLevelWidgets())
            QVERIFY2(!widget->isVisible(), qPrintable(describe(widget) + QStringLiteral(" outlived the run")));
    }

  private:
    QTemporaryDir home;
};

QTEST_MAIN(RandomActionsTest)
#include "tst_randomactions.moc"
